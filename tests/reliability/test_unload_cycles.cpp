/* The development host unloads the plug-in and loads it again while its main loop keeps
 * running, with the wait for a slowly starting streaming service out at every teardown.
 * Anything of the plug-in left in the host's main context would run into unmapped code; under
 * valgrind (MDNS_SD_VALGRIND set) every invalid access and definite leak fails the host. */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "host_process.h"
#include "rel_device.h"
#include "service_plugin.h"

using namespace mdns_sd::test;

namespace {

/* Takes 3 s to claim its name, then goes: each activation, and so each wait of the plug-in,
 * lasts that long, and its reply comes whenever it comes, also after an unload. */
constexpr const char *SLOW_STREAMER =
    "/usr/bin/python3 -c \"import os, time, dbus; time.sleep(3); "
    "dbus.bus.BusConnection(os.environ['DBUS_STARTER_ADDRESS']).request_name('com.vesk.Streamer')\"";

} // namespace

TEST(UnloadCycles, plugin_unloaded_with_a_streamer_wait_out_leaves_nothing_behind)
{
    const char *cycles_env = g_getenv("MDNS_SD_UNLOAD_CYCLES");
    const int cycles = cycles_env ? atoi(cycles_env) : 100;
    ASSERT_TRUE(prepare_device_files());
    SimDevice device(PeerSet{true, true, true, true, StreamerKind::ABSENT});
    ASSERT_TRUE(device.start());
    device.bus().add_activatable(STREAMER_BUS_NAME, SLOW_STREAMER);

    HostProcess host;
    const char *valgrind = g_getenv("MDNS_SD_VALGRIND");
    if (valgrind && *valgrind)
        host.set_wrapper({valgrind, "--leak-check=full", "--errors-for-leak-kinds=definite", "--error-exitcode=3",
                          "--suppressions=/usr/share/glib-2.0/valgrind/glib.supp", "--num-callers=30",
                          "--quiet"});
    ASSERT_TRUE(host.start({"--unload-cycles", std::to_string(cycles), plugin_path()}, nullptr));
    const gint64 started = g_get_monotonic_time();
    /* Watched second by second: a host that crashed says so at once. */
    int exit_status = -1;
    bool all_done = false;
    for (int second = 0; second < 300 && exit_status == -1 && !all_done; second++) {
        all_done = host.wait_for_line("unloaded " + std::to_string(cycles), true, 1000);
        exit_status = host.wait_exit(0);
    }
    ASSERT_TRUE(all_done) << "exit status " << exit_status << " after " << host.out_lines().size()
                          << " lines of output\n"
                          << host.err_text();
    /* Loaded once more after the last unload, and serving. */
    EXPECT_TRUE(host.wait_for_line("ready", true, 30000)) << host.err_text();
    const double seconds = double(g_get_monotonic_time() - started) / G_USEC_PER_SEC;
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(60000), 0) << host.err_text();

    /* The responder is started only when a wait ends in a life of the plug-in. Each wait lasts
     * 3 s and a life far less: most teardowns found their wait still out, and the teardown did not
     * wait for it (else each cycle would take 3 s). */
    const auto calls = device.peer(PKS_BUS_NAME)->call_summary(PKS_PATH);
    const size_t ended_waits = size_t(std::count(calls.begin(), calls.end(), "StartService mdnsd"));
    EXPECT_LT(ended_waits, size_t(cycles) / 4) << host.err_text();
    EXPECT_LT(seconds, cycles * 1.5) << "the teardown waits for the streamer";
    for (const auto &line : host.err_lines()) {
        EXPECT_NE(line.rfind("error: ", 0), 0u) << line;
        EXPECT_NE(line.rfind("critical: ", 0), 0u) << line;
    }
    RecordProperty("seconds", std::to_string(seconds));
    std::cout << cycles << " cycles in " << seconds << " s, " << ended_waits << " waits ended while loaded\n";
}

/* Torn down and unloaded before its bus connections are up, as after a set-up that failed
 * right after the D-Bus set-up: the main loop then runs on without the library. */
TEST(UnloadCycles, plugin_unloaded_while_connecting_leaves_nothing_behind)
{
    ASSERT_TRUE(prepare_device_files());
    ASSERT_EQ(chmod(run_dir().c_str(), 0700), 0); /* the set-up fails */
    SimDevice device(PeerSet{true, true, true, true, StreamerKind::ABSENT});
    ASSERT_TRUE(device.start());
    for (int cycle = 0; cycle < 20; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        void *handle = nullptr;
        ServicePlugin plugin{};
        ASSERT_TRUE(load_plugin(&handle, &plugin));
        plugin.dbus_setup();
        if (cycle % 2)
            plugin.setup();
        plugin.teardown();
        plugin.cleanup();
        ASSERT_EQ(dlclose(handle), 0);
        /* Whatever the plug-in left queued or under way would run now, into unmapped code. */
        run_until([] { return false; }, 100);
    }
    /* Nobody holds the names. */
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) value = device.get_property(false, "Enabled", &error);
    EXPECT_EQ(value, nullptr);
}

/* Fire-and-forget legacy writes still queued in the host's context when it tears down, cleans
 * up and unloads: whatever GDBus has queued must find the object gone and answer by itself,
 * without running into the freed object or the unmapped code. */
