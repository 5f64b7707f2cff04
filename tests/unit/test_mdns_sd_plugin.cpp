/* The frame against recording stand-ins of the modules it drives. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "mdns_sd_dbus.h"
#include "mdns_sd_dbus_client.h"
#include "mdns_sd_dbus_legacy.h"
#include "mdns_sd_manager.h"
#include "mdns_sd_net_device_monitor.h"
#include "mdns_sd_plugin.h"
#include "mdns_sd_storage.h"

using namespace mdns_sd::test;

using Calls = std::vector<std::string>;

namespace {

Calls calls;
struct Results {
    gboolean storage = TRUE, manager = TRUE, monitor = TRUE, dbus = TRUE, legacy = TRUE;
    gboolean dbus_ready = TRUE, legacy_ready = TRUE;
} results;

// Notes the call before handing back the result, so a step that fails is in the list as well.
gboolean record(const char *name, gboolean result)
{
    calls.emplace_back(name);
    return result;
}

} // namespace

extern "C" {
// With C linkage these definitions satisfy the module headers at link time, so the frame calls
// them in place of the real modules. The void ones drop what `record` returns.
gboolean mdns_sd_storage_setup(void) { return record("storage_setup", results.storage); }
void mdns_sd_storage_teardown(void) { record("storage_teardown", TRUE); }
gboolean mdns_sd_manager_setup(void) { return record("manager_setup", results.manager); }
void mdns_sd_manager_teardown(void) { record("manager_teardown", TRUE); }
void mdns_sd_manager_reload(void) { record("manager_reload", TRUE); }
gboolean mdns_sd_net_device_monitor_setup(void) { return record("monitor_setup", results.monitor); }
void mdns_sd_net_device_monitor_teardown(void) { record("monitor_teardown", TRUE); }
gboolean mdns_sd_dbus_setup(void) { return record("dbus_setup", results.dbus); }
void mdns_sd_dbus_teardown(void) { record("dbus_teardown", TRUE); }
gboolean mdns_sd_dbus_is_ready(void) { return record("dbus_is_ready", results.dbus_ready); }
gboolean mdns_sd_dbus_legacy_setup(void) { return record("legacy_setup", results.legacy); }
void mdns_sd_dbus_legacy_teardown(void) { record("legacy_teardown", TRUE); }
gboolean mdns_sd_dbus_legacy_is_ready(void) { return record("legacy_is_ready", results.legacy_ready); }
void mdns_sd_dbus_client_teardown(void) { record("client_teardown", TRUE); }
}

class Frame : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        results = Results{};
        std::memset(&plugin, 0xA5, sizeof plugin); /* whatever the host left in the slots */
        create_plugin(&plugin);
        // `create_plugin` logs its loading line; dropping it here lets tests compare the whole log
        // with just what their own steps wrote.
        log.clear();
    }
    ServicePlugin plugin;
    LogCapture log;
};

// Uses plain TEST with its own `LogCapture`, because the `Frame` fixture has already called
// `create_plugin` and cleared the loading line that is checked here.
TEST(FrameEntry, create_plugin_fills_six_slots_and_clears_the_seventh)
{
    LogCapture log;
    ServicePlugin plugin;
    std::memset(&plugin, 0xA5, sizeof plugin);
    create_plugin(&plugin);
    EXPECT_EQ(plugin.reserved, nullptr);
    for (auto slot : {(void *)plugin.dbus_setup, (void *)plugin.setup, (void *)plugin.is_ready, (void *)plugin.reload,
                      (void *)plugin.teardown, (void *)plugin.cleanup}) {
        EXPECT_NE(slot, nullptr);
        // An unassigned slot still holds the 0xA5 fill, which is not null. With eight-byte
        // pointers it reads as this constant, so this check catches what the null check alone
        // would let through.
        EXPECT_NE(reinterpret_cast<uintptr_t>(slot), 0xA5A5A5A5A5A5A5A5u);
    }
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{{INFO, "[MDNS-SD] Loading plugin "}}));
    EXPECT_TRUE(calls.empty()) << "create_plugin sets nothing up";
}

