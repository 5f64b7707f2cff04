/* The manager with the real queries and service control, against fake peers on a private bus. */
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_ifx.h"
#include "fake_passwd.h"
#include "log_capture.h"
#include "mdns_sd_manager.h"
#include "mdns_sd_storage.h"
#include "peers.h"
#include "private_bus.h"
#include "test_files.h"

using namespace mdns_sd::test;

namespace {

// Runs the manager end to end and compares four traces it leaves: the recorded service control
// calls, the configuration file, the services file and the log. Each test calls start(), which
// brings up a private bus, puts the fake peers on it and sets up storage, and then calls
// mdns_sd_manager_setup() itself, so a test can first break or remove a peer. What the manager
// does later, from its main loop, is awaited with run_until(); what it does inside a call is
// compared right after that call. Paths and the parameter file are shared by the tests, so SetUp()
// rebuilds them.
const std::string WORK = MDNS_SD_TEST_WORK_DIR;
const std::string CONF_DIR = MDNS_SD_CONFIG_DIR;
const std::string CONF_FILE = CONF_DIR + "/mdnssd.conf";
const std::string RUN_DIR = MDNS_SD_RUN_DIR;
const std::string SERVICES = RUN_DIR + "/services.txt";
const std::string PARAMS_FILE = WORK + "/params";

using Calls = std::vector<std::string>;
const Calls START = {"StartService mdnsd", "StartService mdns-responder-posix"};
const Calls STOP = {"StopService mdns-responder-posix", "StopService mdnsd"};
const Calls RELOAD = {"ReloadService mdnsd", "ReloadService mdns-responder-posix"};
/* How the wait for the streaming service ends: the responder may run from an earlier life. */
const Calls START_THEN_RELOAD = {"StartService mdnsd", "StartService mdns-responder-posix", "ReloadService mdnsd",
                                 "ReloadService mdns-responder-posix"};

std::string announcement(const std::string &name, const std::string &mac = "020000123456")
{
    return name + "\n_http._tcp\n80\n\n" + name + "\n_https._tcp\n443\n\n" + name +
           "\n_vesk-video._tcp\n80\nmacaddress=" + mac + "\n\n" + name +
           " H.264\n_rtsp._tcp\n554\npath=vesk-media/media.amp?videocodec=h264\n\n";
}

std::string without_rtsp(const std::string &name, const std::string &mac = "020000123456")
{
    const std::string all = announcement(name, mac);
    return all.substr(0, all.find(name + " H.264"));
}

class ManagerBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_passwd::reset();
        fake_ifx::reset();
        fake_ifx::set_active_device("eth0");
        // This address ends up in the macaddress text of the device-type entry. The generated
        // friendly name carries a different number, B8A44F000001, so a mix-up of the two sources
        // shows in the comparisons.
        fake_ifx::set_mac_address("02:00:00:12:34:56");
        sh("rm -rf '" + WORK + "' && mkdir -p -m 0755 '" + CONF_DIR + "' '" + WORK + "/run'");
        // Policy "both" with HTTPS enabled gives the two web entries, and a single view gives one
        // RTSP entry without a channel number, as announcement() expects.
        ASSERT_TRUE(g_file_set_contents(PARAMS_FILE.c_str(),
                                        "root.System.BoaPort=80\nroot.System.BoaGroupPolicy.admin=both\n"
                                        "root.HTTPS.Enabled=yes\nroot.HTTPS.Port=443\n"
                                        "root.Properties.Image.NbrOfViews=1\n",
                                        -1, nullptr));
        g_setenv("KEYTREE_PARAMS_FILE", PARAMS_FILE.c_str(), TRUE);
    }
    void TearDown() override
    {
        // The manager goes down before the storage it was set up on, the reverse of the order in
        // which a test brings them up.
        mdns_sd_manager_teardown();
        mdns_sd_storage_teardown();
        g_unsetenv("KEYTREE_PARAMS_FILE");
    }

    // The steps depend on each other: the peers need a running bus, and the tests set up the
    // manager only after this has returned. The facts decide how the fake device behaves, for
    // example whether a streamer exists.
    void start(DeviceFacts facts = {})
    {
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(bus.start(&error)) << error->message;
        peers = std::make_unique<DevicePeers>(bus, std::move(facts));
        ASSERT_TRUE(peers->start(&error)) << error->message;
        ASSERT_TRUE(mdns_sd_storage_setup());
        // Drops whatever the set-up logged, so that a test's expected lines start with those of
        // the manager.
        log.clear();
    }

    bool pks_calls_reach(size_t n) const
    {
        // Stops at n calls or more; the tests then compare the full list, so a surplus call that
        // has arrived by then still fails them.
        return run_until([&] { return peers->pks_calls().size() >= n; }, 20000);
    }

    // Members are destroyed in reverse order, so the peers, which were given the bus, go before
    // it.
    PrivateBus bus;
    std::unique_ptr<DevicePeers> peers;
    LogCapture log;
};

} // namespace

