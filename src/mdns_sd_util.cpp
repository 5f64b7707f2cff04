#include "mdns_sd_util.h"

#include <cstring>

#include <gio/gio.h>

#include "ifx.h"
#include "mdns_sd_dbus_client.h"
#include "mdns_sd_log.h"
#include "mdns_sd_util_bus_names.h"

/* Copied into GLib's quark table: a static string would leave the table pointing into this
 * library once it is unloaded. */
GQuark mdns_sd_util_error_quark(void)
{
    return g_quark_from_string("mdns-sd-util-error-quark");
}

namespace {

using mdns_sd::util::BUS_DAEMON_IFACE;
using mdns_sd::util::BUS_DAEMON_NAME;
using mdns_sd::util::BUS_DAEMON_PATH;
using mdns_sd::util::PKS_NAME;
using mdns_sd::util::STREAMER_NAME;

// Compared with strlen(), so it limits bytes and not letters: 63 ASCII letters pass, while 32
// letters of two bytes each make 64 bytes and are refused.
constexpr gsize FRIENDLYNAME_MAX_BYTES = 63;
// The two fallbacks are applied one by one, so a single missing field does not discard the other.
// Together they give 17 + 3 + 12 = 32 bytes, which is within the friendly name limit.
constexpr const char *FALLBACK_SHORT_NAME = "PRODUCT_SHORTNAME";
constexpr const char *FALLBACK_SERIAL_NUMBER = "02F1D7CD0000";

constexpr const char *DEVICE_INFO_NAME = "com.vesk.BasicDeviceInfo1";
constexpr const char *DEVICE_INFO_PATH = "/com/vesk/BasicDeviceInfo1";
constexpr const char *DEVICE_INFO_IFACE = "com.vesk.BasicDeviceInfo1";

constexpr const char *PKS_PATH = "/com/vesk/PolicyKitSystem";
constexpr const char *PKS_IFACE = "com.vesk.PolicyKitSystem";

constexpr const char *SYSTEMD_NAME = "org.freedesktop.systemd1";
constexpr const char *SYSTEMD_PATH = "/org/freedesktop/systemd1";
constexpr const char *SYSTEMD_MANAGER_IFACE = "org.freedesktop.systemd1.Manager";
constexpr const char *SYSTEMD_UNIT_IFACE = "org.freedesktop.systemd1.Unit";

constexpr const char *PROPERTIES_IFACE = "org.freedesktop.DBus.Properties";

constexpr const char *RTSP_PATH = "/com/vesk/Streamer/RTSP";
constexpr const char *RTSP_IFACE = "com.vesk.Streamer.RTSP";

struct PksMethod {
    PksServiceAction action;
    const char *method;
};
// The first entry is also what pks_method_name() returns for an action that has no entry, so the
// order matters at the top of the table.
constexpr PksMethod PKS_METHODS[] = {
    {PKS_SERVICE_RELOAD, "ReloadService"},
    {PKS_SERVICE_RESTART, "RestartService"},
    {PKS_SERVICE_START, "StartService"},
    {PKS_SERVICE_STOP, "StopService"},
    {PKS_SERVICE_CONFIG_RELOAD, "ReloadServiceConfig"},
};

struct CategoryRule {
    // Must be in upper case: the product type is converted to upper case before it is searched for
    // this text.
    const char *needle;
    MdnsSdProductCategory category;
};
// First match decides: a "network video recorder" is a recorder, not a video product.
constexpr CategoryRule CATEGORY_RULES[] = {
    {"RECORDER", MDNS_SD_PRODUCT_CATEGORY_RECORDER},
    {"CAMERA", MDNS_SD_PRODUCT_CATEGORY_CAMERA},
    {"VIDEO", MDNS_SD_PRODUCT_CATEGORY_VIDEO},
};

struct RtspProperty {
    const char *name;
    // The GVariant type string that the value inside the reply must have before a getter may read
    // it.
    const char *type;
    // Start of the error message; the cause is appended after a colon.
    const char *failure;
};
constexpr RtspProperty RTSP_ENABLED = {"Enabled", "b", "Failed to get RTSP enabled state"};
constexpr RtspProperty RTSP_PORT = {"Port", "u", "Failed to get RTSP port"};

const char *pks_method_name(PksServiceAction action)
{
    for (const auto &m : PKS_METHODS) {
        if (m.action == action)
            return m.method;
    }
    // An action outside the table is sent as a reload of the service.
    return PKS_METHODS[0].method;
}

// Asks for several properties in one call. The key list must end with NULL, since the ^as format
// reads it as a string array; the reply belongs to the caller.
GVariant *call_device_info(const gchar *const *keys, GError **error)
{
    return mdns_sd_dbus_client_call_sync(nullptr, DEVICE_INFO_NAME, DEVICE_INFO_PATH, DEVICE_INFO_IFACE, "Get",
                                         g_variant_new("(^as)", keys), error);
}

// Finds bytes 0x01 to 0x1F and 0x7F, so a tab or a line break is refused. Bytes from 0x80 up are
// not ASCII and pass here; the UTF-8 check judges them.
bool has_control_byte(const gchar *text)
{
    for (const gchar *p = text; *p != '\0'; p++) {
        if (g_ascii_iscntrl(*p))
            return true;
    }
    return false;
}

/* The property's value, checked against its type; NULL with @error set. */
GVariant *get_rtsp_property(const RtspProperty &property, GError **error)
{
    // A local error is needed because its message is read below, while the caller's @error may be
    // NULL.
    g_autoptr(GError) call_error = nullptr;
    g_autoptr(GVariant) reply =
        mdns_sd_dbus_client_call_sync(nullptr, STREAMER_NAME, RTSP_PATH, PROPERTIES_IFACE, "Get",
                                      g_variant_new("(ss)", RTSP_IFACE, property.name), &call_error);
    if (reply == nullptr) {
        g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "%s: %s", property.failure,
                    call_error->message);
        return nullptr;
    }
    // Stays NULL when the reply is not a single variant, so the check below covers both a wrong
    // envelope and a wrong content type.
    g_autoptr(GVariant) value = nullptr;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)")))
        g_variant_get(reply, "(v)", &value);
    // A value of another type would make the GVariant getters return garbage.
    if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE(property.type))) {
        g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "%s: unexpected reply of type '%s'",
                    property.failure, value ? g_variant_get_type_string(value) : g_variant_get_type_string(reply));
        return nullptr;
    }
    return g_steal_pointer(&value);
}

} // namespace

