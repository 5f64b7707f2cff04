/* The services file: the entries announced for the device, their encoding in the file that the
 * external responder reads, and the write. Private to the plug-in; the manager calls it before it
 * starts or reloads the responder. */
#ifndef MDNS_SD_SERVICES_FILE_H
#define MDNS_SD_SERVICES_FILE_H

#include "mdns_sd_types.h"

G_BEGIN_DECLS

/* The longest name and type the responder takes, in bytes. */
#define MDNS_SD_SERVICES_FILE_MAX_NAME 63

/* The file's text for the device's current facts, read on every call (parameters, MAC address,
 * RTSP state); logs what cannot be read or announced. @friendlyname may be NULL (the text is then
 * empty); otherwise it is a name that passes the friendly name rules. Newly allocated. */
gchar *services_file_text(const gchar *friendlyname, MdnsSdProductCategory category, gboolean has_streamer);

/* Rebuilds the services file from scratch with services_file_text(). TRUE when it was written;
 * on failure the old file stays and the failure is logged. */
gboolean write_services_file(const gchar *friendlyname, MdnsSdProductCategory category, gboolean has_streamer);

G_END_DECLS

#endif
