/* The shipped bus policy, applied alone by a private bus daemon: others may send the two
 * service names method calls, and nothing else, not even to the owners' unique names. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <unistd.h>

#include <mutex>

#include "host_process.h"
#include "mdns_sd_glib.h"
#include "private_bus.h"

using namespace mdns_sd;
using namespace mdns_sd::test;

namespace {

/* Stands in for one interface's connection: owns @name and records every message it gets. */
class Owner {
public:
    bool start(const PrivateBus &bus, const char *name, GError **error)
    {
        connection_.reset(bus.connect(error));
        if (!connection_)
            return false;
        g_dbus_connection_add_filter(connection_.get(), record, this, nullptr);
        return own_name(connection_.get(), name, error);
    }
    std::string unique_name() const { return g_dbus_connection_get_unique_name(connection_.get()); }
    /* "signal Member" or "call Member" for what others sent (not the bus daemon). */
    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    static GDBusMessage *record(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer self)
    {
        auto *owner = static_cast<Owner *>(self);
        const char *sender = g_dbus_message_get_sender(message);
        if (incoming && g_strcmp0(sender, "org.freedesktop.DBus") != 0) {
            GDBusMessageType type = g_dbus_message_get_message_type(message);
            const char *member = g_dbus_message_get_member(message);
            std::lock_guard<std::mutex> lock(owner->mutex_);
            owner->received_.push_back(std::string(type == G_DBUS_MESSAGE_TYPE_SIGNAL ? "signal " : "call ") +
                                       (member ? member : ""));
        }
        return message;
    }
    ObjectPtr<GDBusConnection> connection_;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

/* For each destination: a signal "Forged", then a call that asks for no reply. */
constexpr const char *SENDER = "import dbus, os, sys\n"
                               "from dbus import lowlevel\n"
                               "bus = dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS'])\n"
                               "for dest, iface, member in zip(*[iter(sys.argv[1:])] * 3):\n"
                               "    s = lowlevel.SignalMessage('/com/vesk/MDNSSD', iface, 'Forged')\n"
                               "    s.set_destination(dest)\n"
                               "    bus.send_message(s)\n"
                               "    c = lowlevel.MethodCallMessage(dest, '/com/vesk/MDNSSD', iface, member)\n"
                               "    c.set_no_reply(True)\n"
                               "    bus.send_message(c)\n"
                               "bus.flush()\n";

} // namespace

TEST(BusPolicySends, others_reach_the_service_names_with_method_calls_only)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "callers of a second user need root to switch to the user nobody";
    g_autofree gchar *setpriv = g_find_program_in_path("setpriv");
    if (!setpriv)
        GTEST_SKIP() << "setpriv is needed to run a caller as the user nobody";

    PrivateBus bus(PrivateBus::Options{{MDNS_SD_SHIPPED_BUS_POLICY}, true});
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(bus.start(&error)) << error->message;
    ASSERT_EQ(g_chmod(bus.dir().c_str(), 0755), 0);
    Owner control, legacy;
    ASSERT_TRUE(control.start(bus, "com.vesk.MDNSSD", &error)) << (error ? error->message : "not the owner");
    ASSERT_TRUE(legacy.start(bus, "com.vesk.MDNSSD.Legacy", &error)) << (error ? error->message : "not the owner");

    const std::vector<std::string> destinations = {
        "com.vesk.MDNSSD", "com.vesk.MDNSSD", "Ping",
        control.unique_name(), "com.vesk.MDNSSD", "Ping",
        "com.vesk.MDNSSD.Legacy", "org.freedesktop.DBus.Introspectable", "Introspect",
        legacy.unique_name(), "org.freedesktop.DBus.Introspectable", "Introspect",
    };
    struct Caller {
        const char *label;
        std::vector<std::string> prefix;
    } callers[] = {
        {"another user", {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}},
        {"root", {}},
    };
    size_t rounds = 0;
    for (const auto &caller : callers) {
        SCOPED_TRACE(caller.label);
        std::vector<std::string> argv = caller.prefix;
        argv.insert(argv.end(), {"/usr/bin/python3", "-c", SENDER});
        argv.insert(argv.end(), destinations.begin(), destinations.end());
        std::string out, err;
        ASSERT_EQ(run_command(argv, &out, &err), 0) << err;
        rounds++;
        /* The calls were sent after the signals on one connection, so once they are in, any
         * signal let through would be in too. */
        /* A wait for delivery, not a limit: under emulation on a busy machine 5 s was seen to be short. */
        ASSERT_TRUE(run_until([&] { return control.received().size() >= 2 * rounds && legacy.received().size() >= 2 * rounds; },
                              30000));
    }
    EXPECT_EQ(control.received(), (std::vector<std::string>{"call Ping", "call Ping", "call Ping", "call Ping"}));
    EXPECT_EQ(legacy.received(),
              (std::vector<std::string>{"call Introspect", "call Introspect", "call Introspect", "call Introspect"}));
}
