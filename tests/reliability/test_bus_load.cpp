/* Twenty management clients at once while the plug-in's bus connections are dropped under it
 * and its peers come and go: every call is answered, both interfaces answer at the end, and
 * the settings they report are the ones stored, also after a restart. */
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <set>

#include "bus_poison.h"
#include "host_process.h"
#include "rel_device.h"

using namespace mdns_sd::test;

namespace {

// Together with CALLS_PER_CLIENT this fixes the load at 20 * 25 = 500 calls. The checks at the end
// compute their totals from the two constants, so changing either keeps them consistent.
constexpr int CLIENTS = 20;
constexpr int CALLS_PER_CLIENT = 25;
constexpr int CALL_TIMEOUT_MS = 25000;
const std::string INITIAL_NAME = "Hall camera";

/* Errors a caller may see while a name is between two connections of the plug-in. */
const std::set<std::string> TRANSIENT_ERRORS = {"org.freedesktop.DBus.Error.ServiceUnknown",
                                                "org.freedesktop.DBus.Error.NameHasNoOwner",
                                                "org.freedesktop.DBus.Error.NoReply"};

struct Load;

// One caller with at most one call in flight: the next call goes out only after the reply to the
// last, so pending_name belongs to the reply being handled. Its address is the user data of the
// callbacks, which is why Load holds it through a unique_ptr that keeps it in place as the vector
// grows.
struct Client {
    Load *load;
    int index;
    int next = 0;
    mdns_sd::ObjectPtr<GDBusConnection> connection;
    std::string pending_name; /* the name the call in flight sets, if any */
};

// Tallies shared by all clients. Replies, retries and events are handled from the main loop that
// the test runs, so plain counters do without a lock.
struct Load {
    std::vector<std::unique_ptr<Client>> clients;
    int answered = 0, succeeded = 0, timed_out = 0;
    std::map<std::string, int> errors;
    std::set<std::string> names_set; /* names a client was told were set, or may have been */
    int finished = 0;
};

void issue(Client *c);

// Counts the reply, then carries the client's chain on through issue(). A failed call is counted
// and not repeated, because next has already moved past it; this keeps the total at exactly 25 per
// client.
void on_reply(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *c = static_cast<Client *>(data);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    Load *load = c->load;
    load->answered++;
    if (reply) {
        load->succeeded++;
        if (!c->pending_name.empty())
            load->names_set.insert(c->pending_name);
    } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        load->timed_out++;
    } else {
        g_autofree gchar *name = g_dbus_error_get_remote_error(error);
        std::string key = name ? name : error->message;
        // A known transient error keeps its bare name so that the exact lookup at the end finds
        // it. Others get the message appended, which makes them fail that check with their cause
        // in the output.
        if (!TRANSIENT_ERRORS.count(key))
            key += std::string(" (") + error->message + ")";
        load->errors[key]++;
        /* The call may have been carried out and only its reply lost with the connection. */
        if (key == "org.freedesktop.DBus.Error.NoReply" && !c->pending_name.empty())
            load->names_set.insert(c->pending_name);
        /* As a real client would, wait a moment before asking a name that is away again. */
        g_timeout_add_once(50, [](gpointer data) { issue(static_cast<Client *>(data)); }, c);
        // The timer continues the chain. Falling through to issue() as well would give this client
        // two chains and two calls in flight.
        return;
    }
    issue(c);
}

