// The commands module as the program loads it: found, loaded off the calling
// thread, answering as the core does; and every way a load can fail.

#include "dispatcher.hpp"
#include "shell/commands.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>

namespace orrisdune::shell {
namespace {

// Keeps nothing: store() accepts a key and drops it, while load() gives the same k"ey each time.
// The quote inside that key is what makes the escaping of the answer visible in the test below.
class FixedKeyStore : public ApiKeyStore {
public:
    tl::expected<std::string, std::string> load() override { return std::string("k\"ey"); }
    tl::expected<void, std::string> store(const std::string&) override { return {}; }
};

// Turns the callback form of dispatch() into a plain return value by waiting up to ten seconds. If
// dispatch() refuses the command, the expectation fails but the wait still runs its full time,
// because the local pointer keeps the promise alive and unfulfilled. The result is then Rejected
// with "no answer".
Answer answer_of(Commands& commands, std::string_view command, std::string_view args) {
    // Shared with the callback, so an answer that comes after the timeout still finds a live
    // promise to set.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    EXPECT_TRUE(commands.dispatch(command, args, [promise](Answer a) { promise->set_value(a); }));
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return {Answer::Kind::Rejected, "no answer"};
    return future.get();
}

TEST(CommandsLoader, LoadsTheModuleAndItsCommandsAnswerAsTheCoreDoes) {
    // Declared before the loader, so it is destroyed after it.
    FixedKeyStore keys;
    CommandsLoader loader;
    EXPECT_EQ(loader.ready(), nullptr);
    // The first candidate does not exist, so success here also shows that a missing path is passed
    // over for the next one.
    loader.start(
        {"/nonexistent/" + std::string(commands_module_name), ORRISDUNE_COMMANDS_MODULE},
        [](std::string_view, std::string) {}, keys);
    // get() waits for the load that start() began, whereas ready() only looks. That is why ready()
    // is compared with the same pointer after this call.
    Commands* commands = loader.get();
    ASSERT_NE(commands, nullptr) << loader.error();
    EXPECT_EQ(loader.ready(), commands);
    EXPECT_EQ(loader.error(), "");

    const Answer key = answer_of(*commands, "load_api_key", "{}");
    EXPECT_EQ(key.kind, Answer::Kind::Ok);
    // The body is JSON text: the three characters between k and e in the source stand for a
    // backslash and a quote, so k"ey arrives quoted and escaped.
    EXPECT_EQ(key.body, R"("k\"ey")") << "through the store the program handed over";
    // An unknown name is reported by the false return value, which lets the caller ask for the
    // not-found text separately.
    EXPECT_FALSE(commands->dispatch("no_such_command", "{}", [](Answer) {}));
    EXPECT_EQ(commands->not_found_text("no_such_command"),
              Dispatcher::not_found_text("no_such_command"));
    EXPECT_FALSE(commands->publishing());

    std::promise<void> ran;
    commands->spawn([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // A second start changes nothing.
    loader.start(
        {"/nonexistent"}, [](std::string_view, std::string) {}, keys);
    // The second list held a missing path alone, so a repeated load would have lost the commands;
    // the same pointer shows that the first result stands.
    EXPECT_EQ(loader.get(), commands);
}

// Where a real shared object that is not the module lies.
std::string some_other_library() {
    // dladdr() maps the address of a function to the file it was loaded from, so no library path
    // has to be written down here. An empty result means the lookup failed, and the caller asserts
    // against that.
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&BrotliDecoderDecompress), &info) || !info.dli_fname)
        return {};
    return info.dli_fname;
}

TEST(CommandsLoader, AFailedLoadGivesNoCommandsAndSaysWhy) {
    const std::string not_elf = testing::TempDir() + "/not-a-module.so";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the loader opens the file.
    std::ofstream(not_elf) << "not a shared object\n";
    const std::string other = some_other_library();
    ASSERT_FALSE(other.empty());
    struct Case {
        std::vector<std::string> candidates;
        std::string error_start;
    };
    const Case cases[] = {
        {{"/nonexistent/a.so", "/nonexistent/b.so"},
         "the commands module is missing (looked for /nonexistent/a.so, /nonexistent/b.so)"},
        {{not_elf}, "the commands module could not be loaded: " + not_elf},
        {{other}, "the commands module " + other + " has no orrisdune_make_commands"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_start);
        FixedKeyStore keys;
        // A new loader for each case, since a second start() on the same one would keep the first
        // outcome.
        CommandsLoader loader;
        loader.start(
            c.candidates, [](std::string_view, std::string) {}, keys);
        // Asked first because get() waits: ready() and error() below then describe a finished
        // load.
        EXPECT_EQ(loader.get(), nullptr);
        EXPECT_EQ(loader.ready(), nullptr);
        // Compares the beginning alone, so a message may go on with further detail. A message
        // shorter than the expected start is returned whole by substr() and fails the comparison.
        EXPECT_EQ(loader.error().substr(0, c.error_start.size()), c.error_start);
    }

    CommandsLoader never_started;
    EXPECT_EQ(never_started.get(), nullptr) << "does not wait for a load that never began";
    EXPECT_EQ(never_started.error(), "the commands were not started");
}

// The main thread never waits for the load: it is told when the load is over,
// whichever way it went, and a caller that comes late is told at once.
TEST(CommandsLoader, TellsEveryoneWhenTheLoadIsOverWithoutWaiting) {
    struct Case {
        const char* name;
        std::vector<std::string> candidates;
        bool loads;
    };
    const Case cases[] = {
        {"a module that loads", {ORRISDUNE_COMMANDS_MODULE}, true},
        {"a module that is missing", {"/nonexistent/a.so"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixedKeyStore keys;
        CommandsLoader loader;
        loader.start(
            c.candidates, [](std::string_view, std::string) {}, keys);
        // Most likely while the load runs; either way each sees what it left.
        std::promise<bool> first, second;
        // The callback itself calls ready(), so the promise records what was visible at the moment
        // of the notice: true for the real module, false for the missing one.
        loader.when_done([&] { first.set_value(loader.ready() != nullptr); });
        loader.when_done([&] { second.set_value(loader.ready() != nullptr); });
        auto first_done = first.get_future();
        auto second_done = second.get_future();
        // Asserted before get() is called on the futures, which would otherwise block for good if
        // a notice never came.
        ASSERT_EQ(first_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        ASSERT_EQ(second_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(first_done.get(), c.loads);
        EXPECT_EQ(second_done.get(), c.loads);

        // A plain bool is enough because the callback has to run inside when_done(), before the
        // next statement reads it.
        bool late = false;
        loader.when_done([&] { late = true; });
        EXPECT_TRUE(late) << "after the load, at once on the calling thread";
    }

    CommandsLoader never_started;
    bool told = false;
    never_started.when_done([&] { told = true; });
    EXPECT_TRUE(told) << "does not wait for a load that never began";
}

// The second argument is joined to the program's folder with its ".." left unresolved. With "."
// both places are the same folder, so the list holds one path and not two.
TEST(CommandsLoader, LooksBesideTheProgramThenInTheInstalledFolder) {
    EXPECT_EQ(commands_module_candidates("/usr/bin", "../lib/x86_64-linux-gnu/orrisdune"),
              (std::vector<std::string>{
                  "/usr/bin/liborrisdune-commands.so",
                  "/usr/bin/../lib/x86_64-linux-gnu/orrisdune/liborrisdune-commands.so"}));
    EXPECT_EQ(commands_module_candidates("/build/src/shell", "."),
              (std::vector<std::string>{"/build/src/shell/liborrisdune-commands.so"}));
}

} // namespace
} // namespace orrisdune::shell
