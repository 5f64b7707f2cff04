/* Device and system queries: friendly name rules, service control, capability queries. */
#ifndef MDNS_SD_UTIL_H
#define MDNS_SD_UTIL_H

#include "mdns_sd_types.h"

G_BEGIN_DECLS

typedef enum {
    PKS_SERVICE_RELOAD = 0,
    PKS_SERVICE_RESTART = 1,
    PKS_SERVICE_START = 2,
    PKS_SERVICE_STOP = 3,
    PKS_SERVICE_CONFIG_RELOAD = 4,
} PksServiceAction;

/* Completion of the streaming-service wait: @error is NULL on success, borrowed otherwise. */
typedef void (*MdnsSdUtilStreamerReadyCb)(const GError *error);
/* Called on the main loop when the service-control service gets an owner on the bus. */
typedef void (*MdnsSdUtilServiceControlBackCb)(void);

/* Friendly name rules */
MDNS_SD_EXPORT gboolean mdns_sd_util_validate_friendlyname(const gchar *friendlyname, GError **error);
/* Newly allocated, never NULL. */
MDNS_SD_EXPORT gchar *mdns_sd_util_generate_friendlyname(void);
MDNS_SD_EXPORT void mdns_sd_util_ascii_strup(gchar *str);

/* Service control */
MDNS_SD_EXPORT gboolean mdns_sd_util_call_pks_service_api(PksServiceAction action,
                                                          const gchar *service,
                                                          GError **error);
MDNS_SD_EXPORT gboolean mdns_sd_util_service_reload(const gchar *service, GError **error);
MDNS_SD_EXPORT gboolean mdns_sd_util_service_restart(const gchar *service, GError **error);
MDNS_SD_EXPORT gboolean mdns_sd_util_service_start(const gchar *service, GError **error);
MDNS_SD_EXPORT gboolean mdns_sd_util_service_stop(const gchar *service, GError **error);
MDNS_SD_EXPORT gboolean mdns_sd_util_service_config_reload(GError **error);
MDNS_SD_EXPORT gboolean mdns_sd_util_service_is_active(const gchar *service, GError **error);
/* Follows the service-control service's name on a bus connection of the watch's own and calls
 * @callback each time the name gets an owner, and when a connection that replaced a closed one
 * finds it owned. One watch at a time: a call while the watch is on changes only the callback.
 * FALSE with @error when there is no system bus address. */
MDNS_SD_EXPORT gboolean mdns_sd_util_watch_service_control(MdnsSdUtilServiceControlBackCb callback, GError **error);
/* Ends the watch; the callback is not called after this returns. Safe without a watch. */
MDNS_SD_EXPORT void mdns_sd_util_unwatch_service_control(void);

/* Device capability queries */
MDNS_SD_EXPORT MdnsSdProductCategory mdns_sd_util_get_product_category(GError **error);
/* Newly allocated; NULL on failure (no error set when there is no active interface). */
MDNS_SD_EXPORT gchar *mdns_sd_util_get_mac_address(GError **error);
MDNS_SD_EXPORT gboolean mdns_sd_util_get_rtsp_enabled(GError **error);
MDNS_SD_EXPORT guint32 mdns_sd_util_get_rtsp_port(GError **error);
MDNS_SD_EXPORT gboolean mdns_sd_util_product_has_streamer(GError **error);
/* Starts the streaming service asynchronously; @callback runs once, later, on the caller's
 * thread-default main context, unless the wait is cancelled first. A new wait cancels the one in
 * progress. */
MDNS_SD_EXPORT void mdns_sd_util_wait_for_streamer(MdnsSdUtilStreamerReadyCb callback);
/* Ends the wait in progress without its callback; afterwards nothing of it is left in any main
 * context or thread. Safe without a wait. */
MDNS_SD_EXPORT void mdns_sd_util_cancel_streamer_wait(void);

G_END_DECLS

#endif