void issue(Client *c)
{
    // No call follows this point, so a client adds to finished just once.
    if (c->next == CALLS_PER_CLIENT) {
        c->load->finished++;
        return;
    }
    const int i = c->next++;
    // Without this, the success of a later call that sets no name would be credited to the
    // previous name.
    c->pending_name.clear();
    const char *dest = CONTROL_NAME, *path = CONTROL_PATH, *iface = CONTROL_IFACE, *method = nullptr;
    GVariant *params = nullptr;
    // The client index shifts the cycle, so different methods are in flight together: client 0
    // begins with Get, client 1 with SetFriendlyName, client 2 with GetAll.
    switch ((i + c->index) % 6) {
    case 0:
        iface = "org.freedesktop.DBus.Properties";
        method = "Get";
        params = g_variant_new("(ss)", CONTROL_IFACE, "FriendlyName");
        break;
    case 1:
        // Client and call number make the name unique, so a name found at the end points to one
        // call, such as "Client 7 call 6".
        c->pending_name = "Client " + std::to_string(c->index) + " call " + std::to_string(i);
        method = "SetFriendlyName";
        params = g_variant_new("(s)", c->pending_name.c_str());
        break;
    case 2:
        dest = LEGACY_NAME, path = LEGACY_PATH, iface = "org.freedesktop.DBus.Properties", method = "GetAll";
        params = g_variant_new("(s)", LEGACY_IFACE);
        break;
    case 3:
        // i / 6 is the round of the cycle: client 0 gets here at i = 3, 9, 15 and 21 and sends
        // Enable, Disable, Enable, Disable.
        method = (i / 6) % 2 ? "Disable" : "Enable";
        break;
    // The legacy Set only stages the value; the Sync of the next step stores it. Clients 4, 10 and
    // 16 end on this step and send no Sync of their own afterwards.
    case 4:
        dest = LEGACY_NAME, path = LEGACY_PATH, iface = "org.freedesktop.DBus.Properties", method = "Set";
        params = g_variant_new("(ssv)", LEGACY_IFACE, "Enabled", g_variant_new_boolean(TRUE));
        break;
    default:
        dest = LEGACY_NAME, path = LEGACY_PATH, iface = LEGACY_IFACE, method = "Sync";
        break;
    }
    // The call takes over the floating params, so nothing here frees them.
    g_dbus_connection_call(c->connection.get(), dest, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                           CALL_TIMEOUT_MS, nullptr, on_reply, c);
}

// A failed read comes back as text, so a comparison fails with the error shown. The legacy object
// carries the name as a byte string, the control object as a string.
std::string string_property(const SimDevice &device, bool legacy)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) v = device.get_property(legacy, "FriendlyName", &error);
    if (!v)
        return std::string("<error: ") + error->message + ">";
    return legacy ? g_variant_get_bytestring(v) : g_variant_get_string(v, nullptr);
}

// Asks the control object, since the legacy one can report a value that is staged but not stored.
// A failed read also gives false, so the test waits for both_answer() first.
bool enabled_property(const SimDevice &device)
{
    g_autoptr(GVariant) v = device.get_property(false, "Enabled", nullptr);
    return v && g_variant_get_boolean(v);
}

bool both_answer(const SimDevice &device)
{
    for (bool legacy : {false, true}) {
        g_autoptr(GVariant) v = device.get_property(legacy, "FriendlyName", nullptr);
        if (!v)
            return false;
    }
    return true;
}

/* Runs @action at @at_ms after the start of the load, from the main loop. */
struct Event {
    int at_ms;
    std::function<void()> action;
    bool done = false;
};

} // namespace

