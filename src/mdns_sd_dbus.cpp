#include "mdns_sd_dbus.h"

#include "mdns_sd_dbus_common.h"
#include "mdns_sd_log.h"
#include "mdns_sd_manager.h"
#include "mdns_sd_util_shown_name.h"
#include "perm.h"

namespace {

constexpr const char *DBUS_NAME = "com.vesk.MDNSSD";
constexpr const char *DBUS_OBJECT_PATH = "/com/vesk/MDNSSD";
constexpr const char *DBUS_INTERFACE = "com.vesk.MDNSSD";

// Incoming calls are matched against this XML before the handlers below run, so a new method needs
// an entry here and a branch in dbus_on_method_call(). A new property likewise needs one in
// dbus_on_get_property() and, to be signalled, in dbus_on_properties_changed().
constexpr const char *INTROSPECTION_XML =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<!DOCTYPE node PUBLIC '-//freedesktop//DTD D-BUS Object Introspection 1.0//EN'\n"
    " 'http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd'>\n"
    "<node name='/com/vesk/MDNSSD'>\n"
    "  <!--\n"
    "    com.vesk.MDNSSD\n"
    "    @short_description: Interface for managing the mDNS service discovery\n"
    "    functionality\n"
    "\n"
    "    This D-Bus interface provides means to enable, disable and configure\n"
    "    mDNS service discovery functionality for IPv4 on a particular network\n"
    "    interface.\n"
    "  -->\n"
    "  <interface name='com.vesk.MDNSSD'>\n"
    "    <!--\n"
    "      Enable:\n"
    "\n"
    "      Enable the mDNS service discovery, using the current configuration.\n"
    "      If possible, the mDNS responder will be started.\n"
    "      See #com.vesk.MDNSSD:Enabled property for more information.\n"
    "    -->\n"
    "    <method name='Enable'/>\n"
    "    <!--\n"
    "      Disable:\n"
    "\n"
    "      Disable the mDNS service discovery.\n"
    "      If it was running, the mDNS responder will be stopped.\n"
    "      See #com.vesk.MDNSSD:Enabled property for more information.\n"
    "    -->\n"
    "    <method name='Disable'/>\n"
    "    <!--\n"
    "      SetFriendlyName:\n"
    "      @friendlyname: The friendlyname\n"
    "\n"
    "      Set the mDNS service discovery friendlyname\n"
    "      The friendlyname must be 1-63 characters long.\n"
    "      The friendlyname can only contain ASCII characters\n"
    "      No control characters or single quote allowed\n"
    "      If the friendlyname value is invalid, an\n"
    "      #org.freedesktop.DBus.Error.InvalidArgs D-Bus error is returned\n"
    "    -->\n"
    "    <method name='SetFriendlyName'>\n"
    "      <arg name='friendlyname' direction='in' type='s'/>\n"
    "    </method>\n"
    "    <!--\n"
    "      Enabled:\n"
    "\n"
    "      Whether the mDNS service discovery is enabled\n"
    "      This value can be modified using\n"
    "      #com.vesk.MDNSSD.Enable() or #com.vesk.MDNSSD.Disable().\n"
    "    -->\n"
    "    <property name='Enabled' type='b' access='read'/>\n"
    "    <!--\n"
    "      FriendlyName:\n"
    "\n"
    "      The mDNS service discovery friendly name\n"
    "      This value can be modified using #com.vesk.MDNSSD.SetFriendlyName().\n"
    "    -->\n"
    "    <property name='FriendlyName' type='s' access='read'/>\n"
    "  </interface>\n"
    "</node>\n";

// A non-NULL bus_ctx marks the module as set up, even while the connection is still being made or
// retried.
mdns_sd::DbusService state;

GVariant *dbus_on_method_call(const gchar *sender, const gchar *method_name, GVariant *parameters, GError **error)
{
    g_autofree gchar *action = g_strdup_printf("com.vesk.mdnssd.%s", method_name);
    g_autoptr(GError) perm_error = nullptr;
    if (!perm_check_auth(sender, action, &perm_error)) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "%s", perm_error->message);
        return nullptr;
    }

    g_autoptr(GError) manager_error = nullptr;
    if (g_strcmp0(method_name, "Enable") == 0) {
        if (!mdns_sd_manager_set_enabled(TRUE, &manager_error))
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "Unable to enable mDNS-SD: %s",
                        manager_error->message);
    } else if (g_strcmp0(method_name, "Disable") == 0) {
        if (!mdns_sd_manager_set_enabled(FALSE, &manager_error))
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "Unable to disable mDNS-SD: %s",
                        manager_error->message);
    } else if (g_strcmp0(method_name, "SetFriendlyName") == 0) {
        if (!g_variant_check_format_string(parameters, "(&s)", FALSE)) {
            g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Invalid argument format");
            return nullptr;
        }
        const gchar *friendlyname = nullptr;
        g_variant_get(parameters, "(&s)", &friendlyname);
        if (!mdns_sd_manager_set_friendlyname(friendlyname, &manager_error)) {
            if (g_error_matches(manager_error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_INVALID_FRIENDLYNAME)) {
                g_autofree gchar *shown = mdns_sd::util::shown_name(friendlyname, -1);
                g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Invalid friendly name '%s': %s", shown,
                            manager_error->message);
            } else {
                g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "Failed setting friendly name: %s",
                            manager_error->message);
            }
        }
    } else {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "Unknown method '%s'", method_name);
    }
    return nullptr;
}

