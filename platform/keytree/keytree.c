/* Stand-in for the device's legacy parameter library: parameters from a "name=value" text file. */
#include "policykit_keytree.h"

#include <string.h>

#define KEYTREE_EXPORT __attribute__((visibility("default")))

static const gchar *params_file(void)
{
    const gchar *path = g_getenv("KEYTREE_PARAMS_FILE");
    return path && *path ? path : KEYTREE_DEFAULT_PARAMS_FILE;
}

static gboolean is_requested(const gchar *const *names, const gchar *name)
{
    for (; *names; names++)
        if (strcmp(*names, name) == 0)
            return TRUE;
    return FALSE;
}

KEYTREE_EXPORT GVariant *policykit_keytree_get_params(const gchar *const *names)
{
    g_return_val_if_fail(names != NULL, NULL);

    /* Read afresh every time: the parameters change behind the caller's back. */
    g_autofree gchar *text = NULL;
    if (!g_file_get_contents(params_file(), &text, NULL, NULL))
        return NULL;

    /* Later lines win, so the table keeps the last value of each name. */
    g_autoptr(GHashTable) values = g_hash_table_new(g_str_hash, g_str_equal);
    g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
    for (gchar **l = lines; *l; l++) {
        gchar *line = *l;
        const gchar *start = line;
        while (g_ascii_isspace(*start))
            start++;
        if (*start == '\0' || *start == '#')
            continue;
        gchar *eq = strchr(line, '=');
        if (eq == NULL)
            continue;
        *eq = '\0';
        gchar *name = g_strstrip(line);
        const gchar *value = eq + 1;
        /* Dictionary strings must be UTF-8; such a line cannot be represented, so it is absent. */
        if (!g_utf8_validate(name, -1, NULL) || !g_utf8_validate(value, -1, NULL))
            continue;
        if (is_requested(names, name))
            g_hash_table_insert(values, name, (gpointer)value);
    }

    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (const gchar *const *n = names; *n; n++) {
        const gchar *value = g_hash_table_lookup(values, *n);
        if (value) {
            g_variant_builder_add(&builder, "{ss}", *n, value);
            /* A name requested twice appears once. */
            g_hash_table_remove(values, *n);
        }
    }
    return g_variant_ref_sink(g_variant_builder_end(&builder));
}