TEST(BusLoad, twenty_clients_through_poison_peer_restarts_and_a_stopped_peer_lose_no_setting)
{
    const std::string config = "Enabled=yes\nFriendlyName=" + INITIAL_NAME + "\n";
    ASSERT_TRUE(prepare_device_files(&config));
    SimDevice device;
    ASSERT_TRUE(device.start());
    HostProcess host;
    ASSERT_TRUE(host.start({plugin_path()}, nullptr));
    ASSERT_TRUE(host.wait_for_line("ready", true)) << host.err_text();

    Load load;
    for (int i = 0; i < CLIENTS; i++) {
        auto c = std::make_unique<Client>();
        c->load = &load;
        c->index = i;
        g_autoptr(GError) error = nullptr;
        c->connection.reset(device.bus().connect(&error));
        ASSERT_TRUE(c->connection) << error->message;
        load.clients.push_back(std::move(c));
    }

    int poisons_sent = 0;
    // Looks the host's connections up anew each time, because a connection made after a drop has a
    // new unique name.
    auto poison_all = [&] {
        for (const auto &name : connections_of(device.client(), host.pid()))
            poisons_sent += send_poison(device.client(), name, nullptr) ? 1 : 0;
    };
    FakePeer *pks = device.peer(PKS_BUS_NAME);
    FakePeer *device_info = device.peer(DEVICE_INFO_BUS_NAME);
    ASSERT_TRUE(pks && device_info);
    // The service control peer is away from 500 to 1000 ms and from 2000 to 2300 ms; the device
    // information peer stays away from 800 ms on, also during the restart below. A failed ASSERT
    // in an action ends only that action, while the test is still marked as failed.
    std::vector<Event> events = {
        {200, poison_all},
        {500, [&] { pks->stop(); }},
        {800, [&] { device_info->stop(); }},
        {1000, [&] { ASSERT_TRUE(pks->start(nullptr)); }},
        {1300, poison_all},
        {2000, [&] { pks->stop(); }},
        {2300, [&] { ASSERT_TRUE(pks->start(nullptr)); }},
        {2600, poison_all},
    };
    const gint64 start = g_get_monotonic_time();
    for (auto &c : load.clients)
        issue(c.get());
    // Runs each due event once, in list order, and tells whether all have run. It does its work
    // while being polled.
    auto events_done = [&] {
        gint64 now_ms = (g_get_monotonic_time() - start) / 1000;
        bool all = true;
        for (auto &e : events) {
            if (!e.done && now_ms >= e.at_ms) {
                e.action();
                e.done = true;
            }
            all &= e.done;
        }
        return all;
    };
    // events_done() has to come first: behind the other condition it would not be called, and no
    // event would fire, until the clients had finished. If they finish early, the wait still lasts
    // until the event at 2600 ms.
    ASSERT_TRUE(run_until([&] { return events_done() && load.finished == CLIENTS; }, 240000))
        << load.answered << " of " << CLIENTS * CALLS_PER_CLIENT << " answered\n" << host.err_text();

    std::string summary;
    for (const auto &[name, count] : load.errors)
        summary += " " + std::to_string(count) + " x " + name;
    printf("%d calls answered, %d succeeded, %d poison messages; errors:%s\n", load.answered, load.succeeded,
           poisons_sent, summary.c_str());
    /* Every call was answered, none waited for its timeout, and the failures were only those of
     * a name between two connections. */
    EXPECT_EQ(load.answered, CLIENTS * CALLS_PER_CLIENT);
    EXPECT_EQ(load.timed_out, 0);
    for (const auto &[name, count] : load.errors)
        EXPECT_TRUE(TRANSIENT_ERRORS.count(name)) << count << " x " << name << "\n" << host.err_text();
    EXPECT_GT(load.succeeded, CLIENTS * CALLS_PER_CLIENT / 2);
    // At least nine messages over three rounds, so an average of three connections hit per round.
    EXPECT_GT(poisons_sent, 8);
    EXPECT_FALSE(load.names_set.empty());

    // The last poison may have left a name away for a moment; reading before both objects answer
    // would compare error texts.
    ASSERT_TRUE(run_until([&] { return both_answer(device); }, 15000)) << host.err_text();
    const std::string name = string_property(device, false);
    const bool enabled = enabled_property(device);
    EXPECT_EQ(string_property(device, true), name);
    // With twenty clients writing at once the last writer is not known, so any name that was or
    // may have been set is accepted.
    EXPECT_TRUE(load.names_set.count(name) || name == INITIAL_NAME) << name;
    // Rebuilds the whole file from the reported values, so a stale, missing or extra line fails
    // the comparison too.
    const std::string stored = std::string("Enabled=") + (enabled ? "yes" : "no") + "\nFriendlyName=" + name + "\n";
    EXPECT_EQ(read_file(config_file()), stored);
    EXPECT_EQ(host.wait_exit(0), -1) << "the host ended";

    /* What was reported is what a restart finds. */
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait_exit(), 0) << host.err_text();
    HostProcess again;
    ASSERT_TRUE(again.start({plugin_path()}, nullptr));
    ASSERT_TRUE(again.wait_for_line("ready", true)) << again.err_text();
    EXPECT_EQ(string_property(device, false), name);
    EXPECT_EQ(enabled_property(device), enabled);
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(), 0) << again.err_text();
}
