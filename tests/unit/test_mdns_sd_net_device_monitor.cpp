/* The active interface monitor against the recording fake of the network device library; the
 * manager's reload is counted here. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_ifx.h"
#include "log_capture.h"
#include "mdns_sd_manager.h"
#include "mdns_sd_net_device_monitor.h"
#include "private_bus.h"

using namespace mdns_sd::test;
using fake_ifx::Family;

namespace {

// Runs the interface monitor's set-up, event handling and teardown against a fake library that
// records calls and live subscriptions, then compares both with expected lists in exact order. The
// fixture resets the fake and the two globals below before a test and tears the monitor down after
// it. The globals link the monitor to the tests: one counts its reload requests, the other is the
// answer it gets about the MAC. Set-up reloads directly, while events request a reload that comes
// from the main loop later, so tests fire events first, then call settle() and read the count.
int reloads = 0;
bool mac_outdated = false;

/* Longer than the monitor's quiet window: what an event leads to has happened by then. */
constexpr int QUIET_MS = 400;

/* Iterates the main loop until @expected reloads were counted and the window has passed. */
void settle(int expected)
{
    // With nothing expected the predicate would hold at once, so this wait is skipped and the full
    // window is spent watching for an unwanted reload.
    if (expected > 0)
        run_until([&] { return reloads >= expected; }, QUIET_MS);
    // Goes on after the expected count is reached, so that a surplus reload shows up. With one
    // expected, this adds 200 ms after the first wait; with none, the whole wait is 400 ms.
    run_until([] { return false; }, expected > 0 ? QUIET_MS / 2 : QUIET_MS);
}

using Calls = std::vector<std::string>;

// The trailing 0 is the subscription to additions and 1 the one to removals, as the failure cases
// in the table below show. The order matters because call lists are compared element by element.
Calls subscribe_on(const std::string &ifname)
{
    return {"ifx_device_ipv4_event_address_subscribe " + ifname + " 0",
            "ifx_device_ipv4_event_address_subscribe " + ifname + " 1",
            "ifx_device_ipv6_event_address_subscribe " + ifname + " 0",
            "ifx_device_ipv6_event_address_subscribe " + ifname + " 1"};
}

/* The address subscriptions with ids @first .. @first + 3, dropped in subscription order. */
Calls unsubscribe_ids(int first)
{
    return {"ifx_device_ipv4_event_address_unsubscribe " + std::to_string(first),
            "ifx_device_ipv4_event_address_unsubscribe " + std::to_string(first + 1),
            "ifx_device_ipv6_event_address_unsubscribe " + std::to_string(first + 2),
            "ifx_device_ipv6_event_address_unsubscribe " + std::to_string(first + 3)};
}

// What is live rather than what was called: a subscribe call that failed appears in the call list
// but not here. The switching subscription comes first.
std::vector<std::string> watched(const std::string &ifname)
{
    return {"switching", "ipv4 " + ifname + " 0", "ipv4 " + ifname + " 1", "ipv6 " + ifname + " 0",
            "ipv6 " + ifname + " 1"};
}

// Joins the parts in order, so a lone call has to be wrapped in braces to form a part. For
// example, CHECK and FREE give a list of two: the device listing, then the array release.
Calls concat(std::initializer_list<Calls> parts)
{
    Calls out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// These lists are built at start-up in order of definition, and SETUP_CASES copies from them, so
// they must stay above it.
const Calls SETUP_HEAD = {"ifx_init", "ifx_device_switching_subscribe_to_event 0",
                          "ifx_device_switching_get_active_devices"};
const Calls CHECK = {"ifx_device_switching_get_active_devices"};
const Calls FREE = {"ifx_device_array_free"};

// Error lines carry this prefix. The scope warnings in the address event test are compared without
// it, so they don't go through this helper.
LogLine err(const std::string &text)
{
    return {ERR, "[MDNS-SD] " + text};
}

class Monitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_ifx::reset();
        reloads = 0;
        mac_outdated = false;
    }
    void TearDown() override
    {
        // Comes before the leak checks and also removes main loop work a test left pending, which
        // could otherwise count into the next test. Tests that already tore down are fine, since a
        // repeated teardown does nothing.
        mdns_sd_net_device_monitor_teardown();
        EXPECT_EQ(fake_ifx::arrays_outstanding(), 0);
        EXPECT_EQ(fake_ifx::records_outstanding(), 0);
    }

    LogCapture log;
};

} // namespace

