/* The built plug-in under the development host while the system around it fails: the bus
 * daemon dies, peers are missing or never answer, the configuration directory cannot be
 * written. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "host_process.h"
#include "rel_device.h"

using namespace mdns_sd::test;

namespace {

/* Lines the host printed for messages of the plug-in at the error level. */
std::vector<std::string> error_lines(const HostProcess &host)
{
    std::vector<std::string> found;
    for (const auto &l : host.err_lines())
        if (l.rfind("error: ", 0) == 0)
            found.push_back(l.substr(7));
    return found;
}

/* GLib reports its own faults (failed checks, bad values) at these levels. */
std::vector<std::string> glib_complaints(const HostProcess &host)
{
    std::vector<std::string> found;
    for (const auto &l : host.err_lines())
        if (l.rfind("critical: ", 0) == 0 || l.rfind("fatal: ", 0) == 0 || l.rfind("warning: GLib", 0) == 0)
            found.push_back(l);
    return found;
}

size_t count_starting(const std::vector<std::string> &lines, const std::string &prefix)
{
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
}

std::string string_property(const SimDevice &device, bool legacy, const char *name)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) value = device.get_property(legacy, name, &error);
    if (!value)
        return std::string("<error: ") + error->message + ">";
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        return g_variant_get_string(value, nullptr);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING))
        return g_variant_get_bytestring(value);
    g_autofree gchar *text = g_variant_print(value, FALSE);
    return text;
}

const std::string CONFIG_TEXT = "Enabled=yes\nFriendlyName=Hall camera\n";

} // namespace

namespace {

struct BusLoss {
    const char *label;
    bool streamer_wait_pending;
};

void PrintTo(const BusLoss &c, std::ostream *os)
{
    *os << c.label;
}

/* An activatable streaming service that never claims its name: it holds a connection to the
 * bus until the bus goes, so the plug-in's wait for it stays pending and nothing outlives it. */
const char *NEVER_STARTING_STREAMER =
    "/usr/bin/python3 -c \"import os, socket; s = socket.socket(socket.AF_UNIX); "
    "s.connect(os.environ['DBUS_STARTER_ADDRESS'].split(',')[0].split('=', 1)[1]); s.recv(1)\"";

} // namespace

class BusDaemonKilled : public ::testing::TestWithParam<BusLoss> {};

TEST_P(BusDaemonKilled, host_stays_up_not_ready_and_stops_cleanly_on_sigterm)
{
    ASSERT_TRUE(prepare_device_files(&CONFIG_TEXT));
    SimDevice device(PeerSet{true, true, true, true,
                             GetParam().streamer_wait_pending ? StreamerKind::ABSENT : StreamerKind::ACTIVATABLE});
    ASSERT_TRUE(device.start());
    if (GetParam().streamer_wait_pending)
        device.bus().add_activatable(STREAMER_BUS_NAME, NEVER_STARTING_STREAMER);
    HostProcess host;
    ASSERT_TRUE(host.start({plugin_path()}, nullptr));
    ASSERT_TRUE(host.wait_for_line("ready", true)) << host.err_text();
    EXPECT_EQ(string_property(device, false, "FriendlyName"), "Hall camera");
    /* The end of the wait for the streaming service writes the services file and starts the
     * responder; a short settle lets that completion return before the bus goes. */
    const std::string services = run_dir() + "/services.txt";
    if (!GetParam().streamer_wait_pending) {
        auto started = [&] {
            auto calls = device.peer(PKS_BUS_NAME)->call_summary(PKS_PATH);
            return std::find(calls.begin(), calls.end(), "StartService mdns-responder-posix") != calls.end();
        };
        for (int i = 0; i < 200 && !started(); i++)
            g_usleep(50000);
        ASSERT_TRUE(started()) << host.err_text();
        g_usleep(200000);
    }
    ASSERT_EQ(g_file_test(services.c_str(), G_FILE_TEST_EXISTS), !GetParam().streamer_wait_pending)
        << host.err_text();

    device.bus().stop(true);
    EXPECT_TRUE(host.wait_for_line("not ready", true)) << host.err_text();
    /* Losing the bus is no reason for the daemon to go: it must still be there to be stopped. */
    EXPECT_EQ(host.wait_exit(2000), -1) << "the host ended by itself after the bus went away:\n" << host.err_text();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0) << host.err_text();
    EXPECT_EQ(glib_complaints(host), std::vector<std::string>{}) << host.err_text();
}

