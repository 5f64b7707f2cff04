#include "mdns_sd_dbus_common.h"

#include <sys/socket.h>

#include "mdns_sd_log.h"

namespace {

/* The public record comes first so that a context pointer is also a pointer to this.
 *
 * A connection is made in two steps off the host's thread, each on a thread of its own that
 * hands its result over through an idle source in the host's main context: the socket is
 * opened, then the connection object is made on the host's thread (GDBus emits its "closed"
 * signal in the context that was the thread-default one when the object was made) and set up
 * (authentication and Hello) on the second thread. A teardown that overtakes an attempt cancels
 * it, shuts the socket down under it (GDBus sends the Hello without a cancellable and would wait
 * 25 s for an answer), joins the thread and removes the source, so that nothing of the plug-in
 * is left to run once it may be unloaded.
 *
 * A connection that closes without a teardown asking for it (the bus went away, or GLib's
 * parser refused a message and dropped the connection) is let go of and replaced after a
 * back-off: the address is the one found at set-up, so a reconnect reaches the same bus. */
struct DbusCtxPrivate {
    MdnsSdDbusCtx pub;
    gchar *label;               /* what the connection is for, in log lines */
    GCancellable *cancellable;  /* owned while connecting */
    GThread *connector;         /* owned while connecting */
    GMainContext *context;      /* owned; where everything of the context runs */
    GIOStream *stream;          /* owned while the connection on it is set up */
    GDBusConnection *setting_up; /* owned; made on the host's thread, set up on the connector */
    GMutex lock;                /* guards the four below between a connector and the context */
    GSource *handover;          /* owned; queued by the connector */
    GIOStream *opened;          /* owned; what the first step opened */
    gboolean set_up;            /* whether the second step succeeded */
    GError *connect_error;      /* owned; why a step failed */
    gchar *address;
    gulong closed_handler;
    GSource *retry;             /* owned; the back-off before the next attempt */
    guint retry_delay_ms;
    gboolean reconnecting;
    gboolean retry_failure_logged;
};

constexpr guint RETRY_FIRST_MS = 100;
constexpr guint RETRY_LAST_MS = 10000;

DbusCtxPrivate *ctx_private(MdnsSdDbusCtx *bus_ctx)
{
    return reinterpret_cast<DbusCtxPrivate *>(bus_ctx);
}

constexpr GDBusConnectionFlags CONNECTION_FLAGS = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

void set_state(MdnsSdDbusCtx *bus_ctx, MdnsSdDbusState state)
{
    bus_ctx->state = state;
    if (bus_ctx->state_cb)
        bus_ctx->state_cb(bus_ctx, state, bus_ctx->user_data);
}

/* Ends any connection attempt: joins its thread and drops what it made or queued. */
void stop_connecting(DbusCtxPrivate *priv)
{
    if (priv->cancellable)
        g_cancellable_cancel(priv->cancellable);
    /* Reading from a socket that was shut down ends at once, so the Hello fails. The descriptor
     * stays open until the connection is let go of, so no other file can take its number. */
    if (priv->stream && G_IS_SOCKET_CONNECTION(priv->stream))
        shutdown(g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(priv->stream))), SHUT_RDWR);
    if (priv->connector)
        g_thread_join(g_steal_pointer(&priv->connector));
    g_clear_object(&priv->cancellable);
    if (priv->handover) {
        g_source_destroy(priv->handover);
        g_clear_pointer(&priv->handover, g_source_unref);
    }
    /* Set up but never handed over: open, with a worker thread of its own. GDBus refuses to
     * close one whose set-up failed, so that one is only let go of. */
    if (priv->setting_up && priv->set_up)
        mdns_sd::dbus_connection_release(static_cast<GDBusConnection *>(g_steal_pointer(&priv->setting_up)));
    g_clear_object(&priv->setting_up);
    g_clear_object(&priv->stream);
    g_clear_object(&priv->opened);
    priv->set_up = FALSE;
    g_clear_error(&priv->connect_error);
}