// Defined here with C linkage so that the monitor's calls resolve to this counter and no real
// manager is needed.
extern "C" void mdns_sd_manager_reload(void)
{
    reloads++;
}

extern "C" gboolean mdns_sd_manager_mac_outdated(void)
{
    return mac_outdated;
}

TEST_F(Monitor, setup_on_active_interface_subscribes_its_addresses_and_reloads_once)
{
    fake_ifx::set_active_device("eth0");
    ASSERT_TRUE(mdns_sd_net_device_monitor_setup());
    EXPECT_EQ(fake_ifx::calls(), concat({SETUP_HEAD, {"ifx_device_get_name eth0"}, subscribe_on("eth0"), FREE}));
    // The main loop has not run yet, so this reload was made inside set-up and not deferred as
    // those after events are.
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(fake_ifx::subscriptions(), watched("eth0"));
    EXPECT_TRUE(log.plugin_lines().empty());

    fake_ifx::clear_calls();
    mdns_sd_net_device_monitor_teardown();
    // The fake numbers subscriptions from 1: switching has 1 and the four address subscriptions
    // have 2 to 5. The library reference is given back last, after everything that depends on it.
    EXPECT_EQ(fake_ifx::calls(),
              concat({{"ifx_device_switching_event_unsubscribe 1"}, unsubscribe_ids(2), {"ifx_deinit"}}));
    EXPECT_EQ(fake_ifx::init_balance(), 0);
    EXPECT_TRUE(fake_ifx::subscriptions().empty());
    EXPECT_EQ(reloads, 1);
}

TEST_F(Monitor, setup_without_active_interface_subscribes_nothing_and_does_not_reload)
{
    ASSERT_TRUE(mdns_sd_net_device_monitor_setup());
    // The array is released even though it holds no device, and no name is asked for.
    EXPECT_EQ(fake_ifx::calls(), concat({SETUP_HEAD, FREE}));
    EXPECT_EQ(reloads, 0);
    EXPECT_EQ(fake_ifx::subscriptions(), std::vector<std::string>{"switching"});
}

TEST_F(Monitor, teardown_without_setup_releases_nothing)
{
    mdns_sd_net_device_monitor_teardown();
    mdns_sd_net_device_monitor_teardown();
    EXPECT_EQ(fake_ifx::calls(), Calls{});
    EXPECT_EQ(fake_ifx::init_balance(), 0);
}

TEST_F(Monitor, second_setup_keeps_one_reference_and_one_set_of_subscriptions)
{
    fake_ifx::set_active_device("eth0");
    ASSERT_TRUE(mdns_sd_net_device_monitor_setup());
    const size_t subscribed = fake_ifx::subscriptions().size();
    ASSERT_TRUE(mdns_sd_net_device_monitor_setup());
    // A second set-up must not take another reference, because one teardown gives back just one.
    // The two teardowns below then have to end at 0 and not at -1.
    EXPECT_EQ(fake_ifx::init_balance(), 1);
    EXPECT_EQ(fake_ifx::subscriptions().size(), subscribed);
    mdns_sd_net_device_monitor_teardown();
    mdns_sd_net_device_monitor_teardown();
    EXPECT_EQ(fake_ifx::init_balance(), 0);
    EXPECT_TRUE(fake_ifx::subscriptions().empty());
}

