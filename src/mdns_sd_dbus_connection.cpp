#include "mdns_sd_dbus_connection.h"

#include <sys/socket.h>

#include "mdns_sd_log.h"

namespace {

/* The public record comes first so that a context pointer is also a pointer to this.
 *
 * A connection is made in two steps off the host's thread, each on a thread of its own that
 * hands its result over through an idle source in the host's main context: the socket is
 * opened, then the connection object is made on the host's thread (GDBus emits its "closed"
 * signal in the context that was the thread-default one when the object was made) and set up
 * (authentication and Hello) on the second thread. A waiter on the host's thread may do what a
 * handover queued at once instead of leaving it to the loop. An attempt that overtakes its
 * deadline, or that a teardown overtakes, is cancelled: the socket is shut down under it (GDBus
 * sends the Hello without a cancellable and would wait 25 s for an answer), its thread joined
 * and its source removed, so that nothing of the plug-in is left to run once it may be unloaded.
 *
 * A connection that fails to come or closes without a teardown asking for it (the bus went
 * away, or GLib's parser refused a message and dropped the connection) is let go of and tried
 * again after a back-off: the address is the one found at set-up, so a reconnect reaches the
 * same bus. */
struct DbusCtxPrivate {
    MdnsSdDbusCtx pub;
    gchar *label;               /* what the connection is for, in log lines */
    GCancellable *cancellable;  /* owned while connecting */
    GThread *connector;         /* owned while connecting */
    GMainContext *context;      /* owned; where everything of the context runs */
    GIOStream *stream;          /* owned while the connection on it is set up */
    GDBusConnection *setting_up; /* owned; made on the host's thread, set up on the connector */
    GMutex lock;                /* guards the five below between a connector and the context */
    GCond handed_over;          /* signalled with each handover */
    GSource *handover;          /* owned; queued by the connector */
    GSourceFunc handover_func;  /* what the handover runs */
    GIOStream *opened;          /* owned; what the first step opened */
    gboolean set_up;            /* whether the second step succeeded */
    GError *connect_error;      /* owned; why a step failed */
    gchar *address;
    gulong closed_handler;
    GSource *retry;             /* owned; the back-off before the next attempt */
    GSource *deadline;          /* owned while connecting; when the attempt is given up */
    guint retry_delay_ms;
    gboolean reconnecting;
    gboolean retry_failure_logged;
    gboolean quiet;             /* failures are the caller's to report */
    GError *last_error;         /* owned; why the last attempt failed */
};

constexpr guint RETRY_FIRST_MS = 100;
constexpr guint RETRY_LAST_MS = 10000;
/* An attempt still without an answer by then meets a bus that takes it and says nothing. */
constexpr guint ATTEMPT_TIMEOUT_MS = 4000;

DbusCtxPrivate *ctx_private(MdnsSdDbusCtx *bus_ctx)
{
    return reinterpret_cast<DbusCtxPrivate *>(bus_ctx);
}

void set_state(MdnsSdDbusCtx *bus_ctx, MdnsSdDbusState state)
{
    bus_ctx->state = state;
    if (bus_ctx->state_cb)
        bus_ctx->state_cb(bus_ctx, state, bus_ctx->user_data);
}

void drop_source(GSource **source)
{
    if (*source) {
        g_source_destroy(*source);
        g_clear_pointer(source, g_source_unref);
    }
}

/* Ends any connection attempt: joins its thread and drops what it made or queued. */
void stop_connecting(DbusCtxPrivate *priv)
{
    drop_source(&priv->deadline);
    if (priv->cancellable)
        g_cancellable_cancel(priv->cancellable);
    /* Reading from a socket that was shut down ends at once, so the Hello fails. The descriptor
     * stays open until the connection is let go of, so no other file can take its number. */
    if (priv->stream && G_IS_SOCKET_CONNECTION(priv->stream))
        shutdown(g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(priv->stream))), SHUT_RDWR);
    if (priv->connector)
        g_thread_join(g_steal_pointer(&priv->connector));
    g_clear_object(&priv->cancellable);
    drop_source(&priv->handover);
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
    drop_source(&priv->retry);
    g_clear_pointer(&priv->context, g_main_context_unref);
    if (bus_ctx->connection) {
        g_clear_signal_handler(&priv->closed_handler, bus_ctx->connection);
        mdns_sd::dbus_connection_release(static_cast<GDBusConnection *>(g_steal_pointer(&bus_ctx->connection)),
                                         &bus_ctx->owner_id);
    }
    if (bus_ctx->owner_id != 0)
        g_bus_unown_name(bus_ctx->owner_id);
    g_mutex_clear(&priv->lock);
    g_cond_clear(&priv->handed_over);
    g_clear_error(&priv->last_error);
    g_free(priv->address);
    g_free(priv->label);
    g_free(bus_ctx->name);
    g_free(priv);
}

