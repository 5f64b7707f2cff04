/* The bus layer on a real private dbus-daemon, with a real client connection. */
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "log_capture.h"
#include "mdns_sd_dbus_common.h"
#include "mdns_sd_dbus_test_env.h"
#include "bus_poison.h"
#include "bus_proxy.h"
#include "private_bus.h"

using namespace mdns_sd;
using namespace mdns_sd::test;
using namespace mdns_sd::test::dbus_env;

namespace {

constexpr const char *NAME = "com.test.A";
constexpr const char *PATH = "/com/test";

// Two interfaces on one node, so registering it takes two registrations. Other is declared in
// com.test.B alone, which lets the dispatch test ask com.test.A for a method that belongs to its
// neighbour. Value has type s, so GDBus can turn down a write of another type by itself.
constexpr const char *XML = "<node>"
                            "  <interface name='com.test.A'>"
                            "    <method name='Empty'/>"
                            "    <method name='Echo'><arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
                            "    <method name='EchoOwned'><arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
                            "    <method name='Fail'/>"
                            "    <property name='Value' type='s' access='readwrite'/>"
                            "  </interface>"
                            "  <interface name='com.test.B'><method name='Other'/></interface>"
                            "</node>";

// Log of what the three handlers below were asked to do, in order of arrival. It is a global
// because the handler signatures carry no user data; SetUp empties it, so a test sees no calls
// from the one before.
struct Handlers {
    std::vector<std::string> calls;
};
Handlers handlers;

// Method handler given to the layer. It tells its outcome through the return value and the error
// together: a tuple is the reply, null with no error stands for an empty reply, and null with an
// error set becomes a D-Bus error. Each call is logged with its printed arguments and sender
// before it is acted on.
GVariant *test_method(const gchar *sender, const gchar *method, GVariant *parameters, GError **error)
{
    g_autofree gchar *printed = g_variant_print(parameters, FALSE);
    handlers.calls.push_back(std::string(method) + " " + printed + " from " + (sender ? sender : "?"));
    std::string m = method;
    if (m == "Echo" || m == "EchoOwned") {
        const gchar *s = nullptr;
        // The & form borrows the string from parameters instead of copying it, so s must not be
        // freed and is valid no longer than parameters. g_variant_new makes its own copy for the
        // reply.
        g_variant_get(parameters, "(&s)", &s);
        GVariant *reply = g_variant_new("(s)", s);
        // Echo hands back a floating reference and EchoOwned a full one. Both forms reach the
        // layer this way, and handler_results_become_replies checks that each arrives at the
        // caller intact.
        return m == "Echo" ? reply : g_variant_ref_sink(reply);
    }
    if (m == "Fail")
        g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "nope");
    // Reached by Empty with no error, which the client sees as the reply (), and by Fail with the
    // error set just above.
    return nullptr;
}

GVariant *test_get(const gchar *name, GError **)
{
    handlers.calls.push_back(std::string("get ") + name);
    return g_variant_new_string("v");
}

// Property write handler. FALSE with an error set refuses the write; the value "refused" triggers
// that. The value can be read as a string without a type check because GDBus rejects writes that
// do not match the declared type s.
gboolean test_set(const gchar *name, GVariant *value, GError **error)
{
    g_autofree gchar *printed = g_variant_print(value, FALSE);
    // Logged before the decision, so a refused write still shows up in the calls while one that
    // GDBus stopped earlier does not.
    handlers.calls.push_back(std::string("set ") + name + " " + printed);
    if (g_strcmp0(g_variant_get_string(value, nullptr), "refused") == 0) {
        g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "refused");
        return FALSE;
    }
    return TRUE;
}

/* The state callback of the contexts under test: records every report and, when asked,
 * registers the test object at CONNECTED as an interface module does. */
struct Recorder {
    std::vector<MdnsSdDbusState> states;
    // Stays true as long as bus_ctx->state already holds the new state whenever a report comes in.
    // One report that is ahead of the stored state turns it false for good.
    bool state_stored_first = true;
    const char *xml = nullptr;
    MdnsSdDbusObject *object = nullptr;
    // Starts at 99 so that the 0 a test expects must have been copied in the CONNECTED report and
    // cannot be left over from initialisation.
    guint32 owner_id_at_connected = 99;
    // Set again at each NAME_ACQUIRED, so after a reconnect it tells whether the object was back
    // in place before the name was.
    bool object_at_acquired = false;
    // The thread that builds the fixture, which is the one that runs the test; record_state
    // compares the thread of each report with it.
    std::thread::id thread = std::this_thread::get_id();
    bool all_on_thread = true;
};

// Runs inside the layer's report, with the Recorder as user data. It stores the facts about the
// order of events that cannot be read afterwards, such as the owner id at CONNECTED, and keeps
// r->object in step with the connection so that TearDown knows whether there is something left to
// unregister.
void record_state(MdnsSdDbusCtx *bus_ctx, MdnsSdDbusState state, gpointer user_data)
{
    auto *r = static_cast<Recorder *>(user_data);
    r->all_on_thread &= std::this_thread::get_id() == r->thread;
    r->state_stored_first &= bus_ctx->state == state;
    r->states.push_back(state);
    /* As an interface module does: an object on a closed connection is let go of. */
    if (state == MDNS_SD_DBUS_STATE_DISCONNECTED && r->object && bus_ctx->connection &&
        g_dbus_connection_is_closed(bus_ctx->connection)) {
        // DISCONNECTED is also reported when the name cannot be owned, with the connection still
        // open; the closed check keeps the object in that case. The layer still holds the closed
        // connection during this report, and the object has to go now, because a new one is
        // registered at the next CONNECTED.
        mdns_sd_dbus_common_unregister_object(bus_ctx, r->object);
        r->object = nullptr;
    }
    if (state == MDNS_SD_DBUS_STATE_CONNECTED) {
        r->owner_id_at_connected = bus_ctx->owner_id;
        if (r->xml)
            r->object = mdns_sd_dbus_common_register_object(bus_ctx, PATH, r->xml, test_method, test_get, test_set);
    }
    if (state == MDNS_SD_DBUS_STATE_NAME_ACQUIRED)
        r->object_at_acquired = r->object != nullptr;
}

using States = std::vector<MdnsSdDbusState>;

// Builds the parameters of a PropertiesChanged signal: the interface, the changed values and the
// list of invalidated names. With "new" the result prints as ('com.test.A', {'Value': <'new'>},
// @as []). The returned value is floating.
GVariant *properties_changed(const char *value)
{
    GVariantBuilder dict;
    g_variant_builder_init(&dict, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&dict, "{sv}", "Value", g_variant_new_string(value));
    // g_variant_new ends the builder given for a{sv}, so dict needs no clearing, and a null
    // builder for as gives an empty array.
    return g_variant_new("(sa{sv}as)", "com.test.A", &dict, nullptr);
}

// Calls the bus daemon itself. The connection matters: the bus takes RequestName and ReleaseName
// as requests of whoever sends them, so a test can act as the other peer through client or as the
// layer through bus_ctx->connection.
Reply bus_call(GDBusConnection *c, const char *method, GVariant *parameters)
{
    return call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, parameters);
}

/* A bus stand-in that authenticates its clients and then never answers them, so that their
 * Hello stays unanswered. It runs on a thread and a context of its own. */
