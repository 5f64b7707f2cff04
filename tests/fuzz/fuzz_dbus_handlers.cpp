/* Arbitrary values for the control and legacy interfaces: their handlers, called directly and
 * through the bus layer's vtable, and calls over a real private bus. The interfaces run over a
 * link-time manager and authorisation library of this file.
 *
 * Checked on every input: no crash and no GLib critical (a critical aborts, so that libFuzzer
 * keeps the input as a crash file); method handlers reply empty or with a
 * G_DBUS_ERROR whose message is valid UTF-8; property reads give the declared type with valid
 * UTF-8; a legacy name write is accepted exactly when the friendly name rules accept it and
 * reads back unchanged; a legacy Sync leaves nothing staged; the manager only ever receives
 * valid names from the legacy interface; every bus call is answered. */
#include <fuzzer/FuzzedDataProvider.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mdns_sd_dbus.h"
#include "mdns_sd_dbus_common.h"
#include "mdns_sd_dbus_legacy.h"
#include "mdns_sd_manager.h"
#include "mdns_sd_util.h"
#include "perm.h"

namespace {

struct Manager {
    gboolean enabled = TRUE;
    std::string name = "Fuzzed camera";
    std::vector<MdnsSdPropertiesChangedCb> listeners;
    bool in_legacy_sync = false;
};

struct Seam {
    GDBusConnection *client = nullptr;
    MdnsSdDbusObject *control = nullptr;
    MdnsSdDbusObject *legacy = nullptr;
    GDBusInterfaceVTable control_vtable{};
    GDBusInterfaceVTable legacy_vtable{};
    bool perm_allows = true;
};

Manager manager;
Seam seam;

void check(bool ok)
{
    if (!ok)
        abort();
}

void notify(MdnsSdProperty id)
{
    GList *changed = g_list_append(nullptr, GINT_TO_POINTER(id));
    auto listeners = manager.listeners;
    for (auto cb : listeners)
        cb(changed);
    g_list_free(changed);
}

/* A critical or error is a finding. GLib's own fatal path ends in a breakpoint trap, which
 * libFuzzer does not catch (the process dies without a crash file), so it aborts here first. */
void report_if_fatal(guint bits, const gchar *domain, const gchar *message)
{
    if (bits & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
        fprintf(stderr, "GLib %s: %s: %s\n", (bits & G_LOG_LEVEL_ERROR) ? "error" : "critical",
                domain ? domain : "", message ? message : "");
        abort();
    }
}

/* The plug-in's own lines are expected and dropped. */
void quiet(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
    /* Read as bits: the plug-in's own level lies outside the enumeration's declared values. */
    guint bits = 0;
    memcpy(&bits, &level, sizeof bits);
    report_if_fatal(bits, domain, message);
}

GLogWriterOutput quiet_structured(GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
    guint bits = 0;
    memcpy(&bits, &level, sizeof bits);
    const gchar *domain = nullptr, *message = nullptr;
    for (gsize i = 0; i < n_fields; i++) {
        if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
            domain = static_cast<const gchar *>(fields[i].value);
        else if (g_strcmp0(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
            message = static_cast<const gchar *>(fields[i].value);
    }
    report_if_fatal(bits, domain, message);
    return G_LOG_WRITER_HANDLED;
}

bool run_until(bool (*done)(gpointer), gpointer data, int timeout_ms)
{
    const gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (!done(data)) {
        if (g_get_monotonic_time() >= deadline)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(200);
    }
    return true;
}

/* The bus daemon goes with the fuzzer, however the fuzzer ends (a crash skips atexit). */
void die_with_parent(gpointer)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

/* A private system bus of this process; its address once it listens. The socket is abstract and
 * named after the process, so parallel instances (-jobs, -workers) each have their own bus and
 * nothing is left on disk when one dies. */
std::string start_bus()
{
    const std::string dir = MDNS_SD_TEST_WORK_DIR;
    g_mkdir_with_parents(dir.c_str(), 0755);
    const std::string pid = std::to_string(getpid());
    const std::string socket = "mdnssd-fuzz-dbus-" + pid, config = dir + "/bus-" + pid + ".conf";
    const std::string text =
        "<busconfig><type>system</type><listen>unix:abstract=" + socket +
        "</listen><auth>EXTERNAL</auth><policy context='default'><allow user='*'/><allow own='*'/>"
        "<allow send_destination='*'/><allow receive_sender='*'/></policy></busconfig>\n";
    check(g_file_set_contents(config.c_str(), text.c_str(), -1, nullptr));
    const std::string config_arg = "--config-file=" + config;
    const gchar *argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", "--nosyslog",
                           "--print-address", nullptr};
    int out = -1;
    /* Not reaped by GLib: that would put an intermediate process, gone at once, as its parent. */
    check(g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv), nullptr,
                                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                   die_with_parent, nullptr, nullptr, nullptr, &out, nullptr, nullptr));
    /* The daemon prints its address once it listens. */
    std::string address;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n')
        address += c;
    close(out);
    /* Read once at start-up. */
    g_unlink(config.c_str());
    check(!address.empty());
    return address;
}

} // namespace