void free_ctx(MdnsSdDbusCtx *bus_ctx)
{
    DbusCtxPrivate *priv = ctx_private(bus_ctx);
    stop_connecting(priv);
    if (priv->retry) {
        g_source_destroy(priv->retry);
        g_clear_pointer(&priv->retry, g_source_unref);
    }
    g_clear_pointer(&priv->context, g_main_context_unref);
    g_mutex_clear(&priv->lock);
    if (bus_ctx->owner_id != 0)
        g_bus_unown_name(bus_ctx->owner_id);
    if (bus_ctx->connection) {
        g_clear_signal_handler(&priv->closed_handler, bus_ctx->connection);
        mdns_sd::dbus_connection_release(bus_ctx->connection);
    }
    g_free(priv->address);
    g_free(priv->label);
    g_free(bus_ctx->name);
    g_free(priv);
}

/* Called on a connector when its step is done: queues @dispatch in the host's context, unless a
 * teardown cancelled the attempt (it joins the connector instead). */
void hand_over(DbusCtxPrivate *priv, GSourceFunc dispatch)
{
    if (g_cancellable_is_cancelled(priv->cancellable))
        return;
    priv->handover = g_idle_source_new();
    g_source_set_callback(priv->handover, dispatch, priv, nullptr);
    g_source_attach(priv->handover, priv->context);
}

/* In the host's context, a handover being dispatched: the connector is done; take what it left.
 * The source goes by its dispatch returning G_SOURCE_REMOVE. */
void take_handover(DbusCtxPrivate *priv, GError **error)
{
    g_mutex_lock(&priv->lock);
    g_clear_pointer(&priv->handover, g_source_unref);
    if (priv->connect_error)
        g_propagate_error(error, static_cast<GError *>(g_steal_pointer(&priv->connect_error)));
    g_mutex_unlock(&priv->lock);
    g_thread_join(g_steal_pointer(&priv->connector));
}

gboolean start_connecting(DbusCtxPrivate *priv, GError **error);
void schedule_retry(DbusCtxPrivate *priv);

gboolean dbus_common_on_retry(gpointer user_data)
{
    auto *priv = static_cast<DbusCtxPrivate *>(user_data);
    /* Being dispatched: the source goes by returning G_SOURCE_REMOVE. */
    g_clear_pointer(&priv->retry, g_source_unref);
    g_autoptr(GError) error = nullptr;
    if (!start_connecting(priv, &error)) {
        if (!priv->retry_failure_logged)
            mdns_sd_log_error("Could not reconnect to the D-Bus system bus for %s, retrying: %s", priv->label,
                              error->message);
        priv->retry_failure_logged = TRUE;
        schedule_retry(priv);
    }
    return G_SOURCE_REMOVE;
}

void schedule_retry(DbusCtxPrivate *priv)
{
    priv->retry = g_timeout_source_new(priv->retry_delay_ms);
    g_source_set_callback(priv->retry, dbus_common_on_retry, priv, nullptr);
    g_source_attach(priv->retry, priv->context);
    priv->retry_delay_ms = MIN(priv->retry_delay_ms * 2, RETRY_LAST_MS);
}

void begin_reconnecting(DbusCtxPrivate *priv)
{
    priv->reconnecting = TRUE;
    priv->retry_failure_logged = FALSE;
    priv->retry_delay_ms = RETRY_FIRST_MS;
}

/* Connected after GDBus's own handlers, so that the name owner has already let go of the
 * connection and giving the name up sends nothing on it. */
void dbus_common_on_closed(GDBusConnection *connection, gboolean, GError *, gpointer user_data)
{
    auto *bus_ctx = static_cast<MdnsSdDbusCtx *>(user_data);
    DbusCtxPrivate *priv = ctx_private(bus_ctx);
    if (connection != bus_ctx->connection)
        return;
    mdns_sd_log_error("Failed to connect to the D-Bus system bus for %s", priv->label);
    g_clear_signal_handler(&priv->closed_handler, connection);
    if (bus_ctx->owner_id != 0) {
        g_bus_unown_name(bus_ctx->owner_id);
        bus_ctx->owner_id = 0;
    }
    /* Reported while the closed connection is still in the context, so that the interface
     * module can take its object off it. */
    set_state(bus_ctx, MDNS_SD_DBUS_STATE_DISCONNECTED);
    /* Closing it for real drops the socket, so that the bus releases the names it held. */
    g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    g_clear_object(&bus_ctx->connection);
    begin_reconnecting(priv);
    schedule_retry(priv);
}

void dbus_common_on_name_acquired(GDBusConnection *, const gchar *, gpointer user_data)
{
    auto *bus_ctx = static_cast<MdnsSdDbusCtx *>(user_data);
    set_state(bus_ctx, MDNS_SD_DBUS_STATE_NAME_ACQUIRED);
}

