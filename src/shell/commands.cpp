/*
 * Loads the commands module on a detached thread and shares the outcome between threads. start()
 * finds the file, opens it and calls its entry point, and success and failure alike end in
 * finish(). That stores the result under the mutex, wakes threads blocked in get() and runs the
 * callbacks queued by when_done(). Before start(), get() and when_done() do not wait.
 */
#include "shell/commands.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <thread>

namespace orrisdune::shell {

std::vector<std::string> commands_module_candidates(const std::string& program_dir,
                                                    const std::string& relative_dir) {
    std::vector<std::string> out{program_dir + "/" + commands_module_name};
    // An empty or "." folder would only repeat the first candidate. With "/opt/bin" and "../lib"
    // the second is "/opt/bin/../lib/liborrisdune-commands.so".
    if (!relative_dir.empty() && relative_dir != ".")
        out.push_back(program_dir + "/" + relative_dir + "/" + commands_module_name);
    return out;
}

void CommandsLoader::start(std::vector<std::string> candidates, Emitter emitter,
                           ApiKeyStore& keys) {
    {
        std::lock_guard lock(mutex_);
        // A repeated start() is ignored along with its arguments, even after a failed load.
        if (started_)
            return;
        started_ = true;
    }
    // The thread holds the loader by plain pointer, so the loader must live until finish() has
    // unlocked.
    std::thread([this, candidates = std::move(candidates), emitter = std::move(emitter),
                 &keys]() mutable {
        const std::string* found = nullptr;
        for (const auto& path : candidates)
            if (access(path.c_str(), F_OK) == 0) {
                // Only existence is tested: if this file then fails to load, later candidates are
                // not tried.
                found = &path;
                break;
            }
        if (!found) {
            std::string where;
            for (const auto& path : candidates)
                where += (where.empty() ? "" : ", ") + path;
            return finish(nullptr,
                          std::string("the commands module is missing (looked for ") + where + ")");
        }
        // Never closed: the commands live as long as the process.
        void* module = dlopen(found->c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module)
            return finish(nullptr,
                          std::string("the commands module could not be loaded: ") + dlerror());
        auto* make = reinterpret_cast<MakeCommands*>(dlsym(module, make_commands_symbol));
        if (!make)
            return finish(nullptr,
                          "the commands module " + *found + " has no " + make_commands_symbol);
        Commands* commands = make(std::move(emitter), keys);
        if (!commands)
            return finish(nullptr, "the commands could not be set up");
        finish(commands, {});
    }).detach();
}

void CommandsLoader::finish(Commands* commands, std::string error) {
    std::vector<std::function<void()>> done;
    {
        // Notified under the lock: a waiter that returns may destroy the loader, and
        // this thread must not touch it after unlocking.
        std::lock_guard lock(mutex_);
        commands_ = commands;
        error_ = std::move(error);
        done_ = true;
        done.swap(when_done_);
        finished_.notify_all();
    }
    // Run from the local list with the mutex released, so a callback can call get() or ready()
    // without deadlock.
    for (auto& callback : done)
        callback();
}

void CommandsLoader::when_done(std::function<void()> done) {
    {
        std::lock_guard lock(mutex_);
        // A load that never began never finishes: as get(), nothing waits for it.
        if (started_ && !done_) {
            when_done_.push_back(std::move(done));
            return;
        }
    }
    done();
}

Commands* CommandsLoader::get() {
    std::unique_lock lock(mutex_);
    if (!started_)
        return nullptr;
    // The predicate covers spurious wake-ups and a load that finished before this call.
    finished_.wait(lock, [this] { return done_; });
    return commands_;
}

Commands* CommandsLoader::ready() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::string CommandsLoader::error() const {
    std::lock_guard lock(mutex_);
    if (!started_)
        return "the commands were not started";
    // While loading and after a success this text is empty.
    return error_;
}

} // namespace orrisdune::shell
