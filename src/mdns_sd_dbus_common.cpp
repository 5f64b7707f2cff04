#include "mdns_sd_dbus_common.h"

#include "mdns_sd_dbus_connection.h"
#include "mdns_sd_log.h"
#include "mdns_sd_types.h"

namespace {

GDBusInterfaceInfo *find_interface(GDBusNodeInfo *node_info, const gchar *interface_name)
{
    for (GDBusInterfaceInfo **i = node_info ? node_info->interfaces : nullptr; i && *i; i++)
        if (g_strcmp0((*i)->name, interface_name) == 0)
            return *i;
    return nullptr;
}

bool has_method(const GDBusInterfaceInfo *iface, const gchar *method_name)
{
    for (GDBusMethodInfo **m = iface->methods; m && *m; m++)
        if (g_strcmp0((*m)->name, method_name) == 0)
            return true;
    return false;
}

bool has_property(const GDBusInterfaceInfo *iface, const gchar *property_name)
{
    for (GDBusPropertyInfo **p = iface->properties; p && *p; p++)
        if (g_strcmp0((*p)->name, property_name) == 0)
            return true;
    return false;
}

enum class Member { METHOD, GET_PROPERTY, SET_PROPERTY };

/* The checks shared by the three vtable entries, in their fixed order. */
gboolean check_call(const MdnsSdDbusObject *bus_object, const gchar *object_path, const gchar *interface_name,
                    Member kind, const gchar *member, GError **error)
{
    if (g_strcmp0(object_path, bus_object->object_path) != 0) {
        mdns_sd_log_error("Unknown object: %s", object_path);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "Unknown object: %s", object_path);
        return FALSE;
    }
    GDBusInterfaceInfo *iface = find_interface(bus_object->node_info, interface_name);
    if (!iface) {
        mdns_sd_log_error("Unknown interface: %s", interface_name);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE, "Unknown interface: %s", interface_name);
        return FALSE;
    }
    switch (kind) {
    case Member::METHOD:
        if (!has_method(iface, member) || !bus_object->method_call_cb) {
            mdns_sd_log_error("Unknown method: %s", member);
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "Unknown method name: %s", member);
            return FALSE;
        }
        return TRUE;
    case Member::GET_PROPERTY:
    case Member::SET_PROPERTY: {
        bool handled = kind == Member::GET_PROPERTY ? bus_object->get_property_cb != nullptr
                                                    : bus_object->set_property_cb != nullptr;
        if (!has_property(iface, member) || !handled) {
            mdns_sd_log_error("Unknown property: %s", member);
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "Unknown property name: %s", member);
            return FALSE;
        }
        return TRUE;
    }
    }
    g_assert_not_reached();
}

/* How long a signal may hold up the reply to the call that caused it. */
constexpr gint SIGNAL_SYNC_TIMEOUT_MS = 2000;

/* The connection whose method call is being handled, NULL between calls. */
GDBusConnection *answering_connection = nullptr;

constexpr const char *PROPERTIES_IFACE = "org.freedesktop.DBus.Properties";

/* A write through org.freedesktop.DBus.Properties.Set: GDBus has checked that the property is
 * known, writable and of its type, as it does for its own set_property path. */
void dbus_common_set_property(const MdnsSdDbusObject *bus_object, const gchar *object_path, GVariant *parameters,
                              GDBusMethodInvocation *invocation)
{
    const gchar *interface_name = nullptr;
    const gchar *property_name = nullptr;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &interface_name, &property_name, &value);
    g_autoptr(GError) error = nullptr;
    if (check_call(bus_object, object_path, interface_name, Member::SET_PROPERTY, property_name, &error) &&
        bus_object->set_property_cb(property_name, value, &error))
        g_dbus_method_invocation_return_value(invocation, nullptr);
    else
        g_dbus_method_invocation_return_gerror(invocation, error);
}

/* Also receives the writes: GDBus runs its set_property entry from an idle source that does not
 * check whether the object was unregistered meanwhile, so a write queued at teardown would run
 * on the freed object or in unloaded code. A method call queued at teardown is answered by GDBus
 * itself. */
