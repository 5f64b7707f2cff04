/* Arbitrary friendly names: the rules never crash, accept exactly the names of 1 to 63 bytes
 * without control bytes that are valid UTF-8, and refuse the rest with the first rule broken.
 * Upper-casing changes only a to z, keeps the length and is idempotent. */
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mdns_sd_util.h"

namespace {

/* The rule that should refuse @name, in the rules' order, or NULL. */
const char *expected_refusal(const std::string &name)
{
    if (name.empty())
        return "Friendly name is empty";
    if (name.size() > 63)
        return "Friendly name is longer than 63 characters";
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return "Friendly name contains control character";
    if (!g_utf8_validate(name.data(), gssize(name.size()), nullptr))
        return "Friendly name is not valid UTF-8";
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* A C string ends at its first zero byte; so does the name. */
    const std::string name(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));

    g_autoptr(GError) error = nullptr;
    const gboolean accepted = mdns_sd_util_validate_friendlyname(name.c_str(), &error);
    const char *refusal = expected_refusal(name);
    if (accepted) {
        if (refusal || error)
            abort();
    } else {
        if (!refusal || !g_error_matches(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_INVALID_FRIENDLYNAME) ||
            strcmp(error->message, refusal) != 0)
            abort();
    }

    g_autofree gchar *upper = g_strdup(name.c_str());
    mdns_sd_util_ascii_strup(upper);
    if (strlen(upper) != name.size())
        abort();
    for (size_t i = 0; i < name.size(); i++) {
        const unsigned char in = static_cast<unsigned char>(name[i]);
        const unsigned char out = static_cast<unsigned char>(upper[i]);
        if (out != (in >= 'a' && in <= 'z' ? in - 'a' + 'A' : in))
            abort();
    }
    g_autofree gchar *again = g_strdup(upper);
    mdns_sd_util_ascii_strup(again);
    if (strcmp(again, upper) != 0)
        abort();
    mdns_sd_util_ascii_strup(nullptr);
    return 0;
}