namespace {

// One row of the set-up table. The calls include attempts that failed, while the subscriptions are
// those left alive afterwards. The label becomes part of the test name, so it must be unique and
// made of letters, digits and underscores.
struct SetupCase {
    const char *label;
    // A plain function pointer, so the lambdas in the table can't capture anything and work
    // through the fake's global state.
    void (*prepare)();
    bool result;
    Calls calls;
    std::vector<LogLine> lines;
    int reloads;
    std::vector<std::string> subscriptions;
};

// Found by the test library through the namespace of SetupCase, so it has to stay in the same one.
// It makes failures show the label instead of raw bytes.
void PrintTo(const SetupCase &c, std::ostream *os)
{
    *os << c.label;
}

class MonitorSetup : public Monitor, public ::testing::WithParamInterface<SetupCase> {};

// Works on its own copy. An item that isn't in the list is ignored, so a misspelt one yields the
// full list.
std::vector<std::string> without(std::vector<std::string> list, const std::string &item)
{
    std::erase(list, item);
    return list;
}

// A failed listing or a missing array leaves nothing to release, so those rows end without FREE; a
// failed name lookup still has the array and does release it. A failed address subscription
// doesn't stop the other three or the reload, and set-up still returns true. A failed switching
// subscription returns false, yet the interface is watched and reloaded for.
const SetupCase SETUP_CASES[] = {
    {"init_failure", [] { fake_ifx::set_init_status(IFX_STATUS_SYSTEM); }, false, {"ifx_init"},
     {err("Failed to initialize libifx")}, 0, {}},
    {"switching_subscription_failure_still_watches_the_interface",
     [] { fake_ifx::set_switching_subscribe_status(IFX_STATUS_SYSTEM); }, false,
     concat({SETUP_HEAD, {"ifx_device_get_name eth0"}, subscribe_on("eth0"), FREE}),
     {err("Failed to subscribe to active devices")}, 1, without(watched("eth0"), "switching")},
    {"active_devices_failure", [] { fake_ifx::set_active_devices_status(IFX_STATUS_SYSTEM); }, true, SETUP_HEAD,
     {err("Failed get active devices")}, 0, {"switching"}},
    {"active_devices_without_array", [] { fake_ifx::set_active_devices_null_array(true); }, true, SETUP_HEAD,
     {err("Failed get active devices")}, 0, {"switching"}},
    {"name_failure_is_no_interface", [] { fake_ifx::set_name_status(IFX_STATUS_NOT_FOUND); }, true,
     concat({SETUP_HEAD, {"ifx_device_get_name eth0"}, FREE}), {err("Failed get name of active device")}, 0,
     {"switching"}},
    {"ipv4_additions_failure",
     [] { fake_ifx::set_address_subscribe_status(Family::IPV4, IFX_ADDRESS_EVENT_ADDED, IFX_STATUS_SYSTEM); }, true,
     concat({SETUP_HEAD, {"ifx_device_get_name eth0"}, subscribe_on("eth0"), FREE}),
     {err("Failed to subscribe to IPv4 address additions")}, 1, without(watched("eth0"), "ipv4 eth0 0")},
    {"ipv4_removals_failure",
     [] { fake_ifx::set_address_subscribe_status(Family::IPV4, IFX_ADDRESS_EVENT_REMOVED, IFX_STATUS_SYSTEM); }, true,
     concat({SETUP_HEAD, {"ifx_device_get_name eth0"}, subscribe_on("eth0"), FREE}),
     {err("Failed to subscribe to IPv4 address removals")}, 1, without(watched("eth0"), "ipv4 eth0 1")},
    {"ipv6_additions_failure",
     [] { fake_ifx::set_address_subscribe_status(Family::IPV6, IFX_ADDRESS_EVENT_ADDED, IFX_STATUS_SYSTEM); }, true,
     concat({SETUP_HEAD, {"ifx_device_get_name eth0"}, subscribe_on("eth0"), FREE}),
     {err("Failed to subscribe to IPv6 address additions")}, 1, without(watched("eth0"), "ipv6 eth0 0")},
    {"ipv6_removals_failure",
     [] { fake_ifx::set_address_subscribe_status(Family::IPV6, IFX_ADDRESS_EVENT_REMOVED, IFX_STATUS_SYSTEM); }, true,
     concat({SETUP_HEAD, {"ifx_device_get_name eth0"}, subscribe_on("eth0"), FREE}),
     {err("Failed to subscribe to IPv6 address removals")}, 1, without(watched("eth0"), "ipv6 eth0 1")},
};

} // namespace

