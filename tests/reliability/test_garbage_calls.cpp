/* Hundreds of malformed, unknown and random calls on both interfaces of the plug-in under the
 * host: every call is answered, the plug-in keeps serving, and the configuration file changes
 * only through valid changes. */
#include <gtest/gtest.h>
#include <signal.h>

#include <random>

#include "host_process.h"
#include "rel_device.h"

using namespace mdns_sd::test;

namespace {

// The refusing case compares the whole file with this text at the end, so it has to be exactly
// what the test starts from, down to the last newline.
const std::string CONFIG_TEXT = "Enabled=yes\nFriendlyName=Hall camera\n";
constexpr int CALLS = 400;

// One bus interface to aim at. make_call takes a property with pick(2), so each target needs at
// least two entries in properties, and methods must not be empty.
struct Target {
    const char *name;
    const char *path;
    const char *iface;
    std::vector<const char *> methods;
    std::vector<const char *> properties;
};

// make_call picks between these with pick(2) and tells them apart by the number of methods: more
// than one means the interface that has SetFriendlyName. Adding a target or a legacy method means
// changing those choices too.
const Target TARGETS[] = {
    {CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, {"Enable", "Disable", "SetFriendlyName"}, {"Enabled", "FriendlyName"}},
    {LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, {"Sync"}, {"Enabled", "FriendlyName"}},
};

/* Types for values made from random bytes; GDBus puts each into its normal form. */
constexpr const char *VALUE_TYPES[] = {"s",  "ay", "b",     "i",    "u",    "(s)",  "(ay)", "(b)",  "a{sv}",
                                       "as", "v",  "(ssv)", "(ss)", "(uu)", "a(sv)", "o",   "g",    "(sa{sv}as)",
                                       "()", "d",  "x",     "a{ss}", "(sv)", "ay",  "ay",   "s",    "(s)"};

class Garbage {
public:
    // All choices come from this one generator, so the same seed and the same order of draws give
    // the same calls. An extra draw anywhere shifts everything after it.
    explicit Garbage(unsigned seed) : random_(seed) {}

    // Gives an index from 0 to n - 1. n must be at least 1, because n - 1 wraps round to the
    // largest size_t when n is 0.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
    // pick(100) gives 0 to 99, so chance(70) holds for the 70 values 0 to 69, chance(0) for none
    // and chance(100) for all.
    bool chance(int percent) { return int(pick(100)) < percent; }

    // The length is drawn first and may be 0 or max itself, hence max + 1. The bytes may include
    // zeros, which matters to callers that pass the result on as a C string.
    std::string bytes(size_t max)
    {
        std::string s(pick(max + 1), '\0');
        for (auto &c : s)
            c = char(pick(256));
        return s;
    }

    /* Valid UTF-8 (D-Bus strings must be), with control characters and odd code points. */
    std::string text(size_t max)
    {
        std::string raw = bytes(max);
        // Each invalid byte is replaced by U+FFFD, which takes three bytes, so the result can be
        // longer than max: 80 stray bytes can grow to 240.
        g_autofree gchar *valid = g_utf8_make_valid(raw.c_str(), gssize(raw.size()));
        std::string s = valid;
        s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
        return s;
    }

