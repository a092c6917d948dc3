#pragma once

#include "runtime.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orrisdune {

// One answer to one command call.
struct Answer {
    enum class Kind {
        Ok,       // body: the result as compact JSON text
        Error,    // body: the AppError object as compact JSON text
        Rejected, // body: the bridge's plain rejection text (not JSON)
    };
    Kind kind;
    std::string body;
};

// Called exactly once per taken call, after every event the command emitted: from
// the command's task thread, or for a command that only flips a flag
// (cancel_publish) from the caller before dispatch() returns. The host carries it
// home.
using Responder = std::function<void(Answer)>;

// Delivers an event to every subscriber; the payload is compact JSON text.
using Emitter = std::function<void(std::string_view event, std::string payload_json)>;

// Where the API key lives. Both calls block and run on a runtime worker; a failure
// is a plain text that the bridge turns into a rejection.
class ApiKeyStore {
public:
    virtual ~ApiKeyStore() = default;
    virtual tl::expected<std::string, std::string> load() = 0;
    // An empty key removes the stored item; removing an absent item succeeds.
    virtual tl::expected<void, std::string> store(const std::string& key) = 0;
};

inline constexpr std::string_view publish_progress_event = "watermark://publish-progress";
inline constexpr std::string_view export_progress_event = "watermark://selection-export-progress";

class Dispatcher {
public:
    Dispatcher(Runtime& runtime, Emitter emitter, ApiKeyStore& keys);

    // Takes the call when `command` names a command (exact match) and starts it,
    // as a task unless it only flips a flag; returns without waiting for it.
    // Returns false, without answering, otherwise.
    bool dispatch(std::string_view command, std::string_view args_json, Responder respond);

    // Whether a publishing run is in progress; from any thread.
    bool publishing() const;

    // The rejection text for a call the dispatcher did not take.
    static std::string not_found_text(std::string_view command);

    struct Context;

private:
    std::shared_ptr<Context> context_;
};

} // namespace orrisdune
