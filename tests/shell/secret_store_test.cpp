// The API key store against a real Secret Service: a private D-Bus session bus with
// gnome-keyring on it, made fresh for each case (ctest runs each case in its own
// process, which libsecret's and GDBus's per-process connections need).

#include "shell/secret_store.hpp"

#include "dispatcher.hpp"
#include "runtime.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace orrisdune {
namespace {

using testing::TempDir;
using testing::write_file;

// A bus with no activatable services, so nothing starts a keyring behind our back.
constexpr const char* bus_config =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Tests the key store end to end against daemons started for the case. The fixture points the
// environment at a temporary folder, a case then starts the bus and, if it wants one, the keyring,
// and the store finds them through the environment. The bus has to come first because the keyring
// inherits its address. Cases cover storing, replacing and removing a key, the dispatcher's key
// commands, and failure with no keyring or no bus at all. A flag local to this function lets one
// case run per process and makes later ones skip.
bool first_case_in_process() {
    static bool used = false;
    return !std::exchange(used, true);
}

// Owns the folder, the daemons and the store of one case. SetUp starts no daemon, so each case
// picks how much of the service exists.
class SecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!first_case_in_process())
            GTEST_SKIP() << "each case needs its own process (ctest runs them so)";
        const std::string runtime = dir / "runtime";
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir / "home").c_str(), 0700), 0);
        // Set before anything is forked or connected, so the daemons inherit these values and
        // neither they nor libsecret touch the user's own home or keyrings.
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "home").c_str(), 1);
        unsetenv("DISPLAY");
        // With no address, no display to launch a bus from and an empty runtime folder, GDBus has
        // no session bus to fall back on.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    void TearDown() override {
        // Lets go of libsecret's cached service before the daemons behind it are killed.
        secret_service_disconnect();
        for (pid_t pid : children) {
            kill(pid, SIGTERM);
            // Reaping each child also means the daemons are gone before the folder they use is
            // removed.
            waitpid(pid, nullptr, 0);
        }
    }

    // Starts a private dbus-daemon listening in the temporary folder and publishes its address in
    // the environment.
    void start_bus() {
        char config[2048];
        std::snprintf(config, sizeof config, bus_config, dir.str().c_str());
        write_file(dir / "bus.conf", config);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const std::string config_arg = "--config-file=" + (dir / "bus.conf");
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            // Without a further fork the daemon keeps the pid recorded below, which TearDown
            // signals. It prints its address to descriptor 1, which is now the pipe.
            execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork",
                   "--print-address=1", nullptr);
            _exit(127);
        }
        close(out[1]);
        children.push_back(pid);
        std::string address;
        char c;
        // Stops at the newline because the running daemon may keep its end open, so end of file
        // might not come. If exec fails, the child's exit closes the pipe and the address stays
        // empty.
        while (read(out[0], &c, 1) == 1 && c != '\n')
            address += c;
        close(out[0]);
        ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }

    // gnome-keyring's Secret Service, with a login keyring created and unlocked.
    void start_keyring() {
        int in[2];
        ASSERT_EQ(pipe(in), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            close(in[1]);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
                   "--components=secrets", nullptr);
            _exit(127);
        }
        close(in[0]);
        ASSERT_EQ(write(in[1], "test-password", 13), 13);
        // The daemon reads the password up to end of file, so closing the pipe is what lets it go
        // on.
        close(in[1]);
        children.push_back(pid);
        // Ready once the service answers on the bus.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            GError* error = nullptr;
            SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
            bool owned = false;
            if (service) {
                GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
                // Asks the bus itself who owns the name, since a proxy can be created for a name
                // that nobody owns. A failed call gives a null reply and counts as not ready.
                GVariant* reply = g_dbus_connection_call_sync(
                    bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
                if (reply) {
                    g_variant_get(reply, "(b)", &owned);
                    g_variant_unref(reply);
                }
                g_object_unref(service);
            }
            g_clear_error(&error);
            if (owned)
                return;
            // Tries again every 50 ms; the deadline is checked only between rounds, so a slow call
            // can overrun the 10 seconds.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no Secret Service came up";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Counts the items by asking libsecret directly rather than through the store, so that
    // duplicates and leftovers show up.
    int stored_items() {
        GError* error = nullptr;
        // The table has no free functions because its key and value are string literals.
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("gallery"));
        // Without SECRET_SEARCH_ALL the search returns at most one match, and a duplicate would go
        // unseen.
        GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL,
                                                  nullptr, &error);
        g_hash_table_unref(attributes);
        EXPECT_EQ(error, nullptr);
        g_clear_error(&error);
        const int count = static_cast<int>(g_list_length(items));
        g_list_free_full(items, g_object_unref);
        return count;
    }

    TempDir dir;
    std::vector<pid_t> children;
    SecretServiceKeyStore store;
};

