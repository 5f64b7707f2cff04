/* The built plug-in under the development host when the bus stalls, refuses, half answers or
 * drops its clients: the host's loop keeps answering its timer, a teardown returns at once, and
 * once the bus behaves again the plug-in is ready and does what the outage made it skip. The
 * host reaches the bus through a BusProxy; the test's own client and the peers reach it
 * directly. */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "bus_poison.h"
#include "bus_proxy.h"
#include "host_process.h"
#include "rel_device.h"

using namespace mdns_sd::test;
using Mode = BusProxy::Mode;

namespace {

const std::string CONFIG_TEXT = "Enabled=yes\nFriendlyName=Hall camera\n";
constexpr int HEARTBEAT_MS = 50;
/* The longest the plug-in may hold the host's loop waiting for a connection (2 s), with room
 * for a loaded machine. */
constexpr gint64 HOLD_BOUND_MS = 2500;

gint64 now_ms()
{
    return g_get_monotonic_time() / 1000;
}

/* The longest the host's loop went without its heartbeat since @since_ms, counting the time
 * since the last beat (a loop held now shows too). */
gint64 longest_hold_ms(const HostProcess &host, gint64 since_ms)
{
    gint64 last = since_ms, longest = 0;
    for (const auto &line : host.err_lines()) {
        gint64 t = 0;
        if (sscanf(line.c_str(), "heartbeat %" G_GINT64_FORMAT, &t) != 1 || t / 1000 < since_ms)
            continue;
        longest = std::max(longest, t / 1000 - last);
        last = t / 1000;
    }
    return std::max(longest, now_ms() - last);
}

/* Reads the host's output for @ms. */
void pump_for(HostProcess &host, int ms)
{
    host.wait_for_line("(no such line)", true, ms);
}

bool pks_saw(SimDevice &device, const std::string &call, size_t after = 0)
{
    FakePeer *pks = device.peer(PKS_BUS_NAME);
    if (!pks)
        return false;
    auto calls = pks->call_summary(PKS_PATH);
    return std::find(calls.begin() + std::min(after, calls.size()), calls.end(), call) != calls.end();
}

bool eventually(const std::function<bool()> &done, int timeout_ms)
{
    gint64 deadline = now_ms() + timeout_ms;
    while (!done()) {
        if (now_ms() >= deadline)
            return false;
        g_usleep(50 * 1000);
    }
    return true;
}

class BusStall : public ::testing::Test {
protected:
    void start_device(PeerSet peers = {})
    {
        ASSERT_TRUE(prepare_device_files(&CONFIG_TEXT));
        device = std::make_unique<SimDevice>(peers);
        ASSERT_TRUE(device->start());
        proxy = std::make_unique<BusProxy>(device->bus().address());
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(proxy->start(Mode::FORWARD, &error)) << error->message;
    }
    /* The host, on the proxy; its start-up probe of the bus is the proxy's first connection. */
    void start_host(const char *context, Mode after_probe = Mode::FORWARD)
    {
        if (after_probe != Mode::FORWARD)
            proxy->switch_after(1, after_probe);
        host.set_env("DBUS_SYSTEM_BUS_ADDRESS", proxy->address());
        /* The thread sanitizer sleeps a second at exit of its own; the teardown is timed without it. */
        if (const char *tsan = g_getenv("TSAN_OPTIONS"))
            host.set_env("TSAN_OPTIONS", std::string(tsan) + ":atexit_sleep_ms=0");
        started_ms = now_ms();
        ASSERT_TRUE(host.start({"--heartbeat", std::to_string(HEARTBEAT_MS), "--context", context, plugin_path()},
                               nullptr));
    }
    /* The host ready and its set-up over (the responder started after the wait for the
     * streaming service): no call of the design is out when the bus misbehaves. */
    void start_settled_host(const char *context)
    {
        start_device();
        start_host(context);
        ASSERT_TRUE(host.wait_for_line("ready", true, 10000)) << host.err_text();
        ASSERT_TRUE(eventually([&] { return pks_saw(*device, "StartService mdns-responder-posix"); }, 10000))
            << host.err_text();
        pump_for(host, 200);
    }
    void TearDown() override
    {
        if (device)
            kill(device->bus().pid(), SIGCONT);
        if (proxy)
            proxy->set_mode(Mode::FORWARD);
        if (host.pid() == 0)
            return;
        host.signal(SIGTERM);
        EXPECT_EQ(host.wait_exit(5000), 0) << host.err_text();
        for (const auto &line : host.err_lines()) {
            EXPECT_EQ(line.find("AddressSanitizer"), std::string::npos) << line;
            EXPECT_EQ(line.find("runtime error"), std::string::npos) << line;
            EXPECT_NE(line.rfind("critical: ", 0), 0u) << line;
        }
    }
    std::unique_ptr<SimDevice> device;
    std::unique_ptr<BusProxy> proxy;
    HostProcess host;
    gint64 started_ms = 0;
};

struct Case {
    Mode mode;
    const char *context;
};

constexpr const char *CONTEXTS[] = {"default", "own", "other-thread"};

/* A context mode as a test name may hold it. */
std::string underscored(std::string context)
{
    std::replace(context.begin(), context.end(), '-', '_');
    return context;
}

std::string context_name(const ::testing::TestParamInfo<const char *> &info)
{
    return underscored(info.param);
}

std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    return std::string(bus_proxy_mode_name(info.param.mode)) + "_" + underscored(info.param.context);
}

