/* The network device library against the real kernel, in a fresh network namespace per case. */
#include "ifx.h"

#include "netns.h"
#include "private_bus.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>

#include <string>
#include <vector>

using mdns_sd::test::NetNs;
using mdns_sd::test::run_until;

namespace {

// Holds its own copies of an event's fields, because the handlers below free the library's struct
// before they return while the tests compare the values later.
struct Seen {
    std::string address;
    guint prefix_length;
    std::string broadcast; /* "" for NULL */
    std::string label;     /* "" for NULL */
    gint scope;
    // Filled for IPv6 only; record_ipv4 stores 0 here, so tests must not check flags on an IPv4
    // entry.
    guint flags;
};

// The user data behind the recording handlers. Entries are appended in delivery order while the
// main loop runs, so one Record can serve IPv4, IPv6 and switching subscriptions at once, and a
// test can read it between iterations.
struct Record {
    std::vector<guint> switching;
    std::vector<Seen> addresses;

    bool has(const std::string &address) const { return find(address) != nullptr; }
    // Returns the first entry recorded for the address, or null. The pointer goes into the vector,
    // so the next recorded event may invalidate it; use it only while no main loop iteration can
    // run.
    const Seen *find(const std::string &address) const
    {
        for (const auto &s : addresses)
            if (s.address == address)
                return &s;
        return nullptr;
    }
    // Each comparison adds 0 or 1. Tests use the count to show that one change brought one event,
    // which has() alone would not reveal.
    size_t count(const std::string &address) const
    {
        size_t n = 0;
        for (const auto &s : addresses)
            n += s.address == address;
        return n;
    }
};

void record_switching(guint event, gpointer data)
{
    static_cast<Record *>(data)->switching.push_back(event);
}

void record_ipv4(IfxIpv4Address *a, gpointer data)
{
    // broadcast and label may be null, and building a std::string from a null pointer is
    // undefined, so both are mapped to "" first. The strings are copied here, before the struct
    // that holds them is freed.
    static_cast<Record *>(data)->addresses.push_back(
        {a->address, a->prefix_length, a->broadcast ? a->broadcast : "", a->label ? a->label : "", a->scope, 0});
    // The event struct belongs to the handler, so every handler has to free what it is given, even
    // one that ignores the contents.
    ifx_device_ipv4_address_free(a);
}

void record_ipv6(IfxIpv6Address *a, gpointer data)
{
    // IPv6 events have no broadcast or label to copy, so both stay "", which is what the
    // expectation tables list for IPv6 rows.
    static_cast<Record *>(data)->addresses.push_back({a->address, a->prefix_length, "", "", a->scope, a->flags});
    ifx_device_ipv6_address_free(a);
}

class Ifx : public ::testing::Test {
protected:
    // The library is initialised last, once the namespace is entered and both veth pairs exist, so
    // that it works on this case's private devices and not on the host's.
    void SetUp() override
    {
        // A skip or a failed assertion here leaves SetUp at once. The test body is then not run,
        // but TearDown still is, which is why initialised_ is set only after ifx_init has
        // succeeded.
        if (!ns_.entered())
            GTEST_SKIP() << ns_.skip_reason();
        // A value inherited from the environment would pin the active interface and override the
        // routes that the tests set up.
        g_unsetenv("IFX_ACTIVE_INTERFACE");
        ASSERT_TRUE(ns_.add_veth_pair("veth0", "veth1"));
        ASSERT_TRUE(ns_.add_veth_pair("veth2", "veth3"));
        ASSERT_EQ(ifx_init(), IFX_STATUS_OK);
        initialised_ = true;
    }

    // Frees the kept arrays while the library is still initialised, then gives back the reference
    // taken in SetUp. Tests that release the library themselves clear initialised_ so that it is
    // not released twice.
    void TearDown() override
    {
        for (IfxDevice **array : arrays_)
            ifx_device_array_free(array);
        if (initialised_)
            ifx_deinit();
        g_unsetenv("IFX_ACTIVE_INTERFACE");
    }

    /* The active interface's name, "" when none is active. */
    std::string active_name()
    {
        IfxDevice **devices = nullptr;
        EXPECT_EQ(ifx_device_switching_get_active_devices(&devices), IFX_STATUS_OK);
        // A text that no interface can match, so that a missing array is not mistaken for the
        // valid answer "", an empty array.
        if (!devices)
            return "<no array>";
        std::string name;
        // The array ends with a null entry, so a null first entry means that no interface is
        // active.
        if (devices[0]) {
            const gchar *n = nullptr;
            EXPECT_EQ(ifx_device_get_name(devices[0], &n), IFX_STATUS_OK);
            name = n ? n : "<no name>";
            EXPECT_EQ(devices[1], nullptr) << "the array holds the active interface only";
        }
        // The name was copied into a std::string above, so nothing refers to the device once its
        // array is freed.
        ifx_device_array_free(devices);
        return name;
    }

