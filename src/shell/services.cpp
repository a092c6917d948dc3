/*
 * Answers requests for dialogs, opening URLs, and application, window and path information.
 * `handle` picks a method by service and operation name and moves the Settle callback into it;
 * that callback takes a success flag and JSON text. Queries and refusals settle before returning,
 * while dialogs and launches keep the callback on the heap and settle from a GTK or GIO callback.
 * The window must be set before dialogs, launches or window queries run, since they use it as
 * parent, display source or subject.
 */
#include "shell/services.hpp"

#include "shell/gobject_ptr.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>

namespace orrisdune::shell {

using json = nlohmann::json;

namespace {

// The replace handler matters for file names, which on Linux need not be UTF-8: the default
// handler would throw on such bytes, while this one writes U+FFFD.
std::string ok_json(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A missing key and an explicit null both give nullptr, so callers treat them alike. The pointer
// refers into `args` and must not outlive it.
const json* member(const json& args, const char* key) {
    const auto it = args.find(key);
    return it == args.end() || it->is_null() ? nullptr : &*it;
}

// A value of the wrong type reads as an empty string, the same as an absent one, so callers test
// only for empty.
std::string string_member(const json& args, const char* key) {
    const json* value = member(args, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool bool_member(const json& args, const char* key) {
    const json* value = member(args, key);
    return value && value->is_boolean() && value->get<bool>();
}

// A glob that matches the extension in any letter case: photo files come as
// IMG_0001.JPG as often as .jpg, and GTK 3's patterns are case-sensitive.
std::string extension_pattern(const std::string& extension) {
    // "jpg" becomes "*.[jJ][pP][gG]", and "7z" becomes "*.7[zZ]" because a digit has no second
    // case.
    std::string pattern = "*.";
    for (char c : extension) {
        const char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
        // Equal cases mean the character is not an ASCII letter. Glob characters are put in
        // brackets so that they match themselves instead of acting as wildcards.
        if (lower == upper) {
            if (c == '[' || c == ']' || c == '*' || c == '?')
                pattern += '[', pattern += c, pattern += ']';
            else
                pattern += c;
        } else {
            pattern += '[', pattern += lower, pattern += upper, pattern += ']';
        }
    }
    return pattern;
}

void add_filters(GtkFileChooser* chooser, const json& args) {
    const json* filters = member(args, "filters");
    if (!filters || !filters->is_array())
        return;
    for (const auto& entry : *filters) {
        if (!entry.is_object())
            continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, string_member(entry, "name").c_str());
        if (const json* extensions = member(entry, "extensions");
            extensions && extensions->is_array())
            for (const auto& extension : *extensions)
                if (extension.is_string()) {
                    const auto text = extension.get<std::string>();
                    // A lone "*" means every file and must skip the conversion, which would turn
                    // it into "*.[*]" and match only names ending in ".*".
                    gtk_file_filter_add_pattern(
                        filter, text == "*" ? "*" : extension_pattern(text).c_str());
                }
        gtk_file_chooser_add_filter(chooser, filter); // takes the floating reference
    }
}

void set_start(GtkFileChooser* chooser, const std::string& start, bool save) {
    // With an error code the directory tests return false on failure instead of throwing, so an
    // unreadable start path counts as not being a directory.
    std::error_code ec;
    if (start.empty()) {
        // GTK would open on its "Recent" view, where a typed location is not taken.
        gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
        return;
    }
    if (std::filesystem::is_directory(start, ec)) {
        gtk_file_chooser_set_current_folder(chooser, start.c_str());
        return;
    }
    // Not a directory, so the parent becomes the folder and, when saving, the last part the
    // proposed name: "/home/u/out.zip" opens "/home/u" with "out.zip" filled in. An open dialog
    // uses only the folder.
    const std::filesystem::path path(start);
    if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    if (save && path.has_filename())
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
}

// Lives until the dialog answers, and keeps the dialog alive until then.
struct DialogCall {
    GObjectPtr<GtkFileChooserNative> dialog;
    Settle settle;
    // Decides the shape of the answer: an array of paths, or a single path.
    bool multiple;
};

} // namespace

void Services::handle(std::string_view service, std::string_view operation, const json& args,
                      Settle settle) {
    if (service == "dialog" && (operation == "open" || operation == "save"))
        return dialog_open(args, std::move(settle), operation == "save");
    if (service == "dialog" && operation == "message")
        return dialog_message(args, std::move(settle));
    if (service == "opener" && operation == "open_url")
        return open_url(args, std::move(settle));
    if (service == "opener" && operation == "reveal_item_in_dir")
        return reveal_item(args, std::move(settle));
    // An operation not listed here falls through to the refusal at the end of the method; the
    // window and path services refuse unknown operations themselves.
    if (service == "app") {
        const auto& id = context_.identity;
        if (operation == "name")
            return settle(true, json_text(id.product_name));
        if (operation == "version")
            return settle(true, json_text(id.version));
        if (operation == "identifier")
            return settle(true, json_text(id.identifier));
    }
    if (service == "window")
        return window_info(operation, std::move(settle));
    if (service == "path")
        return path_operation(operation, args, std::move(settle));
    settle(false, json_text(fmt::format("{}.{} is not a shell service", service, operation)));
}

void Services::dialog_open(const json& args, Settle settle, bool save) {
    // Saving overrides both flags, so a save request that also asks for a directory or several
    // files still gets a plain save dialog.
    const bool directory = !save && bool_member(args, "directory");
    const bool multiple = !save && bool_member(args, "multiple");
    const std::string title = string_member(args, "title");
    const auto action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                        : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    // A native dialog is a plain GObject with no floating reference, and the caller owns the one
    // returned; it is adopted without adding another.
    auto native = GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), window_, action, nullptr, nullptr));
    auto* chooser = GTK_FILE_CHOOSER(native.get());
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    // The answer consists of file system paths, so locations that have none are kept out of the
    // choice.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (save)
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    set_start(chooser, string_member(args, "defaultPath"), save);
    if (!directory)
        add_filters(chooser, args);
    // Taken before `native` is moved into the call below; afterwards `native` no longer holds the
    // dialog, and this pointer stays valid through the reference the call owns.
    auto* dialog = GTK_NATIVE_DIALOG(native.get());
    gtk_native_dialog_set_modal(dialog, TRUE);

