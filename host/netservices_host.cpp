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
    "Usage: netservices-host [--dbus-first] PLUGIN.so\n"
    "\n"
    "Loads PLUGIN.so, calls its create_plugin() entry point, then its setup and dbus_setup slots\n"
    "(dbus_setup first with --dbus-first) and runs the GLib main loop.\n"
    "  - prints \"ready\" on stdout when the is_ready slot turns TRUE, \"not ready\" when it turns FALSE;\n"
    "  - SIGHUP prints \"reloading\" on stdout and calls the reload slot;\n"
    "  - SIGINT or SIGTERM calls teardown, then cleanup, and exits with status 0.\n"
    "Every log message is printed on stderr as one line, \"LEVEL: message\" (the plug-in's failure\n"
    "level 256 as \"error\"); debug messages only for the domains in G_MESSAGES_DEBUG.\n"
    "Exit status 2: bad arguments, missing file, or a library without create_plugin;\n"
    "exit status 1: the system bus (DBUS_SYSTEM_BUS_ADDRESS, or the default address) cannot be\n"
    "reached at start.\n";

struct Host {
    ServicePlugin plugin;
    GMainLoop *loop;
    gboolean ready;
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
    return (host->plugin.is_ready() ? TRUE : FALSE) != host->ready;
}

gboolean ready_dispatch(GSource *source, GSourceFunc, gpointer)
{
    Host *host = reinterpret_cast<ReadySource *>(source)->host;
    host->ready = host->plugin.is_ready() ? TRUE : FALSE;
    fputs(host->ready ? "ready\n" : "not ready\n", stdout);
    fflush(stdout);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs ready_funcs = {ready_prepare, ready_check, ready_dispatch, nullptr, nullptr, nullptr};

gboolean on_reload(gpointer data)
{
    fputs("reloading\n", stdout);
    fflush(stdout);
    static_cast<Host *>(data)->plugin.reload();
    return G_SOURCE_CONTINUE;
}

gboolean on_stop(gpointer data)
{
    g_main_loop_quit(static_cast<Host *>(data)->loop);
    return G_SOURCE_CONTINUE;
}

/* A plug-in without its bus only logs and waits, so the development host gives up at once and
 * names the address it tried. */
bool system_bus_reachable()
{
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address) {
        g_autoptr(GDBusConnection) bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            return true;
        }
    }
    const char *from = g_getenv("DBUS_SYSTEM_BUS_ADDRESS") ? "DBUS_SYSTEM_BUS_ADDRESS" : "the default address";
    fprintf(stderr, "netservices-host: cannot reach the system bus at %s (%s): %s\n",
            address ? address : "(none)", from, error->message);
    return false;
}

int fail(const char *fmt, const char *arg)
{
    fprintf(stderr, "netservices-host: ");
    fprintf(stderr, fmt, arg);
    fputc('\n', stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    gboolean dbus_first = FALSE;
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(USAGE, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--dbus-first") == 0)
            dbus_first = TRUE;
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

    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return fail("cannot load plug-in: %s", dlerror());
    auto create = reinterpret_cast<ServicePluginCreateFunc>(dlsym(handle, "create_plugin"));
    if (!create) {
        int status = fail("%s has no create_plugin entry point", path);
        dlclose(handle);
        return status;
    }

    if (!system_bus_reachable()) {
        dlclose(handle);
        return 1;
    }

    Host host{};
    host.loop = g_main_loop_new(nullptr, FALSE);
    create(&host.plugin);

    if (dbus_first) {
        host.plugin.dbus_setup();
        host.plugin.setup();
    } else {
        host.plugin.setup();
        host.plugin.dbus_setup();
    }

    GSource *ready = g_source_new(&ready_funcs, sizeof(ReadySource));
    reinterpret_cast<ReadySource *>(ready)->host = &host;
    g_source_attach(ready, nullptr);
    guint hup = g_unix_signal_add(SIGHUP, on_reload, &host);
    guint intr = g_unix_signal_add(SIGINT, on_stop, &host);
    guint term = g_unix_signal_add(SIGTERM, on_stop, &host);

    g_main_loop_run(host.loop);

    g_source_remove(hup);
    g_source_remove(intr);
    g_source_remove(term);
    g_source_destroy(ready);
    g_source_unref(ready);

    host.plugin.teardown();
    host.plugin.cleanup();
    /* Let callbacks already queued by the teardown run before the code is unmapped. */
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_main_loop_unref(host.loop);
    dlclose(handle);
    return 0;
}