    /* A handle on the interface @name, taken by pinning it; valid until the case ends. */
    IfxDevice *device(const char *name)
    {
        // The library offers the active interface only, so the wanted one is made active for the
        // length of one query. This works for devices without any route, such as lo.
        g_setenv("IFX_ACTIVE_INTERFACE", name, TRUE);
        IfxDevice **devices = nullptr;
        int status = ifx_device_switching_get_active_devices(&devices);
        // The pin is dropped before anything is checked, so that it cannot affect later
        // active_name() calls in the same case.
        g_unsetenv("IFX_ACTIVE_INTERFACE");
        EXPECT_EQ(status, IFX_STATUS_OK);
        if (!devices)
            return nullptr;
        // The handle lives in its array, so the array is kept until TearDown instead of being
        // freed here.
        arrays_.push_back(devices);
        const gchar *n = nullptr;
        // The name has to be compared because a pin on an interface that does not exist falls back
        // to the default route's interface, which would give a handle on the wrong device. A
        // mismatch marks the test as failed but does not stop it.
        EXPECT_TRUE(devices[0] && ifx_device_get_name(devices[0], &n) == IFX_STATUS_OK && g_strcmp0(n, name) == 0)
            << "no handle on " << name;
        return devices[0];
    }

    // Constructed with the fixture, so the namespace is entered before SetUp runs and the object
    // outlives TearDown.
    NetNs ns_;
    // True while the fixture holds a library reference. A test that calls ifx_deinit() or
    // ifx_init() for that reference must keep this in step, since TearDown relies on it.
    bool initialised_ = false;
    std::vector<IfxDevice **> arrays_;
};

TEST_F(Ifx, active_interface_is_lowest_metric_ipv4_default_route_else_ipv6)
{
    struct Step {
        const char *ip_command;
        const char *active;
    };
    // The rows build on each other, so their order matters. With IPv4 metrics 300 on veth0 and 200
    // on veth2, veth2 wins. A metric 1 route in table 100 and a /1 route do not count as default
    // routes of the main table. Once veth2's IPv4 route is gone, veth0 wins with 300 although IPv6
    // offers veth2 at 10, because IPv6 counts only without an IPv4 default. The IPv6 metrics 10
    // and 50 then decide, until none is left.
    constexpr Step steps[] = {
        {"link show", ""},
        {"-6 route add default dev veth0 metric 50", "veth0"},
        {"-6 route add default dev veth2 metric 10", "veth2"},
        {"route add default dev veth0 metric 300", "veth0"},
        {"route add default dev veth2 metric 200", "veth2"},
        {"route add default dev veth1 metric 1 table 100", "veth2"},
        {"route add 0.0.0.0/1 dev veth3 metric 1", "veth2"},
        {"route del default dev veth2 metric 200", "veth0"},
        {"route del default dev veth0 metric 300", "veth2"},
        {"-6 route del default dev veth2 metric 10", "veth0"},
        {"-6 route del default dev veth0 metric 50", ""},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.ip_command);
        ASSERT_TRUE(ns_.ip(step.ip_command));
        // No main loop iteration runs between the command and this query, so the answer has to
        // reflect the new routes without a notification having been dispatched.
        EXPECT_EQ(active_name(), step.active);
    }
}

TEST_F(Ifx, pinned_interface_wins_while_it_exists)
{
    // Gives the fallback: whenever the pin cannot be honoured, the answer has to be veth0.
    ASSERT_TRUE(ns_.ip("route add default dev veth0"));
    struct Step {
        const char *pin;
        const char *ip_command;
        const char *active;
    };
    // A null command means that only the pin changes. An empty pin, an unknown name and a name
    // beyond the 15 characters Linux allows all fall back to veth0. In the last row, deleting
    // veth2 also removes its peer veth3, so a pin that worked in the first row stops applying.
    constexpr Step steps[] = {
        {"veth3", nullptr, "veth3"},
        {"", nullptr, "veth0"},
        {"nosuch0", nullptr, "veth0"},
        {"an-interface-name-far-too-long", nullptr, "veth0"},
        {"veth3", "link del veth2", "veth0"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.pin);
        // Set after ifx_init has run, so the variable has to be looked at when a query is made and
        // not just at start-up.
        g_setenv("IFX_ACTIVE_INTERFACE", step.pin, TRUE);
        if (step.ip_command) {
            ASSERT_TRUE(ns_.ip(step.ip_command));
        }
        EXPECT_EQ(active_name(), step.active);
    }
}

TEST_F(Ifx, mac_address_is_the_kernels_in_lower_case_and_follows_changes)
{
    ASSERT_TRUE(ns_.ip({"link set veth0 address 02:AB:CD:EF:00:01", "route add default dev veth0"}));
    IfxDevice **devices = nullptr;
    ASSERT_EQ(ifx_device_switching_get_active_devices(&devices), IFX_STATUS_OK);
    // Handing the array to the fixture frees it even when a later assertion leaves the test early.
    arrays_.push_back(devices);
    ASSERT_NE(devices[0], nullptr);

    g_autofree gchar *mac = nullptr;
    ASSERT_EQ(ifx_device_get_mac_address(devices[0], &mac), IFX_STATUS_OK);
    EXPECT_STREQ(mac, "02:ab:cd:ef:00:01");

    // Asks the same handle again after the change: a handle stands for the interface and must not
    // freeze the address it had when it was obtained.
    ASSERT_TRUE(ns_.ip("link set veth0 address 02:00:00:00:00:FE"));
    g_autofree gchar *changed = nullptr;
    ASSERT_EQ(ifx_device_get_mac_address(devices[0], &changed), IFX_STATUS_OK);
    EXPECT_STREQ(changed, "02:00:00:00:00:fe");

    // The handle outlives its interface. From here the MAC query must fail and leave the output
    // null, while the name is still answered.
    ASSERT_TRUE(ns_.ip("link del veth0"));
    gchar *gone = nullptr;
    EXPECT_EQ(ifx_device_get_mac_address(devices[0], &gone), IFX_STATUS_NOT_FOUND);
    EXPECT_EQ(gone, nullptr);
    const gchar *name = nullptr;
    EXPECT_EQ(ifx_device_get_name(devices[0], &name), IFX_STATUS_OK);
    EXPECT_STREQ(name, "veth0") << "the handle keeps its name";
}

