/* Follows the active network interface and its addresses and asks the manager to reload. */
#ifndef MDNS_SD_NET_DEVICE_MONITOR_H
#define MDNS_SD_NET_DEVICE_MONITOR_H

#include "mdns_sd_types.h"

G_BEGIN_DECLS

MDNS_SD_EXPORT gboolean mdns_sd_net_device_monitor_setup(void);
MDNS_SD_EXPORT void mdns_sd_net_device_monitor_teardown(void);

G_END_DECLS

#endif
