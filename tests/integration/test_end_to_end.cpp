/* A management client renames the device through the control interface of the built plug-in,
 * loaded by netservices-host on a private bus with the device's peers. */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <mutex>

#include "host_process.h"
#include "rel_device.h"

using namespace mdns_sd::test;

namespace {

/* Every message the client receives, in arrival order: signals and replies alike. */
struct Inbox {
    // GDBus runs filters on its worker thread while the test drains the inbox from its own, so
    // both sides take the mutex. Outgoing messages are skipped. The inbox keeps a reference of its
    // own; returning the message unchanged lets GDBus go on to deliver it, without which a pending
    // call would not see its reply.
    static GDBusMessage *filter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer self)
    {
        if (incoming) {
            auto *inbox = static_cast<Inbox *>(self);
            std::lock_guard<std::mutex> lock(inbox->mutex);
            inbox->messages.push_back(mdns_sd::ObjectPtr<GDBusMessage>(G_DBUS_MESSAGE(g_object_ref(message))));
        }
        return message;
    }
    // Hands over what has arrived since the last call and leaves the vector empty, so a caller
    // that polls counts no message twice.
    std::vector<mdns_sd::ObjectPtr<GDBusMessage>> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(messages);
    }
    std::mutex mutex;
    std::vector<mdns_sd::ObjectPtr<GDBusMessage>> messages;
};

void ignore_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *, gpointer) {}

/* The MAC comes from this machine's active interface: check its form, then mask it. */
std::string mask_mac(std::string text)
{
    // Masks the first MAC found. "macaddress=" is 11 characters long, so the value starts 11 past
    // the match. The value 0A1B2C3D4E5F is replaced by the placeholder; lowercase digits, or fewer
    // than 12 characters before the text ends, give the "not a MAC" form, which fails the
    // comparison and shows what was there.
    size_t at = text.find("macaddress=");
    if (at == std::string::npos)
        return text;
    at += 11;
    std::string mac = text.substr(at, 12);
    bool hex = mac.size() == 12 && mac.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    return text.replace(at, 12, hex ? "<MAC>" : "<not a MAC: " + mac + ">");
}

std::string printed(GVariant *v)
{
    // TRUE asks for type annotations: the expected signal texts rely on them for the empty array,
    // printed as @as [].
    g_autofree gchar *text = g_variant_print(v, TRUE);
    return text;
}

} // namespace

TEST(EndToEnd, set_friendly_name_reaches_both_files_the_responder_and_both_interfaces)
{
    const std::string initial = "Enabled=yes\nFriendlyName=Entrance\n";
    ASSERT_TRUE(prepare_device_files(&initial));
    SimDevice device;
    ASSERT_TRUE(device.start());
    HostProcess host;
    ASSERT_TRUE(host.start({plugin_path()}, nullptr));
    ASSERT_TRUE(host.wait_for_line("ready", true)) << host.err_text();

    const std::string services = run_dir() + "/services.txt";
    FakePeer *pks = device.peer(PKS_BUS_NAME);
    ASSERT_NE(pks, nullptr);
    /* The responder starts once the streaming service is up, and reads the file of this life. */
    ASSERT_TRUE(run_until([&] { return pks->call_summary(PKS_PATH).size() >= 4; }, 15000)) << host.err_text();
    EXPECT_EQ(pks->call_summary(PKS_PATH), (std::vector<std::string>{"StartService mdnsd", "StartService mdns-responder-posix",
                                                                     "ReloadService mdnsd", "ReloadService mdns-responder-posix"}));
    EXPECT_EQ(read_services_file(services).rfind("Entrance\n_http._tcp\n80\n\n", 0), 0u) << read_file(services);
    pks->clear_calls(PKS_PATH);

    GDBusConnection *client = device.client();
    g_dbus_connection_signal_subscribe(client, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, ignore_signal, nullptr, nullptr);
    Inbox inbox;
    guint filter = g_dbus_connection_add_filter(client, &Inbox::filter, &inbox, nullptr);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = device.call(CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, "SetFriendlyName",
                                            g_variant_new("(s)", "Lobby"), &error);
    ASSERT_NE(reply, nullptr) << error->message;
    EXPECT_STREQ(g_variant_get_type_string(reply), "()");

    /* The control interface's signal leaves before its reply (same connection, so the client sees
     * that order); the legacy one leaves on the legacy interface's own connection. */
    g_autoptr(GError) owner_error = nullptr;
    g_autoptr(GVariant) owner = device.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "GetNameOwner", g_variant_new("(s)", CONTROL_NAME), &owner_error);
    ASSERT_NE(owner, nullptr) << owner_error->message;
    const gchar *control_owner = nullptr;
    g_variant_get(owner, "(&s)", &control_owner);
    std::vector<std::string> seen;
    auto collect = [&] {
        for (auto &m : inbox.take()) {
            GDBusMessageType type = g_dbus_message_get_message_type(m.get());
            if (type == G_DBUS_MESSAGE_TYPE_SIGNAL && g_strcmp0(g_dbus_message_get_member(m.get()), "PropertiesChanged") == 0)
                seen.push_back(std::string(g_dbus_message_get_path(m.get())) + " " +
                               printed(g_dbus_message_get_body(m.get())));
            else if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN && g_strcmp0(g_dbus_message_get_sender(m.get()), control_owner) == 0)
                seen.push_back("reply");
        }
        return seen.size() >= 3;
    };
    EXPECT_TRUE(run_until(collect, 5000));
    g_dbus_connection_remove_filter(client, filter);
    const std::string control_signal = "/com/vesk/MDNSSD ('com.vesk.MDNSSD', {'FriendlyName': <'Lobby'>}, @as [])";
    const std::string legacy_signal =
        "/com/vesk/MDNSSD/Legacy ('com.vesk.Configuration.Legacy', {'FriendlyName': <b'Lobby'>}, @as [])";
    ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
    auto at = [&](const std::string &s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
    EXPECT_LT(at(control_signal), at("reply")) << ::testing::PrintToString(seen);
    EXPECT_LT(at(legacy_signal), 3) << ::testing::PrintToString(seen);

    EXPECT_EQ(read_file(config_file()), "Enabled=yes\nFriendlyName=Lobby\n");
    EXPECT_EQ(mask_mac(read_services_file(services)),
              "Lobby\n_http._tcp\n80\n\n"
              "Lobby\n_https._tcp\n443\n\n"
              "Lobby\n_vesk-video._tcp\n80\nmacaddress=<MAC>\n\n"
              "Lobby H.264\n_rtsp._tcp\n554\npath=vesk-media/media.amp?videocodec=h264\n\n");
    EXPECT_EQ(pks->call_summary(PKS_PATH),
              (std::vector<std::string>{"ReloadService mdnsd", "ReloadService mdns-responder-posix"}));

    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0) << host.err_text();
}
