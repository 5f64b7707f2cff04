/* The sequence of configuration changes that the killed-writes test makes: write k (from 1)
 * changes exactly one setting, so the file after write k has a value set of its own. */
#ifndef MDNS_SD_TEST_STORAGE_WRITES_H
#define MDNS_SD_TEST_STORAGE_WRITES_H

#include <string>

#include "mdns_sd_types.h"

namespace mdns_sd::test {

struct WriteState {
    std::string enabled;
    std::string friendlyname;
};

/* Long enough that a write is more than one small block of text. */
inline std::string write_name(long k)
{
    return "Writer name " + std::to_string(k) + " " + std::string(48, 'x');
}

/* The settings after write k; odd writes rename, even writes toggle the switch. */
inline WriteState state_after(long k)
{
    return {(k / 2) % 2 ? "no" : "yes", write_name(k == 0 ? 0 : (k % 2 ? k : k - 1))};
}

/* The one change that write k makes. */
inline void change_of(long k, MdnsSdProperty *id, std::string *value)
{
    WriteState s = state_after(k);
    *id = k % 2 ? MDNS_SD_PROPERTY_FRIENDLYNAME : MDNS_SD_PROPERTY_ENABLED;
    *value = k % 2 ? s.friendlyname : s.enabled;
}

} // namespace mdns_sd::test

#endif
