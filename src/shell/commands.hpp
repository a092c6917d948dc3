#pragma once

#include "dispatcher.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orrisdune::shell {

// Every command of the core, on the core's task runtime. The core and the libraries
// only commands need (the image codecs, OpenEXR, libcurl and what they pull in) are
// a module of their own: linked into the program, they would be loaded and
// relocated before the window could start, which costs the start-up a tenth of its
// time. The window loads the module on a thread of its own once the page is up;
// commands that come before it is there wait for it.
class Commands {
public:
    virtual ~Commands() = default;
    // As Dispatcher::dispatch, publishing and not_found_text.
    virtual bool dispatch(std::string_view command, std::string_view args_json,
                          Responder respond) = 0;
    virtual bool publishing() const = 0;
    virtual std::string not_found_text(std::string_view command) const = 0;
    // Starts a task on the core's runtime (Runtime::spawn).
    virtual void spawn(std::function<void()> task) = 0;
};

// The module's one entry point: the commands, or nullptr when they could not be set up.
using MakeCommands = Commands*(Emitter emitter, ApiKeyStore& keys);
inline constexpr const char* commands_module_name = "liborrisdune-commands.so";
inline constexpr const char* make_commands_symbol = "orrisdune_make_commands";

// Where the module is looked for: beside the program (the build tree), then in the
// installed layout's folder, `relative_dir` from the program's folder.
std::vector<std::string> commands_module_candidates(const std::string& program_dir,
                                                    const std::string& relative_dir);

// Loads the module once, off the calling thread. Thread-safe.
class CommandsLoader {
public:
    // Takes the first candidate that exists. `keys` must outlive the commands.
    void start(std::vector<std::string> candidates, Emitter emitter, ApiKeyStore& keys);

    // The commands, after waiting for the load; nullptr when it failed (error() says
    // why) or was never started.
    Commands* get();
    // The commands if they are loaded already, without waiting.
    Commands* ready() const;
    // Why get() gives nullptr.
    std::string error() const;
    // Runs `done` once the load has finished, well or not: at once on the calling
    // thread when it has (or was never started), otherwise on the loading thread. Nothing has to
    // wait for the load: post from `done` to the thread that needs the commands.
    void when_done(std::function<void()> done);

private:
    void finish(Commands* commands, std::string error);

    mutable std::mutex mutex_;
    std::condition_variable finished_;
    bool started_ = false;
    bool done_ = false;
    std::vector<std::function<void()>> when_done_;
    Commands* commands_ = nullptr;
    std::string error_;
};

} // namespace orrisdune::shell
