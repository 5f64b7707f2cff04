#include "mdns_sd_dbus_client.h"

#include "mdns_sd_log.h"

namespace {

/* GLib keeps the shared connection only while someone holds it: without this reference every call
 * would connect, authenticate and say Hello again. Its settings (exit-on-close) are the host's.
 * Let go of as soon as it closes, so that a restarted bus is reached with a fresh connection. */
GDBusConnection *held_connection = nullptr;
gulong held_closed_handler = 0;
/* GLib hands out a closed shared connection for as long as anyone (the host) still holds it; the
 * calls then go over a connection of the plug-in's own until the shared one is fresh again. */
GDBusConnection *own_connection = nullptr;
gulong own_closed_handler = 0;

void release(GDBusConnection *&connection, gulong &closed_handler, bool close)
{
    if (!connection)
        return;
    g_clear_signal_handler(&closed_handler, connection);
    /* Closing for real frees the socket at once; only a connection of our own is ours to close. */
    if (close)
        g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    g_clear_object(&connection);
}

void on_closed(GDBusConnection *connection, gboolean, GError *error, gpointer)
{
    mdns_sd_log_error("System bus connection for outgoing calls was closed: %s",
                      error ? error->message : "closed locally");
    if (connection == held_connection)
        release(held_connection, held_closed_handler, false);
    else if (connection == own_connection)
        release(own_connection, own_closed_handler, true);
}

void hold(GDBusConnection *&slot, gulong &closed_handler, GDBusConnection *connection)
{
    slot = G_DBUS_CONNECTION(g_object_ref(connection));
    closed_handler = g_signal_connect(slot, "closed", G_CALLBACK(on_closed), nullptr);
}

GDBusConnection *get_own_connection(GError **error)
{
    if (own_connection && g_dbus_connection_is_closed(own_connection))
        release(own_connection, own_closed_handler, true);
    if (!own_connection) {
        g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
        if (!address)
            return nullptr;
        g_autoptr(GDBusConnection) fresh = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error);
        if (!fresh)
            return nullptr;
        hold(own_connection, own_closed_handler, fresh);
    }
    return G_DBUS_CONNECTION(g_object_ref(own_connection));
}

} // namespace

GDBusConnection *mdns_sd_dbus_client_get_sync(GError **error)
{
    if (held_connection && g_dbus_connection_is_closed(held_connection))
        release(held_connection, held_closed_handler, false);

    GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    if (!connection)
        return nullptr;
    if (g_dbus_connection_is_closed(connection)) {
        g_object_unref(connection);
        return get_own_connection(error);
    }
    /* Not closed: a call still pending on it (the streamer wait) finishes on it. */
    release(own_connection, own_closed_handler, false);
    if (connection != held_connection) {
        release(held_connection, held_closed_handler, false);
        hold(held_connection, held_closed_handler, connection);
    }
    return connection;
}

void mdns_sd_dbus_client_teardown(void)
{
    release(held_connection, held_closed_handler, false);
    release(own_connection, own_closed_handler, false);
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