class SilentBus {
public:
    // The thread is stopped and joined first, since its handler fills held_; after that the list
    // belongs to this thread. The held connections are closed before the server and its context
    // go. The socket file is removed before the directory, because rmdir works on an empty
    // directory only. Each step tolerates a start() that failed half way.
    ~SilentBus()
    {
        if (thread_.joinable()) {
            g_main_loop_quit(loop_);
            thread_.join();
        }
        for (GDBusConnection *c : held_) {
            g_dbus_connection_close_sync(c, nullptr, nullptr);
            g_object_unref(c);
        }
        g_clear_object(&server_);
        g_clear_pointer(&loop_, g_main_loop_unref);
        g_clear_pointer(&context_, g_main_context_unref);
        if (!dir_.empty()) {
            g_remove((dir_ + "/bus").c_str());
            g_rmdir(dir_.c_str());
        }
    }
    // Returns false with the error set when the directory or the server cannot be made. What was
    // made until then stays in the members, and the destructor cleans it up.
    bool start(GError **error)
    {
        g_autofree gchar *tmpl = g_strdup_printf("%s/mdns-sd-silent-%d-XXXXXX", g_get_tmp_dir(), int(getpid()));
        // g_mkdtemp replaces the six X characters in place, so tmpl holds the final path
        // afterwards.
        if (!g_mkdtemp(tmpl)) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "mkdtemp failed");
            return false;
        }
        dir_ = tmpl;
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        g_autofree gchar *guid = g_dbus_generate_guid();
        const std::string address = "unix:path=" + dir_ + "/bus";
        /* Made with its context as the thread-default one, so that it reports there. */
        g_main_context_push_thread_default(context_);
        server_ = g_dbus_server_new_sync(address.c_str(), G_DBUS_SERVER_FLAGS_NONE, guid, nullptr, nullptr, error);
        if (server_) {
            // The handler is connected before the server starts, so the first client cannot slip
            // past it.
            g_signal_connect(server_, "new-connection", G_CALLBACK(on_new_connection), this);
            g_dbus_server_start(server_);
        }
        // Popped on failure as well, which is why server_ is tested after this line: the caller's
        // thread must get its own default context back in both cases.
        g_main_context_pop_thread_default(context_);
        if (!server_)
            return false;
        // From here on the context is iterated by this thread alone, so new-connection is handled
        // here even while the test thread blocks inside a teardown.
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        return true;
    }
    // Needs a start() that returned true, since it asks server_ for the address.
    std::string address() const { return g_dbus_server_get_client_address(server_); }
    int accepted() const { return accepted_; }

private:
    // Connection filter that eats what the client sends. Returning null drops the message, and as
    // the filter owns the message it was given, it has to release it. Outgoing messages pass
    // through unchanged.
    static GDBusMessage *swallow(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer)
    {
        if (!incoming)
            return message;
        g_object_unref(message);
        return nullptr;
    }
    // Runs on the server's thread. TRUE claims the connection, and the extra reference in held_
    // keeps it open; without one the connection would go away and the client would see an error
    // instead of silence.
    static gboolean on_new_connection(GDBusServer *, GDBusConnection *connection, gpointer self)
    {
        auto *bus = static_cast<SilentBus *>(self);
        // GDBus runs this handler before it processes messages on the new connection, so the
        // filter is in place in time for the Hello.
        g_dbus_connection_add_filter(connection, swallow, nullptr, nullptr);
        bus->held_.push_back(G_DBUS_CONNECTION(g_object_ref(connection)));
        // Counted last: a test that reads 1 knows that the filter is installed and the connection
        // is held.
        bus->accepted_++;
        return TRUE;
    }
    std::string dir_;
    GMainContext *context_ = nullptr;
    GMainLoop *loop_ = nullptr;
    GDBusServer *server_ = nullptr;
    std::thread thread_;
    std::vector<GDBusConnection *> held_; /* touched on the server's thread, then after its join */
    // Written on the server's thread and read by the test while that thread runs, hence atomic.
    std::atomic<int> accepted_ = 0;
};

} // namespace

// Fixture with a fresh private bus, a client connection to it and a Recorder for the context under
// test. Most tests call open() and then look at three things: the reported states, the log lines
// and what client can see from outside. bus is declared first, so it is destroyed after client.
class BusLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The wrap counters and the handler log are shared by the whole program, so they are
        // cleared before anything connects.
        reset_wraps();
        handlers = Handlers{};
        GError *error = nullptr;
        ASSERT_TRUE(bus.start(&error)) << error->message;
        client = ObjectPtr<GDBusConnection>(bus.connect(&error));
        ASSERT_TRUE(client) << error->message;
    }
    // The object goes before the context, because unregistering needs the context. A test that
    // tears the context down itself sets bus_ctx to null, and this then does nothing.
    void TearDown() override
    {
        if (bus_ctx) {
            if (rec.object)
                mdns_sd_dbus_common_unregister_object(bus_ctx, rec.object);
            mdns_sd_dbus_common_teardown_connection(bus_ctx);
        }
    }
    /* Sets up a context and waits for @count state reports. */
    void open(const char *name, size_t count)
    {
        bus_ctx = mdns_sd_dbus_common_setup_connection(name, record_state, &rec);
        ASSERT_NE(bus_ctx, nullptr);
        // At least count reports, as one pass of the loop may deliver more than one. A failing
        // ASSERT here leaves open() but not the calling test, which runs on with the failure
        // recorded.
        ASSERT_TRUE(run_until([&] { return rec.states.size() >= count; }));
    }
    // Lines whose message starts with prefix, whatever their level: INFO lines are returned too.
    // rfind with position 0 can match at the start only, so it serves as a starts-with test.
    std::vector<LogLine> errors(const std::string &prefix) const
    {
        std::vector<LogLine> out;
        for (auto &l : log.plugin_lines())
            if (l.message.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }

    PrivateBus bus;
    ObjectPtr<GDBusConnection> client;
    LogCapture log;
    Recorder rec;
    MdnsSdDbusCtx *bus_ctx = nullptr;
};

TEST_F(BusLayer, setup_without_bus_address_returns_null_and_reports_nothing)
{
    // Makes the address lookup fail with this text. The failure shows at once as a null result and
    // one log line, with no state report and no connection attempt.
    wraps().address_error = "no address here";
    EXPECT_EQ(mdns_sd_dbus_common_setup_connection(NAME, record_state, &rec), nullptr);
    EXPECT_EQ(log.plugin_lines(),
              (std::vector<LogLine>{{ERR, "[MDNS-SD] Could not get address for the system bus for com.test.A: no address here"}}));
    EXPECT_TRUE(rec.states.empty());
    EXPECT_EQ(wraps().connections_started.load(), 0);
}

// The parameter is a bus address that cannot be connected to: one is well formed but has no socket
// behind it, the other is not an address at all.
class ConnectionFailure : public BusLayer, public ::testing::WithParamInterface<const char *> {};