    // Makes a name of 1 to 20 characters. The first is a letter because a D-Bus member name may
    // not start with a digit; an ill-formed name would fail before it reached the plug-in.
    std::string member()
    {
        static const char ALNUM[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
        std::string s(1, "EeSsGgXx"[pick(8)]);
        // sizeof counts the closing NUL of ALNUM, so one is taken off to keep it out of the name.
        for (size_t i = pick(20); i > 0; i--)
            s += ALNUM[pick(sizeof ALNUM - 1)];
        return s;
    }

    GVariant *value()
    {
        // A type listed several times is drawn more often: "ay" stands three times among 27
        // entries, so it comes up about once in nine draws.
        const char *type = VALUE_TYPES[pick(G_N_ELEMENTS(VALUE_TYPES))];
        std::string data = bytes(48);
        // The variant refers to these bytes without copying them, so it gets a heap copy of its
        // own, released by g_free. The local string would be gone once the method returns.
        gpointer copy = g_memdup2(data.data(), data.size());
        // FALSE marks the bytes as possibly not in normal form, so GLib checks them as it reads.
        // Bytes that don't fit the type become its default: an "i" needs exactly four bytes, and
        // any other length reads as 0.
        g_autoptr(GVariant) raw = g_variant_ref_sink(
            g_variant_new_from_data(G_VARIANT_TYPE(type), copy, data.size(), FALSE, g_free, copy));
        /* new_from_data keeps the bytes; the normal form is what a sender would send. */
        return g_variant_get_normal_form(raw);
    }

    /* Any value as a parameter tuple. */
    GVariant *tuple()
    {
        // The body of a D-Bus call must be a tuple. A value of type "(ss)" goes out as it is,
        // while one of type "s" is wrapped to "(s)".
        g_autoptr(GVariant) v = value();
        if (g_variant_is_of_type(v, G_VARIANT_TYPE_TUPLE))
            return g_variant_ref(v);
        return g_variant_new_tuple(&v, 1);
    }

private:
    std::mt19937 random_;
};

struct Call {
    std::string dest, path, iface, method;
    GVariant *params; /* floating or owned; the caller takes it over */
};

/* One garbage call; @allow_sync lets the legacy Sync through now and then. */
Call make_call(Garbage &g, bool allow_sync)
{
    const Target &t = TARGETS[g.pick(2)];
    // Starts as a call to the target's own address with no arguments; the cases below change only
    // what they need. Null params are sent as an empty body.
    Call c{t.name, t.path, t.iface, "", nullptr};
    const char *props = "org.freedesktop.DBus.Properties";
    switch (g.pick(10)) {
    case 0: /* unknown member */
        c.method = g.member();
        c.params = g.chance(50) ? g.tuple() : nullptr;
        break;
    case 1: /* known method, arbitrary arguments */
        c.method = t.methods[g.pick(t.methods.size())];
        c.params = g.tuple();
        // Without allow_sync the name is turned into an unknown one, so that the refusing case can
        // demand that no change at all is accepted.
        if (c.method == "Sync" && !allow_sync)
            c.method = "Synch";
        break;
    case 2: /* unknown interface or object */
        // The method is a real one, so the wrong interface or the wrong object path is the sole
        // reason for refusal. It goes out without arguments.
        c.method = t.methods[0];
        if (g.chance(50))
            c.iface = "com.vesk." + g.member();
        else
            c.path = std::string(t.path) + "/" + g.member();
        break;
    case 3: /* a friendly name of random text */
        // The legacy target has a single method and no SetFriendlyName, so there the name is
        // written as a property.
        if (t.methods.size() > 1) {
            c.method = "SetFriendlyName";
            c.params = g_variant_new("(s)", g.text(80).c_str());
        } else {
            c.iface = props;
            c.method = "Set";
            std::string raw = g.bytes(80);
            // The bytestring ends at the first zero byte of raw, so the name sent is often shorter
            // than the bytes drawn. The other bytes stay as they are and need not be UTF-8, which
            // an "ay" allows and an "s" does not.
            c.params = g_variant_new("(ssv)", t.iface, "FriendlyName", g_variant_new_bytestring(raw.c_str()));
        }
        break;
    case 4: /* property read, any names */
        c.iface = props;
        c.method = "Get";
        c.params = g_variant_new("(ss)", g.chance(50) ? t.iface : g.text(30).c_str(),
                                 g.chance(50) ? t.properties[g.pick(2)] : g.text(30).c_str());
        break;
    case 5: /* property write, any value, known or unknown property */
        c.iface = props;
        c.method = "Set";
        c.params = g_variant_new("(ssv)", g.chance(80) ? t.iface : g.text(30).c_str(),
                                 g.chance(70) ? t.properties[g.pick(2)] : g.member().c_str(), g.value());
        break;
    case 6: /* property write of the right type */
        c.iface = props;
        c.method = "Set";
        c.params = g.chance(50) ? g_variant_new("(ssv)", t.iface, "Enabled", g_variant_new_boolean(g.chance(50)))
                                : g_variant_new("(ssv)", t.iface, "FriendlyName",
                                                g_variant_new_bytestring(g.text(70).c_str()));
        break;
    case 7: /* Properties and other standard interfaces with arbitrary arguments */
        c.iface = g.chance(70) ? props : "org.freedesktop.DBus.Introspectable";
        // The method is drawn apart from the interface, so Introspect may be sent to Properties
        // and Get to Introspectable. Frob belongs to neither.
        c.method = std::vector<const char *>{"Get", "Set", "GetAll", "Introspect", "Frob"}[g.pick(5)];
        c.params = g.chance(80) ? g.tuple() : nullptr;
        break;
    case 8:
        c.iface = props;
        c.method = "GetAll";
        c.params = g_variant_new("(s)", g.chance(50) ? t.iface : g.text(30).c_str());
        break;
    // pick(10) gives 0 to 9 and the cases above take 0 to 8, so this is reached for 9.
    default: /* a control method with no or wrong arguments */
        c.method = t.methods[g.pick(t.methods.size())];
        if (c.method == "Sync" && !allow_sync)
            c.method = g.member();
        c.params = g.chance(50) ? g_variant_new("(i)", gint32(g.pick(1000))) : nullptr;
        break;
    }
    if (c.iface.empty())
        c.iface = t.iface;
    return c;
}

// Writes the values the plug-in reports in the layout of the configuration file: true and "Porch"
// give "Enabled=yes", then "FriendlyName=Porch", each with a newline. Without both answers it
// returns a text that can't match a file in that layout, so the comparison fails.
std::string render_config(const SimDevice &device)
{
    g_autoptr(GVariant) enabled = device.get_property(false, "Enabled", nullptr);
    g_autoptr(GVariant) name = device.get_property(false, "FriendlyName", nullptr);
    if (!enabled || !name)
        return "<no reply>";
    return std::string("Enabled=") + (g_variant_get_boolean(enabled) ? "yes" : "no") +
           "\nFriendlyName=" + g_variant_get_string(name, nullptr) + "\n";
}

struct GarbageCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char *label;
    bool valid_changes; /* control methods authorised and legacy Sync sent now and then */
};

// GoogleTest finds this by its name and prints the label instead of the raw bytes of the struct.
void PrintTo(const GarbageCase &c, std::ostream *os)
{
    *os << c.label;
}

} // namespace