extern "C" {

gboolean perm_init(GError **)
{
    return TRUE;
}

gboolean perm_check_auth(const gchar *sender, const gchar *action, GError **error)
{
    check(sender != nullptr && action != nullptr && g_str_has_prefix(action, "com.vesk.mdnssd."));
    if (seam.perm_allows)
        return TRUE;
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Not authorised");
    return FALSE;
}

gboolean perm_release(void)
{
    return TRUE;
}

gboolean mdns_sd_manager_get_enabled(void)
{
    return manager.enabled;
}

const gchar *mdns_sd_manager_get_friendlyname(void)
{
    return manager.name.c_str();
}

gboolean mdns_sd_manager_set_enabled(gboolean enabled, GError **)
{
    if (manager.enabled == (enabled ? TRUE : FALSE))
        return TRUE;
    manager.enabled = enabled ? TRUE : FALSE;
    notify(MDNS_SD_PROPERTY_ENABLED);
    return TRUE;
}

gboolean mdns_sd_manager_set_friendlyname(const gchar *friendlyname, GError **error)
{
    check(friendlyname != nullptr);
    const gboolean valid = mdns_sd_util_validate_friendlyname(friendlyname, error);
    /* The legacy interface checks names before staging them. */
    check(valid || !manager.in_legacy_sync);
    if (!valid)
        return FALSE;
    if (manager.name == friendlyname)
        return TRUE;
    manager.name = friendlyname;
    notify(MDNS_SD_PROPERTY_FRIENDLYNAME);
    return TRUE;
}

void mdns_sd_manager_reload(void) {}

void mdns_sd_manager_register_properties_changed_callback(MdnsSdPropertiesChangedCb cb)
{
    manager.listeners.push_back(cb);
}

void mdns_sd_manager_unregister_properties_changed_callback(MdnsSdPropertiesChangedCb cb)
{
    std::erase(manager.listeners, cb);
}

guint __real_g_dbus_connection_register_object(GDBusConnection *connection, const gchar *object_path,
                                               GDBusInterfaceInfo *interface_info,
                                               const GDBusInterfaceVTable *vtable, gpointer user_data,
                                               GDestroyNotify user_data_free_func, GError **error);

/* Records the bus layer's vtable and object for each interface, then registers as usual. */
guint __wrap_g_dbus_connection_register_object(GDBusConnection *connection, const gchar *object_path,
                                               GDBusInterfaceInfo *interface_info,
                                               const GDBusInterfaceVTable *vtable, gpointer user_data,
                                               GDestroyNotify user_data_free_func, GError **error)
{
    if (g_strcmp0(object_path, "/com/vesk/MDNSSD") == 0) {
        seam.control = static_cast<MdnsSdDbusObject *>(user_data);
        seam.control_vtable = *vtable;
    } else if (g_strcmp0(object_path, "/com/vesk/MDNSSD/Legacy") == 0) {
        seam.legacy = static_cast<MdnsSdDbusObject *>(user_data);
        seam.legacy_vtable = *vtable;
    }
    return __real_g_dbus_connection_register_object(connection, object_path, interface_info, vtable, user_data,
                                                    user_data_free_func, error);
}

} // extern "C"