    auto* call = new DialogCall{std::move(native), std::move(settle), multiple};
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         // Takes the call back from the signal data, so the callback and the
                         // dialog reference are released when this handler ends. The handler must
                         // therefore run only once for each call.
                         std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
                         auto* chooser = GTK_FILE_CHOOSER(dialog);
                         // Escape answers DELETE_EVENT, not CANCEL: all but ACCEPT cancel.
                         json answer = nullptr;
                         // Cancelling answers null, which is still a success. One chosen file
                         // gives ["/a.jpg"] when several were allowed and "/a.jpg" otherwise.
                         if (response == GTK_RESPONSE_ACCEPT) {
                             // The list and its strings belong to the caller; they are copied into
                             // the JSON array before being freed.
                             GSList* names = gtk_file_chooser_get_filenames(chooser);
                             json paths = json::array();
                             for (GSList* n = names; n; n = n->next)
                                 paths.push_back(static_cast<char*>(n->data));
                             g_slist_free_full(names, g_free);
                             if (call->multiple)
                                 answer = paths;
                             else if (!paths.empty())
                                 answer = paths.front();
                         }
                         call->settle(true, ok_json(answer));
                     }),
                     call);
    gtk_native_dialog_show(dialog);
}

void Services::dialog_message(const json& args, Settle settle) {
    const std::string kind = string_member(args, "kind");
    // An absent or unknown kind is shown as information.
    const auto type = kind == "error"     ? GTK_MESSAGE_ERROR
                      : kind == "warning" ? GTK_MESSAGE_WARNING
                                          : GTK_MESSAGE_INFO;
    // The message goes in as an argument to "%s", so a percent sign in it is shown and not read as
    // a format directive.
    GtkWidget* dialog =
        gtk_message_dialog_new(window_, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_OK, "%s",
                               string_member(args, "message").c_str());
    const std::string title = string_member(args, "title");
    gtk_window_set_title(GTK_WINDOW(dialog),
                         title.empty() ? context_.identity.product_name.c_str() : title.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // This method returns before the user answers, so the callback moves to the heap; the response
    // handler takes it back and frees it.
    auto* call = new Settle(std::move(settle));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                         // Whatever the response, the dialog is destroyed first and the call then
                         // settles with null, since OK is its only button.
                         std::unique_ptr<Settle> settle(static_cast<Settle*>(data));
                         gtk_widget_destroy(GTK_WIDGET(d));
                         (*settle)(true, "null");
                     }),
                     call);
    gtk_widget_show(dialog);
}

namespace {

void launch_uri(GtkWindow* window, const std::string& uri, Settle settle) {
    // GDK hands over a new reference, which is adopted here and released when this function
    // returns; GIO holds what it needs for the launch.
    const auto launch = GObjectPtr<GdkAppLaunchContext>::adopt(
        gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(window))));
    // The heap copy of the callback is passed as user data and reclaimed by the completion
    // function, which GIO runs once, on success or failure.
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), G_APP_LAUNCH_CONTEXT(launch.get()), nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Settle> settle(static_cast<Settle*>(data));
            g_autoptr(GError) error = nullptr;
            // A false result comes with `error` set, which is why its message is read below
            // without a null check.
            if (g_app_info_launch_default_for_uri_finish(result, &error)) {
                (*settle)(true, "null");
                return;
            }
            (*settle)(false, json_text(fmt::format("Failed to open the URL: {}", error->message)));
        },
        new Settle(std::move(settle)));
}

} // namespace