INSTANTIATE_TEST_SUITE_P(Cases, BusDaemonKilled,
                         ::testing::Values(BusLoss{"steady_state", false}, BusLoss{"streamer_wait_pending", true}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(PeersAbsent, plugin_comes_up_logs_one_line_per_failure_and_serves)
{
    ASSERT_TRUE(prepare_device_files());
    SimDevice device(PeerSet{false, false, false, false, StreamerKind::ABSENT});
    ASSERT_TRUE(device.start());
    HostProcess host;
    ASSERT_TRUE(host.start({plugin_path()}, nullptr));
    ASSERT_TRUE(host.wait_for_line("ready", true)) << host.err_text();

    EXPECT_EQ(string_property(device, false, "FriendlyName"), "PRODUCT_SHORTNAME - 02F1D7CD0000");
    EXPECT_EQ(string_property(device, true, "FriendlyName"), "PRODUCT_SHORTNAME - 02F1D7CD0000");
    /* Without the authorisation service every control method is refused, quickly. */
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = device.call(CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, "Disable", nullptr, &error);
    EXPECT_EQ(reply, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) << (error ? error->message : "");
    /* The legacy interface needs no peer to change a setting. */
    g_autoptr(GVariant) set =
        device.call(LEGACY_NAME, LEGACY_PATH, "org.freedesktop.DBus.Properties", "Set",
                    g_variant_new("(ssv)", LEGACY_IFACE, "FriendlyName", g_variant_new_bytestring("Yard")), nullptr);
    EXPECT_NE(set, nullptr);
    g_autoptr(GVariant) sync = device.call(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "Sync", nullptr, nullptr);
    EXPECT_NE(sync, nullptr);
    EXPECT_EQ(string_property(device, false, "FriendlyName"), "Yard");
    EXPECT_EQ(read_file(config_file()), "Enabled=yes\nFriendlyName=Yard\n");

    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0) << host.err_text();

    /* One line for each call that failed: the name query at set-up; the category query and the
     * two starts at set-up and again at each reload (the first interface found, the rename),
     * since the category is still unknown and the starts have not happened. */
    const auto errors = error_lines(host);
    const size_t attempts = count_starting(errors, "[MDNS-SD] Unknown product category: ");
    EXPECT_GE(attempts, 2u) << host.err_text();
    struct Expected {
        const char *prefix;
        size_t count;
    } expected[] = {
        {"[MDNS-SD] Failed BasicDeviceInfo 'Get' call: ", 1},
        {"[MDNS-SD] Unknown product category: ", attempts},
        {"[MDNS-SD] Failed to start service 'mdnsd': ", attempts},
        {"[MDNS-SD] Failed to start service 'mdns-responder-posix': ", attempts},
    };
    size_t accounted = 0;
    for (const auto &e : expected) {
        EXPECT_EQ(count_starting(errors, e.prefix), e.count) << e.prefix << "\n" << host.err_text();
        accounted += count_starting(errors, e.prefix);
    }
    EXPECT_EQ(accounted, errors.size()) << "unexpected error lines:\n" << host.err_text();
    EXPECT_EQ(glib_complaints(host), std::vector<std::string>{}) << host.err_text();
}

namespace {

/* Owns a bus name and swallows every method call addressed to it, so callers wait for their
 * timeout. The filter runs on GDBus's worker thread: no main loop is needed. */
class SilentPeer {
public:
    bool start(const PrivateBus &bus, const char *name, GError **error)
    {
        connection_.reset(bus.connect(error));
        if (!connection_)
            return false;
        filter_id_ = g_dbus_connection_add_filter(connection_.get(), swallow, nullptr, nullptr);
        return own_name(connection_.get(), name, error);
    }
    ~SilentPeer()
    {
        if (connection_)
            g_dbus_connection_remove_filter(connection_.get(), filter_id_);
    }

private:
    static GDBusMessage *swallow(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer)
    {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }
    mdns_sd::ObjectPtr<GDBusConnection> connection_;
    guint filter_id_ = 0;
};

} // namespace

TEST(SilentPeer, device_information_that_never_answers_times_out_and_the_plugin_comes_up)
{
    /* A stored name leaves the category query as the one device information call at set-up (each
     * reload asks again while the category is unknown). */
    ASSERT_TRUE(prepare_device_files(&CONFIG_TEXT));
    SimDevice device(PeerSet{true, false, true, true, StreamerKind::ABSENT});
    ASSERT_TRUE(device.start());
    SilentPeer silent;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(silent.start(device.bus(), DEVICE_INFO_BUS_NAME, &error)) << (error ? error->message : "");

    HostProcess host;
    ASSERT_TRUE(host.start({plugin_path()}, nullptr));
    ASSERT_TRUE(host.wait_for_line("ready", true, 60000)) << host.err_text();
    EXPECT_EQ(string_property(device, false, "FriendlyName"), "Hall camera");
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0) << host.err_text();
    /* Asked at set-up and again by each reload while unknown; every ask times out. */
    const auto errors = error_lines(host);
    ASSERT_GE(errors.size(), 1u) << host.err_text();
    for (const auto &line : errors) {
        EXPECT_EQ(line.rfind("[MDNS-SD] Unknown product category: ", 0), 0u) << line;
        EXPECT_NE(line.find("Timeout was reached"), std::string::npos) << line;
    }
}