namespace {

constexpr const char *CONTROL_PATH = "/com/vesk/MDNSSD";
constexpr const char *LEGACY_PATH = "/com/vesk/MDNSSD/Legacy";
constexpr const char *CONTROL_IFACE = "com.vesk.MDNSSD";
constexpr const char *LEGACY_IFACE = "com.vesk.Configuration.Legacy";
constexpr const char *METHODS[] = {"Enable", "Disable", "SetFriendlyName", "Sync", "Get", ""};
constexpr const char *PROPERTIES[] = {"Enabled", "FriendlyName", "enabled", "Friendlyname", ""};
constexpr const char *TYPES[] = {"(s)", "(ay)", "()", "(b)", "s", "ay", "(sv)", "(ssv)", "a{sv}", "(i)", "v", "as"};

bool init()
{
    g_log_set_default_handler(quiet, nullptr);
    g_log_set_writer_func(quiet_structured, nullptr, nullptr);
    const std::string address = start_bus();
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
    check(mdns_sd_dbus_setup() && mdns_sd_dbus_legacy_setup());
    check(run_until([](gpointer) { return bool(mdns_sd_dbus_is_ready() && mdns_sd_dbus_legacy_is_ready()); },
                    nullptr, 10000));
    /* Writes come through the method-call entry, which GDBus checks against unregistration. */
    check(seam.control && seam.legacy && seam.control_vtable.get_property && seam.legacy_vtable.method_call &&
          !seam.legacy_vtable.set_property);
    seam.client = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    check(seam.client != nullptr);
    return true;
}

/* One of @table, or any text; D-Bus strings are valid UTF-8, so the text is made so. */
std::string pick_name(FuzzedDataProvider &fdp, const char *const *table, size_t n)
{
    size_t i = fdp.ConsumeIntegralInRange<size_t>(0, n);
    if (i < n)
        return table[i];
    std::string raw = fdp.ConsumeRandomLengthString(24);
    g_autofree gchar *valid = g_utf8_make_valid(raw.c_str(), -1);
    return valid;
}

/* GDBus hands on only method names that are valid member names. */
std::string pick_member(FuzzedDataProvider &fdp, const char *const *table, size_t n)
{
    std::string name = pick_name(fdp, table, n);
    return g_dbus_is_member_name(name.c_str()) ? name : "Frob";
}

/* A value of fuzzed type and bytes, in normal form (owned). */
GVariant *any_value(FuzzedDataProvider &fdp)
{
    std::string type = fdp.ConsumeRandomLengthString(12);
    if (!g_variant_type_string_is_valid(type.c_str()) || !g_variant_type_is_definite(G_VARIANT_TYPE(type.c_str())))
        type = TYPES[fdp.ConsumeIntegralInRange<size_t>(0, G_N_ELEMENTS(TYPES) - 1)];
    std::string bytes = fdp.ConsumeRandomLengthString(128);
    gpointer copy = g_memdup2(bytes.data(), bytes.size());
    g_autoptr(GVariant) raw = g_variant_ref_sink(
        g_variant_new_from_data(G_VARIANT_TYPE(type.c_str()), copy, bytes.size(), FALSE, g_free, copy));
    return g_variant_get_normal_form(raw);
}

GVariant *any_tuple(FuzzedDataProvider &fdp)
{
    g_autoptr(GVariant) v = any_value(fdp);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_TUPLE))
        return g_variant_ref(v);
    return g_variant_ref_sink(g_variant_new_tuple(&v, 1));
}