const Case MODES[] = {
    {Mode::STALL, "default"},     {Mode::REFUSE, "default"}, {Mode::AUTH_ONLY, "default"},
    {Mode::NO_HELLO, "default"},  {Mode::DROP, "default"},   {Mode::STALL, "own"},
    {Mode::STALL, "other-thread"}, {Mode::NO_HELLO, "own"},  {Mode::AUTH_ONLY, "other-thread"},
};

class SetUpOnMisbehavingBus : public BusStall, public ::testing::WithParamInterface<Case> {};
class ReloadOnMisbehavingBus : public BusStall, public ::testing::WithParamInterface<Case> {};
class TeardownOnStoppedBus : public BusStall, public ::testing::WithParamInterface<const char *> {};
class HostStartOnSilentBus : public BusStall, public ::testing::WithParamInterface<Mode> {};

/* The host gives up on a bus that does not answer its start-up probe after 5 s. */
constexpr gint64 PROBE_BOUND_MS = 5000;
constexpr gint64 PROBE_MARGIN_MS = 2000;

} // namespace

/* Set-up and a reload while every new connection meets the mode: neither holds the loop past
 * the bound, and once the bus forwards again the plug-in is ready and starts the responder. */
TEST_P(SetUpOnMisbehavingBus, holds_the_loop_within_the_bound_and_is_ready_once_the_bus_is_back)
{
    start_device();
    start_host(GetParam().context, GetParam().mode);
    pump_for(host, 3000);
    host.signal(SIGHUP);
    pump_for(host, 3000);
    const gint64 held = longest_hold_ms(host, started_ms);
    EXPECT_LE(held, HOLD_BOUND_MS) << host.err_text();
    EXPECT_FALSE(pks_saw(*device, "StartService mdnsd")) << "the responder started through a refusing bus";

    proxy->set_mode(Mode::FORWARD);
    const gint64 back_ms = now_ms();
    EXPECT_TRUE(host.wait_for_line("ready", true, 10000)) << host.err_text();
    const gint64 ready_ms = now_ms() - back_ms;
    EXPECT_TRUE(eventually([&] { return pks_saw(*device, "StartService mdnsd"); }, 5000)) << host.err_text();
    RecordProperty("held_ms", std::to_string(held));
    RecordProperty("ready_ms", std::to_string(ready_ms));
    printf("figure: set-up %s %s held %lld ms, ready %lld ms after the bus came back\n",
           bus_proxy_mode_name(GetParam().mode), GetParam().context, (long long)held, (long long)ready_ms);
}

/* The plug-in is up; then every connection is dropped and the new ones meet the mode. The host's
 * own shared connection is renewed without holding the loop, a reload holds it within the
 * bound, and once the bus is back outgoing calls work again. */
