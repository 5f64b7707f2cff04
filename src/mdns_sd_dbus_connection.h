/* Every bus connection of the plug-in: opened off the host's thread and handed over in its
 * context, followed, made again after a back-off when it fails or closes, and let go of without
 * waiting on the bus. Internal: nothing here is exported. */
#ifndef MDNS_SD_DBUS_CONNECTION_H
#define MDNS_SD_DBUS_CONNECTION_H

#include <gio/gio.h>

#include "mdns_sd_dbus_common.h"

namespace mdns_sd {

/* What every connection of the plug-in is: a client of the message bus. */
inline constexpr GDBusConnectionFlags CONNECTION_FLAGS = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

/* A context for a connection to the system bus, made in the background on the calling thread's
 * default context, where @state_cb is called; the name @name (if any) is asked for once
 * connected. @label names the connection in log lines; with @quiet the attempts log nothing,
 * their failures reaching the callers instead. A failed attempt, first or later, is
 * retried after a back-off. NULL only when there is no address for the bus or no thread. */
MdnsSdDbusCtx *dbus_connection_open(const gchar *name, const gchar *label, MdnsSdDbusStateCb state_cb,
                                    gpointer user_data, bool quiet = false);

/* Why the last attempt failed, as GLib said it; NULL while connected or before a failure. */
const GError *dbus_connection_last_error(MdnsSdDbusCtx *bus_ctx);

/* Ends whatever @bus_ctx is doing and frees it: the connection is closed before its name is
 * given up, so nothing waits on the bus. */
void dbus_connection_close(MdnsSdDbusCtx *bus_ctx);

/* On the context's thread: waits at most @timeout_us for @bus_ctx to be connected, doing what
 * the attempt hands over at once (a back-off under way is cut short). FALSE with @error when it
 * is not connected by then (the last attempt's own error, where one failed). */
gboolean dbus_connection_wait(MdnsSdDbusCtx *bus_ctx, gint64 timeout_us, GError **error);

/* Closes @connection (set up, open or closed), gives up *@owner_id on it (then 0) if given, and
 * drops the caller's reference once GDBus's worker thread is done with it. The close comes
 * first: on a closed connection GDBus gives a name up without asking the bus, which may be
 * stalled. The worker takes a reference of its own for each message it reads or writes and when
 * the connection closes; GLib 2.74's g_object_unref() frees the object under the caller when
 * that happens during the last unref's dispose, so the end of its read is waited for too. */
void dbus_connection_release(GDBusConnection *connection, guint *owner_id = nullptr);

} // namespace mdns_sd

#endif
