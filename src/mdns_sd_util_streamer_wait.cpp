/* The wait for the streaming service: a StartServiceByName call on a thread of its own. */
#include "mdns_sd_util.h"

#include <gio/gio.h>

#include "mdns_sd_dbus_client.h"
#include "mdns_sd_log.h"
#include "mdns_sd_util_bus_names.h"

namespace {

using mdns_sd::util::BUS_DAEMON_IFACE;
using mdns_sd::util::BUS_DAEMON_NAME;
using mdns_sd::util::BUS_DAEMON_PATH;
using mdns_sd::util::STREAMER_NAME;

/* The wait runs its call on a thread of its own, so that a cancel can wait for the call to end
 * (a cancelled synchronous call ends at once) and leave no completion behind in the caller's
 * main context, from which the library may be unloaded. */
struct StreamerWait {
    MdnsSdUtilStreamerReadyCb callback;
    GDBusConnection *connection; /* owned; NULL when the connection could not be had */
    GCancellable *cancellable;   /* owned */
    GMainContext *context;       /* owned; where the callback runs */
    GThread *thread;             /* owned; NULL when no call was started */
    GMutex lock;                 /* guards error and report between the thread and the context */
    GError *error;               /* owned; how the wait ended */
    GSource *report;             /* owned; the pending callback in @context */
};

/* The one wait in progress; a new wait or a cancel ends it. */
StreamerWait *current_wait = nullptr;

void streamer_wait_free(StreamerWait *wait)
{
    if (wait->thread)
        g_thread_join(wait->thread);
    if (wait->report) {
        g_source_destroy(wait->report);
        g_source_unref(wait->report);
    }
    g_clear_object(&wait->connection);
    g_clear_object(&wait->cancellable);
    g_main_context_unref(wait->context);
    g_mutex_clear(&wait->lock);
    g_clear_error(&wait->error);
    g_free(wait);
}

gboolean report_wait_end(gpointer data)
{
    auto *wait = static_cast<StreamerWait *>(data);
    /* Taken off first: the callback may start a new wait. */
    if (current_wait == wait)
        current_wait = nullptr;
    g_autoptr(GError) error = nullptr;
    g_mutex_lock(&wait->lock);
    error = g_steal_pointer(&wait->error);
    g_clear_pointer(&wait->report, g_source_unref);
    g_mutex_unlock(&wait->lock);
    MdnsSdUtilStreamerReadyCb callback = wait->callback;
    /* The source is being dispatched: it goes by returning G_SOURCE_REMOVE, not by a destroy. */
    streamer_wait_free(wait);
    callback(error);
    return G_SOURCE_REMOVE;
}

/* Queues the callback in the waiter's context; called with the lock held. */
void queue_report(StreamerWait *wait)
{
    wait->report = g_idle_source_new();
    g_source_set_callback(wait->report, report_wait_end, wait, nullptr);
    g_source_attach(wait->report, wait->context);
}

gpointer run_streamer_call(gpointer data)
{
    auto *wait = static_cast<StreamerWait *>(data);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        wait->connection, BUS_DAEMON_NAME, BUS_DAEMON_PATH, BUS_DAEMON_IFACE, "StartServiceByName",
        g_variant_new("(su)", STREAMER_NAME, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, wait->cancellable, &error);
    (void)reply; /* started or already running: either way the streamer is there */
    g_mutex_lock(&wait->lock);
    /* A cancelled wait reports nothing: whoever cancelled it is joining this thread. */
    if (!g_cancellable_is_cancelled(wait->cancellable)) {
        wait->error = static_cast<GError *>(g_steal_pointer(&error));
        queue_report(wait);
    }
    g_mutex_unlock(&wait->lock);
    return nullptr;
}

} // namespace

void mdns_sd_util_wait_for_streamer(MdnsSdUtilStreamerReadyCb callback)
{
    mdns_sd_assert_nonnull(callback);
    mdns_sd_util_cancel_streamer_wait();

    auto *wait = g_new0(StreamerWait, 1);
    wait->callback = callback;
    wait->cancellable = g_cancellable_new();
    wait->context = g_main_context_ref_thread_default();
    g_mutex_init(&wait->lock);
    current_wait = wait;
    g_autoptr(GError) error = nullptr;
    wait->connection = mdns_sd_dbus_client_get_sync(&error);
    if (wait->connection == nullptr) {
        // Without a connection there is no call to complete; report from the loop all the same,
        // so the caller's wait ends exactly as it would on a failed start.
        wait->error = g_error_new(MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "Failed to get D-Bus connection: %s",
                                  error->message);
        g_mutex_lock(&wait->lock);
        queue_report(wait);
        g_mutex_unlock(&wait->lock);
        return;
    }
    wait->thread = g_thread_try_new("mdnssd-streamer", run_streamer_call, wait, &error);
    if (wait->thread == nullptr) {
        wait->error = g_error_new(MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "Failed to start the wait: %s",
                                  error->message);
        g_mutex_lock(&wait->lock);
        queue_report(wait);
        g_mutex_unlock(&wait->lock);
    }
}

void mdns_sd_util_cancel_streamer_wait(void)
{
    StreamerWait *wait = g_steal_pointer(&current_wait);
    if (wait == nullptr)
        return;
    g_cancellable_cancel(wait->cancellable);
    /* Joins the thread and removes a report it queued before the cancel. */
    streamer_wait_free(wait);
}
