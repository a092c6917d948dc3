/*
 * Carries calls from the page's script to the shell and sends answers and events back. Each
 * message is registered as pending, checked against the window's grant, and then routed to the
 * event subscriptions, the services or the core's commands. Calls for the core wait in order until
 * its module has loaded. Answers and events produced elsewhere are posted to the main queue,
 * because the pending calls, subscriptions and web view are used without locks. An answer ends in
 * settle, which replies to the page and forgets the call.
 */
#include "shell/bridge.hpp"

#include "shell/bridge_script.hpp"
#include "shell/services.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <utility>

namespace orrisdune::shell {

using json = nlohmann::json;

// Turns plain text into a quoted JSON string, so it can be placed in a reply as it is. Invalid
// UTF-8 is replaced instead of making dump throw, which matters because the text can contain names
// sent by the page.
std::string json_text(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

std::string to_std_string(JSCValue* value) {
    g_autofree char* raw = jsc_value_to_string(value);
    return raw ? raw : "";
}

// Reads the page's [service, operation, argumentsJsonText] message.
bool read_message(JSCValue* message, std::string& service, std::string& operation,
                  std::string& args) {
    if (!jsc_value_is_array(message))
        return false;
    std::string* parts[] = {&service, &operation, &args};
    for (guint i = 0; i < 3; ++i) {
        // An index past the end reads as undefined, which is not a string, so an array with fewer
        // than three elements is refused. Further elements are ignored.
        const auto part =
            GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property_at_index(message, i));
        if (!jsc_value_is_string(part.get()))
            return false;
        *parts[i] = to_std_string(part.get());
    }
    return true;
}

} // namespace

// The context and the services are kept by reference and must outlive the bridge.
Bridge::Bridge(const AppContext& context, std::shared_ptr<MainQueue> queue, Services& services)
    : context_(context)
    , queue_(std::move(queue))
    , services_(services) {}

void Bridge::attach(WebKitUserContentManager* content, WebKitWebView* view) {
    view_ = view;
    // The handler's name is the signal's detail, so only messages for this handler arrive. The
    // signal is connected before the handler is registered, so no message can come in without a
    // receiver.
    const std::string signal =
        fmt::format("script-message-with-reply-received::{}", bridge_handler_name);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&Bridge::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(bridge_handler_name).c_str(), nullptr);

    // A new document starts with no subscriptions: the ids of the old one are gone.
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         if (event == WEBKIT_LOAD_COMMITTED)
                             static_cast<Bridge*>(self)->subscriptions_.clear();
                     }),
                     this);

    const std::string source(bridge_script());
    // Injected at document start, so the script is in place before the page's own scripts run, and
    // only in the top frame.
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto& self = *static_cast<Bridge*>(data);
    // The callback is cleared before it runs, so it runs once even if it leads back here.
    if (self.first_call_)
        std::exchange(self.first_call_, nullptr)();
    // The call is registered before the message is read, so even a malformed one gets an answer.
    // Returning TRUE tells WebKit that the reply is taken care of, even if it comes later.
    const auto call = self.add_pending(reply, jsc_value_get_context(message));
    std::string service, operation, args;
    if (!read_message(message, service, operation, args)) {
        self.settle(call, false, json_text("malformed message to the shell"));
        return TRUE;
    }
    self.handle(service, operation, args, call);
    return TRUE;
}