namespace {

/* What the child does to the configuration directory in its own mount namespace before it
 * runs the host: a tiny tmpfs over it holding the old file, then read-only or full. Runs
 * between fork and exec, so only plain system calls; any failure ends the child with 99. */
struct MountPlan {
    const char *dir;
    const char *file;
    const char *filler;
    const char *text;
    size_t text_length;
    bool read_only;
};

void write_or_die(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n <= 0)
            _exit(99);
        data += n;
        length -= size_t(n);
    }
}

void prepare_config_mount(gpointer data)
{
    const auto *plan = static_cast<const MountPlan *>(data);
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", plan->dir, "tmpfs", 0, "size=16k,mode=0755") != 0)
        _exit(99);
    int fd = open(plan->file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || fchmod(fd, 0644) != 0)
        _exit(99);
    write_or_die(fd, plan->text, plan->text_length);
    close(fd);
    if (plan->read_only) {
        if (mount("tmpfs", plan->dir, nullptr, MS_REMOUNT | MS_RDONLY, "size=16k,mode=0755") != 0)
            _exit(99);
        return;
    }
    fd = open(plan->filler, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        _exit(99);
    static const char block[512] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    close(fd);
}

struct ConfigFault {
    const char *label;
    bool read_only;
};

void PrintTo(const ConfigFault &c, std::ostream *os)
{
    *os << c.label;
}

} // namespace

namespace {

/* Counts PropertiesChanged on both objects as the management client receives them. */
class ChangeCounter {
public:
    explicit ChangeCounter(GDBusConnection *client) : client_(client)
    {
        id_ = g_dbus_connection_signal_subscribe(client, nullptr, "org.freedesktop.DBus.Properties",
                                                 "PropertiesChanged", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                 on_signal, this, nullptr);
    }
    ~ChangeCounter() { g_dbus_connection_signal_unsubscribe(client_, id_); }
    /* Lets signals already on their way arrive, then counts. */
    int settle_and_count()
    {
        run_until([] { return false; }, 300);
        return count_;
    }

private:
    static void on_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *,
                          gpointer data)
    {
        static_cast<ChangeCounter *>(data)->count_++;
    }
    GDBusConnection *client_;
    guint id_ = 0;
    int count_ = 0;
};

std::string remote_message(const GError *error)
{
    if (!error)
        return "<no error>";
    g_autoptr(GError) copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    return copy->message;
}

} // namespace

class ConfigDirFault : public ::testing::TestWithParam<ConfigFault> {};

