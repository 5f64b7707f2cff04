/* SetFriendlyName round trip against its floor, in one run.
 *
 * The plug-in runs under netservices-host on a private bus with the fast peer answering every
 * call it makes. A warm-up phase counts the peer calls one rename causes; the floor is then the
 * same calls made by this client straight to the same peer, plus one bare call standing in for
 * the client's own SetFriendlyName. Renames and floor sequences alternate, so drift hits both.
 *
 * With --floor-signals the floor also sends the rename's two one-way PropertiesChanged signals,
 * to show how much of the difference they make.
 *
 * Usage: bench_rename [--storage=tmpfs|disk] [--floor-signals] [--rounds=N] [--warmup=N] */
#include <stdio.h>
#include <string.h>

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

int main(int argc, char **argv)
{
    Storage storage = Storage::TMPFS;
    bool floor_signals = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--storage=disk") == 0)
            storage = Storage::DISK;
        if (strcmp(argv[i], "--floor-signals") == 0)
            floor_signals = true;
    }
    const int rounds = int_arg(argc, argv, "--rounds=", 2000);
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

    std::vector<double> rename_us, floor_us;
    const double host_cpu0 = cpu_us(env.host_pid()), peer_cpu0 = cpu_us(env.peer_pid());
    for (int i = 0; i < rounds; i++) {
        const char *name = NAMES[(warmup + i) % 2];
        gint64 t0 = now_ns();
        if (!rename(c, name))
            return 1;
        gint64 t1 = now_ns();
        if (!run_floor(c, plan, name, floor_signals))
            return 1;
        gint64 t2 = now_ns();
        rename_us.push_back((t1 - t0) / 1000.0);
        floor_us.push_back((t2 - t1) / 1000.0);
    }
    /* The peer serves the rename's calls and the floor's: one more than twice the plan per round. */
    const double host_cpu = (cpu_us(env.host_pid()) - host_cpu0) / rounds;
    const double peer_cpu_per_call = (cpu_us(env.peer_pid()) - peer_cpu0) / rounds / (2.0 * plan.size() + 1);
    printf("CPU: host %.0f us per rename; peer %.0f us per call it answers\n", host_cpu, peer_cpu_per_call);
    double sum_r = 0, sum_f = 0;
    for (int i = 0; i < rounds; i++) {
        sum_r += rename_us[i];
        sum_f += floor_us[i];
    }
    const double med_r = median(rename_us), med_f = median(floor_us);
    const double ratio = med_r / med_f;
    printf("%sstorage %s, %d rounds: rename median %.1f us (mean %.1f), floor median %.1f us (mean %.1f), "
           "ratio of medians %.3f, of means %.3f\n",
           floor_signals ? "floor with signals, " : "", storage_name(storage), rounds, med_r, sum_r / rounds, med_f, sum_f / rounds, ratio, sum_r / sum_f);

    const std::string measured =
        format("%.2fx (%.0f us vs %.0f us floor of %zu round trips; +%.0f bus daemon round trips per rename; "
               "host CPU %.0f us per rename, peer CPU %.0f us per call)",
               ratio, med_r, med_f, plan.size() + 1, double(daemon_round_trips) / counted, host_cpu,
               peer_cpu_per_call);
    if (floor_signals)
        info_line(format("1. SetFriendlyName vs floor with its two signals, files on %s", storage_name(storage)),
                  measured);
    else if (storage == Storage::TMPFS)
        result_line("1. SetFriendlyName vs floor, files on tmpfs", measured, "<= 1.2x", ratio <= 1.2);
    else
        info_line("1. SetFriendlyName vs floor, files on disk", measured);
    for (GDBusConnection *sc : signal_connections)
        g_object_unref(sc);
    return env.stop_host() == 0 ? 0 : 1;
}
