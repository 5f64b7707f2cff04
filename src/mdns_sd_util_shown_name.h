/* How a friendly name that a caller sent is quoted back in an error reply; internal to the plug-in. */
#ifndef MDNS_SD_UTIL_SHOWN_NAME_H
#define MDNS_SD_UTIL_SHOWN_NAME_H

#include <glib.h>

#include <cstring>

namespace mdns_sd::util {

/* One byte more than a valid name may have: a name refused for its length still shows whole at
 * that length, and a huge one makes a small reply. */
inline constexpr gsize SHOWN_NAME_MAX_BYTES = 64;

/* Newly allocated: the @length bytes at @name (-1: up to its zero byte) as valid UTF-8, every
 * zero byte and invalid sequence shown as U+FFFD (GDBus drops a reply that is not valid UTF-8,
 * and the connection with it); longer than SHOWN_NAME_MAX_BYTES, cut there at a character
 * boundary and followed by "...". */
inline gchar *shown_name(const gchar *name, gssize length)
{
    const gsize raw_length = length < 0 ? strlen(name) : gsize(length);
    /* A character has at most 4 bytes: the characters that end within the bound are all in here. */
    const gsize taken = MIN(raw_length, SHOWN_NAME_MAX_BYTES + 4);
    g_autofree gchar *valid = g_utf8_make_valid(name, gssize(taken));
    if (raw_length <= SHOWN_NAME_MAX_BYTES && strlen(valid) <= SHOWN_NAME_MAX_BYTES)
        return g_steal_pointer(&valid);
    const gchar *end = valid;
    for (const gchar *next = valid; *next != '\0' && gsize(g_utf8_next_char(next) - valid) <= SHOWN_NAME_MAX_BYTES;
         next = g_utf8_next_char(next))
        end = g_utf8_next_char(next);
    g_autofree gchar *prefix = g_strndup(valid, gsize(end - valid));
    return g_strconcat(prefix, "...", nullptr);
}

} // namespace mdns_sd::util

#endif