TEST_F(ManagerBus, first_start_names_the_device_and_starts_the_responder_once_the_streamer_runs)
{
    start();
    ASSERT_TRUE(mdns_sd_manager_setup());
    EXPECT_EQ(read_file(CONF_FILE), "Enabled=yes\nFriendlyName=Q1656-LE - B8A44F000001\n");
    struct stat st;
    ASSERT_EQ(lstat(RUN_DIR.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    /* Nothing is started before the streaming service is up. */
    EXPECT_EQ(peers->pks_calls(), Calls{});
    EXPECT_EQ(read_file(SERVICES), "<absent>");

    ASSERT_TRUE(pks_calls_reach(START_THEN_RELOAD.size()));
    EXPECT_EQ(peers->pks_calls(), START_THEN_RELOAD);
    EXPECT_EQ(read_services_file(SERVICES), announcement("Q1656-LE - B8A44F000001"));
    EXPECT_EQ(log.plugin_lines(), std::vector<LogLine>{});

    peers->pks().clear_calls(PKS_PATH);
    ASSERT_TRUE(mdns_sd_manager_set_friendlyname("Hall", nullptr));
    EXPECT_EQ(peers->pks_calls(), RELOAD);
    EXPECT_EQ(read_services_file(SERVICES), announcement("Hall"));
    EXPECT_EQ(read_file(CONF_FILE), "Enabled=yes\nFriendlyName=Hall\n");

    peers->pks().clear_calls(PKS_PATH);
    ASSERT_TRUE(mdns_sd_manager_set_enabled(FALSE, nullptr));
    EXPECT_EQ(peers->pks_calls(), STOP);
    EXPECT_EQ(read_file(CONF_FILE), "Enabled=no\nFriendlyName=Hall\n");
}

TEST_F(ManagerBus, failed_streamer_wait_still_starts_the_responder)
{
    DeviceFacts facts;
    facts.streamer = StreamerKind::BROKEN;
    start(facts);
    ASSERT_TRUE(mdns_sd_manager_setup());
    ASSERT_TRUE(pks_calls_reach(START_THEN_RELOAD.size()));
    EXPECT_EQ(peers->pks_calls(), START_THEN_RELOAD);
    /* The streamer's own RTSP facts cannot be read either, so the file has no RTSP entry. */
    const std::string why =
        "GDBus.Error:org.freedesktop.DBus.Error.Spawn.ChildExited: Process com.vesk.Streamer exited with status 1";
    EXPECT_EQ(log.plugin_lines(),
              (std::vector<LogLine>{{ERR, "[MDNS-SD] Failed to wait for Streamer: " + why},
                                    {WARN, "[MDNS-SD] Failed to determine RTSP state: Failed to get RTSP enabled state: " + why}}));
    EXPECT_EQ(read_services_file(SERVICES), without_rtsp("Q1656-LE - B8A44F000001"));
}

TEST_F(ManagerBus, refused_responder_requests_are_logged_and_the_other_service_still_asked)
{
    DeviceFacts facts;
    facts.streamer = StreamerKind::ABSENT;
    start(facts);
    // The refusal is an error reply, so the request still reaches the peer and is recorded: the
    // call list stays equal to START although both starts fail.
    ASSERT_TRUE(peers->refuse("StartService", "com.vesk.PolicyKitSystem.Error.NotAuthorized", "no"));
    ASSERT_TRUE(mdns_sd_manager_setup());
    // With no streamer there is nothing to wait for, so both starts have been asked for by the
    // time the set-up returns.
    EXPECT_EQ(peers->pks_calls(), START);
    const std::string why = "PolicyKitSystem StartService error: GDBus.Error:com.vesk.PolicyKitSystem.Error.NotAuthorized: no";
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{{ERR, "[MDNS-SD] Failed to start service 'mdnsd': " + why},
                                                        {ERR, "[MDNS-SD] Failed to start service 'mdns-responder-posix': " + why}}));
    /* Without a streaming service there are no RTSP entries. */
    EXPECT_EQ(read_services_file(SERVICES), without_rtsp("Q1656-LE - B8A44F000001"));
}

