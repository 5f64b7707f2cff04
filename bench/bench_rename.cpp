/* SetFriendlyName round trip against its floor, in one run.
 *
 * The plug-in runs under netservices-host on a private bus with the fast peer answering every
 * call it makes. A warm-up phase counts the peer calls one rename causes; the floor is then the
 * same calls made by this client straight to the same peer, plus one bare call standing in for
 * the client's own SetFriendlyName. Each round makes a rename, a floor sequence and a floor
 * sequence that also sends the rename's two one-way PropertiesChanged signals, in turn, so drift
 * hits all three alike. The ratio of medians is taken per repeat; the result is the median of the
 * repeats, with their spread. A last phase counts the host's fsync calls per rename under strace.
 *
 * Usage: bench_rename [--storage=tmpfs|device] [--rounds=N] [--repeats=N] [--warmup=N] */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>

#include <map>
#include <string>
#include <vector>

#include "bench_env.h"

using namespace mdns_sd::bench;

namespace {

constexpr const char *NAMES[] = {"Bench camera A", "Bench camera B"};

bool rename(GDBusConnection *c, const char *name)
{
    g_autoptr(GVariant) r =
        call(c, "com.vesk.MDNSSD", "/com/vesk/MDNSSD", "com.vesk.MDNSSD", "SetFriendlyName", g_variant_new("(s)", name));
    return r != nullptr;
}

/* One floor call per peer call a rename makes, keyed as the fast peer counts them. */
struct FloorCall {
    std::string key;
    const char *dest, *path, *iface, *method;
    GVariant *(*params)(GDBusConnection *c, const std::string &detail);
};

GVariant *check_params(GDBusConnection *c, const std::string &)
{
    GVariantBuilder subject;
    g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subject, "{sv}", "name", g_variant_new_string(g_dbus_connection_get_unique_name(c)));
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
    return g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject, "com.vesk.mdnssd.SetFriendlyName",
                         &details, 0u, "");
}

GVariant *service_params(GDBusConnection *, const std::string &detail)
{
    return g_variant_new("(s)", detail.c_str());
}

GVariant *rtsp_enabled_params(GDBusConnection *, const std::string &)
{
    return g_variant_new("(ss)", "com.vesk.Streamer.RTSP", "Enabled");
}

GVariant *rtsp_port_params(GDBusConnection *, const std::string &)
{
    return g_variant_new("(ss)", "com.vesk.Streamer.RTSP", "Port");
}

GVariant *device_info_params(GDBusConnection *, const std::string &)
{
    const gchar *keys[] = {"ProdType", nullptr};
    return g_variant_new("(^as)", keys);
}

const FloorCall KNOWN_CALLS[] = {
    {"org.freedesktop.PolicyKit1.Authority.CheckAuthorization", "org.freedesktop.PolicyKit1",
     "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization",
     check_params},
    {"com.vesk.PolicyKitSystem.ReloadService", "com.vesk.PolicyKitSystem", "/com/vesk/PolicyKitSystem",
     "com.vesk.PolicyKitSystem", "ReloadService", service_params},
    {"com.vesk.PolicyKitSystem.StartService", "com.vesk.PolicyKitSystem", "/com/vesk/PolicyKitSystem",
     "com.vesk.PolicyKitSystem", "StartService", service_params},
    {"com.vesk.Streamer.RTSP.Enabled", "com.vesk.Streamer", "/com/vesk/Streamer/RTSP", "org.freedesktop.DBus.Properties",
     "Get", rtsp_enabled_params},
    {"com.vesk.Streamer.RTSP.Port", "com.vesk.Streamer", "/com/vesk/Streamer/RTSP", "org.freedesktop.DBus.Properties",
     "Get", rtsp_port_params},
    {"com.vesk.BasicDeviceInfo1.Get", "com.vesk.BasicDeviceInfo1", "/com/vesk/BasicDeviceInfo1",
     "com.vesk.BasicDeviceInfo1", "Get", device_info_params},
};

