#pragma once

#include "shell/app_context.hpp"
#include "shell/bridge.hpp"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

namespace orrisdune::shell {

// The shell services other than commands and events: dialogs, the URL opener,
// application, window and path information. Main thread only.
class Services {
public:
    explicit Services(const AppContext& context)
        : context_(context) {}

    void set_window(GtkWindow* window) { window_ = window; }

    // Settles every call exactly once, possibly later (dialogs, the opener).
    void handle(std::string_view service, std::string_view operation, const nlohmann::json& args,
                Settle settle);

    // Opens a URL the grant allows with the desktop's handler, for navigations the
    // page did not route through the opener itself. Failures have no one to go to.
    void open_external(const std::string& url);

private:
    void dialog_open(const nlohmann::json& args, Settle settle, bool save);
    void dialog_message(const nlohmann::json& args, Settle settle);
    void open_url(const nlohmann::json& args, Settle settle);
    void reveal_item(const nlohmann::json& args, Settle settle);
    void window_info(std::string_view operation, Settle settle);
    void path_operation(std::string_view operation, const nlohmann::json& args, Settle settle);

    const AppContext& context_;
    GtkWindow* window_ = nullptr;
};

} // namespace orrisdune::shell