TEST_P(ConfigDirFault, change_fails_and_nothing_changes_neither_setting_files_responder_nor_properties)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace over the configuration directory";
    ASSERT_TRUE(prepare_device_files());
    SimDevice device;
    ASSERT_TRUE(device.start());

    const std::string dir = config_dir(), file = config_file(), filler = config_dir() + "/filler";
    MountPlan plan{dir.c_str(), file.c_str(), filler.c_str(), CONFIG_TEXT.c_str(), CONFIG_TEXT.size(),
                   GetParam().read_only};
    HostProcess host;
    ASSERT_TRUE(host.start({plugin_path()}, nullptr, prepare_config_mount, &plan));
    ASSERT_TRUE(host.wait_for_line("ready", true)) << "exit " << host.wait_exit(0) << "\n" << host.err_text();
    EXPECT_EQ(string_property(device, false, "FriendlyName"), "Hall camera");
    /* The responder starts once the streaming service is there; changes are compared after that. */
    const std::string services = run_dir() + "/services.txt";
    auto started = [&] {
        auto calls = device.peer(PKS_BUS_NAME)->call_summary(PKS_PATH);
        return std::find(calls.begin(), calls.end(), "StartService mdns-responder-posix") != calls.end();
    };
    ASSERT_TRUE(run_until(started, 10000)) << host.err_text();
    const auto responder_before = device.peer(PKS_BUS_NAME)->call_summary(PKS_PATH);
    const std::string services_before = read_file(services);
    ChangeCounter changes(device.client());

    struct Change {
        const char *method;
        GVariant *(*params)();
        const char *message_prefix;
    } const changes_asked[] = {
        {"SetFriendlyName", [] { return g_variant_new("(s)", "Porch"); },
         "Failed setting friendly name: Failed to store config file: "},
        {"Disable", [] { return static_cast<GVariant *>(nullptr); }, "Unable to disable mDNS-SD: Failed to store config file: "},
    };
    for (const auto &c : changes_asked) {
        SCOPED_TRACE(c.method);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = device.call(CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, c.method, c.params(), &error);
        EXPECT_EQ(reply, nullptr);
        EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED)) << remote_message(error);
        EXPECT_EQ(remote_message(error).rfind(c.message_prefix, 0), 0u) << remote_message(error);
    }
    /* The legacy interface: the staged name stays staged, and Sync says so. */
    g_autoptr(GVariant) set =
        device.call(LEGACY_NAME, LEGACY_PATH, "org.freedesktop.DBus.Properties", "Set",
                    g_variant_new("(ssv)", LEGACY_IFACE, "FriendlyName", g_variant_new_bytestring("Yard")), nullptr);
    EXPECT_NE(set, nullptr);
    g_autoptr(GError) sync_error = nullptr;
    g_autoptr(GVariant) sync = device.call(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "Sync", nullptr, &sync_error);
    EXPECT_EQ(sync, nullptr);
    EXPECT_TRUE(g_error_matches(sync_error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED)) << remote_message(sync_error);
    EXPECT_EQ(remote_message(sync_error).rfind("Not stored, still staged: FriendlyName: Failed to store config file: ", 0),
              0u)
        << remote_message(sync_error);
    EXPECT_EQ(string_property(device, true, "FriendlyName"), "Yard") << "still staged";

    EXPECT_EQ(string_property(device, false, "FriendlyName"), "Hall camera");
    EXPECT_EQ(string_property(device, false, "Enabled"), "true");
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) legacy_enabled = device.get_property(true, "Enabled", &error);
    ASSERT_NE(legacy_enabled, nullptr) << error->message;
    EXPECT_TRUE(g_variant_get_boolean(legacy_enabled));
    EXPECT_EQ(changes.settle_and_count(), 0) << "no PropertiesChanged for a change that was not made";
    EXPECT_EQ(device.peer(PKS_BUS_NAME)->call_summary(PKS_PATH), responder_before);
    EXPECT_EQ(read_file(services), services_before);
    /* The file as the host sees it, through its own mount namespace. */
    const std::string seen = "/proc/" + std::to_string(host.pid()) + "/root" + file;
    EXPECT_EQ(read_file(seen), CONFIG_TEXT);

    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0) << host.err_text();
    /* Set-up with every peer present logs no error: each failed write logs one line, and the
     * failed Sync one more. */
    const auto errors = error_lines(host);
    ASSERT_EQ(errors.size(), 4u) << host.err_text();
    EXPECT_EQ(count_starting(errors, "[MDNS-SD] Failed to store config file: "), 3u) << host.err_text();
    EXPECT_EQ(count_starting(errors, "[MDNS-SD] Failed to sync legacy property FriendlyName: Failed to store config file: "),
              1u)
        << host.err_text();
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigDirFault,
                         ::testing::Values(ConfigFault{"read_only", true}, ConfigFault{"full", false}),
                         [](const auto &info) { return std::string(info.param.label); });

