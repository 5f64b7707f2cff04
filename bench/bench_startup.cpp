/* Start-up: every bus message the plug-in sends, to the bus daemon and to its peers, from
 * create_plugin until is_ready answers TRUE, and the time that takes.
 *
 * The plug-in is loaded into this process as the host loads it (dlopen, create_plugin) and driven
 * on this thread's main loop; a bus monitor on the private bus records every message. A message
 * counts as the plug-in's when its sender belongs to this process (or has already left the bus:
 * only the plug-in's own short-lived connections do) and is neither the monitor nor its barrier.
 * Both host orders are measured: set-up before D-Bus set-up (the host's default) and after it.
 * The first run of each order is a first start (no configuration file yet) and is reported apart.
 *
 * Usage: bench_startup [--runs=N] */
#include <dlfcn.h>
#include <glib/gstdio.h>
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
        if (m.sender == mon.monitor_name() || m.sender == mon.barrier_name() ||
            m.destination == mon.monitor_name() || m.destination == mon.barrier_name())
            continue;
        auto it = ours.find(m.sender);
        if (it == ours.end()) {
            guint32 pid = mon.pid_of(m.sender);
            it = ours.emplace(m.sender, pid == self || pid == 0).first;
        }
        if (!it->second)
            continue;
        w.messages++;
        if (m.type != G_DBUS_MESSAGE_TYPE_METHOD_CALL || m.no_reply)
            continue;
        w.round_trips++;
        /* Property reads are named by their interface, every call by destination and member. */
        std::string what = m.member == "Get" && m.interface == "org.freedesktop.DBus.Properties"
                               ? "Get " + m.arg0
                               : m.member;
        w.by_member[(m.destination[0] == ':' ? std::string("(unique)") : m.destination) + " " + what]++;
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

    const std::string conf = MDNS_SD_BENCH_CONFIG_DIR "/mdnssd.conf";
    bool ok = true;
    for (bool dbus_first : {false, true}) {
        std::vector<double> times;
        std::vector<Window> windows;
        std::map<std::string, bool> ours;
        g_unlink(conf.c_str());
        for (int run = 0; run < runs + 1 && ok; run++) {
            ok = mon.sync();
            size_t from = mon.size();
            gint64 t0 = now_ns();
            ServicePlugin p{};
            create(&p);
            if (dbus_first) {
                p.dbus_setup();
                p.setup();
            } else {
                p.setup();
                p.dbus_setup();
            }
            ok = ok && wait_ready(p, 10000);
            gint64 t1 = now_ns();
            ok = ok && mon.sync();
            Window w = count(mon, from, ours);
            w.ms = (t1 - t0) / 1e6;
            if (run > 0)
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
        auto names = [](const Window &w) {
            std::string text;
            for (const auto &[member, n] : w.by_member)
                text += (text.empty() ? "" : ", ") + member + (n > 1 ? format(" x%d", n) : "");
            return text;
        };
        const Window &first = windows.front();
        int min_rt = windows[1].round_trips, max_rt = min_rt;
        for (size_t i = 1; i < windows.size(); i++) {
            min_rt = std::min(min_rt, windows[i].round_trips);
            max_rt = std::max(max_rt, windows[i].round_trips);
        }
        const char *order = dbus_first ? "dbus_setup, then setup" : "setup, then dbus_setup";
        printf("%s: first start %d round trips in %.2f ms: %s\n", order, first.round_trips, first.ms,
               names(first).c_str());
        printf("%s, %d later starts: %d..%d round trips, time median %.2f ms; last: %s\n", order, runs, min_rt,
               max_rt, median(times), names(windows.back()).c_str());
        const std::string name = format("5. Start-up, create_plugin to is_ready, %s", order);
        info_line(name, format("%d round trips (first start %d), %.1f ms median of %d: %s", max_rt, first.round_trips,
                               median(times), runs, names(windows.back()).c_str()));
    }
    /* Let callbacks queued by the last teardown run before the code goes away. */
    settle(100);
    dlclose(handle);
    return ok ? 0 : 1;
}
