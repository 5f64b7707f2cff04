/* The development host driving the built plug-in, on a private system bus. */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <tuple>

#include "emulator.h"
#include "host_process.h"
#include "log_capture.h"
#include "private_bus.h"
#include "service_plugin.h"

using namespace mdns_sd::test;

namespace {

const std::string PLUGIN = build_path("lib/libnetservices_mdns_sd.so");

void prepare_device_dirs()
{
    // The configuration directory is created empty, but of the run directory only the parent is:
    // the directory itself does not exist when the host starts.
    std::string cmd = std::string("rm -rf '") + MDNS_SD_CONFIG_DIR + "' '" + MDNS_SD_RUN_DIR + "' && mkdir -p '" +
                      MDNS_SD_CONFIG_DIR + "' \"$(dirname '" + MDNS_SD_RUN_DIR + "')\" && chmod 0755 '" +
                      MDNS_SD_CONFIG_DIR + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

} // namespace

struct BadArgs {
    // Also becomes the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *label;
    std::vector<std::string> args;
    const char *message_part;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing case
// instead of the struct's raw bytes.
void PrintTo(const BadArgs &c, std::ostream *os)
{
    *os << c.label;
}

class HostArguments : public ::testing::TestWithParam<BadArgs> {};

TEST_P(HostArguments, refuses_with_one_line_and_status_2)
{
    // This test sets up no bus or device directories, so the refusal has to come from the
    // arguments alone.
    HostProcess host;
    ASSERT_TRUE(host.start(GetParam().args, nullptr));
    EXPECT_EQ(host.wait_exit(), 2);
    // Exactly one line: a usage text or a second message after the error would fail here.
    ASSERT_EQ(host.err_lines().size(), 1u) << host.err_text();
    EXPECT_NE(host.err_lines()[0].find(GetParam().message_part), std::string::npos) << host.err_lines()[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostArguments,
    ::testing::Values(BadArgs{"no_plugin", {}, "no plug-in given"},
                      BadArgs{"unknown_option", {"--fast", PLUGIN}, "unknown option --fast"},
                      BadArgs{"two_plugins", {PLUGIN, PLUGIN}, "more than one plug-in"},
                      BadArgs{"missing_file", {"/nonexistent/plugin.so"}, "no such file: /nonexistent/plugin.so"},
                      BadArgs{"not_a_library", {source_path("CMakeLists.txt")}, "cannot load plug-in"},
                      BadArgs{"no_entry_point", {build_path("lib/libfilekit.so")}, "has no create_plugin entry point"},
                      BadArgs{"unknown_context", {"--context", "shared", PLUGIN}, "--context needs default, own or"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(Host, help_describes_the_usage)
{
    std::string out;
    ASSERT_EQ(run_command(target_command({build_path("bin/netservices-host"), "--help"}), &out, nullptr), 0);
    for (const char *part : {"--dbus-first", "SIGHUP", "SIGTERM", "ready", "--context own", "--context other-thread"})
        EXPECT_NE(out.find(part), std::string::npos) << part;
}

TEST(Host, loads_the_plugin_and_stops_cleanly_on_sigterm)
{
    prepare_device_dirs();
    PrivateBus bus;
    ASSERT_TRUE(bus.start(nullptr));
    HostProcess host;
    ASSERT_TRUE(host.start({PLUGIN}, nullptr));
    EXPECT_TRUE(host.wait_for_line("info: [MDNS-SD] Loading plugin ")) << host.err_text();
    EXPECT_TRUE(host.wait_for_line("ready", true)) << host.err_text();
    // Sent only after "ready", so this covers stopping a running plug-in, not one still being set
    // up.
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0) << host.err_text();
}

TEST(Host, teardown_and_cleanup_without_setup_are_safe)
{
    // Created before the library is loaded, so that it catches the line logged by create_plugin.
    // The comparison at the end is with the whole list: teardown and cleanup must not log anything
    // of their own.
    LogCapture log;
    // RTLD_NOW makes an unresolved symbol fail here, with a reason from dlerror(), rather than at
    // the first call. RTLD_LOCAL keeps the plug-in's symbols out of later lookups by other
    // libraries.
    void *handle = dlopen(PLUGIN.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto create = reinterpret_cast<ServicePluginCreateFunc>(dlsym(handle, "create_plugin"));
    ASSERT_NE(create, nullptr);
    ServicePlugin plugin{};
    create(&plugin);
    // Setup is deliberately left out: both calls have to cope with a module that holds no bus
    // connection or names yet.
    plugin.teardown();
    plugin.cleanup();
    EXPECT_FALSE(plugin.is_ready());
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{{INFO, "[MDNS-SD] Loading plugin "}}));
    dlclose(handle);
}

class HostContext : public ::testing::TestWithParam<const char *> {};

/* Whichever context the host runs the plug-in on, the plug-in serves from it, reloads and ends
 * when the host says so. */
TEST_P(HostContext, plugin_serves_reloads_and_stops_on_that_context)
{
    prepare_device_dirs();
    PrivateBus bus;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(bus.start(&error)) << error->message;
    g_autoptr(GDBusConnection) client = bus.connect(&error);
    ASSERT_NE(client, nullptr) << error->message;
    HostProcess host;
    ASSERT_TRUE(host.start({"--context", GetParam(), PLUGIN}, nullptr));
    ASSERT_TRUE(host.wait_for_line("ready", true, 15000)) << host.err_text();
    // Reading a property needs an answer from the plug-in's own handlers, so a reply shows that
    // the chosen context is being run. Both names are asked, as each interface is served under its
    // own. The blocking call is fine because the plug-in lives in another process.
    for (const auto &[name, path, iface] : {std::tuple{"com.vesk.MDNSSD", "/com/vesk/MDNSSD", "com.vesk.MDNSSD"},
                                            std::tuple{"com.vesk.MDNSSD.Legacy", "/com/vesk/MDNSSD/Legacy",
                                                       "com.vesk.Configuration.Legacy"}}) {
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            client, name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, "Enabled"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        EXPECT_NE(reply, nullptr) << name << ": " << (error ? error->message : "");
        // GLib requires the error to be null on entry, so a failure for the first name must be
        // cleared before the second call.
        g_clear_error(&error);
    }
    host.signal(SIGHUP);
    // Waiting for the line keeps the two signals in order: the reload has begun before the host is
    // told to end.
    EXPECT_TRUE(host.wait_for_line("reloading", true)) << host.err_text();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0) << host.err_text();
}

INSTANTIATE_TEST_SUITE_P(Modes, HostContext, ::testing::Values("default", "own", "other-thread"),
                         [](const auto &info) {
                             std::string name = info.param;
                             // GoogleTest does not accept a hyphen in a test name, so
                             // "other-thread" becomes "other_thread".
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });
