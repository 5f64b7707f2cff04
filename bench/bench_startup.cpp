/* Start-up: the bus messages the plug-in sends to the bus daemon from dbus_setup until is_ready
 * answers TRUE, and the time that takes.
 *
 * The plug-in is loaded into this process as the host loads it (dlopen, create_plugin) and driven
 * on this thread's main loop; a bus monitor on the private bus records every message. A message
 * counts as the plug-in's when its sender belongs to this process (or has already left the bus:
 * only the plug-in's own short-lived connections do) and is neither the monitor nor its barrier.
 * Both host orders are measured: set-up before D-Bus set-up (the host's default) and after it.
 *
 * Usage: bench_startup [--runs=N] */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench_env.h"
#include "service_plugin.h"

using namespace mdns_sd::bench;

namespace {

struct Window {
    double ms = 0;
    int round_trips = 0; /* method calls that wait for a reply */
    int messages = 0;    /* every message, one-way ones included */
    std::map<std::string, int> by_member;
};

void settle(int ms)
{
    gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
    while (g_get_monotonic_time() < end)
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
}

bool wait_ready(ServicePlugin &p, int timeout_ms)
{
    gint64 end = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (!p.is_ready()) {
        if (g_get_monotonic_time() > end)
            return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

Window count(BusMonitor &mon, size_t from, std::map<std::string, bool> &ours)
{
    Window w;
    const guint32 self = static_cast<guint32>(getpid());
    for (const auto &m : mon.since(from)) {
        if (m.destination != "org.freedesktop.DBus" || m.sender == mon.monitor_name() ||
            m.sender == mon.barrier_name())
            continue;
        auto it = ours.find(m.sender);
        if (it == ours.end()) {
            guint32 pid = mon.pid_of(m.sender);
            it = ours.emplace(m.sender, pid == self || pid == 0).first;
        }
        if (!it->second)
            continue;
        w.messages++;
        if (m.type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && !m.no_reply)
            w.round_trips++;
        w.by_member[m.member + (m.no_reply ? " (no reply)" : "")]++;
    }
    return w;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 20;
    for (int i = 1; i < argc; i++)
        if (g_str_has_prefix(argv[i], "--runs="))
            runs = atoi(argv[i] + 7);

    BenchEnv env;
    if (!env.start(Storage::TMPFS))
        return 1;
    BusMonitor mon;
    if (!mon.start(env))
        return 1;

    void *handle = dlopen(MDNS_SD_BENCH_BUILD_DIR "/lib/libnetservices_mdns_sd.so", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "bench_startup: %s\n", dlerror());
        return 1;
    }
    auto create = reinterpret_cast<ServicePluginCreateFunc>(dlsym(handle, "create_plugin"));
    ServicePlugin p{};
    create(&p);

    bool ok = true;
    for (bool dbus_first : {false, true}) {
        std::vector<double> times;
        std::vector<Window> windows;
        std::map<std::string, bool> ours;
        for (int run = 0; run < runs && ok; run++) {
            if (!dbus_first) {
                p.setup();
                settle(50);
            }
            ok = mon.sync();
            size_t from = mon.size();
            gint64 t0 = now_ns();
            p.dbus_setup();
            if (dbus_first)
                p.setup();
            ok = ok && wait_ready(p, 10000);
            gint64 t1 = now_ns();
            ok = ok && mon.sync();
            Window w = count(mon, from, ours);
            w.ms = (t1 - t0) / 1e6;
            times.push_back(w.ms);
            windows.push_back(w);
            p.teardown();
            p.cleanup();
            settle(50);
        }
        if (!ok) {
            fprintf(stderr, "bench_startup: the plug-in did not become ready\n");
            break;
        }
        int min_rt = windows[0].round_trips, max_rt = min_rt, max_msg = windows[0].messages;
        for (const auto &w : windows) {
            min_rt = std::min(min_rt, w.round_trips);
            max_rt = std::max(max_rt, w.round_trips);
            max_msg = std::max(max_msg, w.messages);
        }
        const char *order = dbus_first ? "dbus_setup, then setup" : "setup, then dbus_setup";
        printf("%s, %d runs: round trips to the bus daemon %d..%d, messages at most %d, time median %.2f ms\n",
               order, runs, min_rt, max_rt, max_msg, median(times));
        printf("  last run:");
        for (const auto &[member, n] : windows.back().by_member)
            printf(" %s x%d,", member.c_str(), n);
        printf("\n");
        std::string measured = format("%d round trips (%d messages), %.1f ms median", max_rt, max_msg, median(times));
        if (!dbus_first)
            result_line("5. Start-up, dbus_setup to is_ready (setup first)", measured, "<= 8 round trips",
                        max_rt <= 8);
        else
            info_line("5. Start-up, dbus_setup to is_ready (dbus_setup first, set-up inside)", measured);
    }
    /* Let callbacks queued by the last teardown run before the code goes away. */
    settle(100);
    dlclose(handle);
    return ok ? 0 : 1;
}
