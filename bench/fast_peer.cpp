/* A fast stand-in for every peer the plug-in calls while renaming or starting: authorisation,
 * service control, device information and the streaming service's RTSP object, plus a Noop
 * method for measuring bare round trips. One process, GDBus in C++, answering at once, so the
 * same peer serves both the plug-in and the floor it is measured against. It counts every call
 * (com.vesk.Bench.Counts) and prints "ready" once it owns all its names. */
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>
#include <string.h>

namespace {

// Parsed once in main, where each entry of OBJECTS picks its interface out by name. GDBus checks
// incoming calls against these declarations and rejects unknown methods or wrong argument types
// itself, so the handlers unpack parameters without checking them again. A reply must match the
// declared out arguments too.
constexpr const char *INTROSPECTION = R"XML(
<node>
  <interface name='org.freedesktop.PolicyKit1.Authority'>
    <method name='CheckAuthorization'>
      <arg direction='in' type='(sa{sv})'/><arg direction='in' type='s'/>
      <arg direction='in' type='a{ss}'/><arg direction='in' type='u'/><arg direction='in' type='s'/>
      <arg direction='out' type='(bba{ss})'/>
    </method>
  </interface>
  <interface name='com.vesk.PolicyKitSystem'>
    <method name='ReloadService'><arg direction='in' type='s'/></method>
    <method name='RestartService'><arg direction='in' type='s'/></method>
    <method name='StartService'><arg direction='in' type='s'/></method>
    <method name='StopService'><arg direction='in' type='s'/></method>
    <method name='ReloadServiceConfig'/>
  </interface>
  <interface name='com.vesk.BasicDeviceInfo1'>
    <method name='Get'><arg direction='in' type='as'/><arg direction='out' type='a{ss}'/></method>
  </interface>
  <interface name='com.vesk.Streamer.RTSP'>
    <property name='Enabled' type='b' access='read'/>
    <property name='Port' type='u' access='read'/>
  </interface>
  <interface name='com.vesk.Bench'>
    <method name='Noop'><arg direction='in' type='s'/></method>
    <method name='Counts'><arg direction='out' type='a{su}'/></method>
  </interface>
</node>)XML";

struct Object {
    const char *path;
    const char *interface;
};

// Each interface name must be spelled as in INTROSPECTION, because main looks it up there before
// registering the object at its path.
constexpr Object OBJECTS[] = {
    {"/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.PolicyKit1.Authority"},
    {"/com/vesk/PolicyKitSystem", "com.vesk.PolicyKitSystem"},
    {"/com/vesk/BasicDeviceInfo1", "com.vesk.BasicDeviceInfo1"},
    {"/com/vesk/Streamer/RTSP", "com.vesk.Streamer.RTSP"},
    {"/com/vesk/Bench", "com.vesk.Bench"},
};

constexpr const char *NAMES[] = {"org.freedesktop.PolicyKit1", "com.vesk.PolicyKitSystem",
                                 "com.vesk.BasicDeviceInfo1", "com.vesk.Streamer", "com.vesk.Bench"};

struct DeviceFact {
    const char *key;
    const char *value;
};

constexpr DeviceFact DEVICE_FACTS[] = {
    {"ProdShortName", "Q1656-LE"}, {"SerialNumber", "B8A44F000001"}, {"ProdType", "Network Camera"}};

/* Keyed by "Interface.Member" (or "Interface.Member service" for service control). */
GHashTable *counts;

// Adds one to the tally for a call or property read. With a detail, "com.vesk.PolicyKitSystem",
// "ReloadService" and "foo" count under "com.vesk.PolicyKitSystem.ReloadService foo"; a null
// detail leaves off the last part.
void count(const gchar *interface, const gchar *member, const gchar *detail)
{
    g_autofree gchar *key = detail ? g_strdup_printf("%s.%s %s", interface, member, detail)
                                   : g_strdup_printf("%s.%s", interface, member);
    // The number is stored in the pointer itself, so a missing key reads as null, which is 0, and
    // the first call stores 1.
    gpointer old = g_hash_table_lookup(counts, key);
    // The table takes over the key: stealing it keeps g_autofree from freeing it a second time.
    // When an equal key is already present, the table keeps that one and frees the new one.
    g_hash_table_insert(counts, g_steal_pointer(&key), GUINT_TO_POINTER(GPOINTER_TO_UINT(old) + 1));
}

