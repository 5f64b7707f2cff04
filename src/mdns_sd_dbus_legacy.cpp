#include "mdns_sd_dbus_legacy.h"

#include <cstring>

#include "mdns_sd_dbus_common.h"
#include "mdns_sd_log.h"
#include "mdns_sd_manager.h"
#include "mdns_sd_util.h"
#include "mdns_sd_util_shown_name.h"

namespace {

constexpr const char *LEGACY_NAME = "com.vesk.MDNSSD.Legacy";
constexpr const char *LEGACY_OBJECT_PATH = "/com/vesk/MDNSSD/Legacy";
constexpr const char *LEGACY_INTERFACE = "com.vesk.Configuration.Legacy";

constexpr const char *INTROSPECTION_XML =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<!DOCTYPE node PUBLIC '-//freedesktop//DTD D-BUS Object Introspection 1.0//EN'\n"
    " 'http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd'>\n"
    "<node name='/com/vesk/MDNSSD/Legacy'>\n"
    "  <interface name='com.vesk.Configuration.Legacy'>\n"
    "    <!--\n"
    "      Sync:\n"
    "\n"
    "      Activate changes made to the configuration since the last time\n"
    "      Sync was called. Used with the legacy keytree 'nosync' -> 'sync'\n"
    "      semantic.\n"
    "    -->\n"
    "    <method name='Sync'/>\n"
    "    <!-- mDNS service discovery parameters -->\n"
    "    <!--\n"
    "      Enabled:\n"
    "\n"
    "      Legacy root.Network.Bonjour.Enabled parameter\n"
    "    -->\n"
    "    <property name='Enabled' type='b' access='readwrite'/>\n"
    "    <!--\n"
    "      Friendlyname:\n"
    "\n"
    "      Legacy root.Network.Bonjour.FriendlyName parameter\n"
    "    -->\n"
    "    <property name='FriendlyName' type='ay' access='readwrite'/>\n"
    "  </interface>\n"
    "</node>\n";

/* A zero byte is a control byte to the friendly name rules. */
constexpr const char *EMBEDDED_ZERO_RULE = "Friendly name contains control character";

// A staged FALSE has to differ from nothing staged, hence three values; zero means none, so the
// static state starts out empty.
enum StagedEnabled : int { STAGED_NONE = 0, STAGED_FALSE = 1, STAGED_TRUE = 2 };

struct LegacyState : mdns_sd::DbusService {
    int staged_enabled;
    // Owned copy, freed with g_free(); null, not an empty string, means that nothing is staged.
    gchar *staged_friendlyname;
};

LegacyState state;

void clear_staging()
{
    state.staged_enabled = STAGED_NONE;
    g_clear_pointer(&state.staged_friendlyname, g_free);
}

// Staged values win, so a client reads back what it wrote before Sync. With "yes" stored and
// STAGED_FALSE set, Enabled reads false here while the manager still reports TRUE.
GVariant *handle_get_property_cb(const gchar *property_name, GError **error)
{
    if (g_strcmp0(property_name, "Enabled") == 0) {
        if (state.staged_enabled != STAGED_NONE)
            return g_variant_new_boolean(state.staged_enabled == STAGED_TRUE);
        return g_variant_new_boolean(mdns_sd_manager_get_enabled());
    }
    if (g_strcmp0(property_name, "FriendlyName") == 0) {
        if (state.staged_friendlyname)
            return g_variant_new_bytestring(state.staged_friendlyname);
        const gchar *name = mdns_sd_manager_get_friendlyname();
        // A bytestring cannot be built from null, so a missing name is sent as an empty one.
        return g_variant_new_bytestring(name ? name : "");
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "Unknown property '%s'", property_name);
    return nullptr;
}

gboolean handle_set_property_cb(const gchar *property_name, GVariant *value, GError **error)
{
    if (g_strcmp0(property_name, "Enabled") == 0) {
        state.staged_enabled = g_variant_get_boolean(value) ? STAGED_TRUE : STAGED_FALSE;
        return TRUE;
    }
    if (g_strcmp0(property_name, "FriendlyName") == 0) {
        gsize length = 0;
        const auto *bytes = static_cast<const gchar *>(g_variant_get_fixed_array(value, &length, 1));
        /* The byte-string form ends in one zero byte; one before it would cut the name short. */
        if (length > 1 && bytes[length - 1] == '\0' && memchr(bytes, '\0', length - 1) != nullptr) {
            g_autofree gchar *shown = mdns_sd::util::shown_name(bytes, gssize(length - 1));
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Invalid friendly name '%s': %s", shown,
                        EMBEDDED_ZERO_RULE);
            return FALSE;
        }
        const gchar *friendlyname = g_variant_get_bytestring(value);
        g_autoptr(GError) rule_error = nullptr;
        if (!mdns_sd_util_validate_friendlyname(friendlyname, &rule_error)) {
            g_autofree gchar *shown = mdns_sd::util::shown_name(friendlyname, -1);
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Invalid friendly name '%s': %s", shown,
                        rule_error->message);
            return FALSE;
        }
        g_free(state.staged_friendlyname);
        state.staged_friendlyname = g_strdup(friendlyname);
        return TRUE;
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "Unknown property '%s'", property_name);
    return FALSE;
}

/* Applies the staged value of one property; what could not be stored stays staged and is named
 * in @failures. */