class GarbageCalls : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(GarbageCalls, plugin_answers_every_call_and_keeps_serving_and_the_file_consistent)
{
    ASSERT_TRUE(prepare_device_files(&CONFIG_TEXT));
    SimDevice device;
    ASSERT_TRUE(device.start());
    if (!GetParam().valid_changes) {
        // "^as" reads a null-terminated array, so this sends an empty list of allowed actions.
        const char *const none[] = {nullptr};
        g_autoptr(GVariant) r = device.polkit()->mock_call("/org/freedesktop/PolicyKit1/Authority", "SetAllowed",
                                                           g_variant_new("(^as)", none), nullptr);
        ASSERT_NE(r, nullptr);
    }
    HostProcess host;
    ASSERT_TRUE(host.start({plugin_path()}, nullptr));
    ASSERT_TRUE(host.wait_for_line("ready", true)) << host.err_text();

    const unsigned seed = std::random_device{}();
    // The property is a signed int, so a seed above 2147483647 is recorded as a negative number:
    // 4294967295 shows as -1. The failure messages print the unsigned value.
    RecordProperty("seed", int(seed));
    Garbage g(seed);
    int changes_accepted = 0;
    for (int i = 0; i < CALLS; i++) {
        Call c = make_call(g, GetParam().valid_changes);
        auto params = mdns_sd::take_variant(c.params);
        // Printed before the call so that a failure message can show what was sent.
        g_autofree gchar *shown = params ? g_variant_print(params.get(), TRUE) : g_strdup("()");
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = device.call(c.dest.c_str(), c.path.c_str(), c.iface.c_str(), c.method.c_str(),
                                                params.get(), &error, 10000);
        /* Refusals are expected; silence or a dropped connection is not. */
        ASSERT_FALSE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
            << "seed " << seed << ", call " << i << ": " << c.path << " " << c.iface << "." << c.method << shown;
        // A bus daemon drops a client that sends an invalid message, so this also guards the
        // generator: names and strings must stay well-formed for the calls to reach the plug-in.
        ASSERT_FALSE(g_dbus_connection_is_closed(device.client())) << "seed " << seed << ", call " << i;
        // These two errors come from the bus and not from the plug-in: the name has no owner, or
        // its owner left before answering.
        ASSERT_FALSE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
            << "seed " << seed << ", call " << i << ": " << c.iface << "." << c.method << shown << ": "
            << error->message << "\n" << host.err_text();
        EXPECT_TRUE((reply == nullptr) != (error == nullptr)) << "seed " << seed << ", call " << i;
        // Counts accepted calls by method name, whether or not a value really changed. Accepted
        // property writes are not counted; the comparison of the file at the end covers them.
        if (!error && (c.method == "Enable" || c.method == "Disable" || c.method == "SetFriendlyName" ||
                       c.method == "Sync"))
            changes_accepted++;
    }
    /* The refusing case must refuse every change; the other must have made some. */
    if (GetParam().valid_changes)
        EXPECT_GT(changes_accepted, 0) << "seed " << seed;
    else
        EXPECT_EQ(changes_accepted, 0) << "seed " << seed;

    /* Still serving, on both interfaces. */
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) legacy_name = device.get_property(true, "FriendlyName", &error);
    ASSERT_NE(legacy_name, nullptr) << error->message;
    const std::string config = render_config(device);
    if (GetParam().valid_changes)
        EXPECT_EQ(read_file(config_file()), config) << "seed " << seed;
    else
        EXPECT_EQ(read_file(config_file()), CONFIG_TEXT) << "seed " << seed;
    // -1 means the host is still running. This has to be checked before SIGTERM, or an earlier
    // exit could pass for the requested one.
    EXPECT_EQ(host.wait_exit(0), -1) << host.err_text();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0) << host.err_text();
    // Ordinary warnings are allowed, as refusals may log them. The last prefix also matches
    // domains such as GLib-GIO, where misuse of the library would show.
    for (const auto &l : host.err_lines())
        EXPECT_TRUE(l.rfind("critical: ", 0) != 0 && l.rfind("fatal: ", 0) != 0 && l.rfind("warning: GLib", 0) != 0)
            << "seed " << seed << ": " << l;
}

INSTANTIATE_TEST_SUITE_P(Cases, GarbageCalls,
                         ::testing::Values(GarbageCase{"refused_and_unsynced", false},
                                           GarbageCase{"with_valid_changes", true}),
                         [](const auto &info) { return std::string(info.param.label); });
