/* System bus client: every outgoing call to another service goes through here. */
#ifndef MDNS_SD_DBUS_CLIENT_H
#define MDNS_SD_DBUS_CLIENT_H

#include <gio/gio.h>

#include "mdns_sd_export.h"

G_BEGIN_DECLS

/* A new reference to the module's own system bus connection (not the process's shared one,
 * which belongs to the host), made at first use and again after it closed or failed. Without
 * one it waits at most 2 s; after such a wait ran out it fails at once until the connection is
 * back. NULL with @error. */
MDNS_SD_EXPORT GDBusConnection *mdns_sd_dbus_client_get_sync(GError **error);
/* Closes and releases the connection the module keeps between calls. Safe in any state. */
MDNS_SD_EXPORT void mdns_sd_dbus_client_teardown(void);
/* Synchronous call on @connection, or on the module's own connection when it is NULL.
 * A floating @parameters is consumed in every case. Returns a new reply or NULL with @error. */
MDNS_SD_EXPORT GVariant *mdns_sd_dbus_client_call_sync(GDBusConnection *connection,
                                                       const gchar *bus_name,
                                                       const gchar *object_path,
                                                       const gchar *interface_name,
                                                       const gchar *method_name,
                                                       GVariant *parameters,
                                                       GError **error);

G_END_DECLS

#ifdef __cplusplus
typedef void (*MdnsSdDbusClientBackCb)(void);

namespace mdns_sd {

/* @callback (or nothing, with NULL) is called in the host's context when the connection for
 * outgoing calls is back after calls failed for the want of it: what they were for can be done
 * again. */
void dbus_client_set_back_callback(MdnsSdDbusClientBackCb callback);

} // namespace mdns_sd
#endif

#endif
