/* The monitor over the real network device library in a network namespace, driving the real
 * manager: an address or route change on the device rewrites the services file and reloads the
 * responder. Only the queries and service control are the recording fake. */
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_passwd.h"
#include "fake_util.h"
#include "ifx.h"
#include "log_capture.h"
#include "mdns_sd_manager.h"
#include "mdns_sd_net_device_monitor.h"
#include "mdns_sd_storage.h"
#include "netns.h"
#include "private_bus.h"
#include "test_files.h"

using namespace mdns_sd::test;

namespace {

const std::string WORK = MDNS_SD_TEST_WORK_DIR;
const std::string CONF_DIR = MDNS_SD_CONFIG_DIR;
const std::string SERVICES = std::string(MDNS_SD_RUN_DIR) + "/services.txt";
const std::string PARAMS_FILE = WORK + "/params";

using Calls = std::vector<std::string>;
const Calls START = {"service_start mdnsd", "service_start mdns-responder-posix"};
const Calls RELOAD = {"service_reload mdnsd", "service_reload mdns-responder-posix"};

std::vector<std::string> veth0_added;

void on_veth0_address(IfxIpv4Address *address, gpointer)
{
    veth0_added.push_back(address->address);
    ifx_device_ipv4_address_free(address);
}

std::string services_with_mac(const std::string &mac)
{
    return "Lobby\n_http._tcp\n80\n\nLobby\n_vesk-video._tcp\n80\nmacaddress=" + mac + "\n\n";
}

/* The MAC query as the plug-in makes it: the active interface's, through the library. */
gchar *kernel_mac(GError **error)
{
    if (ifx_init() != IFX_STATUS_OK) {
        g_set_error_literal(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "Failed to init libifx");
        return nullptr;
    }
    IfxDevice **devices = nullptr;
    gchar *mac = nullptr;
    if (ifx_device_switching_get_active_devices(&devices) != IFX_STATUS_OK || devices == nullptr)
        g_set_error_literal(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "Failed to get active devices");
    else if (devices[0] != nullptr && ifx_device_get_mac_address(devices[0], &mac) != IFX_STATUS_OK)
        g_set_error_literal(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "Failed to get MAC address");
    ifx_device_array_free(devices);
    ifx_deinit();
    return mac;
}

/* Iterates the main loop for @ms milliseconds whatever happens. */
void run_for(int ms)
{
    run_until([] { return false; }, ms);
}

/* Reloads the responder was asked for since the calls were last cleared; -1 when the calls are
 * anything but whole reloads. */
int reload_count()
{
    const Calls calls = fake_util::service_calls();
    if (calls.size() % RELOAD.size() != 0)
        return -1;
    for (size_t i = 0; i < calls.size(); i++)
        if (calls[i] != RELOAD[i % RELOAD.size()])
            return -1;
    return static_cast<int>(calls.size() / RELOAD.size());
}

class MonitorNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ns_.entered())
            GTEST_SKIP() << ns_.skip_reason();
        g_unsetenv("IFX_ACTIVE_INTERFACE");
        fake_util::reset();
        fake_passwd::reset();
        sh("rm -rf '" + WORK + "' && mkdir -p -m 0755 '" + CONF_DIR + "' '" + WORK + "/run'");
        ASSERT_TRUE(g_file_set_contents((CONF_DIR + "/mdnssd.conf").c_str(), "Enabled=yes\nFriendlyName=Lobby\n", -1,
                                        nullptr));
        ASSERT_EQ(g_chmod((CONF_DIR + "/mdnssd.conf").c_str(), 0644), 0);
        ASSERT_TRUE(g_file_set_contents(PARAMS_FILE.c_str(),
                                        "root.System.BoaPort=80\nroot.System.BoaGroupPolicy.admin=HTTP\nroot.HTTPS.Enabled=no\n", -1, nullptr));
        g_setenv("KEYTREE_PARAMS_FILE", PARAMS_FILE.c_str(), TRUE);

        ASSERT_TRUE(ns_.add_veth_pair("veth0", "veth1"));
        ASSERT_TRUE(ns_.add_veth_pair("veth2", "veth3"));
        ASSERT_TRUE(ns_.ip({"addr add 192.0.2.1/24 dev veth0", "addr add 198.51.100.1/24 dev veth2",
                            "route add default via 192.0.2.254 dev veth0 metric 100"}));
        ASSERT_TRUE(mdns_sd_storage_setup());
        ASSERT_TRUE(mdns_sd_manager_setup());
        set_up_ = true;
    }
    /* Runs @commands with "ip"; "wait N" iterates the main loop for N ms instead. After each
     * command the main loop handles what the kernel reported, as the host's loop would. */
    ::testing::AssertionResult run_steps(const std::vector<std::string> &commands)
    {
        for (const auto &c : commands) {
            if (c.rfind("wait ", 0) == 0) {
                run_for(std::stoi(c.substr(5)));
                continue;
            }
            auto result = ns_.ip(c);
            if (!result)
                return result;
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
        }
        return ::testing::AssertionSuccess();
    }

    void TearDown() override
    {
        if (!set_up_)
            return;
        if (watch_id_)
            ifx_device_ipv4_event_address_unsubscribe(watch_id_);
        if (watching_)
            ifx_deinit();
        mdns_sd_net_device_monitor_teardown();
        mdns_sd_manager_teardown();
        mdns_sd_storage_teardown();
        g_unsetenv("KEYTREE_PARAMS_FILE");
    }

    /* Iterates the main loop until the responder was asked to reload (or it times out). */
    static bool reloaded()
    {
        return run_until([] { return fake_util::service_calls().size() >= RELOAD.size(); });
    }

    /* The test's own subscription to veth0's IPv4 additions, to see when one has been delivered. */
    void watch_veth0()
    {
        ASSERT_EQ(ifx_init(), IFX_STATUS_OK);
        watching_ = true;
        IfxDevice **devices = nullptr;
        ASSERT_EQ(ifx_device_switching_get_active_devices(&devices), IFX_STATUS_OK);
        ASSERT_NE(devices[0], nullptr);
        EXPECT_EQ(ifx_device_ipv4_event_address_subscribe(devices[0], IFX_ADDRESS_EVENT_ADDED, on_veth0_address,
                                                          nullptr, &watch_id_),
                  IFX_STATUS_OK);
        ifx_device_array_free(devices);
    }

    NetNs ns_;
    bool set_up_ = false;
    bool watching_ = false;
    guint32 watch_id_ = 0;
    LogCapture log;
};

} // namespace