TEST_P(ConnectionFailure, reports_disconnected_once_retries_quietly_and_signals_fail_softly)
{
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", GetParam(), TRUE);
    bus_ctx = mdns_sd_dbus_common_setup_connection(NAME, record_state, &rec);
    ASSERT_NE(bus_ctx, nullptr);
    EXPECT_EQ(bus_ctx->state, MDNS_SD_DBUS_STATE_DISCONNECTED);
    EXPECT_TRUE(rec.states.empty()) << "nothing is reported before the connection completes";
    /* The attempt ends on the connecting thread; its outcome is reported later, on the loop. */
    ASSERT_TRUE(run_until([this] { return !rec.states.empty(); }));
    /* A first attempt that failed is tried again after the back-off (100 ms, 200 ms, ...). */
    run_until([] { return wraps().connections_completed.load() >= 3; }, 2000);
    EXPECT_GE(wraps().connections_completed.load(), 3);
    EXPECT_EQ(rec.states, States{MDNS_SD_DBUS_STATE_DISCONNECTED});
    EXPECT_EQ(bus_ctx->connection, nullptr);
    auto lines = log.plugin_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ERR);
    EXPECT_EQ(lines[0].message.rfind("[MDNS-SD] Could not get connection to the D-Bus system bus for com.test.A: ", 0), 0u)
        << lines[0].message;

    log.clear();
    EXPECT_FALSE(mdns_sd_dbus_common_emit_property_changed_signal(bus_ctx, PATH, properties_changed("x")));
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{{ERR, "[MDNS-SD] Tried to send signal with no connection"}}));
}

// Test names may hold only letters, digits and underscores, so the cases are named by index and
// not by their address.
INSTANTIATE_TEST_SUITE_P(Addresses, ConnectionFailure,
                         ::testing::Values("unix:path=/nonexistent/mdns-sd-test/bus", "not-a-bus-address"),
                         [](const auto &info) { return info.index == 0 ? std::string("missing_socket") : std::string("garbage"); });

TEST_F(BusLayer, object_is_on_the_bus_before_the_name_is_acquired)
{
    rec.xml = XML;
    open(NAME, 2);
    EXPECT_EQ(rec.states, (States{MDNS_SD_DBUS_STATE_CONNECTED, MDNS_SD_DBUS_STATE_NAME_ACQUIRED}));
    EXPECT_TRUE(rec.state_stored_first);
    EXPECT_EQ(rec.owner_id_at_connected, 0u) << "the name is requested only after the CONNECTED report";
    EXPECT_TRUE(rec.object_at_acquired);
    EXPECT_NE(bus_ctx->owner_id, 0u);
    ASSERT_NE(rec.object, nullptr);
    // One registration id for each interface in XML: com.test.A and com.test.B.
    EXPECT_EQ(g_list_length(rec.object->registration_ids), 2u);
    EXPECT_STREQ(rec.object->object_path, PATH);

    // Addressed to the well-known name from a second connection, so the reply proves that both the
    // name and the object are reachable from outside the context.
    Reply r = call(client.get(), NAME, PATH, "com.test.A", "Echo", g_variant_new("(s)", "hi"));
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_STREQ(g_variant_get_type_string(r.value.get()), "(s)");
    EXPECT_TRUE(log.plugin_lines().empty());
}

TEST_F(BusLayer, context_without_name_stays_connected_and_owns_nothing)
{
    open(nullptr, 1);
    // An exchange with the bus before the comparison, so that a name report following CONNECTED
    // would have had time to show.
    round_trip(bus_ctx->connection);
    EXPECT_EQ(rec.states, States{MDNS_SD_DBUS_STATE_CONNECTED});
    EXPECT_EQ(bus_ctx->owner_id, 0u);
    EXPECT_EQ(bus_ctx->name, nullptr);
}

TEST_F(BusLayer, name_owned_by_another_peer_is_a_failure_to_own_until_it_is_released)
{
    // client takes the name first, so the context connects but cannot own it.
    Reply taken = bus_call(client.get(), "RequestName", g_variant_new("(su)", NAME, 4u));
    ASSERT_TRUE(taken.ok());
    open(NAME, 2);
    // A name that was never held is reported as DISCONNECTED although the connection stays up.
    // Losing a name that was held is NAME_LOST, which the next test covers.
    EXPECT_EQ(rec.states, (States{MDNS_SD_DBUS_STATE_CONNECTED, MDNS_SD_DBUS_STATE_DISCONNECTED}));
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{{ERR, "[MDNS-SD] Failed to own the D-Bus name \"com.test.A\""}}));

    /* The request stays queued with the bus: the name comes once the other peer lets go. */
    ASSERT_TRUE(bus_call(client.get(), "ReleaseName", g_variant_new("(s)", NAME)).ok());
    ASSERT_TRUE(run_until([&] { return rec.states.size() == 3; }));
    EXPECT_EQ(rec.states.back(), MDNS_SD_DBUS_STATE_NAME_ACQUIRED);
}

TEST_F(BusLayer, name_lost_after_acquisition_is_name_lost_until_acquired_again)
{
    open(NAME, 2);
    // Sent over the context's own connection, since the bus lets just the owner release a name. To
    // the layer it looks as if the bus had taken the name away.
    ASSERT_TRUE(bus_call(bus_ctx->connection, "ReleaseName", g_variant_new("(s)", NAME)).ok());
    ASSERT_TRUE(run_until([&] { return rec.states.size() == 3; }));
    EXPECT_EQ(rec.states.back(), MDNS_SD_DBUS_STATE_NAME_LOST);
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{{ERR, "[MDNS-SD] D-Bus name \"com.test.A\" was lost"}}));

    // The request bypasses the layer, which still notices the name coming back and reports it
    // without a new CONNECTED, as the connection never changed.
    ASSERT_TRUE(bus_call(bus_ctx->connection, "RequestName", g_variant_new("(su)", NAME, 0u)).ok());
    ASSERT_TRUE(run_until([&] { return rec.states.size() == 4; }));
    EXPECT_EQ(rec.states.back(), MDNS_SD_DBUS_STATE_NAME_ACQUIRED);
}

TEST_F(BusLayer, bus_going_away_disconnects_and_a_restarted_bus_is_reached_again)
{
    rec.xml = XML;
    open(NAME, 2);
    bus.stop(true);
    ASSERT_TRUE(run_until([&] { return rec.states.size() == 3; }));
    EXPECT_EQ(rec.states.back(), MDNS_SD_DBUS_STATE_DISCONNECTED);
    EXPECT_EQ(bus_ctx->connection, nullptr) << "the closed connection is let go of";
    // Cleared by record_state during the DISCONNECTED report, while the closed connection was
    // still there to unregister from.
    EXPECT_EQ(rec.object, nullptr);
    EXPECT_EQ(log.plugin_lines(),
              (std::vector<LogLine>{{ERR, "[MDNS-SD] Failed to connect to the D-Bus system bus for com.test.A"}}));
    EXPECT_FALSE(mdns_sd_dbus_common_emit_property_changed_signal(bus_ctx, PATH, properties_changed("x")));
    EXPECT_EQ(errors("[MDNS-SD] Tried to send signal with no connection").size(), 1u);

    /* Retries while the bus is away (the first after 0.1 s, then 0.2 s) log one line. */
    run_until([] { return false; }, 400);
    // Drops the lines from the outage, including the one about the retries, so that the comparison
    // after the restart can ask for exactly one line.
    log.clear();
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(bus.start(&error)) << error->message;
    // Five reports are the first three plus CONNECTED and NAME_ACQUIRED. The long limit leaves
    // room for the back-off delay that is running when the bus returns.
    ASSERT_TRUE(run_until([&] { return rec.states.size() == 5; }, 5000));
    EXPECT_EQ(rec.states, (States{MDNS_SD_DBUS_STATE_CONNECTED, MDNS_SD_DBUS_STATE_NAME_ACQUIRED,
                                  MDNS_SD_DBUS_STATE_DISCONNECTED, MDNS_SD_DBUS_STATE_CONNECTED,
                                  MDNS_SD_DBUS_STATE_NAME_ACQUIRED}));
    EXPECT_TRUE(rec.object_at_acquired);
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{{INFO, "[MDNS-SD] Reconnected to the D-Bus system bus for com.test.A"}}));

    // client was connected to the bus that was stopped, so a new connection is needed to look at
    // the restarted one.
    ObjectPtr<GDBusConnection> again(bus.connect(&error));
    ASSERT_TRUE(again) << error->message;
    Reply echo = call(again.get(), NAME, PATH, "com.test.A", "Echo", g_variant_new("(s)", "back"));
    ASSERT_TRUE(echo.ok());
    EXPECT_STREQ(g_variant_get_type_string(echo.value.get()), "(s)");
}