namespace {

/* Stops @peer and waits until the bus has let go of its name. */
::testing::AssertionResult stop_peer(SimDevice &device, FakePeer &peer)
{
    peer.stop();
    for (int i = 0; i < 200; i++) {
        if (!name_has_owner(device.client(), peer.bus_name().c_str()))
            return ::testing::AssertionSuccess();
        g_usleep(50000);
    }
    return ::testing::AssertionFailure() << peer.bus_name() << " is still owned";
}

bool wait_for(const std::function<bool()> &done, int timeout_ms = 10000)
{
    for (int waited = 0; !done(); waited += 50) {
        if (waited >= timeout_ms)
            return false;
        g_usleep(50000);
    }
    return true;
}

struct SetupFault {
    const char *label;
    bool dbus_first;
    bool run_dir_symlink; /* else a directory of mode 0700 */
};

void PrintTo(const SetupFault &c, std::ostream *os)
{
    *os << c.label;
}

} // namespace

TEST(ServiceControlOutage, enable_while_it_is_away_starts_the_responder_once_it_is_back)
{
    const std::string disabled = "Enabled=no\nFriendlyName=Hall camera\n";
    ASSERT_TRUE(prepare_device_files(&disabled));
    SimDevice device(PeerSet{true, true, true, true, StreamerKind::ABSENT});
    ASSERT_TRUE(device.start());
    FakePeer *pks = device.peer(PKS_BUS_NAME);
    ASSERT_NE(pks, nullptr);
    HostProcess host;
    ASSERT_TRUE(host.start({plugin_path()}, nullptr));
    ASSERT_TRUE(host.wait_for_line("ready", true)) << host.err_text();
    const std::vector<std::string> stop = {"StopService mdns-responder-posix", "StopService mdnsd"};
    ASSERT_TRUE(wait_for([&] { return pks->call_summary(PKS_PATH) == stop; })) << host.err_text();

    ASSERT_TRUE(stop_peer(device, *pks));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = device.call(CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, "Enable", nullptr, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    EXPECT_EQ(string_property(device, false, "Enabled"), "true");
    const std::string absent = "PolicyKitSystem StartService error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: "
                               "The name com.vesk.PolicyKitSystem was not provided by any .service files";
    ASSERT_TRUE(host.wait_for_line("error: [MDNS-SD] Failed to start service 'mdns-responder-posix': " + absent))
        << host.err_text();
    EXPECT_EQ(count_starting(error_lines(host), "[MDNS-SD] Failed to start service 'mdnsd': " + absent), 1u)
        << host.err_text();

    /* Back on the bus, with an empty call record: the starts come with no further client call. */
    ASSERT_TRUE(pks->start(&error)) << error->message;
    const std::vector<std::string> start = {"StartService mdnsd", "StartService mdns-responder-posix"};
    EXPECT_TRUE(wait_for([&] { return pks->call_summary(PKS_PATH) == start; })) << host.err_text();
    g_usleep(200000);
    EXPECT_EQ(pks->call_summary(PKS_PATH), start);

    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0) << host.err_text();
    EXPECT_EQ(glib_complaints(host), std::vector<std::string>{}) << host.err_text();
}

