/* The whole life of the plug-in, repeated: loaded, set up, put on the bus, changed through
 * both interfaces, torn down, cleaned up and unloaded, in this process on a private bus with
 * the device's peers. Run under valgrind, it shows what each life leaves behind. */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "log_capture.h"
#include "rel_device.h"
#include "service_plugin.h"

using namespace mdns_sd::test;

namespace {

/* A client call answered by the plug-in, which runs on this thread's main loop. */
::testing::AssertionResult call(GDBusConnection *client, const char *dest, const char *path, const char *iface,
                                const char *method, GVariant *params, GVariant **value = nullptr)
{
    AsyncReply reply;
    g_dbus_connection_call(client, dest, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                           nullptr, on_async_reply, &reply);
    // The plug-in answers from this thread's main loop, so a blocking call would wait on itself;
    // the loop is turned here instead. The 15 s limit exceeds the call's own 10 s, so a call that
    // times out still reaches its callback while reply is on the stack.
    run_until([&] { return reply.done; }, 15000);
    g_autoptr(GError) error = reply.error;
    g_autoptr(GVariant) result = reply.value;
    if (!result)
        return ::testing::AssertionFailure() << method << ": " << (error ? error->message : "no reply");
    // With value given, the reply's reference passes to the caller, who must free it; otherwise it
    // is dropped on return.
    if (value)
        *value = static_cast<GVariant *>(g_steal_pointer(&result));
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult set_legacy(GDBusConnection *client, const char *name, GVariant *value)
{
    return call(client, LEGACY_NAME, LEGACY_PATH, "org.freedesktop.DBus.Properties", "Set",
                g_variant_new("(ssv)", LEGACY_IFACE, name, value));
}

// Reads through the control interface and unpacks the variant from the reply tuple. A failed call
// gives a marker text, so the caller's comparison fails and shows it.
std::string friendly_name(GDBusConnection *client)
{
    GVariant *reply = nullptr;
    if (!call(client, CONTROL_NAME, CONTROL_PATH, "org.freedesktop.DBus.Properties", "Get",
              g_variant_new("(ss)", CONTROL_IFACE, "FriendlyName"), &reply))
        return "<no reply>";
    g_autoptr(GVariant) owned = reply;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(owned, "(v)", &value);
    return g_variant_get_string(value, nullptr);
}

} // namespace

TEST(Lifecycle, repeated_lives_change_settings_and_end_cleanly)
{
    const char *cycles_env = g_getenv("MDNS_SD_LIFECYCLE_CYCLES");
    const int cycles = cycles_env ? atoi(cycles_env) : 100;
    ASSERT_TRUE(prepare_device_files());
    SimDevice device;
    ASSERT_TRUE(device.start());
    GDBusConnection *client = device.client();

    for (int cycle = 0; cycle < cycles; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        LogCapture log;
        void *handle = nullptr;
        ServicePlugin plugin{};
        ASSERT_TRUE(load_plugin(&handle, &plugin));
        // Even cycles set up the plug-in before D-Bus, odd ones after it, so both orders must
        // reach readiness.
        if (cycle % 2) {
            plugin.dbus_setup();
            plugin.setup();
        } else {
            plugin.setup();
            plugin.dbus_setup();
        }
        ASSERT_TRUE(run_until([&] { return plugin.is_ready() == TRUE; }, 15000));

        const std::string name = "Cycle " + std::to_string(cycle);
        EXPECT_TRUE(call(client, CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, "SetFriendlyName",
                         g_variant_new("(s)", name.c_str())));
        EXPECT_TRUE(call(client, CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, "Disable", nullptr));
        EXPECT_TRUE(call(client, CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, "Enable", nullptr));
        const std::string legacy_name = name + " legacy";
        // Legacy writes are only staged until Sync. Enabled goes to FALSE and back to TRUE before
        // it, so the name is the one setting that ends up different.
        EXPECT_TRUE(set_legacy(client, "Enabled", g_variant_new_boolean(FALSE)));
        EXPECT_TRUE(set_legacy(client, "FriendlyName", g_variant_new_bytestring(legacy_name.c_str())));
        EXPECT_TRUE(set_legacy(client, "Enabled", g_variant_new_boolean(TRUE)));
        EXPECT_TRUE(call(client, LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "Sync", nullptr));
        // Written through the legacy object as a byte string, read back through the control object
        // as a string: both must show one shared setting.
        EXPECT_EQ(friendly_name(client), legacy_name);
        plugin.reload();

        plugin.teardown();
        plugin.cleanup();
        /* Whatever the teardown queued runs before the code goes. */
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        ASSERT_EQ(dlclose(handle), 0);
        // The capture is new in each cycle, so an error line is reported under the cycle that
        // logged it.
        for (const auto &line : log.plugin_lines())
            EXPECT_NE(line.level, ERR) << line.message;
        // EXPECT failures do not leave the loop by themselves; stopping here keeps one fault from
        // being repeated in every later cycle.
        if (HasFailure())
            break;
    }
    // The file must hold what the last cycle synced: with 100 cycles the last index is 99, giving
    // "Cycle 99 legacy" and Enabled=yes.
    EXPECT_EQ(read_file(config_file()),
              "Enabled=yes\nFriendlyName=Cycle " + std::to_string(cycles - 1) + " legacy\n");
}
