#include "mdns_sd_dbus_client.h"

#include "mdns_sd_dbus_common.h"
#include "mdns_sd_log.h"

namespace {

/* Every outgoing call goes over this connection of the module's own, made at first use and kept
 * between calls so that not every call connects, authenticates and says Hello again. Not the
 * process's shared connection: that one is the host's, and one that the plug-in brought into
 * being would have GLib's exit-on-close (the host would end at the next bus loss) and its closed
 * signal in whatever context was current when it was made. This one is made on the host's
 * thread, so its closed signal comes to the host's context; it is let go of (and closed, so
 * that the bus forgets it) once it closes, and a restarted bus is reached by the next call. */
GDBusConnection *own_connection = nullptr;
gulong own_closed_handler = 0;

/* Closing for real frees the socket at once. At teardown the close is waited for, so that
 * nothing of it is left queued in the host's context. */
void release(bool wait)
{
    if (!own_connection)
        return;
    g_clear_signal_handler(&own_closed_handler, own_connection);
    if (wait) {
        mdns_sd::dbus_connection_release(static_cast<GDBusConnection *>(g_steal_pointer(&own_connection)));
        return;
    }
    g_dbus_connection_close(own_connection, nullptr, nullptr, nullptr);
    g_clear_object(&own_connection);
}

void on_closed(GDBusConnection *connection, gboolean, GError *error, gpointer)
{
    mdns_sd_log_error("System bus connection for outgoing calls was closed: %s",
                      error ? error->message : "closed locally");
    if (connection == own_connection)
        release(false);
}

} // namespace

GDBusConnection *mdns_sd_dbus_client_get_sync(GError **error)
{
    if (own_connection && g_dbus_connection_is_closed(own_connection))
        release(false);
    if (!own_connection) {
        g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
        if (!address)
            return nullptr;
        own_connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error);
        if (!own_connection)
            return nullptr;
        own_closed_handler = g_signal_connect(own_connection, "closed", G_CALLBACK(on_closed), nullptr);
    }
    return G_DBUS_CONNECTION(g_object_ref(own_connection));
}

void mdns_sd_dbus_client_teardown(void)
{
    release(true);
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
