// A stand-in for the desktop's settings portal, for the window tests: owns
// org.freedesktop.portal.Desktop on the session bus and serves the appearance
// colour-scheme, light unless the first argument is "dark". Each line on standard input ("dark",
// "light" or "none") changes the value and emits SettingChanged, as a desktop does when the user
// flips the setting.

#include <gio/gio.h>

#include <cstdio>
#include <cstring>

namespace {

// GDBus checks incoming calls against this description before method_call() sees them, so Read
// arrives there with two strings. It holds one interface, which main() registers as interfaces[0].
constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// The value served by Read and sent with the signal: 1 is dark, 2 is light, 0 is no preference.
// The handlers that use it run from the one main loop, so it needs no lock.
guint32 scheme = 2; // light
// Set in main() before the loop starts, so on_input() finds it connected.
GDBusConnection* bus = nullptr;

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    if (g_strcmp0(method, "Read") == 0) {
        // The "&s" form lends pointers into the parameters: they must not be freed and are good
        // only as long as the parameters are.
        g_variant_get(parameters, "(&s&s)", &space, &key);
        if (g_strcmp0(space, "org.freedesktop.appearance") == 0 &&
            g_strcmp0(key, "color-scheme") == 0) {
            // Read() answers a variant inside a variant (the portal's version 1 form).
            g_dbus_method_invocation_return_value(
                invocation,
                g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(scheme))));
            // The invocation has been answered and used up; going on would answer it a second time
            // with the error.
            return;
        }
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
}

// The description has one property, version, so the name asked for is not looked at.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GError**, gpointer) {
    return g_variant_new_uint32(1);
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer loop) {
    gchar* line = nullptr;
    // End of input, or another status that is not normal, stops the loop and with it the process.
    // No line was handed out in that case, so there is nothing to free.
    if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }
    // Strips the newline in place, so the same pointer can still be compared and then freed.
    g_strstrip(line);
    // Text other than "dark" and "light" gives 0, so "none" and an empty line have the same
    // effect.
    scheme = std::strcmp(line, "dark") == 0 ? 1 : std::strcmp(line, "light") == 0 ? 2 : 0;
    g_free(line);
    // The number is wrapped in one variant here, unlike the doubled one that Read returns. The
    // null destination makes it a broadcast.
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                "color-scheme", g_variant_new_uint32(scheme)),
                                  nullptr);
    // Emitting only queues the message. Flushing before the print means that whoever reads
    // "changed" knows the signal has been written out.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    std::printf("changed %u\n", scheme);
    // Standard output to a pipe is buffered in blocks, so without this a waiting reader would not
    // see the line.
    std::fflush(stdout);
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "dark") == 0)
        scheme = 1;
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "fake-portal: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
    // Registered before the name is requested, so a client that sees the name appear finds the
    // object already there.
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0],
                                      &vtable, nullptr, nullptr, &error);
    // Flag 4 tells the bus not to queue the request when the name is already owned.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 result = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    // 1 means that this process is now the primary owner. A failed call leaves the 0 set above and
    // ends here too.
    if (result != 1) {
        std::fprintf(stderr, "fake-portal: cannot own the portal name\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GIOChannel* in = g_io_channel_unix_new(0);
    // The hang-up condition wakes on_input() when the writer closes the pipe without sending more,
    // which lets it end the loop.
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_input, loop);
    g_main_loop_run(loop);
    return 0;
}
