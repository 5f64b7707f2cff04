/* Device capability queries: product category, MAC address, RTSP facts, the streaming service. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator.h"
#include "fake_ifx.h"
#include "log_capture.h"
#include "mdns_sd_util.h"
#include "peers.h"
#include "private_bus.h"

using namespace mdns_sd::test;

namespace {

// Checks the capability queries of mdns_sd_util against fake D-Bus services on a private bus, and
// the MAC address lookup against a fake ifx library. A test either calls start(), which brings up
// the bus and the device's peers, or start_bus_only(), which leaves it to the test to add what the
// bus offers. The tests of the asynchronous wait pass a plain function as completion, so its
// outcome travels through the variables in wait_result, whose counter has to be zeroed before each
// wait. Tests of an unreachable bus build the expected messages from the error that
// point_at_missing_bus() returns.
class Capabilities : public ::testing::Test {
protected:
    // The bus has to be up before the peers are built on it. The helper returns void because the
    // ASSERT macros return without a value, and a failing one leaves this helper, not the calling
    // test.
    void start(DeviceFacts facts = {})
    {
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(bus.start(&error)) << error->message;
        peers = std::make_unique<DevicePeers>(bus, std::move(facts));
        ASSERT_TRUE(peers->start(&error)) << error->message;
    }

    // Changes what the running device information fake answers, through a control method of the
    // mock, so one fake can serve a whole table of cases. A null parameters value stands for a
    // control method without arguments.
    void set_device_info(const char *method, GVariant *parameters)
    {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) r = peers->device_info().mock_call(DEVICE_INFO_PATH, method, parameters, &error);
        ASSERT_NE(r, nullptr) << error->message;
    }

    // Asks the bus daemon itself whether the streamer's name has an owner. Calling the streamer
    // instead could make the bus start it, and the check would then change what it measures.
    bool streamer_running() const
    {
        g_autoptr(GDBusConnection) c = bus.connect(nullptr);
        g_autoptr(GVariant) r = g_dbus_connection_call_sync(
            c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", STREAMER_BUS_NAME), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr);
        // Stays FALSE when the call fails, so a bus that gives no answer reads as "not running".
        gboolean has = FALSE;
        if (r)
            g_variant_get(r, "(b)", &has);
        return has;
    }

    // For tests that choose the peers themselves or need a service to be missing. The shared
    // connection is kept in the fixture until the test ends.
    void start_bus_only()
    {
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(bus.start(&error)) << error->message;
        shared = hold_shared_connection();
    }

    // Declaration order matters: members are destroyed in reverse, so the peers go first, then the
    // shared connection, and the bus they depend on last.
    PrivateBus bus;
    mdns_sd::ObjectPtr<GDBusConnection> shared;
    std::unique_ptr<DevicePeers> peers;
};

// The message is compared in full, including any D-Bus error name inside it. The null check is an
// ASSERT so that the lines below never dereference a missing error.
void expect_failure(const GError *error, const std::string &message)
{
    ASSERT_NE(error, nullptr) << "expected: " << message;
    EXPECT_TRUE(g_error_matches(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED));
    EXPECT_EQ(error->message, message);
}

// The order of the words in the text does not decide the category. Recorder is preferred to camera
// and camera to video, whatever the case of the letters.
TEST_F(Capabilities, category_follows_the_first_matching_word_of_the_product_type)
{
    start();
    // "Network Video Recorder" holds both "Video" and "Recorder" and must give RECORDER, and
    // "Video Camera" must give CAMERA although "Video" stands first. Text without a known word,
    // the empty string included, is OTHER and not an error.
    struct {
        const char *product_type;
        MdnsSdProductCategory category;
    } cases[] = {
        {"Network Video Recorder", MDNS_SD_PRODUCT_CATEGORY_RECORDER},
        {"Network Camera", MDNS_SD_PRODUCT_CATEGORY_CAMERA},
        {"video encoder", MDNS_SD_PRODUCT_CATEGORY_VIDEO},
        {"Door Station", MDNS_SD_PRODUCT_CATEGORY_OTHER},
        {"camera with recorder", MDNS_SD_PRODUCT_CATEGORY_RECORDER},
        {"Video Camera", MDNS_SD_PRODUCT_CATEGORY_CAMERA},
        {"", MDNS_SD_PRODUCT_CATEGORY_OTHER},
    };
    for (const auto &c : cases) {
        g_autoptr(GVariantBuilder) info = g_variant_builder_new(G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(info, "{ss}", "ProdType", c.product_type);
        // A second key in the reply shows that the query picks ProdType out of the dictionary
        // rather than relying on a single entry.
        g_variant_builder_add(info, "{ss}", "SerialNumber", "B8A44F000001");
        set_device_info("SetInfo", g_variant_new("(a{ss})", info));
        g_autoptr(GError) error = nullptr;
        EXPECT_EQ(mdns_sd_util_get_product_category(&error), c.category) << c.product_type;
        EXPECT_EQ(error, nullptr) << c.product_type;
    }
    // SetInfo was sent before the first query, yet entry 0 must hold the query's argument: the
    // list has the calls made to the faked interface, not those that steer the mock.
    auto calls = peers->device_info().calls(DEVICE_INFO_PATH);
    ASSERT_FALSE(calls.empty());
    // FALSE leaves out type annotations. The expected text is one boxed argument holding a list
    // with the single key that the query needs.
    g_autofree gchar *args = g_variant_print(calls[0].second.get(), FALSE);
    EXPECT_STREQ(args, "[<['ProdType']>]");
}

// UNKNOWN always comes with an error here, which sets it apart from OTHER, the error-free answer
// for a product type that was read but matches no word.
TEST_F(Capabilities, category_is_unknown_when_no_product_type_can_be_had)
{
    start();
    // The three cases fail at different depths: a good reply without the key, a reply of another
    // type, and a D-Bus error, whose remote name and text must survive in the message.
    struct {
        const char *label;
        const char *method;
        GVariant *parameters;
        std::string message;
    } cases[] = {
        {"missing_key", "SetInfo", g_variant_new_parsed("({'ProdShortName': 'Q1656-LE'},)"),
         "Missing data in reply from BasicDeviceInfo"},
        {"wrong_reply_type", "SetWrongType", nullptr, "Invalid response from BasicDeviceInfo"},
        {"error_reply", "SetError", g_variant_new("(ss)", "com.vesk.BasicDeviceInfo1.Error.Busy", "try later"),
         "Failed BasicDeviceInfo 'Get' call: GDBus.Error:com.vesk.BasicDeviceInfo1.Error.Busy: try later"},
    };
    // Created after the fakes are running, so it covers just the queries. They must report through
    // the GError and leave logging to the caller.
    LogCapture log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one fake, so each setting has to replace the one before it: SetError
        // follows SetWrongType, and the error reply is what must come back.
        set_device_info(c.method, c.parameters);
        g_autoptr(GError) error = nullptr;
        EXPECT_EQ(mdns_sd_util_get_product_category(&error), MDNS_SD_PRODUCT_CATEGORY_UNKNOWN);
        expect_failure(error, c.message);
    }
    EXPECT_TRUE(log.plugin_lines().empty());
}

TEST_F(Capabilities, rtsp_state_and_port_come_from_the_activated_streamer)
{
    // The port differs from the 554 set further down and the state is the opposite, so the second
    // round of reads cannot pass on old values.
    DeviceFacts facts;
    facts.rtsp_enabled = false;
    facts.rtsp_port = 8554;
    start(facts);
    g_autoptr(GError) error = nullptr;
    // FALSE is also the result of a failed read. The null error is what proves that this one was
    // read from the streamer.
    EXPECT_FALSE(mdns_sd_util_get_rtsp_enabled(&error));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(mdns_sd_util_get_rtsp_port(&error), 8554u);
    EXPECT_EQ(error, nullptr);

    // The change is made over a connection of the test's own, behind the back of the utility. The
    // reads after it must show the new values, so the first answers may not be cached.
    g_autoptr(GDBusConnection) c = bus.connect(&error);
    g_autoptr(GVariant) updated = g_dbus_connection_call_sync(
        c, STREAMER_BUS_NAME, "/com/vesk/Streamer/RTSP", "org.freedesktop.DBus.Mock", "UpdateProperties",
        g_variant_new_parsed("('com.vesk.Streamer.RTSP', {'Enabled': <true>, 'Port': <uint32 554>})"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_NE(updated, nullptr) << error->message;
    EXPECT_TRUE(mdns_sd_util_get_rtsp_enabled(&error));
    EXPECT_EQ(mdns_sd_util_get_rtsp_port(&error), 554u);
    EXPECT_EQ(error, nullptr);
}

// First the name is unknown to the bus, then a streamer is offered whose properties have the wrong
// types. Both must give the neutral results FALSE and 0 with an error.
TEST_F(Capabilities, rtsp_queries_fail_with_the_reason)
{
    start_bus_only();
    // One error per query, since GLib does not allow a GError that is already set to be
    // overwritten.
    g_autoptr(GError) enabled_error = nullptr;
    g_autoptr(GError) port_error = nullptr;
    EXPECT_FALSE(mdns_sd_util_get_rtsp_enabled(&enabled_error));
    EXPECT_EQ(mdns_sd_util_get_rtsp_port(&port_error), 0u);
    const std::string unknown = "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name com.vesk.Streamer "
                                "was not provided by any .service files";
    expect_failure(enabled_error, "Failed to get RTSP enabled state: " + unknown);
    expect_failure(port_error, "Failed to get RTSP port: " + unknown);

    // Values of the wrong type are refused rather than read as garbage.
    bus.add_activatable_template(STREAMER_BUS_NAME, source_path("tests/fakes/streamer.py"),
                                 R"({"Enabled": "yes", "Port": true})");
    // Both hold the errors of the first round and must be null again before they are passed on.
    g_clear_error(&enabled_error);
    g_clear_error(&port_error);
    EXPECT_FALSE(mdns_sd_util_get_rtsp_enabled(&enabled_error));
    EXPECT_EQ(mdns_sd_util_get_rtsp_port(&port_error), 0u);
    // The letters are D-Bus type signatures: "yes" is served as a string, 's', and true as a
    // boolean, 'b'.
    expect_failure(enabled_error, "Failed to get RTSP enabled state: unexpected reply of type 's'");
    expect_failure(port_error, "Failed to get RTSP port: unexpected reply of type 'b'");
}

// Presence means that the bus lists the name as activatable. A BROKEN streamer therefore counts as
// present, although starting it would fail.
TEST_F(Capabilities, streamer_is_present_when_the_bus_can_start_it)
{
    struct {
        StreamerKind kind;
        gboolean present;
    } cases[] = {{StreamerKind::ACTIVATABLE, TRUE}, {StreamerKind::BROKEN, TRUE}, {StreamerKind::ABSENT, FALSE}};
    start_bus_only();
    g_autoptr(GError) error = nullptr;
    for (const auto &c : cases) {
        // The bus outlives the loop, so the entry of the previous round has to go first. Otherwise
        // ABSENT, which comes last, would still find a streamer.
        bus.remove_activatable(STREAMER_BUS_NAME);
        DeviceFacts facts;
        facts.streamer = c.kind;
        // Local to the round, so these peers are gone before the next round creates its own on the
        // same bus.
        DevicePeers device(bus, facts);
        ASSERT_TRUE(device.start(&error)) << error->message;
        EXPECT_EQ(mdns_sd_util_product_has_streamer(&error), c.present) << int(c.kind);
        EXPECT_EQ(error, nullptr);
        EXPECT_FALSE(streamer_running()) << "asking must not start it";
    }
}

namespace wait_result {
// Written by record() and read by the tests. They are globals because the completion is a bare
// function pointer with no user data to carry a result.
int calls = 0;
bool had_error = false;
GQuark domain = 0;
int code = 0;
std::string message;
GMainContext *context = nullptr;

// Copies the fields out instead of keeping the pointer, so the checks made later do not depend on
// how long the error lives.
void record(const GError *error)
{
    calls++;
    had_error = error != nullptr;
    domain = error ? error->domain : 0;
    code = error ? error->code : 0;
    message = error ? error->message : "";
    // Taken while the callback runs, to let a test verify on which context the completion was
    // delivered.
    context = g_main_context_get_thread_default();
}
} // namespace wait_result

/* Dispatches whatever is pending on the thread-default context, so a second completion would show. */
void drain()
{
    // May be null, which GLib takes to mean the global default context, so this works with and
    // without a pushed context.
    GMainContext *ctx = g_main_context_get_thread_default();
    while (g_main_context_iteration(ctx, FALSE)) {
    }
}

