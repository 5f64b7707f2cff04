/*
 * Intercepts chosen GIO functions to record or fail what the code under test does with D-Bus, and
 * gives tests a client side to call it and observe its messages. The __wrap_ functions follow the
 * linker's --wrap convention: calls in the objects linked here land in them, and __real_ leads on
 * to GIO. They share the state behind wraps(), which reset_wraps() empties between uses. On the
 * client side, call() runs the main context until the reply is in, and Traffic logs incoming
 * messages in order of arrival.
 */
#include "mdns_sd_dbus_test_env.h"

#include <pthread.h>

#include <cstring>

#include "private_bus.h"

namespace mdns_sd::test::dbus_env {

Wraps &wraps()
{
    static Wraps w;
    return w;
}

void reset_wraps()
{
    Wraps &w = wraps();
    w.registrations.clear();
    w.unregistrations = 0;
    w.connections_started = 0;
    w.connections_completed = 0;
    w.parsed_xml.clear();
    w.address_error.clear();
    w.register_error.clear();
}

// Searches from the newest, so after a repeated registration the latest is found. The pointer
// leads into the recorded list and must not be used after reset_wraps().
const Registration *registration(const std::string &interface_name)
{
    auto &regs = wraps().registrations;
    for (auto it = regs.rbegin(); it != regs.rend(); ++it)
        if (it->interface_name == interface_name)
            return &*it;
    return nullptr;
}

} // namespace mdns_sd::test::dbus_env

using namespace mdns_sd::test::dbus_env;

extern "C" {

gchar *__real_g_dbus_address_get_for_bus_sync(GBusType bus_type, GCancellable *cancellable, GError **error);
gchar *__wrap_g_dbus_address_get_for_bus_sync(GBusType bus_type, GCancellable *cancellable, GError **error)
{
    // A test sets address_error to make the address lookup fail with that text, without touching
    // the real bus.
    if (!wraps().address_error.empty()) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", wraps().address_error.c_str());
        return nullptr;
    }
    return __real_g_dbus_address_get_for_bus_sync(bus_type, cancellable, error);
}

GIOStream *__real_g_dbus_address_get_stream_sync(const gchar *address, gchar **out_guid, GCancellable *cancellable,
                                                 GError **error);
/* Counts the bus layer's connection attempts only, each of which opens its socket on its own
 * connecting thread; the tests' own clients connect inside GIO, out of the linker's sight. */
GIOStream *__wrap_g_dbus_address_get_stream_sync(const gchar *address, gchar **out_guid, GCancellable *cancellable,
                                                 GError **error)
{
    // Linux limits thread names to 16 bytes with the terminator, so the 14 characters of the name
    // compared below fit whole.
    char thread_name[16] = "";
    pthread_getname_np(pthread_self(), thread_name, sizeof thread_name);
    const bool bus_layer = strcmp(thread_name, "mdnssd-connect") == 0;
    if (bus_layer)
        wraps().connections_started++;
    GIOStream *stream = __real_g_dbus_address_get_stream_sync(address, out_guid, cancellable, error);
    // Counted whether or not a stream came back, so started minus completed is the number of
    // attempts still under way.
    if (bus_layer)
        wraps().connections_completed++;
    return stream;
}

guint __real_g_dbus_connection_register_object(GDBusConnection *connection, const gchar *object_path,
                                               GDBusInterfaceInfo *interface_info,
                                               const GDBusInterfaceVTable *vtable, gpointer user_data,
                                               GDestroyNotify user_data_free_func, GError **error);
guint __wrap_g_dbus_connection_register_object(GDBusConnection *connection, const gchar *object_path,
                                               GDBusInterfaceInfo *interface_info,
                                               const GDBusInterfaceVTable *vtable, gpointer user_data,
                                               GDestroyNotify user_data_free_func, GError **error)
{
    if (!wraps().register_error.empty()) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_EXISTS, "%s", wraps().register_error.c_str());
        // 0 is what GIO itself returns for a failed registration.
        return 0;
    }
    guint id = __real_g_dbus_connection_register_object(connection, object_path, interface_info, vtable, user_data,
                                                        user_data_free_func, error);
    // Only successful registrations are recorded, with the handlers and user data they were made
    // with.
    if (id != 0)
        wraps().registrations.push_back({connection, object_path, interface_info->name, *vtable, user_data});
    return id;
}

gboolean __real_g_dbus_connection_unregister_object(GDBusConnection *connection, guint registration_id);
gboolean __wrap_g_dbus_connection_unregister_object(GDBusConnection *connection, guint registration_id)
{
    // Counts each call, whatever GIO answers.
    wraps().unregistrations++;
    return __real_g_dbus_connection_unregister_object(connection, registration_id);
}

GDBusNodeInfo *__real_g_dbus_node_info_new_for_xml(const gchar *xml_data, GError **error);
GDBusNodeInfo *__wrap_g_dbus_node_info_new_for_xml(const gchar *xml_data, GError **error)
{
    // A std::string cannot be built from a null pointer, so null is recorded as an empty string.
    wraps().parsed_xml.emplace_back(xml_data ? xml_data : "");
    return __real_g_dbus_node_info_new_for_xml(xml_data, error);
}
}