/* Answers are kept between queries; every kind of change must still reach the next answer,
 * whether the main loop has read the notifications in between or not. */
TEST_F(Ifx, repeated_queries_follow_interface_mac_and_address_changes)
{
    ASSERT_TRUE(ns_.ip({"link set veth0 address 02:00:00:00:00:01", "link set veth2 address 02:00:00:00:00:02",
                        "addr add 10.9.0.1/24 dev veth0", "route add default via 10.9.0.2 dev veth0 metric 5",
                        "route add default dev veth2 metric 50"}));
    // Takes a new device array for every call, so that nothing is carried over in a handle and
    // only what the library itself keeps can make an answer stale.
    auto active_mac = [&](std::string *name) {
        IfxDevice **devices = nullptr;
        EXPECT_EQ(ifx_device_switching_get_active_devices(&devices), IFX_STATUS_OK);
        std::string mac = "<none>";
        if (devices && devices[0]) {
            const gchar *n = nullptr;
            ifx_device_get_name(devices[0], &n);
            *name = n;
            g_autofree gchar *text = nullptr;
            if (ifx_device_get_mac_address(devices[0], &text) == IFX_STATUS_OK)
                mac = text;
        } else {
            *name = "";
        }
        ifx_device_array_free(devices);
        return mac;
    };
    struct Step {
        const char *ip_command;
        const char *active;
        const char *mac;
    };
    // Cumulative steps, alternating between changes of MAC, address, route and link. Losing its
    // address costs veth0 the metric 5 route, so veth2 takes over at 50. A new route at metric 1
    // brings veth0 back, still with the MAC ending in 0a from the first row. Deleting veth0
    // returns veth2 with 0b, and without the last route nothing is active.
    constexpr Step steps[] = {
        {"link set veth0 address 02:00:00:00:00:0a", "veth0", "02:00:00:00:00:0a"},
        /* Taking the address away takes the default route through it, with no route notification. */
        {"addr del 10.9.0.1/24 dev veth0", "veth2", "02:00:00:00:00:02"},
        {"link set veth2 address 02:00:00:00:00:0b", "veth2", "02:00:00:00:00:0b"},
        {"route add default dev veth0 metric 1", "veth0", "02:00:00:00:00:0a"},
        {"link del veth0", "veth2", "02:00:00:00:00:0b"},
        {"route del default dev veth2 metric 50", "", "<none>"},
    };
    // Runs the same steps twice: first with the notifications still unread at each query, then
    // with the main loop given a chance to read them first.
    for (bool drain : {false, true}) {
        if (drain) {
            // The first pass deleted veth0, and its peer veth1 with it, and left veth2 with
            // another MAC, so the starting state is rebuilt. Turning off addrgenmode before the
            // links come up keeps the kernel from adding IPv6 link-local addresses of its own.
            ASSERT_TRUE(ns_.ip({"link add veth0 type veth peer name veth1", "link set veth0 address 02:00:00:00:00:01",
                                "link set veth2 address 02:00:00:00:00:02", "link set veth1 addrgenmode none",
                                "link set veth0 addrgenmode none", "link set veth0 up", "link set veth1 up",
                                "addr add 10.9.0.1/24 dev veth0",
                                "route add default via 10.9.0.2 dev veth0 metric 5",
                                "route add default dev veth2 metric 50"}));
        }
        std::string name;
        EXPECT_EQ(active_mac(&name), "02:00:00:00:00:01");
        EXPECT_EQ(name, "veth0");
        EXPECT_EQ(active_mac(&name), "02:00:00:00:00:01") << "a second query gives the same answer";
        for (const auto &step : steps) {
            SCOPED_TRACE(std::string(step.ip_command) + (drain ? " (main loop ran)" : ""));
            ASSERT_TRUE(ns_.ip(step.ip_command));
            if (drain) {
                /* Let the library read the notifications before the query. */
                g_usleep(20000);
                // FALSE keeps each iteration from blocking, so the loop ends as soon as nothing is
                // pending. The body is empty because the iteration itself does the work.
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
            }
            EXPECT_EQ(active_mac(&name), step.mac);
            EXPECT_EQ(name, step.active);
        }
    }
}

// Separates an address of all zeros, which loopback has and which is a valid answer, from a link
// that has no hardware address, which must give NOT_FOUND.
TEST_F(Ifx, mac_query_fails_for_a_link_without_hardware_address)
{
    IfxDevice *lo = device("lo");
    ASSERT_NE(lo, nullptr);
    g_autofree gchar *lo_mac = nullptr;
    EXPECT_EQ(ifx_device_get_mac_address(lo, &lo_mac), IFX_STATUS_OK);
    EXPECT_STREQ(lo_mac, "00:00:00:00:00:00");

    // Tried after the loopback checks, so those still run where tun links cannot be made.
    if (!ns_.ip("tuntap add tun0 mode tun"))
        GTEST_SKIP() << "cannot make a tun link (no /dev/net/tun) to have a link without hardware address";
    IfxDevice *tun = device("tun0");
    ASSERT_NE(tun, nullptr);
    gchar *mac = nullptr;
    EXPECT_EQ(ifx_device_get_mac_address(tun, &mac), IFX_STATUS_NOT_FOUND);
    EXPECT_EQ(mac, nullptr);
}

TEST_F(Ifx, switching_handlers_fire_on_default_route_and_link_changes)
{
    Record record;
    guint32 id = 0;
    ASSERT_EQ(ifx_device_switching_subscribe_to_event(0, record_switching, &record, &id), IFX_STATUS_OK);
    EXPECT_NE(id, 0u);

    struct Step {
        const char *ip_command;
        guint expected;
    };
    // Each row names the event bit that must arrive, 0 meaning that none is due for the command
    // itself. "route change" moves the IPv4 default from veth0 to veth2, where the IPv6 default
    // already is, so both depend on veth2 when the loop ends.
    constexpr Step steps[] = {
        {"route add default dev veth0 metric 10", IFX_DEVICE_SWITCHING_EVENT_ROUTE},
        /* The kernel drops the route with the link silently; the same route coming back counts. */
        {"link set veth0 down", IFX_DEVICE_SWITCHING_EVENT_LINK},
        {"link set veth0 up", IFX_DEVICE_SWITCHING_EVENT_LINK},
        {"route add default dev veth0 metric 10", IFX_DEVICE_SWITCHING_EVENT_ROUTE},
        {"-6 route add default dev veth2 metric 10", IFX_DEVICE_SWITCHING_EVENT_ROUTE},
        {"route change default dev veth2 metric 10", IFX_DEVICE_SWITCHING_EVENT_ROUTE},
        {"link set veth2 mtu 1400", IFX_DEVICE_SWITCHING_EVENT_LINK},
        {"route add 10.20.0.0/16 dev veth0", 0},
        {"link set veth3 down", IFX_DEVICE_SWITCHING_EVENT_LINK},
        {"link add veth4 type veth peer name veth5", IFX_DEVICE_SWITCHING_EVENT_LINK},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.ip_command);
        record.switching.clear();
        ASSERT_TRUE(ns_.ip(step.ip_command));
        if (step.expected == 0) {
            /* Nothing to wait for: a link change afterwards proves the route was read and ignored. */
            ASSERT_TRUE(ns_.ip("link set veth2 mtu 1300"));
            ASSERT_TRUE(run_until([&] { return !record.switching.empty(); }));
            // Compared for equality and not as a mask, so a route bit merged into the link event
            // would fail here.
            EXPECT_EQ(record.switching.back(), IFX_DEVICE_SWITCHING_EVENT_LINK);
            continue;
        }
        ASSERT_TRUE(run_until([&] { return !record.switching.empty(); }));
        // One command may bring several calls, so their bits are combined. The expected bit has to
        // be among them, and additional ones are accepted.
        guint all = 0;
        for (guint e : record.switching)
            all |= e;
        EXPECT_EQ(all & step.expected, step.expected);
    }

    /* Deleting the link of both default routes leaves no active interface. */
    record.switching.clear();
    ASSERT_TRUE(ns_.ip("link del veth2"));
    ASSERT_TRUE(run_until([&] { return !record.switching.empty(); }));
    EXPECT_TRUE(record.switching.back() & IFX_DEVICE_SWITCHING_EVENT_LINK);
    EXPECT_EQ(active_name(), "");
    EXPECT_EQ(ifx_device_switching_event_unsubscribe(id), IFX_STATUS_OK);
}

/* The kernel drops an IPv4 default route without a notification when the link's last IPv4 address
 * goes (a pulled cable whose lease is flushed): the handlers still hear of it then, and only then. */
