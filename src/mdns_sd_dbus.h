/* Control interface com.vesk.MDNSSD on /com/vesk/MDNSSD. */
#ifndef MDNS_SD_DBUS_H
#define MDNS_SD_DBUS_H

#include "mdns_sd_types.h"

G_BEGIN_DECLS

MDNS_SD_EXPORT gboolean mdns_sd_dbus_setup(void);
/* Clears the state, so setup can run again. */
MDNS_SD_EXPORT void mdns_sd_dbus_teardown(void);
/* Turns TRUE once the bus name is acquired. */
MDNS_SD_EXPORT gboolean mdns_sd_dbus_is_ready(void);

G_END_DECLS

#endif