TEST_F(Frame, setup_runs_storage_manager_monitor_in_order)
{
    plugin.setup();
    EXPECT_EQ(calls, (Calls{"storage_setup", "manager_setup", "monitor_setup"}));
    EXPECT_TRUE(log.plugin_lines().empty());
}

// One failing step. `step` is a pointer to a member of `Results`, which lets a single test body
// switch off whichever result a row names; `setups` lists the set-up calls up to and including the
// failing one.
struct SetupFailure {
    const char *label;
    gboolean Results::*step;
    Calls setups;
    const char *line;
};

class FrameSetupFailure : public Frame, public ::testing::WithParamInterface<SetupFailure> {};

// A failed set-up undoes everything itself, including modules whose set-up never ran. With the
// manager failing, the list is storage_setup, manager_setup and then the same six teardowns as in
// the other rows, so a teardown function has to cope with being called without its set-up.
TEST_P(FrameSetupFailure, logs_once_and_tears_everything_down)
{
    const SetupFailure &c = GetParam();
    results.*c.step = FALSE;
    plugin.setup();
    Calls expected = c.setups;
    // These are the calls of the `cleanup` slot followed by those of the `teardown` slot, the
    // reverse of the order in which the test of those two slots below uses them.
    for (const char *t : {"manager_teardown", "storage_teardown", "client_teardown", "monitor_teardown",
                          "legacy_teardown", "dbus_teardown"})
        expected.emplace_back(t);
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{{ERR, c.line}}));
}

void PrintTo(const SetupFailure &c, std::ostream *os)
{
    *os << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FrameSetupFailure,
    ::testing::Values(SetupFailure{"storage", &Results::storage, {"storage_setup"}, "[MDNS-SD] Error setting up storage"},
                      SetupFailure{"manager", &Results::manager, {"storage_setup", "manager_setup"},
                                   "[MDNS-SD] Error setting up manager"},
                      SetupFailure{"monitor", &Results::monitor, {"storage_setup", "manager_setup", "monitor_setup"},
                                   "[MDNS-SD] Error setting up net device monitor"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(Frame, reload_reloads_the_manager_only_after_a_set_up_that_succeeded)
{
    plugin.setup();
    calls.clear();
    plugin.reload();
    EXPECT_EQ(calls, (Calls{"manager_reload"}));

    // A failed set-up on top of a working one also blocks reload: the frame goes by the latest
    // outcome, not by an earlier success.
    results.manager = FALSE;
    plugin.setup();
    calls.clear();
    log.clear();
    plugin.reload();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{{ERR, "[MDNS-SD] Not reloading: the plug-in set-up failed"}}));

    plugin.cleanup();
    results.manager = TRUE;
    plugin.setup();
    calls.clear();
    plugin.reload();
    EXPECT_EQ(calls, (Calls{"manager_reload"}));
}

TEST_F(Frame, dbus_setup_sets_up_control_then_legacy)
{
    plugin.dbus_setup();
    EXPECT_EQ(calls, (Calls{"dbus_setup", "legacy_setup"}));
    EXPECT_TRUE(log.plugin_lines().empty());
}

TEST_F(Frame, failed_control_interface_skips_the_legacy_one)
{
    results.dbus = FALSE;
    plugin.dbus_setup();
    EXPECT_EQ(calls, (Calls{"dbus_setup"}));
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{{ERR, "[MDNS-SD] Error setting up D-Bus interface"}}));
}

TEST_F(Frame, failed_legacy_interface_tears_the_control_interface_down)
{
    results.legacy = FALSE;
    plugin.dbus_setup();
    EXPECT_EQ(calls, (Calls{"dbus_setup", "legacy_setup", "dbus_teardown"}));
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{{ERR, "[MDNS-SD] Error setting up legacy D-Bus interface"}}));
}

TEST_F(Frame, ready_only_when_both_interfaces_are_and_legacy_asked_only_after_control)
{
    struct {
        gboolean dbus, legacy, ready;
        // Queries expected in this row. With the control interface not ready the answer is
        // settled, so legacy is not asked although it would say TRUE.
        Calls asked;
    } cases[] = {
        {FALSE, TRUE, FALSE, {"dbus_is_ready"}},
        {TRUE, FALSE, FALSE, {"dbus_is_ready", "legacy_is_ready"}},
        {TRUE, TRUE, TRUE, {"dbus_is_ready", "legacy_is_ready"}},
    };
    for (const auto &c : cases) {
        calls.clear();
        results.dbus_ready = c.dbus;
        results.legacy_ready = c.legacy;
        EXPECT_EQ(plugin.is_ready(), c.ready);
        EXPECT_EQ(calls, c.asked);
    }
}

TEST_F(Frame, teardown_and_cleanup_run_in_their_orders)
{
    plugin.teardown();
    EXPECT_EQ(calls, (Calls{"monitor_teardown", "legacy_teardown", "dbus_teardown"}));
    calls.clear();
    plugin.cleanup();
    EXPECT_EQ(calls, (Calls{"manager_teardown", "storage_teardown", "client_teardown"}));
}

// The host may call `setup` and `dbus_setup` in either order, and a failed `setup` has to leave no
// interface up in both. If D-Bus came first, the teardown inside `setup` takes it down; if it
// comes later, it is refused with a log line.
TEST_F(Frame, failed_setup_keeps_the_interfaces_down_in_either_slot_order)
{
    const Calls teardowns{"manager_teardown", "storage_teardown", "client_teardown",
                          "monitor_teardown", "legacy_teardown",  "dbus_teardown"};
    const std::string refused = "[MDNS-SD] Not setting up D-Bus interfaces: the plug-in set-up failed";
    for (bool dbus_first : {false, true}) {
        SCOPED_TRACE(dbus_first ? "dbus_setup first" : "setup first");
        calls.clear();
        log.clear();
        results = Results{};
        results.manager = FALSE;
        if (dbus_first)
            plugin.dbus_setup();
        plugin.setup();
        if (!dbus_first)
            plugin.dbus_setup();
        // With D-Bus first the list has ten calls: two interface set-ups, two set-up steps and six
        // teardowns. Otherwise the refused call leaves no trace here and eight remain.
        Calls expected = dbus_first ? Calls{"dbus_setup", "legacy_setup"} : Calls{};
        for (const char *c : {"storage_setup", "manager_setup"})
            expected.emplace_back(c);
        expected.insert(expected.end(), teardowns.begin(), teardowns.end());
        EXPECT_EQ(calls, expected) << "nothing is set up after the teardown of the failed set-up";
        std::vector<LogLine> lines{{ERR, "[MDNS-SD] Error setting up manager"}};
        if (!dbus_first)
            lines.push_back({ERR, refused});
        EXPECT_EQ(log.plugin_lines(), lines);

        /* Once the host has cleaned up, a new life may set up again. */
        plugin.teardown();
        plugin.cleanup();
        calls.clear();
        results.manager = TRUE;
        // This runs before any new `setup`, so it shows that the host's teardown and cleanup have
        // dropped the remembered failure.
        plugin.dbus_setup();
        EXPECT_EQ(calls, (Calls{"dbus_setup", "legacy_setup"}));
        plugin.teardown();
        plugin.cleanup();
    }
}

TEST_F(Frame, dbus_setup_after_a_failed_setup_asks_nothing_until_a_setup_succeeds)
{
    results.storage = FALSE;
    plugin.setup();
    calls.clear();
    log.clear();
    plugin.dbus_setup();
    plugin.dbus_setup();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(log.plugin_lines(),
              (std::vector<LogLine>{{ERR, "[MDNS-SD] Not setting up D-Bus interfaces: the plug-in set-up failed"},
                                    {ERR, "[MDNS-SD] Not setting up D-Bus interfaces: the plug-in set-up failed"}}));
    results.storage = TRUE;
    // No teardown or cleanup comes in between: a set-up that succeeds is enough to lift the
    // refusal.
    plugin.setup();
    calls.clear();
    plugin.dbus_setup();
    EXPECT_EQ(calls, (Calls{"dbus_setup", "legacy_setup"}));
}
