/* Legacy configuration interface com.vesk.Configuration.Legacy on /com/vesk/MDNSSD/Legacy. */
#ifndef MDNS_SD_DBUS_LEGACY_H
#define MDNS_SD_DBUS_LEGACY_H

#include "mdns_sd_types.h"

G_BEGIN_DECLS

MDNS_SD_EXPORT gboolean mdns_sd_dbus_legacy_setup(void);
MDNS_SD_EXPORT void mdns_sd_dbus_legacy_teardown(void);
/* TRUE only while the bus name is held; a successful setup does not by itself mean ready. */
MDNS_SD_EXPORT gboolean mdns_sd_dbus_legacy_is_ready(void);

G_END_DECLS

#endif