TEST(UnloadCycles, sets_queued_at_teardown_run_no_plugin_code)
{
    constexpr int QUEUED_SETS = 200;
    ASSERT_TRUE(prepare_device_files());
    SimDevice device(PeerSet{true, true, true, true, StreamerKind::ABSENT});
    ASSERT_TRUE(device.start());
    GDBusConnection *client = device.client();
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        void *handle = nullptr;
        ServicePlugin plugin{};
        ASSERT_TRUE(load_plugin(&handle, &plugin));
        plugin.setup();
        plugin.dbus_setup();
        ASSERT_TRUE(run_until([&] { return plugin.is_ready() == TRUE; }, 15000));

        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) owner = device.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "GetNameOwner", g_variant_new("(s)", LEGACY_NAME), &error);
        ASSERT_NE(owner, nullptr) << error->message;
        const gchar *unique = nullptr;
        g_variant_get(owner, "(&s)", &unique);
        for (int i = 0; i < QUEUED_SETS; i++) {
            g_autoptr(GDBusMessage) set = g_dbus_message_new_method_call(unique, LEGACY_PATH,
                                                                         "org.freedesktop.DBus.Properties", "Set");
            g_autofree gchar *name = g_strdup_printf("Queued %d", i);
            g_dbus_message_set_body(set, i % 2 ? g_variant_new("(ssv)", LEGACY_IFACE, "FriendlyName",
                                                               g_variant_new_bytestring(name))
                                               : g_variant_new("(ssv)", LEGACY_IFACE, "Enabled",
                                                               g_variant_new_boolean(i % 4 == 0)));
            g_dbus_message_set_flags(set, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
            ASSERT_TRUE(g_dbus_connection_send_message(client, set, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error))
                << error->message;
        }
        /* The plug-in's connection answers a ping on its own thread, after it has queued every
         * message sent before it in this context: this thread has not run one of them yet. */
        g_autoptr(GVariant) pong = device.call(unique, LEGACY_PATH, "org.freedesktop.DBus.Peer", "Ping", nullptr, &error);
        ASSERT_NE(pong, nullptr) << error->message;

        plugin.teardown();
        plugin.cleanup();
        ASSERT_EQ(dlclose(handle), 0);
        ASSERT_EQ(read_file("/proc/self/maps").find(plugin_path()), std::string::npos) << "still mapped";
        /* Everything queued runs now, with the library gone. */
        run_until([] { return false; }, 200);
    }
}

namespace {

/* The address ranges the library at @path occupies in this process. */
std::vector<std::pair<uintptr_t, uintptr_t>> mapped_ranges(const std::string &path)
{
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0)
            continue;
        uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream(line) >> std::hex >> start >> dash >> end;
        ranges.emplace_back(start, end);
    }
    return ranges;
}

GQuark domain_of_a_refused_name(void *handle)
{
    using Validate = gboolean (*)(const gchar *, GError **);
    auto validate = reinterpret_cast<Validate>(dlsym(handle, "mdns_sd_util_validate_friendlyname"));
    if (!validate)
        return 0;
    g_autoptr(GError) error = nullptr;
    if (validate("", &error) || !error)
        return 0;
    return error->domain;
}

} // namespace

/* Nothing process-wide may point into the library: after an unload another file may be mapped
 * where it was, and the next load looks its error domain up again. */
TEST(UnloadCycles, error_domain_survives_another_file_mapped_over_the_unloaded_library)
{
    void *handle = nullptr;
    ServicePlugin plugin{};
    ASSERT_TRUE(load_plugin(&handle, &plugin));
    const GQuark first = domain_of_a_refused_name(handle);
    ASSERT_NE(first, 0u);
    const auto ranges = mapped_ranges(plugin_path());
    ASSERT_FALSE(ranges.empty());
    ASSERT_EQ(dlclose(handle), 0);
    ASSERT_TRUE(mapped_ranges(plugin_path()).empty()) << "still mapped";

    const std::string other = std::string(MDNS_SD_TEST_WORK_DIR) + "/other-file";
    g_mkdir_with_parents(MDNS_SD_TEST_WORK_DIR, 0755);
    int fd = open(other.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    size_t longest = 0;
    for (const auto &[start, end] : ranges)
        longest = std::max(longest, size_t(end - start));
    const std::string filler(longest, 'x');
    ASSERT_EQ(write(fd, filler.data(), filler.size()), ssize_t(filler.size()));
    std::vector<std::pair<void *, size_t>> mapped;
    for (const auto &[start, end] : ranges) {
        void *at = mmap(reinterpret_cast<void *>(start), end - start, PROT_READ, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
        ASSERT_EQ(at, reinterpret_cast<void *>(start)) << g_strerror(errno);
        mapped.emplace_back(at, end - start);
    }
    close(fd);

    const char *domain = g_quark_to_string(first);
    EXPECT_EQ(std::string(domain, strnlen(domain, 64)), "mdns-sd-util-error-quark");
    ASSERT_TRUE(load_plugin(&handle, &plugin));
    EXPECT_EQ(domain_of_a_refused_name(handle), first);
    EXPECT_EQ(dlclose(handle), 0);
    for (const auto &[at, length] : mapped)
        munmap(at, length);
}