namespace {

bool name_has_owner(const PrivateBus &bus, const char *name)
{
    // Asks over a connection of its own, separate from that of the peer. When the connection or
    // the call fails, the result is false, the same as for a name without owner.
    g_autoptr(GDBusConnection) c = bus.connect(nullptr);
    if (!c)
        return false;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // The "b" format writes a gboolean, which is wider than a C++ bool, so the variable must have
    // the GLib type.
    gboolean owned = FALSE;
    if (reply)
        g_variant_get(reply, "(b)", &owned);
    return owned;
}

/* Stops @peer and waits until the bus daemon has let go of its name. */
bool stop_peer(const PrivateBus &bus, FakePeer &peer)
{
    peer.stop();
    return run_until([&] { return !name_has_owner(bus, peer.bus_name().c_str()); }, 10000);
}

} // namespace

TEST_F(ManagerBus, service_control_down_during_enable_is_started_once_it_is_back)
{
    DeviceFacts facts;
    facts.streamer = StreamerKind::ABSENT;
    start(facts);
    ASSERT_TRUE(g_file_set_contents(CONF_FILE.c_str(), "Enabled=no\nFriendlyName=Hall\n", -1, nullptr));
    // Sets the mode explicitly, so that it does not depend on the umask of the test run.
    ASSERT_EQ(chmod(CONF_FILE.c_str(), 0644), 0);
    // start() has already set up the storage, before this file existed; a second set-up is needed
    // for "Enabled=no" and "Hall" to take effect.
    mdns_sd_storage_teardown();
    ASSERT_TRUE(mdns_sd_storage_setup());
    ASSERT_TRUE(mdns_sd_manager_setup());
    EXPECT_EQ(peers->pks_calls(), STOP);

    ASSERT_TRUE(stop_peer(bus, peers->pks()));
    log.clear();
    // Enabling succeeds and stays in force although both start requests fail; the failures appear
    // in the log alone.
    ASSERT_TRUE(mdns_sd_manager_set_enabled(TRUE, nullptr));
    EXPECT_TRUE(mdns_sd_manager_get_enabled());
    const auto lines = log.plugin_lines();
    ASSERT_EQ(lines.size(), 2u);
    // rfind() with position 0 tests for a prefix. The rest of the text comes from the failed bus
    // call and is left open.
    EXPECT_EQ(lines[0].message.rfind("[MDNS-SD] Failed to start service 'mdnsd': PolicyKitSystem StartService error: ", 0),
              0u)
        << lines[0].message;
    EXPECT_EQ(lines[1].message.rfind("[MDNS-SD] Failed to start service 'mdns-responder-posix': ", 0), 0u) << lines[1].message;

    /* Back on the bus (a fresh process with an empty call record): the starts arrive with no
     * further call to the manager, only its main loop running. */
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(peers->pks().start(&error)) << error->message;
    ASSERT_TRUE(pks_calls_reach(START.size()));
    EXPECT_EQ(peers->pks_calls(), START);
    EXPECT_EQ(read_file(SERVICES), without_rtsp("Hall"));

    /* Repeated once: a later reload is a plain reload again. */
    peers->pks().clear_calls(PKS_PATH);
    mdns_sd_manager_reload();
    EXPECT_EQ(peers->pks_calls(), RELOAD);

    /* After teardown the watch is gone: a failed start, then another return, asks nothing, and
     * nothing of the watch is left to dispatch. */
    ASSERT_TRUE(stop_peer(bus, peers->pks()));
    // Switching off and on while the peer is away produces failed starts again, so there is
    // something outstanding for the teardown to cancel.
    ASSERT_TRUE(mdns_sd_manager_set_enabled(FALSE, nullptr));
    ASSERT_TRUE(mdns_sd_manager_set_enabled(TRUE, nullptr));
    mdns_sd_manager_teardown();
    ASSERT_TRUE(peers->pks().start(&error)) << error->message;
    // Here the wait is expected to run out: any recorded call would end it early with true and
    // fail the test.
    EXPECT_FALSE(run_until([&] { return !peers->pks_calls().empty(); }, 1000));
    EXPECT_FALSE(g_main_context_pending(nullptr));
}