/* Whether @type (one complete type) can be written in a D-Bus message: GVariant alone has maybe
 * types, empty structures and dictionary entries outside arrays. */
bool dbus_type(const gchar *type)
{
    if (strlen(type) > 255 || !g_variant_is_signature(type) || strstr(type, "()") != nullptr)
        return false;
    for (const gchar *c = strchr(type, '{'); c; c = strchr(c + 1, '{'))
        if (c == type || c[-1] != 'a')
            return false;
    return true;
}

/* Whether @value, including what its variants hold, can be sent over the bus; the depth stays
 * well inside what the bus daemon accepts. */
bool dbus_value(GVariant *value, int depth)
{
    if (depth > 16 || !dbus_type(g_variant_get_type_string(value)))
        return false;
    if (strchr(g_variant_get_type_string(value), 'v') == nullptr)
        return true;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        g_autoptr(GVariant) child = g_variant_get_variant(value);
        return dbus_value(child, depth + 1);
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    while (GVariant *child = g_variant_iter_next_value(&iter)) {
        const bool ok = dbus_value(child, depth + 1);
        g_variant_unref(child);
        if (!ok)
            return false;
    }
    return true;
}

/* Parameters a real client could send: D-Bus has no maybe types, which GDBus refuses with a
 * critical. Anything else is replaced by no parameters. */
GVariant *bus_tuple(FuzzedDataProvider &fdp)
{
    g_autoptr(GVariant) params = any_tuple(fdp);
    if (g_variant_is_of_type(params, G_VARIANT_TYPE_UNIT) || dbus_value(params, 0))
        return g_variant_ref(params);
    return g_variant_ref_sink(g_variant_new("()"));
}

void check_error(const GError *error)
{
    if (error)
        check(error->domain == G_DBUS_ERROR && g_utf8_validate(error->message, -1, nullptr));
}

void call_method(FuzzedDataProvider &fdp, MdnsSdDbusObject *object, bool legacy)
{
    std::string method = pick_member(fdp, METHODS, G_N_ELEMENTS(METHODS));
    std::string sender = ":1." + std::to_string(fdp.ConsumeIntegral<uint16_t>());
    g_autoptr(GVariant) params = any_tuple(fdp);
    g_autoptr(GError) error = nullptr;
    manager.in_legacy_sync = legacy;
    g_autoptr(GVariant) reply = object->method_call_cb(sender.c_str(), method.c_str(), params, &error);
    manager.in_legacy_sync = false;
    check(reply == nullptr);
    check_error(error);
    if (legacy && method == "Sync") {
        check(error == nullptr);
        /* Nothing stays staged: the reads show the manager's values again. */
        g_autoptr(GVariant) name = object->get_property_cb("FriendlyName", nullptr);
        g_autoptr(GVariant) enabled = object->get_property_cb("Enabled", nullptr);
        check(name && manager.name == g_variant_get_bytestring(name));
        check(enabled && g_variant_get_boolean(enabled) == manager.enabled);
    }
}

void get_property(FuzzedDataProvider &fdp, MdnsSdDbusObject *object, bool legacy)
{
    std::string property = pick_name(fdp, PROPERTIES, G_N_ELEMENTS(PROPERTIES));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) value = object->get_property_cb(property.c_str(), &error);
    if (value)
        g_variant_ref_sink(value);
    check((value == nullptr) == (error != nullptr));
    check_error(error);
    if (property == "Enabled") {
        check(value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN));
    } else if (property == "FriendlyName") {
        check(value != nullptr);
        if (legacy) {
            check(g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING));
        } else {
            check(g_variant_is_of_type(value, G_VARIANT_TYPE_STRING));
            check(g_utf8_validate(g_variant_get_string(value, nullptr), -1, nullptr));
        }
    } else {
        check(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY));
    }
}

