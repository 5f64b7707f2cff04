/* Link-time stand-in for the whole device network library (include/ifx.h) that records every call.
 *
 * A test binary that compiles fake_ifx.cpp gets these definitions instead of libifx. Results are
 * set per call kind; every call is appended to a log as "function arg..." (see calls()); the test
 * fires the switching handlers and address events itself. reset() returns to the defaults: init
 * succeeds, no interface is active, every subscription succeeds, no MAC address. */
#ifndef MDNS_SD_TEST_FAKE_IFX_H
#define MDNS_SD_TEST_FAKE_IFX_H

#include <glib.h>

#include <string>
#include <vector>

#include "ifx.h"

namespace mdns_sd::test::fake_ifx {

enum class Family { IPV4, IPV6 };

void reset();

/* Status returned by ifx_init(). A non-zero status takes no reference. */
void set_init_status(int status);

/* The active interface the device array reports; nullptr for none (first element NULL). */
void set_active_device(const char *name);
/* Non-zero: ifx_device_switching_get_active_devices() fails with this status. */
void set_active_devices_status(int status);
/* TRUE: the call returns 0 but leaves the out-pointer NULL. */
void set_active_devices_null_array(bool null_array);

/* Non-zero: ifx_device_get_name() fails with this status. */
void set_name_status(int status);
/* The MAC address ifx_device_get_mac_address() returns; nullptr makes it fail with @status. */
void set_mac_address(const char *mac, int status = IFX_STATUS_NOT_FOUND);

/* Non-zero: the matching subscribe call fails with this status. */
void set_switching_subscribe_status(int status);
void set_address_subscribe_status(Family family, IfxAddressEvent event, int status);

/* The calls so far, in order: the function name, then its arguments after blanks, for example
 * "ifx_init", "ifx_device_get_name eth0", "ifx_device_ipv4_event_address_subscribe eth0 1",
 * "ifx_device_ipv6_event_address_unsubscribe 5". Subscription ids count up from 1 after reset(). */
const std::vector<std::string> &calls();
void clear_calls();

/* Calls every live switching handler with @event; returns how many were called. */
int fire_switching(guint event = IFX_DEVICE_SWITCHING_EVENT_ROUTE);
/* Hands a new record to every live address subscription of @family and @event on @ifname (each
 * handler gets its own record to release); returns how many handlers were called. */
int fire_address(Family family, const char *ifname, IfxAddressEvent event, const char *address,
                 guint prefix_length, gint scope);

/* A netlink storm: from now on every iteration of the thread-default main context fires the
 * switching handlers once with @event, until stop_storm() (or reset()). Calls made while it lasts
 * are not recorded. storm_events() counts the iterations that fired. */
void start_storm(guint event = IFX_DEVICE_SWITCHING_EVENT_ROUTE);
void stop_storm();
guint64 storm_events();

/* Live subscriptions, as "switching", "ipv4 eth0 0", "ipv6 wlan0 1" (family, interface, event). */
std::vector<std::string> subscriptions();

/* Successful ifx_init() calls minus ifx_deinit() calls (negative after unmatched ifx_deinit()). */
int init_balance();
/* Records and arrays handed out and not yet released. */
int records_outstanding();
int arrays_outstanding();

} // namespace mdns_sd::test::fake_ifx

#endif