TEST_F(ManagerBus, first_start_without_device_information_is_named_and_typed_once_it_is_there)
{
    DeviceFacts facts;
    facts.streamer = StreamerKind::ABSENT;
    start(facts);
    ASSERT_TRUE(stop_peer(bus, peers->device_info()));
    ASSERT_TRUE(mdns_sd_manager_setup());
    const std::string fallback = "PRODUCT_SHORTNAME - 02F1D7CD0000";
    EXPECT_STREQ(mdns_sd_manager_get_friendlyname(), fallback.c_str());
    /* No device-type entry while the category is unknown. */
    const std::string untyped = fallback + "\n_http._tcp\n80\n\n" + fallback + "\n_https._tcp\n443\n\n";
    EXPECT_EQ(read_file(SERVICES), untyped);

    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(peers->device_info().start(&error)) << error->message;
    // A reload picks up the category, which adds the device-type entry, but leaves the fallback
    // name in place.
    mdns_sd_manager_reload();
    EXPECT_EQ(read_file(SERVICES), without_rtsp(fallback));

    /* The next set-up generates the name from the device's identity. */
    mdns_sd_manager_teardown();
    // Both layers are restarted, so the generated name must come from what a fresh set-up finds,
    // and it then replaces the fallback in the file too.
    mdns_sd_storage_teardown();
    ASSERT_TRUE(mdns_sd_storage_setup());
    ASSERT_TRUE(mdns_sd_manager_setup());
    EXPECT_STREQ(mdns_sd_manager_get_friendlyname(), "Q1656-LE - B8A44F000001");
    EXPECT_EQ(read_file(CONF_FILE), "Enabled=yes\nFriendlyName=Q1656-LE - B8A44F000001\n");
    EXPECT_EQ(read_file(SERVICES), without_rtsp("Q1656-LE - B8A44F000001"));
}

namespace {

/* The services that run as service control's service manager sees them. */
std::vector<std::string> running(const FakePeer &pks)
{
    g_autoptr(GVariant) reply = pks.mock_call(PKS_PATH, "Running", nullptr, nullptr);
    std::vector<std::string> names;
    if (reply == nullptr)
        return {"<no answer>"};
    g_autofree const gchar **strv = nullptr;
    g_variant_get(reply, "(^a&s)", &strv);
    for (const gchar **n = strv; n && *n; n++)
        names.emplace_back(*n);
    return names;
}

struct OutageCase {
    const char *label;
    void (*change)();
    const char *name;
    const char *mac;
};

void PrintTo(const OutageCase &c, std::ostream *os)
{
    *os << c.label;
}

class ManagerBusOutage : public ManagerBus, public ::testing::WithParamInterface<OutageCase> {};

} // namespace

