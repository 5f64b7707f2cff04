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
 * RTSP state); logs what cannot be read or announced. Without an active interface the MAC address
 * is the one a real interface had last, and the fallback only while none was ever known. @friendlyname may be NULL (the text is then
 * empty); otherwise it is a name that passes the friendly name rules. Newly allocated. */
gchar *services_file_text(const gchar *friendlyname, MdnsSdProductCategory category, gboolean has_streamer);

/* Rebuilds the services file from scratch with services_file_text(). TRUE when it was written;
 * on failure the old file stays and the failure is logged. */
gboolean write_services_file(const gchar *friendlyname, MdnsSdProductCategory category, gboolean has_streamer);

/* TRUE when the file last written carries a MAC address and the one to announce now is another
 * (the active interface's address changed, or an interface is active again). Logs nothing. */
gboolean services_file_mac_outdated(void);

/* Drops what the module remembers between writes (the MAC addresses last known and written). */
void services_file_forget(void);

G_END_DECLS

#endif