TEST(DeviceInfoAbsentAtFirstStart, name_and_device_type_follow_once_it_is_there)
{
    ASSERT_TRUE(prepare_device_files());
    SimDevice device(PeerSet{true, true, true, true, StreamerKind::ABSENT});
    ASSERT_TRUE(device.start());
    FakePeer *device_info = device.peer(DEVICE_INFO_BUS_NAME);
    ASSERT_NE(device_info, nullptr);
    ASSERT_TRUE(stop_peer(device, *device_info));
    const std::string services = run_dir() + "/services.txt";
    const std::string fallback = "PRODUCT_SHORTNAME - 02F1D7CD0000";
    {
        HostProcess host;
        ASSERT_TRUE(host.start({plugin_path()}, nullptr));
        ASSERT_TRUE(host.wait_for_line("ready", true)) << host.err_text();
        EXPECT_EQ(string_property(device, false, "FriendlyName"), fallback);
        EXPECT_EQ(read_file(services).find("_vesk-video._tcp"), std::string::npos) << read_file(services);

        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(device_info->start(&error)) << error->message;
        host.signal(SIGHUP);
        EXPECT_TRUE(wait_for([&] { return read_file(services).find("_vesk-video._tcp") != std::string::npos; }))
            << read_file(services) << host.err_text();
        host.signal(SIGTERM);
        EXPECT_EQ(host.wait_exit(), 0) << host.err_text();
    }
    EXPECT_EQ(read_file(config_file()), "Enabled=yes\nFriendlyName=" + fallback + "\n");

    /* The next start generates the name from the device's identity. */
    HostProcess host;
    ASSERT_TRUE(host.start({plugin_path()}, nullptr));
    ASSERT_TRUE(host.wait_for_line("ready", true)) << host.err_text();
    EXPECT_EQ(string_property(device, false, "FriendlyName"), "Q1656-LE - B8A44F000001");
    EXPECT_EQ(read_file(config_file()), "Enabled=yes\nFriendlyName=Q1656-LE - B8A44F000001\n");
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0) << host.err_text();
    EXPECT_EQ(glib_complaints(host), std::vector<std::string>{}) << host.err_text();
}

/* Leaves the run directory as prepare_device_files() does (absent), not a link or a directory
 * the plug-in refuses: later tests and tools at the same paths start from a usable device. */
class FailedSetup : public ::testing::TestWithParam<SetupFault> {
protected:
    void TearDown() override
    {
        const std::string cmd = "rm -rf '" + run_dir() + "' '" + run_dir() + ".elsewhere'";
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
        struct stat st;
        EXPECT_NE(lstat(run_dir().c_str(), &st), 0) << run_dir() << " is left behind";
    }
};