// Answers with the facts asked for, in the order of the request. Unknown keys are left out, and an
// empty request gives an empty dictionary.
GVariant *device_facts(GVariant *parameters)
{
    // "^a&s" allocates only the array; the strings still belong to parameters, so freeing the
    // array alone is right.
    g_autofree const gchar **keys = nullptr;
    g_variant_get(parameters, "(^a&s)", &keys);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    for (const gchar **k = keys; k && *k; k++)
        for (const DeviceFact &f : DEVICE_FACTS)
            if (strcmp(*k, f.key) == 0)
                g_variant_builder_add(&b, "{ss}", f.key, f.value);
    return g_variant_new("(a{ss})", &b);
}

GVariant *all_counts()
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{su}"));
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, counts);
    while (g_hash_table_iter_next(&it, &key, &value))
        g_variant_builder_add(&b, "{su}", static_cast<const gchar *>(key), GPOINTER_TO_UINT(value));
    return g_variant_new("(a{su})", &b);
}

// Runs on the main loop's thread, like on_get_property, so the counts need no lock.
void on_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *interface, const gchar *method,
                    GVariant *parameters, GDBusMethodInvocation *invocation, gpointer)
{
    const gchar *detail = nullptr;
    // Picks out the service name of the service control methods, the other calls that take a
    // single string. Noop is excluded so that its calls share one counter whatever string they
    // carry.
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)")) && strcmp(interface, "com.vesk.Bench") != 0)
        g_variant_get(parameters, "(&s)", &detail);
    // Reading the counts must not change them.
    if (strcmp(method, "Counts") != 0)
        count(interface, method, detail);

    // Stays null for methods without out arguments, which GDBus sends as an empty reply.
    GVariant *reply = nullptr;
    if (strcmp(method, "CheckAuthorization") == 0)
        reply = g_variant_new("((bb@a{ss}))", TRUE, FALSE, g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0));
    else if (strcmp(method, "Get") == 0)
        reply = device_facts(parameters);
    else if (strcmp(method, "Counts") == 0)
        reply = all_counts();
    g_dbus_method_invocation_return_value(invocation, reply);
}

// GDBus turns the standard property calls into calls of this function, so those reads are counted
// by property, as in "com.vesk.Streamer.RTSP.Port", and never reach on_method_call.
GVariant *on_get_property(GDBusConnection *, const gchar *, const gchar *, const gchar *interface,
                          const gchar *property, GError **, gpointer)
{
    count(interface, property, nullptr);
    if (strcmp(property, "Enabled") == 0)
        return g_variant_new_boolean(TRUE);
    return g_variant_new_uint32(554);
}

const GDBusInterfaceVTable VTABLE = {on_method_call, on_get_property, nullptr, {}};

// GLib dispatches this from the main loop rather than in signal context, so quitting the loop here
// is allowed.
gboolean on_stop(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_REMOVE;
}

} // namespace

int main()
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        fprintf(stderr, "fast_peer: %s\n", error->message);
        return 1;
    }
    g_dbus_connection_set_exit_on_close(bus, TRUE);
    counts = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);

    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(INTROSPECTION, &error);
    g_assert_no_error(error);
    // Objects are registered before any name is requested, so whoever sees a name on the bus finds
    // its object in place.
    for (const Object &o : OBJECTS) {
        GDBusInterfaceInfo *info = g_dbus_node_info_lookup_interface(node, o.interface);
        if (!g_dbus_connection_register_object(bus, o.path, info, &VTABLE, nullptr, nullptr, &error)) {
            fprintf(stderr, "fast_peer: %s\n", error->message);
            return 1;
        }
    }
    for (const char *name : NAMES) {
        g_autoptr(GVariant) r = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, &error);
        // Stays 0 when the call itself fails, so the one check below covers both a failed call and
        // a name that someone else owns.
        guint32 result = 0;
        if (r)
            g_variant_get(r, "(u)", &result);
        if (result != 1 /* PRIMARY_OWNER */) {
            fprintf(stderr, "fast_peer: cannot own %s\n", name);
            return 1;
        }
    }

    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, on_stop, loop);
    g_unix_signal_add(SIGINT, on_stop, loop);
    // The flush matters when stdout is a pipe: the line would otherwise sit in the buffer while
    // the loop runs, and a waiting parent would not see it.
    puts("ready");
    fflush(stdout);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_hash_table_unref(counts);
    return 0;
}