TEST_F(Ifx, an_address_removal_that_takes_the_default_route_is_reported_as_a_switch)
{
    ASSERT_TRUE(ns_.ip({"addr add 10.9.0.1/24 dev veth0", "addr add 10.9.1.1/24 dev veth0",
                        "route add default via 10.9.0.2 dev veth0", "addr add 10.8.0.1/24 dev veth2",
                        "-6 route add default dev veth2 metric 50"}));
    Record record;
    guint32 id = 0;
    ASSERT_EQ(ifx_device_switching_subscribe_to_event(0, record_switching, &record, &id), IFX_STATUS_OK);
    ASSERT_EQ(active_name(), "veth0");
    /* A link change bounds each wait: what a command brings comes before it. */
    int mtu = 1300;
    auto until_link_change = [&] {
        return ns_.ip("link set veth3 mtu " + std::to_string(mtu++)) && run_until([&] {
                   return !record.switching.empty() && (record.switching.back() & IFX_DEVICE_SWITCHING_EVENT_LINK);
               });
    };
    ASSERT_TRUE(until_link_change()) << "the set-up's own notifications";

    struct Step {
        const char *ip_command;
        bool moves; /* the default route goes with the address */
        const char *active;
    };
    constexpr Step steps[] = {
        {"addr del 10.8.0.1/24 dev veth2", false, "veth0"},
        {"addr del 10.9.1.1/24 dev veth0", false, "veth0"},
        {"addr del 10.9.0.1/24 dev veth0", true, "veth2"},
        {"addr add 10.9.0.1/24 dev veth0", false, "veth2"},
        {"addr del 10.9.0.1/24 dev veth0", false, "veth2"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.ip_command);
        record.switching.clear();
        ASSERT_TRUE(ns_.ip(step.ip_command));
        ASSERT_TRUE(until_link_change());
        guint all = 0;
        for (guint e : record.switching)
            all |= e;
        EXPECT_EQ((all & IFX_DEVICE_SWITCHING_EVENT_ROUTE) != 0, step.moves);
        EXPECT_EQ(active_name(), step.active);
    }
    EXPECT_EQ(ifx_device_switching_event_unsubscribe(id), IFX_STATUS_OK);
}

TEST_F(Ifx, address_events_carry_the_address_prefix_and_scope)
{
    struct Case {
        const char *ip_args; /* after "addr add" / "addr del" */
        const char *address;
        guint prefix_length;
        const char *broadcast;
        const char *label;
        gint scope;
    };
    constexpr Case cases[] = {
        {"192.0.2.10/24 brd + dev veth0", "192.0.2.10", 24, "192.0.2.255", "veth0", IFX_ADDRESS_SCOPE_GLOBAL},
        {"203.0.113.5/24 dev veth0 label veth0:cam", "203.0.113.5", 24, "", "veth0:cam", IFX_ADDRESS_SCOPE_GLOBAL},
        {"169.254.7.1/16 dev veth0", "169.254.7.1", 16, "", "veth0", IFX_ADDRESS_SCOPE_LINK_LOCAL},
        {"10.1.2.3/32 dev veth0 scope link", "10.1.2.3", 32, "", "veth0", IFX_ADDRESS_SCOPE_LINK_LOCAL},
        {"10.9.9.9/24 dev veth0 scope site", "10.9.9.9", 24, "", "veth0", IFX_ADDRESS_SCOPE_SITE_LOCAL},
        {"127.0.0.2/8 dev veth0", "127.0.0.2", 8, "", "veth0", IFX_ADDRESS_SCOPE_HOST},
        {"198.51.100.7/24 dev veth0 scope 100", "198.51.100.7", 24, "", "veth0", IFX_ADDRESS_SCOPE_UNKNOWN},
        {"2001:db8::10/64 dev veth0 nodad", "2001:db8::10", 64, "", "", IFX_ADDRESS_SCOPE_GLOBAL},
        {"2001:DB8:0:0:1:0:0:1/128 dev veth0 nodad", "2001:db8::1:0:0:1", 128, "", "", IFX_ADDRESS_SCOPE_GLOBAL},
        {"fe80::1234/64 dev veth0 nodad", "fe80::1234", 64, "", "", IFX_ADDRESS_SCOPE_LINK_LOCAL},
        {"fd12:3456::1/48 dev veth0 nodad", "fd12:3456::1", 48, "", "", IFX_ADDRESS_SCOPE_UNIQUE_LOCAL},
        {"fec0::1/64 dev veth0 nodad", "fec0::1", 64, "", "", IFX_ADDRESS_SCOPE_SITE_LOCAL},
    };

    IfxDevice *veth0 = device("veth0");
    ASSERT_NE(veth0, nullptr);
    Record added, removed;
    guint32 ids[4] = {};
    ASSERT_EQ(ifx_device_ipv4_event_address_subscribe(veth0, IFX_ADDRESS_EVENT_ADDED, record_ipv4, &added, &ids[0]), 0);
    ASSERT_EQ(ifx_device_ipv4_event_address_subscribe(veth0, IFX_ADDRESS_EVENT_REMOVED, record_ipv4, &removed, &ids[1]), 0);
    ASSERT_EQ(ifx_device_ipv6_event_address_subscribe(veth0, IFX_ADDRESS_EVENT_ADDED, record_ipv6, &added, &ids[2]), 0);
    ASSERT_EQ(ifx_device_ipv6_event_address_subscribe(veth0, IFX_ADDRESS_EVENT_REMOVED, record_ipv6, &removed, &ids[3]), 0);

    /* Addresses of another interface never reach these subscriptions. */
    ASSERT_TRUE(ns_.ip({"addr add 192.0.2.99/24 dev veth2", "-6 addr add 2001:db8::99/64 dev veth2 nodad"}));

    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip_args);
        ASSERT_TRUE(ns_.ip(std::string("addr add ") + c.ip_args));
        // The addition must be seen before the address is deleted, since an address that goes
        // before it was announced is not reported at all. The assertion also ensures that find()
        // below does not return null.
        ASSERT_TRUE(run_until([&] { return added.has(c.address); }));
        ASSERT_TRUE(ns_.ip(std::string("addr del ") + c.ip_args));
        ASSERT_TRUE(run_until([&] { return removed.has(c.address); }));

        for (const Seen *s : {added.find(c.address), removed.find(c.address)}) {
            EXPECT_EQ(s->prefix_length, c.prefix_length);
            EXPECT_EQ(s->broadcast, c.broadcast);
            EXPECT_EQ(s->label, c.label);
            EXPECT_EQ(s->scope, c.scope);
            // A colon marks an IPv6 address. The flags are checked for these alone, since IPv4
            // entries hold 0. The addresses are permanent as no lifetime is given, and "nodad"
            // sets the other flag.
            if (strchr(c.address, ':')) {
                EXPECT_TRUE(s->flags & IFA_F_PERMANENT) << s->flags;
                EXPECT_TRUE(s->flags & IFA_F_NODAD) << s->flags;
            }
        }
        EXPECT_EQ(added.count(c.address), 1u);
        EXPECT_EQ(removed.count(c.address), 1u);
    }
    // With one event per case established above, equal totals show that no address outside the
    // table was delivered, in either direction.
    EXPECT_EQ(added.addresses.size(), std::size(cases));
    EXPECT_EQ(removed.addresses.size(), std::size(cases));
    EXPECT_FALSE(added.has("192.0.2.99") || added.has("2001:db8::99"));

    // The ids have to go back to the call of their own family: the first two are IPv4, the last
    // two IPv6.
    EXPECT_EQ(ifx_device_ipv4_event_address_unsubscribe(ids[0]), IFX_STATUS_OK);
    EXPECT_EQ(ifx_device_ipv4_event_address_unsubscribe(ids[1]), IFX_STATUS_OK);
    EXPECT_EQ(ifx_device_ipv6_event_address_unsubscribe(ids[2]), IFX_STATUS_OK);
    EXPECT_EQ(ifx_device_ipv6_event_address_unsubscribe(ids[3]), IFX_STATUS_OK);
}