void Services::open_url(const json& args, Settle settle) {
    const std::string url = string_member(args, "url");
    // Tested before the URL, so this refusal comes first even for a URL the grant allows. A null
    // "with" counts as absent.
    if (member(args, "with"))
        return settle(false, json_text("opening a URL with a chosen program is not allowed"));
    if (!context_.grant.allows_url(url))
        return settle(false, json_text(fmt::format("Not allowed to open the URL {}", url)));
    launch_uri(window_, url, std::move(settle));
}

void Services::open_external(const std::string& url) {
    // `launch_uri` does no checking of its own, so the grant is consulted here just as in
    // `open_url`.
    if (context_.grant.allows_url(url))
        launch_uri(window_, url, [](bool, std::string) {});
}

void Services::reveal_item(const json& args, Settle settle) {
    const std::filesystem::path path(string_member(args, "path"));
    std::error_code ec;
    // A relative or empty path is refused, and a failed existence test counts as missing, because
    // the error code keeps it from throwing.
    if (!path.is_absolute() || !std::filesystem::exists(path, ec))
        return settle(false, json_text(fmt::format("No such file: {}", path.string())));
    // The folder holding the item, opened with the desktop's file manager.
    const auto folder = GObjectPtr<GFile>::adopt(g_file_new_for_path(path.parent_path().c_str()));
    g_autofree char* uri = g_file_get_uri(folder.get());
    launch_uri(window_, uri, std::move(settle));
}

void Services::window_info(std::string_view operation, Settle settle) {
    GtkWidget* widget = GTK_WIDGET(window_);
    // Null until the window is realized; the state then has no flags set and the outer size is
    // reported as 0 by 0.
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    const int scale = gtk_widget_get_scale_factor(widget);
    if (operation == "title")
        return settle(true, json_text(gtk_window_get_title(window_)));
    if (operation == "inner_size") {
        // GTK measures in logical pixels and the answer is in device pixels: a width of 800 at
        // scale 2 is reported as 1600.
        const int w = gtk_widget_get_allocated_width(widget) * scale;
        const int h = gtk_widget_get_allocated_height(widget) * scale;
        return settle(true, ok_json({{"width", w}, {"height", h}}));
    }
    if (operation == "outer_size") {
        GdkRectangle frame{};
        if (gdk)
            gdk_window_get_frame_extents(gdk, &frame);
        return settle(true,
                      ok_json({{"width", frame.width * scale}, {"height", frame.height * scale}}));
    }
    if (operation == "scale_factor")
        return settle(true, ok_json(scale));
    if (operation == "theme") {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                     nullptr);
        return settle(true, json_text(dark ? "dark" : "light"));
    }
    if (operation == "is_maximized")
        return settle(true, ok_json(gtk_window_is_maximized(window_) != FALSE));
    if (operation == "is_fullscreen")
        return settle(true, ok_json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0));
    if (operation == "is_visible")
        return settle(true, ok_json(gtk_widget_get_visible(widget) != FALSE));
    if (operation == "toggle_maximize") {
        // The window manager carries this out later, so the null answer means the change was
        // requested, not that it has happened.
        if (gtk_window_is_maximized(window_))
            gtk_window_unmaximize(window_);
        else
            gtk_window_maximize(window_);
        return settle(true, "null");
    }
    settle(false, json_text(fmt::format("window.{} is not a shell service", operation)));
}

void Services::path_operation(std::string_view operation, const json& args, Settle settle) {
    namespace fs = std::filesystem;
    // Used by join and resolve, while the other operations read "path". An absolute part discards
    // what came before it: "a", "/b", "c" gives "/b/c". Parts that are not strings are skipped.
    fs::path joined;
    if (const json* parts = member(args, "parts"); parts && parts->is_array()) {
        for (const auto& part : *parts)
            if (part.is_string())
                joined /= part.get<std::string>();
    }
    const fs::path path(string_member(args, "path"));
    // Normalizing works on the text alone: "/a/../b" becomes "/b" without reading the disk or
    // following links.
    if (operation == "join")
        return settle(true, json_text(joined.lexically_normal().string()));
    if (operation == "resolve") {
        std::error_code ec;
        // Puts the current directory in front of a relative path. If that directory cannot be
        // determined, the joined path is answered as it is.
        const auto absolute = fs::absolute(joined, ec);
        return settle(true, json_text((ec ? joined : absolute).lexically_normal().string()));
    }
    if (operation == "normalize")
        return settle(true, json_text(path.lexically_normal().string()));
    if (operation == "basename")
        return settle(true, json_text(path.filename().string()));
    if (operation == "dirname")
        return settle(true, json_text(path.parent_path().string()));
    if (operation == "extname") {
        // The library keeps the dot, so "a.tar.gz" yields ".gz" and the answer is "gz". The empty
        // case is split off because substr(1) on an empty string throws.
        const auto ext = path.extension().string();
        return settle(true, json_text(ext.empty() ? ext : ext.substr(1)));
    }
    settle(false, json_text(fmt::format("path.{} is not a shell service", operation)));
}

} // namespace orrisdune::shell
