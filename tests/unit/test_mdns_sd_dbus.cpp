/* The control and legacy interfaces on a real private bus, with the real authorisation library
 * asking a polkit fake, real client connections, and a recording manager. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "fake_manager.h"
#include "fake_util.h"
#include "log_capture.h"
#include "mdns_sd_dbus.h"
#include "mdns_sd_dbus_common.h"
#include "mdns_sd_dbus_legacy.h"
#include "mdns_sd_dbus_test_env.h"
#include "perm.h"
#include "private_bus.h"

using namespace mdns_sd;
using namespace mdns_sd::test;
using namespace mdns_sd::test::dbus_env;
namespace fm = mdns_sd::test::fake_manager;
namespace fu = mdns_sd::test::fake_util;

using Strings = std::vector<std::string>;

namespace {

// For the control side one string serves as both bus name and interface name. The legacy side has
// a bus name and a different interface name, so calls go to LEGACY while registration() must be
// asked for LEGACY_IFACE.
constexpr const char *CONTROL = "com.vesk.MDNSSD";
constexpr const char *CONTROL_PATH = "/com/vesk/MDNSSD";
constexpr const char *LEGACY = "com.vesk.MDNSSD.Legacy";
constexpr const char *LEGACY_PATH = "/com/vesk/MDNSSD/Legacy";
constexpr const char *LEGACY_IFACE = "com.vesk.Configuration.Legacy";
constexpr const char *AUTHORITY = "/org/freedesktop/PolicyKit1/Authority";
// One action id for each control method: the id ends in the method's name. allow_all() passes
// these entries by index, so a fourth action has to be added there as well.
constexpr const char *ALL_ACTIONS[] = {"com.vesk.mdnssd.Enable", "com.vesk.mdnssd.Disable",
                                       "com.vesk.mdnssd.SetFriendlyName"};

// Gives GVariant text to compare with a literal. FALSE drops the type annotation at the outer
// level, but GLib still annotates what sits inside a variant, hence <uint32 0> in the
// expectations. A null pointer prints as NULL instead of reaching GLib. The std::string is built
// before the buffer is freed.
std::string printed(GVariant *v)
{
    g_autofree gchar *s = v ? g_variant_print(v, FALSE) : g_strdup("NULL");
    return s;
}

// Builds a byte array that ends at the last character: "NoZero" gives 6 bytes.
// g_variant_new_bytestring would append a zero byte and give 7, so it cannot produce the
// unterminated input that the refusal test needs.
GVariant *bytes_without_zero(const char *s)
{
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s, strlen(s), 1);
}

GVariant *bytes(const std::string &s)
{
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.data(), s.size(), 1);
}

std::string repeated(const std::string &s, int times)
{
    std::string out;
    for (int i = 0; i < times; i++)
        out += s;
    return out;
}

} // namespace

// Fixture that runs both interfaces inside the test process while their callers come in over a
// bus. The fakes are reset and the bus, the polkit fake and one client are brought up in SetUp();
// a test then calls start() for the services it wants. Effects are observed in four places: the
// reply, the calls recorded by the manager fake, the signals seen by a Traffic object and the
// captured log.
class Service : public ::testing::Test {
protected:
    // Recorded state is cleared first because wraps, manager and util fakes live outside the
    // fixture and would carry over from the test before. The bus comes next, since the polkit fake
    // and the client both connect to it. The message after each ASSERT is evaluated on failure
    // alone, so a null error is not dereferenced on success.
    void SetUp() override
    {
        reset_wraps();
        fm::reset();
        fu::reset();
        GError *error = nullptr;
        ASSERT_TRUE(bus.start(&error)) << error->message;
        ASSERT_TRUE(polkit.start(&error)) << error->message;
        client = ObjectPtr<GDBusConnection>(bus.connect(&error));
        ASSERT_TRUE(client) << error->message;
    }
    // Runs after failed tests too, and after tests that tore the services down themselves, so both
    // teardowns have to accept a service that is not set up; teardown_in_any_state covers that.
    // The bus member still exists here, because members are destroyed after TearDown().
    void TearDown() override
    {
        mdns_sd_dbus_legacy_teardown();
        mdns_sd_dbus_teardown();
    }

    // Sets up the chosen services and returns once they own their names. The ASSERTs leave this
    // helper, not the calling test: after a failure here the test body goes on.
    void start(bool control = true, bool legacy = true)
    {
        if (control) {
            ASSERT_TRUE(mdns_sd_dbus_setup());
        }
        if (legacy) {
            ASSERT_TRUE(mdns_sd_dbus_legacy_setup());
        }
        // Set-up returns before the connection is complete, so the main context has to run until
        // the names are owned. A service that was not asked for counts as ready: start(false,
        // true) waits for the legacy one alone.
        ASSERT_TRUE(run_until([&] {
            return (!control || mdns_sd_dbus_is_ready()) && (!legacy || mdns_sd_dbus_legacy_is_ready());
        }));
        // Drops the lines logged during set-up, so a later check for an empty log speaks about the
        // test's own steps.
        log.clear();
    }
    // Tells the polkit fake which actions to grant. The "^as" format reads a null-terminated
    // array, so the list is copied and a null pointer added; an empty list becomes an array
    // holding just that terminator, which is sent as an empty string array.
    void allow(const std::vector<const char *> &actions)
    {
        std::vector<const char *> v(actions);
        v.push_back(nullptr);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) r = polkit.mock_call(AUTHORITY, "SetAllowed", g_variant_new("(^as)", v.data()), &error);
        ASSERT_TRUE(r) << error->message;
    }
    void allow_all() { allow({ALL_ACTIONS[0], ALL_ACTIONS[1], ALL_ACTIONS[2]}); }

    // Calls a control method as @from, or as the fixture's client when that is null. The
    // connection matters: authorisation is decided on the caller's unique bus name.
    Reply control(const char *method, GVariant *parameters = nullptr, GDBusConnection *from = nullptr)
    {
        return call(from ? from : client.get(), CONTROL, CONTROL_PATH, CONTROL, method, parameters);
    }
    // Writes through the standard Properties interface, so the value passes GDBus's own access and
    // type checks before it gets to the service's handler.
    Reply legacy_write(const char *property, GVariant *value, GDBusConnection *from = nullptr)
    {
        return set_property(from ? from : client.get(), LEGACY, LEGACY_PATH, LEGACY_IFACE, property, value);
    }
    // Folds value and failure into one string, so that a single EXPECT_EQ covers both: a failed
    // read yields "error " and the message, which differs from any expected value and shows the
    // cause in the test output.
    std::string legacy_read(const char *property, GDBusConnection *from = nullptr)
    {
        Reply r = get_property(from ? from : client.get(), LEGACY, LEGACY_PATH, LEGACY_IFACE, property);
        return r.ok() ? printed(r.value.get()) : "error " + r.error_message();
    }
    std::string control_read(const char *property)
    {
        Reply r = get_property(client.get(), CONTROL, CONTROL_PATH, CONTROL, property);
        return r.ok() ? printed(r.value.get()) : "error " + r.error_message();
    }
    Reply sync(GDBusConnection *from = nullptr)
    {
        return call(from ? from : client.get(), LEGACY, LEGACY_PATH, LEGACY_IFACE, "Sync", nullptr);
    }
    /* Lets signals already sent by the services under test arrive. */
    void settle()
    {
        // The order matters. A round trip on a service's own connection shows that the bus has
        // handled the signals sent there before it; the closing round trip on the client then lets
        // what the bus queued for that client come in ahead of its reply. A service that was not
        // started has no registration and is skipped.
        if (auto *r = registration(CONTROL))
            round_trip(r->connection);
        if (auto *r = registration(LEGACY_IFACE))
            round_trip(r->connection);
        round_trip(client.get());
    }
    // Hands out the object that the service registered as user data, so a test can call its
    // callbacks directly, past the checks GDBus makes on messages from the bus. Null when the
    // interface has not been registered.
    MdnsSdDbusObject *object(const char *iface)
    {
        const Registration *r = registration(iface);
        return r ? static_cast<MdnsSdDbusObject *>(r->user_data) : nullptr;
    }
    // Opens a further connection with a unique name of its own, which makes it a different caller
    // to the bus and to polkit. EXPECT is used because a gtest ASSERT cannot stand in a function
    // that returns a value.
    ObjectPtr<GDBusConnection> second_client()
    {
        GError *error = nullptr;
        auto c = ObjectPtr<GDBusConnection>(bus.connect(&error));
        EXPECT_TRUE(c) << error->message;
        return c;
    }

    // Members are destroyed in reverse order: the log capture and the client go first, then the
    // polkit fake, and the bus they were connected to goes last. Keep the bus at the top.
    PrivateBus bus;
    FakePeer polkit{"org.freedesktop.PolicyKit1", MDNS_SD_POLKIT_FAKE};
    ObjectPtr<GDBusConnection> client;
    LogCapture log;
};

