/* Types shared by the storage table, the manager, the queries and both D-Bus interfaces. */
#ifndef MDNS_SD_TYPES_H
#define MDNS_SD_TYPES_H

#include <glib.h>

#include "mdns_sd_export.h"

G_BEGIN_DECLS

typedef enum {
    MDNS_SD_PROPERTY_ENABLED = 1,
    MDNS_SD_PROPERTY_FRIENDLYNAME = 2,
} MdnsSdProperty;

/* @changed: list of MdnsSdProperty ids, each stored with GINT_TO_POINTER(). Borrowed. */
typedef void (*MdnsSdPropertiesChangedCb)(GList *changed);

#define MDNS_SD_UTIL_ERROR (mdns_sd_util_error_quark())
typedef enum {
    MDNS_SD_UTIL_ERROR_FAILED = 0,
    MDNS_SD_UTIL_ERROR_INVALID_FRIENDLYNAME = 1,
} MdnsSdUtilError;
MDNS_SD_EXPORT GQuark mdns_sd_util_error_quark(void);

typedef enum {
    MDNS_SD_PRODUCT_CATEGORY_UNKNOWN = 0,
    MDNS_SD_PRODUCT_CATEGORY_RECORDER = 1,
    MDNS_SD_PRODUCT_CATEGORY_CAMERA = 2,
    MDNS_SD_PRODUCT_CATEGORY_VIDEO = 3,
    MDNS_SD_PRODUCT_CATEGORY_OTHER = 4,
} MdnsSdProductCategory;

G_END_DECLS

#endif
