/*
 * Lets a test driver control the web view and gives test builds a few extra commands, or does
 * nothing when ORRISDUNE_AUTOMATION is not defined. The options read from the process's command
 * line are passed to the other functions, which return early unless their flag is set.
 * enable_automation hands the driver the existing view, add_automation_scripts makes the page
 * report its first paint, and automation_commands supplies the handler that receives that report.
 * Both variants define the same functions, so callers need no conditional code.
 */
#include "shell/automation.hpp"

#ifdef ORRISDUNE_AUTOMATION

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <time.h>

namespace orrisdune::shell {

AutomationOptions read_automation_options() {
    // The program's entry takes no arguments, so test builds read their own.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), {}};
    AutomationOptions options;
    // Arguments are separated by zero bytes, and start sits on the separator before the next one.
    // For "app\0--automation\0" it begins at 3, the argument is the 12 characters from 4 to 15,
    // and start moves to 16, the last byte, which ends the loop. An unreadable file gives empty
    // text and leaves both options false.
    std::size_t start = all.find('\0'); // skip the program name
    while (start != std::string::npos && start + 1 < all.size()) {
        // If the last argument has no closing zero byte, end is npos: substr then takes the rest
        // of the text, and the loop stops on the next test.
        const std::size_t end = all.find('\0', start + 1);
        const std::string arg = all.substr(start + 1, end - start - 1);
        options.enabled |= arg == "--automation";
        options.report_startup |= arg == "--report-startup";
        start = end;
    }
    return options;
}

namespace {

struct AutomationTarget {
    const AppContext* context;
    WebKitWebView** view;
};

// The slot is read when the driver asks for a view, not when the signal is connected, so it can be
// filled in between. The driver gets the view already in the slot; no new one is created.
WebKitWebView* create_web_view(WebKitAutomationSession*, gpointer data) {
    return *static_cast<WebKitWebView**>(data);
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const auto& target = *static_cast<AutomationTarget*>(data);
    g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
    webkit_application_info_set_name(info, target.context->identity.product_name.c_str());
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(create_web_view), target.view);
}

} // namespace

void enable_automation(const AutomationOptions& options, WebKitWebContext* web,
                       const AppContext& context, WebKitWebView** view) {
    if (!options.enabled)
        return;
    webkit_web_context_set_automation_allowed(web, TRUE);
    // The target holds addresses, not copies, so the context and the view slot must stay valid for
    // as long as the web context can start a session.
    auto* target = new AutomationTarget{&context, view};
    g_signal_connect(web, "automation-started", G_CALLBACK(automation_started), target);
}

void add_automation_scripts(const AutomationOptions& options, WebKitUserContentManager* content) {
    if (!options.report_startup)
        return;
    // Two animation frames after load: the first frame holding the page is on screen.
    g_autoptr(WebKitUserScript) script = webkit_user_script_new(
        "addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() =>"
        " window.__ORRISDUNE__.invoke('automation_first_paint', {}))));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr);
    webkit_user_content_manager_add_script(content, script);
}

// Either flag turns on all the commands below. With neither, the returned function is empty, which
// Bridge::invoke tests before calling it. A false result passes the command on to the core, while
// true means this handler has taken charge of the answer, now or later.
Bridge::ExtraCommand automation_commands(const AutomationOptions& options, CommandsLoader& commands,
                                         Emitter emit, GtkWindow* const* window) {
    if (!options.enabled && !options.report_startup)
        return {};
    return [&commands, emit = std::move(emit), window](std::string_view name, std::string_view args,
                                                       Responder respond) {
        if (name == "automation_request_close") {
            // What the window manager's close button does: a delete event first.
            respond({Answer::Kind::Ok, "null"});
            // The close runs from a later turn of the main loop, not inside the command being
            // answered. The window slot is read only then, and an empty slot makes it a no-op.
            g_idle_add(
                +[](gpointer w) {
                    if (auto* const* window = static_cast<GtkWindow* const*>(w); *window)
                        gtk_window_close(*window);
                    return G_SOURCE_REMOVE;
                },
                const_cast<GtkWindow**>(window));
            return true;
        }
        if (name == "automation_first_paint") {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            // The seconds are widened before multiplying, so the product is computed in 64 bits: 2
            // s and 5 ns print as 2000000005.
            std::fprintf(stderr, "orrisdune: first paint at %lld ns\n",
                         static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
            std::fflush(stderr);
            respond({Answer::Kind::Ok, "null"});
            return true;
        }
        if (name != "automation_emit_events")
            return false;
        // A task on a runtime worker that emits `count` progress events, then answers
        // the count: the events' road from a worker to the page, without a service.
        const auto parsed = nlohmann::json::parse(args, nullptr, false);
        // Parsing does not throw here: malformed text gives a value that is not an object. That
        // case, a missing count and a count that is not an integer all become 0, so the task emits
        // nothing and answers "0".
        const auto found = parsed.is_object() ? parsed.find("count") : parsed.end();
        const int count =
            found != parsed.end() && found->is_number_integer() ? found->get<int>() : 0;
        Commands* core = commands.get();
        if (!core) {
            respond({Answer::Kind::Rejected, commands.error()});
            return true;
        }
        // The task can outlive this call, so it keeps its own copies of emit and respond. A count
        // of 2 emits index 0 and then 1, and answers "2".
        core->spawn([emit, respond, count] {
            for (int i = 0; i < count; ++i)
                emit(publish_progress_event,
                     nlohmann::ordered_json{{"status", "photoUploaded"}, {"index", i}}.dump());
            respond({Answer::Kind::Ok, std::to_string(count)});
        });
        return true;
    };
}

} // namespace orrisdune::shell

#else

namespace orrisdune::shell {

AutomationOptions read_automation_options() {
    return {};
}

void enable_automation(const AutomationOptions&, WebKitWebContext*, const AppContext&,
                       WebKitWebView**) {}

void add_automation_scripts(const AutomationOptions&, WebKitUserContentManager*) {}

Bridge::ExtraCommand automation_commands(const AutomationOptions&, CommandsLoader&, Emitter,
                                         GtkWindow* const*) {
    return {};
}

} // namespace orrisdune::shell

#endif
