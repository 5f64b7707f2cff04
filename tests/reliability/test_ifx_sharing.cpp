/* The built plug-in shares the network library with the rest of its host process: whatever
 * becomes of the plug-in's set-up, another user's reference and subscriptions stay, and the
 * plug-in gives back exactly the reference it took. */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ifx.h"
#include "log_capture.h"
#include "rel_device.h"
#include "service_plugin.h"

using namespace mdns_sd::test;

namespace {

// Does nothing, because only the existence of the subscription is tested.
void on_switch(guint, gpointer)
{
}

// One way through the plug-in's life: whether set-up is made to fail, and whether dbus_setup is
// called before or after setup.
struct Life {
    const char *label;
    bool failing_setup;
    bool dbus_first;
};

void PrintTo(const Life &c, std::ostream *os)
{
    *os << c.label;
}

} // namespace

class IfxSharing : public ::testing::TestWithParam<Life> {};

TEST_P(IfxSharing, other_user_keeps_its_reference_and_subscription)
{
    const Life &c = GetParam();
    ASSERT_TRUE(prepare_device_files());
    if (c.failing_setup) {
        // This mode on the run directory is what makes the set-up fail, so it has to be in place
        // before the plug-in is loaded.
        ASSERT_EQ(chmod(run_dir().c_str(), 0700), 0);
    }
    SimDevice device(PeerSet{true, true, true, true, StreamerKind::ABSENT});
    ASSERT_TRUE(device.start());

    // The test plays the other user and takes its reference before the plug-in exists, so the
    // library is already initialised when the plug-in arrives.
    ASSERT_EQ(ifx_init(), IFX_STATUS_OK);
    guint32 subscription = 0;
    ASSERT_EQ(ifx_device_switching_subscribe_to_event(0, on_switch, nullptr, &subscription), IFX_STATUS_OK);

    {
        LogCapture log;
        void *handle = nullptr;
        ServicePlugin plugin{};
        ASSERT_TRUE(load_plugin(&handle, &plugin));
        if (c.dbus_first)
            plugin.dbus_setup();
        plugin.setup();
        if (!c.dbus_first)
            plugin.dbus_setup();
        if (c.failing_setup) {
            // Expecting false means waiting the full 500, so this limit is kept short; the other
            // branch stops as soon as the plug-in is ready.
            EXPECT_FALSE(run_until([&] { return plugin.is_ready() == TRUE; }, 500));
        } else {
            EXPECT_TRUE(run_until([&] { return plugin.is_ready() == TRUE; }, 15000));
        }
        plugin.teardown();
        plugin.cleanup();
        /* A host may tear down twice; the reference is given back once. */
        plugin.teardown();
        plugin.cleanup();
        // Pending callbacks have to run while the plug-in's code is still loaded.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        ASSERT_EQ(dlclose(handle), 0);
        bool failed_line = false;
        for (const auto &line : log.plugin_lines())
            failed_line |= line.message == "[MDNS-SD] Error setting up manager";
        // Checked both ways: the line must appear when set-up fails and must be absent when it
        // works, which also proves that the chmod had its effect.
        EXPECT_EQ(failed_line, c.failing_setup);
    }

    IfxDevice **devices = nullptr;
    const int status = ifx_device_switching_get_active_devices(&devices);
    // With the test's one reference still held, the library must be initialised. A plug-in that
    // gave back one too many would have brought the count from 1 to 0. Other statuses are
    // accepted, as the list of devices itself doesn't matter.
    EXPECT_NE(status, IFX_STATUS_NOT_INITIALIZED) << "the plug-in gave back a reference it did not take";
    if (status == IFX_STATUS_OK)
        ifx_device_array_free(devices);
    EXPECT_EQ(ifx_device_switching_event_unsubscribe(subscription), IFX_STATUS_OK) << "the subscription went";
    // Gives back the test's own reference, which should be the last: the count goes from 1 to 0
    // and the next call must report an uninitialised library. One kept by the plug-in would leave
    // it at 1.
    ifx_deinit();
    devices = nullptr;
    EXPECT_EQ(ifx_device_switching_get_active_devices(&devices), IFX_STATUS_NOT_INITIALIZED)
        << "the plug-in left a reference behind";
}

INSTANTIATE_TEST_SUITE_P(Lives, IfxSharing,
                         ::testing::Values(Life{"failed_setup_first", true, false}, Life{"failed_setup_dbus_first", true, true},
                                           Life{"whole_life", false, false}),
                         [](const auto &info) { return std::string(info.param.label); });