TEST_F(Ifx, loopback_addresses_have_host_scope_and_removed_links_report_their_addresses)
{
    IfxDevice *lo = device("lo");
    IfxDevice *veth2 = device("veth2");
    ASSERT_TRUE(lo && veth2);
    Record added, removed;
    guint32 id = 0;
    ASSERT_EQ(ifx_device_ipv4_event_address_subscribe(lo, IFX_ADDRESS_EVENT_ADDED, record_ipv4, &added, &id), 0);
    ASSERT_EQ(ifx_device_ipv6_event_address_subscribe(lo, IFX_ADDRESS_EVENT_ADDED, record_ipv6, &added, &id), 0);
    ASSERT_EQ(ifx_device_ipv4_event_address_subscribe(veth2, IFX_ADDRESS_EVENT_REMOVED, record_ipv4, &removed, &id), 0);
    ASSERT_EQ(ifx_device_ipv6_event_address_subscribe(veth2, IFX_ADDRESS_EVENT_REMOVED, record_ipv6, &removed, &id), 0);

    ASSERT_TRUE(ns_.ip("link set lo up"));
    ASSERT_TRUE(run_until([&] { return added.has("127.0.0.1") && added.has("::1"); }));
    EXPECT_EQ(added.find("127.0.0.1")->scope, IFX_ADDRESS_SCOPE_HOST);
    EXPECT_EQ(added.find("127.0.0.1")->prefix_length, 8u);
    EXPECT_EQ(added.find("::1")->scope, IFX_ADDRESS_SCOPE_HOST);
    EXPECT_EQ(added.find("::1")->prefix_length, 128u);

    ASSERT_EQ(ifx_device_ipv4_event_address_subscribe(veth2, IFX_ADDRESS_EVENT_ADDED, record_ipv4, &added, &id), 0);
    ASSERT_EQ(ifx_device_ipv6_event_address_subscribe(veth2, IFX_ADDRESS_EVENT_ADDED, record_ipv6, &added, &id), 0);
    ASSERT_TRUE(ns_.ip({"addr add 192.0.2.20/24 dev veth2", "-6 addr add 2001:db8::20/64 dev veth2 nodad"}));
    /* The kernel announces an IPv6 address from a work queue, even without address detection; an
     * address that goes before it was ever announced is never reported, added or removed. */
    ASSERT_TRUE(run_until([&] { return added.has("192.0.2.20") && added.has("2001:db8::20"); }));
    // Deleting one end of a veth pair deletes the other, so veth2 disappears with its addresses
    // still on it. Both must be reported as removed although no command deleted them.
    ASSERT_TRUE(ns_.ip("link del veth3"));
    ASSERT_TRUE(run_until([&] { return removed.has("192.0.2.20") && removed.has("2001:db8::20"); }));
}