class StreamerWait : public Capabilities {
protected:
    // Resetting the counter is enough, because record() overwrites all the other variables on each
    // call.
    void SetUp() override { wait_result::calls = 0; }
};

TEST_F(StreamerWait, completes_once_without_error_when_the_streamer_starts)
{
    start();
    // Without this the test could pass with a streamer that was already up, and would not show
    // that the wait starts it.
    ASSERT_FALSE(streamer_running());
    mdns_sd_util_wait_for_streamer(wait_result::record);
    EXPECT_EQ(wait_result::calls, 0); /* never from inside the call */
    // The limit is in milliseconds and generous because a real process has to start. The loop ends
    // at the first completion, hence the drain() that follows to catch a second one.
    ASSERT_TRUE(run_until([] { return wait_result::calls > 0; }, 20000));
    drain();
    EXPECT_EQ(wait_result::calls, 1);
    EXPECT_FALSE(wait_result::had_error) << wait_result::message;
    EXPECT_TRUE(streamer_running());
}

// The bus daemon's error is passed on as it is, with its own domain and code, unlike the queries
// above, which wrap it in MDNS_SD_UTIL_ERROR.
TEST_F(StreamerWait, completes_once_with_the_bus_daemon_error_when_the_streamer_cannot_start)
{
    struct {
        StreamerKind kind;
        int code;
        const char *message;
    } cases[] = {
        {StreamerKind::BROKEN, G_DBUS_ERROR_SPAWN_CHILD_EXITED,
         "GDBus.Error:org.freedesktop.DBus.Error.Spawn.ChildExited: Process com.vesk.Streamer exited with status 1"},
        {StreamerKind::ABSENT, G_DBUS_ERROR_SERVICE_UNKNOWN,
         "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name com.vesk.Streamer was not provided by any "
         ".service files"},
    };
    start_bus_only();
    for (const auto &c : cases) {
        bus.remove_activatable(STREAMER_BUS_NAME);
        // /bin/false exits with status 1 without taking the name, which gives the "exited with
        // status 1" in the expected text. For ABSENT nothing is added, so the bus has no service
        // file to start.
        if (c.kind == StreamerKind::BROKEN)
            bus.add_activatable(STREAMER_BUS_NAME, "/bin/false");
        wait_result::calls = 0;
        mdns_sd_util_wait_for_streamer(wait_result::record);
        ASSERT_TRUE(run_until([] { return wait_result::calls > 0; }, 20000));
        drain();
        EXPECT_EQ(wait_result::calls, 1);
        EXPECT_TRUE(wait_result::had_error);
        EXPECT_EQ(wait_result::domain, G_DBUS_ERROR);
        EXPECT_EQ(wait_result::code, c.code);
        EXPECT_EQ(wait_result::message, c.message);
    }
}

