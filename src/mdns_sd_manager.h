/* Discovery manager: the enabled switch and friendly name, responder control, change listeners
 * and the services file. */
#ifndef MDNS_SD_MANAGER_H
#define MDNS_SD_MANAGER_H

#include "mdns_sd_types.h"

G_BEGIN_DECLS

MDNS_SD_EXPORT gboolean mdns_sd_manager_setup(void);
MDNS_SD_EXPORT void mdns_sd_manager_teardown(void);
MDNS_SD_EXPORT gboolean mdns_sd_manager_get_enabled(void);
/* Borrowed; valid until the name next changes. */
MDNS_SD_EXPORT const gchar *mdns_sd_manager_get_friendlyname(void);
/* FALSE with the storage's error when the change cannot be stored; nothing changes then. */
MDNS_SD_EXPORT gboolean mdns_sd_manager_set_enabled(gboolean enabled, GError **error);
/* FALSE with an MDNS_SD_UTIL_ERROR_INVALID_FRIENDLYNAME error when the name is invalid, or with
 * the storage's error when it cannot be stored; nothing changes then. */
MDNS_SD_EXPORT gboolean mdns_sd_manager_set_friendlyname(const gchar *friendlyname, GError **error);
MDNS_SD_EXPORT void mdns_sd_manager_reload(void);
/* TRUE when the services file announces a MAC address other than the active interface's, so that
 * a reload is due although the interface is the same one. Not exported: for the monitor. */
gboolean mdns_sd_manager_mac_outdated(void);
MDNS_SD_EXPORT void mdns_sd_manager_register_properties_changed_callback(MdnsSdPropertiesChangedCb cb);
MDNS_SD_EXPORT void mdns_sd_manager_unregister_properties_changed_callback(MdnsSdPropertiesChangedCb cb);

G_END_DECLS

#endif