void sync_enabled(gboolean enabled, GString *failures)
{
    g_autoptr(GError) error = nullptr;
    if (mdns_sd_manager_set_enabled(enabled, &error)) {
        state.staged_enabled = STAGED_NONE;
        return;
    }
    mdns_sd_log_error("Failed to sync legacy property %s: %s", "Enabled", error->message);
    g_string_append_printf(failures, "%s%s: %s", failures->len ? "; " : "", "Enabled", error->message);
}

// A staged name equal to the stored one also succeeds: the manager returns TRUE without storing or
// notifying, and the staging is cleared.
void sync_friendlyname(GString *failures)
{
    g_autoptr(GError) error = nullptr;
    if (mdns_sd_manager_set_friendlyname(state.staged_friendlyname, &error)) {
        g_clear_pointer(&state.staged_friendlyname, g_free);
        return;
    }
    mdns_sd_log_error("Failed to sync legacy property %s: %s", "FriendlyName", error->message);
    g_string_append_printf(failures, "%s%s: %s", failures->len ? "; " : "", "FriendlyName", error->message);
    /* A name the rules refuse was refused when it was set; staged, it would fail every Sync. */
    if (g_error_matches(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_INVALID_FRIENDLYNAME))
        g_clear_pointer(&state.staged_friendlyname, g_free);
}

// Both properties are tried even if the first fails, and the failures are joined into one error,
// as in "Enabled: a; FriendlyName: b". Sync has no result, so null is returned either way and only
// the error tells failure from success.
GVariant *handle_method_call_cb(const gchar *, const gchar *method_name, GVariant *, GError **error)
{
    if (g_strcmp0(method_name, "Sync") != 0) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "Unknown method '%s'", method_name);
        return nullptr;
    }
    g_autoptr(GString) failures = g_string_new(nullptr);
    /* Disabling goes before a rename and enabling after it, so that the responder never
     * announces a name that is about to change. */
    if (state.staged_enabled == STAGED_FALSE)
        sync_enabled(FALSE, failures);
    // When the responder is disabled and STAGED_TRUE is set, the reload after this rename starts
    // nothing; the start that follows then uses the new name.
    if (state.staged_friendlyname)
        sync_friendlyname(failures);
    if (state.staged_enabled == STAGED_TRUE)
        sync_enabled(TRUE, failures);
    if (failures->len > 0)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "Not stored, still staged: %s", failures->str);
    return nullptr;
}

// Runs inside the manager's set call, before Sync has cleared the staged value, so the values are
// read from the manager and not from the staging fields.
void properties_changed_cb(GList *changed)
{
    if (!changed)
        return;
    g_auto(GVariantBuilder) dict = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a{sv}"));
    guint count = 0;
    for (GList *l = changed; l; l = l->next) {
        int id = GPOINTER_TO_INT(l->data);
        switch (id) {
        case MDNS_SD_PROPERTY_ENABLED:
            g_variant_builder_add(&dict, "{sv}", "Enabled", g_variant_new_boolean(mdns_sd_manager_get_enabled()));
            count++;
            break;
        case MDNS_SD_PROPERTY_FRIENDLYNAME: {
            const gchar *name = mdns_sd_manager_get_friendlyname();
            g_variant_builder_add(&dict, "{sv}", "FriendlyName", g_variant_new_bytestring(name ? name : ""));
            count++;
            break;
        }
        default:
            mdns_sd_log_error("Unknown property '%d'", id);
            break;
        }
    }
    // A list holding only unknown ids sends no signal; the builder is released on leaving the
    // scope.
    if (count == 0)
        return;
    // The null stands for an empty list of invalidated properties, since the new values travel in
    // the dictionary.
    GVariant *parameters = g_variant_new("(sa{sv}as)", LEGACY_INTERFACE, &dict, nullptr);
    mdns_sd_dbus_common_emit_property_changed_signal(state.bus_ctx, LEGACY_OBJECT_PATH, parameters);
}

void connection_changed_cb(MdnsSdDbusCtx *bus_ctx, MdnsSdDbusState new_state, gpointer)
{
    mdns_sd::dbus_service_on_state(state, bus_ctx, new_state, LEGACY_OBJECT_PATH, INTROSPECTION_XML,
                                   handle_method_call_cb, handle_get_property_cb, handle_set_property_cb);
}

} // namespace

gboolean mdns_sd_dbus_legacy_setup(void)
{
    // A repeated setup keeps the connection and the staged values, and does not register the
    // listener twice.
    if (state.bus_ctx)
        return TRUE;
    state.bus_ctx = mdns_sd_dbus_common_setup_connection(LEGACY_NAME, connection_changed_cb, nullptr);
    if (!state.bus_ctx) {
        mdns_sd_log_error("Could not set up D-Bus connection for name '%s'", LEGACY_NAME);
        return FALSE;
    }
    clear_staging();
    mdns_sd_manager_register_properties_changed_callback(properties_changed_cb);
    return TRUE;
}

void mdns_sd_dbus_legacy_teardown(void)
{
    // Goes first, so that no change is emitted on a connection already released.
    mdns_sd_manager_unregister_properties_changed_callback(properties_changed_cb);
    mdns_sd::dbus_service_release(state);
    // Values staged but not synced are dropped here without being stored.
    clear_staging();
}

gboolean mdns_sd_dbus_legacy_is_ready(void)
{
    return state.ready;
}
