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
