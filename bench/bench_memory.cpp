/* Memory of the host: flat over many renames and reloads, and the plug-in's own heap.
 *
 * Flatness: the host runs with the heap counter preload; after a warm-up the live heap and the
 * RSS are sampled side by side at twenty points over N renames (alternating between two names)
 * and then over M reloads (SIGHUP, each waited for until the responder reload reaches the peer).
 * The live heap is the target; the RSS is shown beside it because the allocator's arenas keep
 * pages of freed blocks, which the heap count does not see.
 *
 * Own heap: a second, shorter run under valgrind's massif (every snapshot detailed, no threshold);
 * a heap tree node counts as the plug-in's when its frame lies in the plug-in's mapping (read from
 * /proc while the host runs), and the largest such sum over the snapshots is reported.
 *
 * Usage: bench_memory [--renames=N] [--reloads=M] [--massif-ops=N] */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_env.h"
#include "heap_counter.h"

using namespace mdns_sd::bench;

namespace {

constexpr const char *NAMES[] = {"Bench camera A", "Bench camera B"};
constexpr const char *RELOAD_KEY = "com.vesk.PolicyKitSystem.ReloadService mdns-responder-posix";

bool rename(GDBusConnection *c, int i)
{
    g_autoptr(GVariant) r = call(c, "com.vesk.MDNSSD", "/com/vesk/MDNSSD", "com.vesk.MDNSSD", "SetFriendlyName",
                                 g_variant_new("(s)", NAMES[i % 2]));
    return r != nullptr;
}

/* One reload through the host's signal, done once the last responder reload reached the peer. */
bool reload(BenchEnv &env, GDBusConnection *c)
{
    guint32 before = peer_counts(c)[RELOAD_KEY];
    env.host().drain();
    kill(env.host_pid(), SIGHUP);
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < deadline) {
        if (peer_counts(c)[RELOAD_KEY] > before)
            return true;
        g_usleep(200);
    }
    fprintf(stderr, "bench_memory: a reload did not reach the peer\n");
    return false;
}

struct Sample {
    std::string phase;
    int ops;
    long heap_bytes;
    long rss_kib;
};

int int_arg(int argc, char **argv, const char *prefix, int fallback)
{
    for (int i = 1; i < argc; i++)
        if (g_str_has_prefix(argv[i], prefix))
            return atoi(argv[i] + strlen(prefix));
    return fallback;
}

bool flatness(int renames, int reloads)
{
    BenchEnv env;
    if (!env.start(Storage::TMPFS))
        return false;
    std::string heap_file = env.dir() + "/heap";
    if (!env.start_host({}, {std::string("LD_PRELOAD=") + MDNS_SD_BENCH_HEAP_COUNTER,
                             "MDNS_SD_BENCH_HEAP_FILE=" + heap_file}))
        return false;
    int fd = open(heap_file.c_str(), O_RDONLY | O_CLOEXEC);
    void *map = fd >= 0 ? mmap(nullptr, sizeof(HeapCounters), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (fd >= 0)
        close(fd);
    if (map == MAP_FAILED) {
        fprintf(stderr, "bench_memory: no heap counters from the host\n");
        return false;
    }
    auto *counters = static_cast<const HeapCounters *>(map);
    g_autoptr(GDBusConnection) c = env.connect();
    if (!c)
        return false;

    std::vector<Sample> samples;
    auto sample = [&](const char *phase, int n) {
        samples.push_back({phase, n, static_cast<long>(__atomic_load_n(&counters->live_bytes, __ATOMIC_RELAXED)),
                           rss_kib(env.host_pid())});
    };
    const int warmup = 500;
    for (int i = 0; i < warmup; i++)
        if (!rename(c, i) || !reload(env, c))
            return false;
    sample("after warm-up", 0);
    const int rename_step = std::max(1, renames / 20), reload_step = std::max(1, reloads / 20);
    for (int i = 1; i <= renames; i++) {
        if (!rename(c, i))
            return false;
        if (i % rename_step == 0)
            sample("renames", i);
    }
    const size_t after_renames = samples.size() - 1;
    for (int i = 1; i <= reloads; i++) {
        if (!reload(env, c))
            return false;
        if (i % reload_step == 0)
            sample("reloads", i);
    }
    printf("%-14s %6s %12s %10s\n", "phase", "ops", "heap bytes", "RSS KiB");
    for (const auto &s : samples)
        printf("%-14s %6d %12ld %10ld\n", s.phase.c_str(), s.ops, s.heap_bytes, s.rss_kib);

    /* One leaked block per operation would add at least 16 bytes per operation; a flat heap stays
     * well under one byte per operation. RSS moves in pages as the allocator trims and grows. */
    auto report = [&](const char *what, const Sample &base, const Sample &end, int ops, bool target) {
        long heap_max = base.heap_bytes;
        for (const auto &s : samples)
            heap_max = std::max(heap_max, s.heap_bytes);
        const long heap_growth = end.heap_bytes - base.heap_bytes, rss_growth = end.rss_kib - base.rss_kib;
        const double per_op = static_cast<double>(heap_growth) / ops;
        printf("%s: heap %+ld bytes over %d operations (%.3f bytes per operation), RSS %+ld KiB\n", what,
               heap_growth, ops, per_op, rss_growth);
        const std::string measured = format("live heap %+ld B (%.3f B/op; %ld B live); RSS beside it %+ld KiB (%ld KiB)",
                                            heap_growth, per_op, end.heap_bytes, rss_growth, end.rss_kib);
        if (target)
            result_line(format("3. Host memory over %d renames", ops), measured, "live heap flat (< 1 B/op)",
                        per_op < 1.0);
        else
            info_line(format("3. Host memory over %d reloads after them", ops), measured);
    };
    report("renames", samples.front(), samples[after_renames], renames, true);
    report("reloads", samples[after_renames], samples.back(), reloads, false);
    munmap(map, sizeof(HeapCounters));
    return env.stop_host() == 0;
}

std::vector<std::pair<guint64, guint64>> plugin_ranges(GPid pid)
{
    std::vector<std::pair<guint64, guint64>> ranges;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libnetservices_mdns_sd.so") == std::string::npos)
            continue;
        guint64 from = g_ascii_strtoull(line.c_str(), nullptr, 16);
        guint64 to = g_ascii_strtoull(line.c_str() + line.find('-') + 1, nullptr, 16);
        ranges.emplace_back(from, to);
    }
    return ranges;
}

