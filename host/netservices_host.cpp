/* netservices-host: loads one service plug-in and drives it through its slots on a GLib main loop,
 * as the device's network-services daemon does. */
#include <dlfcn.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "service_plugin.h"

namespace {

constexpr const char *USAGE =
    "Usage: netservices-host [--dbus-first] [--unload-cycles N] [--context default|own|other-thread]\n"
    "                        [--heartbeat MS] PLUGIN.so\n"
    "\n"
    "Loads PLUGIN.so, calls its create_plugin() entry point, then its setup and dbus_setup slots\n"
    "(dbus_setup first with --dbus-first) and runs the GLib main loop.\n"
    "  - prints \"set up\" on stdout when both set-up slots have returned;\n"
    "  - prints \"ready\" on stdout when the is_ready slot turns TRUE, \"not ready\" when it turns FALSE;\n"
    "  - SIGHUP prints \"reloading\" on stdout and calls the reload slot;\n"
    "  - SIGINT or SIGTERM calls teardown, then cleanup, and exits with status 0;\n"
    "  - the process's shared system bus connection is kept with exit-on-close off: the host stays\n"
    "    up when the bus goes away.\n"
    "With --unload-cycles N, each time the plug-in is ready it is torn down, cleaned up and unloaded\n"
    "(dlclose) at once while the main loop keeps running, and loaded and set up again 100 ms later,\n"
    "N times; \"unloaded K\" is printed on stdout after the K-th unload, and after the last one the\n"
    "plug-in is loaded again and runs as usual.\n"
    "With --context own the plug-in is created, set up and run on a main context of the host's own,\n"
    "pushed as the thread's default, which only the host's main loop iterates (nobody iterates the\n"
    "global default context); with --context other-thread, in addition, a second thread iterates\n"
    "the global default context all along, as a daemon with other components does. The default,\n"
    "--context default, runs everything on the global default context. --unload-cycles works with\n"
    "each of them.\n"
    "With --heartbeat MS a timeout on the plug-in's context prints \"heartbeat T\" on stderr every MS\n"
    "milliseconds, T being the monotonic clock in microseconds: a gap shows how long the loop was held.\n"
    "Every log message is printed on stderr as one line, \"LEVEL: message\" (the plug-in's failure\n"
    "level 256 as \"error\"); debug messages only for the domains in G_MESSAGES_DEBUG.\n"
    "Exit status 2: bad arguments, missing file, or a library without create_plugin;\n"
    "exit status 1: the system bus (DBUS_SYSTEM_BUS_ADDRESS, or the default address) cannot be\n"
    "reached at start, or does not answer within 5 s.\n";

enum class ContextMode { DEFAULT, OWN, OTHER_THREAD };

struct Host {
    ServicePlugin plugin;
    GMainContext *context; /* where the plug-in is set up and run; owned */
    GMainLoop *loop;
    gboolean ready;
    const char *path;
    gboolean dbus_first;
    void *handle;       /* NULL while unloaded */
    guint cycles_left;  /* unloads still to do */
    guint cycles_done;
    gboolean failed;
    gboolean bus_checked;
    struct SharedBus *shared_bus;
};

const char *level_name(GLogLevelFlags level)
{
    if (level & G_LOG_LEVEL_ERROR)
        return "fatal";
    if (level & G_LOG_LEVEL_CRITICAL)
        return "critical";
    if (level & G_LOG_LEVEL_WARNING)
        return "warning";
    if (level & G_LOG_LEVEL_MESSAGE)
        return "message";
    if (level & G_LOG_LEVEL_INFO)
        return "info";
    if (level & G_LOG_LEVEL_DEBUG)
        return "debug";
    if (level & (1 << G_LOG_LEVEL_USER_SHIFT))
        return "error";
    return "log";
}

void print_line(GLogLevelFlags level, const char *domain, const char *message)
{
    /* Debug output follows GLib's convention (G_MESSAGES_DEBUG); everything else is printed. */
    if ((level & G_LOG_LEVEL_DEBUG) && g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, domain))
        return;
    /* One line per message, whatever the message holds. */
    g_autofree gchar *flat = g_strdup(message ? message : "");
    g_strdelimit(flat, "\n\r", ' ');
    if (domain && *domain)
        fprintf(stderr, "%s: %s: %s\n", level_name(level), domain, flat);
    else
        fprintf(stderr, "%s: %s\n", level_name(level), flat);
    fflush(stderr);
}

void on_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
    print_line(level, domain, message);
}