struct PlannedCall {
    const FloorCall *call;
    std::string detail;
};

/* The calls of one rename, from the counts of @renames renames; FALSE when a count is not a
 * whole multiple or a call is unknown. */
bool plan_floor(const std::map<std::string, guint32> &before, const std::map<std::string, guint32> &after,
                int renames, std::vector<PlannedCall> &plan)
{
    for (const auto &[key, n] : after) {
        auto it = before.find(key);
        guint32 diff = n - (it == before.end() ? 0 : it->second);
        if (diff == 0)
            continue;
        if (diff % renames != 0) {
            fprintf(stderr, "bench_rename: %s was called %u times in %d renames\n", key.c_str(), diff, renames);
            return false;
        }
        std::string base = key, detail;
        if (auto sp = key.find(' '); sp != std::string::npos) {
            base = key.substr(0, sp);
            detail = key.substr(sp + 1);
        }
        const FloorCall *known = nullptr;
        for (const FloorCall &f : KNOWN_CALLS)
            if (f.key == base)
                known = &f;
        if (!known) {
            fprintf(stderr, "bench_rename: no floor call for %s\n", key.c_str());
            return false;
        }
        for (guint32 i = 0; i < diff / renames; i++)
            plan.push_back({known, detail});
    }
    return true;
}

/* With @signals, the floor also sends the two one-way PropertiesChanged signals a rename sends,
 * one on each of two further connections, as the plug-in's two interfaces do. */
GDBusConnection *signal_connections[2];

bool run_floor(GDBusConnection *c, const std::vector<PlannedCall> &plan, const char *name, bool signals)
{
    for (GDBusConnection *sc : signal_connections) {
        if (!signals)
            break;
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", "FriendlyName", g_variant_new_string(name));
        g_dbus_connection_emit_signal(sc, nullptr, "/com/vesk/Bench", "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged",
                                      g_variant_new("(sa{sv}as)", "com.vesk.Bench", &changed, nullptr), nullptr);
    }
    /* The client's own call: a bare method with the same argument. */
    g_autoptr(GVariant) first = call(c, "com.vesk.Bench", "/com/vesk/Bench", "com.vesk.Bench", "Noop",
                                     g_variant_new("(s)", name));
    if (!first)
        return false;
    for (const PlannedCall &p : plan) {
        g_autoptr(GVariant) r =
            call(c, p.call->dest, p.call->path, p.call->iface, p.call->method, p.call->params(c, p.detail));
        if (!r)
            return false;
    }
    return true;
}

int int_arg(int argc, char **argv, const char *prefix, int fallback)
{
    for (int i = 1; i < argc; i++)
        if (g_str_has_prefix(argv[i], prefix))
            return atoi(argv[i] + strlen(prefix));
    return fallback;
}

} // namespace

/* The fsync and fdatasync calls of the host (all its threads) during @renames renames, counted
 * by strace attached for that phase only; -1 when strace is not there or cannot attach. */
double fsyncs_per_rename(BenchEnv &env, GDBusConnection *c, int renames)
{
    g_autofree gchar *strace = g_find_program_in_path("strace");
    if (!strace)
        return -1;
    std::string out = env.dir() + "/fsync-count.txt";
    g_autofree gchar *pid = g_strdup_printf("%d", env.host_pid());
    const gchar *argv[] = {strace, "-f", "-qq", "-e", "trace=fsync,fdatasync", "-o", out.c_str(), "-p", pid, nullptr};
    GPid tracer = 0;
    if (!g_spawn_async(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                       &tracer, nullptr))
        return -1;
    /* Attaching takes a moment; nothing is renamed before it has surely happened. */
    g_usleep(500000);
    bool ok = true;
    for (int i = 0; i < renames && ok; i++)
        ok = rename(c, NAMES[i % 2]);
    g_usleep(200000);
    kill(tracer, SIGINT);
    waitpid(tracer, nullptr, 0);
    g_spawn_close_pid(tracer);
    g_autofree gchar *text = nullptr;
    if (!ok || !g_file_get_contents(out.c_str(), &text, nullptr, nullptr))
        return -1;
    int calls = 0;
    g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
    for (gchar **l = lines; *l; l++)
        calls += strstr(*l, "fsync(") || strstr(*l, "fdatasync(") ? 1 : 0;
    return double(calls) / renames;
}

