/* The service-control watch: follows com.vesk.PolicyKitSystem on a connection of its own. */
#include "mdns_sd_util.h"

#include <gio/gio.h>

#include "mdns_sd_dbus_client.h"
#include "mdns_sd_dbus_common.h"
#include "mdns_sd_log.h"
#include "mdns_sd_util_bus_names.h"

namespace {

using mdns_sd::util::BUS_DAEMON_IFACE;
using mdns_sd::util::BUS_DAEMON_NAME;
using mdns_sd::util::BUS_DAEMON_PATH;
using mdns_sd::util::PKS_NAME;

/* The service-control name watch: a NameOwnerChanged subscription, which (unlike a name watcher)
 * sends no call of its own that could still be pending in the host's main context at teardown.
 * It is kept on a connection of its own that the bus layer follows: when that connection closes
 * the subscription goes with it, and it is made again on the connection that replaces it. */
struct ServiceControlWatch {
    MdnsSdDbusCtx *bus_ctx = nullptr; /* owned while watching */
    guint subscription = 0;
    MdnsSdUtilServiceControlBackCb callback = nullptr;
};
ServiceControlWatch service_control_watch;
constexpr const char *WATCH_LABEL = "the service-control watch";

void on_service_control_owner_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                                      GVariant *parameters, gpointer)
{
    const gchar *new_owner = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
        return;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    if (*new_owner != '\0' && service_control_watch.callback)
        service_control_watch.callback();
}

gboolean service_control_present(GDBusConnection *connection)
{
    g_autoptr(GVariant) reply = mdns_sd_dbus_client_call_sync(connection, BUS_DAEMON_NAME, BUS_DAEMON_PATH,
                                                              BUS_DAEMON_IFACE, "NameHasOwner",
                                                              g_variant_new("(s)", PKS_NAME), nullptr);
    gboolean present = FALSE;
    if (reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)")))
        g_variant_get(reply, "(b)", &present);
    return present;
}

void on_watch_connection(MdnsSdDbusCtx *bus_ctx, MdnsSdDbusState state, gpointer)
{
    ServiceControlWatch &watch = service_control_watch;
    if (state == MDNS_SD_DBUS_STATE_DISCONNECTED) {
        if (watch.subscription != 0 && bus_ctx->connection)
            g_dbus_connection_signal_unsubscribe(bus_ctx->connection, watch.subscription);
        watch.subscription = 0;
        return;
    }
    if (state != MDNS_SD_DBUS_STATE_CONNECTED)
        return;
    watch.subscription = g_dbus_connection_signal_subscribe(
        bus_ctx->connection, BUS_DAEMON_NAME, BUS_DAEMON_IFACE, "NameOwnerChanged", BUS_DAEMON_PATH, PKS_NAME,
        G_DBUS_SIGNAL_FLAGS_NONE, on_service_control_owner_changed, nullptr, nullptr);
    /* Service control may have come back while there was no connection to see it. */
    if (service_control_present(bus_ctx->connection) && watch.callback)
        watch.callback();
}

} // namespace

gboolean mdns_sd_util_watch_service_control(MdnsSdUtilServiceControlBackCb callback, GError **error)
{
    mdns_sd_assert_nonnull(callback);
    ServiceControlWatch &watch = service_control_watch;
    watch.callback = callback;
    if (watch.bus_ctx)
        return TRUE;
    watch.bus_ctx = mdns_sd::dbus_connection_open(nullptr, WATCH_LABEL, on_watch_connection, nullptr);
    if (!watch.bus_ctx) {
        watch.callback = nullptr;
        g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED,
                    "Failed to get D-Bus connection: no address for the system bus");
        return FALSE;
    }
    return TRUE;
}

void mdns_sd_util_unwatch_service_control(void)
{
    ServiceControlWatch &watch = service_control_watch;
    if (watch.subscription != 0 && watch.bus_ctx && watch.bus_ctx->connection)
        g_dbus_connection_signal_unsubscribe(watch.bus_ctx->connection, watch.subscription);
    watch.subscription = 0;
    watch.callback = nullptr;
    if (watch.bus_ctx)
        mdns_sd_dbus_common_teardown_connection(g_steal_pointer(&watch.bus_ctx));
}