TEST_P(ReloadOnMisbehavingBus, holds_the_loop_within_the_bound_and_calls_work_once_the_bus_is_back)
{
    start_device();
    start_host(GetParam().context);
    ASSERT_TRUE(host.wait_for_line("ready", true, 10000)) << host.err_text();
    /* The set-up's wait for the streaming service is over: nothing of the set-up is left. */
    ASSERT_TRUE(eventually([&] { return pks_saw(*device, "StartService mdnsd"); }, 10000)) << host.err_text();

    const gint64 dropped_ms = now_ms();
    proxy->set_mode(GetParam().mode);
    proxy->drop_clients();
    EXPECT_TRUE(host.wait_for_line("not ready", true, 5000)) << host.err_text();
    pump_for(host, 1500);
    const gint64 held_after_drop = longest_hold_ms(host, dropped_ms);
    EXPECT_LE(held_after_drop, gint64(1000)) << "the loop was held without a reload\n" << host.err_text();

    const gint64 reload_ms = now_ms();
    host.signal(SIGHUP);
    pump_for(host, 3000);
    const gint64 held = longest_hold_ms(host, reload_ms);
    EXPECT_LE(held, HOLD_BOUND_MS) << host.err_text();

    proxy->set_mode(Mode::FORWARD);
    const gint64 back_ms = now_ms();
    EXPECT_TRUE(host.wait_for_line_after("not ready", "ready", true, 10000)) << host.err_text();
    const gint64 ready_ms = now_ms() - back_ms;
    const size_t before = device->peer(PKS_BUS_NAME)->call_summary(PKS_PATH).size();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = device->call(CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, "SetFriendlyName",
                                             g_variant_new("(s)", "Yard"), &error);
    EXPECT_NE(reply, nullptr) << error->message << "\n" << host.err_text();
    EXPECT_TRUE(pks_saw(*device, "ReloadService mdnsd", before)) << host.err_text();
    printf("figure: reload %s %s held %lld ms (after the drop %lld ms), ready %lld ms after the bus came back\n",
           bus_proxy_mode_name(GetParam().mode), GetParam().context, (long long)held, (long long)held_after_drop,
           (long long)ready_ms);
}

INSTANTIATE_TEST_SUITE_P(Modes, SetUpOnMisbehavingBus, ::testing::ValuesIn(MODES), case_name);
INSTANTIATE_TEST_SUITE_P(Modes, ReloadOnMisbehavingBus, ::testing::ValuesIn(MODES), case_name);

/* A stopped bus daemon answers nothing: the teardown must not wait for it to give the names up.
 * Once it runs again, both names are gone with the closed connections. */
TEST_P(TeardownOnStoppedBus, returns_within_a_second_and_the_names_go_with_the_connections)
{
    start_settled_host(GetParam());
    if (HasFatalFailure())
        return;
    ASSERT_EQ(kill(device->bus().pid(), SIGSTOP), 0);
    const gint64 t0 = now_ms();
    host.signal(SIGTERM);
    const int status = host.wait_exit(60000);
    const gint64 took = now_ms() - t0;
    kill(device->bus().pid(), SIGCONT);
    EXPECT_EQ(status, 0) << host.err_text();
    EXPECT_LE(took, gint64(1000)) << host.err_text();
    for (const char *name : {CONTROL_NAME, LEGACY_NAME})
        EXPECT_TRUE(eventually([&] { return owner_of(device->client(), name).empty(); }, 5000)) << name;
    printf("figure: teardown on a stopped bus (%s) took %lld ms\n", GetParam(), (long long)took);
}

INSTANTIATE_TEST_SUITE_P(Contexts, TeardownOnStoppedBus, ::testing::ValuesIn(CONTEXTS), context_name);

/* Replies that reached the test's client, counted per test (a reply may come after its test,
 * once the host that held it exits). */
std::atomic<int> introspect_replies = 0;
std::atomic<guint> introspect_round = 0;

void on_introspect_reply(GObject *source, GAsyncResult *result, gpointer round)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply && GPOINTER_TO_UINT(round) == introspect_round)
        introspect_replies++;
}

class TeardownWithFullSocket : public BusStall, public ::testing::WithParamInterface<const char *> {};

/* The bus reads nothing more of the host's connections while the plug-in answers more than its
 * socket holds: its replies wait for room that never comes. SIGTERM still ends the host within a
 * second, and the names go with the connections. */