GLogWriterOutput on_structured_log(GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
    const char *message = nullptr;
    const char *domain = nullptr;
    for (gsize i = 0; i < n_fields; i++) {
        if (strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
            message = static_cast<const char *>(fields[i].value);
        else if (strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
            domain = static_cast<const char *>(fields[i].value);
    }
    print_line(level, domain, message);
    return G_LOG_WRITER_HANDLED;
}

/* Reports readiness changes; its check runs after every poll, so a change shows at once. */
struct ReadySource {
    GSource source;
    Host *host;
};

gboolean ready_prepare(GSource *, gint *timeout)
{
    *timeout = 100;
    return FALSE;
}

gboolean ready_check(GSource *source)
{
    Host *host = reinterpret_cast<ReadySource *>(source)->host;
    if (!host->handle)
        return FALSE;
    return (host->plugin.is_ready() ? TRUE : FALSE) != host->ready;
}

void unload_plugin(Host *host);

gboolean ready_dispatch(GSource *source, GSourceFunc, gpointer)
{
    Host *host = reinterpret_cast<ReadySource *>(source)->host;
    host->ready = host->plugin.is_ready() ? TRUE : FALSE;
    fputs(host->ready ? "ready\n" : "not ready\n", stdout);
    fflush(stdout);
    if (host->ready && host->cycles_left > 0)
        unload_plugin(host);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs ready_funcs = {ready_prepare, ready_check, ready_dispatch, nullptr, nullptr, nullptr};

gboolean on_reload(gpointer data)
{
    fputs("reloading\n", stdout);
    fflush(stdout);
    auto *host = static_cast<Host *>(data);
    if (host->handle)
        host->plugin.reload();
    return G_SOURCE_CONTINUE;
}

int fail(const char *fmt, const char *arg);

gboolean on_stop(gpointer data)
{
    g_main_loop_quit(static_cast<Host *>(data)->loop);
    return G_SOURCE_CONTINUE;
}

/* How long the start-up probe waits for the bus: a stopped daemon, or a socket that accepts and
 * never answers, would otherwise keep the host from starting or failing. */
constexpr guint BUS_PROBE_TIMEOUT_MS = 5000;

struct BusProbe {
    GCancellable *cancellable;
    GDBusConnection *connection; /* owned */
    GError *error;               /* owned */
    gboolean done;
    gboolean timed_out;
};

void probe_on_hello(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *probe = static_cast<BusProbe *>(data);
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &probe->error);
    probe->done = TRUE;
}

void probe_on_connected(GObject *, GAsyncResult *result, gpointer data)
{
    auto *probe = static_cast<BusProbe *>(data);
    probe->connection = g_dbus_connection_new_for_address_finish(result, &probe->error);
    if (!probe->connection) {
        probe->done = TRUE;
        return;
    }
    /* Hello is sent here, not by GDBus as part of the connection: GDBus's own Hello cannot be
     * cancelled, and a bus that authenticates and then stays silent would hold the probe. */
    g_dbus_connection_call(probe->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "Hello", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT,
                           probe->cancellable, probe_on_hello, probe);
}

gboolean probe_on_deadline(gpointer data)
{
    auto *probe = static_cast<BusProbe *>(data);
    probe->timed_out = TRUE;
    g_cancellable_cancel(probe->cancellable);
    return G_SOURCE_REMOVE;
}

/* Connects and says Hello on a private context, so that nothing but the probe's own callbacks
 * runs meanwhile; FALSE with @error if the bus fails or does not answer in time. */
gboolean probe_bus(const gchar *address, GError **error)
{
    g_autoptr(GMainContext) context = g_main_context_new();
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    BusProbe probe{cancellable, nullptr, nullptr, FALSE, FALSE};
    g_main_context_push_thread_default(context);
    g_autoptr(GSource) deadline = g_timeout_source_new(BUS_PROBE_TIMEOUT_MS);
    g_source_set_callback(deadline, probe_on_deadline, &probe, nullptr);
    g_source_attach(deadline, context);
    g_dbus_connection_new_for_address(address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancellable,
                                      probe_on_connected, &probe);
    /* Every step takes the cancellable, so the deadline ends the wait. */
    while (!probe.done)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(deadline);
    if (probe.connection) {
        g_dbus_connection_close_sync(probe.connection, nullptr, nullptr);
        /* GDBus's worker holds a reference while its read ends; a last unref during that races
         * it in GLib 2.74 (seen under emulation), so the end is waited for, briefly. */
        for (int step = 0; step < 1000 && !g_dbus_connection_is_closed(probe.connection); step++)
            g_usleep(1000);
        g_clear_object(&probe.connection);
    }
    g_main_context_pop_thread_default(context);
    if (!probe.error)
        return TRUE;
    if (probe.timed_out && g_error_matches(probe.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_clear_error(&probe.error);
        g_set_error(&probe.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no answer within %u s",
                    BUS_PROBE_TIMEOUT_MS / 1000);
    }
    g_propagate_error(error, probe.error);
    return FALSE;
}

/* A plug-in without its bus only logs and waits, so the development host gives up at once and
 * names the address it tried. */
bool system_bus_reachable()
{
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address && probe_bus(address, &error))
        return true;
    const char *from = g_getenv("DBUS_SYSTEM_BUS_ADDRESS") ? "DBUS_SYSTEM_BUS_ADDRESS" : "the default address";
    fprintf(stderr, "netservices-host: cannot reach the system bus at %s (%s): %s\n",
            address ? address : "(none)", from, error->message);
    return false;
}

/* The host's own choice for the process's shared system bus connection: it stays up when the
 * bus goes away (a plug-in reports that as not ready). The choice is the connection's, so it is
 * made again on each new shared connection: one that closed is let go of and, as soon as GLib
 * hands out a fresh one, taken again. */
struct SharedBus {
    GMainContext *context;
    GDBusConnection *connection;
    gulong closed_handler;
    GSource *renew_source;
    guint renew_delay_ms;
    GCancellable *pending; /* owned while a connection is asked for */
};

/* @source, calling @func, attached to @context; the caller owns it. */
GSource *attach_source(GSource *source, GMainContext *context, GSourceFunc func, gpointer data)
{
    g_source_set_callback(source, func, data, nullptr);
    g_source_attach(source, context);
    return source;
}

/* A timeout on @context; the caller owns the returned source. */
GSource *add_timeout(GMainContext *context, guint ms, GSourceFunc func, gpointer data)
{
    return attach_source(g_timeout_source_new(ms), context, func, data);
}

constexpr guint SHARED_BUS_RENEW_FIRST_MS = 50;
constexpr guint SHARED_BUS_RENEW_LAST_MS = 1000;

void shared_bus_schedule_renew(SharedBus *bus);

void shared_bus_on_closed(GDBusConnection *, gboolean, GError *, gpointer data)
{
    auto *bus = static_cast<SharedBus *>(data);
    g_clear_signal_handler(&bus->closed_handler, bus->connection);
    g_clear_object(&bus->connection);
    bus->renew_delay_ms = SHARED_BUS_RENEW_FIRST_MS;
    shared_bus_schedule_renew(bus);
}

void shared_bus_on_got(GObject *, GAsyncResult *result, gpointer data);

/* Asks GLib for the shared connection without waiting on the loop: a bus that accepts and never
 * answers would hold the host's loop for as long as it stalls. */
void shared_bus_take(SharedBus *bus)
{
    bus->pending = g_cancellable_new();
    g_object_set_data(G_OBJECT(bus->pending), "shared-bus", bus);
    g_bus_get(G_BUS_TYPE_SYSTEM, bus->pending, shared_bus_on_got, g_object_ref(bus->pending));
}

/* @data is the request's cancellable: a stopped SharedBus is no longer looked at. */
void shared_bus_on_got(GObject *, GAsyncResult *result, gpointer data)
{
    g_autoptr(GCancellable) cancellable = static_cast<GCancellable *>(data);
    auto *bus = static_cast<SharedBus *>(g_object_get_data(G_OBJECT(cancellable), "shared-bus"));
    GDBusConnection *connection = g_bus_get_finish(result, nullptr);
    if (g_cancellable_is_cancelled(cancellable) || !bus) {
        g_clear_object(&connection);
        return;
    }
    g_clear_object(&bus->pending);
    /* Someone else still holds the closed one; GLib gives out a new one once it is let go. */
    if (connection && g_dbus_connection_is_closed(connection))
        g_clear_object(&connection);
    if (!connection) {
        shared_bus_schedule_renew(bus);
        return;
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    bus->connection = connection;
    bus->closed_handler = g_signal_connect(connection, "closed", G_CALLBACK(shared_bus_on_closed), bus);
}

gboolean shared_bus_on_renew(gpointer data)
{
    auto *bus = static_cast<SharedBus *>(data);
    g_clear_pointer(&bus->renew_source, g_source_unref);
    shared_bus_take(bus);
    return G_SOURCE_REMOVE;
}

void shared_bus_schedule_renew(SharedBus *bus)
{
    bus->renew_source = add_timeout(bus->context, bus->renew_delay_ms, shared_bus_on_renew, bus);
    bus->renew_delay_ms = MIN(bus->renew_delay_ms * 2, SHARED_BUS_RENEW_LAST_MS);
}

void shared_bus_start(SharedBus *bus)
{
    bus->renew_delay_ms = SHARED_BUS_RENEW_FIRST_MS;
    shared_bus_take(bus);
}

void shared_bus_stop(SharedBus *bus)
{
    if (bus->pending) {
        g_object_set_data(G_OBJECT(bus->pending), "shared-bus", nullptr);
        g_cancellable_cancel(bus->pending);
        g_clear_object(&bus->pending);
    }
    if (bus->renew_source) {
        g_source_destroy(bus->renew_source);
        g_clear_pointer(&bus->renew_source, g_source_unref);
    }
    if (bus->connection)
        g_clear_signal_handler(&bus->closed_handler, bus->connection);
    g_clear_object(&bus->connection);
}

/* Loads the library, fills the descriptor and runs both set-up slots. */
int load_plugin(Host *host)
{
    host->handle = dlopen(host->path, RTLD_NOW | RTLD_LOCAL);
    if (!host->handle)
        return fail("cannot load plug-in: %s", dlerror());
    auto create = reinterpret_cast<ServicePluginCreateFunc>(dlsym(host->handle, "create_plugin"));
    if (!create) {
        int status = fail("%s has no create_plugin entry point", host->path);
        dlclose(host->handle);
        host->handle = nullptr;
        return status;
    }
    if (!host->bus_checked) {
        if (!system_bus_reachable()) {
            dlclose(host->handle);
            host->handle = nullptr;
            return 1;
        }
        host->bus_checked = TRUE;
        shared_bus_start(host->shared_bus);
    }
    host->plugin = ServicePlugin{};
    create(&host->plugin);
    host->ready = FALSE;
    if (host->dbus_first) {
        host->plugin.dbus_setup();
        host->plugin.setup();
    } else {
        host->plugin.setup();
        host->plugin.dbus_setup();
    }
    /* The slots return nothing: whoever watches learns that they have returned, and judges the
     * set-up from what follows (or does not). */
    fputs("set up\n", stdout);
    fflush(stdout);
    return 0;
}

gboolean on_load_again(gpointer data)
{
    auto *host = static_cast<Host *>(data);
    if (load_plugin(host) != 0) {
        host->failed = TRUE;
        g_main_loop_quit(host->loop);
    }
    return G_SOURCE_REMOVE;
}

/* Unloads without running the main context first: whatever the plug-in left behind in it
 * would now run into unmapped code. */
void unload_plugin(Host *host)
{
    host->plugin.teardown();
    host->plugin.cleanup();
    host->plugin = ServicePlugin{};
    dlclose(host->handle);
    host->handle = nullptr;
    host->ready = FALSE;
    host->cycles_left--;
    host->cycles_done++;
    fprintf(stdout, "unloaded %u\n", host->cycles_done);
    fflush(stdout);
    g_source_unref(add_timeout(host->context, 100, on_load_again, host));
}

int fail(const char *fmt, const char *arg)
{
    fprintf(stderr, "netservices-host: ");
    fprintf(stderr, fmt, arg);
    fputc('\n', stderr);
    return 2;
}

} // namespace

/* The global default context iterated by a thread of its own while the host runs. */
struct OtherThread {
    GMainLoop *loop;
    GThread *thread;
};

gpointer run_other_thread(gpointer data)
{
    g_main_loop_run(static_cast<GMainLoop *>(data));
    return nullptr;
}

gboolean on_heartbeat(gpointer)
{
    fprintf(stderr, "heartbeat %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
    fflush(stderr);
    return G_SOURCE_CONTINUE;
}

gboolean quit_loop(gpointer data)
{
    g_main_loop_quit(static_cast<GMainLoop *>(data));
    return G_SOURCE_REMOVE;
}

/* A unix signal source on @context; the caller owns it. */
GSource *add_signal(GMainContext *context, int signum, GSourceFunc func, gpointer data)
{
    return attach_source(g_unix_signal_source_new(signum), context, func, data);
}

void destroy_source(GSource *source)
{
    g_source_destroy(source);
    g_source_unref(source);
}

int main(int argc, char **argv)
{
    gboolean dbus_first = FALSE;
    ContextMode mode = ContextMode::DEFAULT;
    const char *path = nullptr;
    guint cycles = 0;
    guint heartbeat_ms = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(USAGE, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--dbus-first") == 0)
            dbus_first = TRUE;
        else if (strcmp(argv[i], "--unload-cycles") == 0) {
            guint64 n = 0;
            if (i + 1 >= argc || !g_ascii_string_to_unsigned(argv[i + 1], 10, 1, G_MAXUINT, &n, nullptr))
                return fail("--unload-cycles needs a positive count (see --help)%s", "");
            cycles = static_cast<guint>(n);
            i++;
        }
        else if (strcmp(argv[i], "--heartbeat") == 0) {
            guint64 n = 0;
            if (i + 1 >= argc || !g_ascii_string_to_unsigned(argv[i + 1], 10, 1, G_MAXUINT, &n, nullptr))
                return fail("--heartbeat needs a positive period in ms (see --help)%s", "");
            heartbeat_ms = static_cast<guint>(n);
            i++;
        }
        else if (strcmp(argv[i], "--context") == 0) {
            const char *value = i + 1 < argc ? argv[i + 1] : "";
            if (strcmp(value, "default") == 0)
                mode = ContextMode::DEFAULT;
            else if (strcmp(value, "own") == 0)
                mode = ContextMode::OWN;
            else if (strcmp(value, "other-thread") == 0)
                mode = ContextMode::OTHER_THREAD;
            else
                return fail("--context needs default, own or other-thread (see --help)%s", "");
            i++;
        }
        else if (argv[i][0] == '-')
            return fail("unknown option %s (see --help)", argv[i]);
        else if (path)
            return fail("more than one plug-in given: %s (see --help)", argv[i]);
        else
            path = argv[i];
    }
    if (!path)
        return fail("%s", "no plug-in given (see --help)");
    if (!g_file_test(path, G_FILE_TEST_IS_REGULAR))
        return fail("no such file: %s", path);

    g_log_set_default_handler(on_log, nullptr);
    g_log_set_writer_func(on_structured_log, nullptr, nullptr);

    Host host{};
    host.path = path;
    host.dbus_first = dbus_first;
    host.cycles_left = cycles;
    OtherThread other{};
    if (mode == ContextMode::DEFAULT) {
        host.context = g_main_context_ref(g_main_context_default());
    } else {
        host.context = g_main_context_new();
        g_main_context_push_thread_default(host.context);
    }
    if (mode == ContextMode::OTHER_THREAD) {
        other.loop = g_main_loop_new(nullptr, FALSE);
        other.thread = g_thread_new("other-components", run_other_thread, other.loop);
    }
    host.loop = g_main_loop_new(host.context, FALSE);
    SharedBus shared_bus{};
    shared_bus.context = host.context;
    host.shared_bus = &shared_bus;
    /* Attached first, so that a set-up that holds the loop shows as the first gap. */
    GSource *heartbeat = heartbeat_ms ? add_timeout(host.context, heartbeat_ms, on_heartbeat, nullptr) : nullptr;
    if (heartbeat)
        on_heartbeat(nullptr);
    int status = load_plugin(&host);

    if (status == 0) {
        GSource *ready = g_source_new(&ready_funcs, sizeof(ReadySource));
        reinterpret_cast<ReadySource *>(ready)->host = &host;
        g_source_attach(ready, host.context);
        GSource *hup = add_signal(host.context, SIGHUP, on_reload, &host);
        GSource *intr = add_signal(host.context, SIGINT, on_stop, &host);
        GSource *term = add_signal(host.context, SIGTERM, on_stop, &host);

        g_main_loop_run(host.loop);

        destroy_source(hup);
        destroy_source(intr);
        destroy_source(term);
        destroy_source(ready);

        if (host.handle) {
            host.plugin.teardown();
            host.plugin.cleanup();
            /* Let callbacks already queued by the teardown run before the code is unmapped. */
            while (g_main_context_iteration(host.context, FALSE)) {
            }
            dlclose(host.handle);
        }
        shared_bus_stop(&shared_bus);
    }
    if (heartbeat)
        destroy_source(heartbeat);
    if (other.thread) {
        g_main_context_invoke(nullptr, quit_loop, other.loop);
        g_thread_join(other.thread);
        g_main_loop_unref(other.loop);
    }
    g_main_loop_unref(host.loop);
    if (mode != ContextMode::DEFAULT)
        g_main_context_pop_thread_default(host.context);
    g_main_context_unref(host.context);
    if (status != 0)
        return status;
    return host.failed ? 1 : 0;
}
