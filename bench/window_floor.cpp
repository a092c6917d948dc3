// The floor for the window's start-up: the least a GTK 3 + WebKitGTK 4.1 program can
// do to show a page, a window of the same size holding a web view that loads a small
// static page. It reports its first paint exactly as the desktop program does with
// --report-startup (two animation frames after load, a message to this process, one
// line on stderr), so bench/window.sh measures both the same way.
//
//   orrisdune-window-floor

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <time.h>

namespace {

constexpr const char* page = R"(<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <title>Floor</title>
    <style>body { font-family: sans-serif; margin: 2rem; }</style>
  </head>
  <body>
    <h1>A static page</h1>
    <p>Nothing here runs a script of its own.</p>
  </body>
</html>)";

void first_paint(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::fprintf(stderr, "window-floor: first paint at %lld ns\n",
                 static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stderr);
}

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::paint", G_CALLBACK(first_paint), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "paint");
    WebKitUserScript* script = webkit_user_script_new(
        "addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() =>"
        " window.webkit.messageHandlers.paint.postMessage(0))));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    // The desktop program turns GPU compositing off; so does its floor, or the floor
    // would carry a cost the program does not have.
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