/* Control interface */

TEST_F(Service, refused_callers_get_access_denied_and_nothing_changes)
{
    start();
    Traffic traffic(client.get());
    struct Row {
        const char *method;
        GVariant *(*args)();
        const char *action;
    };
    // Arguments come from functions, not stored variants: a new GVariant is floating and the call
    // that sends it takes that reference over, so a fresh one is made for each call. The lambdas
    // capture nothing and therefore convert to plain function pointers.
    const Row rows[] = {
        {"Enable", [] { return (GVariant *)nullptr; }, "com.vesk.mdnssd.Enable"},
        {"Disable", [] { return (GVariant *)nullptr; }, "com.vesk.mdnssd.Disable"},
        {"SetFriendlyName", [] { return g_variant_new("(s)", "Other"); }, "com.vesk.mdnssd.SetFriendlyName"},
    };
    // With the switch on, a Disable that slipped past the refusal would be a real change and show
    // up as a manager call and a signal.
    fm::set_enabled_value(true);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.method);
        Reply r = control(row.method, row.args());
        EXPECT_EQ(r.error_name(), "org.freedesktop.DBus.Error.AccessDenied");
        EXPECT_EQ(r.error_message(), std::string("Not authorized to perform action ") + row.action);
    }
    EXPECT_TRUE(fm::calls().empty());
    // Absence can be judged after the round trips alone; without them an empty list could just
    // mean that a signal was still on its way.
    settle();
    EXPECT_TRUE(traffic.signals().empty());
    EXPECT_TRUE(log.plugin_lines().empty()) << "a refusal is reported only to the caller";

    /* The authority was asked about this caller, without interaction. */
    auto calls = polkit.calls(AUTHORITY);
    // One question for each refused call, in call order, so entry 0 belongs to Enable. This is an
    // ASSERT because the next check indexes the list.
    ASSERT_EQ(calls.size(), 3u);
    std::string me = g_dbus_connection_get_unique_name(client.get());
    // The arguments of polkit's CheckAuthorization: the subject, given as the caller's unique bus
    // name, then the action id, an empty details map, the flags and the cancellation id.
    EXPECT_EQ(printed(calls[0].second.get()),
              "[<('system-bus-name', {'name': <'" + me + "'>})>, <'com.vesk.mdnssd.Enable'>, <@a{ss} {}>, <uint32 0>, <''>]");
}

TEST_F(Service, authorisation_is_decided_per_caller)
{
    start();
    auto other = second_client();
    // Grants one action to one unique name. The three calls that follow vary one part at a time:
    // the other caller with the same action is refused, the named caller passes, and the named
    // caller with another action is refused.
    g_autoptr(GVariant) r = polkit.mock_call(
        AUTHORITY, "AllowCaller", g_variant_new("(ss)", "com.vesk.mdnssd.Enable", g_dbus_connection_get_unique_name(other.get())),
        nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(control("Enable").error_name(), "org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_EQ(fm::calls(), Strings{});
    EXPECT_TRUE(control("Enable", nullptr, other.get()).ok());
    EXPECT_EQ(fm::calls(), Strings{"set_enabled 1"});
    EXPECT_EQ(control("Disable", nullptr, other.get()).error_name(), "org.freedesktop.DBus.Error.AccessDenied")
        << "allowed for one action only";
}

TEST_F(Service, methods_change_settings_and_signal_both_objects_before_the_reply)
{
    start();
    allow_all();
    struct Row {
        const char *name;
        bool enabled_before;
        const char *method;
        GVariant *(*args)();
        Strings manager_calls;
        Strings signals;
    };
    const std::string control_enabled_true = "/com/vesk/MDNSSD ('com.vesk.MDNSSD', {'Enabled': <true>}, @as [])";
    // The manager is called even when the value stays the same; what disappears then is the
    // signal. "enable while enabled" therefore expects set_enabled 1 and an empty signal list. The
    // legacy object announces the name as bytes (b"..."), the control object as a string.
    const Row rows[] = {
        {"enable while disabled", false, "Enable", [] { return (GVariant *)nullptr; }, {"set_enabled 1"},
         {control_enabled_true,
          "/com/vesk/MDNSSD/Legacy ('com.vesk.Configuration.Legacy', {'Enabled': <true>}, @as [])"}},
        {"enable while enabled", true, "Enable", [] { return (GVariant *)nullptr; }, {"set_enabled 1"}, {}},
        {"disable while enabled", true, "Disable", [] { return (GVariant *)nullptr; }, {"set_enabled 0"},
         {"/com/vesk/MDNSSD ('com.vesk.MDNSSD', {'Enabled': <false>}, @as [])",
          "/com/vesk/MDNSSD/Legacy ('com.vesk.Configuration.Legacy', {'Enabled': <false>}, @as [])"}},
        {"disable while disabled", false, "Disable", [] { return (GVariant *)nullptr; }, {"set_enabled 0"}, {}},
        {"rename", false, "SetFriendlyName", [] { return g_variant_new("(s)", "Lobby 'East'"); },
         {"set_friendlyname Lobby 'East'"},
         {"/com/vesk/MDNSSD ('com.vesk.MDNSSD', {'FriendlyName': <\"Lobby 'East'\">}, @as [])",
          "/com/vesk/MDNSSD/Legacy ('com.vesk.Configuration.Legacy', {'FriendlyName': <b\"Lobby 'East'\">}, @as [])"}},
        {"rename to the current name", false, "SetFriendlyName", [] { return g_variant_new("(s)", "Camera One"); },
         {"set_friendlyname Camera One"}, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The services attached their listeners to the manager fake in start(). This form of reset
        // keeps them; without listeners no change would reach the services and the expected
        // signals would be missing. It also brings back the name "Camera One", on which the last
        // row depends.
        fm::reset_keep_listeners();
        fm::set_enabled_value(row.enabled_before);
        // A new recorder for each row, made before the call, so that the row's own signals and
        // reply are recorded and those of the row before are not.
        Traffic traffic(client.get());
        Reply r = control(row.method, row.args());
        ASSERT_TRUE(r.ok()) << r.error->message;
        EXPECT_EQ(printed(r.value.get()), "()");
        EXPECT_EQ(fm::calls(), row.manager_calls);
        settle();
        Strings signals = traffic.signals();
        // The two signals travel on separate connections and can arrive in either order. Sorting
        // puts the control one first, as the rows list them: after the common path a space follows
        // in one text and a slash in the other, and the space sorts lower.
        std::sort(signals.begin(), signals.end());
        EXPECT_EQ(signals, row.signals);
        if (!row.signals.empty()) {
            /* The control object's signal travels on the connection that replies: it comes first.
             * The legacy one is sent before the reply too, but on its own connection, so the
             * bus may deliver it after. */
            Strings events = traffic.events();
            auto signal = std::find(events.begin(), events.end(), "signal " + row.signals[0]);
            // std::find stops at the first reply, which answers the method call; the replies to
            // the round trips in settle() come later. Were the signal missing, its position would
            // be the end of the list and the comparison would fail.
            auto reply = std::find(events.begin(), events.end(), "reply");
            EXPECT_LT(signal - events.begin(), reply - events.begin());
        }
    }
    EXPECT_TRUE(log.plugin_lines().empty());
}

TEST_F(Service, method_failures_become_d_bus_errors)
{
    start();
    allow_all();
    struct Row {
        const char *name;
        void (*arrange)();
        const char *method;
        GVariant *(*args)();
        const char *error_name;
        std::string message;
    };
    const Row rows[] = {
        {"empty name", [] { fm::fail_set_friendlyname(MDNS_SD_UTIL_ERROR_INVALID_FRIENDLYNAME, "Friendly name is empty"); },
         "SetFriendlyName", [] { return g_variant_new("(s)", ""); }, "org.freedesktop.DBus.Error.InvalidArgs",
         "Invalid friendly name '': Friendly name is empty"},
        {"long name",
         [] { fm::fail_set_friendlyname(MDNS_SD_UTIL_ERROR_INVALID_FRIENDLYNAME, "Friendly name is longer than 63 characters"); },
         "SetFriendlyName", [] { return g_variant_new("(s)", std::string(64, 'x').c_str()); },
         "org.freedesktop.DBus.Error.InvalidArgs",
         "Invalid friendly name 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx': Friendly name is longer than 63 characters"},
        /* Quoted only as far as 64 bytes, at a character boundary. */
        {"huge name",
         [] { fm::fail_set_friendlyname(MDNS_SD_UTIL_ERROR_INVALID_FRIENDLYNAME, "Friendly name is longer than 63 characters"); },
         "SetFriendlyName", [] { return g_variant_new("(s)", std::string(4 << 20, 'x').c_str()); },
         "org.freedesktop.DBus.Error.InvalidArgs",
         "Invalid friendly name '" + std::string(64, 'x') + "...': Friendly name is longer than 63 characters"},
        {"long name of two-byte characters",
         [] { fm::fail_set_friendlyname(MDNS_SD_UTIL_ERROR_INVALID_FRIENDLYNAME, "Friendly name is longer than 63 characters"); },
         "SetFriendlyName", [] { return g_variant_new("(s)", ("x" + repeated("\xC3\xA9", 40)).c_str()); },
         "org.freedesktop.DBus.Error.InvalidArgs",
         "Invalid friendly name 'x" + repeated("\xC3\xA9", 31) + "...': Friendly name is longer than 63 characters"},
        {"storage failure", [] { fm::fail_set_friendlyname(MDNS_SD_UTIL_ERROR_FAILED, "disk full"); }, "SetFriendlyName",
         [] { return g_variant_new("(s)", "New"); }, "org.freedesktop.DBus.Error.Failed",
         "Failed setting friendly name: disk full"},
        {"enable failure", [] { fm::fail_set_enabled("no responder"); }, "Enable", [] { return (GVariant *)nullptr; },
         "org.freedesktop.DBus.Error.Failed", "Unable to enable mDNS-SD: no responder"},
        {"disable failure", [] { fm::fail_set_enabled("no responder"); }, "Disable", [] { return (GVariant *)nullptr; },
         "org.freedesktop.DBus.Error.Failed", "Unable to disable mDNS-SD: no responder"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fm::reset_keep_listeners();
        row.arrange();
        Reply r = control(row.method, row.args());
        EXPECT_EQ(r.error_name(), row.error_name);
        EXPECT_EQ(r.error_message(), row.message);
    }
    EXPECT_TRUE(log.plugin_lines().empty());
}

TEST_F(Service, control_handler_checks_what_gdbus_lets_through_only_in_theory)
{
    start();
    // GDBus compares incoming calls with the registered introspection data and rejects unknown
    // methods and wrong argument types itself. To get such input to the handler the test has to
    // call the callback directly.
    MdnsSdDbusObject *obj = object(CONTROL);
    ASSERT_NE(obj, nullptr);
    // A real unique name is passed as the sender, because the handler still asks polkit about it
    // before it looks at anything else.
    const char *me = g_dbus_connection_get_unique_name(client.get());
    struct Row {
        const char *name;
        std::vector<const char *> allowed;
        const char *method;
        const char *args;
        int code;
        const char *message;
    };
    // The rows come in pairs that fix the order of checks: the same bad call is refused while the
    // action is not allowed, and shows its own error once it is. The action id follows the method
    // name even for an unknown method, so "Reboot" is asked about as an action of its own.
    const Row rows[] = {
        {"authorisation before the method name", {}, "Reboot", "()", G_DBUS_ERROR_ACCESS_DENIED,
         "Not authorized to perform action com.vesk.mdnssd.Reboot"},
        {"unknown method", {"com.vesk.mdnssd.Reboot"}, "Reboot", "()", G_DBUS_ERROR_UNKNOWN_METHOD,
         "Unknown method 'Reboot'"},
        {"authorisation before the argument", {}, "SetFriendlyName", "(1,)", G_DBUS_ERROR_ACCESS_DENIED,
         "Not authorized to perform action com.vesk.mdnssd.SetFriendlyName"},
        {"argument of another type", {"com.vesk.mdnssd.SetFriendlyName"}, "SetFriendlyName", "(1,)",
         G_DBUS_ERROR_INVALID_ARGS, "Invalid argument format"},
        {"no argument", {"com.vesk.mdnssd.SetFriendlyName"}, "SetFriendlyName", "()", G_DBUS_ERROR_INVALID_ARGS,
         "Invalid argument format"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        allow(row.allowed);
        // Parsed and sunk so that the test owns a full reference, which the autoptr drops at the
        // end of the row. "(1,)" is a tuple holding one 32-bit integer where the method wants a
        // string. The text is read as a format string, so a row must not contain a percent sign.
        g_autoptr(GVariant) args = g_variant_ref_sink(g_variant_new_parsed(row.args));
        // Declared inside the loop so that each row starts with a null error, as GLib requires of
        // an error that is about to be set.
        g_autoptr(GError) error = nullptr;
        EXPECT_EQ(obj->method_call_cb(me, row.method, args, &error), nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, row.code)) << error->message;
        EXPECT_STREQ(error->message, row.message);
    }
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(obj->get_property_cb("Bogus", &error), nullptr);
    EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY));
    EXPECT_STREQ(error->message, "Unknown property 'Bogus'");
    EXPECT_EQ(obj->set_property_cb, nullptr) << "the control interface takes no writes";
    EXPECT_TRUE(fm::calls().empty());
}

TEST_F(Service, control_properties_read_the_manager_live)
{
    start();
    struct Row {
        bool enabled;
        std::optional<std::string> name;
        const char *enabled_read, *name_read;
    };
    const Row rows[] = {
        {true, "Front door", "true", "'Front door'"},
        {false, std::nullopt, "false", "''"},
    };
    // The values are changed in the fake without a notification. A service that answered from a
    // cached copy would return the old ones. A missing name reads as an empty string, since a
    // D-Bus string cannot be null.
    for (const Row &row : rows) {
        fm::set_enabled_value(row.enabled);
        fm::set_friendlyname_value(row.name);
        EXPECT_EQ(control_read("Enabled"), row.enabled_read);
        EXPECT_EQ(control_read("FriendlyName"), row.name_read);
    }
    // GetAll must agree with the single reads; the expected text holds the values left by the last
    // row.
    Reply all = call(client.get(), CONTROL, CONTROL_PATH, "org.freedesktop.DBus.Properties", "GetAll",
                     g_variant_new("(s)", CONTROL));
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(printed(all.value.get()), "({'Enabled': <false>, 'FriendlyName': <''>},)");
    Reply write = set_property(client.get(), CONTROL, CONTROL_PATH, CONTROL, "Enabled", g_variant_new_boolean(TRUE));
    EXPECT_FALSE(write.ok()) << "both properties are read-only";
    EXPECT_TRUE(fm::calls().empty());
}

TEST_F(Service, control_property_change_with_an_unknown_id_is_fatal)
{
    // The legacy service stays out because it treats an unknown id differently: it logs and goes
    // on, see legacy_change_list_skips_unknown_ids. gtest runs the dying statement in a child
    // process, so the abort does not end this one. The expected text is that of
    // g_assert_not_reached.
    start(true, false);
    EXPECT_DEATH(fm::notify({MDNS_SD_PROPERTY_ENABLED, 7}), "code should not be reached");
}

/* Introspection */

TEST_F(Service, both_objects_introspect_as_declared)
{
    start();
    struct Row {
        const char *dest, *path, *iface;
        Strings methods;
        Strings properties;
    };
    const Row rows[] = {
        {CONTROL, CONTROL_PATH, CONTROL, {"Enable()", "Disable()", "SetFriendlyName(in s friendlyname)"},
         {"Enabled b read", "FriendlyName s read"}},
        {LEGACY, LEGACY_PATH, LEGACY_IFACE, {"Sync()"}, {"Enabled b readwrite", "FriendlyName ay readwrite"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.iface);
        Reply r = call(client.get(), row.dest, row.path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
        ASSERT_TRUE(r.ok());
        const gchar *xml = nullptr;
        // "&s" lends a pointer into the reply instead of copying, so xml is valid as long as r is.
        g_variant_get(r.value.get(), "(&s)", &xml);
        g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(xml, nullptr);
        ASSERT_NE(node, nullptr);
        // GDBus adds the standard interfaces, such as Properties, to the introspected node, so the
        // one under test is picked by name. The result belongs to node and must not be freed here.
        GDBusInterfaceInfo *iface = g_dbus_node_info_lookup_interface(node, row.iface);
        ASSERT_NE(iface, nullptr);
        Strings methods, properties;
        // The introspection arrays end with a null entry, and the array pointer itself may be null
        // when there is nothing to list; the loop condition covers both. A method turns into text
        // such as "SetFriendlyName(in s friendlyname)".
        for (GDBusMethodInfo **m = iface->methods; m && *m; m++) {
            std::string sig = std::string((*m)->name) + "(";
            for (GDBusArgInfo **a = (*m)->in_args; a && *a; a++)
                sig += std::string("in ") + (*a)->signature + " " + (*a)->name;
            EXPECT_TRUE(!(*m)->out_args || !(*m)->out_args[0]) << "no method returns a value";
            methods.push_back(sig + ")");
        }
        for (GDBusPropertyInfo **p = iface->properties; p && *p; p++) {
            // The flags are compared as a whole, not bit by bit: a write-only property ends up as
            // "other" and fails the comparison instead of passing for a readable one.
            const char *access = (*p)->flags == (G_DBUS_PROPERTY_INFO_FLAGS_READABLE | G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE)
                                     ? "readwrite"
                                 : (*p)->flags == G_DBUS_PROPERTY_INFO_FLAGS_READABLE ? "read"
                                                                                      : "other";
            properties.push_back(std::string((*p)->name) + " " + (*p)->signature + " " + access);
        }
        EXPECT_EQ(methods, row.methods);
        EXPECT_EQ(properties, row.properties);
        EXPECT_TRUE(!iface->signals || !iface->signals[0]) << "only the standard PropertiesChanged";
    }
}

TEST_F(Service, introspection_texts_carry_their_documentation)
{
    start();
    ASSERT_EQ(wraps().parsed_xml.size(), 2u);
    /* The two connections complete in either order. */
    bool control_first = wraps().parsed_xml[0].find("<node name='/com/vesk/MDNSSD'>") != std::string::npos;
    // Picks the texts by content: if entry 0 holds the control node it is the control text and
    // entry 1 the legacy one, otherwise the other way round. The count of two checked above makes
    // both indexes valid.
    const std::string &control_xml = wraps().parsed_xml[control_first ? 0 : 1];
    const std::string &legacy_xml = wraps().parsed_xml[control_first ? 1 : 0];
    const char *doctype = "<!DOCTYPE node PUBLIC '-//freedesktop//DTD D-BUS Object Introspection 1.0//EN'\n"
                          " 'http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd'>";
    for (const std::string *xml : {&control_xml, &legacy_xml}) {
        // rfind with position 0 can match at the very beginning alone, which makes it a "starts
        // with" test. An XML declaration is allowed nowhere else.
        EXPECT_EQ(xml->rfind("<?xml version='1.0' encoding='UTF-8'?>\n", 0), 0u);
        EXPECT_NE(xml->find(doctype), std::string::npos);
        EXPECT_EQ(xml->find('"'), std::string::npos) << "attributes are single-quoted";
    }
    /* Each documentation line, in document order. */
    auto in_order = [](const std::string &xml, const Strings &lines) {
        // The search resumes behind the last match, so a line listed twice must be in the text
        // twice: the "See #...:Enabled property" line is wanted once before Enable and again
        // before Disable. An empty result means success; otherwise the result names the first line
        // not found.
        size_t at = 0;
        for (const auto &line : lines) {
            size_t found = xml.find(line, at);
            if (found == std::string::npos)
                return "missing or out of order: " + line;
            at = found + line.size();
        }
        return std::string();
    };
    EXPECT_EQ(in_order(control_xml,
                       {"<node name='/com/vesk/MDNSSD'>", "<!--", "com.vesk.MDNSSD",
                        "@short_description: Interface for managing the mDNS service discovery", "functionality",
                        "This D-Bus interface provides means to enable, disable and configure",
                        "mDNS service discovery functionality for IPv4 on a particular network", "interface.", "-->",
                        "<interface name='com.vesk.MDNSSD'>", "Enable:",
                        "Enable the mDNS service discovery, using the current configuration.",
                        "If possible, the mDNS responder will be started.",
                        "See #com.vesk.MDNSSD:Enabled property for more information.", "<method name='Enable'/>",
                        "Disable:", "Disable the mDNS service discovery.",
                        "If it was running, the mDNS responder will be stopped.",
                        "See #com.vesk.MDNSSD:Enabled property for more information.", "<method name='Disable'/>",
                        "SetFriendlyName:", "@friendlyname: The friendlyname",
                        "Set the mDNS service discovery friendlyname", "The friendlyname must be 1-63 characters long.",
                        "The friendlyname can only contain ASCII characters",
                        "No control characters or single quote allowed", "If the friendlyname value is invalid, an",
                        "#org.freedesktop.DBus.Error.InvalidArgs D-Bus error is returned",
                        "<method name='SetFriendlyName'>", "<arg name='friendlyname' direction='in' type='s'/>",
                        "Enabled:", "Whether the mDNS service discovery is enabled", "This value can be modified using",
                        "#com.vesk.MDNSSD.Enable() or #com.vesk.MDNSSD.Disable().",
                        "<property name='Enabled' type='b' access='read'/>", "FriendlyName:",
                        "The mDNS service discovery friendly name",
                        "This value can be modified using #com.vesk.MDNSSD.SetFriendlyName().",
                        "<property name='FriendlyName' type='s' access='read'/>"}),
              "");
    EXPECT_EQ(in_order(legacy_xml,
                       {"<node name='/com/vesk/MDNSSD/Legacy'>", "<interface name='com.vesk.Configuration.Legacy'>",
                        "Sync:", "Activate changes made to the configuration since the last time",
                        "Sync was called. Used with the legacy keytree 'nosync' -> 'sync'", "semantic.",
                        "<method name='Sync'/>", "<!-- mDNS service discovery parameters -->", "Enabled:",
                        "Legacy root.Network.Bonjour.Enabled parameter",
                        "<property name='Enabled' type='b' access='readwrite'/>", "Friendlyname:",
                        "Legacy root.Network.Bonjour.FriendlyName parameter",
                        "<property name='FriendlyName' type='ay' access='readwrite'/>"}),
              "");
    // Compares the first comment with the first interface element. A text without a comment would
    // pass this check as well, because npos is the largest value, but the ordered search above has
    // already required one.
    EXPECT_GT(legacy_xml.find("<!--"), legacy_xml.find("<interface")) << "no comment before the legacy interface";
}

/* Legacy interface */

TEST_F(Service, legacy_writes_are_staged_last_write_wins_and_every_peer_reads_them)
{
    start();
    auto other = second_client();
    Traffic traffic(other.get());
    fm::set_enabled_value(true);
    EXPECT_EQ(legacy_read("Enabled", other.get()), "true");
    EXPECT_EQ(legacy_read("FriendlyName", other.get()), "b'Camera One'");

    // Three writes that end on false, the opposite of the manager's true. A service that kept the
    // first change or ignored repeated ones could not be told apart by fewer values, and the later
    // reads tell staged and stored values apart.
    ASSERT_TRUE(legacy_write("Enabled", g_variant_new_boolean(FALSE)).ok());
    ASSERT_TRUE(legacy_write("Enabled", g_variant_new_boolean(TRUE)).ok());
    ASSERT_TRUE(legacy_write("Enabled", g_variant_new_boolean(FALSE)).ok());
    ASSERT_TRUE(legacy_write("FriendlyName", g_variant_new_bytestring("First")).ok());
    ASSERT_TRUE(legacy_write("FriendlyName", g_variant_new_bytestring("Second")).ok());
    EXPECT_EQ(legacy_read("Enabled", other.get()), "false");
    EXPECT_EQ(legacy_read("FriendlyName", other.get()), "b'Second'");
    EXPECT_EQ(control_read("Enabled"), "true") << "the manager is untouched until Sync";
    EXPECT_TRUE(fm::calls().empty());
    settle();
    EXPECT_TRUE(traffic.signals().empty()) << "writes send no signal";

    // The writes came from the first client and Sync comes from the second, so the staging is
    // shared by all peers and not kept for each connection.
    ASSERT_TRUE(sync(other.get()).ok()) << "any peer's Sync applies the staging";
    EXPECT_EQ(fm::calls(), (Strings{"set_enabled 0", "set_friendlyname Second"}));
    settle();
    // Two settings changed and two objects announce each, which makes four. The writes themselves
    // added none.
    EXPECT_EQ(traffic.signals().size(), 4u) << "both objects, both settings";
    EXPECT_EQ(legacy_read("FriendlyName"), "b'Second'");
    EXPECT_TRUE(log.plugin_lines().empty());
}

TEST_F(Service, sync_disables_before_renaming_and_enables_after)
{
    // With the legacy service alone, signals and reply share one connection and arrive in the
    // order they were sent. That is why this test can compare exact sequences without settle() or
    // sorting.
    start(false, true);
    struct Row {
        const char *name;
        bool enabled_before;
        std::optional<bool> enabled;
        const char *friendlyname;
        Strings manager_calls;
        Strings signals;
    };
    // In both combined rows the name is stored while the switch is off: turning off comes before
    // the rename and turning on comes after it. Staging the current name still calls the manager
    // but changes nothing, so no signal is expected.
    const Row rows[] = {
        {"disable and rename", true, false, "New", {"set_enabled 0", "set_friendlyname New"},
         {"/com/vesk/MDNSSD/Legacy ('com.vesk.Configuration.Legacy', {'Enabled': <false>}, @as [])",
          "/com/vesk/MDNSSD/Legacy ('com.vesk.Configuration.Legacy', {'FriendlyName': <b'New'>}, @as [])"}},
        {"rename and enable", false, true, "New", {"set_friendlyname New", "set_enabled 1"},
         {"/com/vesk/MDNSSD/Legacy ('com.vesk.Configuration.Legacy', {'FriendlyName': <b'New'>}, @as [])",
          "/com/vesk/MDNSSD/Legacy ('com.vesk.Configuration.Legacy', {'Enabled': <true>}, @as [])"}},
        {"nothing staged", false, std::nullopt, nullptr, {}, {}},
        {"current name staged", false, std::nullopt, "Camera One", {"set_friendlyname Camera One"}, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fm::reset_keep_listeners();
        fm::set_enabled_value(row.enabled_before);
        // Tests whether a value is present, not what it is: a row holding false has to stage
        // false. A row without a value writes nothing.
        if (row.enabled) {
            ASSERT_TRUE(legacy_write("Enabled", g_variant_new_boolean(*row.enabled)).ok());
        }
        if (row.friendlyname) {
            ASSERT_TRUE(legacy_write("FriendlyName", g_variant_new_bytestring(row.friendlyname)).ok());
        }
        // Recording starts after the staging writes; their replies would otherwise appear in front
        // of the expected events.
        Traffic traffic(client.get());
        Reply r = sync();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(printed(r.value.get()), "()");
        EXPECT_EQ(fm::calls(), row.manager_calls);
        EXPECT_EQ(traffic.signals(), row.signals);
        Strings expected_events;
        for (auto &s : row.signals)
            expected_events.push_back("signal " + s);
        expected_events.push_back("reply");
        EXPECT_EQ(traffic.events(), expected_events) << "signals leave before the reply";
    }
}

TEST_F(Service, failed_sync_steps_fail_the_sync_and_stay_staged_until_stored)
{
    start(false, true);
    fm::set_enabled_value(true);
    fm::fail_set_enabled("no responder");
    fm::fail_set_friendlyname(MDNS_SD_UTIL_ERROR_FAILED, "disk full");
    ASSERT_TRUE(legacy_write("Enabled", g_variant_new_boolean(FALSE)).ok());
    ASSERT_TRUE(legacy_write("FriendlyName", g_variant_new_bytestring("New")).ok());
    Reply r = sync();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_name(), "org.freedesktop.DBus.Error.Failed");
    // Both steps are tried although the first one failed, and the message joins the failures with
    // a semicolon in the order of the steps.
    EXPECT_EQ(r.error_message(), "Not stored, still staged: Enabled: no responder; FriendlyName: disk full");
    EXPECT_EQ(fm::calls(), (Strings{"set_enabled 0", "set_friendlyname New"}));
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{
                                      {ERR, "[MDNS-SD] Failed to sync legacy property Enabled: no responder"},
                                      {ERR, "[MDNS-SD] Failed to sync legacy property FriendlyName: disk full"},
                                  }));
    // Reads keep giving the staged values, although the manager still holds true and the old name.
    EXPECT_EQ(legacy_read("Enabled"), "false");
    EXPECT_EQ(legacy_read("FriendlyName"), "b'New'");

    /* Only the name can be stored now: it leaves the staging, the switch stays. */
    fm::fail_set_friendlyname(0, "");
    // Clears the recorded calls and nothing else: the failure set up for the switch has to stay
    // active, so that this round stores the name and fails on the switch.
    fm::clear_calls();
    r = sync();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_message(), "Not stored, still staged: Enabled: no responder");
    EXPECT_EQ(fm::calls(), (Strings{"set_enabled 0", "set_friendlyname New"}));
    fm::fail_set_enabled("");
    fm::clear_calls();
    ASSERT_TRUE(sync().ok());
    // The rename is not repeated, because it left the staging when it was stored in the round
    // before. A step leaves on its own success, not on that of the whole Sync.
    EXPECT_EQ(fm::calls(), (Strings{"set_enabled 0"}));
    fm::clear_calls();
    ASSERT_TRUE(sync().ok());
    EXPECT_TRUE(fm::calls().empty()) << "nothing is left staged once stored";
}

TEST_F(Service, refused_friendly_names_keep_the_staged_one_and_the_connection)
{
    start(false, true);
    ASSERT_TRUE(legacy_write("FriendlyName", g_variant_new_bytestring("Staged")).ok());
    fu::set_invalid_name("", "Friendly name is empty");
    fu::set_invalid_name("Bad\xC3\x28", "Friendly name is not valid UTF-8");
    fu::set_invalid_name("Tab\there", "Friendly name contains control character");
    fu::set_invalid_name(std::string(4 << 20, 'x'), "Friendly name is longer than 63 characters");
    struct Row {
        const char *name;
        GVariant *(*value)();
        std::string message;
    };
    const Row rows[] = {
        {"no terminating zero", [] { return bytes_without_zero("NoZero"); },
         "Invalid friendly name '': Friendly name is empty"},
        {"empty", [] { return g_variant_new_bytestring(""); }, "Invalid friendly name '': Friendly name is empty"},
        {"not UTF-8", [] { return g_variant_new_bytestring("Bad\xC3\x28"); },
         "Invalid friendly name 'Bad\xEF\xBF\xBD(': Friendly name is not valid UTF-8"},
        {"control character", [] { return g_variant_new_bytestring("Tab\there"); },
         "Invalid friendly name 'Tab\there': Friendly name contains control character"},
        /* Read as a C string it would be "Hall": the zero inside is refused as the control byte it is. */
        {"zero byte inside", [] { return bytes(std::string("Hall\0Cam\0", 9)); },
         "Invalid friendly name 'Hall\xEF\xBF\xBD" "Cam': Friendly name contains control character"},
        {"zero byte inside, none at the end", [] { return bytes(std::string("Hall\0Cam", 8)); },
         "Invalid friendly name '': Friendly name is empty"},
        {"huge name", [] { return g_variant_new_bytestring(std::string(4 << 20, 'x').c_str()); },
         "Invalid friendly name '" + std::string(64, 'x') + "...': Friendly name is longer than 63 characters"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Reply r = legacy_write("FriendlyName", row.value());
        EXPECT_EQ(r.error_name(), "org.freedesktop.DBus.Error.InvalidArgs");
        EXPECT_EQ(r.error_message(), row.message);
        EXPECT_FALSE(g_dbus_connection_is_closed(registration(LEGACY_IFACE)->connection));
        EXPECT_EQ(legacy_read("FriendlyName"), "b'Staged'");
    }
    ASSERT_TRUE(sync().ok());
    EXPECT_EQ(fm::calls(), Strings{"set_friendlyname Staged"});
}

TEST_F(Service, legacy_reads_give_one_terminating_zero)
{
    start(false, true);
    struct Row {
        std::optional<std::string> manager;
        const char *staged;
        std::string bytes;
    };
    // The lengths count the literal's own terminator: 11 is the ten characters of "Camera One"
    // plus one zero, and a missing name is a single zero byte. The staged row has to be last,
    // because a staged name hides the manager's from the reads after it.
    const Row rows[] = {
        {"Camera One", nullptr, std::string("Camera One", 11)},
        {std::nullopt, nullptr, std::string("", 1)},
        {"Camera One", "Staged", std::string("Staged", 7)},
    };
    for (const Row &row : rows) {
        fm::set_friendlyname_value(row.manager);
        if (row.staged) {
            ASSERT_TRUE(legacy_write("FriendlyName", g_variant_new_bytestring(row.staged)).ok());
        }
        Reply r = get_property(client.get(), LEGACY, LEGACY_PATH, LEGACY_IFACE, "FriendlyName");
        ASSERT_TRUE(r.ok());
        gsize n = 0;
        // Reads the raw array with its length, which shows the terminator and would reveal a
        // second one; a string comparison would stop at the first zero.
        const char *data = static_cast<const char *>(g_variant_get_fixed_array(r.value.get(), &n, 1));
        EXPECT_EQ(std::string(data, n), row.bytes);
    }
}

TEST_F(Service, control_change_is_announced_on_legacy_while_reads_keep_the_staged_value)
{
    start();
    allow_all();
    // Stages false, then turns the switch on through the control interface. The signal reports
    // what the manager now holds, true, while a read goes on returning the staged false until a
    // Sync applies it.
    ASSERT_TRUE(legacy_write("Enabled", g_variant_new_boolean(FALSE)).ok());
    Traffic traffic(client.get());
    ASSERT_TRUE(control("Enable").ok());
    settle();
    Strings signals = traffic.signals();
    // Searched for and not compared as a list, since the control object sends its own signal too
    // and the order between the two connections is not fixed.
    EXPECT_NE(std::find(signals.begin(), signals.end(),
                        "/com/vesk/MDNSSD/Legacy ('com.vesk.Configuration.Legacy', {'Enabled': <true>}, @as [])"),
              signals.end());
    EXPECT_EQ(legacy_read("Enabled"), "false");
}

TEST_F(Service, legacy_change_list_skips_unknown_ids)
{
    start(false, true);
    fm::set_enabled_value(true);
    Traffic traffic(client.get());
    // Three cases: a known id beside an unknown one, an unknown id alone and an empty list. The
    // first logs the 7 and still announces Enabled, the second only logs, the third does nothing.
    // That leaves one signal and two log lines in all.
    fm::notify({MDNS_SD_PROPERTY_ENABLED, 7});
    fm::notify({9});
    fm::notify({});
    settle();
    EXPECT_EQ(traffic.signals(),
              Strings{"/com/vesk/MDNSSD/Legacy ('com.vesk.Configuration.Legacy', {'Enabled': <true>}, @as [])"});
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{{ERR, "[MDNS-SD] Unknown property '7'"},
                                                        {ERR, "[MDNS-SD] Unknown property '9'"}}));
}