TEST_F(SecretStoreTest, StoresReplacesAndRemovesTheKey) {
    start_bus();
    start_keyring();

    // A missing key is a success holding an empty string, unlike the failures in the last two
    // cases.
    ASSERT_EQ(store.load(), std::string()) << "nothing stored yet";
    ASSERT_TRUE(store.store("")); // removing an absent item is no failure

    // Outer spaces, a non-ASCII letter, a quote and a backslash would each reveal trimming or
    // escaping on the way.
    const std::string key = "  sk_live é\"\\ key  "; // taken exactly, never trimmed
    ASSERT_TRUE(store.store(key));
    EXPECT_EQ(store.load(), key);

    ASSERT_TRUE(store.store("second-key"));
    EXPECT_EQ(store.load(), std::string("second-key"));
    EXPECT_EQ(stored_items(), 1) << "replacing must not add a second item";

    ASSERT_TRUE(store.store(""));
    EXPECT_EQ(store.load(), std::string());
    // An empty load alone could also mean an item holding an empty string; the count shows that
    // the item is gone.
    EXPECT_EQ(stored_items(), 0);
}

TEST_F(SecretStoreTest, TheKeyCommandsGoThroughTheStore) {
    start_bus();
    start_keyring();
    Runtime runtime;
    Dispatcher dispatcher(
        runtime, [](std::string_view, std::string) {}, store);
    const auto call = [&](std::string_view name, std::string_view args) {
        // A promise can only be moved, so sharing it keeps the callback copyable.
        auto answered = std::make_shared<std::promise<Answer>>();
        auto future = answered->get_future();
        EXPECT_TRUE(dispatcher.dispatch(
            name, args, [answered](Answer a) { answered->set_value(std::move(a)); }));
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    };
    EXPECT_EQ(call("store_api_key", R"({"apiKey":"abc-123"})").body, "null");
    const auto loaded = call("load_api_key", "{}");
    EXPECT_EQ(loaded.kind, Answer::Kind::Ok);
    // The body is JSON, so the key comes back with its quotes.
    EXPECT_EQ(loaded.body, R"("abc-123")");
}

// The bus runs but nothing on it offers the secrets service, and the configuration lets nothing be
// started on demand.
TEST_F(SecretStoreTest, NoSecretServiceOnTheBusIsAPlainOneLineFailure) {
    start_bus();
    const std::string key = "do-not-leak-this-key";
    const auto stored = store.store(key);
    ASSERT_FALSE(stored);
    // The message may be shown or logged, so it must not contain the key.
    EXPECT_EQ(stored.error().find(key), std::string::npos) << stored.error();
    EXPECT_EQ(stored.error().find('\n'), std::string::npos);
    const auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(loaded.error().empty());
    // Removal fails as well here, although removing an absent key succeeds when the service is
    // there.
    EXPECT_FALSE(store.store(""));
}

// No daemon is started, so the connection to the bus itself fails.
TEST_F(SecretStoreTest, NoSessionBusIsAPlainFailure) {
    const auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().find('\n'), std::string::npos);
    EXPECT_FALSE(store.store("some-key"));
}

} // namespace
} // namespace orrisdune
