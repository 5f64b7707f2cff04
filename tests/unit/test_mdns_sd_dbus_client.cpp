/* The system bus client: its own connection and synchronous calls with and without one. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "bus_poison.h"
#include "bus_proxy.h"
#include "emulator.h"
#include "mdns_sd_dbus_client.h"
#include "peers.h"
#include "private_bus.h"

using namespace mdns_sd::test;

namespace {

constexpr const char *BUS = "org.freedesktop.DBus";
constexpr const char *BUS_PATH = "/org/freedesktop/DBus";

/* A floating "(s)" value that reports when its storage is released. */
struct TrackedParameters {
    static void released(gpointer self) { static_cast<TrackedParameters *>(self)->freed = true; }
    GVariant *make()
    {
        // Serialised "(s)" holding "org.freedesktop.DBus": the string and its terminating zero.
        static constexpr char data[] = "org.freedesktop.DBus";
        return g_variant_new_from_data(G_VARIANT_TYPE("(s)"), data, sizeof data, TRUE, released, this);
    }
    bool freed = false;
};

TEST(DbusClientNoBus, call_without_connection_returns_the_bus_error_and_releases_floating_parameters)
{
    PrivateBus unused; /* restores the variable afterwards */
    g_autoptr(GError) bus_error = point_at_missing_bus();
    ASSERT_NE(bus_error, nullptr);

    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(mdns_sd_dbus_client_get_sync(&error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, bus_error->domain, bus_error->code));
    EXPECT_STREQ(error->message, bus_error->message);
    g_clear_error(&error);

    TrackedParameters floating;
    GVariant *p = floating.make();
    ASSERT_TRUE(g_variant_is_floating(p));
    EXPECT_EQ(mdns_sd_dbus_client_call_sync(nullptr, BUS, BUS_PATH, BUS, "GetNameOwner", p, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, bus_error->domain, bus_error->code));
    EXPECT_STREQ(error->message, bus_error->message);
    EXPECT_TRUE(floating.freed);

    // A value the caller holds stays the caller's.
    TrackedParameters owned;
    GVariant *held = g_variant_ref_sink(owned.make());
    EXPECT_EQ(mdns_sd_dbus_client_call_sync(nullptr, BUS, BUS_PATH, BUS, "GetNameOwner", held, nullptr), nullptr);
    EXPECT_FALSE(owned.freed);
    g_variant_unref(held);
    EXPECT_TRUE(owned.freed);

    EXPECT_EQ(mdns_sd_dbus_client_call_sync(nullptr, BUS, BUS_PATH, BUS, "GetId", nullptr, nullptr), nullptr);
}

class DbusClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(bus.start(&error)) << error->message;
        shared = hold_shared_connection();
    }
    PrivateBus bus;
    mdns_sd::ObjectPtr<GDBusConnection> shared;
};

TEST_F(DbusClient, the_connection_is_the_modules_own_not_the_process_shared_one)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) ours = mdns_sd_dbus_client_get_sync(&error);
    ASSERT_NE(ours, nullptr) << error->message;
    g_autoptr(GDBusConnection) glib = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    EXPECT_NE(ours, glib);
    EXPECT_NE(g_dbus_connection_get_unique_name(ours), nullptr) << "a message bus connection";
    EXPECT_FALSE(g_dbus_connection_get_exit_on_close(ours));
    mdns_sd_dbus_client_teardown();
}

TEST_F(DbusClient, calls_on_a_given_or_the_shared_connection_return_the_reply_or_the_dbus_error)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) own = bus.connect(&error);
    ASSERT_NE(own, nullptr) << error->message;
    g_autoptr(GDBusConnection) shared = mdns_sd_dbus_client_get_sync(&error);
    ASSERT_NE(shared, nullptr) << error->message;

    struct {
        const char *label;
        GDBusConnection *connection; /* nullptr: the shared one */
        const char *unique_name;
    } cases[] = {
        {"given", own, g_dbus_connection_get_unique_name(own)},
        {"shared", nullptr, g_dbus_connection_get_unique_name(shared)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // GetNameOwner of the bus's own name answers; the sender is seen by GetConnectionUnixProcessID.
        TrackedParameters floating;
        g_autoptr(GVariant) reply =
            mdns_sd_dbus_client_call_sync(c.connection, BUS, BUS_PATH, BUS, "GetNameOwner", floating.make(), &error);
        ASSERT_NE(reply, nullptr) << error->message;
        EXPECT_STREQ(g_variant_get_type_string(reply), "(s)");
        EXPECT_TRUE(floating.freed);

        g_autoptr(GVariant) pid = mdns_sd_dbus_client_call_sync(
            c.connection, BUS, BUS_PATH, BUS, "GetConnectionUnixProcessID", g_variant_new("(s)", c.unique_name),
            &error);
        ASSERT_NE(pid, nullptr) << error->message;
        guint32 value = 0;
        g_variant_get(pid, "(u)", &value);
        EXPECT_EQ(value, guint32(getpid()));

        g_autoptr(GVariant) none = mdns_sd_dbus_client_call_sync(c.connection, "com.vesk.Nobody", "/com/vesk/Nobody",
                                                                 "com.vesk.Nobody", "Ping", nullptr, &error);
        EXPECT_EQ(none, nullptr);
        EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) << error->message;
        g_clear_error(&error);
    }
}

} // namespace