// Reports the first rule broken, in the order empty, too long, control byte, invalid UTF-8. A
// 70-byte name with a tab in it is therefore reported as too long.
gboolean mdns_sd_util_validate_friendlyname(const gchar *friendlyname, GError **error)
{
    mdns_sd_assert_nonnull(friendlyname);

    const gsize length = strlen(friendlyname);
    const char *problem = nullptr;
    if (length == 0)
        problem = "Friendly name is empty";
    else if (length > FRIENDLYNAME_MAX_BYTES)
        problem = "Friendly name is longer than 63 characters";
    else if (has_control_byte(friendlyname))
        problem = "Friendly name contains control character";
    else if (!g_utf8_validate(friendlyname, -1, nullptr))
        problem = "Friendly name is not valid UTF-8";

    if (problem != nullptr) {
        g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_INVALID_FRIENDLYNAME, "%s", problem);
        return FALSE;
    }
    return TRUE;
}

// Returns a newly allocated name, also when the device data cannot be had: failures are logged and
// the fallbacks fill in. With the short name "X1" and no serial number the result is "X1 -
// 02F1D7CD0000".
gchar *mdns_sd_util_generate_friendlyname(void)
{
    static constexpr const gchar *keys[] = {"ProdShortName", "SerialNumber", nullptr};
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = call_device_info(keys, &error);
    g_autoptr(GVariant) dict = nullptr;
    const gchar *short_name = nullptr;
    const gchar *serial_number = nullptr;

    if (error != nullptr) {
        mdns_sd_log_error("Failed BasicDeviceInfo 'Get' call: %s", error->message);
    } else if (reply == nullptr || !g_variant_check_format_string(reply, "(@a{ss})", FALSE)) {
        mdns_sd_log_error("Invalid response from BasicDeviceInfo");
    } else {
        g_variant_get(reply, "(@a{ss})", &dict);
        if (dict == nullptr) {
            mdns_sd_log_error("Failed to unpack reply from BasicDeviceInfo");
        } else {
            // The strings are borrowed from dict, which must live until the name is formatted. A
            // lookup that finds no key leaves its pointer NULL, and that selects the fallback.
            g_variant_lookup(dict, "ProdShortName", "&s", &short_name);
            g_variant_lookup(dict, "SerialNumber", "&s", &serial_number);
            if (short_name == nullptr || serial_number == nullptr)
                mdns_sd_log_error("Missing data in reply from BasicDeviceInfo");
        }
    }
    return g_strdup_printf("%s - %s", short_name ? short_name : FALLBACK_SHORT_NAME,
                           serial_number ? serial_number : FALLBACK_SERIAL_NUMBER);
}

// Works in place and changes only a to z, whatever the locale, so the bytes of multi-byte UTF-8
// characters stay as they are.
void mdns_sd_util_ascii_strup(gchar *str)
{
    if (str == nullptr)
        return;
    for (gchar *p = str; *p != '\0'; p++)
        *p = g_ascii_toupper(*p);
}