// With no bus the failure is known at once, but it must still arrive later from the main loop, so
// a caller sees the same order of events as in the other cases.
TEST_F(StreamerWait, without_a_bus_completes_once_later_on_the_callers_context_with_the_reason)
{
    PrivateBus unused; /* restores the variable afterwards */
    g_autoptr(GError) bus_error = point_at_missing_bus();
    ASSERT_NE(bus_error, nullptr);

    // A private context, pushed as thread default, tells delivery on the caller's context apart
    // from delivery on the global one.
    g_autoptr(GMainContext) own = g_main_context_new();
    g_main_context_push_thread_default(own);
    mdns_sd_util_wait_for_streamer(wait_result::record);
    EXPECT_EQ(wait_result::calls, 0); /* not from inside the call */
    // Null means the global default context here, not the pushed one. A completion attached to the
    // wrong context would run now and raise the counter.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(wait_result::calls, 0); /* not on another context */
    ASSERT_TRUE(run_until([] { return wait_result::calls > 0; }));
    // Has to come before the pop, because drain() looks up the thread-default context and would
    // otherwise empty the global one.
    drain();
    g_main_context_pop_thread_default(own);

    EXPECT_EQ(wait_result::calls, 1);
    EXPECT_EQ(wait_result::context, own);
    EXPECT_TRUE(wait_result::had_error);
    EXPECT_EQ(wait_result::domain, MDNS_SD_UTIL_ERROR);
    EXPECT_EQ(wait_result::code, MDNS_SD_UTIL_ERROR_FAILED);
    EXPECT_EQ(wait_result::message, std::string("Failed to get D-Bus connection: ") + bus_error->message);
}