TEST_F(Service, legacy_handlers_refuse_unknown_members)
{
    start(false, true);
    MdnsSdDbusObject *obj = object(LEGACY_IFACE);
    ASSERT_NE(obj, nullptr);
    g_autoptr(GError) method_error = nullptr;
    g_autoptr(GVariant) none = g_variant_ref_sink(g_variant_new("()"));
    // The sender is a plain literal and no action was allowed, yet the answer is "unknown method"
    // and not "access denied": this handler does not put the authorisation question first, as the
    // control handler does.
    EXPECT_EQ(obj->method_call_cb(":1.1", "Reset", none, &method_error), nullptr);
    EXPECT_TRUE(g_error_matches(method_error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD));
    EXPECT_STREQ(method_error->message, "Unknown method 'Reset'");
    g_autoptr(GError) get_error = nullptr;
    EXPECT_EQ(obj->get_property_cb("Bogus", &get_error), nullptr);
    EXPECT_STREQ(get_error->message, "Unknown property 'Bogus'");
    g_autoptr(GError) set_error = nullptr;
    g_autoptr(GVariant) value = g_variant_ref_sink(g_variant_new_boolean(TRUE));
    EXPECT_FALSE(obj->set_property_cb("Bogus", value, &set_error));
    EXPECT_TRUE(g_error_matches(set_error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY));
    EXPECT_STREQ(set_error->message, "Unknown property 'Bogus'");
    EXPECT_TRUE(fm::calls().empty());
}

/* Readiness and lifecycle */

TEST_F(Service, ready_only_once_the_names_are_owned_in_either_order)
{
    // The second pass swaps the order and also sets up again after a full teardown, so it would
    // show state left over from the first.
    for (bool control_first : {true, false}) {
        SCOPED_TRACE(control_first ? "control first" : "legacy first");
        EXPECT_FALSE(mdns_sd_dbus_is_ready());
        EXPECT_FALSE(mdns_sd_dbus_legacy_is_ready());
        if (control_first) {
            ASSERT_TRUE(mdns_sd_dbus_setup());
            ASSERT_TRUE(mdns_sd_dbus_legacy_setup());
        } else {
            ASSERT_TRUE(mdns_sd_dbus_legacy_setup());
            ASSERT_TRUE(mdns_sd_dbus_setup());
        }
        // Nothing has run the main context since set-up, so readiness cannot have been reached
        // yet. Callers have to iterate the loop before they rely on the service.
        EXPECT_FALSE(mdns_sd_dbus_is_ready()) << "the connection completes later";
        EXPECT_FALSE(mdns_sd_dbus_legacy_is_ready());
        ASSERT_TRUE(run_until([] { return mdns_sd_dbus_is_ready() && mdns_sd_dbus_legacy_is_ready(); }));
        // One manager listener for each interface; the count has to return to zero on teardown, or
        // the manager would call into released objects.
        EXPECT_EQ(fm::listener_count(), 2u);
        mdns_sd_dbus_legacy_teardown();
        mdns_sd_dbus_teardown();
        EXPECT_FALSE(mdns_sd_dbus_is_ready()) << "a torn-down interface is not ready";
        EXPECT_FALSE(mdns_sd_dbus_legacy_is_ready());
        EXPECT_EQ(fm::listener_count(), 0u);
    }
    EXPECT_TRUE(log.plugin_lines().empty());
}

TEST_F(Service, second_setup_is_a_no_op)
{
    start();
    ASSERT_TRUE(mdns_sd_dbus_setup());
    ASSERT_TRUE(mdns_sd_dbus_legacy_setup());
    // Still the two connections from start(): the repeated set-up reports success without
    // connecting again or adding listeners.
    EXPECT_EQ(wraps().connections_started.load(), 2);
    EXPECT_EQ(fm::listener_count(), 2u);
    EXPECT_TRUE(mdns_sd_dbus_is_ready());
    EXPECT_TRUE(mdns_sd_dbus_legacy_is_ready());
}

TEST_F(Service, teardown_in_any_state)
{
    /* Never set up. */
    mdns_sd_dbus_legacy_teardown();
    // Both teardowns run twice before any set-up, so neither may assume that there is something to
    // release.
    mdns_sd_dbus_teardown();
    mdns_sd_dbus_legacy_teardown();
    mdns_sd_dbus_teardown();
    /* Still connecting. */
    ASSERT_TRUE(mdns_sd_dbus_setup());
    ASSERT_TRUE(mdns_sd_dbus_legacy_setup());
    mdns_sd_dbus_legacy_teardown();
    mdns_sd_dbus_teardown();
    // The connecting thread may still be at work when teardown returns. The loop runs until both
    // attempts have ended, which gives a late completion the chance to arrive; no registration may
    // result from it.
    ASSERT_TRUE(run_until([] { return wraps().connections_completed.load() == 2; }));
    EXPECT_TRUE(wraps().registrations.empty()) << "no completion reached the released contexts";
    /* Serving, with something staged; then set up again from scratch. */
    start();
    ASSERT_TRUE(legacy_write("FriendlyName", g_variant_new_bytestring("Staged")).ok());
    mdns_sd_dbus_legacy_teardown();
    mdns_sd_dbus_teardown();
    start();
    // The new service reads the manager's name. A staging that outlived teardown would show
    // "Staged" here.
    EXPECT_EQ(legacy_read("FriendlyName"), "b'Camera One'") << "teardown drops the staging";
    EXPECT_TRUE(log.plugin_lines().empty());
}