// Common path of the service actions below. TRUE says that the call was answered; the content of
// the reply is not looked at.
gboolean mdns_sd_util_call_pks_service_api(PksServiceAction action, const gchar *service, GError **error)
{
    // Aborts the process on a missing service name; the configuration reload is the one action
    // that may go without.
    g_assert((action == PKS_SERVICE_CONFIG_RELOAD) || (service != NULL));

    const char *method = pks_method_name(action);
    // Without a service the call carries no argument at all, rather than an empty string.
    GVariant *parameters = service != nullptr ? g_variant_new("(s)", service) : nullptr;
    g_autoptr(GError) call_error = nullptr;
    g_autoptr(GVariant) reply =
        mdns_sd_dbus_client_call_sync(nullptr, PKS_NAME, PKS_PATH, PKS_IFACE, method, parameters, &call_error);
    if (reply == nullptr) {
        g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "PolicyKitSystem %s error: %s", method,
                    call_error->message);
        return FALSE;
    }
    return TRUE;
}

gboolean mdns_sd_util_service_reload(const gchar *service, GError **error)
{
    return mdns_sd_util_call_pks_service_api(PKS_SERVICE_RELOAD, service, error);
}

gboolean mdns_sd_util_service_restart(const gchar *service, GError **error)
{
    return mdns_sd_util_call_pks_service_api(PKS_SERVICE_RESTART, service, error);
}

gboolean mdns_sd_util_service_start(const gchar *service, GError **error)
{
    return mdns_sd_util_call_pks_service_api(PKS_SERVICE_START, service, error);
}

gboolean mdns_sd_util_service_stop(const gchar *service, GError **error)
{
    return mdns_sd_util_call_pks_service_api(PKS_SERVICE_STOP, service, error);
}

// Concerns no single service, hence the NULL, which the assertion accepts for this action alone.
gboolean mdns_sd_util_service_config_reload(GError **error)
{
    return mdns_sd_util_call_pks_service_api(PKS_SERVICE_CONFIG_RELOAD, nullptr, error);
}

// Takes two steps: systemd's manager turns the unit name into an object path, then that object is
// asked for its ActiveState. FALSE with no error means loaded but not active. A unit that systemd
// has not loaded makes GetUnit fail, so it ends as FALSE with an error.
gboolean mdns_sd_util_service_is_active(const gchar *service, GError **error)
{
    mdns_sd_assert_nonnull(service);

    // Both forms are accepted: "foo" becomes "foo.service", and "foo.service" stays as it is.
    g_autofree gchar *unit = g_str_has_suffix(service, ".service") ? g_strdup(service)
                                                                    : g_strconcat(service, ".service", nullptr);
    g_autoptr(GError) local_error = nullptr;
    g_autoptr(GDBusConnection) connection = mdns_sd_dbus_client_get_sync(&local_error);
    if (connection == nullptr) {
        g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "Failed to get D-Bus connection: %s",
                    local_error->message);
        return FALSE;
    }

    g_autoptr(GVariant) unit_reply =
        mdns_sd_dbus_client_call_sync(connection, SYSTEMD_NAME, SYSTEMD_PATH, SYSTEMD_MANAGER_IFACE, "GetUnit",
                                      g_variant_new("(s)", unit), &local_error);
    if (unit_reply == nullptr) {
        g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "%s", local_error->message);
        return FALSE;
    }
    if (!g_variant_is_of_type(unit_reply, G_VARIANT_TYPE("(o)"))) {
        g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED,
                    "Failed to parse response from org.freedesktop.systemd1.Manager.GetUnit");
        return FALSE;
    }
    const gchar *unit_path = nullptr; /* borrowed from unit_reply, which outlives the next call */
    g_variant_get(unit_reply, "(&o)", &unit_path);

    g_autoptr(GVariant) state_reply =
        mdns_sd_dbus_client_call_sync(connection, SYSTEMD_NAME, unit_path, PROPERTIES_IFACE, "Get",
                                      g_variant_new("(ss)", SYSTEMD_UNIT_IFACE, "ActiveState"), &local_error);
    if (state_reply == nullptr) {
        g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "%s", local_error->message);
        return FALSE;
    }
    g_autoptr(GVariant) state = nullptr;
    if (g_variant_is_of_type(state_reply, G_VARIANT_TYPE("(v)")))
        g_variant_get(state_reply, "(v)", &state);
    if (state == nullptr || !g_variant_is_of_type(state, G_VARIANT_TYPE_STRING)) {
        g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "Failed to get active state of %s", unit);
        return FALSE;
    }
    // Other states, such as "activating" or "reloading", count as not active.
    return g_strcmp0(g_variant_get_string(state, nullptr), "active") == 0;
}

