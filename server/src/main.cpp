/*
 * Turns the command line into one of three jobs or the usage text, and the result into an exit
 * status: 0 for success, 1 through fail(), 2 for a command line that does not parse. The account
 * commands open the store, make one call on it and print the outcome. Serving prepares the store
 * first, then binds the port, installs the routes and answers requests until a signal or an error
 * ends it. A second thread waits for that signal and shares one flag with the serving thread.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "cli.hpp"
#include "http_server.hpp"
#include "service.hpp"
#include "store.hpp"

namespace gallery {
namespace {

// Returns the exit status as well as printing, so that a command can end with `return fail(...)`.
int fail(const std::string& message) {
    fmt::print(stderr, "orrisdune-gallery: {}\n", message);
    return 1;
}

// The --database value, else the setting, else nothing (SQLite in the data folder).
std::string database_url(const std::string& option) {
    if (!option.empty()) {
        return option;
    }
    // A variable set to an empty string gives the same result as one that is not set: SQLite in
    // the data folder.
    const char* setting = std::getenv("ORRISDUNE_GALLERY_DATABASE");
    return setting != nullptr ? setting : "";
}

// On failure the result is null and `error` holds the reason; on success the caller owns the store
// and `error` is left as it was.
std::unique_ptr<Store> open_store(const std::string& data, const std::string& database,
                                  const std::string& instance, std::string& error) {
    StoreOptions options;
    options.data_dir = data;
    options.database_url = database_url(database);
    options.instance = instance;
    auto store = Store::open(std::move(options));
    if (!store) {
        error = store.error();
        return nullptr;
    }
    return std::move(*store);
}

int account_add(const AccountAddCommand& cmd) {
    std::string error;
    auto store = open_store(cmd.data, cmd.database, "", error);
    if (!store) {
        return fail(error);
    }
    auto created = store->add_account(cmd.name, cmd.monthly_limit);
    if (!created) {
        return fail(created.error());
    }
    // The test asks whether a limit is present, not whether it is above zero: a limit of 0 would
    // read "at most 0 galleries a month".
    const std::string limit = cmd.monthly_limit
                                  ? fmt::format("at most {} galleries a month", *cmd.monthly_limit)
                                  : std::string("no monthly gallery limit");
    fmt::print("account \"{}\" created ({})\n", cmd.name, limit);
    fmt::print("API key (shown only this once; only its SHA-256 digest is stored):\n");
    fmt::print("{}\n", created->api_key);
    return 0;
}

int account_list(const AccountListCommand& cmd) {
    // Listing never creates a data folder: a mistyped path should say so, not show no account.
    const std::string database = database_url(cmd.database);
    // Only SQLite keeps its records under the data folder, so with a database URL there is no file
    // to look for.
    if (database.empty() && !std::filesystem::exists(DataLayout{cmd.data}.database())) {
        return fail(fmt::format("{} holds no gallery database", cmd.data));
    }
    std::string error;
    // open_store() resolves the URL again, which changes nothing: a non-empty value comes back as
    // it is, and an empty one finds the same empty setting.
    auto store = open_store(cmd.data, database, "", error);
    if (!store) {
        return fail(error);
    }
    auto accounts = store->list_accounts();
    if (!accounts) {
        return fail(accounts.error());
    }
    fmt::print("{:<6} {:<24} {:<14} {:<10} {}\n", "ID", "NAME", "MONTHLY LIMIT", "GALLERIES",
               "CREATED");
    // The widths are minimums: a name over 24 characters is printed whole and pushes its row to
    // the right. With no accounts, only the heading appears.
    for (const auto& a : *accounts) {
        fmt::print("{:<6} {:<24} {:<14} {:<10} {}\n", a.id, a.name,
                   a.monthly_limit ? std::to_string(*a.monthly_limit) : "none", a.gallery_count,
                   a.created_at);
    }
    return 0;
}

// Fields not set here keep the defaults of HttpSettings; serve() adds the trusted proxies. The
// upload pool is half the workers, rounded down: 32 give 16 and 33 also give 16. A single worker
// would give 0, which std::max raises to 1 so that uploads still have a thread.
HttpSettings http_settings(const ServiceLimits& limits) {
    HttpSettings s;
    s.max_upload_bytes = limits.max_upload_bytes;
    s.head_timeout_seconds = limits.head_timeout_seconds;
    s.read_timeout_seconds = limits.read_timeout_seconds;
    s.write_timeout_seconds = limits.write_timeout_seconds;
    s.worker_threads = limits.worker_threads;
    // Uploads wait on their senders and on fsync: never more than half of the threads, so the
    // pages keep theirs.
    s.upload_threads = std::max(1, limits.worker_threads / 2);
    s.max_connections_per_address = limits.max_connections_per_address;
    return s;
}

int serve(const ServeCommand& cmd) {
    // Every thread started from here on inherits this mask; one thread takes the signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // sigwait() needs the signals blocked. In a thread that left them open, SIGTERM would take its
    // default action and end the process at once, with requests cut off.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::string error;
    auto store = open_store(cmd.data, cmd.database, cmd.instance, error);
    if (!store) {
        return fail(error);
    }
    if (const std::string database = database_url(cmd.database); !database.empty()) {
        fmt::print(stderr,
                   "orrisdune-gallery: instance {}: records in {}, files in the shared folder "
                   "{}\n",
                   store->instance(), redact_database_url(database), cmd.data);
    }
    // Refusing to start beats a service that answers every write with an error.
    if (auto writable = store->check_writable(); !writable) {
        return fail(writable.error() + "; the service needs to write there to run");
    }
    // Runs before the port is bound, so this process has no upload of its own under way while
    // unfinished ones are removed.
    auto report = store->repair();
    if (!report) {
        return fail(report.error());
    }
    if (report->staged_removed > 0) {
        fmt::print(stderr, "orrisdune-gallery: start-up check removed {} unfinished upload(s)\n",
                   report->staged_removed);
    }
    if (report->deleted_removed > 0) {
        fmt::print(stderr,
                   "orrisdune-gallery: start-up check removed the files of {} deleted "
                   "gallery(ies)\n",
                   report->deleted_removed);
    }
    if (report->orphans_moved > 0) {
        fmt::print(
            stderr,
            "orrisdune-gallery: start-up check moved {} file(s) that no record names to {}\n",
            report->orphans_moved, store->layout().orphans().string());
    }
    // Missing files are only reported: the service still starts and can serve the rest.
    if (report->missing_files > 0) {
        fmt::print(stderr,
                   "orrisdune-gallery: warning: {} photo or logo record(s) have no file in {}\n",
                   report->missing_files, store->layout().root.string());
    }
    if (report->derivatives_to_make > 0) {
        fmt::print(stderr,
                   "orrisdune-gallery: making the viewable copies of {} photo(s) in the "
                   "background\n",
                   report->derivatives_to_make);
    }

    HttpSettings settings = http_settings(cmd.limits);
    settings.trusted_proxies = cmd.trusted_proxies;
    // Declared after `store` and so destroyed before it: the routes work on the store, which has
    // to outlive the server.
    auto server = std::make_unique<HttpServer>(settings);
    if (!cmd.tls_cert.empty() && !server->use_tls(cmd.tls_cert, cmd.tls_key, error)) {
        return fail(error);
    }

    const std::string scheme = cmd.tls_cert.empty() ? "http" : "https";
    const int port = server->bind(cmd.host, cmd.port);
    if (port < 0) {
        return fail(fmt::format("cannot listen on {}:{}", cmd.host, cmd.port));
    }
    // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" with
    // port 8080 becomes "[::1]:8080".
    const std::string host =
        cmd.host.find(':') != std::string::npos ? "[" + cmd.host + "]" : cmd.host;
    const std::string address = fmt::format("{}://{}:{}", scheme, host, port);
    // Has to follow bind(), since with port 0 the real port is known only then, and to precede
    // run(), so that the first request finds its route.
    install_routes(*server, *store, cmd.limits, cmd.public_url.empty() ? address : cmd.public_url);

    // The stopper thread reads this and other locals by reference, so it must be joined before
    // serve() returns.
    std::atomic<bool> finished{false};
    std::thread stopper([&] {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        // A signal may come before the accept loop has started, when stop() does nothing yet:
        // ask again until the loop is over. Requests under way get a grace period; what they
        // leave unfinished is exactly what the start-up check clears.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!finished) {
            server->stop();
            if (std::chrono::steady_clock::now() > deadline) {
                fmt::print(stderr, "orrisdune-gallery: stopping without waiting for requests "
                                   "still under way\n");
                // Ends the process without running destructors, as handlers may still be using the
                // store and the server. The status is 0 because the stop was asked for.
                std::_Exit(0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    fmt::print("listening on {}\n", address);
    // Into a pipe or a file stdout is buffered, and the line would otherwise stay unseen while the
    // server runs.
    std::fflush(stdout);
    const bool clean = server->run();
    // Set before the signal below, so that a stopper woken by it skips its loop. If the stopper is
    // already past sigwait(), the extra SIGTERM stays blocked and harms nothing.
    finished = true;
    // Wakes the signal thread when the server ended for another reason.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return clean ? 0 : fail("the server stopped on an error");
}

int run(const std::vector<std::string>& args) {
    auto command = parse_command_line(args);
    if (!command) {
        fmt::print(stderr, "orrisdune-gallery: {}\n{}", command.error(), usage_text);
        return 2;
    }
    // The last branch takes every other alternative of the variant: a new command type prints the
    // usage text until it gets a branch of its own.
    return std::visit(
        [](const auto& c) -> int {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, ServeCommand>) {
                return serve(c);
            } else if constexpr (std::is_same_v<T, AccountAddCommand>) {
                return account_add(c);
            } else if constexpr (std::is_same_v<T, AccountListCommand>) {
                return account_list(c);
            } else {
                fmt::print("{}", usage_text);
                return 0;
            }
        },
        *command);
}

} // namespace
} // namespace gallery

// The mask comes before anything can create a file: a mode of 0666 becomes 0640 and a folder's
// 0777 becomes 0750, so the group may read and others get nothing.
int main(int argc, char** argv) {
    // The data folder holds key digests and clients' photos: nothing in it is for other users.
    ::umask(027);
    std::vector<std::string> args(argv + 1, argv + argc);
    return gallery::run(args);
}
