#include "shell/app.hpp"

#include "shell/automation.hpp"
#include "shell/bridge.hpp"
#include "shell/color_scheme.hpp"
#include "shell/commands.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/languages.hpp"
#include "shell/secret_store.hpp"
#include "shell/services.hpp"

#include <gtk/gtk.h>
#include <tl/expected.hpp>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace orrisdune::shell {

namespace {

constexpr const char* page_scheme = "orrisdune";
constexpr const char* page_origin = "orrisdune://localhost/";

// Everything the running application holds. Made once and never freed: the process
// ends with _exit() while tasks may still hold pointers into it.
struct Shell {
    explicit Shell(AppContext c)
        : context(std::move(c))
        , queue(MainQueue::create(g_main_context_default()))
        , services(context)
        , bridge(context, queue, services) {
        bridge.set_commands(&commands);
    }

    AppContext context;
    AutomationOptions automation;
    SecretServiceKeyStore keys;
    std::shared_ptr<MainQueue> queue;
    Services services;
    Bridge bridge;
    CommandsLoader commands;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* close_question = nullptr; // while it is shown
};

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    _exit(101);
}

// --- the page scheme ---

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& shell = *static_cast<Shell*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/")
        path = "/" + shell.context.window.page;
    const PageFile* file = find_page_file(shell.context.page_files, path);
    std::optional<std::string> bytes = file ? decompress(*file) : std::nullopt;
    const bool found = bytes.has_value();
    if (!found)
        bytes = "Not found: " + path;

    const auto size = static_cast<gint64>(bytes->size());
    auto* owned = new std::string(std::move(*bytes));
    g_autoptr(GBytes) body = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    const auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body));
    const auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), size));

    const std::string type(found ? content_type_for(path) : "text/plain; charset=utf-8");
    webkit_uri_scheme_response_set_status(response.get(), found ? 200 : 404,
                                          found ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    // fetch() only sees Content-Type when it is among the headers too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// --- navigation ---

bool same_page(const char* uri) {
    return g_str_has_prefix(uri, "orrisdune:") || g_strcmp0(uri, "about:blank") == 0;
}

// The page never leaves our scheme. Links follow the URL opener's rules (primary
// button without Meta or Alt; a new window, or Ctrl or Shift held) and open outside;
// everything else is refused. The click script normally handles such links first
// and prevents the navigation, so this only catches what it could not see.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!new_window && same_page(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    const guint button = webkit_navigation_action_get_mouse_button(action);
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const bool plain_button = (button == 0 || button == 1) &&
                              !(modifiers & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK));
    const bool outside = new_window || (webkit_navigation_action_get_navigation_type(action) ==
                                            WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                                        (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
    if (plain_button && outside && shell.context.grant.allows_url(uri))
        shell.services.open_external(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// --- confirm ---

gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    // Under WebDriver the driver answers prompts through its own endpoints.
    if (shell.automation.enabled ||
        webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM)
        return FALSE;
    GtkWidget* box = gtk_message_dialog_new(shell.window, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                            GTK_BUTTONS_OK_CANCEL, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), shell.context.identity.product_name.c_str());
    // The handler holds a reference to the page's dialog until it is disconnected.
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer d) {
            auto* dialog = static_cast<WebKitScriptDialog*>(d);
            webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
            webkit_script_dialog_close(dialog);
            gtk_widget_destroy(GTK_WIDGET(box));
        }),
        webkit_script_dialog_ref(dialog),
        +[](gpointer d, GClosure*) {
            webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(d));
        },
        GConnectFlags{});
    gtk_widget_show(box);
    return TRUE;
}

// --- closing during a publishing run ---

// Closing the window ends the process and with it a run in progress, so the user
// is asked first; the run goes on while the question is shown.
gboolean delete_event(GtkWidget* window, GdkEvent*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    // Nothing can be publishing before the commands are loaded.
    const Commands* commands = shell.commands.ready();
    if (!commands || !commands->publishing())
        return FALSE;
    if (shell.close_question) {
        gtk_window_present(GTK_WINDOW(shell.close_question));
        return TRUE;
    }
    std::vector<std::string> names;
    for (const gchar* const* name = g_get_language_names(); *name; ++name)
        names.emplace_back(*name);
    const CloseQuestion text = close_question(page_language(web_language_tags(names)));
    GtkWidget* box =
        gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                               GTK_BUTTONS_NONE, "%s", text.message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", text.detail.c_str());
    gtk_window_set_title(GTK_WINDOW(box), shell.context.identity.product_name.c_str());
    gtk_dialog_add_button(GTK_DIALOG(box), text.keep.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), text.close.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
    shell.close_question = box;
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer d) {
                         auto& shell = *static_cast<Shell*>(d);
                         shell.close_question = nullptr;
                         gtk_widget_destroy(GTK_WIDGET(box));
                         if (response == GTK_RESPONSE_ACCEPT)
                             gtk_widget_destroy(GTK_WIDGET(shell.window));
                     }),
                     &shell);
    gtk_widget_show(box);
    return TRUE;
}

// --- a crashed page ---

// The page holds nothing that is not persisted, so a crashed web process is
// replaced by reloading; a page that keeps crashing is left as it is.
void load_page(Shell& shell);

void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
    static gint64 last_reload = 0;
    const gint64 now = g_get_monotonic_time();
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || now - last_reload < 10 * G_USEC_PER_SEC)
        return;
    last_reload = now;
    load_page(*static_cast<Shell*>(data));
}

// --- the window ---