/* Called on a connector when its step is done, under the lock: queues @dispatch in the host's
 * context, unless a teardown cancelled the attempt (it joins the connector instead). */
void hand_over(DbusCtxPrivate *priv, GSourceFunc dispatch)
{
    if (g_cancellable_is_cancelled(priv->cancellable))
        return;
    priv->handover = g_idle_source_new();
    priv->handover_func = dispatch;
    g_source_set_callback(priv->handover, dispatch, priv, nullptr);
    g_source_attach(priv->handover, priv->context);
    g_cond_signal(&priv->handed_over);
}

/* In the host's context, a handover being dispatched: the connector is done; take what it left.
 * The source goes by its dispatch returning G_SOURCE_REMOVE (or a waiter destroyed it). */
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

void log_retry_failure(DbusCtxPrivate *priv, const gchar *message)
{
    /* The bus may take a while to come back: one line, then quiet retries. */
    if (!priv->retry_failure_logged && !priv->quiet)
        mdns_sd_log_error("Could not reconnect to the D-Bus system bus for %s, retrying: %s", priv->label, message);
    priv->retry_failure_logged = TRUE;
}

gboolean dbus_connection_on_retry(gpointer user_data)
{
    auto *priv = static_cast<DbusCtxPrivate *>(user_data);
    /* Being dispatched: the source goes by returning G_SOURCE_REMOVE. */
    g_clear_pointer(&priv->retry, g_source_unref);
    g_autoptr(GError) error = nullptr;
    if (!start_connecting(priv, &error)) {
        log_retry_failure(priv, error->message);
        schedule_retry(priv);
    }
    return G_SOURCE_REMOVE;
}

