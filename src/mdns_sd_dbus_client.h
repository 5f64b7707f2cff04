/* System bus client: every outgoing call to another service goes through here. */
#ifndef MDNS_SD_DBUS_CLIENT_H
#define MDNS_SD_DBUS_CLIENT_H

#include <gio/gio.h>

#include "mdns_sd_export.h"

G_BEGIN_DECLS

/* A new reference to the module's own system bus connection (not the process's shared one,
 * which belongs to the host), made at first use and again after it closed; NULL with @error. */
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

#endif
