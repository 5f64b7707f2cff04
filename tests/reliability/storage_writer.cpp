/* Child of the killed-writes test: loads the configuration, then makes writes FIRST..LAST of
 * the sequence through the storage module. It prints "start" once loaded, then each number
 * once its write returned.
 * Exit 3: set-up refused the file; 4: the loaded values are not those after write FIRST-1. */
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "mdns_sd_storage.h"
#include "storage_writes.h"

using namespace mdns_sd::test;

namespace {
void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}
} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const long first = atol(argv[1]), last = atol(argv[2]);
    g_log_set_default_handler(quiet, nullptr);
    if (!mdns_sd_storage_setup())
        return 3;
    WriteState loaded{mdns_sd_storage_get_value(MDNS_SD_PROPERTY_ENABLED),
                      mdns_sd_storage_get_value(MDNS_SD_PROPERTY_FRIENDLYNAME)};
    WriteState expected = state_after(first - 1);
    if (loaded.enabled != expected.enabled || loaded.friendlyname != expected.friendlyname)
        return 4;
    if (write(STDOUT_FILENO, "start\n", 6) != 6)
        return 5;
    for (long k = first; k <= last; k++) {
        MdnsSdProperty id;
        std::string value;
        change_of(k, &id, &value);
        mdns_sd_storage_store_value(id, value.c_str());
        std::string line = std::to_string(k) + "\n";
        if (write(STDOUT_FILENO, line.data(), line.size()) != ssize_t(line.size()))
            return 5;
    }
    mdns_sd_storage_teardown();
    return 0;
}
