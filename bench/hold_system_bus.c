/* Diagnostic preload for the host: holds one reference to the process's shared system bus
 * connection from start to exit. GLib keeps that connection only while someone references it,
 * so with this held every synchronous call of the plug-in reuses one connection; comparing runs
 * with and without it shows what reconnecting per call costs. */
#include <gio/gio.h>

static GDBusConnection *held;

__attribute__((constructor)) static void hold_system_bus(void)
{
    held = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, NULL);
}

__attribute__((destructor)) static void release_system_bus(void)
{
    g_clear_object(&held);
}
