#include "mdns_sd_dbus_client.h"

#include "mdns_sd_dbus_connection.h"
#include "mdns_sd_log.h"

namespace {

/* Every outgoing call goes over this connection of the module's own, made at first use in the
 * background and kept between calls so that not every call connects, authenticates and says
 * Hello again; once it closes or fails it is made again after a back-off. Not the process's
 * shared connection: that one is the host's, and one that the plug-in brought into being would
 * have GLib's exit-on-close (the host would end at the next bus loss) and its closed signal in
 * whatever context was current when it was made.
 *
 * A caller without a connection waits for one at most CONNECT_WAIT_US; once such a wait has
 * run out, calls fail at once until the connection is back, so that a set-up, a reload or a
 * method call with many calls holds the host's loop for one wait at most. */
struct CallsConnection {
    MdnsSdDbusCtx *bus_ctx = nullptr; /* owned */
    gboolean unavailable = FALSE;     /* a wait ran out: calls fail at once */
    gboolean calls_failed = FALSE;    /* some call found no connection since it was last there */
    GSource *back = nullptr;          /* owned; tells the listener the connection is back */
    MdnsSdDbusClientBackCb back_cb = nullptr;
};
CallsConnection calls;

constexpr const char *CALLS_LABEL = "outgoing calls";
constexpr gint64 CONNECT_WAIT_US = 2 * G_USEC_PER_SEC;

gboolean on_back(gpointer)
{
    g_clear_pointer(&calls.back, g_source_unref);
    if (calls.back_cb)
        calls.back_cb();
    return G_SOURCE_REMOVE;
}

/* Told from an idle source, not from here: the connection may come back inside a caller's
 * wait, and the listener then redoes calls of its own. */
void on_state(MdnsSdDbusCtx *, MdnsSdDbusState state, gpointer)
{
    if (state != MDNS_SD_DBUS_STATE_CONNECTED)
        return;
    calls.unavailable = FALSE;
    if (!calls.calls_failed || calls.back)
        return;
    calls.calls_failed = FALSE;
    calls.back = g_idle_source_new();
    g_source_set_callback(calls.back, on_back, nullptr, nullptr);
    g_source_attach(calls.back, g_main_context_get_thread_default());
}

/* The callers log the failure with what they were calling; the error is the bus's own. */
void no_connection(GError **error, const GError *why)
{
    calls.calls_failed = TRUE;
    if (why)
        g_propagate_error(error, g_error_copy(why));
    else
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                            "No connection to the system bus for outgoing calls");
}

} // namespace

GDBusConnection *mdns_sd_dbus_client_get_sync(GError **error)
{
    if (!calls.bus_ctx) {
        calls.bus_ctx = mdns_sd::dbus_connection_open(nullptr, CALLS_LABEL, on_state, nullptr, true);
        if (!calls.bus_ctx) {
            no_connection(error, nullptr);
            return nullptr;
        }
    }
    GDBusConnection *connection = calls.bus_ctx->connection;
    if (connection && !g_dbus_connection_is_closed(connection))
        return G_DBUS_CONNECTION(g_object_ref(connection));
    if (calls.unavailable) {
        no_connection(error, mdns_sd::dbus_connection_last_error(calls.bus_ctx));
        return nullptr;
    }
    g_autoptr(GError) wait_error = nullptr;
    if (!mdns_sd::dbus_connection_wait(calls.bus_ctx, CONNECT_WAIT_US, &wait_error)) {
        calls.unavailable = TRUE;
        no_connection(error, wait_error);
        return nullptr;
    }
    return G_DBUS_CONNECTION(g_object_ref(calls.bus_ctx->connection));
}

void mdns_sd_dbus_client_teardown(void)
{
    if (calls.back) {
        g_source_destroy(calls.back);
        g_clear_pointer(&calls.back, g_source_unref);
    }
    if (calls.bus_ctx)
        mdns_sd::dbus_connection_close(g_steal_pointer(&calls.bus_ctx));
    calls.unavailable = FALSE;
    calls.calls_failed = FALSE;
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

namespace mdns_sd {

void dbus_client_set_back_callback(MdnsSdDbusClientBackCb callback)
{
    calls.back_cb = callback;
}

} // namespace mdns_sd
