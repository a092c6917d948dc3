#pragma once

#include "dispatcher.hpp"
#include "shell/app_context.hpp"
#include "shell/commands.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/main_queue.hpp"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orrisdune::shell {

class Services;

// Settles one page call. Main thread only; the first settlement wins.
// `value_json` is JSON text: the result, or the rejection (an object or a string).
using Settle = std::function<void(bool ok, std::string value_json)>;

// The JSON text of a plain string, for rejections made of text.
std::string json_text(std::string_view text);

// The page side of every call: receives the page's messages, enforces the window's
// grant, hands commands to the core and services to their handlers, and
// carries answers and events back on the main thread.
class Bridge {
public:
    Bridge(const AppContext& context, std::shared_ptr<MainQueue> queue, Services& services);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    void set_commands(CommandsLoader* commands) { commands_ = commands; }
    // Runs once, when the page first calls the shell (before that call is handled).
    void set_first_call(std::function<void()> first) { first_call_ = std::move(first); }

    // Connects the handler and injects the page script; before the page loads.
    void attach(WebKitUserContentManager* content, WebKitWebView* view);

    // An emitter for the core: callable from any thread.
    Emitter emitter();

    // Delivers an event to every subscriber of its name, in subscription order.
    void deliver(const std::string& event, const std::string& payload_json);

    // A handler for commands the shell itself answers before the core
    // (test builds only); answers false when it does not know the name.
    using ExtraCommand =
        std::function<bool(std::string_view name, std::string_view args, Responder respond)>;
    void set_extra_commands(ExtraCommand extra) { extra_ = std::move(extra); }

    Responder responder(std::uint64_t call);

private:
    using ReplyRef = GRef<WebKitScriptMessageReply, webkit_script_message_reply_ref,
                          webkit_script_message_reply_unref>;
    // The page waits on the reply; the context makes the answer's value.
    struct Pending {
        ReplyRef reply;
        GObjectPtr<JSCContext> context;
    };

    static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer self);
    void handle(std::string_view service, std::string_view operation, std::string_view args,
                std::uint64_t call);
    void handle_event(std::string_view operation, std::string_view args, const Settle& settle);
    void invoke(std::string_view command, std::string_view args, std::uint64_t call);
    void dispatch(Commands& commands, std::string_view command, std::string_view args,
                  std::uint64_t call);
    void run_waiting();

    std::uint64_t add_pending(WebKitScriptMessageReply* reply, JSCContext* context);
    void settle(std::uint64_t call, bool ok, const std::string& value_json);
    Settle settler(std::uint64_t call);

    const AppContext& context_;
    std::shared_ptr<MainQueue> queue_;
    Services& services_;
    CommandsLoader* commands_ = nullptr;
    std::function<void()> first_call_;
    ExtraCommand extra_;
    // Commands that arrived before the module was loaded, in the page's order.
    struct WaitingCall {
        std::string command;
        std::string args;
        std::uint64_t call;
    };
    std::vector<WaitingCall> waiting_;
    WebKitWebView* view_ = nullptr;

    std::uint64_t next_call_ = 1;
    std::unordered_map<std::uint64_t, Pending> pending_;
    // subscription id -> event name; ordered so delivery follows subscription order
    std::map<std::int64_t, std::string> subscriptions_;
};

} // namespace orrisdune::shell