void schedule_retry(DbusCtxPrivate *priv)
{
    priv->retry = g_timeout_source_new(priv->retry_delay_ms);
    g_source_set_callback(priv->retry, dbus_connection_on_retry, priv, nullptr);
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
void dbus_connection_on_closed(GDBusConnection *connection, gboolean, GError *, gpointer user_data)
{
    auto *bus_ctx = static_cast<MdnsSdDbusCtx *>(user_data);
    DbusCtxPrivate *priv = ctx_private(bus_ctx);
    if (connection != bus_ctx->connection)
        return;
    if (!priv->quiet)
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

void dbus_connection_on_name_acquired(GDBusConnection *, const gchar *, gpointer user_data)
{
    auto *bus_ctx = static_cast<MdnsSdDbusCtx *>(user_data);
    set_state(bus_ctx, MDNS_SD_DBUS_STATE_NAME_ACQUIRED);
}

void dbus_connection_on_name_lost(GDBusConnection *connection, const gchar *, gpointer user_data)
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

/* An attempt that failed: the first one is reported, and every one is tried again after the
 * back-off, so that a bus that refused the first connection is still reached. */
void connect_failed(DbusCtxPrivate *priv, const GError *error)
{
    g_clear_error(&priv->last_error);
    priv->last_error = g_error_copy(error);
    if (priv->reconnecting) {
        log_retry_failure(priv, error->message);
        schedule_retry(priv);
        return;
    }
    if (!priv->quiet)
        mdns_sd_log_error("Could not get connection to the D-Bus system bus for %s: %s", priv->label, error->message);
    begin_reconnecting(priv);
    /* That line stands for the retries of this outage too. */
    priv->retry_failure_logged = TRUE;
    /* Reported with a retry already due, so that a teardown from the callback finds a context
     * that it can end like any other. */
    schedule_retry(priv);
    set_state(&priv->pub, MDNS_SD_DBUS_STATE_DISCONNECTED);
}

gboolean dbus_connection_on_deadline(gpointer user_data);

/* Each step of an attempt gets ATTEMPT_TIMEOUT_MS from its start. */
void arm_deadline(DbusCtxPrivate *priv)
{
    drop_source(&priv->deadline);
    priv->deadline = g_timeout_source_new(ATTEMPT_TIMEOUT_MS);
    g_source_set_callback(priv->deadline, dbus_connection_on_deadline, priv, nullptr);
    g_source_attach(priv->deadline, priv->context);
}

gboolean dbus_connection_on_deadline(gpointer user_data)
{
    auto *priv = static_cast<DbusCtxPrivate *>(user_data);
    g_clear_pointer(&priv->deadline, g_source_unref);
    /* The step finished while the loop was held elsewhere: its handover decides. */
    g_mutex_lock(&priv->lock);
    const gboolean answered = priv->handover != nullptr;
    g_mutex_unlock(&priv->lock);
    if (answered) {
        arm_deadline(priv);
        return G_SOURCE_REMOVE;
    }
    stop_connecting(priv);
    g_autoptr(GError) error = g_error_new(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "No answer from the bus within %u ms",
                                          ATTEMPT_TIMEOUT_MS);
    connect_failed(priv, error);
    return G_SOURCE_REMOVE;
}

gboolean dbus_connection_on_bus_acquired(gpointer user_data)
{
    auto *priv = static_cast<DbusCtxPrivate *>(user_data);
    MdnsSdDbusCtx *bus_ctx = &priv->pub;
    g_autoptr(GError) error = nullptr;
    take_handover(priv, &error);
    drop_source(&priv->deadline);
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
    g_clear_error(&priv->last_error);
    priv->closed_handler =
        g_signal_connect_after(bus_ctx->connection, "closed", G_CALLBACK(dbus_connection_on_closed), bus_ctx);
    if (priv->reconnecting) {
        priv->reconnecting = FALSE;
        if (!priv->quiet)
            mdns_sd_log_info("Reconnected to the D-Bus system bus for %s", priv->label);
    }
    set_state(bus_ctx, MDNS_SD_DBUS_STATE_CONNECTED);
    /* Requested only now, so that the object registered from the callback is on the bus before
     * the name points at it. */
    if (bus_ctx->name && bus_ctx->connection)
        bus_ctx->owner_id = g_bus_own_name_on_connection(
            bus_ctx->connection, bus_ctx->name, G_BUS_NAME_OWNER_FLAGS_NONE, dbus_connection_on_name_acquired,
            dbus_connection_on_name_lost, bus_ctx, nullptr);
    return G_SOURCE_REMOVE;
}

/* Second step, on the connector: authentication and Hello on the opened socket. */
gpointer dbus_connection_set_up(gpointer user_data)
{
    auto *priv = static_cast<DbusCtxPrivate *>(user_data);
    g_autoptr(GError) error = nullptr;
    const gboolean set_up = g_initable_init(G_INITABLE(priv->setting_up), priv->cancellable, &error);
    g_mutex_lock(&priv->lock);
    priv->set_up = set_up;
    priv->connect_error = static_cast<GError *>(g_steal_pointer(&error));
    hand_over(priv, dbus_connection_on_bus_acquired);
    g_mutex_unlock(&priv->lock);
    return nullptr;
}

gboolean dbus_connection_on_opened(gpointer user_data)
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
        g_object_new(G_TYPE_DBUS_CONNECTION, "stream", priv->stream, "flags", mdns_sd::CONNECTION_FLAGS, nullptr));
    priv->connector = g_thread_try_new("mdnssd-connect", dbus_connection_set_up, priv, &error);
    if (!priv->connector) {
        stop_connecting(priv);
        connect_failed(priv, error);
        return G_SOURCE_REMOVE;
    }
    arm_deadline(priv);
    return G_SOURCE_REMOVE;
}

/* First step, on the connector: the socket to the bus. */
gpointer dbus_connection_open_socket(gpointer user_data)
{
    auto *priv = static_cast<DbusCtxPrivate *>(user_data);
    g_autoptr(GError) error = nullptr;
    GIOStream *stream = g_dbus_address_get_stream_sync(priv->address, nullptr, priv->cancellable, &error);
    g_mutex_lock(&priv->lock);
    priv->opened = stream;
    priv->connect_error = static_cast<GError *>(g_steal_pointer(&error));
    hand_over(priv, dbus_connection_on_opened);
    g_mutex_unlock(&priv->lock);
    return nullptr;
}

