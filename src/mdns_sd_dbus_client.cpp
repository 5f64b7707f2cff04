#include "mdns_sd_dbus_client.h"

namespace {

/* GLib keeps the shared connection only while someone holds it: without this reference every call
 * would connect, authenticate and say Hello again. Dropped once closed, so that a restarted bus is
 * reached with a fresh connection. */
GDBusConnection *held_connection = nullptr;

} // namespace

GDBusConnection *mdns_sd_dbus_client_get_sync(GError **error)
{
    if (held_connection && g_dbus_connection_is_closed(held_connection))
        g_clear_object(&held_connection);

    GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    if (connection && connection != held_connection) {
        g_clear_object(&held_connection);
        held_connection = G_DBUS_CONNECTION(g_object_ref(connection));
        /* A plug-in must not end its host when the bus goes away; it reports the failures. */
        g_dbus_connection_set_exit_on_close(connection, FALSE);
    }
    return connection;
}

void mdns_sd_dbus_client_teardown(void)
{
    g_clear_object(&held_connection);
}

GVariant *mdns_sd_dbus_client_call_sync(GDBusConnection *connection,
                                        const gchar *bus_name,
                                        const gchar *object_path,
                                        const gchar *interface_name,
                                        const gchar *method_name,
                                        GVariant *parameters,
                                        GError **error)
{
    g_autoptr(GDBusConnection) shared = nullptr;
    if (connection == nullptr) {
        shared = mdns_sd_dbus_client_get_sync(error);
        if (shared == nullptr) {
            // The call would have consumed a floating value; consume it here so callers never
            // leak on this path.
            if (parameters != nullptr && g_variant_is_floating(parameters))
                g_variant_unref(g_variant_ref_sink(parameters));
            return nullptr;
        }
        connection = shared;
    }
    return g_dbus_connection_call_sync(connection, bus_name, object_path, interface_name, method_name, parameters,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
}