void Bridge::handle(std::string_view service, std::string_view operation, std::string_view args,
                    std::uint64_t call) {
    // The grant is checked before the arguments are parsed or anything is run. A refused call is
    // still answered, for example with "dialog.print not allowed on window main".
    if (!context_.grant.allows(service, operation)) {
        settle(call, false,
               json_text(fmt::format("{}.{} not allowed on window {}", service, operation,
                                     context_.grant.window)));
        return;
    }
    if (service == "invoke")
        return invoke(operation, args, call);

    json parsed = json::parse(args, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {
        settle(call, false, json_text(fmt::format("invalid args for {}.{}", service, operation)));
        return;
    }
    if (service == "event")
        return handle_event(operation, args, settler(call));
    services_.handle(service, operation, parsed, settler(call));
}

void Bridge::invoke(std::string_view command, std::string_view args, std::uint64_t call) {
    // The extra handler comes first, so its commands work even while the core is still loading or
    // when there is none.
    if (extra_ && extra_(command, args, responder(call)))
        return;
    if (!commands_) {
        settle(call, false, json_text("no commands"));
        return;
    }
    Commands* commands = commands_->ready();
    // A loaded module is not enough: while earlier calls are still waiting, a new one has to line
    // up behind them or it would overtake them.
    if (commands && waiting_.empty())
        return dispatch(*commands, command, args, call);
    // Until the module is loaded, calls wait here, and the main thread goes on: the
    // window keeps drawing and the page keeps being answered. They reach the core in
    // the page's order once it is there.
    waiting_.push_back({std::string(command), std::string(args), call});
    // Only the call that makes the list non-empty asks to be told; later ones share that run. The
    // callback merely posts, so run_waiting executes from the main queue.
    if (waiting_.size() == 1)
        commands_->when_done([this, queue = queue_] { queue->post([this] { run_waiting(); }); });
}

void Bridge::run_waiting() {
    std::vector<WaitingCall> calls;
    // The list is emptied before anything is dispatched, so the loop works on its own copy and
    // calls made from then on are not held back by it.
    calls.swap(waiting_);
    Commands* commands = commands_->ready();
    for (const auto& waiting : calls) {
        if (commands)
            dispatch(*commands, waiting.command, waiting.args, waiting.call);
        else
            settle(waiting.call, false, json_text(commands_->error()));
    }
}

void Bridge::dispatch(Commands& commands, std::string_view command, std::string_view args,
                      std::uint64_t call) {
    // A false result means the command is unknown and its responder will not be used, so the call
    // is settled here.
    if (!commands.dispatch(command, args, responder(call)))
        settle(call, false, json_text(commands.not_found_text(command)));
}

Responder Bridge::responder(std::uint64_t call) {
    // Called on any thread, possibly from inside dispatch(): always queued, so the
    // answer follows whatever the command emitted before it.
    return [this, call, queue = queue_](Answer answer) {
        // Ok and Error bodies are already JSON and go out unchanged. A Rejected body is plain text
        // and is quoted first; sent raw, it would make the reply invalid JSON.
        queue->post([this, call, answer = std::move(answer)] {
            switch (answer.kind) {
            case Answer::Kind::Ok:
                return settle(call, true, answer.body);
            case Answer::Kind::Error:
                return settle(call, false, answer.body);
            case Answer::Kind::Rejected:
                return settle(call, false, json_text(answer.body));
            }
        });
    };
}

void Bridge::handle_event(std::string_view operation, std::string_view args, const Settle& settle) {
    // Ordered, so an emitted payload keeps its member order.
    const auto parsed = nlohmann::ordered_json::parse(args, nullptr, false);
    // handle has already made sure that the arguments are an object, so the lookups here need only
    // deal with missing or mistyped members.
    const auto event = parsed.find("event");
    if (event == parsed.end() || !event->is_string()) {
        settle(false, json_text("event name missing"));
        return;
    }
    const std::string name = event->get<std::string>();
    if (operation == "emit") {
        const auto payload = parsed.find("payload");
        // Subscribers are sent the event before the emitting call is settled. A missing payload is
        // delivered as null.
        deliver(name, payload == parsed.end() ? "null" : payload->dump());
        settle(true, "null");
        return;
    }
    const auto id = parsed.find("id");
    if (id == parsed.end() || !id->is_number_integer()) {
        settle(false, json_text("subscription id missing"));
        return;
    }
    // The grant check leaves only "unlisten" for the other branch. Listening again under a used id
    // replaces its event name, and removing an unknown id changes nothing and still succeeds.
    if (operation == "listen")
        subscriptions_[id->get<std::int64_t>()] = name;
    else
        subscriptions_.erase(id->get<std::int64_t>());
    settle(true, "null");
}

Emitter Bridge::emitter() {
    return [this, queue = queue_](std::string_view event, std::string payload) {
        // The name and payload are moved into the posted task, since the caller's view of the name
        // may be gone by the time the queue runs it.
        queue->post([this, event = std::string(event), payload = std::move(payload)] {
            deliver(event, payload);
        });
    };
}

void Bridge::deliver(const std::string& event, const std::string& payload_json) {
    json ids = json::array();
    for (const auto& [id, name] : subscriptions_)
        if (name == event)
            ids.push_back(id);
    // An event without subscribers is dropped, not kept for later ones.
    if (ids.empty() || !view_)
        return;
    // The values are passed as string arguments instead of being pasted into the script, so quotes
    // in a payload cannot alter it. One call serves all subscribers: ids 3 and 7 travel as the
    // text "[3,7]".
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "event", "s", event.c_str());
    g_variant_dict_insert(&arguments, "ids", "s", ids.dump().c_str());
    g_variant_dict_insert(&arguments, "payload", "s", payload_json.c_str());
    // Ordered with the replies: both travel the same channel to the web process.
    webkit_web_view_call_async_javascript_function(
        view_, "window.__ORRISDUNE_EVENT__(event, ids, payload);", -1,
        g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer) {
            // A page that is reloading has no subscribers to miss the event: the
            // value is only given back.
            const auto value =
                GObjectPtr<JSCValue>::adopt(webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(view), result, nullptr));
        },
        nullptr);
}

std::uint64_t Bridge::add_pending(WebKitScriptMessageReply* reply, JSCContext* context) {
    const auto call = next_call_++;
    // Both objects are referenced, because the answer may come long after the signal handler has
    // returned.
    pending_[call] = {ReplyRef::ref(reply), GObjectPtr<JSCContext>::ref(context)};
    return call;
}

// A call is answered at most once: its entry is removed here, and a second answer or an unknown id
// is ignored. The reply is one JSON text, such as [true,null] for a success without a value, so
// value_json must already be valid JSON.
void Bridge::settle(std::uint64_t call, bool ok, const std::string& value_json) {
    const auto it = pending_.find(call);
    if (it == pending_.end())
        return;
    const Pending pending = std::move(it->second);
    pending_.erase(it);
    const std::string envelope = std::string(ok ? "[true," : "[false,") + value_json + "]";
    const auto value =
        GObjectPtr<JSCValue>::adopt(jsc_value_new_string(pending.context.get(), envelope.c_str()));
    webkit_script_message_reply_return_value(pending.reply.get(), value.get());
}

// Unlike responder, this settles at once on the calling thread without going through the queue, so
// it is for code running on the main thread.
Settle Bridge::settler(std::uint64_t call) {
    return [this, call](bool ok, std::string value_json) { settle(call, ok, value_json); };
}

} // namespace orrisdune::shell
