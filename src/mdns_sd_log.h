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

/* Fatal assertion for a required argument. GLib's own g_assert_nonnull() says "nullptr" when
 * built as C++; callers rely on the text "'<name>' should not be NULL". */
#define mdns_sd_assert_nonnull(expr)                                                                  \
    do {                                                                                              \
        if (G_UNLIKELY((expr) == nullptr))                                                            \
            g_assertion_message(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, "'" #expr "' should not be NULL"); \
    } while (0)