struct Snapshot {
    guint64 heap = 0;
    guint64 plugin = 0;
};

/* Reads massif's output; for each detailed snapshot sums the bytes of the nodes nearest the
 * allocation whose frame is in @ranges (their subtrees are not counted again). */
std::vector<Snapshot> read_massif(const std::string &path, const std::vector<std::pair<guint64, guint64>> &ranges)
{
    std::vector<Snapshot> out;
    std::ifstream f(path);
    std::string line;
    Snapshot cur;
    bool in_tree = false;
    size_t claimed_depth = std::string::npos; /* indentation of the node whose subtree is counted */
    auto in_plugin = [&](guint64 addr) {
        for (const auto &[from, to] : ranges)
            if (addr >= from && addr < to)
                return true;
        return false;
    };
    while (std::getline(f, line)) {
        if (line.rfind("snapshot=", 0) == 0) {
            if (in_tree)
                out.push_back(cur);
            cur = Snapshot{};
            in_tree = false;
            claimed_depth = std::string::npos;
        } else if (line.rfind("mem_heap_B=", 0) == 0) {
            cur.heap = g_ascii_strtoull(line.c_str() + 11, nullptr, 10);
        } else if (line.rfind("heap_tree=", 0) == 0) {
            in_tree = line != "heap_tree=empty";
        } else if (in_tree) {
            size_t depth = line.find_first_not_of(' ');
            if (depth == std::string::npos || line[depth] != 'n')
                continue;
            if (claimed_depth != std::string::npos && depth > claimed_depth)
                continue;
            claimed_depth = std::string::npos;
            size_t colon = line.find(": ", depth);
            if (colon == std::string::npos)
                continue;
            const char *rest = line.c_str() + colon + 2;
            gchar *after = nullptr;
            guint64 bytes = g_ascii_strtoull(rest, &after, 10);
            const char *addr = strstr(after, "0x");
            if (addr && addr == after + 1 && in_plugin(g_ascii_strtoull(addr, nullptr, 16))) {
                cur.plugin += bytes;
                claimed_depth = depth;
            }
        }
    }
    if (in_tree)
        out.push_back(cur);
    return out;
}

bool own_heap(int ops)
{
    BenchEnv env;
    if (!env.start(Storage::TMPFS))
        return false;
    std::string out = env.dir() + "/massif.out";
    if (!env.start_host({"valgrind", "--tool=massif", "--threshold=0", "--depth=100", "--detailed-freq=1",
                         "--max-snapshots=200", "--massif-out-file=" + out},
                        {}, 180000))
        return false;
    auto ranges = plugin_ranges(env.host_pid());
    g_autoptr(GDBusConnection) c = env.connect();
    if (!c || ranges.empty()) {
        fprintf(stderr, "bench_memory: the plug-in is not mapped in the host\n");
        return false;
    }
    for (int i = 0; i < ops; i++)
        if (!rename(c, i) || !reload(env, c))
            return false;
    if (env.stop_host() != 0)
        return false;
    auto snapshots = read_massif(out, ranges);
    if (snapshots.empty()) {
        fprintf(stderr, "bench_memory: no detailed snapshots in %s\n", out.c_str());
        return false;
    }
    Snapshot worst, peak;
    for (const auto &s : snapshots) {
        if (s.plugin > worst.plugin)
            worst = s;
        if (s.heap > peak.heap)
            peak = s;
    }
    printf("massif, %d renames and reloads, %zu detailed snapshots: plug-in's heap at most %llu bytes "
           "(host heap %llu then); host heap peak %llu bytes\n",
           ops, snapshots.size(), static_cast<unsigned long long>(worst.plugin),
           static_cast<unsigned long long>(worst.heap), static_cast<unsigned long long>(peak.heap));
    result_line("3. Plug-in's own heap (massif, by the plug-in's frames)",
                format("%.1f KiB at most (host heap %.1f KiB then)", worst.plugin / 1024.0, worst.heap / 1024.0),
                "< 256 KiB", worst.plugin < 256 * 1024);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const int renames = int_arg(argc, argv, "--renames=", 40000);
    const int reloads = int_arg(argc, argv, "--reloads=", 10000);
    const int massif_ops = int_arg(argc, argv, "--massif-ops=", 500);
    bool ok = flatness(renames, reloads);
    if (massif_ops > 0)
        ok = own_heap(massif_ops) && ok;
    return ok ? 0 : 1;
}
