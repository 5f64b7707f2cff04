/* Service control through the service-control service, and unit state from the service manager. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator.h"
#include "log_capture.h"
#include "mdns_sd_util.h"
#include "peers.h"
#include "private_bus.h"

using namespace mdns_sd::test;

namespace {

// Checks that service actions reach the service-control service as the right method calls, and
// that unit state is read correctly from the service manager. Both groups of tests use this
// fixture under different names, with start() for a bus with all peers and start_bus_only() where
// a peer must be missing or specially prepared. The fakes record what they receive, so the tests
// compare the result, the error text and the exact calls. The last test needs no fixture, as it
// runs against a bus that cannot be reached.
class OnDeviceBus : public ::testing::Test {
protected:
    void start(DeviceFacts facts = {})
    {
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(bus.start(&error)) << error->message;
        peers = std::make_unique<DevicePeers>(bus, std::move(facts));
        ASSERT_TRUE(peers->start(&error)) << error->message;
    }

    void start_bus_only()
    {
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(bus.start(&error)) << error->message;
        shared = hold_shared_connection();
    }

    // Members are destroyed in reverse order, so the peers and the shared connection are gone
    // before the bus goes down.
    PrivateBus bus;
    mdns_sd::ObjectPtr<GDBusConnection> shared;
    std::unique_ptr<DevicePeers> peers;
};

using ServiceControl = OnDeviceBus;

/* Each recorded call as "Method <signature of its arguments> args...". */
std::vector<std::string> exact_calls(const FakePeer &peer)
{
    std::vector<std::string> out;
    for (const auto &[method, args] : peer.calls(PKS_PATH)) {
        std::string line = method;
        for (gsize i = 0; i < g_variant_n_children(args.get()); i++) {
            // The mock records each argument boxed in a variant, so it has to be unwrapped before
            // it is printed.
            g_autoptr(GVariant) boxed = g_variant_get_child_value(args.get(), i);
            g_autoptr(GVariant) arg = g_variant_get_variant(boxed);
            // TRUE adds type annotations where the text alone would be ambiguous. A string prints
            // as plain 'mdnsd', but an object path would print as objectpath '/x', so an argument
            // of the wrong type shows up.
            g_autofree gchar *text = g_variant_print(arg, TRUE);
            line += std::string(" ") + text;
        }
        out.push_back(line);
    }
    return out;
}

TEST_F(ServiceControl, each_action_sends_its_method_with_the_service_name_in_order)
{
    start();
    // The lambdas capture nothing and so convert to function pointers, which lets calls with
    // different parameters share one table. Config reload sends no argument through its own
    // wrapper, but passes a service name on when the general function is given one.
    struct {
        gboolean (*call)(GError **);
        const char *expected;
    } steps[] = {
        {[](GError **e) { return mdns_sd_util_service_start("mdnsd", e); }, "StartService 'mdnsd'"},
        {[](GError **e) { return mdns_sd_util_service_stop("mdns-responder-posix", e); },
         "StopService 'mdns-responder-posix'"},
        {[](GError **e) { return mdns_sd_util_service_reload("mdnsd", e); }, "ReloadService 'mdnsd'"},
        {[](GError **e) { return mdns_sd_util_service_restart("mdnsd", e); }, "RestartService 'mdnsd'"},
        {[](GError **e) { return mdns_sd_util_service_config_reload(e); }, "ReloadServiceConfig"},
        {[](GError **e) { return mdns_sd_util_call_pks_service_api(PKS_SERVICE_CONFIG_RELOAD, "mdnsd", e); },
         "ReloadServiceConfig 'mdnsd'"},
        {[](GError **e) { return mdns_sd_util_call_pks_service_api(PKS_SERVICE_START, "mdnsd", e); },
         "StartService 'mdnsd'"},
        /* Out-of-range actions reload. */
        {[](GError **e) { return mdns_sd_util_call_pks_service_api(static_cast<PksServiceAction>(9), "mdnsd", e); },
         "ReloadService 'mdnsd'"},
        {[](GError **e) { return mdns_sd_util_call_pks_service_api(static_cast<PksServiceAction>(-1), "mdnsd", e); },
         "ReloadService 'mdnsd'"},
    };
    LogCapture log;
    std::vector<std::string> expected;
    for (const auto &s : steps) {
        g_autoptr(GError) error = nullptr;
        EXPECT_TRUE(s.call(&error)) << s.expected;
        EXPECT_EQ(error, nullptr) << s.expected;
        expected.emplace_back(s.expected);
    }
    // Compared once at the end, so the order across all steps is checked too, and an extra or
    // repeated call would lengthen the list.
    EXPECT_EQ(exact_calls(peers->pks()), expected);
    EXPECT_TRUE(log.plugin_lines().empty());
}

// The refusal covers one method. The message must name the method that failed and keep the
// service's own error name and text.
TEST_F(ServiceControl, a_refused_method_fails_with_the_method_and_the_service_error)
{
    start();
    ASSERT_TRUE(peers->refuse("StopService", "com.vesk.PolicyKitSystem.Error.NotAuthorized", "not allowed to stop mdnsd"));
    LogCapture log;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(mdns_sd_util_service_stop("mdnsd", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED));
    EXPECT_STREQ(error->message, "PolicyKitSystem StopService error: "
                                 "GDBus.Error:com.vesk.PolicyKitSystem.Error.NotAuthorized: not allowed to stop mdnsd");
    EXPECT_TRUE(mdns_sd_util_service_start("mdnsd", nullptr)); /* other methods still work */
    EXPECT_FALSE(mdns_sd_util_service_stop("mdnsd", nullptr)); /* a NULL error pointer is fine */
    // Refused calls are recorded as well, so both stops appear, and nothing was retried. This
    // summary prints arguments without the quotes that exact_calls() keeps.
    EXPECT_EQ(peers->pks_calls(), (std::vector<std::string>{"StopService mdnsd", "StartService mdnsd", "StopService mdnsd"}));
    EXPECT_TRUE(log.plugin_lines().empty());
}

// The bus has no service file for the name either, so it cannot start the service on demand and
// answers with ServiceUnknown.
TEST_F(ServiceControl, without_the_service_the_bus_error_is_reported)
{
    start_bus_only();
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(mdns_sd_util_service_config_reload(&error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED));
    EXPECT_STREQ(error->message, "PolicyKitSystem ReloadServiceConfig error: "
                                 "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name "
                                 "com.vesk.PolicyKitSystem was not provided by any .service files");
}

TEST(ServiceControlDeathTest, a_null_service_name_is_fatal_except_for_config_reload)
{
    GTEST_FLAG_SET(death_test_style, threadsafe_death_test_style());
    // EXPECT_DEATH takes a regular expression, so the parentheses and the bars of the C condition
    // have to be escaped to match literally.
    const char *text = "assertion failed: \\(\\(action == PKS_SERVICE_CONFIG_RELOAD\\) \\|\\| \\(service != NULL\\)\\)";
    EXPECT_DEATH(mdns_sd_util_call_pks_service_api(PKS_SERVICE_START, nullptr, nullptr), text);
    EXPECT_DEATH(mdns_sd_util_service_stop(nullptr, nullptr), text);
    // Action 9 falls back to a reload of one service, not to a config reload, so it needs a
    // service name like the rest.
    EXPECT_DEATH(mdns_sd_util_call_pks_service_api(static_cast<PksServiceAction>(9), nullptr, nullptr), text);
}

using UnitState = OnDeviceBus;

// The comparison is exact and minds the case: "activating" and "Active" both count as not active.
// Being inactive is an ordinary answer and sets no error.
TEST_F(UnitState, active_exactly_when_the_unit_says_active)
{
    DeviceFacts facts;
    facts.units = {{"mdnsd.service", "active"},
                   {"mdns-responder-posix.service", "activating"},
                   {"avahi.service", "inactive"},
                   {"odd.service", "Active"}};
    start(facts);
    // The suffix is added when it is missing and not doubled when it is there, so "mdnsd" and
    // "mdnsd.service" both ask for mdnsd.service.
    struct {
        const char *name;
        gboolean active;
        const char *unit;
    } cases[] = {
        {"mdnsd", TRUE, "mdnsd.service"},
        {"mdnsd.service", TRUE, "mdnsd.service"},
        {"mdns-responder-posix", FALSE, "mdns-responder-posix.service"},
        {"avahi.service", FALSE, "avahi.service"},
        {"odd", FALSE, "odd.service"},
    };
    std::vector<std::string> expected_calls;
    for (const auto &c : cases) {
        g_autoptr(GError) error = nullptr;
        EXPECT_EQ(mdns_sd_util_service_is_active(c.name, &error), c.active) << c.name;
        EXPECT_EQ(error, nullptr) << c.name;
        expected_calls.push_back(std::string("GetUnit ") + c.unit);
    }
    // One GetUnit call per query in the same order, which also shows that asking twice for the
    // same unit is not answered from a cache.
    EXPECT_EQ(peers->systemd().call_summary(SYSTEMD_PATH), expected_calls);
}

TEST_F(UnitState, unreadable_states_fail_with_the_reason)
{
    start_bus_only();
    g_autoptr(GError) error = nullptr;
    // Two units with states that cannot be used: a number where a string belongs, and null for a
    // unit that can be looked up but whose state cannot be read.
    FakePeer systemd(SYSTEMD_BUS_NAME, source_path("tests/fakes/systemd_manager.py"),
                     R"({"units": {"numeric.service": 7, "gone.service": null}})");
    ASSERT_TRUE(systemd.start(&error)) << error->message;

    // What a plain client is told when reading the vanished unit's state.
    g_autoptr(GDBusConnection) c = bus.connect(&error);
    ASSERT_NE(c, nullptr) << error->message;
    // Kept apart from the other errors because its text is needed below as the expected message.
    g_autoptr(GError) gone_error = nullptr;
    // The service manager escapes characters in object paths, so the dot of gone.service becomes
    // _2e.
    g_autoptr(GVariant) gone = g_dbus_connection_call_sync(
        c, SYSTEMD_BUS_NAME, "/org/freedesktop/systemd1/unit/gone_2eservice", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.freedesktop.systemd1.Unit", "ActiveState"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &gone_error);
    // A null result means that gone_error is set, and the table below reads its message.
    ASSERT_EQ(gone, nullptr);

    // "ghost" fails at the lookup, "numeric" at the type of the state, and "gone.service" at the
    // read. Remote errors are passed on with no text in front, but still under MDNS_SD_UTIL_ERROR.
    struct {
        const char *name;
        std::string message;
    } cases[] = {
        {"ghost", "GDBus.Error:org.freedesktop.systemd1.NoSuchUnit: Unit ghost.service not loaded."},
        {"numeric", "Failed to get active state of numeric.service"},
        {"gone.service", gone_error->message},
    };
    for (const auto &k : cases) {
        g_autoptr(GError) e = nullptr;
        EXPECT_FALSE(mdns_sd_util_service_is_active(k.name, &e)) << k.name;
        ASSERT_NE(e, nullptr) << k.name;
        EXPECT_TRUE(g_error_matches(e, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED)) << k.name;
        EXPECT_EQ(e->message, k.message);
    }
}

// The unit itself is fine and active; just the lookup reply has the wrong type. It must be refused
// before a path is taken from it.
TEST_F(UnitState, a_get_unit_reply_without_an_object_path_fails)
{
    start_bus_only();
    g_autoptr(GError) error = nullptr;
    FakePeer systemd(SYSTEMD_BUS_NAME, source_path("tests/fakes/systemd_manager.py"),
                     R"({"units": {"mdnsd.service": "active"}, "get_unit_wrong_type": true})");
    ASSERT_TRUE(systemd.start(&error)) << error->message;
    EXPECT_FALSE(mdns_sd_util_service_is_active("mdnsd", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "Failed to parse response from org.freedesktop.systemd1.Manager.GetUnit");
}

// Service actions put the method name before the bus error, while the state query says that the
// connection failed. Callers get the underlying reason in both cases.
TEST(ServicesNoBus, every_call_reports_the_missing_bus)
{
    PrivateBus unused; /* restores the variable afterwards */
    g_autoptr(GError) bus_error = point_at_missing_bus();
    ASSERT_NE(bus_error, nullptr);

    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(mdns_sd_util_service_start("mdnsd", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, std::string("PolicyKitSystem StartService error: ") + bus_error->message);
    // The error is used again for the next call and has to be null when it is passed in.
    g_clear_error(&error);
    EXPECT_FALSE(mdns_sd_util_service_is_active("mdnsd", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED));
    EXPECT_EQ(error->message, std::string("Failed to get D-Bus connection: ") + bus_error->message);
}

} // namespace
