/* Link-time stand-in for the discovery manager (src/mdns_sd_manager.h) that records calls.
 *
 * Setters are logged as "set_enabled 1", "set_friendlyname <name>"; a setter that changes the
 * value calls every registered listener at once with the changed id, as the manager does, so
 * signals leave inside the D-Bus call that caused them. reset() returns to: disabled, name
 * "Camera One", no failures, no listeners. */
#ifndef MDNS_SD_TEST_FAKE_MANAGER_H
#define MDNS_SD_TEST_FAKE_MANAGER_H

#include <optional>
#include <string>
#include <vector>

#include "mdns_sd_manager.h"

namespace mdns_sd::test::fake_manager {

void reset();
/* Like reset(), but the registered listeners stay (the interfaces under test keep running). */
void reset_keep_listeners();
void set_enabled_value(bool enabled);
/* std::nullopt: the manager has no name (get_friendlyname returns NULL). */
void set_friendlyname_value(std::optional<std::string> name);

/* Later set_enabled calls fail with MDNS_SD_UTIL_ERROR_FAILED and @message ("" clears). */
void fail_set_enabled(const std::string &message);
/* Later set_friendlyname calls fail with @code and @message ("" clears). */
void fail_set_friendlyname(int code, const std::string &message);

const std::vector<std::string> &calls();
void clear_calls();
size_t listener_count();
/* Calls every listener with @ids as the change list (an empty list is passed as NULL). */
void notify(const std::vector<int> &ids);

} // namespace mdns_sd::test::fake_manager

#endif
