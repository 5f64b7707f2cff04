/* Settings store: the two persisted settings and the configuration file. */
#ifndef MDNS_SD_STORAGE_H
#define MDNS_SD_STORAGE_H

#include "mdns_sd_types.h"

G_BEGIN_DECLS

/* Checks the configuration directory and file and loads the file. TRUE when the settings can be
 * used (file loaded, present but unreadable, or absent); FALSE when a check fails. */
MDNS_SD_EXPORT gboolean mdns_sd_storage_setup(void);
/* Returns every setting to its default. Safe in any state. */
MDNS_SD_EXPORT void mdns_sd_storage_teardown(void);
/* The effective value, borrowed until the setting next changes; NULL for an unknown id. */
MDNS_SD_EXPORT const gchar *mdns_sd_storage_get_value(MdnsSdProperty id);
/* Stores @value (not NULL) and, once set up, rewrites the configuration file; a failed write is
 * logged and the value kept in memory. For values the plug-in derives itself. */
MDNS_SD_EXPORT void mdns_sd_storage_store_value(MdnsSdProperty id, const gchar *value);
/* A change asked for from outside: the file is rewritten first and the value taken on only when
 * that succeeded. FALSE with @error (logged) when not set up or the write failed; the setting
 * and the file are then unchanged. */
MDNS_SD_EXPORT gboolean mdns_sd_storage_save_value(MdnsSdProperty id, const gchar *value, GError **error);

G_END_DECLS

#endif