gboolean start_connecting(DbusCtxPrivate *priv, GError **error)
{
    priv->cancellable = g_cancellable_new();
    priv->connector = g_thread_try_new("mdnssd-connect", dbus_connection_open_socket, priv, error);
    if (!priv->connector) {
        g_clear_object(&priv->cancellable);
        return FALSE;
    }
    arm_deadline(priv);
    return TRUE;
}

} // namespace

namespace mdns_sd {

MdnsSdDbusCtx *dbus_connection_open(const gchar *name, const gchar *label, MdnsSdDbusStateCb state_cb,
                                    gpointer user_data, bool quiet)
{
    DbusCtxPrivate *priv = g_new0(DbusCtxPrivate, 1);
    priv->quiet = quiet;
    g_mutex_init(&priv->lock);
    g_cond_init(&priv->handed_over);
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

const GError *dbus_connection_last_error(MdnsSdDbusCtx *bus_ctx)
{
    return ctx_private(bus_ctx)->last_error;
}

void dbus_connection_close(MdnsSdDbusCtx *bus_ctx)
{
    free_ctx(bus_ctx);
}

/* Why the context has no connection: the last attempt's own error, as GLib gave it. */
void set_wait_error(DbusCtxPrivate *priv, GError **error)
{
    if (priv->last_error)
        g_propagate_error(error, g_error_copy(priv->last_error));
    else
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                    "Timed out waiting for a connection to the D-Bus system bus for %s", priv->label);
}

gboolean dbus_connection_wait(MdnsSdDbusCtx *bus_ctx, gint64 timeout_us, GError **error)
{
    DbusCtxPrivate *priv = ctx_private(bus_ctx);
    const gint64 end = g_get_monotonic_time() + timeout_us;
    /* Closed, with its closed signal still queued: followed up here as it would be there. */
    if (bus_ctx->connection && g_dbus_connection_is_closed(bus_ctx->connection))
        dbus_connection_on_closed(bus_ctx->connection, TRUE, nullptr, bus_ctx);
    /* A back-off under way would only delay a caller who waits anyway. */
    if (!bus_ctx->connection && !priv->connector && priv->retry) {
        drop_source(&priv->retry);
        g_autoptr(GError) start_error = nullptr;
        if (!start_connecting(priv, &start_error)) {
            log_retry_failure(priv, start_error->message);
            schedule_retry(priv);
        }
    }
    while (!bus_ctx->connection) {
        /* The attempt failed: the next one is the back-off's. */
        if (!priv->connector) {
            set_wait_error(priv, error);
            return FALSE;
        }
        g_mutex_lock(&priv->lock);
        gboolean ready = TRUE;
        while (!priv->handover && ready)
            ready = g_cond_wait_until(&priv->handed_over, &priv->lock, end);
        GSourceFunc func = priv->handover ? priv->handover_func : nullptr;
        /* Done here rather than by the loop; take_handover drops the reference. */
        if (func)
            g_source_destroy(priv->handover);
        g_mutex_unlock(&priv->lock);
        if (!func) {
            set_wait_error(priv, error);
            return FALSE;
        }
        func(priv);
        if (g_get_monotonic_time() >= end && !bus_ctx->connection) {
            set_wait_error(priv, error);
            return FALSE;
        }
    }
    return TRUE;
}

void dbus_connection_release(GDBusConnection *connection, guint *owner_id)
{
    /* Returns once the worker has closed the stream: it writes nothing after that. */
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    if (owner_id && *owner_id != 0) {
        g_bus_unown_name(*owner_id);
        *owner_id = 0;
    }
    /* The worker marks the connection closed when its read ends, holding a reference while it
     * does; no call of GLib waits for that, so it is waited for here (at once, as a rule). */
    constexpr int WAIT_STEPS = 1000;
    for (int step = 0; step < WAIT_STEPS && !g_dbus_connection_is_closed(connection); step++)
        g_usleep(G_USEC_PER_SEC / WAIT_STEPS);
    g_object_unref(connection);
}

} // namespace mdns_sd
