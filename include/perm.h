/* Device authorisation library: per-caller authorisation of actions. */
#ifndef PERM_H
#define PERM_H

#include <glib.h>

G_BEGIN_DECLS

/* Makes the library usable (takes the system bus). FALSE with @error set when it cannot. */
gboolean perm_init(GError **error);

/* TRUE when the D-Bus peer @sender (a unique bus name) may perform @action; otherwise FALSE,
 * always with @error set. */
gboolean perm_check_auth(const gchar *sender, const gchar *action, GError **error);

/* Releases what perm_init() took; safe without perm_init() and when it failed. */
gboolean perm_release(void);

G_END_DECLS

#endif