// UNKNOWN comes with @error set and means that the type could not be read; OTHER means that it was
// read but matches no rule. For example "Thermal Camera" becomes "THERMAL CAMERA" and gives
// CAMERA, while "Door Station" gives OTHER.
MdnsSdProductCategory mdns_sd_util_get_product_category(GError **error)
{
    static constexpr const gchar *keys[] = {"ProdType", nullptr};
    g_autoptr(GError) call_error = nullptr;
    g_autoptr(GVariant) reply = call_device_info(keys, &call_error);
    if (reply == nullptr) {
        g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "Failed BasicDeviceInfo 'Get' call: %s",
                    call_error->message);
        return MDNS_SD_PRODUCT_CATEGORY_UNKNOWN;
    }

    // Looked up as a copy ("s", not "&s") because it is converted to upper case in place, which
    // must not touch the reply's own data.
    g_autofree gchar *product_type = nullptr;
    if (!g_variant_check_format_string(reply, "(@a{ss})", FALSE)) {
        g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "Invalid response from BasicDeviceInfo");
    } else {
        g_autoptr(GVariant) dict = nullptr;
        g_variant_get(reply, "(@a{ss})", &dict);
        if (dict == nullptr)
            g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED,
                        "Failed to unpack reply from BasicDeviceInfo");
        else if (!g_variant_lookup(dict, "ProdType", "s", &product_type))
            g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED,
                        "Missing data in reply from BasicDeviceInfo");
    }
    // Each way to get here without a type has already set the error.
    if (product_type == nullptr)
        return MDNS_SD_PRODUCT_CATEGORY_UNKNOWN;

    mdns_sd_util_ascii_strup(product_type);
    for (const auto &rule : CATEGORY_RULES) {
        if (strstr(product_type, rule.needle) != nullptr)
            return rule.category;
    }
    return MDNS_SD_PRODUCT_CATEGORY_OTHER;
}

// Has three outcomes: an address, to be freed with g_free(); NULL with @error set on failure; and
// NULL without an error when no interface is active. Callers must tell the last two apart by the
// error.
gchar *mdns_sd_util_get_mac_address(GError **error)
{
    if (ifx_init() != 0) {
        g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "Failed to init libifx");
        return nullptr;
    }

    IfxDevice **devices = nullptr;
    gchar *mac = nullptr;
    // Only the first active device is asked, even if the library lists more.
    if (ifx_device_switching_get_active_devices(&devices) != 0 || devices == nullptr) {
        g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "Failed get active device(s)");
    } else if (devices[0] != nullptr && ifx_device_get_mac_address(devices[0], &mac) != 0) {
        // Discards whatever the failed call may have left, so that an error does not come with an
        // address.
        g_clear_pointer(&mac, g_free);
        g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "Failed to get MAC address");
    }
    // No active interface (devices[0] == NULL) is no failure: the caller just has no MAC.
    ifx_device_array_free(devices);
    // Pairs with the successful ifx_init() above; the branches between them do not return early,
    // so it is reached on failure too.
    ifx_deinit();
    return mac;
}

// FALSE can mean disabled or not readable; @error tells which.
gboolean mdns_sd_util_get_rtsp_enabled(GError **error)
{
    g_autoptr(GVariant) value = get_rtsp_property(RTSP_ENABLED, error);
    return value != nullptr ? g_variant_get_boolean(value) : FALSE;
}

// 0 stands for a failed read when @error is set.
guint32 mdns_sd_util_get_rtsp_port(GError **error)
{
    g_autoptr(GVariant) value = get_rtsp_property(RTSP_PORT, error);
    return value != nullptr ? g_variant_get_uint32(value) : 0;
}

// Looks at the names the bus daemon could start, not at those running, so a streamer that is
// installed but stopped still counts.
gboolean mdns_sd_util_product_has_streamer(GError **error)
{
    static constexpr const char *method = "ListActivatableNames";
    g_autoptr(GError) call_error = nullptr;
    g_autoptr(GVariant) reply = mdns_sd_dbus_client_call_sync(nullptr, BUS_DAEMON_NAME, BUS_DAEMON_PATH,
                                                              BUS_DAEMON_IFACE, method, nullptr, &call_error);
    if (reply == nullptr) {
        g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "Failed '%s' call: %s", method,
                    call_error->message);
        return FALSE;
    }
    if (!g_variant_check_format_string(reply, "(^a&s)", FALSE)) {
        g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "No names found in '%s' reply", method);
        return FALSE;
    }
    // Frees the array alone; freeing the strings as well would release memory owned by the reply.
    g_autofree const gchar **names = nullptr; /* strings borrowed from reply */
    g_variant_get(reply, "(^a&s)", &names);
    // Compares whole names, so a longer name that merely begins with the streamer's does not
    // match.
    return g_strv_contains(names, STREAMER_NAME);
}

