#include "mdns_sd_dbus_client.h"

GDBusConnection *mdns_sd_dbus_client_get_sync(GError **error)
{
    return g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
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
