/* Device file utility library: durable file replacement. */
#ifndef FILEKIT_H
#define FILEKIT_H

#include <glib.h>

G_BEGIN_DECLS

/* Replaces @path atomically with @contents (@length bytes, or up to the terminating zero when
 * @length is -1) and returns only after the data and the rename have reached the storage medium.
 * The file gets mode 0644; it keeps the owner of the file it replaces, or takes the owner of the
 * directory when it is new. On failure the old file is left intact. Once the new file is in
 * place the call succeeds: a failure to sync the directory after the rename is logged as a
 * warning, since the new file is what every reader and the next start see. */
gboolean filekit_set_file_contents_with_sync(const gchar *path,
                                             const gchar *contents,
                                             gssize length,
                                             GError **error);

G_END_DECLS

#endif