namespace mdns_sd::test::dbus_env {

// Empty without an error, but also for an error raised locally, which carries no D-Bus error name.
std::string Reply::error_name() const
{
    g_autofree gchar *name = error ? g_dbus_error_get_remote_error(error.get()) : nullptr;
    return name ? name : "";
}

std::string Reply::error_message() const
{
    if (!error)
        return "";
    // Stripping edits the message in place, so it works on a copy.
    // "GDBus.Error:org.example.Failed: no" becomes "no".
    g_autoptr(GError) copy = g_error_copy(error.get());
    g_dbus_error_strip_remote_error(copy);
    return copy->message;
}

namespace {

// Lives on the stack of call(), which must not return before on_call_done() has written to it.
struct CallState {
    bool done = false;
    Reply reply;
};

void on_call_done(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *state = static_cast<CallState *>(data);
    GError *error = nullptr;
    state->reply.value.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
    state->reply.error.reset(error);
    state->done = true;
}

// A subscription needs a callback; the recording itself is done by Traffic::filter().
void ignore_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *,
                   gpointer)
{
}

} // namespace

Reply call(GDBusConnection *client, const std::string &dest, const std::string &path, const std::string &iface,
           const std::string &method, GVariant *parameters)
{
    CallState state;
    g_dbus_connection_call(client, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), parameters, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_call_done, &state);
    // GIO's default reply timeout of 25 seconds runs out before these 30, so a silent service
    // normally comes back as an error reply. g_error() aborts, so a late callback cannot write to
    // a stack frame that is gone.
    if (!run_until([&] { return state.done; }, 30000))
        g_error("no reply to %s.%s", iface.c_str(), method.c_str());
    return std::move(state.reply);
}

Reply get_property(GDBusConnection *client, const std::string &dest, const std::string &path,
                   const std::string &iface, const std::string &name)
{
    Reply r = call(client, dest, path, "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", iface.c_str(), name.c_str()));
    // Get answers "(v)"; the value is unpacked so that callers see the property's own type. An
    // error reply passes through unchanged.
    if (r.value) {
        GVariant *inner = nullptr;
        g_variant_get(r.value.get(), "(v)", &inner);
        r.value.reset(inner);
    }
    return r;
}

// The "v" in the format boxes @value, so callers pass it plain; a floating one is consumed.
Reply set_property(GDBusConnection *client, const std::string &dest, const std::string &path,
                   const std::string &iface, const std::string &name, GVariant *value)
{
    return call(client, dest, path, "org.freedesktop.DBus.Properties", "Set",
                g_variant_new("(ssv)", iface.c_str(), name.c_str(), value));
}

Traffic::Traffic(GDBusConnection *client) : client_(client)
{
    filter_id_ = g_dbus_connection_add_filter(client_, filter, this, nullptr);
    /* Broadcast signals reach a connection only with a match rule. */
    match_id_ = g_dbus_connection_signal_subscribe(client_, nullptr, "org.freedesktop.DBus.Properties",
                                                   "PropertiesChanged", nullptr, nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, ignore_signal, nullptr, nullptr);
    // The bus handles one connection's messages in order, so once this reply is in, the match rule
    // is in force. The clear after it removes the replies that the setup itself caused.
    round_trip(client_);
    clear();
}

Traffic::~Traffic()
{
    g_dbus_connection_signal_unsubscribe(client_, match_id_);
    g_dbus_connection_remove_filter(client_, filter_id_);
}

// GDBus runs filters on its worker thread, hence the mutex around the events. Returning the
// message passes it on; returning null would drop it, and the waiting call would get no reply.
GDBusMessage *Traffic::filter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer self)
{
    if (!incoming)
        return message;
    auto *t = static_cast<Traffic *>(self);
    std::string event;
    switch (g_dbus_message_get_message_type(message)) {
    case G_DBUS_MESSAGE_TYPE_SIGNAL:
        if (g_strcmp0(g_dbus_message_get_member(message), "PropertiesChanged") == 0) {
            GVariant *body = g_dbus_message_get_body(message);
            // Printed with type annotations, so values that differ only in type can be told apart.
            g_autofree gchar *printed = body ? g_variant_print(body, TRUE) : g_strdup("()");
            event = std::string("signal ") + g_dbus_message_get_path(message) + " " + printed;
        }
        break;
    case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
    case G_DBUS_MESSAGE_TYPE_ERROR:
        // Recorded without its content: it marks where a reply fell among the signals, which lets
        // a test check their order.
        event = "reply";
        break;
    default:
        break;
    }
    if (!event.empty()) {
        std::lock_guard<std::mutex> lock(t->mutex_);
        t->events_.push_back(event);
    }
    return message;
}

std::vector<std::string> Traffic::events() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<std::string> Traffic::signals() const
{
    std::vector<std::string> out;
    // Cuts the 7 bytes of "signal ", leaving the object path and the printed body.
    for (auto &e : events())
        if (e.rfind("signal ", 0) == 0)
            out.push_back(e.substr(7));
    return out;
}

void Traffic::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

// When it returns, the daemon has handled everything @client sent it earlier. The reply adds one
// "reply" event to any Traffic watching the same connection.
void round_trip(GDBusConnection *client)
{
    Reply r = call(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                   nullptr);
    if (!r.ok())
        g_error("bus round trip failed: %s", r.error->message);
}

} // namespace mdns_sd::test::dbus_env