void dbus_common_on_name_lost(GDBusConnection *connection, const gchar *, gpointer user_data)
{
    auto *bus_ctx = static_cast<MdnsSdDbusCtx *>(user_data);
    /* Without a connection, or on a closed one, the connection closed: its closed handler
     * reports that once and reconnects. */
    if (!connection || g_dbus_connection_is_closed(connection))
        return;
    /* Only a name that was held can be lost; from any other state the request itself failed
     * (another peer owns the name, or the bus policy refuses it). */
    if (bus_ctx->state == MDNS_SD_DBUS_STATE_NAME_ACQUIRED) {
        mdns_sd_log_error("D-Bus name \"%s\" was lost", bus_ctx->name);
        set_state(bus_ctx, MDNS_SD_DBUS_STATE_NAME_LOST);
    } else {
        mdns_sd_log_error("Failed to own the D-Bus name \"%s\"", bus_ctx->name);
        set_state(bus_ctx, MDNS_SD_DBUS_STATE_DISCONNECTED);
    }
}

/* An attempt that failed: the first set-up reports it and ends there; a reconnect retries. */
void connect_failed(DbusCtxPrivate *priv, const GError *error)
{
    MdnsSdDbusCtx *bus_ctx = &priv->pub;
    if (priv->reconnecting) {
        /* The bus may take a while to come back: one line, then quiet retries. */
        if (!priv->retry_failure_logged)
            mdns_sd_log_error("Could not reconnect to the D-Bus system bus for %s, retrying: %s", priv->label,
                              error->message);
        priv->retry_failure_logged = TRUE;
        schedule_retry(priv);
        return;
    }
    mdns_sd_log_error("Could not get connection to the D-Bus system bus for %s: %s", priv->label, error->message);
    set_state(bus_ctx, MDNS_SD_DBUS_STATE_DISCONNECTED);
}

gboolean dbus_common_on_bus_acquired(gpointer user_data)
{
    auto *priv = static_cast<DbusCtxPrivate *>(user_data);
    MdnsSdDbusCtx *bus_ctx = &priv->pub;
    g_autoptr(GError) error = nullptr;
    take_handover(priv, &error);
    g_autoptr(GDBusConnection) connection = static_cast<GDBusConnection *>(g_steal_pointer(&priv->setting_up));
    if (!priv->set_up)
        g_clear_object(&connection);
    /* The stream now belongs to the connection, or went with it. */
    g_clear_object(&priv->stream);
    g_clear_object(&priv->cancellable);
    priv->set_up = FALSE;
    if (!connection) {
        connect_failed(priv, error);
        return G_SOURCE_REMOVE;
    }
    /* Closed before this handover ran: its closed signal has gone by unseen, so it is lost as a
     * connection that closed later would be. */
    if (g_dbus_connection_is_closed(connection)) {
        g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
        if (!priv->reconnecting) {
            mdns_sd_log_error("Failed to connect to the D-Bus system bus for %s", priv->label);
            begin_reconnecting(priv);
        }
        schedule_retry(priv);
        return G_SOURCE_REMOVE;
    }
    bus_ctx->connection = static_cast<GDBusConnection *>(g_steal_pointer(&connection));
    priv->closed_handler =
        g_signal_connect_after(bus_ctx->connection, "closed", G_CALLBACK(dbus_common_on_closed), bus_ctx);
    if (priv->reconnecting) {
        priv->reconnecting = FALSE;
        mdns_sd_log_info("Reconnected to the D-Bus system bus for %s", priv->label);
    }
    set_state(bus_ctx, MDNS_SD_DBUS_STATE_CONNECTED);
    /* Requested only now, so that the object registered from the callback is on the bus before
     * the name points at it. */
    if (bus_ctx->name)
        bus_ctx->owner_id = g_bus_own_name_on_connection(bus_ctx->connection, bus_ctx->name, G_BUS_NAME_OWNER_FLAGS_NONE,
                                                         dbus_common_on_name_acquired, dbus_common_on_name_lost,
                                                         bus_ctx, nullptr);
    return G_SOURCE_REMOVE;
}

