#include "shell/color_scheme.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace orrisdune::shell {

namespace {

constexpr const char* portal_bus = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance = "org.freedesktop.appearance";
constexpr const char* color_scheme_key = "color-scheme";

// 0: no preference, 1: prefer dark, 2: prefer light.
void apply(GVariant* value) {
    // Read() wraps the value in one or two variants depending on the portal version.
    g_autoptr(GVariant) inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        g_autoptr(GVariant) outer = g_steal_pointer(&inner);
        inner = g_variant_get_variant(outer);
    }
    const bool dark =
        g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(inner) == 1;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer) {
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
    if (g_strcmp0(space, appearance) == 0 && g_strcmp0(key, color_scheme_key) == 0)
        apply(value);
}

void on_read(GObject* source, GAsyncResult* result, gpointer) {
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (!reply)
        return; // no portal, or no such setting: stay light
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    apply(value);
}

void on_bus(GObject*, GAsyncResult* result, gpointer) {
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus)
        return;
    // Subscribe first, so a change between the read and its answer is not lost.
    g_dbus_connection_signal_subscribe(bus, portal_bus, settings_interface, "SettingChanged",
                                       portal_path, appearance, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_changed, nullptr, nullptr);
    g_dbus_connection_call(bus, portal_bus, portal_path, settings_interface, "Read",
                           g_variant_new("(ss)", appearance, color_scheme_key),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, on_read,
                           nullptr);
    // The subscription lives as long as the process: keep the bus.
}

} // namespace

void follow_color_scheme() {
    // With no session bus at all, GIO would autolaunch one and leave it behind.
    const char* runtime_dir = g_getenv("XDG_RUNTIME_DIR");
    g_autofree gchar* socket =
        runtime_dir ? g_build_filename(runtime_dir, "bus", nullptr) : nullptr;
    const bool has_bus =
        g_getenv("DBUS_SESSION_BUS_ADDRESS") || (socket && g_file_test(socket, G_FILE_TEST_EXISTS));
    if (!has_bus)
        return;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr);
}

} // namespace orrisdune::shell
