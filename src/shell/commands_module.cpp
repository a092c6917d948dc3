// The commands module (liborrisdune-commands.so): the core behind the one entry point
// the program looks up. Everything else in it stays local to the module.

#include "dispatcher.hpp"
#include "runtime.hpp"
#include "shell/commands.hpp"

#include <exception>
#include <type_traits>
#include <utility>

namespace orrisdune::shell {

namespace {

class CoreCommands final : public Commands {
public:
    CoreCommands(Emitter emitter, ApiKeyStore& keys)
        : dispatcher_(runtime_, std::move(emitter), keys) {}

    bool dispatch(std::string_view command, std::string_view args_json,
                  Responder respond) override {
        return dispatcher_.dispatch(command, args_json, std::move(respond));
    }
    bool publishing() const override { return dispatcher_.publishing(); }
    std::string not_found_text(std::string_view command) const override {
        return Dispatcher::not_found_text(command);
    }
    void spawn(std::function<void()> task) override { runtime_.spawn(std::move(task)); }

private:
    Runtime runtime_;
    Dispatcher dispatcher_;
};

} // namespace

} // namespace orrisdune::shell

extern "C" [[gnu::visibility("default")]] orrisdune::shell::Commands*
orrisdune_make_commands(orrisdune::Emitter emitter, orrisdune::ApiKeyStore& keys) {
    try {
        return new orrisdune::shell::CoreCommands(std::move(emitter), keys);
    } catch (const std::exception&) {
        return nullptr;
    }
}

static_assert(std::is_same_v<decltype(orrisdune_make_commands), orrisdune::shell::MakeCommands>);