/* Second step, on the connector: authentication and Hello on the opened socket. */
gpointer dbus_common_set_up(gpointer user_data)
{
    auto *priv = static_cast<DbusCtxPrivate *>(user_data);
    g_autoptr(GError) error = nullptr;
    const gboolean set_up = g_initable_init(G_INITABLE(priv->setting_up), priv->cancellable, &error);
    g_mutex_lock(&priv->lock);
    priv->set_up = set_up;
    priv->connect_error = static_cast<GError *>(g_steal_pointer(&error));
    hand_over(priv, dbus_common_on_bus_acquired);
    g_mutex_unlock(&priv->lock);
    return nullptr;
}

gboolean dbus_common_on_opened(gpointer user_data)
{
    auto *priv = static_cast<DbusCtxPrivate *>(user_data);
    g_autoptr(GError) error = nullptr;
    take_handover(priv, &error);
    g_mutex_lock(&priv->lock);
    priv->stream = static_cast<GIOStream *>(g_steal_pointer(&priv->opened));
    g_mutex_unlock(&priv->lock);
    if (!priv->stream) {
        stop_connecting(priv);
        connect_failed(priv, error);
        return G_SOURCE_REMOVE;
    }
    /* Made here, on the host's thread, so that its closed signal comes to the host's context. */
    priv->setting_up = G_DBUS_CONNECTION(
        g_object_new(G_TYPE_DBUS_CONNECTION, "stream", priv->stream, "flags", CONNECTION_FLAGS, nullptr));
    priv->connector = g_thread_try_new("mdnssd-connect", dbus_common_set_up, priv, &error);
    if (!priv->connector) {
        stop_connecting(priv);
        connect_failed(priv, error);
    }
    return G_SOURCE_REMOVE;
}

/* First step, on the connector: the socket to the bus. */
gpointer dbus_common_open(gpointer user_data)
{
    auto *priv = static_cast<DbusCtxPrivate *>(user_data);
    g_autoptr(GError) error = nullptr;
    GIOStream *stream = g_dbus_address_get_stream_sync(priv->address, nullptr, priv->cancellable, &error);
    g_mutex_lock(&priv->lock);
    priv->opened = stream;
    priv->connect_error = static_cast<GError *>(g_steal_pointer(&error));
    hand_over(priv, dbus_common_on_opened);
    g_mutex_unlock(&priv->lock);
    return nullptr;
}

gboolean start_connecting(DbusCtxPrivate *priv, GError **error)
{
    priv->cancellable = g_cancellable_new();
    priv->connector = g_thread_try_new("mdnssd-connect", dbus_common_open, priv, error);
    if (!priv->connector) {
        g_clear_object(&priv->cancellable);
        return FALSE;
    }
    return TRUE;
}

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

namespace mdns_sd {

MdnsSdDbusCtx *dbus_connection_open(const gchar *name, const gchar *label, MdnsSdDbusStateCb state_cb,
                                    gpointer user_data)
{
    DbusCtxPrivate *priv = g_new0(DbusCtxPrivate, 1);
    g_mutex_init(&priv->lock);
    MdnsSdDbusCtx *bus_ctx = &priv->pub;
    bus_ctx->state = MDNS_SD_DBUS_STATE_DISCONNECTED;
    bus_ctx->state_cb = state_cb;
    bus_ctx->user_data = user_data;
    bus_ctx->name = g_strdup(name);
    priv->label = g_strdup(label);

    g_autoptr(GError) error = nullptr;
    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!address) {
        mdns_sd_log_error("Could not get address for the system bus for %s: %s", priv->label, error->message);
        free_ctx(bus_ctx);
        return nullptr;
    }
    priv->context = g_main_context_ref_thread_default();
    priv->address = static_cast<gchar *>(g_steal_pointer(&address));
    if (!start_connecting(priv, &error)) {
        mdns_sd_log_error("Could not get connection to the D-Bus system bus for %s: %s", priv->label, error->message);
        free_ctx(bus_ctx);
        return nullptr;
    }
    return bus_ctx;
}

} // namespace mdns_sd

MdnsSdDbusCtx *mdns_sd_dbus_common_setup_connection(const gchar *name, MdnsSdDbusStateCb state_cb,
                                                    gpointer user_data)
{
    return mdns_sd::dbus_connection_open(name, name, state_cb, user_data);
}

void mdns_sd_dbus_common_teardown_connection(MdnsSdDbusCtx *bus_ctx)
{
    mdns_sd_assert_nonnull(bus_ctx);
    free_ctx(bus_ctx);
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