// WebKit answers "en-US" to navigator.languages unless told the desktop's languages,
// and the page chooses French or English from them.
void set_preferred_languages(WebKitWebContext* web) {
    std::vector<std::string> names;
    for (const gchar* const* name = g_get_language_names(); *name; ++name)
        names.emplace_back(*name);
    const auto tags = shell::web_language_tags(names);
    if (tags.empty())
        return;
    std::vector<const gchar*> list;
    for (const auto& tag : tags)
        list.push_back(tag.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(web, list.data());
}

GObjectPtr<WebKitWebContext> make_web_context(Shell& shell) {
    const std::string& id = shell.context.identity.identifier;
    g_autofree gchar* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
    g_autofree gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
    const auto data = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr));
    auto web = GObjectPtr<WebKitWebContext>::adopt(
        webkit_web_context_new_with_website_data_manager(data.get()));
    if (!web)
        return nullptr;
    webkit_web_context_set_cache_model(web.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    set_preferred_languages(web.get());
    webkit_web_context_register_uri_scheme(web.get(), page_scheme, serve, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
    return web;
}

// The page's document travels with the load request, under its usual address, so
// the web process parses it at once instead of first asking the scheme handler for
// it; everything the document refers to still comes from the scheme.
void load_page(Shell& shell) {
    const std::string& name = shell.context.window.page;
    const std::string address = std::string(page_origin) + name;
    const PageFile* file = find_page_file(shell.context.page_files, "/" + name);
    const std::optional<std::string> html = file ? decompress(*file) : std::nullopt;
    if (!html) {
        webkit_web_view_load_uri(shell.view, address.c_str());
        return;
    }
    webkit_web_view_load_html(shell.view, html->c_str(), address.c_str());
}

GObjectPtr<GdkPixbuf> make_icon(const AppContext& context) {
    g_autoptr(GBytes) pixels =
        g_bytes_new_static(context.window_icon_rgba.data(), context.window_icon_rgba.size());
    return GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4));
}

tl::expected<void, std::string> setup_window(Shell& shell) {
    const auto web = make_web_context(shell);
    if (!web)
        return tl::unexpected(std::string("the web context could not be created"));
    enable_automation(shell.automation, web.get(), shell.context, &shell.view);

    const auto content =
        GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // Floating, like every widget: the window takes it below.
    auto* view = static_cast<WebKitWebView*>(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web.get(), "user-content-manager", content.get(),
        "is-controlled-by-automation", shell.automation.enabled ? TRUE : FALSE, nullptr));
    if (view) {
        // A page of forms and progress bars gains nothing from GPU compositing, and
        // setting it up costs about half the start-up on a machine without a GPU
        // (and shows blank windows on some drivers).
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (!view)
        return tl::unexpected(std::string("the web view could not be created"));
    shell.view = view;
    shell.bridge.attach(content.get(), view);
    add_automation_scripts(shell.automation, content.get());

    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &shell);
    g_signal_connect(view, "script-dialog", G_CALLBACK(script_dialog), &shell);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_terminated), &shell);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    shell.window = GTK_WINDOW(window);
    shell.services.set_window(shell.window);
    // window.close() from the page, or a WebDriver session closing the window.
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
    gtk_window_set_title(shell.window, shell.context.window.title.c_str());
    gtk_window_set_default_size(shell.window, shell.context.window.width,
                                shell.context.window.height);
    if (const auto icon = make_icon(shell.context))
        gtk_window_set_icon(shell.window, icon.get());
    g_signal_connect(window, "delete-event", G_CALLBACK(delete_event), &shell);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    load_page(shell);
    gtk_widget_show_all(window);
    gtk_window_present(shell.window);
    return {};
}

std::string program_dir() {
    g_autofree gchar* program = g_file_read_link("/proc/self/exe", nullptr);
    if (!program)
        return ".";
    g_autofree gchar* dir = g_path_get_dirname(program);
    return dir;
}

// Once; later calls change nothing.
void start_commands(Shell& shell) {
    shell.commands.start(commands_module_candidates(program_dir(), ORRISDUNE_COMMANDS_DIR),
                         shell.bridge.emitter(), shell.keys);
}

gboolean on_ready(gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (const auto ready = setup_window(shell); !ready)
        fatal("Failed to setup app: " + ready.error());
    // Once the page is up: its first call to the shell comes after its first frame
    // is drawn, and a load that ran beside the page's script and layout would take
    // the processor from them on a busy machine. The calls that need the commands
    // wait for them without holding the main thread. A page that never calls gets
    // them a little after its load all the same. Never before the load has started:
    // starting the web process waits for a module being loaded (fork holds the
    // dynamic loader's lock).
    shell.bridge.set_first_call([&shell] { start_commands(shell); });
    g_signal_connect(shell.view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event != WEBKIT_LOAD_FINISHED)
                             return;
                         g_timeout_add_seconds(
                             1,
                             +[](gpointer data) {
                                 start_commands(*static_cast<Shell*>(data));
                                 return G_SOURCE_REMOVE;
                             },
                             data);
                     }),
                     &shell);
    follow_color_scheme();
    return G_SOURCE_REMOVE;
}

} // namespace

void run_app(AppContext context) {
    auto* shell = new Shell(std::move(context));
    shell->automation = read_automation_options();
    shell->bridge.set_extra_commands(automation_commands(shell->automation, shell->commands,
                                                         shell->bridge.emitter(), &shell->window));

    g_set_prgname(shell->context.identity.identifier.c_str());
    g_set_application_name(shell->context.identity.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr))
        fatal("error while running the application: cannot open the display");

    g_idle_add(on_ready, shell);
    gtk_main();

    // The window is gone: end now. Tasks still running (a publishing run) end with
    // the process; waiting for them would keep uploading after the user quit.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

} // namespace orrisdune::shell
