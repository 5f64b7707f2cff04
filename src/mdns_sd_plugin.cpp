#include "mdns_sd_plugin.h"

#include "mdns_sd_dbus.h"
#include "mdns_sd_dbus_client.h"
#include "mdns_sd_dbus_legacy.h"
#include "mdns_sd_log.h"
#include "mdns_sd_manager.h"
#include "mdns_sd_net_device_monitor.h"
#include "mdns_sd_storage.h"

namespace {

/* Set when the last set-up failed: the interfaces would serve settings that were never loaded,
 * so they stay down until a set-up succeeds or the host cleans up. */
gboolean setup_failed = FALSE;

void plugin_dbus_setup()
{
    if (setup_failed) {
        mdns_sd_log_error("Not setting up D-Bus interfaces: the plug-in set-up failed");
        return;
    }
    if (!mdns_sd_dbus_setup()) {
        mdns_sd_log_error("Error setting up D-Bus interface");
        return;
    }
    if (!mdns_sd_dbus_legacy_setup()) {
        mdns_sd_log_error("Error setting up legacy D-Bus interface");
        mdns_sd_dbus_teardown();
    }
}

/* After a failed set-up the settings were never loaded nor the directories accepted: a reload
 * would write the services file with defaults, through whatever was refused. */
void plugin_reload()
{
    if (setup_failed) {
        mdns_sd_log_error("Not reloading: the plug-in set-up failed");
        return;
    }
    mdns_sd_manager_reload();
}

void plugin_teardown()
{
    mdns_sd_net_device_monitor_teardown();
    mdns_sd_dbus_legacy_teardown();
    mdns_sd_dbus_teardown();
}

void release_modules()
{
    mdns_sd_manager_teardown();
    mdns_sd_storage_teardown();
    mdns_sd_dbus_client_teardown();
}

void plugin_cleanup()
{
    release_modules();
    setup_failed = FALSE;
}

struct SetupStep {
    gboolean (*setup)();
    const char *failure;
};

constexpr SetupStep SETUP_STEPS[] = {
    {mdns_sd_storage_setup, "Error setting up storage"},
    {mdns_sd_manager_setup, "Error setting up manager"},
    {mdns_sd_net_device_monitor_setup, "Error setting up net device monitor"},
};

void plugin_setup()
{
    setup_failed = FALSE;
    for (const SetupStep &step : SETUP_STEPS) {
        if (step.setup())
            continue;
        mdns_sd_log_error("%s", step.failure);
        /* Everything goes, the D-Bus interfaces included, whatever the host set up before. */
        release_modules();
        plugin_teardown();
        setup_failed = TRUE;
        return;
    }
}

gboolean plugin_is_ready()
{
    return mdns_sd_dbus_is_ready() && mdns_sd_dbus_legacy_is_ready();
}

} // namespace

void create_plugin(ServicePlugin *plugin)
{
    mdns_sd_assert_nonnull(plugin);
    mdns_sd_log_info("Loading plugin ");
    plugin->dbus_setup = plugin_dbus_setup;
    plugin->setup = plugin_setup;
    plugin->is_ready = plugin_is_ready;
    plugin->reload = plugin_reload;
    plugin->teardown = plugin_teardown;
    plugin->cleanup = plugin_cleanup;
    plugin->reserved = nullptr;
}
