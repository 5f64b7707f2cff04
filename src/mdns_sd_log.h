/* The plug-in's one logging helper: no log domain, the common prefix, three levels. */
#ifndef MDNS_SD_LOG_H
#define MDNS_SD_LOG_H

#include <glib.h>

/* The first user-defined GLib level: every failure is logged here. */
#define MDNS_SD_LOG_LEVEL_ERROR ((GLogLevelFlags)(1 << G_LOG_LEVEL_USER_SHIFT))

#define MDNS_SD_LOG(level, fmt, ...) \
    g_log(nullptr, (level), "%s[MDNS-SD] " fmt, "" __VA_OPT__(, ) __VA_ARGS__)

#define mdns_sd_log_error(fmt, ...) MDNS_SD_LOG(MDNS_SD_LOG_LEVEL_ERROR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define mdns_sd_log_warning(fmt, ...) MDNS_SD_LOG(G_LOG_LEVEL_WARNING, fmt __VA_OPT__(, ) __VA_ARGS__)
#define mdns_sd_log_info(fmt, ...) MDNS_SD_LOG(G_LOG_LEVEL_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)

#endif