void dbus_common_method_call(GDBusConnection *connection, const gchar *sender, const gchar *object_path,
                             const gchar *interface_name, const gchar *method_name, GVariant *parameters,
                             GDBusMethodInvocation *invocation, gpointer user_data)
{
    auto *bus_object = static_cast<MdnsSdDbusObject *>(user_data);
    mdns_sd_assert_nonnull(bus_object);
    if (g_strcmp0(interface_name, PROPERTIES_IFACE) == 0 && g_strcmp0(method_name, "Set") == 0) {
        dbus_common_set_property(bus_object, object_path, parameters, invocation);
        return;
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = nullptr;
    if (check_call(bus_object, object_path, interface_name, Member::METHOD, method_name, &error)) {
        answering_connection = connection;
        reply = bus_object->method_call_cb(sender, method_name, parameters, &error);
        answering_connection = nullptr;
        /* A handler may hand back a floating or an owned value; hold exactly one reference. */
        if (reply)
            g_variant_take_ref(reply);
    }
    if (error)
        g_dbus_method_invocation_return_gerror(invocation, error);
    else
        g_dbus_method_invocation_return_value(invocation, reply);
}

GVariant *dbus_common_get_property(GDBusConnection *, const gchar *, const gchar *object_path,
                                   const gchar *interface_name, const gchar *property_name, GError **error,
                                   gpointer user_data)
{
    auto *bus_object = static_cast<MdnsSdDbusObject *>(user_data);
    mdns_sd_assert_nonnull(bus_object);
    if (!check_call(bus_object, object_path, interface_name, Member::GET_PROPERTY, property_name, error))
        return nullptr;
    return bus_object->get_property_cb(property_name, error);
}

/* Sends one signal; a floating @parameters is consumed by the connection. */
gboolean mdns_sd_dbus_common_emit_signal(GDBusConnection *connection, const gchar *object_path,
                                         const gchar *interface_name, const gchar *signal_name,
                                         GVariant *parameters)
{
    g_autoptr(GError) error = nullptr;
    gboolean sent = g_dbus_connection_emit_signal(connection, nullptr, object_path, interface_name, signal_name,
                                                  parameters, &error);
    if (!sent)
        mdns_sd_log_error("Failed to send signal: %s", error->message);
    return sent;
}

} // namespace


MdnsSdDbusCtx *mdns_sd_dbus_common_setup_connection(const gchar *name, MdnsSdDbusStateCb state_cb,
                                                    gpointer user_data)
{
    return mdns_sd::dbus_connection_open(name, name, state_cb, user_data);
}

void mdns_sd_dbus_common_teardown_connection(MdnsSdDbusCtx *bus_ctx)
{
    mdns_sd_assert_nonnull(bus_ctx);
    mdns_sd::dbus_connection_close(bus_ctx);
}

MdnsSdDbusObject *mdns_sd_dbus_common_register_object(MdnsSdDbusCtx *bus_ctx, const gchar *object_path,
                                                      const gchar *xml, MdnsSdDbusMethodCallCb method_call_cb,
                                                      MdnsSdDbusGetPropertyCb get_property_cb,
                                                      MdnsSdDbusSetPropertyCb set_property_cb)
{
    mdns_sd_assert_nonnull(bus_ctx);
    mdns_sd_assert_nonnull(bus_ctx->connection);

    /* No set_property entry: writes come through method_call (see dbus_common_method_call). */
    GDBusInterfaceVTable vtable = {};
    if (method_call_cb || set_property_cb)
        vtable.method_call = dbus_common_method_call;
    if (get_property_cb)
        vtable.get_property = dbus_common_get_property;

    g_autoptr(GError) error = nullptr;
    GDBusNodeInfo *node_info = g_dbus_node_info_new_for_xml(xml, &error);
    if (!node_info) {
        mdns_sd_log_error("Failed to read D-Bus interface XML data: %s", error->message);
        return nullptr;
    }

    auto *bus_object = g_new0(MdnsSdDbusObject, 1);
    bus_object->node_info = node_info;
    bus_object->object_path = g_strdup(object_path);
    bus_object->method_call_cb = method_call_cb;
    bus_object->get_property_cb = get_property_cb;
    bus_object->set_property_cb = set_property_cb;

    for (GDBusInterfaceInfo **iface = node_info->interfaces; iface && *iface; iface++) {
        guint id = g_dbus_connection_register_object(bus_ctx->connection, object_path, *iface, &vtable, bus_object,
                                                     nullptr, &error);
        if (id == 0) {
            mdns_sd_log_error("Failed to register object on path %s: %s", object_path, error->message);
            mdns_sd_dbus_common_unregister_object(bus_ctx, bus_object);
            return nullptr;
        }
        bus_object->registration_ids = g_list_prepend(bus_object->registration_ids, GUINT_TO_POINTER(id));
    }
    return bus_object;
}

void mdns_sd_dbus_common_unregister_object(MdnsSdDbusCtx *bus_ctx, MdnsSdDbusObject *bus_object)
{
    mdns_sd_assert_nonnull(bus_ctx);
    mdns_sd_assert_nonnull(bus_object);
    for (GList *l = bus_object->registration_ids; l && bus_ctx->connection; l = l->next) {
        guint id = GPOINTER_TO_UINT(l->data);
        if (id != 0)
            g_dbus_connection_unregister_object(bus_ctx->connection, id);
    }
    g_list_free(bus_object->registration_ids);
    if (bus_object->node_info)
        g_dbus_node_info_unref(bus_object->node_info);
    g_free(bus_object->object_path);
    g_free(bus_object);
}