TEST_F(BusLayer, retries_while_the_bus_is_away_log_one_line)
{
    open(NAME, 2);
    bus.stop(true);
    ASSERT_TRUE(run_until([&] { return rec.states.size() == 3; }));
    /* 0.1 + 0.2 + 0.4 s: three failed attempts. */
    run_until([] { return false; }, 1000);
    EXPECT_EQ(errors("[MDNS-SD] Could not reconnect to the D-Bus system bus for com.test.A, retrying: ").size(), 1u);
    // A lower bound and not an exact count, because the number of attempts that fit into the
    // window depends on timing.
    EXPECT_GE(wraps().connections_started, 3);
    EXPECT_EQ(rec.states.size(), 3u) << "failed retries report nothing";
}

TEST_F(BusLayer, connection_dropped_over_a_message_glib_cannot_parse_is_replaced)
{
    rec.xml = XML;
    open(NAME, 2);
    // Used twice: as the destination of the signal below, and later to tell the new connection
    // from the old one.
    const std::string first = g_dbus_connection_get_unique_name(bus_ctx->connection);
    /* Valid D-Bus that GLib's own parser refuses: the receiving connection is closed. */
    g_autoptr(GError) error = nullptr;
    // Sent to the unique name, so the bus delivers it to the context's connection alone and client
    // stays connected. The bus itself keeps running, unlike in the tests that stop it.
    ASSERT_TRUE(g_dbus_connection_emit_signal(
        client.get(), first.c_str(), "/x", "com.test.X", "Poison",
        g_variant_new_parsed("([([uint32 1],), (@au [],)], uint64 18446744073709551615, @au [])"), &error))
        << error->message;
    ASSERT_TRUE(run_until([&] { return rec.states.size() == 5; }, 5000));
    EXPECT_EQ(rec.states, (States{MDNS_SD_DBUS_STATE_CONNECTED, MDNS_SD_DBUS_STATE_NAME_ACQUIRED,
                                  MDNS_SD_DBUS_STATE_DISCONNECTED, MDNS_SD_DBUS_STATE_CONNECTED,
                                  MDNS_SD_DBUS_STATE_NAME_ACQUIRED}));
    const std::string second = g_dbus_connection_get_unique_name(bus_ctx->connection);
    // The bus does not hand out a unique name twice, so a different one proves a new connection
    // and not a revived one.
    EXPECT_NE(second, first);

    Reply owner = bus_call(client.get(), "GetNameOwner", g_variant_new("(s)", NAME));
    ASSERT_TRUE(owner.ok());
    const gchar *owner_name = nullptr;
    g_variant_get(owner.value.get(), "(&s)", &owner_name);
    // Asks the bus who holds the name: it must have moved to the new connection and not be left
    // with the old one.
    EXPECT_EQ(owner_name, second);
    /* The old connection's socket was closed, so the bus forgot it. */
    EXPECT_FALSE(name_has_owner(client.get(), first.c_str()));
    Reply echo = call(client.get(), NAME, PATH, "com.test.A", "Echo", g_variant_new("(s)", "again"));
    EXPECT_TRUE(echo.ok());
    // The bare prefix selects the plug-in's lines of both levels, so this checks the whole course:
    // one line for the loss, one for the recovery and none in between.
    EXPECT_EQ(errors("[MDNS-SD]"),
              (std::vector<LogLine>{{ERR, "[MDNS-SD] Failed to connect to the D-Bus system bus for com.test.A"},
                                    {INFO, "[MDNS-SD] Reconnected to the D-Bus system bus for com.test.A"}}));
}

TEST_F(BusLayer, teardown_during_the_back_off_cancels_the_reconnect)
{
    open(NAME, 2);
    bus.stop(true);
    ASSERT_TRUE(run_until([&] { return rec.states.size() == 3; }));
    // Taken right after the disconnect, while the first retry is still waiting for its delay. Any
    // attempt after the teardown would raise the counter above this value.
    const int started = wraps().connections_started;
    mdns_sd_dbus_common_teardown_connection(bus_ctx);
    bus_ctx = nullptr;

    g_autoptr(GError) error = nullptr;
    // The bus is reachable again, so a reconnect left over from the context would succeed and show
    // itself by the counter, a report or the owned name.
    ASSERT_TRUE(bus.start(&error)) << error->message;
    // Longer than the first two delays together, 0.1 s and 0.2 s, so a timer that survived would
    // have fired by now.
    run_until([] { return false; }, 500);
    EXPECT_EQ(wraps().connections_started, started) << "no attempt after the teardown";
    EXPECT_EQ(rec.states.size(), 3u);
    ObjectPtr<GDBusConnection> again(bus.connect(&error));
    ASSERT_TRUE(again) << error->message;
    EXPECT_FALSE(name_has_owner(again.get(), NAME));
}

TEST_F(BusLayer, xml_that_does_not_parse_registers_nothing)
{
    open(nullptr, 1);
    EXPECT_EQ(mdns_sd_dbus_common_register_object(bus_ctx, PATH, "<node><interface", test_method, test_get, test_set),
              nullptr);
    EXPECT_EQ(errors("[MDNS-SD] Failed to read D-Bus interface XML data: ").size(), 1u);
    EXPECT_EQ(log.plugin_lines().size(), 1u);
    // The XML is parsed before anything is registered, so a parse error leaves nothing to undo.
    EXPECT_TRUE(wraps().registrations.empty());
}

TEST_F(BusLayer, node_whose_second_interface_fails_leaves_neither_registered)
{
    open(NAME, 2);
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(XML, nullptr);
    GDBusInterfaceVTable none = {};
    // Occupies com.test.B, the second interface in XML, on the same path. GDBus refuses a second
    // registration of one interface on one path, so the layer succeeds with com.test.A and then
    // fails. The empty vtable is enough because nobody calls it.
    guint taken = g_dbus_connection_register_object(bus_ctx->connection, PATH, node->interfaces[1], &none, nullptr,
                                                    nullptr, nullptr);
    ASSERT_NE(taken, 0u);

    EXPECT_EQ(mdns_sd_dbus_common_register_object(bus_ctx, PATH, XML, test_method, test_get, test_set), nullptr);
    EXPECT_EQ(errors("[MDNS-SD] Failed to register object on path /com/test: ").size(), 1u);
    EXPECT_EQ(log.plugin_lines().size(), 1u);
    // Compared before the test unregisters its own object below, which would otherwise be counted
    // as well.
    EXPECT_EQ(wraps().unregistrations, 1) << "the first interface is unregistered again";
    Reply r = call(client.get(), NAME, PATH, "com.test.A", "Empty", nullptr);
    EXPECT_EQ(r.error_name(), "org.freedesktop.DBus.Error.UnknownMethod");
    EXPECT_TRUE(handlers.calls.empty());
    g_dbus_connection_unregister_object(bus_ctx->connection, taken);
    g_dbus_node_info_unref(node);
}