TEST_F(Service, teardown_after_a_failed_reconnect_releases_nothing_twice)
{
    start();
    mdns_sd_dbus_legacy_teardown();
    mdns_sd_dbus_teardown();
    /* The perm library keeps no connection now; the bus layer's next connection fails. */
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/mdns-sd-test/bus", TRUE);
    // Set-up succeeds even though the address leads nowhere: connecting happens later on another
    // thread, and its failure cannot be part of this return value.
    ASSERT_TRUE(mdns_sd_dbus_legacy_setup());
    // Two connections from start() plus the one now failing; a failed attempt counts as completed
    // too.
    ASSERT_TRUE(run_until([] { return wraps().connections_completed.load() == 3; }));
    /* The failed attempt is reported on the loop after it ended on the connecting thread. */
    ASSERT_TRUE(run_until([this] { return !log.plugin_lines().empty(); }));
    // The count is taken after the first teardowns, which had objects to unregister. The next one
    // has none, because its connection did not come about, so the count must stand still.
    int unregistered = wraps().unregistrations;
    mdns_sd_dbus_legacy_teardown();
    EXPECT_EQ(wraps().unregistrations, unregistered) << "the released object is not reached again";
    EXPECT_FALSE(mdns_sd_dbus_legacy_is_ready());
}

TEST_F(Service, failed_object_registration_still_becomes_ready)
{
    // Has to be set before set-up, since registration happens as soon as the connection completes.
    // Readiness follows from owning the name, so it is reached even with no object behind that
    // name.
    wraps().register_error = "taken";
    ASSERT_TRUE(mdns_sd_dbus_setup());
    ASSERT_TRUE(mdns_sd_dbus_legacy_setup());
    ASSERT_TRUE(run_until([] { return mdns_sd_dbus_is_ready() && mdns_sd_dbus_legacy_is_ready(); }));
    EXPECT_EQ(log.count(ERR, "[MDNS-SD] Error registering object"), 2u);
    EXPECT_EQ(log.count(ERR, "[MDNS-SD] Failed to register object on path /com/vesk/MDNSSD: taken"), 1u);
    EXPECT_EQ(log.count(ERR, "[MDNS-SD] Failed to register object on path /com/vesk/MDNSSD/Legacy: taken"), 1u);
}

TEST_F(Service, name_taken_by_another_peer_is_not_ready_until_released)
{
    // The client takes the name before the service asks for it, and does not allow replacement, so
    // the service cannot take it over. Flag 4 in the D-Bus specification means "do not queue".
    Reply taken = call(client.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "RequestName", g_variant_new("(su)", CONTROL, 4u));
    ASSERT_TRUE(taken.ok());
    ASSERT_TRUE(mdns_sd_dbus_setup());
    ASSERT_TRUE(run_until([&] { return log.contains(ERR, "[MDNS-SD] Failed to own the D-Bus name \"com.vesk.MDNSSD\""); }));
    EXPECT_FALSE(mdns_sd_dbus_is_ready());
    ASSERT_TRUE(call(client.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "ReleaseName", g_variant_new("(s)", CONTROL))
                    .ok());
    // No second set-up is made. The service's request has stayed in the bus's queue, and the bus
    // passes the name on when the holder lets it go.
    ASSERT_TRUE(run_until([] { return mdns_sd_dbus_is_ready(); }));
}

TEST_F(Service, lost_name_is_not_ready_until_acquired_again)
{
    start();
    for (const char *name : {CONTROL, LEGACY}) {
        SCOPED_TRACE(name);
        // Compares pointers, not text. That works because the list holds the very pointers CONTROL
        // and LEGACY.
        auto is_ready = name == CONTROL ? mdns_sd_dbus_is_ready : mdns_sd_dbus_legacy_is_ready;
        // The call must go out on the service's own connection: the bus lets a name be released by
        // its owner alone. The bus then tells that connection that the name is lost, which is what
        // the service reacts to.
        GDBusConnection *c = registration(name == CONTROL ? CONTROL : LEGACY_IFACE)->connection;
        ASSERT_TRUE(call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                         g_variant_new("(s)", name))
                        .ok());
        ASSERT_TRUE(run_until([&] { return !is_ready(); }));
        // Asking on the same connection makes the bus announce the name as acquired again, and the
        // service becomes ready without a new set-up.
        ASSERT_TRUE(call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                         g_variant_new("(su)", name, 0u))
                        .ok());
        ASSERT_TRUE(run_until([&] { return is_ready(); }));
    }
}