TEST_F(StreamerWait, cancel_ends_a_pending_wait_at_once_and_leaves_nothing_in_the_context)
{
    start_bus_only();
    /* Holds the activation open for longer than each case runs; it ends by itself soon after. */
    bus.remove_activatable(STREAMER_BUS_NAME);
    bus.add_activatable(STREAMER_BUS_NAME, "/bin/sleep 5");
    // One case cancels right after the call, the other once the activation has had 300 ms to get
    // under way.
    struct {
        const char *label;
        int settle_ms; /* how long the call is out before the cancel */
    } cases[] = {{"at_once", 0}, {"while_activating", 300}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        g_autoptr(GMainContext) own = g_main_context_new();
        g_main_context_push_thread_default(own);
        wait_result::calls = 0;
        mdns_sd_util_wait_for_streamer(wait_result::record);
        // The condition never holds, so this simply runs the loop for settle_ms.
        run_until([] { return false; }, c.settle_ms);
        const gint64 before = g_get_monotonic_time();
        mdns_sd_util_cancel_streamer_wait();
        // The clock counts microseconds, so 2500 becomes 2 ms. The limit of 1000 ms lies well
        // below the 5 s of the sleep, so a cancel that waits for the activation cannot pass.
        const gint64 took_ms = (g_get_monotonic_time() - before) / 1000;
        EXPECT_LT(took_ms, 1000) << "the cancel waited for the activation";
        // Checked before drain(), which would dispatch a leftover source and hide it.
        EXPECT_FALSE(g_main_context_pending(own)) << "a source of the wait is left in the context";
        drain();
        g_main_context_pop_thread_default(own);
        EXPECT_EQ(wait_result::calls, 0);
    }
    mdns_sd_util_cancel_streamer_wait(); /* nothing out: does nothing */
    EXPECT_EQ(wait_result::calls, 0);
}