struct Repeat {
    double rename_us, floor_us, signals_us;
    double ratio() const { return rename_us / floor_us; }
    double signals_ratio() const { return rename_us / signals_us; }
};

int main(int argc, char **argv)
{
    Storage storage = Storage::TMPFS;
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--storage=device") == 0)
            storage = Storage::DEVICE;
    const int rounds = int_arg(argc, argv, "--rounds=", 2000);
    const int repeats = std::max(1, int_arg(argc, argv, "--repeats=", 5));
    const int warmup = int_arg(argc, argv, "--warmup=", 200);

    BenchEnv env;
    BusMonitor mon;
    if (!env.start(storage) || !mon.start(env) || !env.start_host())
        return 1;
    g_autoptr(GDBusConnection) c = env.connect();
    if (!c)
        return 1;
    for (GDBusConnection *&sc : signal_connections)
        if (!(sc = env.connect()))
            return 1;
    /* Warm-up: the first renames may still find the streamer wait running; the counts of the
     * later half give the calls of one rename. */
    for (int i = 0; i < warmup / 2; i++)
        if (!rename(c, NAMES[i % 2]))
            return 1;
    auto before = peer_counts(c);
    const int counted = warmup - warmup / 2;
    if (!mon.sync())
        return 1;
    const size_t from = mon.size();
    for (int i = warmup / 2; i < warmup; i++)
        if (!rename(c, NAMES[i % 2]))
            return 1;
    auto after = peer_counts(c);
    if (!mon.sync())
        return 1;
    /* What the host itself asks of the bus daemon per rename (its short-lived connections have
     * left the bus by now, so an unknown sender counts as the host's). */
    std::map<std::string, int> daemon_calls;
    std::map<std::string, bool> host_names;
    int daemon_round_trips = 0;
    for (const auto &m : mon.since(from)) {
        if (m.destination != "org.freedesktop.DBus" || m.sender == mon.barrier_name())
            continue;
        auto it = host_names.find(m.sender);
        if (it == host_names.end()) {
            guint32 pid = mon.pid_of(m.sender);
            it = host_names.emplace(m.sender, pid == 0 || pid == static_cast<guint32>(env.host_pid())).first;
        }
        if (!it->second)
            continue;
        daemon_calls[m.member]++;
        if (m.type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && !m.no_reply)
            daemon_round_trips++;
    }
    /* Everything on the bus during those renames, so nothing the rename sends goes unseen. */
    std::map<std::string, int> all_messages;
    for (const auto &m : mon.since(from)) {
        if (m.sender == mon.barrier_name() || m.destination == mon.barrier_name())
            continue;
        static constexpr const char *TYPES[] = {"invalid", "call", "return", "error", "signal"};
        all_messages[std::string(TYPES[m.type]) + " " + (m.member.empty() ? "-" : m.member) + " -> " +
                     (m.destination.empty() ? "(broadcast)" : m.destination[0] == ':' ? "(unique)" : m.destination)]++;
    }
    printf("Per rename on the bus:");
    for (const auto &[what, n] : all_messages)
        printf(" [%s] x%.2f", what.c_str(), double(n) / counted);
    printf("\n");
    printf("Per rename the host also asks the bus daemon:");
    for (const auto &[member, n] : daemon_calls)
        printf(" %s x%.2f", member.c_str(), double(n) / counted);
    printf(" (%.2f round trips)\n", double(daemon_round_trips) / counted);
    std::vector<PlannedCall> plan;
    if (!plan_floor(before, after, counted, plan))
        return 1;
    printf("One rename makes %zu peer calls:", plan.size());
    for (const auto &p : plan)
        printf(" %s%s%s", p.call->key.c_str(), p.detail.empty() ? "" : " ", p.detail.c_str());
    printf("\nFloor: %zu bare round trips (the client's call and those)\n", plan.size() + 1);

    std::vector<Repeat> results;
    const double host_cpu0 = cpu_us(env.host_pid()), peer_cpu0 = cpu_us(env.peer_pid());
    for (int r = 0; r < repeats; r++) {
        std::vector<double> rename_us, floor_us, signals_us;
        for (int i = 0; i < rounds; i++) {
            const char *name = NAMES[(warmup + i) % 2];
            gint64 t0 = now_ns();
            if (!rename(c, name))
                return 1;
            gint64 t1 = now_ns();
            if (!run_floor(c, plan, name, false))
                return 1;
            gint64 t2 = now_ns();
            if (!run_floor(c, plan, name, true))
                return 1;
            gint64 t3 = now_ns();
            rename_us.push_back((t1 - t0) / 1000.0);
            floor_us.push_back((t2 - t1) / 1000.0);
            signals_us.push_back((t3 - t2) / 1000.0);
        }
        Repeat rep{median(rename_us), median(floor_us), median(signals_us)};
        printf("repeat %d, %d rounds: rename median %.1f us, floor %.1f us (ratio %.3f), floor with signals %.1f us "
               "(ratio %.3f)\n",
               r + 1, rounds, rep.rename_us, rep.floor_us, rep.ratio(), rep.signals_us, rep.signals_ratio());
        results.push_back(rep);
    }
    /* The peer serves the rename's calls and both floors': one more than three times the plan per round. */
    const double host_cpu = (cpu_us(env.host_pid()) - host_cpu0) / (rounds * repeats);
    const double peer_cpu_per_call =
        (cpu_us(env.peer_pid()) - peer_cpu0) / (rounds * repeats) / (3.0 * plan.size() + 2);
    printf("CPU: host %.0f us per rename; peer %.0f us per call it answers\n", host_cpu, peer_cpu_per_call);

    auto pick = [&](auto field) {
        std::vector<double> v;
        for (const auto &rep : results)
            v.push_back(field(rep));
        std::sort(v.begin(), v.end());
        return v;
    };
    auto ratios = pick([](const Repeat &x) { return x.ratio(); });
    auto signal_ratios = pick([](const Repeat &x) { return x.signals_ratio(); });
    auto renames_us = pick([](const Repeat &x) { return x.rename_us; });
    auto floors_us = pick([](const Repeat &x) { return x.floor_us; });
    const double ratio = median(ratios);

    const double fsyncs = fsyncs_per_rename(env, c, 50);
    const std::string fsync_text = fsyncs < 0 ? "fsyncs not counted (no strace)" : format("%.1f fsyncs per rename", fsyncs);
    printf("%s: %s\n", storage_name(storage), fsync_text.c_str());

    const std::string measured = format(
        "%.3fx median of %d repeats (spread %.3f-%.3f); rename %.0f us vs floor %.0f us of %zu round trips; "
        "+%.0f bus daemon round trips; %s; host CPU %.0f us per rename",
        ratio, repeats, ratios.front(), ratios.back(), median(renames_us), median(floors_us), plan.size() + 1,
        double(daemon_round_trips) / counted, fsync_text.c_str(), host_cpu);
    if (storage == Storage::TMPFS) {
        result_line("1. SetFriendlyName vs floor, all on tmpfs", measured, "<= 1.12x", ratio <= 1.12);
        info_line("1. SetFriendlyName vs floor that also sends the two signals, tmpfs",
                  format("%.3fx median (spread %.3f-%.3f)", median(signal_ratios), signal_ratios.front(),
                         signal_ratios.back()));
    } else {
        info_line("1. SetFriendlyName vs floor, device layout (configuration on disk, /run on tmpfs)", measured);
    }
    for (GDBusConnection *sc : signal_connections)
        g_object_unref(sc);
    return env.stop_host() == 0 ? 0 : 1;
}