TEST_P(MonitorSetup, logs_and_goes_on_as_far_as_it_can)
{
    const SetupCase &c = GetParam();
    // Comes before prepare(), so each row starts with eth0 active and differs just by the failure
    // it injects.
    fake_ifx::set_active_device("eth0");
    c.prepare();
    // A gboolean is an int, so it is turned into a bool before comparing; otherwise a true value
    // other than 1 would not match.
    EXPECT_EQ(mdns_sd_net_device_monitor_setup() != FALSE, c.result);
    EXPECT_EQ(fake_ifx::calls(), c.calls);
    EXPECT_EQ(log.plugin_lines(), c.lines);
    EXPECT_EQ(reloads, c.reloads);
    EXPECT_EQ(fake_ifx::subscriptions(), c.subscriptions);

    /* Whatever set-up achieved, teardown (twice, as after a failed set-up) drops it and gives back
     * exactly the reference it took, none when ifx_init() failed. */
    const bool took_reference = fake_ifx::init_balance() == 1;
    fake_ifx::clear_calls();
    mdns_sd_net_device_monitor_teardown();
    mdns_sd_net_device_monitor_teardown();
    EXPECT_TRUE(fake_ifx::subscriptions().empty());
    EXPECT_EQ(fake_ifx::init_balance(), 0);
    const auto &calls = fake_ifx::calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ifx_deinit"), took_reference ? 1 : 0);
    // With no reference taken the call list may be empty, and back() on an empty vector is
    // undefined.
    if (took_reference) {
        EXPECT_EQ(calls.back(), "ifx_deinit");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MonitorSetup, ::testing::ValuesIn(SETUP_CASES),
                         [](const auto &info) { return std::string(info.param.label); });

// The steps build on each other: each starts with the interface, subscriptions and fake statuses
// the one before left. Subscription ids keep rising as well: eth0 gets 2 to 5, wlan0 6 to 9 and
// eth0 again 10 to 13, which is why the unsubscribe lists start at 2, 6 and 10. Adding or moving a
// step can shift them.
TEST_F(Monitor, switches_follow_the_active_interface)
{
    fake_ifx::set_active_device("eth0");
    ASSERT_TRUE(mdns_sd_net_device_monitor_setup());
    ASSERT_EQ(reloads, 1);

    struct Step {
        const char *label;
        void (*prepare)();
        Calls calls;
        int reloads;
        std::vector<std::string> subscriptions;
        std::vector<LogLine> lines;
    };
    const Step steps[] = {
        {"same_name_again_changes_nothing", [] {}, concat({CHECK, {"ifx_device_get_name eth0"}, FREE}), 0,
         watched("eth0"), {}},
        {"listing_failure_keeps_watching", [] { fake_ifx::set_active_devices_status(IFX_STATUS_SYSTEM); }, CHECK, 0,
         watched("eth0"), {err("Failed get active devices")}},
        {"eth0_to_wlan0_moves_the_subscriptions", [] {
             // The failure set by the previous step lasts until it is cleared, so it has to be
             // undone here before the switch can be seen.
             fake_ifx::set_active_devices_status(IFX_STATUS_OK);
             fake_ifx::set_active_device("wlan0");
         },
         concat({CHECK, {"ifx_device_get_name wlan0"}, unsubscribe_ids(2), subscribe_on("wlan0"), FREE}), 1,
         watched("wlan0"), {}},
        {"name_failure_drops_the_interface", [] { fake_ifx::set_name_status(IFX_STATUS_NOT_FOUND); },
         concat({CHECK, {"ifx_device_get_name wlan0"}, unsubscribe_ids(6), FREE}), 1, {"switching"},
         {err("Failed get name of active device")}},
        {"no_interface_again_changes_nothing", [] {
             // Clears the name failure, so that this step tests a missing interface and not
             // another failed lookup.
             fake_ifx::set_name_status(IFX_STATUS_OK);
             fake_ifx::set_active_device(nullptr);
         },
         concat({CHECK, FREE}), 0, {"switching"}, {}},
        {"interface_back", [] { fake_ifx::set_active_device("eth0"); },
         concat({CHECK, {"ifx_device_get_name eth0"}, subscribe_on("eth0"), FREE}), 1, watched("eth0"), {}},
        {"interface_gone", [] { fake_ifx::set_active_device(nullptr); }, concat({CHECK, unsubscribe_ids(10), FREE}),
         1, {"switching"}, {}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.label);
        fake_ifx::clear_calls();
        log.clear();
        reloads = 0;
        s.prepare();
        ASSERT_EQ(fake_ifx::fire_switching(), 1);
        EXPECT_EQ(fake_ifx::calls(), s.calls);
        // The subscriptions have already moved by now, inside the event itself, but the reload has
        // to wait for the main loop.
        EXPECT_EQ(reloads, 0);
        settle(s.reloads);
        EXPECT_EQ(reloads, s.reloads);
        EXPECT_EQ(fake_ifx::subscriptions(), s.subscriptions);
        EXPECT_EQ(log.plugin_lines(), s.lines);
    }
}

// Scopes 1 and 2 cause no reload in either family. The expected higher ones reload silently, and
// an unexpected value such as 0, 6 or -1 logs a warning and still reloads. Additions and removals
// are treated alike.
TEST_F(Monitor, address_events_reload_by_scope)
{
    fake_ifx::set_active_device("eth0");
    ASSERT_TRUE(mdns_sd_net_device_monitor_setup());

    struct Event {
        Family family;
        IfxAddressEvent kind;
        const char *address;
        guint prefix;
        gint scope;
        int reloads;
        const char *warning;
    };
    const Event events[] = {
        {Family::IPV6, IFX_ADDRESS_EVENT_ADDED, "fe80::1", 64, 2, 0, nullptr},
        {Family::IPV6, IFX_ADDRESS_EVENT_ADDED, "2001:db8::1", 64, 4, 1, nullptr},
        {Family::IPV6, IFX_ADDRESS_EVENT_REMOVED, "fd00::5", 48, 5, 1, nullptr},
        {Family::IPV6, IFX_ADDRESS_EVENT_ADDED, "fe80::2", 64, 0, 1, "Unexpected scope (0) for IPv6 address 'fe80::2/64'"},
        {Family::IPV6, IFX_ADDRESS_EVENT_REMOVED, "::1", 128, 1, 0, nullptr},
        {Family::IPV4, IFX_ADDRESS_EVENT_ADDED, "127.0.0.2", 8, 1, 0, nullptr},
        {Family::IPV4, IFX_ADDRESS_EVENT_REMOVED, "169.254.3.4", 16, 2, 0, nullptr},
        {Family::IPV4, IFX_ADDRESS_EVENT_ADDED, "10.0.0.2", 24, 3, 1, nullptr},
        {Family::IPV4, IFX_ADDRESS_EVENT_REMOVED, "192.0.2.7", 24, 4, 1, nullptr},
        {Family::IPV4, IFX_ADDRESS_EVENT_ADDED, "192.0.2.8", 32, 6, 1, "Unexpected scope (6) for IPv4 address '192.0.2.8/32'"},
        {Family::IPV4, IFX_ADDRESS_EVENT_REMOVED, "192.0.2.9", 30, -1, 1,
         "Unexpected scope (-1) for IPv4 address '192.0.2.9/30'"},
    };
    for (const Event &e : events) {
        SCOPED_TRACE(e.address);
        reloads = 0;
        log.clear();
        ASSERT_EQ(fake_ifx::fire_address(e.family, "eth0", e.kind, e.address, e.prefix, e.scope), 1);
        // Also lets the window run out before the next row, so that a late reload isn't counted
        // against the wrong address.
        settle(e.reloads);
        EXPECT_EQ(reloads, e.reloads);
        std::vector<LogLine> expected;
        if (e.warning)
            expected.push_back({WARN, e.warning});
        EXPECT_EQ(log.plugin_lines(), expected);
        // The event's address record has to be freed by the monitor whether or not the event leads
        // to a reload.
        EXPECT_EQ(fake_ifx::records_outstanding(), 0);
    }
}

TEST_F(Monitor, a_burst_of_events_reloads_once_when_quiet)
{
    fake_ifx::set_active_device("eth0");
    ASSERT_TRUE(mdns_sd_net_device_monitor_setup());
    reloads = 0;
    ASSERT_EQ(fake_ifx::fire_switching(), 1);
    for (const char *address : {"2001:db8::1", "2001:db8::2", "2001:db8::3"})
        ASSERT_EQ(fake_ifx::fire_address(Family::IPV6, "eth0", IFX_ADDRESS_EVENT_ADDED, address, 64, 4), 1);
    // The switch comes last because it moves the address subscriptions off eth0, the interface the
    // events above are fired on.
    fake_ifx::set_active_device("wlan0");
    ASSERT_EQ(fake_ifx::fire_switching(), 1);
    EXPECT_EQ(reloads, 0);
    settle(1);
    EXPECT_EQ(reloads, 1);
}

TEST_F(Monitor, same_interface_reloads_when_quiet_only_if_its_mac_is_not_the_announced_one)
{
    fake_ifx::set_active_device("eth0");
    ASSERT_TRUE(mdns_sd_net_device_monitor_setup());
    reloads = 0;
    ASSERT_EQ(fake_ifx::fire_switching(), 1);
    settle(0);
    EXPECT_EQ(reloads, 0);
    // The interface name is unchanged, so this answer is the one difference from the first half of
    // the test, where the same event led to no reload.
    mac_outdated = true;
    ASSERT_EQ(fake_ifx::fire_switching(), 1);
    EXPECT_EQ(reloads, 0);
    settle(1);
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(fake_ifx::subscriptions(), watched("eth0"));
}

TEST_F(Monitor, events_that_never_stop_hold_a_reload_back_for_two_seconds_at_most)
{
    fake_ifx::set_active_device("eth0");
    ASSERT_TRUE(mdns_sd_net_device_monitor_setup());
    reloads = 0;
    ASSERT_EQ(fake_ifx::fire_address(Family::IPV4, "eth0", IFX_ADDRESS_EVENT_ADDED, "10.0.0.2", 24, 4), 1);
    const gint64 start = g_get_monotonic_time();
    /* Same-interface switch events every 100 ms, closer than the quiet window. */
    while (reloads == 0 && g_get_monotonic_time() - start < 3 * G_TIME_SPAN_SECOND) {
        // Runs the loop for a full 100 ms and doesn't stop early on a reload, so one more event is
        // fired after the reload has been made. It names the same interface with a current MAC, so
        // it adds no second reload.
        run_until([] { return false; }, 100);
        ASSERT_EQ(fake_ifx::fire_switching(), 1);
    }
    /* Made within the three seconds, and not before the events had gone on for two. */
    EXPECT_EQ(reloads, 1);
    // The clock is read just after the first event, so 100 ms of slack is allowed: the loop must
    // have gone on for at least 1900 ms. A reload made after the first quiet window would end it
    // far sooner.
    EXPECT_GE(g_get_monotonic_time() - start, 2 * G_TIME_SPAN_SECOND - 100 * G_TIME_SPAN_MILLISECOND);
}

TEST_F(Monitor, a_storm_in_every_loop_iteration_still_reloads_at_the_two_second_deadline)
{
    fake_ifx::set_active_device("eth0");
    ASSERT_TRUE(mdns_sd_net_device_monitor_setup());
    reloads = 0;
    ASSERT_EQ(fake_ifx::fire_address(Family::IPV4, "eth0", IFX_ADDRESS_EVENT_ADDED, "10.0.0.2", 24, 4), 1);
    const gint64 start = g_get_monotonic_time();
    fake_ifx::start_storm();
    /* Iterated without a pause, so that an event comes in every iteration. */
    while (reloads == 0 && g_get_monotonic_time() - start < 4 * G_TIME_SPAN_SECOND)
        g_main_context_iteration(nullptr, FALSE);
    const bool reloaded = reloads > 0;
    const gint64 elapsed = g_get_monotonic_time() - start;
    fake_ifx::stop_storm();
    EXPECT_TRUE(reloaded) << "no reload after " << fake_ifx::storm_events() << " events in 4 s";
    EXPECT_EQ(reloads, 1);
    EXPECT_GE(elapsed, 2 * G_TIME_SPAN_SECOND - 100 * G_TIME_SPAN_MILLISECOND);
    /* A storm, not a trickle: events in loop iterations all the while. */
    EXPECT_GT(fake_ifx::storm_events(), 1000u);
}

TEST_F(Monitor, teardown_drops_a_pending_reload)
{
    fake_ifx::set_active_device("eth0");
    ASSERT_TRUE(mdns_sd_net_device_monitor_setup());
    reloads = 0;
    ASSERT_EQ(fake_ifx::fire_address(Family::IPV4, "eth0", IFX_ADDRESS_EVENT_ADDED, "10.0.0.2", 24, 4), 1);
    mdns_sd_net_device_monitor_teardown();
    // Expecting none, this watches for the full 400 ms, long enough for the reload requested above
    // to have fired had teardown left it in place.
    settle(0);
    EXPECT_EQ(reloads, 0);
}