TEST_F(Service, bus_daemon_going_away_makes_both_interfaces_not_ready)
{
    start();
    polkit.stop();
    bus.stop(true);
    ASSERT_TRUE(run_until([] { return !mdns_sd_dbus_is_ready() && !mdns_sd_dbus_legacy_is_ready(); }));
    // The control message is the beginning of the legacy one, so a count of one rests on count()
    // comparing whole messages; a substring match would find two.
    EXPECT_EQ(log.count(ERR, "[MDNS-SD] Failed to connect to the D-Bus system bus for com.vesk.MDNSSD"), 1u);
    EXPECT_EQ(log.count(ERR, "[MDNS-SD] Failed to connect to the D-Bus system bus for com.vesk.MDNSSD.Legacy"), 1u);
    /* A change now fails softly: both closed connections have been let go of. */
    log.clear();
    // The listeners stay registered while the connection is gone, so both services get the change.
    // Each logs that it has no connection, which gives two lines, and nothing is sent on a closed
    // connection.
    fm::notify({MDNS_SD_PROPERTY_ENABLED});
    auto lines = log.plugin_lines();
    ASSERT_EQ(lines.size(), 2u);
    for (auto &l : lines)
        EXPECT_EQ(l.message, "[MDNS-SD] Tried to send signal with no connection");
}

TEST_F(Service, restarted_bus_daemon_finds_both_interfaces_again_and_a_control_call_is_authorised)
{
    start();
    polkit.stop();
    bus.stop(true);
    ASSERT_TRUE(run_until([] { return !mdns_sd_dbus_is_ready() && !mdns_sd_dbus_legacy_is_ready(); }));
    g_autoptr(GError) error = nullptr;
    // The same error variable serves several calls. That is valid because it stays null as long as
    // they succeed, and the first failure ends the test.
    ASSERT_TRUE(bus.start(&error)) << error->message;
    ASSERT_TRUE(polkit.start(&error)) << error->message;
    allow_all();
    // Waits with a limit of its own: the services find the bus again by themselves, with no new
    // set-up from the test.
    ASSERT_TRUE(run_until([] { return mdns_sd_dbus_is_ready() && mdns_sd_dbus_legacy_is_ready(); }, 15000));
    EXPECT_EQ(log.count(INFO, "[MDNS-SD] Reconnected to the D-Bus system bus for com.vesk.MDNSSD"), 1u);
    EXPECT_EQ(log.count(INFO, "[MDNS-SD] Reconnected to the D-Bus system bus for com.vesk.MDNSSD.Legacy"), 1u);

    // The fixture's client was connected to the stopped daemon and cannot be used any more, so the
    // checks go through a new connection.
    ObjectPtr<GDBusConnection> again(bus.connect(&error));
    ASSERT_TRUE(again) << error->message;
    EXPECT_TRUE(get_property(again.get(), CONTROL, CONTROL_PATH, CONTROL, "FriendlyName").ok());
    EXPECT_TRUE(get_property(again.get(), LEGACY, LEGACY_PATH, LEGACY_IFACE, "FriendlyName").ok());
    /* The authorisation library reaches the restarted bus on its next check. */
    Reply enable = call(again.get(), CONTROL, CONTROL_PATH, CONTROL, "Enable", nullptr);
    EXPECT_TRUE(enable.ok()) << enable.error_message();
}

TEST_F(Service, setup_fails_when_the_authorisation_library_cannot_start)
{
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "not-a-bus-address", TRUE);
    // The control service starts the authorisation library before it connects. When that fails,
    // set-up gives up early: no connection is started and no listener stays behind, as the checks
    // below require.
    EXPECT_FALSE(mdns_sd_dbus_setup());
    auto lines = log.plugin_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Compares the beginning alone, because the library's own reason follows and its wording is
    // not fixed here.
    EXPECT_EQ(lines[0].message.rfind("[MDNS-SD] Could not initialize PERM library: ", 0), 0u) << lines[0].message;
    EXPECT_EQ(wraps().connections_started.load(), 0);
    EXPECT_EQ(fm::listener_count(), 0u);
    EXPECT_FALSE(mdns_sd_dbus_is_ready());
}

TEST_F(Service, setup_fails_without_a_bus_address)
{
    // Makes the wrapped address lookup fail. Both set-ups look the address up before they return,
    // so unlike an unreachable bus this failure shows in the return value.
    wraps().address_error = "no address";
    EXPECT_FALSE(mdns_sd_dbus_legacy_setup());
    EXPECT_TRUE(log.contains(ERR, "[MDNS-SD] Could not set up D-Bus connection for name 'com.vesk.MDNSSD.Legacy'"));
    EXPECT_EQ(fm::listener_count(), 0u);
    log.clear();
    /* The library connects on its own; only the interface's connection is refused an address. */
    EXPECT_FALSE(mdns_sd_dbus_setup());
    // The lower layer logs the cause first, then the interface logs that it could not be set up.
    // The listener count below shows that the failed attempt left none registered.
    EXPECT_EQ(log.plugin_lines(),
              (std::vector<LogLine>{{ERR, "[MDNS-SD] Could not get address for the system bus for com.vesk.MDNSSD: no address"},
                                    {ERR, "[MDNS-SD] Could not set up the D-Bus interface in \"com.vesk.MDNSSD\""}}));
    EXPECT_EQ(fm::listener_count(), 0u);
}

/* The authorisation library on its own */

TEST_F(Service, perm_reports_an_unreachable_authority_and_an_uninitialised_library)
{
    // Each check gets its own error variable, since GLib does not allow a set error to be
    // overwritten. False with an error means that the question could not be answered, here because
    // perm_init() has not run.
    g_autoptr(GError) before = nullptr;
    EXPECT_FALSE(perm_check_auth(":1.1", "com.vesk.mdnssd.Enable", &before));
    ASSERT_NE(before, nullptr);
    EXPECT_TRUE(g_error_matches(before, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED));

    // The library is started directly and no service is set up, so the results below come from it
    // alone.
    ASSERT_TRUE(perm_init(nullptr));
    allow_all();
    const char *me = g_dbus_connection_get_unique_name(client.get());
    g_autoptr(GError) allowed = nullptr;
    EXPECT_TRUE(perm_check_auth(me, "com.vesk.mdnssd.Enable", &allowed));
    EXPECT_EQ(allowed, nullptr);
    g_autoptr(GError) no_sender = nullptr;
    // A missing sender ends in a refusal with an error, even though the action itself is allowed
    // at this point.
    EXPECT_FALSE(perm_check_auth(nullptr, "com.vesk.mdnssd.Enable", &no_sender));
    EXPECT_NE(no_sender, nullptr);

    // The bus keeps running and only the authority leaves it, so the bus itself answers that
    // nobody owns the name. The check must then deny, although the same question was granted a
    // moment ago.
    polkit.stop();
    g_autoptr(GError) gone = nullptr;
    EXPECT_FALSE(perm_check_auth(me, "com.vesk.mdnssd.Enable", &gone));
    ASSERT_NE(gone, nullptr);
    EXPECT_TRUE(g_error_matches(gone, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) << gone->message;
    // GDBus puts a "GDBus.Error:" prefix and the error name in front of remote messages. The
    // library has to strip that, while the error code checked above stays intact.
    EXPECT_EQ(std::string(gone->message).find("GDBus.Error:"), std::string::npos);
    EXPECT_TRUE(perm_release());
    EXPECT_TRUE(perm_release()) << "releasing twice is harmless";
}