TEST_F(MonitorNetns, address_and_route_changes_rewrite_the_file_and_reload)
{
    ASSERT_EQ(fake_util::service_calls(), START);
    ASSERT_EQ(read_services_file(SERVICES), services_with_mac("02F1D7CD0000"));

    /* Set-up finds veth0 behind the default route and reloads once. */
    fake_util::clear_calls();
    fake_util::set_mac_address("02:00:00:00:00:01");
    ASSERT_TRUE(mdns_sd_net_device_monitor_setup());
    EXPECT_EQ(fake_util::service_calls(), RELOAD);
    EXPECT_EQ(read_services_file(SERVICES), services_with_mac("020000000001"));
    veth0_added.clear();
    watch_veth0();

    /* A global address on the watched interface. */
    fake_util::clear_calls();
    fake_util::set_mac_address("02:00:00:00:00:02");
    ASSERT_TRUE(ns_.ip("addr add 203.0.113.9/24 dev veth0"));
    ASSERT_TRUE(reloaded());
    EXPECT_EQ(fake_util::service_calls(), RELOAD);
    EXPECT_EQ(read_services_file(SERVICES), services_with_mac("020000000002"));

    /* The default route moves to veth2: the announcement follows. */
    fake_util::clear_calls();
    fake_util::set_mac_address("02:00:00:00:00:03");
    ASSERT_TRUE(ns_.ip({"route add default via 198.51.100.254 dev veth2 metric 10",
                        "route del default via 192.0.2.254 dev veth0"}));
    ASSERT_TRUE(reloaded());
    EXPECT_EQ(fake_util::service_calls(), RELOAD);
    EXPECT_EQ(read_services_file(SERVICES), services_with_mac("020000000003"));

    /* An address on the interface no longer watched changes nothing; the next one on veth2 does. */
    fake_util::clear_calls();
    ASSERT_TRUE(ns_.ip("addr add 192.0.2.77/24 dev veth0"));
    ASSERT_TRUE(run_until([] { return std::count(veth0_added.begin(), veth0_added.end(), "192.0.2.77") > 0; }));
    EXPECT_EQ(fake_util::service_calls(), Calls{});
    ASSERT_TRUE(ns_.ip("addr add 198.51.100.9/24 dev veth2"));
    ASSERT_TRUE(reloaded());
    EXPECT_EQ(fake_util::service_calls(), RELOAD);
    EXPECT_EQ(log.plugin_lines(), std::vector<LogLine>{});
}