TEST_F(BusLayer, node_without_interfaces_gives_an_empty_object)
{
    open(nullptr, 1);
    MdnsSdDbusObject *obj = mdns_sd_dbus_common_register_object(bus_ctx, PATH, "<node/>", nullptr, nullptr, nullptr);
    ASSERT_NE(obj, nullptr);
    // An empty GList is a null pointer, so this means that no interface was registered, while the
    // object itself exists and has to be released like any other.
    EXPECT_EQ(obj->registration_ids, nullptr);
    mdns_sd_dbus_common_unregister_object(bus_ctx, obj);
    EXPECT_EQ(wraps().unregistrations, 0);
}

TEST_F(BusLayer, handler_results_become_replies)
{
    rec.xml = XML;
    open(NAME, 2);
    // One method call and its expected outcome: either reply is set, or the two error fields are.
    // The arguments are made by a function because a floating GVariant is used up by the call that
    // takes it.
    struct Row {
        const char *method;
        GVariant *(*args)();
        const char *reply;
        const char *error_name;
        const char *error_message;
    };
    // Empty shows that a null result without an error is answered with (). The two Echo rows
    // differ just in the kind of reference the handler returns, and Fail shows the handler's error
    // code and text reaching the client.
    const Row rows[] = {
        {"Empty", [] { return (GVariant *)nullptr; }, "()", nullptr, nullptr},
        {"Echo", [] { return g_variant_new("(s)", "floating"); }, "('floating',)", nullptr, nullptr},
        {"EchoOwned", [] { return g_variant_new("(s)", "owned"); }, "('owned',)", nullptr, nullptr},
        {"Fail", [] { return (GVariant *)nullptr; }, nullptr, "org.freedesktop.DBus.Error.AccessDenied", "nope"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.method);
        Reply r = call(client.get(), NAME, PATH, "com.test.A", row.method, row.args());
        if (row.reply) {
            ASSERT_TRUE(r.ok()) << r.error->message;
            g_autofree gchar *printed = g_variant_print(r.value.get(), FALSE);
            EXPECT_STREQ(printed, row.reply);
        } else {
            EXPECT_EQ(r.error_name(), row.error_name);
            EXPECT_EQ(r.error_message(), row.error_message);
        }
    }
    // The handler is told the caller's unique name as the sender, so the expected log lines are
    // built from it.
    std::string me = g_dbus_connection_get_unique_name(client.get());
    EXPECT_EQ(handlers.calls, (std::vector<std::string>{"Empty () from " + me, "Echo ('floating',) from " + me,
                                                        "EchoOwned ('owned',) from " + me, "Fail () from " + me}));

    handlers.calls.clear();
    Reply got = get_property(client.get(), NAME, PATH, "com.test.A", "Value");
    ASSERT_TRUE(got.ok());
    EXPECT_STREQ(g_variant_get_string(got.value.get(), nullptr), "v");
    EXPECT_TRUE(set_property(client.get(), NAME, PATH, "com.test.A", "Value", g_variant_new_string("w")).ok());
    Reply refused = set_property(client.get(), NAME, PATH, "com.test.A", "Value", g_variant_new_string("refused"));
    EXPECT_EQ(refused.error_name(), "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(refused.error_message(), "refused");
    /* GDBus refuses a value of another type before any handler runs. */
    Reply mistyped = set_property(client.get(), NAME, PATH, "com.test.A", "Value", g_variant_new_int32(1));
    EXPECT_EQ(mistyped.error_name(), "org.freedesktop.DBus.Error.InvalidArgs");
    // Three entries for four accesses: the refused write reached the handler, the int32 write did
    // not.
    EXPECT_EQ(handlers.calls, (std::vector<std::string>{"get Value", "set Value 'w'", "set Value 'refused'"}));
    EXPECT_TRUE(log.plugin_lines().empty());
}

namespace {

/* Hands a real invocation to the method-call entry of the object under test with a path,
 * interface and method (Call) or written property (Write) of the test's choosing, which GDBus
 * itself would never route there. */
const Registration *relay_target;
// Both methods take the same three strings: path, interface and member.
constexpr const char *RELAY_XML = "<node><interface name='com.test.Relay'><method name='Call'>"
                                  "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
                                  "<arg type='s' direction='in'/></method><method name='Write'>"
                                  "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
                                  "<arg type='s' direction='in'/></method></interface></node>";

// Passes on its own invocation, so whatever the object under test answers goes back to client as
// the reply to the relay call. That makes the error visible on the wire and not just inside the
// process.
void relay_method(GDBusConnection *connection, const gchar *sender, const gchar *, const gchar *,
                  const gchar *relay_method_name, GVariant *parameters, GDBusMethodInvocation *invocation, gpointer)
{
    const gchar *path, *iface, *member;
    g_variant_get(parameters, "(&s&s&s)", &path, &iface, &member);
    // A write enters through method_call as a Properties.Set call with (ssv). GDBus delivers
    // property writes in this form to an object whose vtable has no set_property, so the relay
    // imitates it.
    if (g_strcmp0(relay_method_name, "Write") == 0)
        relay_target->vtable.method_call(connection, sender, path, "org.freedesktop.DBus.Properties", "Set",
                                         g_variant_new("(ssv)", iface, member, g_variant_new_string("w")),
                                         invocation, relay_target->user_data);
    else
        relay_target->vtable.method_call(connection, sender, path, iface, member, g_variant_new("()"), invocation,
                                         relay_target->user_data);
}

} // namespace

TEST_F(BusLayer, dispatch_checks_path_interface_and_member_in_order)
{
    rec.xml = XML;
    open(NAME, 2);
    // The entry recorded when the layer registered com.test.A; it gives access to the very vtable
    // and user data that were handed to GDBus.
    relay_target = registration("com.test.A");
    ASSERT_NE(relay_target, nullptr);
    GDBusNodeInfo *relay_node = g_dbus_node_info_new_for_xml(RELAY_XML, nullptr);
    GDBusInterfaceVTable relay_vtable = {relay_method, nullptr, nullptr, {}};
    // Registered on the context's own connection, because the invocation that is passed on belongs
    // to the connection it arrived on.
    guint relay_id = g_dbus_connection_register_object(bus_ctx->connection, "/relay", relay_node->interfaces[0],
                                                       &relay_vtable, nullptr, nullptr, nullptr);
    ASSERT_NE(relay_id, 0u);
    // The user data of the registration is the object itself, so the test can take its handlers
    // away for single rows.
    auto *object = static_cast<MdnsSdDbusObject *>(relay_target->user_data);

    enum Kind { METHOD, GET, SET };
    // One request that must be turned down. drop_handler clears the callbacks for this row, code
    // and message are what the caller gets, and log_line is what the plug-in logs.
    struct Row {
        const char *name;
        Kind kind;
        const char *path, *iface, *member;
        bool drop_handler;
        int code;
        const char *message;
        const char *log_line;
    };
    // "path before interface" has all three parts wrong and expects Unknown object, which shows
    // that the path is checked first. Other exists in com.test.B but is unknown here, as a
    // registration answers for its own interface. For methods and properties the text sent says
    // "name" where the log line does not.
    const Row rows[] = {
        {"method on another path", METHOD, "/elsewhere", "com.test.A", "Empty", false, G_DBUS_ERROR_UNKNOWN_OBJECT,
         "Unknown object: /elsewhere", "[MDNS-SD] Unknown object: /elsewhere"},
        {"method of another interface", METHOD, PATH, "com.test.Z", "Empty", false, G_DBUS_ERROR_UNKNOWN_INTERFACE,
         "Unknown interface: com.test.Z", "[MDNS-SD] Unknown interface: com.test.Z"},
        {"path before interface", METHOD, "/elsewhere", "com.test.Z", "Missing", false, G_DBUS_ERROR_UNKNOWN_OBJECT,
         "Unknown object: /elsewhere", "[MDNS-SD] Unknown object: /elsewhere"},
        {"undeclared method", METHOD, PATH, "com.test.A", "Missing", false, G_DBUS_ERROR_UNKNOWN_METHOD,
         "Unknown method name: Missing", "[MDNS-SD] Unknown method: Missing"},
        {"method of the other interface", METHOD, PATH, "com.test.A", "Other", false, G_DBUS_ERROR_UNKNOWN_METHOD,
         "Unknown method name: Other", "[MDNS-SD] Unknown method: Other"},
        {"method without handler", METHOD, PATH, "com.test.A", "Empty", true, G_DBUS_ERROR_UNKNOWN_METHOD,
         "Unknown method name: Empty", "[MDNS-SD] Unknown method: Empty"},
        {"read on another path", GET, "/elsewhere", "com.test.A", "Value", false, G_DBUS_ERROR_UNKNOWN_OBJECT,
         "Unknown object: /elsewhere", "[MDNS-SD] Unknown object: /elsewhere"},
        {"write of another interface", SET, PATH, "com.test.Z", "Value", false, G_DBUS_ERROR_UNKNOWN_INTERFACE,
         "Unknown interface: com.test.Z", "[MDNS-SD] Unknown interface: com.test.Z"},
        {"read of undeclared property", GET, PATH, "com.test.A", "Missing", false, G_DBUS_ERROR_UNKNOWN_PROPERTY,
         "Unknown property name: Missing", "[MDNS-SD] Unknown property: Missing"},
        {"write of undeclared property", SET, PATH, "com.test.A", "Missing", false, G_DBUS_ERROR_UNKNOWN_PROPERTY,
         "Unknown property name: Missing", "[MDNS-SD] Unknown property: Missing"},
        {"read without handler", GET, PATH, "com.test.A", "Value", true, G_DBUS_ERROR_UNKNOWN_PROPERTY,
         "Unknown property name: Value", "[MDNS-SD] Unknown property: Value"},
        {"write without handler", SET, PATH, "com.test.A", "Value", true, G_DBUS_ERROR_UNKNOWN_PROPERTY,
         "Unknown property name: Value", "[MDNS-SD] Unknown property: Value"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        log.clear();
        // A plain copy of the struct, put back at the end of the row. Without it the rows after a
        // drop_handler row would fail for want of a handler instead of for their own reason.
        MdnsSdDbusObject saved = *object;
        if (row.drop_handler) {
            object->method_call_cb = nullptr;
            object->get_property_cb = nullptr;
            object->set_property_cb = nullptr;
        }
        // Methods and writes are answered through an invocation and so need the relay. A read
        // returns its value or error directly and can be called as a function in the other branch.
        if (row.kind != GET) {
            Reply r = call(client.get(), g_dbus_connection_get_unique_name(bus_ctx->connection), "/relay",
                           "com.test.Relay", row.kind == SET ? "Write" : "Call",
                           g_variant_new("(sss)", row.path, row.iface, row.member));
            ASSERT_FALSE(r.ok());
            // Turns the GLib code into the name used on the wire, for example
            // G_DBUS_ERROR_UNKNOWN_OBJECT into org.freedesktop.DBus.Error.UnknownObject, so that
            // one table serves both branches.
            g_autoptr(GError) expected = g_error_new_literal(G_DBUS_ERROR, row.code, "");
            g_autofree gchar *expected_name = g_dbus_error_encode_gerror(expected);
            EXPECT_EQ(r.error_name(), expected_name);
            EXPECT_EQ(r.error_message(), row.message);
        } else {
            g_autoptr(GError) error = nullptr;
            EXPECT_EQ(relay_target->vtable.get_property(bus_ctx->connection, ":1.1", row.path, row.iface, row.member,
                                                        &error, object),
                      nullptr);
            ASSERT_NE(error, nullptr);
            EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, row.code)) << error->message;
            EXPECT_STREQ(error->message, row.message);
        }
        *object = saved;
        // The log is cleared at the top of each row, so this asks for exactly one line per
        // refusal.
        EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{{ERR, row.log_line}}));
    }
    EXPECT_TRUE(handlers.calls.empty()) << "no handler runs when a check fails";
    g_dbus_connection_unregister_object(bus_ctx->connection, relay_id);
    g_dbus_node_info_unref(relay_node);
}

