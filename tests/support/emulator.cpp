#include "emulator.h"

#include <glib.h>

#include <iterator>

namespace mdns_sd::test {

std::vector<std::string> target_command(std::vector<std::string> argv)
{
    /* Space-separated words, set by the build from its cross-compiling emulator. */
    g_auto(GStrv) words = g_strsplit(MDNS_SD_TEST_EMULATOR, " ", -1);
    std::vector<std::string> full;
    for (gchar **w = words; *w; w++)
        if (**w)
            full.emplace_back(*w);
    full.insert(full.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
    return full;
}

const char *threadsafe_death_test_style()
{
    return MDNS_SD_TEST_EMULATOR[0] ? "fast" : "threadsafe";
}

} // namespace mdns_sd::test