TEST_P(FailedSetup, plugin_stays_off_the_bus_and_changes_nothing)
{
    ASSERT_TRUE(prepare_device_files(&CONFIG_TEXT));
    /* A run directory the responder must not read from: the manager refuses it. */
    const std::string link_target = run_dir() + ".elsewhere";
    if (GetParam().run_dir_symlink) {
        ASSERT_EQ(system(("rm -rf '" + link_target + "' '" + run_dir() + "' && mkdir -m 0755 '" + link_target + "'").c_str()), 0);
        ASSERT_EQ(symlink(link_target.c_str(), run_dir().c_str()), 0);
    } else {
        ASSERT_EQ(g_mkdir_with_parents(run_dir().c_str(), 0700), 0);
        ASSERT_EQ(chmod(run_dir().c_str(), 0700), 0);
    }
    SimDevice device;
    ASSERT_TRUE(device.start());
    HostProcess host;
    std::vector<std::string> args;
    if (GetParam().dbus_first)
        args.push_back("--dbus-first");
    args.push_back(plugin_path());
    ASSERT_TRUE(host.start(args, nullptr));
    ASSERT_TRUE(host.wait_for_line("error: [MDNS-SD] Error setting up manager")) << host.err_text();
    /* Long enough for a connection started before the failure to have come up. */
    run_until([] { return false; }, 1000);

    for (const char *method : {"Enable", "Disable"}) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = device.call(CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, method, nullptr, &error);
        EXPECT_EQ(reply, nullptr) << method << " reported a change as done";
        EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                    g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
            << method << ": " << remote_message(error);
    }
    for (bool legacy : {false, true}) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) value = device.get_property(legacy, "FriendlyName", &error);
        EXPECT_EQ(value, nullptr) << (legacy ? "legacy" : "control") << " object is served";
    }
    /* A reload neither: it ends before the checks below, in the host's one thread. */
    host.signal(SIGHUP);
    ASSERT_TRUE(host.wait_for_line("reloading", true)) << host.err_text();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0) << host.err_text();

    EXPECT_EQ(read_file(config_file()), CONFIG_TEXT);
    EXPECT_FALSE(g_file_test((run_dir() + "/services.txt").c_str(), G_FILE_TEST_EXISTS));
    EXPECT_EQ(device.peer(PKS_BUS_NAME)->call_summary(PKS_PATH), std::vector<std::string>{});
    for (const auto &line : host.out_lines())
        EXPECT_NE(line, "ready") << host.err_text();
    std::vector<std::string> expected{GetParam().run_dir_symlink
                                          ? "[MDNS-SD] File '" + run_dir() + "' is not a directory!"
                                          : "[MDNS-SD] Directory '" + run_dir() + "' has wrong mode (700)",
                                      "[MDNS-SD] Error setting up manager"};
    if (!GetParam().dbus_first)
        expected.push_back("[MDNS-SD] Not setting up D-Bus interfaces: the plug-in set-up failed");
    expected.push_back("[MDNS-SD] Not reloading: the plug-in set-up failed");
    EXPECT_EQ(error_lines(host), expected) << host.err_text();
    EXPECT_EQ(glib_complaints(host), std::vector<std::string>{}) << host.err_text();
}

INSTANTIATE_TEST_SUITE_P(SlotOrder, FailedSetup,
                         ::testing::Values(SetupFault{"setup_first", false, false},
                                           SetupFault{"dbus_setup_first", true, false},
                                           SetupFault{"run_dir_symlink", false, true}),
                         [](const auto &info) { return std::string(info.param.label); });

/* A medium that refuses to sync the directory after the rename: the new file is in place and
 * the next start reads it, so the change is answered as done, served and kept. */
TEST(DirectorySyncFault, change_whose_file_is_in_place_is_answered_done_served_and_kept)
{
    ASSERT_TRUE(prepare_device_files(&CONFIG_TEXT));
    SimDevice device;
    ASSERT_TRUE(device.start());
    HostProcess host;
    host.set_env("LD_PRELOAD", MDNS_SD_FAIL_DIRECTORY_SYNC);
    /* A sanitizer runtime would insist on coming first. */
    const char *asan = g_getenv("ASAN_OPTIONS");
    host.set_env("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0");
    ASSERT_TRUE(host.start({plugin_path()}, nullptr));
    ASSERT_TRUE(host.wait_for_line("ready", true)) << host.err_text();

    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = device.call(CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, "SetFriendlyName",
                                            g_variant_new("(s)", "Porch"), &error);
    EXPECT_NE(reply, nullptr) << remote_message(error);
    EXPECT_EQ(string_property(device, false, "FriendlyName"), "Porch");
    EXPECT_EQ(string_property(device, true, "FriendlyName"), "Porch");
    EXPECT_EQ(read_file(config_file()), "Enabled=yes\nFriendlyName=Porch\n");
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0) << host.err_text();
    EXPECT_EQ(error_lines(host), std::vector<std::string>{}) << host.err_text();
    EXPECT_EQ(count_starting(host.err_lines(), "warning: filekit: Replaced '" + config_file() +
                                                   "', but failed to sync its directory: Input/output error"),
              1u)
        << host.err_text();

    HostProcess again;
    ASSERT_TRUE(again.start({plugin_path()}, nullptr));
    ASSERT_TRUE(again.wait_for_line("ready", true)) << again.err_text();
    EXPECT_EQ(string_property(device, false, "FriendlyName"), "Porch");
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(), 0) << again.err_text();
}