namespace {

/* Longer than the monitor waits for a burst to end, with room for a loaded machine. */
constexpr int SETTLE_MS = 600;

const std::string MAC0 = "02:00:00:00:a0:01", MAC2 = "02:00:00:00:a2:01";
const std::string MAC0_NEW = "02:00:00:00:a0:09";

struct EventRow {
    const char *label;
    std::vector<std::string> before; /* before the monitor starts */
    std::vector<std::string> burst;
    int reloads;
    std::string mac; /* in the final file */
};

void PrintTo(const EventRow &row, std::ostream *os)
{
    *os << row.label;
}

const std::string ROUTE0 = "route replace default via 192.0.2.254 dev veth0";
const std::string OLD_PRIMARY = "addr del 192.0.2.1/24 dev veth0";
const std::string NEW_PRIMARY = "addr add 203.0.113.5/24 dev veth0";
const std::string NEW_ROUTE = "route add default via 203.0.113.254 dev veth0";
const std::string TO_VETH2 = "route add default via 198.51.100.254 dev veth2 metric 10";
const std::string FROM_VETH0 = "route del default via 192.0.2.254 dev veth0";

std::vector<std::string> renewals(int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
        out.push_back("addr change 203.0.113.5/24 dev veth0 valid_lft " + std::to_string(300 + i) +
                      " preferred_lft " + std::to_string(200 + i));
    return out;
}

const EventRow EVENT_ROWS[] = {
    {"link_flap_with_ipv6_addresses", {},
     {"link set veth0 down", "link set veth0 up", ROUTE0, "addr add 2001:db8::1/64 dev veth0 nodad",
      "addr add 2001:db8::2/64 dev veth0 nodad", "addr add 2001:db8::3/64 dev veth0 nodad"},
     1, MAC0},
    {"second_ipv4_added", {}, {"addr add 192.0.2.2/24 dev veth0"}, 1, MAC0},
    {"second_ipv4_removed", {"addr add 192.0.2.2/24 dev veth0"}, {"addr del 192.0.2.2/24 dev veth0"}, 1, MAC0},
    {"primary_replaced_old_removed_first", {}, {OLD_PRIMARY, NEW_PRIMARY, NEW_ROUTE}, 1, MAC0},
    {"primary_replaced_new_added_first", {}, {NEW_PRIMARY, "wait 100", OLD_PRIMARY, NEW_ROUTE}, 1, MAC0},
    /* The old address takes the default route with it, so no interface is active until the route
     * comes, after the quiet window: two moves, a reload each; the file keeps the interface's MAC. */
    {"primary_replaced_route_late", {}, {OLD_PRIMARY, NEW_PRIMARY, "wait 300", NEW_ROUTE}, 2, MAC0},
    {"lifetime_only_renew_x10", {NEW_PRIMARY + " valid_lft 300 preferred_lft 200"}, renewals(10), 0, MAC0},
    /* Both additions reload once; their DAD completing a second later does not. */
    {"two_addresses_through_dad", {},
     {"addr add 2001:db8::10/64 dev veth0", "addr add 2001:db8::11/64 dev veth0", "wait 1500"}, 1, MAC0},
    {"deprecation", {"addr add 2001:db8::20/64 dev veth0 nodad"},
     {"addr change 2001:db8::20/64 dev veth0 preferred_lft 0"}, 0, MAC0},
    {"mac_change_without_link_flap", {}, {"link set veth0 address " + MAC0_NEW}, 1, MAC0_NEW},
    {"mac_change_with_link_flap", {},
     {"link set veth0 down", "link set veth0 address " + MAC0_NEW, "link set veth0 up", ROUTE0}, 1, MAC0_NEW},
    {"default_route_moved", {}, {TO_VETH2, FROM_VETH0}, 1, MAC2},
    /* Two bursts, one reload each. */
    {"default_route_moved_and_back", {},
     {TO_VETH2, FROM_VETH0, "wait 1000", ROUTE0 + " metric 5"}, 2, MAC0},
    /* No interface is active any more: the last one's MAC stays announced. */
    {"default_route_lost", {}, {FROM_VETH0}, 1, MAC0},
    {"link_local_only", {}, {"addr add fe80::99/64 dev veth0 nodad", "addr add 169.254.7.7/16 dev veth0"}, 0, MAC0},
    /* The cable out takes the carrier, then the lease with the default route: one reload. The
     * carrier's return alone changes nothing; the lease after it is the second reload. */
    {"cable_out_and_back", {},
     {"link set veth1 down", "addr flush dev veth0", "route flush dev veth0", "wait 1000", "link set veth1 up",
      "wait 500", "addr add 192.0.2.1/24 dev veth0", ROUTE0},
     2, MAC0},
};

std::string announced(const std::string &mac)
{
    std::string text;
    for (char c : mac)
        if (c != ':')
            text += g_ascii_toupper(c);
    return services_with_mac(text);
}

class MonitorEvents : public MonitorNetns, public ::testing::WithParamInterface<EventRow> {};

} // namespace