TEST_F(BusLayer, property_changed_signal_reaches_clients)
{
    open(NAME, 2);
    // Created before the signal is sent, as a listener that starts later would miss it.
    Traffic traffic(client.get());
    EXPECT_TRUE(mdns_sd_dbus_common_emit_property_changed_signal(bus_ctx, PATH, properties_changed("new")));
    // The first exchange follows the signal on the same connection, so the bus has taken the
    // signal in once it answers. The second does the same on the client's side, where the signal
    // arrives ahead of the reply.
    round_trip(bus_ctx->connection);
    round_trip(client.get());
    EXPECT_EQ(traffic.signals(), (std::vector<std::string>{"/com/test ('com.test.A', {'Value': <'new'>}, @as [])"}));
    EXPECT_TRUE(log.plugin_lines().empty());
}

TEST_F(BusLayer, signal_parameters_of_another_type_are_refused_before_the_connection_is_looked_at)
{
    // open() is not used because it would run the loop. Without that the connection cannot
    // complete, so it is still null for all the rows.
    bus_ctx = mdns_sd_dbus_common_setup_connection(NAME, record_state, &rec);
    ASSERT_EQ(bus_ctx->connection, nullptr) << "still connecting";
    struct Row {
        GVariant *(*make)();
        const char *type;
    };
    // A tuple that stops too early, one that lacks just the final as, and a value that is no
    // tuple. With no connection, a value of the right type would log "no connection", so the
    // message about the format proves that the type is checked first.
    const Row rows[] = {
        {[] { return g_variant_new("(s)", "x"); }, "(s)"},
        {[] { return g_variant_new("(sa{sv})", "x", nullptr); }, "(sa{sv})"},
        {[] { return g_variant_new_string("x"); }, "s"},
    };
    for (const Row &row : rows) {
        log.clear();
        EXPECT_FALSE(mdns_sd_dbus_common_emit_property_changed_signal(bus_ctx, PATH, row.make()));
        EXPECT_EQ(log.plugin_lines(),
                  (std::vector<LogLine>{{ERR, std::string("[MDNS-SD] Failed to send signal. Unexpected format of parameters: ") + row.type}}));
    }
    /* A value the caller owns stays the caller's. */
    g_autoptr(GVariant) owned = g_variant_ref_sink(g_variant_new("(s)", "x"));
    EXPECT_FALSE(mdns_sd_dbus_common_emit_property_changed_signal(bus_ctx, PATH, owned));
    EXPECT_FALSE(g_variant_is_floating(owned));
    EXPECT_STREQ(g_variant_get_type_string(owned), "(s)");
}

