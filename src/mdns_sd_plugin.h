/* Plug-in frame: the exported entry point and the slot functions. */
#ifndef MDNS_SD_PLUGIN_H
#define MDNS_SD_PLUGIN_H

#include "mdns_sd_export.h"
#include "service_plugin.h"

G_BEGIN_DECLS

MDNS_SD_EXPORT void create_plugin(ServicePlugin *plugin);

G_END_DECLS

#endif
