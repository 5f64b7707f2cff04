/* The built plug-in under the development host when its bus connections are dropped under it:
 * a message that GLib's parser refuses closes the connection that receives it. Every
 * connection of the process comes back by itself and the host keeps running. */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "bus_poison.h"
#include "host_process.h"
#include "rel_device.h"

using namespace mdns_sd::test;

namespace {

const std::string CONFIG_TEXT = "Enabled=yes\nFriendlyName=Hall camera\n";

/* GLib's complaints in the host's output, less those a refused message is expected to give:
 * GLib's own warning about the message, and, when the message reaches a connection between its
 * Hello and the end of its set-up, a check that GLib's worker thread fails on that half-made
 * connection (seen under load; no code of the plug-in is on that thread's stack). */
std::vector<std::string> unexpected_complaints(const HostProcess &host)
{
    const char *expected[] = {"warning: GLib-GIO: Error decoding D-Bus message",
                              "critical: GLib-GIO: check_unclosed: assertion 'flags & FLAG_INITIALIZED' failed"};
    std::vector<std::string> found;
    for (const auto &l : host.err_lines()) {
        bool complaint = l.rfind("critical: ", 0) == 0 || l.rfind("fatal: ", 0) == 0 || l.rfind("warning: GLib", 0) == 0;
        bool known = std::any_of(std::begin(expected), std::end(expected),
                                 [&](const char *e) { return l.rfind(e, 0) == 0; });
        if (complaint && !known)
            found.push_back(l);
    }
    return found;
}

/* Both interfaces answer, a control method succeeds, and each name is owned by a live
 * connection of the host that is not one of @dropped. */
::testing::AssertionResult answering(SimDevice &device, GPid host_pid, const std::set<std::string> &dropped,
                                     const char *new_name)
{
    for (bool legacy : {false, true}) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) v = device.get_property(legacy, "FriendlyName", &error);
        if (!v)
            return ::testing::AssertionFailure() << (legacy ? "legacy" : "control") << ": " << error->message;
        const char *name = legacy ? LEGACY_NAME : CONTROL_NAME;
        std::string owner = owner_of(device.client(), name);
        if (owner.empty() || dropped.count(owner))
            return ::testing::AssertionFailure() << name << " owned by " << (owner.empty() ? "nobody" : owner);
        auto live = connections_of(device.client(), host_pid);
        if (std::find(live.begin(), live.end(), owner) == live.end())
            return ::testing::AssertionFailure() << name << " owner " << owner << " is not the host's";
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = device.call(CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, "SetFriendlyName",
                                            g_variant_new("(s)", new_name), &error);
    if (!reply)
        return ::testing::AssertionFailure() << "SetFriendlyName: " << error->message;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult answering_within(SimDevice &device, GPid host_pid, const std::set<std::string> &dropped,
                                            const char *new_name, int timeout_ms)
{
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    ::testing::AssertionResult last = ::testing::AssertionFailure() << "not tried";
    while (g_get_monotonic_time() < deadline) {
        last = answering(device, host_pid, dropped, new_name);
        if (last)
            return last;
        g_usleep(100 * 1000);
    }
    return last;
}

class BusRecovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(prepare_device_files(&CONFIG_TEXT));
        ASSERT_TRUE(device.start());
        ASSERT_TRUE(host.start({plugin_path()}, nullptr));
        ASSERT_TRUE(host.wait_for_line("ready", true)) << host.err_text();
        /* One control call first, so that the authorisation library's connection exists. */
        ASSERT_TRUE(answering(device, host.pid(), {}, "Porch")) << host.err_text();
    }
    void TearDown() override
    {
        host.signal(SIGTERM);
        EXPECT_EQ(host.wait_exit(), 0) << host.err_text();
        EXPECT_EQ(unexpected_complaints(host), std::vector<std::string>{}) << host.err_text();
    }
    SimDevice device;
    HostProcess host;
};

} // namespace

