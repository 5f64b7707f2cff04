/* The built plug-in under the development host: every change, made through either interface,
 * is signalled on both objects before the reply to the call that made it, as a management
 * client receives the messages. */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "host_process.h"
#include "rel_device.h"

using namespace mdns_sd::test;

namespace {

/* What the client connection received, in the order it arrived: "control" or "legacy" for a
 * PropertiesChanged of that object, "reply" for a method reply or error. */
struct Arrivals {
    std::mutex lock;
    std::vector<std::string> seen;
};

/* Runs on GDBus's worker thread for every message, before any dispatch: the wire order. */
GDBusMessage *record_arrival(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data)
{
    if (!incoming)
        return message;
    auto *arrivals = static_cast<Arrivals *>(data);
    std::string what;
    switch (g_dbus_message_get_message_type(message)) {
    case G_DBUS_MESSAGE_TYPE_SIGNAL:
        if (g_strcmp0(g_dbus_message_get_member(message), "PropertiesChanged") == 0)
            what = g_strcmp0(g_dbus_message_get_path(message), LEGACY_PATH) == 0 ? "legacy" : "control";
        break;
    case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
    case G_DBUS_MESSAGE_TYPE_ERROR:
        what = "reply";
        break;
    default:
        break;
    }
    if (!what.empty()) {
        std::lock_guard<std::mutex> guard(arrivals->lock);
        arrivals->seen.push_back(what);
    }
    return message;
}

void ignore_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *, gpointer)
{
}

struct Change {
    const char *label;
    const char *dest, *path, *iface, *method;
    GVariant *(*params)(int round);
    bool changes; /* whether the call itself makes the change (a legacy Set only stages it) */
};

GVariant *no_params(int)
{
    return nullptr;
}

std::string round_name(int round)
{
    return "Order " + std::to_string(round);
}

const Change CHANGES[] = {
    {"Disable", CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, "Disable", no_params, true},
    {"Enable", CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, "Enable", no_params, true},
    {"SetFriendlyName", CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, "SetFriendlyName",
     [](int round) { return g_variant_new("(s)", round_name(round).c_str()); }, true},
    {"legacy Set Enabled", LEGACY_NAME, LEGACY_PATH, "org.freedesktop.DBus.Properties", "Set",
     [](int) { return g_variant_new("(ssv)", LEGACY_IFACE, "Enabled", g_variant_new_boolean(FALSE)); }, false},
    {"legacy Sync", LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "Sync", no_params, true},
    {"legacy Set FriendlyName", LEGACY_NAME, LEGACY_PATH, "org.freedesktop.DBus.Properties", "Set",
     [](int round) {
         return g_variant_new("(ssv)", LEGACY_IFACE, "FriendlyName",
                              g_variant_new_bytestring((round_name(round) + " legacy").c_str()));
     },
     false},
    {"legacy Set Enabled again", LEGACY_NAME, LEGACY_PATH, "org.freedesktop.DBus.Properties", "Set",
     [](int) { return g_variant_new("(ssv)", LEGACY_IFACE, "Enabled", g_variant_new_boolean(TRUE)); }, false},
    /* Two changes, two signals on each object. */
    {"legacy Sync of two", LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "Sync", no_params, true},
};

} // namespace

TEST(SignalOrder, both_objects_signal_every_change_before_its_reply)
{
    ASSERT_TRUE(prepare_device_files());
    SimDevice device(PeerSet{true, true, true, true, StreamerKind::ABSENT});
    ASSERT_TRUE(device.start());
    HostProcess host;
    ASSERT_TRUE(host.start({plugin_path()}, nullptr));
    ASSERT_TRUE(host.wait_for_line("ready", true)) << host.err_text();

    g_autoptr(GError) error = nullptr;
    mdns_sd::ObjectPtr<GDBusConnection> client(device.bus().connect(&error));
    ASSERT_TRUE(client) << error->message;
    guint subscription =
        g_dbus_connection_signal_subscribe(client.get(), nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                           nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, ignore_signal, nullptr, nullptr);
    /* A round trip after the subscription: its match rule is in place at the bus daemon. */
    g_autoptr(GVariant) ping = g_dbus_connection_call_sync(client.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                           "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_NE(ping, nullptr) << error->message;
    Arrivals arrivals;
    guint filter = g_dbus_connection_add_filter(client.get(), record_arrival, &arrivals, nullptr);

    constexpr int ROUNDS = 40; /* 8 calls, 6 changes a round: 240 changes */
    std::vector<std::string> expected;
    for (int round = 0; round < ROUNDS; round++) {
        for (const Change &c : CHANGES) {
            g_autoptr(GError) call_error = nullptr;
            g_autoptr(GVariant) reply =
                g_dbus_connection_call_sync(client.get(), c.dest, c.path, c.iface, c.method, c.params(round), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &call_error);
            ASSERT_NE(reply, nullptr) << c.label << ": " << call_error->message;
            const int signals = !c.changes ? 0 : g_str_equal(c.label, "legacy Sync of two") ? 2 : 1;
            for (int i = 0; i < signals; i++) {
                /* Each interface signals on its own connection, so the two may come in either
                 * order; the test compares them as a pair. */
                expected.push_back("signal");
                expected.push_back("signal");
            }
            expected.push_back("reply");
        }
    }
    g_dbus_connection_remove_filter(client.get(), filter);
    g_dbus_connection_signal_unsubscribe(client.get(), subscription);

    std::vector<std::string> seen;
    {
        std::lock_guard<std::mutex> guard(arrivals.lock);
        seen = arrivals.seen;
    }
    /* Between two replies, one control and one legacy signal per change. */
    size_t misplaced = 0;
    size_t reply_index = 0;
    std::vector<std::string> window;
    for (const auto &what : seen) {
        if (what != "reply") {
            window.push_back(what);
            continue;
        }
        const Change &c = CHANGES[reply_index % (sizeof CHANGES / sizeof CHANGES[0])];
        const size_t per_object = !c.changes ? 0 : g_str_equal(c.label, "legacy Sync of two") ? 2 : 1;
        const size_t control = size_t(std::count(window.begin(), window.end(), "control"));
        const size_t legacy = size_t(std::count(window.begin(), window.end(), "legacy"));
        if (control != per_object || legacy != per_object) {
            misplaced++;
            ADD_FAILURE() << "call " << reply_index << " (" << c.label << "): " << control << " control and " << legacy
                          << " legacy signals before its reply, expected " << per_object << " each";
        }
        window.clear();
        reply_index++;
    }
    EXPECT_EQ(reply_index, size_t(ROUNDS) * (sizeof CHANGES / sizeof CHANGES[0]));
    EXPECT_TRUE(window.empty()) << window.size() << " signals after the last reply";
    EXPECT_EQ(seen.size(), expected.size());
    EXPECT_EQ(misplaced, 0u);

    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0) << host.err_text();
}