/* Without the test holding the shared connection: the module's own reference decides. */
class DbusClientOwnReference : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(bus.start(&error)) << error->message;
    }
    void TearDown() override { mdns_sd_dbus_client_teardown(); }

    static std::string unique_name_of_next_call()
    {
        g_autoptr(GDBusConnection) c = mdns_sd_dbus_client_get_sync(nullptr);
        return c ? g_dbus_connection_get_unique_name(c) : "<none>";
    }
    PrivateBus bus;
};

TEST_F(DbusClientOwnReference, calls_reuse_one_connection_until_teardown)
{
    std::string first = unique_name_of_next_call();
    EXPECT_EQ(unique_name_of_next_call(), first);
    g_autoptr(GVariant) reply = mdns_sd_dbus_client_call_sync(nullptr, BUS, BUS_PATH, BUS, "GetId", nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(unique_name_of_next_call(), first);

    /* GDBus's worker thread and queued dispatches hold the connection a little longer after the
     * module lets go; wait for the last of them, or the next call may still meet it. */
    GWeakRef weak;
    {
        g_autoptr(GDBusConnection) c = mdns_sd_dbus_client_get_sync(nullptr);
        g_weak_ref_init(&weak, c);
    }
    mdns_sd_dbus_client_teardown();
    EXPECT_TRUE(run_until([&] {
        g_autoptr(GObject) still = G_OBJECT(g_weak_ref_get(&weak));
        return still == nullptr;
    })) << "teardown releases the connection";
    g_weak_ref_clear(&weak);
    EXPECT_NE(unique_name_of_next_call(), first);
}

TEST_F(DbusClientOwnReference, shared_connection_settings_are_left_to_the_host)
{
    g_autoptr(GVariant) reply = mdns_sd_dbus_client_call_sync(nullptr, BUS, BUS_PATH, BUS, "GetId", nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    g_autoptr(GDBusConnection) host = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(g_dbus_connection_get_exit_on_close(host)) << "GLib's default for the shared connection stays";
    g_autoptr(GDBusConnection) ours = mdns_sd_dbus_client_get_sync(nullptr);
    EXPECT_NE(ours, host);
}

TEST_F(DbusClientOwnReference, bus_going_away_lets_go_of_the_closed_connection_and_the_next_call_reaches_the_bus_again)
{
    /* The host's choice, as the development host makes it: stay up when the bus goes. It also
     * keeps the closed shared connection, which GLib then hands out for as long as it is held;
     * the module's calls do not depend on it. */
    auto host = hold_shared_connection();
    const std::string first = unique_name_of_next_call();
    EXPECT_NE(first, g_dbus_connection_get_unique_name(host.get()));
    bus.stop();
    ASSERT_TRUE(run_until([&] { return g_dbus_connection_is_closed(host.get()); }));
    run_until([] { return false; }, 200);

    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(bus.start(&error)) << error->message;
    g_autoptr(GVariant) reply = mdns_sd_dbus_client_call_sync(nullptr, BUS, BUS_PATH, BUS, "GetId", nullptr, &error);
    EXPECT_NE(reply, nullptr) << (error ? error->message : "");
    g_autoptr(GDBusConnection) during = mdns_sd_dbus_client_get_sync(&error);
    ASSERT_NE(during, nullptr) << error->message;
    EXPECT_FALSE(g_dbus_connection_is_closed(during));
    EXPECT_NE(during, host.get());

    /* The same connection serves the calls after, whatever the host does with its own. */
    host.reset();
    g_autoptr(GDBusConnection) after = mdns_sd_dbus_client_get_sync(&error);
    ASSERT_NE(after, nullptr) << error->message;
    EXPECT_EQ(after, during);
    EXPECT_FALSE(g_dbus_connection_is_closed(after));
}

TEST_F(DbusClientOwnReference, connection_closed_over_a_message_glib_cannot_parse_is_replaced_on_next_use)
{
    auto host = hold_shared_connection();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) sender = bus.connect(&error);
    ASSERT_NE(sender, nullptr) << error->message;
    g_autoptr(GDBusConnection) used = mdns_sd_dbus_client_get_sync(&error);
    ASSERT_NE(used, nullptr) << error->message;
    const std::string first = g_dbus_connection_get_unique_name(used);
    ASSERT_TRUE(g_dbus_connection_emit_signal(
        sender, first.c_str(), "/x", "com.test.X", "Poison",
        g_variant_new_parsed("([([uint32 1],), (@au [],)], uint64 18446744073709551615, @au [])"), &error))
        << error->message;
    ASSERT_TRUE(run_until([&] { return g_dbus_connection_is_closed(used); }));
    EXPECT_FALSE(g_dbus_connection_is_closed(host.get())) << "the host's shared connection is not the module's";
    g_autoptr(GVariant) reply = mdns_sd_dbus_client_call_sync(nullptr, BUS, BUS_PATH, BUS, "GetId", nullptr, &error);
    EXPECT_NE(reply, nullptr) << (error ? error->message : "");
    EXPECT_NE(unique_name_of_next_call(), first);
}

/* A host that never took the shared connection itself: a bus loss must not end it. GLib gives a
 * shared connection exit-on-close when it makes it, whoever asked first. */
TEST(DbusClientHost, a_bus_loss_does_not_end_a_host_that_never_took_the_shared_connection)
{
    GTEST_FLAG_SET(death_test_style, threadsafe_death_test_style());
    EXPECT_EXIT(
        {
            const int code = [] {
                PrivateBus bus;
                if (!bus.start(nullptr))
                    return 2;
                g_autoptr(GVariant) reply =
                    mdns_sd_dbus_client_call_sync(nullptr, BUS, BUS_PATH, BUS, "GetId", nullptr, nullptr);
                if (!reply)
                    return 3;
                bus.stop();
                run_until([] { return false; }, 500);
                mdns_sd_dbus_client_teardown();
                return 0;
            }();
            _exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

/* Also while the host keeps a closed shared connection: teardown leaves nothing of the module's
 * connection on the bus. */
TEST_F(DbusClientOwnReference, teardown_takes_the_connection_of_its_own_off_the_bus)
{
    auto host = hold_shared_connection();
    g_autoptr(GError) error = nullptr;
    mdns_sd::ObjectPtr<GDBusConnection> watcher(bus.connect(&error));
    ASSERT_TRUE(watcher) << error->message;
    ASSERT_TRUE(send_poison(watcher.get(), g_dbus_connection_get_unique_name(host.get()), &error)) << error->message;
    ASSERT_TRUE(run_until([&] { return g_dbus_connection_is_closed(host.get()); }));
    const std::string own = unique_name_of_next_call();
    ASSERT_NE(own, "<none>");
    ASSERT_TRUE(name_has_owner(watcher.get(), own.c_str()));
    mdns_sd_dbus_client_teardown();
    EXPECT_TRUE(run_until([&] { return !name_has_owner(watcher.get(), own.c_str()); }, 2000))
        << own << " is still on the bus";
}

/* A bus that takes the connection and never completes it, or refuses or drops it: the first
 * call waits for it at most 2 s, the calls after it fail at once, and once the bus behaves the
 * connection made again in the background serves the calls. */
class DbusClientMisbehavingBus : public ::testing::TestWithParam<BusProxy::Mode> {};

TEST_P(DbusClientMisbehavingBus, one_wait_of_at_most_2_s_then_calls_fail_at_once_until_the_bus_is_back)
{
    PrivateBus bus;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(bus.start(&error)) << error->message;
    BusProxy proxy(bus.address());
    ASSERT_TRUE(proxy.start(GetParam(), &error)) << error->message;
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", proxy.address().c_str(), TRUE);

    gint64 t0 = g_get_monotonic_time();
    EXPECT_EQ(mdns_sd_dbus_client_call_sync(nullptr, BUS, BUS_PATH, BUS, "GetId", nullptr, &error), nullptr);
    const gint64 first_ms = (g_get_monotonic_time() - t0) / 1000;
    EXPECT_NE(error, nullptr);
    g_clear_error(&error);
    EXPECT_LE(first_ms, 2500);

    t0 = g_get_monotonic_time();
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(mdns_sd_dbus_client_call_sync(nullptr, BUS, BUS_PATH, BUS, "GetId", nullptr, &error), nullptr);
        EXPECT_NE(error, nullptr);
        g_clear_error(&error);
    }
    EXPECT_LE((g_get_monotonic_time() - t0) / 1000, 100) << "the calls after the wait did not fail at once";

    proxy.set_mode(BusProxy::Mode::FORWARD);
    g_autoptr(GVariant) reply = nullptr;
    EXPECT_TRUE(run_until(
        [&] {
            reply = mdns_sd_dbus_client_call_sync(nullptr, BUS, BUS_PATH, BUS, "GetId", nullptr, nullptr);
            return reply != nullptr;
        },
        10000));
    mdns_sd_dbus_client_teardown();
}

INSTANTIATE_TEST_SUITE_P(Modes, DbusClientMisbehavingBus,
                         ::testing::Values(BusProxy::Mode::STALL, BusProxy::Mode::REFUSE, BusProxy::Mode::AUTH_ONLY,
                                           BusProxy::Mode::NO_HELLO, BusProxy::Mode::DROP),
                         [](const ::testing::TestParamInfo<BusProxy::Mode> &info) {
                             return std::string(bus_proxy_mode_name(info.param));
                         });