TEST_F(BusRecovery, poison_to_every_connection_of_the_process_is_recovered_from_within_15_s)
{
    auto before = connections_of(device.client(), host.pid());
    /* The two interfaces, the outgoing calls and the authorisation library at least. */
    ASSERT_GE(before.size(), 4u) << host.err_text();
    const std::string control_owner = owner_of(device.client(), CONTROL_NAME);
    const std::string legacy_owner = owner_of(device.client(), LEGACY_NAME);
    ASSERT_NE(std::find(before.begin(), before.end(), control_owner), before.end());
    ASSERT_NE(std::find(before.begin(), before.end(), legacy_owner), before.end());

    const size_t pks_before = device.peer(PKS_BUS_NAME)->call_summary(PKS_PATH).size();
    for (const auto &name : before) {
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(send_poison(device.client(), name, &error)) << error->message;
    }
    ASSERT_TRUE(host.wait_for_line("not ready", true)) << host.err_text();
    const std::set<std::string> dropped(before.begin(), before.end());
    EXPECT_TRUE(answering_within(device, host.pid(), dropped, "Yard", 15000)) << host.err_text();

    /* Every old connection is gone from the bus: their sockets were closed. */
    auto after = connections_of(device.client(), host.pid());
    for (const auto &name : before)
        EXPECT_EQ(std::find(after.begin(), after.end(), name), after.end()) << name << " still on the bus";
    /* The rename went through the authorisation library and reached the service control. */
    EXPECT_GT(device.peer(PKS_BUS_NAME)->call_summary(PKS_PATH).size(), pks_before);
    EXPECT_EQ(read_file(config_file()), "Enabled=yes\nFriendlyName=Yard\n");
    EXPECT_EQ(host.wait_exit(0), -1) << "the host ended";

    /* One line when a connection is lost and one when it is back, per interface. */
    for (const char *name : {CONTROL_NAME, LEGACY_NAME}) {
        const std::string lost = std::string("error: [MDNS-SD] Failed to connect to the D-Bus system bus for ") + name;
        const std::string back = std::string("info: [MDNS-SD] Reconnected to the D-Bus system bus for ") + name;
        EXPECT_TRUE(host.wait_for_line(back)) << host.err_text();
        EXPECT_EQ(std::count(host.err_lines().begin(), host.err_lines().end(), lost), 1) << host.err_text();
        EXPECT_EQ(std::count(host.err_lines().begin(), host.err_lines().end(), back), 1) << host.err_text();
    }
    /* The host said so: set up, ready, not ready while a name was away, ready again. */
    host.wait_for_line("(nothing)", true, 300);
    ASSERT_GE(host.out_lines().size(), 2u);
    EXPECT_EQ(host.out_lines().front(), "set up");
    EXPECT_EQ(host.out_lines()[1], "ready");
    EXPECT_EQ(host.out_lines().back(), "ready");
}

