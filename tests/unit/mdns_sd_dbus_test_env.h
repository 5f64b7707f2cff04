/* Shared pieces of the D-Bus service tests: GDBus entry points seen through the linker's
 * --wrap (so that tests can reach the registered vtable and object, inject failures and watch
 * connection completions), and a client that calls without blocking the main context on which
 * the services under test answer. */
#ifndef MDNS_SD_DBUS_TEST_ENV_H
#define MDNS_SD_DBUS_TEST_ENV_H

#include <gio/gio.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "mdns_sd_glib.h"

namespace mdns_sd::test::dbus_env {

/* The last registration made through g_dbus_connection_register_object. */
struct Registration {
    GDBusConnection *connection; /* borrowed */
    std::string object_path;
    std::string interface_name;
    GDBusInterfaceVTable vtable;
    gpointer user_data; /* the MdnsSdDbusObject */
};

struct Wraps {
    /* A deque: tests keep pointers to entries while GDBus registers more. */
    std::deque<Registration> registrations;
    int unregistrations = 0;
    /* Counted on the bus layer's connecting thread. */
    std::atomic<int> connections_started = 0;
    std::atomic<int> connections_completed = 0;
    std::vector<std::string> parsed_xml;
    /* Injected failures. */
    std::string address_error;      /* non-empty: g_dbus_address_get_for_bus_sync fails */
    std::string register_error;     /* non-empty: g_dbus_connection_register_object fails */
};
Wraps &wraps();
void reset_wraps();
/* The newest registration of @interface_name, or NULL. */
const Registration *registration(const std::string &interface_name);

/* The outcome of one call. */
struct Reply {
    VariantPtr value;
    ErrorPtr error;
    /* The D-Bus error name and the message without GDBus's remote-error prefix. */
    std::string error_name() const;
    std::string error_message() const;
    bool ok() const { return error == nullptr; }
};

/* Calls asynchronously and iterates the main context until the reply came. */
Reply call(GDBusConnection *client, const std::string &dest, const std::string &path, const std::string &iface,
           const std::string &method, GVariant *parameters);
Reply get_property(GDBusConnection *client, const std::string &dest, const std::string &path,
                   const std::string &iface, const std::string &name);
Reply set_property(GDBusConnection *client, const std::string &dest, const std::string &path,
                   const std::string &iface, const std::string &name, GVariant *value);

/* Records, in wire order, the PropertiesChanged signals and replies a client connection
 * receives: "signal <path> <printed body>" and "reply". */
class Traffic {
public:
    explicit Traffic(GDBusConnection *client);
    ~Traffic();
    Traffic(const Traffic &) = delete;
    Traffic &operator=(const Traffic &) = delete;
    std::vector<std::string> events() const;
    std::vector<std::string> signals() const;
    void clear();

private:
    static GDBusMessage *filter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer self);
    GDBusConnection *client_;
    guint filter_id_;
    guint match_id_;
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

/* Makes sure every message sent so far on @client was handled by the bus and its peers. */
void round_trip(GDBusConnection *client);

} // namespace mdns_sd::test::dbus_env

#endif