/* A write of the declared type, as GDBus hands it on. */
void set_legacy_property(FuzzedDataProvider &fdp)
{
    MdnsSdDbusObject *object = seam.legacy;
    g_autoptr(GError) error = nullptr;
    if (fdp.ConsumeBool()) {
        g_autoptr(GVariant) value = g_variant_ref_sink(g_variant_new_boolean(fdp.ConsumeBool()));
        check(object->set_property_cb("Enabled", value, &error));
        g_autoptr(GVariant) read = object->get_property_cb("Enabled", nullptr);
        check(read && g_variant_get_boolean(read) == g_variant_get_boolean(value));
        return;
    }
    g_autoptr(GVariant) before = object->get_property_cb("FriendlyName", nullptr);
    /* Arbitrary bytes, with or without the terminating zero a byte string should have. */
    std::string bytes = fdp.ConsumeRandomLengthString(96);
    g_autoptr(GVariant) value = g_variant_ref_sink(
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1));
    const gchar *written = g_variant_get_bytestring(value);
    /* A zero byte before the terminating one is refused, not read as the end of the name. */
    const bool zero_inside = bytes.size() > 1 && bytes.back() == '\0' &&
                             bytes.find('\0') < bytes.size() - 1;
    const gboolean valid = !zero_inside && mdns_sd_util_validate_friendlyname(written, nullptr);
    const gboolean accepted = object->set_property_cb("FriendlyName", value, &error);
    check(accepted == valid);
    check_error(error);
    check(accepted || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS));
    g_autoptr(GVariant) after = object->get_property_cb("FriendlyName", nullptr);
    check(after && strcmp(g_variant_get_bytestring(after),
                          accepted ? written : g_variant_get_bytestring(before)) == 0);
}

void set_over_the_bus(const std::string &path, const std::string &iface, const std::string &property,
                      GVariant *value);

/* The bus layer's vtable entries with any object path, interface and property. */
void through_vtable(FuzzedDataProvider &fdp)
{
    const bool legacy = fdp.ConsumeBool();
    const GDBusInterfaceVTable &vtable = legacy ? seam.legacy_vtable : seam.control_vtable;
    gpointer object = legacy ? seam.legacy : seam.control;
    const char *paths[] = {legacy ? LEGACY_PATH : CONTROL_PATH, legacy ? CONTROL_PATH : LEGACY_PATH, "/"};
    const char *ifaces[] = {legacy ? LEGACY_IFACE : CONTROL_IFACE, "org.freedesktop.DBus.Properties"};
    std::string path = pick_name(fdp, paths, G_N_ELEMENTS(paths));
    std::string iface = pick_name(fdp, ifaces, G_N_ELEMENTS(ifaces));
    std::string property = pick_name(fdp, PROPERTIES, G_N_ELEMENTS(PROPERTIES));
    /* What GDBus routes here has a valid path and interface name. */
    if (!g_variant_is_object_path(path.c_str()))
        path = "/";
    if (!g_dbus_is_interface_name(iface.c_str()))
        iface = ifaces[0];
    g_autoptr(GError) error = nullptr;
    if (!legacy || fdp.ConsumeBool()) {
        g_autoptr(GVariant) value =
            vtable.get_property(nullptr, ":1.42", path.c_str(), iface.c_str(), property.c_str(), &error, object);
        if (value)
            g_variant_ref_sink(value);
        check((value == nullptr) == (error != nullptr));
        check_error(error);
        return;
    }
    /* GDBus checks the value against the declared type before the vtable sees it. */
    g_autoptr(GVariant) value = g_variant_ref_sink(
        property == "Enabled" ? g_variant_new_boolean(fdp.ConsumeBool())
                              : g_variant_new_bytestring(fdp.ConsumeRandomLengthString(80).c_str()));
    /* A write reaches the method-call entry with GDBus's own invocation: sent over the bus. */
    set_over_the_bus(path, iface, property, value);
}

struct BusReply {
    bool done = false;
};

void on_bus_reply(GObject *source, GAsyncResult *result, gpointer data)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    check(reply != nullptr || error != nullptr);
    check(!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) &&
          !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED));
    static_cast<BusReply *>(data)->done = true;
}

/* A real call from another connection, answered by the plug-in on this main loop. */
void over_the_bus(FuzzedDataProvider &fdp)
{
    const bool legacy = fdp.ConsumeBool();
    const char *ifaces[] = {legacy ? LEGACY_IFACE : CONTROL_IFACE, "org.freedesktop.DBus.Properties",
                            "org.freedesktop.DBus.Introspectable"};
    const char *methods[] = {"Enable", "Disable", "SetFriendlyName", "Sync", "Get", "Set", "GetAll", "Introspect"};
    std::string iface = pick_name(fdp, ifaces, G_N_ELEMENTS(ifaces));
    std::string method = pick_member(fdp, methods, G_N_ELEMENTS(methods));
    if (!g_dbus_is_interface_name(iface.c_str()))
        iface = ifaces[0];
    g_autoptr(GVariant) params = bus_tuple(fdp);
    BusReply reply;
    g_dbus_connection_call(seam.client, legacy ? "com.vesk.MDNSSD.Legacy" : "com.vesk.MDNSSD",
                           legacy ? LEGACY_PATH : CONTROL_PATH, iface.c_str(), method.c_str(), params, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_bus_reply, &reply);
    check(run_until([](gpointer r) { return static_cast<BusReply *>(r)->done; }, &reply, 10000));
}

void set_over_the_bus(const std::string &path, const std::string &iface, const std::string &property,
                      GVariant *value)
{
    BusReply reply;
    g_dbus_connection_call(seam.client, "com.vesk.MDNSSD.Legacy", path.c_str(), "org.freedesktop.DBus.Properties",
                           "Set", g_variant_new("(ssv)", iface.c_str(), property.c_str(), value), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_bus_reply, &reply);
    check(run_until([](gpointer r) { return static_cast<BusReply *>(r)->done; }, &reply, 10000));
}

/* Change lists as the manager might send them; the legacy interface copes with any id. */
void notify_legacy(FuzzedDataProvider &fdp)
{
    GList *changed = nullptr;
    for (size_t n = fdp.ConsumeIntegralInRange<size_t>(0, 4); n > 0; n--)
        changed = g_list_append(changed, GINT_TO_POINTER(fdp.ConsumeIntegralInRange<int>(-2, 5)));
    for (auto cb : manager.listeners) {
        /* The control interface's listener takes only the two ids (others are fatal by design). */
        bool only_known = true;
        for (GList *l = changed; l; l = l->next)
            only_known = only_known && (GPOINTER_TO_INT(l->data) == 1 || GPOINTER_TO_INT(l->data) == 2);
        if (only_known || cb == manager.listeners.back())
            cb(changed);
    }
    g_list_free(changed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool initialised = init();
    (void)initialised;
    FuzzedDataProvider fdp(data, size);
    seam.perm_allows = fdp.ConsumeBool();
    for (int ops = 0; ops < 16 && fdp.remaining_bytes() > 0; ops++) {
        switch (fdp.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            call_method(fdp, seam.control, false);
            break;
        case 1:
            call_method(fdp, seam.legacy, true);
            break;
        case 2:
            get_property(fdp, seam.control, false);
            break;
        case 3:
            get_property(fdp, seam.legacy, true);
            break;
        case 4:
            set_legacy_property(fdp);
            break;
        case 5:
            through_vtable(fdp);
            break;
        case 6:
            over_the_bus(fdp);
            break;
        default:
            notify_legacy(fdp);
            break;
        }
    }
    /* Iterate once so that signals sent by this input leave before the next. */
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return 0;
}