TEST_F(Ifx, no_call_reaches_a_removed_subscription)
{
    IfxDevice *veth0 = device("veth0");
    ASSERT_NE(veth0, nullptr);
    Record gone, live;
    guint32 v4 = 0, v6 = 0, sw = 0, id = 0;
    ASSERT_EQ(ifx_device_ipv4_event_address_subscribe(veth0, IFX_ADDRESS_EVENT_ADDED, record_ipv4, &gone, &v4), 0);
    ASSERT_EQ(ifx_device_ipv6_event_address_subscribe(veth0, IFX_ADDRESS_EVENT_ADDED, record_ipv6, &gone, &v6), 0);
    ASSERT_EQ(ifx_device_switching_subscribe_to_event(0, record_switching, &gone, &sw), 0);
    // These subscriptions cover the same events as the ones removed below. Once they have been
    // served, an empty "gone" shows that the removal worked and not just that nothing has arrived
    // yet.
    ASSERT_EQ(ifx_device_ipv4_event_address_subscribe(veth0, IFX_ADDRESS_EVENT_ADDED, record_ipv4, &live, &id), 0);
    ASSERT_EQ(ifx_device_ipv6_event_address_subscribe(veth0, IFX_ADDRESS_EVENT_ADDED, record_ipv6, &live, &id), 0);
    ASSERT_EQ(ifx_device_switching_subscribe_to_event(0, record_switching, &live, &id), 0);

    /* An id names a subscription of its own kind only. */
    EXPECT_EQ(ifx_device_ipv6_event_address_unsubscribe(v4), IFX_STATUS_NOT_FOUND);
    EXPECT_EQ(ifx_device_switching_event_unsubscribe(v6), IFX_STATUS_NOT_FOUND);

    EXPECT_EQ(ifx_device_ipv4_event_address_unsubscribe(v4), IFX_STATUS_OK);
    EXPECT_EQ(ifx_device_ipv6_event_address_unsubscribe(v6), IFX_STATUS_OK);
    EXPECT_EQ(ifx_device_switching_event_unsubscribe(sw), IFX_STATUS_OK);
    // An id is used up by its first successful removal; a second attempt finds nothing.
    EXPECT_EQ(ifx_device_ipv4_event_address_unsubscribe(v4), IFX_STATUS_NOT_FOUND);

    ASSERT_TRUE(ns_.ip({"addr add 192.0.2.30/24 dev veth0", "-6 addr add 2001:db8::30/64 dev veth0 nodad",
                        "route add default dev veth0"}));
    ASSERT_TRUE(run_until([&] { return live.has("192.0.2.30") && live.has("2001:db8::30") && !live.switching.empty(); }));
    EXPECT_TRUE(gone.addresses.empty());
    EXPECT_TRUE(gone.switching.empty());
}

// Both ids are written by the subscribe calls after the object is made, and read by the handler
// when the first event arrives.
struct SelfRemoving {
    guint32 own = 0;
    guint32 other = 0;
    int calls = 0;
};

void unsubscribe_self_and_other(IfxIpv4Address *a, gpointer data)
{
    auto *s = static_cast<SelfRemoving *>(data);
    s->calls++;
    // Removes subscriptions while the library is delivering to them. Both removals must succeed,
    // so a second call of this handler would fail here as well as in the call count.
    EXPECT_EQ(ifx_device_ipv4_event_address_unsubscribe(s->own), IFX_STATUS_OK);
    EXPECT_EQ(ifx_device_ipv4_event_address_unsubscribe(s->other), IFX_STATUS_OK);
    // The event is still the handler's to free, even though its subscription no longer exists.
    ifx_device_ipv4_address_free(a);
}

TEST_F(Ifx, a_handler_may_remove_its_own_and_later_subscriptions)
{
    IfxDevice *veth0 = device("veth0");
    ASSERT_NE(veth0, nullptr);
    SelfRemoving remover;
    Record removed_early, last;
    guint32 id = 0;
    // The order of subscription matters: the remover comes first, the subscription it removes
    // second and an untouched one last. The second must miss even the event being delivered when
    // it is removed.
    ASSERT_EQ(ifx_device_ipv4_event_address_subscribe(veth0, IFX_ADDRESS_EVENT_ADDED, unsubscribe_self_and_other,
                                                      &remover, &remover.own), 0);
    ASSERT_EQ(ifx_device_ipv4_event_address_subscribe(veth0, IFX_ADDRESS_EVENT_ADDED, record_ipv4, &removed_early,
                                                      &remover.other), 0);
    ASSERT_EQ(ifx_device_ipv4_event_address_subscribe(veth0, IFX_ADDRESS_EVENT_ADDED, record_ipv4, &last, &id), 0);

    // The first address triggers the removal and the second checks that it lasts. "last" must
    // receive both, so delivery has to carry on past the removed entries.
    ASSERT_TRUE(ns_.ip({"addr add 192.0.2.40/24 dev veth0", "addr add 198.51.100.40/24 dev veth0"}));
    ASSERT_TRUE(run_until([&] { return last.has("192.0.2.40") && last.has("198.51.100.40"); }));
    EXPECT_EQ(remover.calls, 1);
    EXPECT_TRUE(removed_early.addresses.empty());
}

// Points at the fixture's initialised_ flag, so that the handler can tell TearDown that the
// reference is already gone.
struct Releasing {
    bool *initialised;
    int calls = 0;
};

void release_library(guint, gpointer data)
{
    auto *r = static_cast<Releasing *>(data);
    r->calls++;
    // Drops the one reference taken in SetUp, so the library is torn down while it is still in the
    // middle of delivering an event.
    ifx_deinit();
    *r->initialised = false;
}

