/*
 * Builds the fixed configuration of the desktop shell and decides what the window's page may call.
 * assemble_context fills an AppContext, checks it, and reports a problem through the failure text
 * instead of ending the process, so a caller has to look at failure before using the context. The
 * grant stored in that context is what allows and allows_url later consult, and both refuse
 * whatever it does not list.
 */
#include "shell/app_context.hpp"

#include "shell/window_icon.hpp"

#include <gio/gio.h>

#include <algorithm>

namespace orrisdune {

namespace {

ServiceGrant main_window_grant() {
    return {
        "main",
        {
            // the application commands, without restriction
            "invoke",
            // events
            "event.listen",
            "event.unlisten",
            "event.emit",
            // dialogs
            "dialog.open",
            "dialog.save",
            "dialog.message",
            // the URL opener (URLs checked against opener_urls) and reveal in folder
            "opener.open_url",
            "opener.reveal_item_in_dir",
            // the default, mostly read-only set
            "app.name",
            "app.version",
            "app.identifier",
            "window.title",
            "window.inner_size",
            "window.outer_size",
            "window.scale_factor",
            "window.theme",
            "window.is_maximized",
            "window.is_fullscreen",
            "window.is_visible",
            "window.toggle_maximize",
            "path.join",
            "path.normalize",
            "path.resolve",
            "path.basename",
            "path.dirname",
            "path.extname",
        },
        {"http://*", "https://*", "mailto:*", "tel:*"},
    };
}

} // namespace

// Names must match exactly. For "invoke" the operation is a command name and is ignored, so the
// single entry "invoke" opens all commands. For other services the two parts are joined first:
// "dialog" and "open" are looked up as "dialog.open".
bool ServiceGrant::allows(std::string_view service, std::string_view operation) const {
    if (service == "invoke")
        return std::find(operations.begin(), operations.end(), "invoke") != operations.end();
    std::string name(service);
    name += '.';
    name += operation;
    return std::find(operations.begin(), operations.end(), name) != operations.end();
}

bool ServiceGrant::allows_url(std::string_view url) const {
    // Schemes are case-insensitive: compare with the scheme in lower case.
    std::string text(url);
    for (auto& c : text) {
        if (c == ':')
            break;
        c = g_ascii_tolower(c);
    }
    // A pattern has to match the whole text, and one match is enough. "TEL:12A" arrives here as
    // "tel:12A", since lowering stopped at the colon, and matches "tel:*"; "ftp:x" matches none of
    // the main window's patterns.
    for (const auto& pattern : opener_urls)
        if (g_pattern_match_simple(pattern.c_str(), text.c_str()))
            return true;
    return false;
}

AssembledContext assemble_context() {
    AssembledContext out{
        AppContext{
            AppIdentity{ORRISDUNE_PRODUCT_NAME, ORRISDUNE_VERSION, ORRISDUNE_DESCRIPTION,
                        ORRISDUNE_APP_ID},
            WindowConfig{"main", "Orrisdune", 800, 600, "index.html"},
            main_window_grant(),
            shell::page_files(),
            shell::window_icon_rgba,
        },
        {},
    };
    // The checks form one chain, so only the first problem is reported. The page is configured as
    // "index.html" but looked up as "/index.html", because the table's paths start with a slash.
    const auto& c = out.context;
    if (!g_application_id_is_valid(c.identity.identifier.c_str()))
        out.failure = "the application identifier \"" + c.identity.identifier + "\" is not valid";
    else if (!shell::find_page_file(c.page_files, "/" + c.window.page))
        out.failure = "the embedded page has no /" + c.window.page;
    else if (c.window_icon_rgba.size() != shell::window_icon_bytes)
        out.failure = "the window icon is not 32 x 32 RGBA";
    return out;
}

} // namespace orrisdune