TEST_P(TeardownWithFullSocket, returns_within_a_second_and_the_names_go_with_the_connections)
{
    start_settled_host(GetParam());
    if (HasFatalFailure())
        return;
    proxy->set_mode(Mode::DEAF);
    /* Each introspection reply is a few kB: together several times what a socket holds. */
    constexpr int CALLS = 400;
    const guint round = ++introspect_round;
    introspect_replies = 0;
    for (int i = 0; i < CALLS; i++)
        g_dbus_connection_call(device->client(), CONTROL_NAME, CONTROL_PATH, "org.freedesktop.DBus.Introspectable",
                               "Introspect", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               on_introspect_reply, GUINT_TO_POINTER(round));
    /* Full once what waits unread in the socket stops growing; the rest waits in the host. */
    int unread = 0;
    ASSERT_TRUE(eventually(
        [&] {
            const int was = proxy->unread();
            pump_for(host, 300);
            unread = proxy->unread();
            return unread >= 64 * 1024 && unread == was;
        },
        20000))
        << "unread " << unread << "\n" << host.err_text();
    run_until([] { return false; }, 10);
    ASSERT_EQ(introspect_replies, 0) << "a reply passed a bus that reads nothing";

    const gint64 t0 = now_ms();
    host.signal(SIGTERM);
    const int status = host.wait_exit(10000);
    const gint64 took = now_ms() - t0;
    EXPECT_EQ(status, 0) << host.err_text();
    EXPECT_LE(took, gint64(1000)) << host.err_text();
    for (const char *name : {CONTROL_NAME, LEGACY_NAME})
        EXPECT_TRUE(eventually([&] { return owner_of(device->client(), name).empty(); }, 5000)) << name;
    printf("figure: teardown with %d bytes unread in the socket (%s) took %lld ms\n", unread, GetParam(),
           (long long)took);
}

INSTANTIATE_TEST_SUITE_P(Contexts, TeardownWithFullSocket, ::testing::ValuesIn(CONTEXTS), context_name);

/* The start-up probe itself meets the mode: the host exits with status 1 and says why, within the
 * bound, as it does for a refused connection. */
TEST_P(HostStartOnSilentBus, probe_gives_up_with_status_1_within_the_bound)
{
    start_device();
    proxy->set_mode(GetParam());
    start_host("default");
    const int status = host.wait_exit(int(PROBE_BOUND_MS + PROBE_MARGIN_MS));
    const gint64 took = now_ms() - started_ms;
    EXPECT_EQ(status, 1) << host.err_text();
    EXPECT_LE(took, PROBE_BOUND_MS + PROBE_MARGIN_MS);
    const std::string line = "netservices-host: cannot reach the system bus at " + proxy->address() +
                             " (DBUS_SYSTEM_BUS_ADDRESS): no answer within 5 s";
    const auto &lines = host.err_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << host.err_text();
    printf("figure: start-up probe on %s gave up after %lld ms\n", bus_proxy_mode_name(GetParam()), (long long)took);
}

INSTANTIATE_TEST_SUITE_P(Modes, HostStartOnSilentBus, ::testing::Values(Mode::STALL, Mode::AUTH_ONLY, Mode::NO_HELLO),
                         [](const ::testing::TestParamInfo<Mode> &info) {
                             return std::string(bus_proxy_mode_name(info.param));
                         });

/* The bus refuses the plug-in's first connections for 2 s, and service control comes only
 * later: both names are owned and the host says ready, and the service-control watch (renewed
 * on a connection that came late) sees service control arrive and the responder is started. */
TEST_F(BusStall, a_first_connect_refused_for_2_s_is_retried_and_the_watch_sees_service_control_arrive)
{
    PeerSet peers;
    peers.service_control = false;
    start_device(peers);
    start_host("default", Mode::REFUSE);
    pump_for(host, 2000);
    proxy->set_mode(Mode::FORWARD);
    const gint64 back_ms = now_ms();
    EXPECT_TRUE(host.wait_for_line("ready", true, 10000)) << host.err_text();
    const gint64 ready_ms = now_ms() - back_ms;
    for (const char *name : {CONTROL_NAME, LEGACY_NAME})
        EXPECT_FALSE(owner_of(device->client(), name).empty()) << name;

    pump_for(host, 1000);
    FakePeer pks(PKS_BUS_NAME, source_path("tests/fakes/pks_system.py"), "{}");
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(pks.start(&error)) << error->message;
    EXPECT_TRUE(eventually(
        [&] {
            auto calls = pks.call_summary(PKS_PATH);
            return std::find(calls.begin(), calls.end(), "StartService mdnsd") != calls.end();
        },
        5000))
        << host.err_text();
    printf("figure: first connect refused for 2 s: ready %lld ms after the bus came back\n", (long long)ready_ms);
}