// Without a bus the wait has nothing under way and has only queued its report. Cancelling must
// withdraw that too, or the callback would run after the caller has given up.
TEST_F(StreamerWait, cancel_removes_a_completion_already_queued)
{
    PrivateBus unused;
    g_autoptr(GError) bus_error = point_at_missing_bus();
    ASSERT_NE(bus_error, nullptr);
    g_autoptr(GMainContext) own = g_main_context_new();
    g_main_context_push_thread_default(own);
    mdns_sd_util_wait_for_streamer(wait_result::record);
    // Proves that there is something to remove; without it the check after the cancel would mean
    // nothing.
    EXPECT_TRUE(g_main_context_pending(own)); /* the failure report is queued */
    mdns_sd_util_cancel_streamer_wait();
    EXPECT_FALSE(g_main_context_pending(own));
    drain();
    g_main_context_pop_thread_default(own);
    EXPECT_EQ(wait_result::calls, 0);
}

TEST(StreamerWaitDeathTest, a_null_completion_is_a_fatal_programming_error)
{
    // The style must be set before EXPECT_DEATH, which reads the flag when it runs. The call then
    // dies in a child process whose error output is matched against the pattern.
    GTEST_FLAG_SET(death_test_style, threadsafe_death_test_style());
    EXPECT_DEATH(mdns_sd_util_wait_for_streamer(nullptr), "'callback' should not be NULL");
}