TEST_F(Ifx, releasing_the_last_reference_inside_a_handler_ends_delivery)
{
    Releasing releasing{&initialised_};
    Record after;
    guint32 id = 0;
    ASSERT_EQ(ifx_device_switching_subscribe_to_event(0, release_library, &releasing, &id), 0);
    // Subscribed after the releasing handler, so it is next in line for the same event and must
    // not be called any more.
    ASSERT_EQ(ifx_device_switching_subscribe_to_event(0, record_switching, &after, &id), 0);
    ASSERT_TRUE(ns_.ip("route add default dev veth0"));
    ASSERT_TRUE(run_until([&] { return releasing.calls > 0; }));
    EXPECT_EQ(releasing.calls, 1);
    EXPECT_TRUE(after.switching.empty());
    IfxDevice **devices = nullptr;
    EXPECT_EQ(ifx_device_switching_get_active_devices(&devices), IFX_STATUS_NOT_INITIALIZED);

    // The route from before the release is still in the kernel. A new start has to find it by
    // itself, as no notification about it will follow.
    ASSERT_EQ(ifx_init(), IFX_STATUS_OK);
    initialised_ = true;
    EXPECT_EQ(active_name(), "veth0");
}

TEST_F(Ifx, references_are_counted_and_the_last_deinit_releases_everything)
{
    // Takes a second reference and drops it again. The library must go on working on the first
    // one, which the subscription and query below check.
    ASSERT_EQ(ifx_init(), IFX_STATUS_OK);
    ifx_deinit();
    Record record;
    guint32 id = 0;
    ASSERT_EQ(ifx_device_switching_subscribe_to_event(0, record_switching, &record, &id), IFX_STATUS_OK);
    ASSERT_TRUE(ns_.ip("route add default dev veth0"));
    ASSERT_TRUE(run_until([&] { return !record.switching.empty(); }));
    EXPECT_EQ(active_name(), "veth0");

    // This drops the last reference. From here each call must report NOT_INITIALIZED, and the
    // query must leave its output null.
    ifx_deinit();
    initialised_ = false;
    IfxDevice **devices = nullptr;
    EXPECT_EQ(ifx_device_switching_get_active_devices(&devices), IFX_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(devices, nullptr);
    EXPECT_EQ(ifx_device_switching_subscribe_to_event(0, record_switching, &record, &id), IFX_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(ifx_device_switching_event_unsubscribe(id), IFX_STATUS_NOT_INITIALIZED);
    ifx_deinit(); /* unbalanced: ignored */
}

TEST_F(Ifx, events_are_dispatched_on_the_context_of_the_first_init)
{
    // SetUp has already initialised the library on the global default context, so that reference
    // has to go before another context can be the first.
    ifx_deinit();
    initialised_ = false;

    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    ASSERT_EQ(ifx_init(), IFX_STATUS_OK);
    initialised_ = true;
    // Popped before the subscription is made, so that the context current at initialisation
    // decides and not the one current when subscribing.
    g_main_context_pop_thread_default(context);

    Record record;
    guint32 id = 0;
    ASSERT_EQ(ifx_device_switching_subscribe_to_event(0, record_switching, &record, &id), IFX_STATUS_OK);
    /* The notification is queued on the socket before "ip" returns. */
    ASSERT_TRUE(ns_.ip("route add default dev veth0"));
    // Iterates the global default context without blocking. As the notification is already
    // waiting, a source attached there would be dispatched within these rounds, which gives the
    // empty record its meaning.
    for (int i = 0; i < 10; i++)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(record.switching.empty()) << "dispatched on the global default context";

    // With the context made thread default again, the event held back so far must come through.
    g_main_context_push_thread_default(context);
    EXPECT_TRUE(run_until([&] { return !record.switching.empty(); }));
    g_main_context_pop_thread_default(context);

    // The library is released before the test gives up its own reference to the context it was
    // dispatching on.
    ifx_deinit();
    initialised_ = false;
    g_main_context_unref(context);
}

TEST_F(Ifx, bad_arguments_are_refused_with_a_status)
{
    IfxDevice *veth0 = device("veth0");
    ASSERT_NE(veth0, nullptr);
    guint32 id = 0;
    EXPECT_EQ(ifx_device_switching_get_active_devices(nullptr), IFX_STATUS_INVALID_ARGUMENT);
    // The first argument has to be 0; any other use in these tests passes that, and 1 is refused.
    EXPECT_EQ(ifx_device_switching_subscribe_to_event(1, record_switching, nullptr, &id), IFX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ifx_device_switching_subscribe_to_event(0, nullptr, nullptr, &id), IFX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ifx_device_switching_subscribe_to_event(0, record_switching, nullptr, nullptr), IFX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ifx_device_ipv4_event_address_subscribe(nullptr, IFX_ADDRESS_EVENT_ADDED, record_ipv4, nullptr, &id),
              IFX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ifx_device_ipv6_event_address_subscribe(veth0, IFX_ADDRESS_EVENT_ADDED, nullptr, nullptr, &id),
              IFX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ifx_device_get_mac_address(nullptr, nullptr), IFX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ifx_device_get_name(veth0, nullptr), IFX_STATUS_INVALID_ARGUMENT);
    // The refused calls that were given &id must not have written to it, so it keeps its starting
    // value.
    EXPECT_EQ(id, 0u);
}

} // namespace