GVariant *dbus_on_get_property(const gchar *property_name, GError **error)
{
    if (g_strcmp0(property_name, "Enabled") == 0)
        return g_variant_new_boolean(mdns_sd_manager_get_enabled());
    if (g_strcmp0(property_name, "FriendlyName") == 0) {
        const gchar *name = mdns_sd_manager_get_friendlyname();
        // g_variant_new_string() does not accept NULL, so an unset name has to be replaced first.
        return g_variant_new_string(name ? name : "");
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "Unknown property '%s'", property_name);
    return nullptr;
}

// The list carries only property ids; values are read from the manager at emission. With just
// MDNS_SD_PROPERTY_ENABLED listed and discovery on, the signal holds the interface name,
// {'Enabled': true} and an empty array of invalidated names.
void dbus_on_properties_changed(GList *changed)
{
    if (!changed)
        return;
    g_auto(GVariantBuilder) dict = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a{sv}"));
    for (GList *l = changed; l; l = l->next) {
        int id = GPOINTER_TO_INT(l->data);
        switch (id) {
        case MDNS_SD_PROPERTY_ENABLED:
            g_variant_builder_add(&dict, "{sv}", "Enabled", g_variant_new_boolean(mdns_sd_manager_get_enabled()));
            break;
        case MDNS_SD_PROPERTY_FRIENDLYNAME: {
            const gchar *name = mdns_sd_manager_get_friendlyname();
            g_variant_builder_add(&dict, "{sv}", "FriendlyName", g_variant_new_string(name ? name : ""));
            break;
        }
        default:
            /* The manager only reports the ids it defines: anything else is a programming error. */
            mdns_sd_log_warning("Unknown property '%d'", id);
            g_assert_not_reached();
        }
    }
    // g_variant_new() ends the builder, and the NULL stands for an empty "as" array. The result is
    // floating and the emit function consumes it, also when it fails, so it is not released here.
    GVariant *parameters = g_variant_new("(sa{sv}as)", DBUS_INTERFACE, &dict, nullptr);
    mdns_sd_dbus_common_emit_property_changed_signal(state.bus_ctx, DBUS_OBJECT_PATH, parameters);
}

void dbus_on_conn_changed(MdnsSdDbusCtx *bus_ctx, MdnsSdDbusState new_state, gpointer)
{
    // No setter is passed, because both properties are declared read-only and change through the
    // methods.
    mdns_sd::dbus_service_on_state(state, bus_ctx, new_state, DBUS_OBJECT_PATH, INTROSPECTION_XML,
                                   dbus_on_method_call, dbus_on_get_property, nullptr);
}

} // namespace

// TRUE means that connecting has begun, not that the service is reachable; mdns_sd_dbus_is_ready()
// tells that. A repeated call while set up changes nothing.
gboolean mdns_sd_dbus_setup(void)
{
    if (state.bus_ctx)
        return TRUE;
    g_autoptr(GError) error = nullptr;
    if (!perm_init(&error)) {
        mdns_sd_log_error("Could not initialize PERM library: %s", error->message);
        return FALSE;
    }
    // State changes arrive later through the main context that is the caller's thread default, so
    // bus_ctx is stored before dbus_on_conn_changed() runs.
    state.bus_ctx = mdns_sd_dbus_common_setup_connection(DBUS_NAME, dbus_on_conn_changed, nullptr);
    if (!state.bus_ctx) {
        mdns_sd_log_error("Could not set up the D-Bus interface in \"%s\"", DBUS_NAME);
        return FALSE;
    }
    // Registered last, since emitting a signal asserts a non-NULL bus_ctx.
    mdns_sd_manager_register_properties_changed_callback(dbus_on_properties_changed);
    return TRUE;
}

void mdns_sd_dbus_teardown(void)
{
    // Must precede the release, which clears the bus_ctx that the callback uses.
    mdns_sd_manager_unregister_properties_changed_callback(dbus_on_properties_changed);
    mdns_sd::dbus_service_release(state);
    // Follows the release, because method calls need the permission library for as long as the
    // object is registered.
    perm_release();
}

gboolean mdns_sd_dbus_is_ready(void)
{
    return state.ready;
}