TEST_P(ManagerBusOutage, change_during_a_service_control_outage_is_reloaded_once_it_is_back)
{
    const OutageCase &c = GetParam();
    DeviceFacts facts;
    facts.streamer = StreamerKind::ABSENT;
    start(facts);
    ASSERT_TRUE(mdns_sd_manager_setup());
    ASSERT_EQ(peers->pks_calls(), START);

    ASSERT_TRUE(stop_peer(bus, peers->pks()));
    log.clear();
    c.change();
    const std::string changed = without_rtsp(c.name, c.mac);
    EXPECT_EQ(read_services_file(SERVICES), changed);
    const auto lines = log.plugin_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message.rfind("[MDNS-SD] Failed to reload service 'mdnsd': ", 0), 0u) << lines[0].message;
    EXPECT_EQ(lines[1].message.rfind("[MDNS-SD] Failed to reload service 'mdns-responder-posix': ", 0), 0u)
        << lines[1].message;

    /* Back (a fresh process with an empty call record): the reload comes with only the main loop
     * running, and once. */
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(peers->pks().start(&error)) << error->message;
    ASSERT_TRUE(pks_calls_reach(RELOAD.size()));
    run_until([] { return false; }, 300);
    EXPECT_EQ(peers->pks_calls(), RELOAD);
    EXPECT_EQ(read_services_file(SERVICES), changed);

    peers->pks().clear_calls(PKS_PATH);
    mdns_sd_manager_reload();
    EXPECT_EQ(peers->pks_calls(), RELOAD);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ManagerBusOutage,
    ::testing::Values(OutageCase{"rename", [] { ASSERT_TRUE(mdns_sd_manager_set_friendlyname("Hall", nullptr)); },
                                 "Hall", "020000123456"},
                      OutageCase{"mac_change",
                                 [] {
                                     fake_ifx::set_mac_address("02:00:00:65:43:21");
                                     mdns_sd_manager_reload();
                                 },
                                 "Q1656-LE - B8A44F000001", "020000654321"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(ManagerBus, new_life_with_a_streamer_reloads_the_responder_left_running_after_its_start)
{
    start();
    ASSERT_TRUE(mdns_sd_manager_setup());
    ASSERT_TRUE(pks_calls_reach(START_THEN_RELOAD.size()));
    EXPECT_EQ(read_services_file(SERVICES), announcement("Q1656-LE - B8A44F000001"));
    /* The responder keeps running across the plug-in's lives. */
    mdns_sd_manager_teardown();
    mdns_sd_storage_teardown();
    EXPECT_EQ(running(peers->pks()), (std::vector<std::string>{"mdns-responder-posix", "mdnsd"}));

    fake_ifx::set_mac_address("02:00:00:65:43:21");
    peers->pks().clear_calls(PKS_PATH);
    ASSERT_TRUE(mdns_sd_storage_setup());
    ASSERT_TRUE(mdns_sd_manager_setup());
    pks_calls_reach(START_THEN_RELOAD.size());
    run_until([] { return false; }, 300);
    /* The starts change nothing for services that run: the reload makes them read the new file. */
    EXPECT_EQ(peers->pks_calls(), START_THEN_RELOAD);
    EXPECT_EQ(read_services_file(SERVICES), announcement("Q1656-LE - B8A44F000001", "020000654321"));
    EXPECT_EQ(log.plugin_lines(), std::vector<LogLine>{});
}

TEST_F(ManagerBus, streamer_wait_ending_in_a_service_control_outage_starts_and_reloads_once_it_is_back)
{
    start();
    ASSERT_TRUE(stop_peer(bus, peers->pks()));
    ASSERT_TRUE(mdns_sd_manager_setup());
    ASSERT_TRUE(run_until([&] { return log.plugin_lines().size() >= 2; }, 20000));
    const auto lines = log.plugin_lines();
    EXPECT_EQ(lines[0].message.rfind("[MDNS-SD] Failed to start service 'mdnsd': ", 0), 0u) << lines[0].message;
    EXPECT_EQ(lines[1].message.rfind("[MDNS-SD] Failed to start service 'mdns-responder-posix': ", 0), 0u)
        << lines[1].message;

    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(peers->pks().start(&error)) << error->message;
    ASSERT_TRUE(pks_calls_reach(START_THEN_RELOAD.size()));
    run_until([] { return false; }, 300);
    EXPECT_EQ(peers->pks_calls(), START_THEN_RELOAD);
}
