/* Link-time stand-in for the device and system queries (src/mdns_sd_util.h) that records calls.
 *
 * A test binary that compiles fake_util.cpp instead of mdns_sd_util.cpp gets answers set here.
 * Every call is logged as "function arg", for example "service_start mdnsd", "get_mac_address",
 * "wait_for_streamer". Waits for the streaming service stay pending until the test completes them.
 * reset() returns to the defaults: every name is valid, the generated name is
 * "Generated - 0001", a camera without streaming service, no MAC address (and no error), RTSP
 * enabled on port 554, every service call succeeds. */
#ifndef MDNS_SD_TEST_FAKE_UTIL_H
#define MDNS_SD_TEST_FAKE_UTIL_H

#include <string>
#include <vector>

#include "mdns_sd_util.h"

namespace mdns_sd::test::fake_util {

void reset();

/* Validation of @name fails with MDNS_SD_UTIL_ERROR_INVALID_FRIENDLYNAME and @message. */
void set_invalid_name(const std::string &name, const std::string &message);
void set_generated_name(const std::string &name);

/* A non-empty @error makes the query set an MDNS_SD_UTIL_ERROR_FAILED error with that message. */
void set_product_category(MdnsSdProductCategory category, const std::string &error = "");
void set_has_streamer(bool present, const std::string &error = "");
/* An empty @mac makes the query return NULL (with @error when that is not empty). */
void set_mac_address(const std::string &mac, const std::string &error = "");
/* Answers the MAC query with @query instead (nullptr: the set address again), for example the
 * real one over the network device library. */
using MacQuery = gchar *(*)(GError **error);
void set_mac_query(MacQuery query);
void set_rtsp_enabled(bool enabled, const std::string &error = "");
void set_rtsp_port(guint32 port, const std::string &error = "");
/* @action is "start", "stop" or "reload"; the call on @service fails with @message. */
void set_service_failure(const std::string &action, const std::string &service, const std::string &message);
/* Every service call succeeds again. */
void clear_service_failures();

const std::vector<std::string> &calls();
/* The calls whose name begins with "service_", in order. */
std::vector<std::string> service_calls();
void clear_calls();

/* Whether the manager watches the service-control service; service_control_returns() calls the
 * watch's callback as the service's return to the bus would (FALSE without a watch). */
bool watching_service_control();
bool service_control_returns();
/* A non-empty @error makes the next watch requests fail with it. */
void set_watch_failure(const std::string &error);

size_t pending_waits();
/* Completes the oldest pending wait with @error (NULL for success). FALSE when none is pending. */
bool complete_wait(const GError *error = nullptr);

} // namespace mdns_sd::test::fake_util

#endif
