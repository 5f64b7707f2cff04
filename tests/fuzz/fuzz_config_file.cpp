/* Arbitrary configuration files: set-up must never crash, and what it loads must survive a write
 * and a second load unchanged. */
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "mdns_sd_storage.h"

namespace {
const std::string CONF_DIR = MDNS_SD_CONFIG_DIR;
const std::string CONF_FILE = CONF_DIR + "/mdnssd.conf";

void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool initialised = false;
    if (!initialised) {
        g_log_set_default_handler(quiet, nullptr);
        g_mkdir_with_parents(CONF_DIR.c_str(), 0755);
        chmod(CONF_DIR.c_str(), 0755);
        initialised = true;
    }
    g_file_set_contents(CONF_FILE.c_str(), reinterpret_cast<const char *>(data), gssize(size), nullptr);
    chmod(CONF_FILE.c_str(), 0644);

    if (mdns_sd_storage_setup()) {
        std::string enabled = mdns_sd_storage_get_value(MDNS_SD_PROPERTY_ENABLED);
        std::string name = mdns_sd_storage_get_value(MDNS_SD_PROPERTY_FRIENDLYNAME);
        /* A value holding a line feed cannot round-trip by design; everything else must. */
        bool round_trips = enabled.find('\n') == std::string::npos && name.find('\n') == std::string::npos;
        /* Force a rewrite with the loaded values, then read it back. */
        mdns_sd_storage_store_value(MDNS_SD_PROPERTY_ENABLED, enabled == "fuzz" ? "zzuf" : "fuzz");
        mdns_sd_storage_store_value(MDNS_SD_PROPERTY_ENABLED, enabled.c_str());
        mdns_sd_storage_teardown();
        if (mdns_sd_storage_setup() && round_trips) {
            if (enabled != mdns_sd_storage_get_value(MDNS_SD_PROPERTY_ENABLED) ||
                name != mdns_sd_storage_get_value(MDNS_SD_PROPERTY_FRIENDLYNAME))
                abort();
        }
    }
    mdns_sd_storage_teardown();
    return 0;
}
