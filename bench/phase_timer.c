/* Preload for the host that times the steps of each SetFriendlyName on its main thread, as the
 * plug-in takes them in the running host: the calls it makes into the platform libraries and into
 * GIO are wrapped (reached again through RTLD_NEXT) and timed with the monotonic clock.
 *
 * A rename starts when the authorisation library is asked about "com.vesk.mdnssd.SetFriendlyName"
 * and ends with the reply to the call. Only the outermost wrapped call is timed, so the
 * CheckAuthorization round trip inside the authorisation library counts once. At exit one line
 * per rename, "step=us ... total=us start=us end=us" (the last two on the monotonic clock), is
 * written to MDNS_SD_BENCH_PHASES_FILE. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <gio/gio.h>

#include "phase_timer.h"

#define MAX_RENAMES 20000

typedef struct {
    float us[PHASE_COUNT];
    float total_us;
    double start_us, end_us; /* on the monotonic clock, which the benchmark shares */
} Row;

static Row rows[MAX_RENAMES];
static int row_count;
static int in_rename;
static int depth;
static double rename_start, mac_start;

static double now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static int on_main_thread(void)
{
    return syscall(SYS_gettid) == getpid();
}

static int timing(void)
{
    return in_rename && depth == 0 && on_main_thread();
}

static void add(int phase, double start)
{
    if (row_count < MAX_RENAMES)
        rows[row_count].us[phase] += (float)(now_us() - start);
}

/* The wrapped function itself: GLib's are in the host's global scope; the platform libraries
 * come with the plug-in, which the host opens locally, so they are looked up in @library. */
static void *next(const char *library, const char *name)
{
    void *f = dlsym(RTLD_NEXT, name);
    if (f || !library)
        return f;
    void *handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    f = handle ? dlsym(handle, name) : NULL;
    if (handle)
        dlclose(handle);
    if (!f) {
        fprintf(stderr, "phase timer: %s not found\n", name);
        abort();
    }
    return f;
}

/* Looked up once per call site. */
#define NEXT_IN(library, name)                                          \
    ({                                                                  \
        static __typeof__(&name) real_;                                 \
        if (!real_)                                                     \
            real_ = (__typeof__(&name))next(library, #name);           \
        real_;                                                          \
    })
#define NEXT(name) NEXT_IN(NULL, name)

/* Runs @call, timed as @phase when a rename is being timed. */
#define TIMED(phase, call)                   \
    do {                                     \
        if (!timing()) {                     \
            call;                            \
            break;                           \
        }                                    \
        double start_ = now_us();            \
        depth++;                             \
        call;                                \
        depth--;                             \
        add(phase, start_);                  \
    } while (0)

gboolean perm_check_auth(const gchar *sender, const gchar *action, GError **error)
{
    if (on_main_thread() && action && strcmp(action, "com.vesk.mdnssd.SetFriendlyName") == 0 &&
        row_count < MAX_RENAMES) {
        memset(&rows[row_count], 0, sizeof rows[row_count]);
        in_rename = 1;
        depth = 0;
        rename_start = now_us();
    }
    gboolean r;
    TIMED(PHASE_AUTHORISATION, r = NEXT_IN("libperm.so", perm_check_auth)(sender, action, error));
    return r;
}

gboolean filekit_set_file_contents_with_sync(const gchar *path, const gchar *contents, gssize length, GError **error)
{
    gboolean r;
    TIMED(PHASE_CONFIG_WRITE, r = NEXT_IN("libfilekit.so", filekit_set_file_contents_with_sync)(path, contents, length, error));
    return r;
}

GVariant *policykit_keytree_get_params(const gchar *path)
{
    GVariant *r;
    TIMED(PHASE_PARAMETERS, r = NEXT_IN("libpolicykit_keytree.so", policykit_keytree_get_params)(path));
    return r;
}

/* The MAC address query runs from the library's init to its deinit. */
int ifx_init(void)
{
    if (timing())
        mac_start = now_us();
    return NEXT_IN("libifx.so", ifx_init)();
}

void ifx_deinit(void)
{
    NEXT_IN("libifx.so", ifx_deinit)();
    if (timing() && mac_start > 0) {
        add(PHASE_MAC, mac_start);
        mac_start = 0;
    }
}

gboolean g_file_set_contents(const gchar *filename, const gchar *contents, gssize length, GError **error)
{
    gboolean r;
    TIMED(PHASE_SERVICES_WRITE, r = NEXT(g_file_set_contents)(filename, contents, length, error));
    return r;
}

static int call_phase(const gchar *method, GVariant *parameters)
{
    /* The round trip to the bus daemon that keeps a signal on one connection ahead of the reply
     * on the other. */
    if (strcmp(method, "GetId") == 0)
        return PHASE_ORDERING_PING;
    if (strcmp(method, "ReloadService") == 0)
        return PHASE_RELOADS;
    if (strcmp(method, "Get") == 0 && parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)")))
        return PHASE_RTSP;
    return PHASE_OTHER_CALLS;
}

GVariant *g_dbus_connection_call_sync(GDBusConnection *connection, const gchar *bus_name, const gchar *object_path,
                                      const gchar *interface_name, const gchar *method_name, GVariant *parameters,
                                      const GVariantType *reply_type, GDBusCallFlags flags, gint timeout_msec,
                                      GCancellable *cancellable, GError **error)
{
    const int phase = call_phase(method_name, parameters);
    GVariant *r;
    TIMED(phase, r = NEXT(g_dbus_connection_call_sync)(connection, bus_name, object_path, interface_name,
                                                        method_name, parameters, reply_type, flags, timeout_msec,
                                                        cancellable, error));
    return r;
}

gboolean g_dbus_connection_emit_signal(GDBusConnection *connection, const gchar *destination_bus_name,
                                       const gchar *object_path, const gchar *interface_name,
                                       const gchar *signal_name, GVariant *parameters, GError **error)
{
    const int phase = object_path && g_str_has_suffix(object_path, "/Legacy") ? PHASE_LEGACY_SIGNAL
                                                                              : PHASE_CONTROL_SIGNAL;
    gboolean r;
    TIMED(phase, r = NEXT(g_dbus_connection_emit_signal)(connection, destination_bus_name, object_path,
                                                          interface_name, signal_name, parameters, error));
    return r;
}

static void end_rename(void)
{
    if (!in_rename || !on_main_thread())
        return;
    in_rename = 0;
    if (row_count < MAX_RENAMES) {
        const double end = now_us();
        rows[row_count].start_us = rename_start;
        rows[row_count].end_us = end;
        rows[row_count++].total_us = (float)(end - rename_start);
    }
}

void g_dbus_method_invocation_return_value(GDBusMethodInvocation *invocation, GVariant *parameters)
{
    NEXT(g_dbus_method_invocation_return_value)(invocation, parameters);
    end_rename();
}

void g_dbus_method_invocation_return_gerror(GDBusMethodInvocation *invocation, const GError *error)
{
    NEXT(g_dbus_method_invocation_return_gerror)(invocation, error);
    end_rename();
}

__attribute__((destructor)) static void write_rows(void)
{
    const char *path = getenv("MDNS_SD_BENCH_PHASES_FILE");
    FILE *f = path ? fopen(path, "w") : NULL;
    if (!f)
        return;
    for (int i = 0; i < row_count; i++) {
        for (int p = 0; p < PHASE_COUNT; p++)
            fprintf(f, "%s=%.1f ", PHASE_NAMES[p], rows[i].us[p]);
        fprintf(f, "total=%.1f start=%.1f end=%.1f\n", rows[i].total_us, rows[i].start_us, rows[i].end_us);
    }
    fclose(f);
}
