/* Device legacy parameter library. */
#ifndef POLICYKIT_KEYTREE_H
#define POLICYKIT_KEYTREE_H

#include <glib.h>

G_BEGIN_DECLS

/* Reads the parameters named in the NULL-terminated @names. Returns a new (non-floating)
 * reference to an "a{ss}" dictionary holding the requested parameters that could be read,
 * released by the caller with g_variant_unref(); NULL when the parameters cannot be read at all. */
GVariant *policykit_keytree_get_params(const gchar *const *names);

G_END_DECLS

#endif
