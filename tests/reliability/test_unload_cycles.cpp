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
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <chrono>
#include <random>
#include <thread>
#include <tuple>

#include "bus_poison.h"
#include "bus_proxy.h"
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

/* How often the host unloads and loads the plug-in: MDNS_SD_UNLOAD_CYCLES, else 100. */
int unload_cycles()
{
    const char *cycles_env = g_getenv("MDNS_SD_UNLOAD_CYCLES");
    return cycles_env ? atoi(cycles_env) : 100;
}

/* Starts @device, whose streamer is then activated as SLOW_STREAMER. */
::testing::AssertionResult start_with_slow_streamer(SimDevice &device)
{
    ::testing::AssertionResult started = device.start();
    if (started)
        device.bus().add_activatable(STREAMER_BUS_NAME, SLOW_STREAMER);
    return started;
}

} // namespace

TEST(UnloadCycles, plugin_unloaded_with_a_streamer_wait_out_leaves_nothing_behind)
{
    const int cycles = unload_cycles();
    ASSERT_TRUE(prepare_device_files());
    SimDevice device(PeerSet{true, true, true, true, StreamerKind::ABSENT});
    ASSERT_TRUE(start_with_slow_streamer(device));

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
    EXPECT_TRUE(host.wait_for_line_after("unloaded " + std::to_string(cycles), "ready", true, 30000))
        << host.err_text();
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

namespace {

void daemon_umask(gpointer)
{
    umask(027);
}

} // namespace

/* A daemon's umask is no reason for the next life to refuse the run directory the first one made. */
TEST(UnloadCycles, run_directory_made_under_a_daemon_umask_serves_the_next_life)
{
    ASSERT_TRUE(prepare_device_files());
    ASSERT_EQ(rmdir(run_dir().c_str()), 0); /* made by the first life */
    SimDevice device(PeerSet{true, true, true, true, StreamerKind::ABSENT});
    ASSERT_TRUE(device.start());
    HostProcess host;
    ASSERT_TRUE(host.start({"--unload-cycles", "1", plugin_path()}, nullptr, daemon_umask));
    ASSERT_TRUE(host.wait_for_line("unloaded 1", true, 30000)) << host.err_text();
    EXPECT_TRUE(host.wait_for_line_after("unloaded 1", "ready", true, 20000)) << host.err_text();
    struct stat st;
    ASSERT_EQ(lstat(run_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(20000), 0) << host.err_text();
    for (const auto &line : host.err_lines())
        EXPECT_EQ(line.find("has wrong mode"), std::string::npos) << line;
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

namespace {

/* A management client on a thread of its own that sends to both objects, without waiting for
 * answers, every kind of message they may get: method calls, reads, writes, introspection,
 * malformed and unknown ones, and now and then a message GLib's parser refuses, which drops the
 * receiving connection of the plug-in so that some teardowns find a reconnect pending. At most
 * one such drop per life of the plug-in that became ready: each reload here holds the host's
 * loop for seconds (the slow streamer is activated by every query), so drops sent at a fixed pace
 * could knock one connection down before the other is back, and no host could become ready. */
class Flood {
public:
    explicit Flood(const PrivateBus &bus) : bus_(bus) {}
    ~Flood() { stop(); }
    void start() { thread_ = std::thread([this] { run(); }); }
    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    /* How many times the host has said "ready" so far. */
    void set_lives_ready(int lives) { lives_ready_ = lives; }
    int sent() const { return sent_; }
    int poisoned() const { return poisoned_; }
    std::string failure() const { return failure_; }

private:
    void send(GDBusConnection *c, const char *dest, const char *path, const char *iface, const char *method,
              GVariant *body, bool no_reply)
    {
        g_autoptr(GDBusMessage) m = g_dbus_message_new_method_call(dest, path, iface, method);
        if (body)
            g_dbus_message_set_body(m, body);
        if (no_reply)
            g_dbus_message_set_flags(m, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        g_autoptr(GError) error = nullptr;
        if (g_dbus_connection_send_message(c, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error))
            sent_++;
        else if (failure_.empty())
            failure_ = error->message;
    }

    /* A call whose answer (or its failure: the host unloaded, the connection went) is awaited. */
    void ask(GDBusConnection *c, const char *dest, const char *path, const char *iface, const char *method,
             GVariant *body)
    {
        g_autoptr(GDBusMessage) m = g_dbus_message_new_method_call(dest, path, iface, method);
        if (body)
            g_dbus_message_set_body(m, body);
        settings_pending_++;
        sent_++;
        g_dbus_connection_send_message_with_reply(c, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr,
                                                  on_answer, this);
    }

    static void on_answer(GObject *source, GAsyncResult *result, gpointer data)
    {
        g_autoptr(GDBusMessage) reply =
            g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, nullptr);
        static_cast<Flood *>(data)->settings_pending_--;
    }

    void batch(GDBusConnection *c, int n)
    {
        const char *props = "org.freedesktop.DBus.Properties";
        const bool quiet = n % 2;
        g_autofree gchar *name = g_strdup_printf("Flood %d", n);
        /* Method calls; the authorised ones only now and then, as each asks the authority, and a
         * new round only once the last one is answered: each holds the host's loop in its
         * synchronous peer calls (seconds while the streamer is being activated), so sending them
         * unanswered faster than that would only pile up work no host could ever catch up with. */
        if (n % 8 == 0 && settings_pending_ == 0) {
            ask(c, CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, n % 16 ? "Enable" : "Disable", nullptr);
            ask(c, CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, "SetFriendlyName", g_variant_new("(s)", name));
            ask(c, LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "Sync", nullptr);
        }
        for (const auto &[dest, path, iface] : {std::tuple{CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE},
                                                std::tuple{LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE}}) {
            send(c, dest, path, props, "Get", g_variant_new("(ss)", iface, n % 3 ? "Enabled" : "FriendlyName"), quiet);
            send(c, dest, path, props, "GetAll", g_variant_new("(s)", iface), quiet);
            send(c, dest, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, quiet);
            /* Malformed: unknown member and interface, wrong arguments, unknown property. */
            send(c, dest, path, iface, "Frobnicate", g_variant_new("(i)", n), quiet);
            send(c, dest, path, "com.vesk.Nothing", "Enable", nullptr, quiet);
            send(c, dest, path, props, "Get", g_variant_new("(s)", iface), quiet);
            send(c, dest, path, props, "Get", g_variant_new("(ss)", iface, "Missing"), quiet);
            send(c, dest, path, props, "Set", g_variant_new("(ssv)", iface, "Enabled", g_variant_new_int32(n)), quiet);
        }
        send(c, CONTROL_NAME, CONTROL_PATH, props, "Set",
             g_variant_new("(ssv)", CONTROL_IFACE, "FriendlyName", g_variant_new_string(name)), quiet);
        send(c, CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, "SetFriendlyName", g_variant_new("(u)", 7u), quiet);
        send(c, LEGACY_NAME, LEGACY_PATH, props, "Set",
             g_variant_new("(ssv)", LEGACY_IFACE, "Enabled", g_variant_new_boolean(n % 4 != 1)), true);
        send(c, LEGACY_NAME, LEGACY_PATH, props, "Set",
             g_variant_new("(ssv)", LEGACY_IFACE, "FriendlyName", g_variant_new_bytestring(name)), quiet);
        send(c, LEGACY_NAME, LEGACY_PATH, props, "Set",
             g_variant_new("(ssv)", LEGACY_IFACE, "FriendlyName", g_variant_new_bytestring("")), quiet);
        if (n % 150 == 75)
            poison_due_ = true;
        if (poison_due_ && lives_ready_ > poisoned_life_) {
            g_autoptr(GError) error = nullptr;
            if (send_poison(c, poisoned_ % 2 ? LEGACY_NAME : CONTROL_NAME, &error))
                poisoned_++;
            poison_due_ = false;
            poisoned_life_ = lives_ready_;
        }
    }

    void run()
    {
        GMainContext *context = g_main_context_new();
        g_main_context_push_thread_default(context);
        g_autoptr(GError) error = nullptr;
        GDBusConnection *c = bus_.connect(&error);
        if (!c)
            failure_ = error->message;
        for (int n = 0; c && !stopping_; n++) {
            batch(c, n);
            /* Answers are read and dropped as they come. */
            while (g_main_context_iteration(context, FALSE)) {
            }
            g_usleep(5000);
        }
        if (c) {
            g_dbus_connection_close_sync(c, nullptr, nullptr);
            g_object_unref(c);
        }
        /* A closed connection fails every call still waiting, so each answer callback comes. */
        while (settings_pending_ > 0)
            g_main_context_iteration(context, TRUE);
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    const PrivateBus &bus_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> sent_{0};
    std::atomic<int> poisoned_{0};
    std::atomic<int> lives_ready_{0};
    int settings_pending_ = 0; /* on the flood's thread only, as the two below */
    bool poison_due_ = false;
    int poisoned_life_ = 0;
    std::string failure_;
};

class UnloadStress : public ::testing::TestWithParam<const char *> {};

/* Stalls the proxy in front of the host's bus for a while (100-600 ms), again and again at
 * random (200-1500 ms apart), so that some teardowns, set-ups and reconnects meet a bus that
 * answers nothing. */
class RandomStalls {
public:
    explicit RandomStalls(BusProxy &proxy) : proxy_(proxy) {}
    ~RandomStalls() { stop(); }
    void start()
    {
        thread_ = std::thread([this] {
            std::mt19937 random(20270104);
            while (!stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 1300));
                if (stop_)
                    break;
                proxy_.set_mode(BusProxy::Mode::STALL);
                std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 500));
                proxy_.set_mode(BusProxy::Mode::FORWARD);
                stalls_++;
            }
        });
    }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int stalls() const { return stalls_; }

private:
    BusProxy &proxy_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> stalls_{0};
};

} // namespace