TEST(CapabilitiesNoBus, each_query_gives_its_neutral_result_and_the_bus_error)
{
    PrivateBus unused; /* restores the variable afterwards */
    g_autoptr(GError) bus_error = point_at_missing_bus();
    ASSERT_NE(bus_error, nullptr);
    // The prefix before this text differs from query to query, the reason after it does not.
    const std::string why = bus_error->message;

    // Four separate errors, so that no query receives one that is already set.
    g_autoptr(GError) e1 = nullptr, e2 = nullptr, e3 = nullptr, e4 = nullptr;
    EXPECT_EQ(mdns_sd_util_get_product_category(&e1), MDNS_SD_PRODUCT_CATEGORY_UNKNOWN);
    expect_failure(e1, "Failed BasicDeviceInfo 'Get' call: " + why);
    EXPECT_FALSE(mdns_sd_util_get_rtsp_enabled(&e2));
    expect_failure(e2, "Failed to get RTSP enabled state: " + why);
    EXPECT_EQ(mdns_sd_util_get_rtsp_port(&e3), 0u);
    expect_failure(e3, "Failed to get RTSP port: " + why);
    EXPECT_FALSE(mdns_sd_util_product_has_streamer(&e4));
    expect_failure(e4, "Failed 'ListActivatableNames' call: " + why);
}

class MacAddress : public ::testing::Test {
protected:
    // The state of the fake library is global, so whatever an earlier test arranged or recorded
    // has to be cleared.
    void SetUp() override { fake_ifx::reset(); }
};

TEST_F(MacAddress, reads_the_first_active_interface_and_balances_the_library)
{
    const std::string init = "ifx_init", list = "ifx_device_switching_get_active_devices",
                      array_free = "ifx_device_array_free", deinit = "ifx_deinit";
    // Each arrange function is a lambda without captures, so it converts to a plain function
    // pointer. Having no active interface is not a failure: the result is null without an error.
    struct {
        const char *label;
        void (*arrange)();
        const char *mac; /* expected result */
        const char *message; /* nullptr: no error */
        std::vector<std::string> calls;
    } cases[] = {
        {"active_interface", [] { fake_ifx::set_active_device("eth0"); fake_ifx::set_mac_address("00:40:8c:1a:2b:3c"); },
         "00:40:8c:1a:2b:3c", nullptr, {init, list, "ifx_device_get_mac_address eth0", array_free, deinit}},
        {"no_active_interface", [] { fake_ifx::set_active_device(nullptr); }, nullptr, nullptr,
         {init, list, array_free, deinit}},
        {"init_fails", [] { fake_ifx::set_init_status(IFX_STATUS_SYSTEM); }, nullptr, "Failed to init libifx", {init}},
        {"listing_fails", [] { fake_ifx::set_active_devices_status(IFX_STATUS_SYSTEM); }, nullptr,
         "Failed get active device(s)", {init, list, array_free, deinit}},
        {"no_array", [] { fake_ifx::set_active_devices_null_array(true); }, nullptr, "Failed get active device(s)",
         {init, list, array_free, deinit}},
        {"mac_fails", [] { fake_ifx::set_active_device("wlan0"); fake_ifx::set_mac_address(nullptr); }, nullptr,
         "Failed to get MAC address", {init, list, "ifx_device_get_mac_address wlan0", array_free, deinit}},
    };
    // The call lists hold the cleanup rule. After a failed init neither the array free nor deinit
    // may follow, while a failed or empty listing still needs both.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        fake_ifx::reset();
        c.arrange();
        g_autoptr(GError) error = nullptr;
        g_autofree gchar *mac = mdns_sd_util_get_mac_address(&error);
        // EXPECT_STREQ accepts null on both sides and treats two nulls as equal, so the failing
        // cases need no branch.
        EXPECT_STREQ(mac, c.mac);
        if (c.message)
            expect_failure(error, c.message);
        else
            EXPECT_EQ(error, nullptr);
        EXPECT_EQ(fake_ifx::calls(), c.calls);
        // Must be 0 even when init fails, so a failed init does not count as one that needs a
        // deinit.
        EXPECT_EQ(fake_ifx::init_balance(), 0);
        EXPECT_EQ(fake_ifx::arrays_outstanding(), 0);
    }
}

} // namespace