TEST_F(BusRecovery, a_thousand_random_messages_with_the_poison_among_them_leave_both_interfaces_answering)
{
    std::mt19937 random(20261224);
    const char *paths[] = {"/", CONTROL_PATH, LEGACY_PATH, "/com/vesk/MDNSSD/Other"};
    const char *interfaces[] = {CONTROL_IFACE, LEGACY_IFACE, "org.freedesktop.DBus.Properties",
                                "org.freedesktop.DBus.Introspectable", "com.vesk.Unknown"};
    const char *members[] = {"Get", "GetAll", "Set", "Introspect", "Sync", "Frob", "PropertiesChanged", "Poison"};
    auto pick = [&](auto &table) { return table[random() % std::size(table)]; };
    auto body = [&]() -> GVariant * {
        switch (random() % 7) {
        case 0: return nullptr;
        case 1: return g_variant_new("(s)", "x");
        case 2: return g_variant_new("(ss)", LEGACY_IFACE, "FriendlyName");
        case 3: return g_variant_new("(u)", guint32(random()));
        case 4: return g_variant_new("(ssv)", LEGACY_IFACE, "Bogus", g_variant_new_int32(1));
        case 5: return g_variant_new("(ay)", nullptr);
        default: return g_variant_new("(a{sv})", nullptr);
        }
    };

    std::set<std::string> poisoned;
    int poisons = 0;
    for (int i = 0; i < 1000; i++) {
        auto targets = connections_of(device.client(), host.pid());
        if (i % 25 == 0) {
            targets.push_back(CONTROL_NAME);
            targets.push_back(LEGACY_NAME);
        }
        if (targets.empty())
            continue;
        const std::string dest = targets[random() % targets.size()];
        g_autoptr(GError) error = nullptr;
        if (random() % 40 == 0) {
            if (dest[0] == ':')
                poisoned.insert(dest);
            ASSERT_TRUE(send_poison(device.client(), dest, &error)) << error->message;
            poisons++;
            continue;
        }
        bool call = random() % 2;
        g_autoptr(GDBusMessage) m =
            call ? g_dbus_message_new_method_call(dest.c_str(), pick(paths), pick(interfaces), pick(members))
                 : g_dbus_message_new_signal(pick(paths), pick(interfaces), pick(members));
        if (!call)
            g_dbus_message_set_destination(m, dest.c_str());
        else
            g_dbus_message_set_flags(m, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        if (GVariant *b = body())
            g_dbus_message_set_body(m, b);
        ASSERT_TRUE(g_dbus_connection_send_message(device.client(), m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error))
            << error->message;
        if (i % 50 == 0)
            g_dbus_connection_flush_sync(device.client(), nullptr, nullptr);
    }
    ASSERT_TRUE(g_dbus_connection_flush_sync(device.client(), nullptr, nullptr));
    EXPECT_GT(poisons, 10);
    EXPECT_TRUE(answering_within(device, host.pid(), poisoned, "Garden", 15000)) << host.err_text();
    EXPECT_EQ(host.wait_exit(0), -1) << "the host ended";
}

namespace {

::testing::AssertionResult control_call(SimDevice &device, const char *method)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = device.call(CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, method, nullptr, &error);
    if (!reply)
        return ::testing::AssertionFailure() << method << ": " << error->message;
    return ::testing::AssertionSuccess();
}

bool wait_until(const std::function<bool()> &done, int timeout_ms)
{
    for (int waited = 0; !done(); waited += 50) {
        if (waited >= timeout_ms)
            return false;
        g_usleep(50000);
    }
    return true;
}

} // namespace

/* The watch that starts the responder again once service control returns must not stay on the
 * closed shared connection: no reload or rename in between renews it here. */
TEST_F(BusRecovery, service_control_returning_after_every_connection_was_dropped_starts_the_responder)
{
    for (const auto &name : connections_of(device.client(), host.pid())) {
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(send_poison(device.client(), name, &error)) << error->message;
    }
    for (const char *name : {CONTROL_NAME, LEGACY_NAME})
        ASSERT_TRUE(host.wait_for_line(std::string("info: [MDNS-SD] Reconnected to the D-Bus system bus for ") + name,
                                       false, 15000))
            << host.err_text();

    FakePeer *pks = device.peer(PKS_BUS_NAME);
    ASSERT_NE(pks, nullptr);
    pks->stop();
    ASSERT_TRUE(wait_until([&] { return !name_has_owner(device.client(), PKS_BUS_NAME); }, 10000));
    /* Both fail while service control is away, so the start is owed. */
    ASSERT_TRUE(control_call(device, "Disable"));
    ASSERT_TRUE(control_call(device, "Enable"));
    const std::string absent = "PolicyKitSystem StartService error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: "
                               "The name com.vesk.PolicyKitSystem was not provided by any .service files";
    ASSERT_TRUE(host.wait_for_line("error: [MDNS-SD] Failed to start service 'mdns-responder-posix': " + absent))
        << host.err_text();

    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(pks->start(&error)) << error->message;
    const std::vector<std::string> start = {"StartService mdnsd", "StartService mdns-responder-posix"};
    EXPECT_TRUE(wait_until([&] { return pks->call_summary(PKS_PATH) == start; }, 10000)) << host.err_text();
    EXPECT_EQ(host.wait_exit(0), -1) << "the host ended";
}