TEST_P(MonitorEvents, one_reload_per_burst_and_the_active_interfaces_mac_at_the_end)
{
    const EventRow &row = GetParam();
    fake_util::set_mac_query(kernel_mac);
    ASSERT_TRUE(ns_.ip({"link set veth0 address " + MAC0, "link set veth2 address " + MAC2}));
    ASSERT_TRUE(run_steps(row.before));
    fake_util::clear_calls();
    ASSERT_TRUE(mdns_sd_net_device_monitor_setup());
    ASSERT_EQ(reload_count(), 1);
    ASSERT_EQ(read_services_file(SERVICES), announced(MAC0));
    run_for(SETTLE_MS);
    fake_util::clear_calls();

    ASSERT_TRUE(run_steps(row.burst));
    run_until([&] { return reload_count() >= row.reloads; }, 5000);
    run_for(SETTLE_MS);
    EXPECT_EQ(reload_count(), row.reloads) << testing::PrintToString(fake_util::service_calls());
    EXPECT_EQ(read_services_file(SERVICES), announced(row.mac));
    EXPECT_EQ(log.plugin_lines(), std::vector<LogLine>{});
}

INSTANTIATE_TEST_SUITE_P(Table, MonitorEvents, ::testing::ValuesIn(EVENT_ROWS),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(MonitorNetns, direct_reloads_are_not_delayed_and_teardown_drops_the_pending_one)
{
    fake_util::set_mac_query(kernel_mac);
    ASSERT_TRUE(mdns_sd_net_device_monitor_setup());
    run_for(SETTLE_MS);
    fake_util::clear_calls();

    ASSERT_TRUE(run_steps({"addr add 203.0.113.9/24 dev veth0"}));
    EXPECT_EQ(reload_count(), 0);
    /* The host's reload slot and a rename reload at once, with a burst pending. */
    mdns_sd_manager_reload();
    EXPECT_EQ(reload_count(), 1);
    ASSERT_TRUE(mdns_sd_manager_set_friendlyname("Hall", nullptr));
    EXPECT_EQ(reload_count(), 2);

    mdns_sd_net_device_monitor_teardown();
    run_for(SETTLE_MS);
    EXPECT_EQ(reload_count(), 2);
}

TEST_F(MonitorNetns, burst_pending_while_discovery_is_disabled_reloads_nothing)
{
    fake_util::set_mac_query(kernel_mac);
    ASSERT_TRUE(mdns_sd_net_device_monitor_setup());
    run_for(SETTLE_MS);
    ASSERT_TRUE(run_steps({"addr add 203.0.113.9/24 dev veth0"}));
    ASSERT_TRUE(mdns_sd_manager_set_enabled(FALSE, nullptr));
    fake_util::clear_calls();
    run_for(SETTLE_MS);
    EXPECT_EQ(fake_util::service_calls(), Calls{});
}
