#pragma once

#include "shell/app_context.hpp"
#include "shell/bridge.hpp"
#include "shell/commands.hpp"

#include <webkit2/webkit2.h>

namespace orrisdune::shell {

// WebDriver support, compiled in only with ORRISDUNE_AUTOMATION (test builds). A
// release build reads no command-line option at all and every call here is inert.
struct AutomationOptions {
    bool enabled = false;        // --automation: the view is driven by WebKitWebDriver
    bool report_startup = false; // --report-startup: print the time of the first paint
};

AutomationOptions read_automation_options();

void enable_automation(const AutomationOptions& options, WebKitWebContext* web,
                       const AppContext& context, WebKitWebView** view);

void add_automation_scripts(const AutomationOptions& options, WebKitUserContentManager* content);

// Test-only commands answered by the shell; empty unless automation is enabled.
// `window` is where the window will be once it exists.
Bridge::ExtraCommand automation_commands(const AutomationOptions& options, CommandsLoader& commands,
                                         Emitter emit, GtkWindow* const* window);

} // namespace orrisdune::shell