gboolean mdns_sd_dbus_common_emit_property_changed_signal(MdnsSdDbusCtx *bus_ctx, const gchar *object_path,
                                                          GVariant *parameters)
{
    mdns_sd_assert_nonnull(bus_ctx);
    mdns_sd_assert_nonnull(parameters);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
        mdns_sd_log_error("Failed to send signal. Unexpected format of parameters: %s",
                          g_variant_get_type_string(parameters));
        g_variant_unref(g_variant_ref_sink(parameters));
        return FALSE;
    }
    if (!bus_ctx->connection) {
        mdns_sd_log_error("Tried to send signal with no connection");
        g_variant_unref(g_variant_ref_sink(parameters));
        return FALSE;
    }
    if (!mdns_sd_dbus_common_emit_signal(bus_ctx->connection, object_path, "org.freedesktop.DBus.Properties",
                                         "PropertiesChanged", parameters))
        return FALSE;
    /* A change made through the other interface is answered on the other connection. The bus
     * daemon keeps the order of one connection only: once it has answered a call sent after the
     * signal, the signal is on its way to every receiver ahead of that reply. The call is GetId: the
     * system bus's default policy lets every user ask the daemon that, but not Peer.Ping. */
    if (answering_connection == nullptr || answering_connection == bus_ctx->connection)
        return TRUE;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) pong = g_dbus_connection_call_sync(bus_ctx->connection, "org.freedesktop.DBus",
                                                           "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, SIGNAL_SYNC_TIMEOUT_MS,
                                                           nullptr, &error);
    if (!pong) {
        mdns_sd_log_error("Failed to send signal: %s", error->message);
        return FALSE;
    }
    return TRUE;
}

namespace mdns_sd {

void dbus_service_on_state(DbusService &service,
                           MdnsSdDbusCtx *bus_ctx,
                           MdnsSdDbusState new_state,
                           const gchar *object_path,
                           const gchar *xml,
                           MdnsSdDbusMethodCallCb method_call_cb,
                           MdnsSdDbusGetPropertyCb get_property_cb,
                           MdnsSdDbusSetPropertyCb set_property_cb)
{
    switch (new_state) {
    case MDNS_SD_DBUS_STATE_CONNECTED:
        if (service.bus_object)
            mdns_sd_dbus_common_unregister_object(bus_ctx, service.bus_object);
        service.bus_object = mdns_sd_dbus_common_register_object(bus_ctx, object_path, xml, method_call_cb,
                                                                 get_property_cb, set_property_cb);
        if (!service.bus_object)
            mdns_sd_log_error("Error registering object");
        break;
    case MDNS_SD_DBUS_STATE_NAME_ACQUIRED:
        service.ready = TRUE;
        break;
    case MDNS_SD_DBUS_STATE_DISCONNECTED:
    case MDNS_SD_DBUS_STATE_NAME_LOST:
        service.ready = FALSE;
        /* An object on a closed connection serves nobody; the next connection gets a new one. */
        if (service.bus_object && bus_ctx->connection && g_dbus_connection_is_closed(bus_ctx->connection)) {
            mdns_sd_dbus_common_unregister_object(bus_ctx, service.bus_object);
            service.bus_object = nullptr;
        }
        break;
    default:
        mdns_sd_log_error("Unhandled D-Bus connection state: %d", static_cast<int>(new_state));
        break;
    }
}

void dbus_service_emit_properties_changed(const DbusService &service, const gchar *object_path,
                                          const gchar *interface_name, GList *changed, gboolean enabled,
                                          const gchar *friendlyname, bool name_as_bytestring)
{
    g_auto(GVariantBuilder) dict = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a{sv}"));
    guint count = 0;
    for (GList *l = changed; l; l = l->next) {
        const int id = GPOINTER_TO_INT(l->data);
        switch (id) {
        case MDNS_SD_PROPERTY_ENABLED:
            g_variant_builder_add(&dict, "{sv}", "Enabled", g_variant_new_boolean(enabled));
            count++;
            break;
        case MDNS_SD_PROPERTY_FRIENDLYNAME: {
            const gchar *name = friendlyname;
            g_variant_builder_add(&dict, "{sv}", "FriendlyName",
                                  name_as_bytestring ? g_variant_new_bytestring(name ? name : "")
                                                     : g_variant_new_string(name ? name : ""));
            count++;
            break;
        }
        default:
            mdns_sd_log_error("Unknown property '%d'", id);
            break;
        }
    }
    if (count == 0)
        return;
    mdns_sd_dbus_common_emit_property_changed_signal(service.bus_ctx, object_path,
                                                     g_variant_new("(sa{sv}as)", interface_name, &dict, nullptr));
}

void dbus_service_release(DbusService &service)
{
    if (service.bus_ctx) {
        if (service.bus_object)
            mdns_sd_dbus_common_unregister_object(service.bus_ctx, service.bus_object);
        mdns_sd_dbus_common_teardown_connection(service.bus_ctx);
    }
    service.bus_ctx = nullptr;
    service.bus_object = nullptr;
    service.ready = FALSE;
}

} // namespace mdns_sd