/* The host unloads and loads the plug-in again and again, in each of the ways a daemon runs it,
 * while the flood goes on and a streamer wait is out at each teardown: the host never crashes,
 * the sanitizers report nothing, and the last load serves both interfaces. */
TEST_P(UnloadStress, flooded_unload_cycles_leave_a_serving_plugin)
{
    const int cycles = unload_cycles();
    ASSERT_TRUE(prepare_device_files());
    SimDevice device(PeerSet{true, true, true, true, StreamerKind::ABSENT});
    ASSERT_TRUE(start_with_slow_streamer(device));

    BusProxy proxy(device.bus().address());
    g_autoptr(GError) proxy_error = nullptr;
    ASSERT_TRUE(proxy.start(BusProxy::Mode::FORWARD, &proxy_error)) << proxy_error->message;

    HostProcess host;
    host.set_env("DBUS_SYSTEM_BUS_ADDRESS", proxy.address());
    ASSERT_TRUE(host.start({"--context", GetParam(), "--unload-cycles", std::to_string(cycles), plugin_path()},
                           nullptr));
    ASSERT_TRUE(host.wait_for_line("ready", true, 30000)) << host.err_text();
    Flood flood(device.bus());
    flood.start();
    RandomStalls stalls(proxy);
    stalls.start();
    const gint64 started = g_get_monotonic_time();
    /* Watched second by second: a host that crashed says so at once, one that stopped coming
     * back (never ready again) within a minute. */
    int exit_status = -1;
    bool all_done = false;
    size_t unloads = 0;
    gint64 last_progress = started;
    while (exit_status == -1 && !all_done && g_get_monotonic_time() - last_progress < 60 * G_USEC_PER_SEC) {
        all_done = host.wait_for_line("unloaded " + std::to_string(cycles), true, 1000);
        exit_status = host.wait_exit(0);
        const size_t now = size_t(std::count_if(host.out_lines().begin(), host.out_lines().end(),
                                                [](const std::string &l) { return l.rfind("unloaded ", 0) == 0; }));
        if (now != unloads) {
            unloads = now;
            last_progress = g_get_monotonic_time();
        }
        flood.set_lives_ready(int(std::count(host.out_lines().begin(), host.out_lines().end(), "ready")));
    }
    flood.stop();
    stalls.stop();
    ASSERT_TRUE(all_done) << "exit status " << exit_status << " after " << unloads << " unloads\n"
                          << host.err_text();
    EXPECT_TRUE(host.wait_for_line_after("unloaded " + std::to_string(cycles), "ready", true, 30000))
        << host.err_text();
    const double seconds = double(g_get_monotonic_time() - started) / G_USEC_PER_SEC;
    EXPECT_EQ(flood.failure(), "");
    EXPECT_GT(flood.poisoned(), 0);

    /* Both interfaces answer the last load; a poison of the last moments may still be being
     * recovered from. */
    for (bool legacy : {false, true}) {
        bool answered = false;
        for (int attempt = 0; attempt < 100 && !answered; attempt++) {
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) value = device.get_property(legacy, "Enabled", &error);
            answered = value != nullptr;
            if (!answered)
                g_usleep(100000);
        }
        EXPECT_TRUE(answered) << (legacy ? "legacy" : "control") << "\n" << host.err_text();
    }
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(60000), 0) << host.err_text();
    for (const auto &line : host.err_lines()) {
        EXPECT_EQ(line.find("AddressSanitizer"), std::string::npos) << line;
        EXPECT_EQ(line.find("runtime error"), std::string::npos) << line;
        EXPECT_NE(line.rfind("critical: ", 0), 0u) << line;
    }
    RecordProperty("seconds", std::to_string(seconds));
    std::cout << GetParam() << ": " << cycles << " cycles in " << seconds << " s, " << flood.sent()
              << " messages sent, " << flood.poisoned() << " poisoned, " << stalls.stalls() << " stalls\n";
}

INSTANTIATE_TEST_SUITE_P(Contexts, UnloadStress, ::testing::Values("default", "own", "other-thread"),
                         [](const auto &info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });
