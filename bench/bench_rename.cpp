/* SetFriendlyName round trip against its floor, in one run.
 *
 * The plug-in runs under netservices-host on a private bus with the fast peer answering every
 * call it makes. A warm-up phase counts the peer calls one rename causes; the floor is then the
 * same calls made by this client straight to the same peer, plus one bare call standing in for
 * the client's own SetFriendlyName. Each round makes a rename, a floor sequence and a floor
 * sequence with the rename's whole bus traffic (also its two one-way PropertiesChanged signals and
 * its round trips to the bus daemon), in turn, so drift hits all three alike. The ratio of medians is taken per repeat; the result is the median of the
 * repeats, with their spread. Then the host's fsync calls per rename are counted under strace.
 * Last, the host is started again with the phase timer preloaded, and the same rounds (a quarter
 * as many per repeat) show where the rename's time goes, step by step, beside the floor's round trip.
 *
 * Usage: bench_rename [--storage=tmpfs|device] [--rounds=N] [--repeats=N] [--warmup=N] */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>

#include <map>
#include <string>
#include <vector>

#include "bench_env.h"
#include "phase_timer.h"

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
 * one on each of two further connections, as the plug-in's two interfaces do, and then makes on
 * the second one the round trips to the bus daemon that a rename makes (the GetId that keeps a
 * signal on one connection ahead of the reply on the other): the rename's whole bus traffic. */
GDBusConnection *signal_connections[2];
int daemon_trips_per_rename = 0;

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
    for (int i = 0; signals && i < daemon_trips_per_rename; i++) {
        g_autoptr(GVariant) pong = call(signal_connections[1], "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "GetId", nullptr);
        if (!pong)
            return false;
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

/* One rename's steps as the phase timer wrote them: PHASE_COUNT values, the total, and when the
 * host began and ended it (monotonic clock, us). */
using PhaseRow = std::vector<double>;

bool read_phase_rows(const std::string &path, std::vector<PhaseRow> &rows)
{
    g_autofree gchar *text = nullptr;
    g_autoptr(GError) error = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, &error)) {
        fprintf(stderr, "bench_rename: no phase timings: %s\n", error->message);
        return false;
    }
    g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
    for (gchar **l = lines; *l && **l; l++) {
        g_auto(GStrv) fields = g_strsplit(*l, " ", -1);
        PhaseRow row;
        for (gchar **f = fields; *f; f++) {
            const char *eq = strchr(*f, '=');
            if (eq)
                row.push_back(g_ascii_strtod(eq + 1, nullptr));
        }
        if (row.size() != PHASE_COUNT + 3) {
            fprintf(stderr, "bench_rename: unreadable phase timing line '%s'\n", *l);
            return false;
        }
        rows.push_back(row);
    }
    return true;
}

struct Spread {
    double median, low, high;
};

Spread spread_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {median(v), v.front(), v.back()};
}

std::string us_text(const Spread &s)
{
    return format("%.0f us (%.0f-%.0f)", s.median, s.low, s.high);
}

/* Where a rename's time goes, in the host as it runs: the host again with the phase timer
 * preloaded, @repeats repeats of @rounds rounds (rename, floor, floor with the whole traffic), the
 * median of each step per repeat, reported as the median of the repeats with their spread. */
bool phase_pass(BenchEnv &env, GDBusConnection *c, const std::vector<PlannedCall> &plan, Storage storage,
                int rounds, int repeats, int warmup)
{
    const std::string file = env.dir() + "/phases.txt";
    if (env.stop_host() != 0)
        return false;
    if (!env.start_host({}, {std::string("LD_PRELOAD=") + MDNS_SD_BENCH_PHASE_TIMER,
                             "MDNS_SD_BENCH_PHASES_FILE=" + file}))
        return false;
    for (int i = 0; i < warmup; i++)
        if (!rename(c, NAMES[i % 2]))
            return false;
    std::vector<std::vector<double>> floors_by_repeat(repeats), wholes_by_repeat(repeats);
    std::vector<std::pair<double, double>> sent_received;
    for (int r = 0; r < repeats; r++) {
        for (int i = 0; i < rounds; i++) {
            const char *name = NAMES[(warmup + r * rounds + i) % 2];
            gint64 t0 = now_ns();
            if (!rename(c, name))
                return false;
            gint64 t1 = now_ns();
            sent_received.emplace_back(t0 / 1000.0, t1 / 1000.0);
            if (!run_floor(c, plan, name, false))
                return false;
            gint64 t2 = now_ns();
            if (!run_floor(c, plan, name, true))
                return false;
            gint64 t3 = now_ns();
            floors_by_repeat[r].push_back((t2 - t1) / 1000.0);
            wholes_by_repeat[r].push_back((t3 - t2) / 1000.0);
        }
    }
    if (env.stop_host() != 0)
        return false;
    std::vector<PhaseRow> rows;
    if (!read_phase_rows(file, rows))
        return false;
    if (rows.size() != size_t(warmup + repeats * rounds)) {
        fprintf(stderr, "bench_rename: the phase timer saw %zu renames, %d were made\n", rows.size(),
                warmup + repeats * rounds);
        return false;
    }
    /* Per repeat: the median of each step and of the total, and the floor's. */
    std::vector<std::vector<double>> step_medians(PHASE_COUNT + 1);
    std::vector<double> rest_medians, floor_medians, whole_medians, around_medians;
    for (int r = 0; r < repeats; r++) {
        const auto first = rows.begin() + warmup + r * rounds;
        /* The client's call before the host begins and after it has replied. */
        std::vector<double> around;
        for (int i = 0; i < rounds; i++) {
            const PhaseRow &row = rows[warmup + r * rounds + i];
            const auto &[sent, received] = sent_received[r * rounds + i];
            around.push_back((row[PHASE_COUNT + 1] - sent) + (received - row[PHASE_COUNT + 2]));
        }
        around_medians.push_back(median(around));
        for (size_t p = 0; p <= PHASE_COUNT; p++) {
            std::vector<double> v;
            for (auto it = first; it != first + rounds; ++it)
                v.push_back((*it)[p]);
            step_medians[p].push_back(median(v));
        }
        std::vector<double> rest;
        for (auto it = first; it != first + rounds; ++it) {
            double steps = 0;
            for (size_t p = 0; p < PHASE_COUNT; p++)
                steps += (*it)[p];
            rest.push_back((*it)[PHASE_COUNT] - steps);
        }
        rest_medians.push_back(median(rest));
        floor_medians.push_back(median(floors_by_repeat[r]));
        whole_medians.push_back(median(wholes_by_repeat[r]));
    }
    const size_t trips = plan.size() + 1;
    std::vector<double> trip_medians;
    for (double f : floor_medians)
        trip_medians.push_back(f / trips);
    auto step = [&](int p) { return spread_of(step_medians[p]); };
    printf("Steps of a rename in the host (%s, %d repeats of %d rounds; median of the repeats' medians, spread):\n",
           storage_name(storage), repeats, rounds);
    for (int p = 0; p < PHASE_COUNT; p++)
        printf("  %-15s %s\n", PHASE_NAMES[p], us_text(step(p)).c_str());
    printf("  %-15s %s\n", "rest", us_text(spread_of(rest_medians)).c_str());
    printf("  %-15s %s\n", "total", us_text(step(PHASE_COUNT)).c_str());
    printf("  %-15s %s (the client's call to the host and the reply back)\n", "around", us_text(spread_of(around_medians)).c_str());
    printf("  floor round trip %s; floor %s; floor with the whole traffic %s\n",
           us_text(spread_of(trip_medians)).c_str(), us_text(spread_of(floor_medians)).c_str(),
           us_text(spread_of(whole_medians)).c_str());

    const double peer_trips = step(PHASE_AUTHORISATION).median + step(PHASE_RTSP).median + step(PHASE_RELOADS).median;
    const double files = step(PHASE_CONFIG_WRITE).median + step(PHASE_SERVICES_WRITE).median;
    const double queries = step(PHASE_PARAMETERS).median + step(PHASE_MAC).median;
    const double signals = step(PHASE_CONTROL_SIGNAL).median + step(PHASE_LEGACY_SIGNAL).median;
    info_line(format("1. Steps of a rename in the host, %s (medians of %d repeats)", storage_name(storage), repeats),
              format("in the host %.0f us, the call in and the reply out %.0f us; in the host: %zu peer round trips %.0f us (the floor's round trip %.0f us each), ordering "
                     "ping %.0f us, 2 signals %.0f us, 2 file writes %.0f us (configuration %.0f, services file "
                     "%.0f), parameters and MAC %.0f us, the rest %.0f us",
                     step(PHASE_COUNT).median, spread_of(around_medians).median, plan.size(), peer_trips, spread_of(trip_medians).median,
                     step(PHASE_ORDERING_PING).median, signals, files, step(PHASE_CONFIG_WRITE).median,
                     step(PHASE_SERVICES_WRITE).median, queries, spread_of(rest_medians).median));
    if (storage == Storage::TMPFS) {
        /* What the target leaves, after the traffic a rename cannot do without, for all the rest. */
        const double floor = spread_of(floor_medians).median, whole = spread_of(whole_medians).median;
        info_line("1. What the 1.12x target leaves beside a rename's whole bus traffic, tmpfs",
                  format("%.0f us (1.12 x floor %.0f us - floor with the whole traffic %.0f us, itself %.3fx the "
                         "floor); the 2 file writes, parameters and MAC take %.0f us",
                         1.12 * floor - whole, floor, whole, whole / floor, files + queries));
    }
    return true;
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
    daemon_trips_per_rename = int(std::lround(double(daemon_round_trips) / counted));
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
        printf("repeat %d, %d rounds: rename median %.1f us, floor %.1f us (ratio %.3f), floor with the whole traffic %.1f us "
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
        info_line(format("1. SetFriendlyName vs floor with its whole bus traffic (+2 signals, +%d bus daemon round "
                         "trips), tmpfs",
                         daemon_trips_per_rename),
                  format("%.3fx median (spread %.3f-%.3f)", median(signal_ratios), signal_ratios.front(),
                         signal_ratios.back()));
    } else {
        info_line("1. SetFriendlyName vs floor, device layout (configuration on disk, /run on tmpfs)", measured);
    }
    const int phase_rounds = std::max(50, rounds / 4);
    if (!phase_pass(env, c, plan, storage, phase_rounds, repeats, std::min(warmup, 100)))
        return 1;
    for (GDBusConnection *sc : signal_connections)
        g_object_unref(sc);
    return 0;
}