TEST_F(BusLayer, unregistering_without_connection_frees_without_unregistering)
{
    // No socket exists there, so the single report that open() waits for is the failure, and the
    // connection stays null.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/mdns-sd-test/bus", TRUE);
    open(NAME, 1);
    ASSERT_EQ(bus_ctx->connection, nullptr);
    // Built by hand because registering an object requires a connection, which this context never
    // gets.
    auto *obj = g_new0(MdnsSdDbusObject, 1);
    obj->node_info = g_dbus_node_info_new_for_xml(XML, nullptr);
    obj->object_path = g_strdup(PATH);
    // Invented ids that belong to no registration. The counter below shows that they were not
    // passed to GDBus.
    obj->registration_ids = g_list_prepend(g_list_prepend(nullptr, GUINT_TO_POINTER(7)), GUINT_TO_POINTER(8));
    mdns_sd_dbus_common_unregister_object(bus_ctx, obj);
    EXPECT_EQ(wraps().unregistrations, 0);
}

TEST_F(BusLayer, teardown_while_connecting_leaves_no_completion_behind)
{
    // Kept in a local and not in bus_ctx, so TearDown does not touch the context a second time.
    MdnsSdDbusCtx *ctx = mdns_sd_dbus_common_setup_connection(NAME, record_state, &rec);
    ASSERT_NE(ctx, nullptr);
    mdns_sd_dbus_common_teardown_connection(ctx);
    // The attempt still runs to its end after the teardown. Waiting for that gives a late
    // completion the chance to report or log something before the checks.
    ASSERT_TRUE(run_until([] { return wraps().connections_completed.load() == 1; }));
    EXPECT_TRUE(rec.states.empty());
    EXPECT_TRUE(log.plugin_lines().empty());
    EXPECT_FALSE(name_has_owner(client.get(), NAME));
}

TEST_F(BusLayer, teardown_gives_the_name_up)
{
    rec.xml = XML;
    open(NAME, 2);
    ASSERT_TRUE(name_has_owner(client.get(), NAME));
    mdns_sd_dbus_common_unregister_object(bus_ctx, rec.object);
    // Two, one for each interface of XML.
    EXPECT_EQ(wraps().unregistrations, 2);
    // Cleared by hand: the object is gone, and TearDown must not unregister it again.
    rec.object = nullptr;
    mdns_sd_dbus_common_teardown_connection(bus_ctx);
    bus_ctx = nullptr;
    EXPECT_FALSE(name_has_owner(client.get(), NAME));
    EXPECT_EQ(rec.states.size(), 2u) << "teardown reports nothing";
}

TEST_F(BusLayer, teardown_while_the_bus_has_not_answered_hello_returns_at_once)
{
    SilentBus silent;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(silent.start(&error)) << error->message;
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", silent.address().c_str(), TRUE);
    MdnsSdDbusCtx *ctx = mdns_sd_dbus_common_setup_connection(NAME, record_state, &rec);
    ASSERT_NE(ctx, nullptr);
    /* Authenticated: the Hello is out and stays unanswered. */
    ASSERT_TRUE(run_until([&] { return silent.accepted() == 1; }));
    // accepted() counts as soon as the connection is authenticated; these 200 ms let the client
    // send its Hello and start waiting for the answer.
    run_until([] { return false; }, 200);
    const gint64 before = g_get_monotonic_time();
    mdns_sd_dbus_common_teardown_connection(ctx);
    const gint64 took_us = g_get_monotonic_time() - before;
    // Keeps the measured time in the test report, also when the limit below holds.
    RecordProperty("teardown_us", std::to_string(took_us));
    /* GLib's own timeout for the Hello is 25 s; the host's loop must not wait for it. */
    EXPECT_LT(took_us, 2 * G_USEC_PER_SEC);
    // A last run of the loop, so that a completion left behind by the cancelled attempt would show
    // up as a report or a log line.
    run_until([] { return false; }, 100);
    EXPECT_TRUE(rec.states.empty());
    EXPECT_TRUE(log.plugin_lines().empty());
}

/* Where the host runs the plug-in: its thread's default context, a pushed context of its own
 * that only it iterates, or that while another thread iterates the global default context. */
struct HostContextCase {
    const char *name;
    bool own;
    bool other_thread;
};

/* Sets the case's context up for the test's thread (and the other thread going), and back down
 * however the test ends. */
struct HostContextScope {
    explicit HostContextScope(const HostContextCase &c)
        : own(c.own), context(c.own ? g_main_context_new() : g_main_context_ref(g_main_context_default()))
    {
        if (own)
            g_main_context_push_thread_default(context);
        if (c.other_thread)
            other = std::thread([this] {
                while (!stop)
                    g_main_context_iteration(nullptr, TRUE);
            });
    }
    ~HostContextScope()
    {
        if (other.joinable()) {
            stop = true;
            g_main_context_wakeup(nullptr);
            other.join();
        }
        if (own)
            g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    HostContextScope(const HostContextScope &) = delete;
    HostContextScope &operator=(const HostContextScope &) = delete;
    const bool own;
    GMainContext *const context;
    std::atomic<bool> stop = false;
    std::thread other;
};

/* A flush on a thread of its own; shared with that thread, which may outlive a failed test. */
struct Flush {
    ObjectPtr<GDBusConnection> connection;
    std::atomic<bool> done = false;
    std::atomic<bool> ok = false;
};

class TeardownOnStalledBus : public BusLayer, public ::testing::WithParamInterface<HostContextCase> {};

/* The bus stops reading while the plug-in has more to send than the socket holds: the worker's
 * write waits for room that never comes. The close must not wait behind it (GDBus's close cancels
 * that write, and the queued messages go with the connection): the teardown returns within a
 * second, the connection is closed, the name goes with it once the bus reads again, and nothing
 * of the teardown is left to run on the host's context. */
TEST_P(TeardownOnStalledBus, with_a_full_socket_returns_within_a_second_and_leaves_nothing_behind)
{
    HostContextScope scope(GetParam());
    BusProxy proxy(bus.address());
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(proxy.start(BusProxy::Mode::FORWARD, &error)) << error->message;
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", proxy.address().c_str(), TRUE);
    rec.xml = XML;
    open(NAME, 2);
    ASSERT_EQ(rec.states, (States{MDNS_SD_DBUS_STATE_CONNECTED, MDNS_SD_DBUS_STATE_NAME_ACQUIRED}));
    ObjectPtr<GDBusConnection> connection(G_DBUS_CONNECTION(g_object_ref(bus_ctx->connection)));
    const int fd = g_socket_get_fd(
        g_socket_connection_get_socket(G_SOCKET_CONNECTION(g_dbus_connection_get_stream(connection.get()))));

    /* Four times what the socket holds, in signals such as the plug-in sends. */
    proxy.set_mode(BusProxy::Mode::STALL);
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
    const std::string value(64 * 1024, 'x');
    for (int sent = 0; sent < 4 * sndbuf / int(value.size()) + 2; sent++)
        ASSERT_TRUE(mdns_sd_dbus_common_emit_property_changed_signal(bus_ctx, PATH, properties_changed(value.c_str())));
    const auto writable = [fd] {
        pollfd p = {fd, POLLOUT, 0};
        return poll(&p, 1, 0) == 1;
    };
    /* A socket takes no more well before it is full: full is when what it holds stops growing. */
    const auto unread = [fd] {
        int bytes = -1;
        return ioctl(fd, TIOCOUTQ, &bytes) == 0 ? bytes : -1;
    };
    int queued = 0;
    ASSERT_TRUE(run_until([&] {
        const int was = unread();
        run_until([] { return false; }, 200);
        queued = unread();
        return !writable() && queued > 0 && queued == was;
    })) << "the socket never filled";
    /* The worker still has output it cannot write: a flush does not end. */
    auto flush = std::make_shared<Flush>();
    flush->connection = ObjectPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(connection.get())));
    std::thread([flush] {
        flush->ok = g_dbus_connection_flush_sync(flush->connection.get(), nullptr, nullptr);
        flush->done = true;
    }).detach();
    run_until([] { return false; }, 300);
    const bool flushed_before_teardown = flush->done;
    EXPECT_FALSE(flushed_before_teardown) << "nothing was left for the worker to write";
    EXPECT_FALSE(writable());

    /* A teardown that never returns fails here rather than at the suite's timeout. */
    std::mutex watch_lock;
    std::condition_variable watch_cond;
    bool returned = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> guard(watch_lock);
        if (!watch_cond.wait_for(guard, std::chrono::seconds(10), [&] { return returned; })) {
            fprintf(stderr, "the teardown on a stalled bus has not returned after 10 s\n");
            abort();
        }
    });
    const size_t lines_before = log.plugin_lines().size();
    const gint64 before = g_get_monotonic_time();
    mdns_sd_dbus_common_unregister_object(bus_ctx, rec.object);
    rec.object = nullptr;
    mdns_sd_dbus_common_teardown_connection(bus_ctx);
    bus_ctx = nullptr;
    const gint64 took_us = g_get_monotonic_time() - before;
    {
        std::lock_guard<std::mutex> guard(watch_lock);
        returned = true;
    }
    watch_cond.notify_one();
    watchdog.join();
    RecordProperty("teardown_us", std::to_string(took_us));
    RecordProperty("socket_queued_bytes", std::to_string(queued));
    printf("figure: teardown with %d bytes unread on a stalled bus (%s) took %lld us\n", queued, GetParam().name,
           (long long)took_us);
    EXPECT_LE(took_us, G_USEC_PER_SEC);
    EXPECT_TRUE(g_dbus_connection_is_closed(connection.get()));
    EXPECT_EQ(log.plugin_lines().size(), lines_before) << "a teardown asked for says nothing";

    /* What the worker could not write went with the close. */
    EXPECT_TRUE(run_until([&] { return flush->done.load(); }, 2000));
    EXPECT_FALSE(flush->ok);

    /* Nothing of the teardown runs on the host's context afterwards, and nothing is left there. */
    run_until([] { return false; }, 300);
    EXPECT_EQ(rec.states.size(), 2u);
    EXPECT_EQ(log.plugin_lines().size(), lines_before);
    EXPECT_FALSE(g_main_context_pending(scope.context));

    /* Once the bus reads again, the name is gone with the socket. */
    proxy.set_mode(BusProxy::Mode::FORWARD);
    EXPECT_TRUE(run_until([&] { return !name_has_owner(client.get(), NAME); }, 5000));
}

INSTANTIATE_TEST_SUITE_P(HostContexts, TeardownOnStalledBus,
                         ::testing::Values(HostContextCase{"default", false, false}, HostContextCase{"own", true, false},
                                           HostContextCase{"other_thread", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

/* The host may run the plug-in on a context of its own that only it iterates, while another
 * thread may iterate the global default context. */
class BusLayerOnHostContext : public BusLayer, public ::testing::WithParamInterface<bool> {};

TEST_P(BusLayerOnHostContext, a_closed_connection_is_handled_on_the_context_it_was_set_up_on)
{
    GMainContext *host_context = g_main_context_new();
    // Pushed before open(), so that setup finds it as the thread-default context. The parameter
    // decides whether a second thread iterates the global default context meanwhile.
    g_main_context_push_thread_default(host_context);
    std::atomic<bool> stop = false;
    std::atomic<int> default_iterations = 0;
    std::thread other;
    if (GetParam())
        other = std::thread([&] {
            while (!stop) {
                // Blocks until the default context has something to do, so setting stop is not
                // enough to end the thread.
                g_main_context_iteration(nullptr, TRUE);
                default_iterations++;
            }
        });

    rec.xml = XML;
    open(NAME, 2);
    const std::string first = g_dbus_connection_get_unique_name(bus_ctx->connection);
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(send_poison(client.get(), first, &error)) << error->message;
    /* Only this thread iterates the host's context: the close, the reconnect and the name. */
    EXPECT_TRUE(run_until([&] { return rec.states.size() >= 5; }, 5000)) << "the close never reached the host's context";
    EXPECT_TRUE(rec.all_on_thread) << "a state was reported on another thread";
    // An if and not an assertion, so that a missing report still leads on to the cleanup below,
    // where the thread is joined and the context popped.
    if (rec.states.size() >= 5) {
        EXPECT_EQ(rec.states, (States{MDNS_SD_DBUS_STATE_CONNECTED, MDNS_SD_DBUS_STATE_NAME_ACQUIRED,
                                      MDNS_SD_DBUS_STATE_DISCONNECTED, MDNS_SD_DBUS_STATE_CONNECTED,
                                      MDNS_SD_DBUS_STATE_NAME_ACQUIRED}));
        Reply echo = call(client.get(), NAME, PATH, "com.test.A", "Echo", g_variant_new("(s)", "here"));
        EXPECT_TRUE(echo.ok());
    }

    // Done here and not left to TearDown, because the host's context is popped before this
    // function returns and the layer's work belongs to that context.
    if (rec.object)
        mdns_sd_dbus_common_unregister_object(bus_ctx, rec.object);
    rec.object = nullptr;
    mdns_sd_dbus_common_teardown_connection(bus_ctx);
    bus_ctx = nullptr;
    if (other.joinable()) {
        // stop is set before the wakeup: the blocked iteration then returns and the loop sees the
        // flag. In the other order the thread could go back to sleep without having seen it.
        stop = true;
        g_main_context_wakeup(nullptr);
        other.join();
        // Shows that the other thread really did iterate the default context, so the case tested
        // what its name says.
        EXPECT_GT(default_iterations.load(), 0);
    }
    g_main_context_pop_thread_default(host_context);
    g_main_context_unref(host_context);
}

// Bool supplies false and true, so the same test runs without and with the second thread.
INSTANTIATE_TEST_SUITE_P(DefaultContext, BusLayerOnHostContext, ::testing::Bool(),
                         [](const auto &info) { return info.param ? std::string("iterated_by_another_thread")
                                                                  : std::string("not_iterated"); });

// Needs no bus, hence no fixture. Each EXPECT_DEATH runs its statement in a child process, so the
// abort ends the child and the test goes on to the next line.
TEST(BusLayerAssertions, null_context_is_a_programming_error)
{
    // All zero, so it is a valid context pointer whose connection is null. That gets past the
    // first check and reaches the second one in each of the calls that use it.
    MdnsSdDbusCtx unconnected = {};
    EXPECT_DEATH(mdns_sd_dbus_common_teardown_connection(nullptr), "'bus_ctx' should not be NULL");
    EXPECT_DEATH(mdns_sd_dbus_common_register_object(nullptr, PATH, XML, nullptr, nullptr, nullptr),
                 "'bus_ctx' should not be NULL");
    EXPECT_DEATH(mdns_sd_dbus_common_register_object(&unconnected, PATH, XML, nullptr, nullptr, nullptr),
                 "'bus_ctx->connection' should not be NULL");
    EXPECT_DEATH(mdns_sd_dbus_common_unregister_object(&unconnected, nullptr), "'bus_object' should not be NULL");
    EXPECT_DEATH(mdns_sd_dbus_common_emit_property_changed_signal(nullptr, PATH, nullptr), "'bus_ctx' should not be NULL");
}
