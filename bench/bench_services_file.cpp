/* Services file generation for 1, 16, 64 and 256 video channels: time and bytes per run.
 *
 * The manager and the storage are compiled in with their directories on tmpfs (a root link made
 * at start), the legacy parameters come from the parameter library reading its file, and the
 * device queries are the recording link-time fakes, so a reload is the generation itself: read
 * the parameters, build the entries and the text, write the file. The channel counts are measured
 * in rounds, each count once per round, and the cost a channel adds is taken within each round:
 * it shows whether time and bytes grow linearly.
 *
 * Usage: bench_services_file [--rounds=N] [--reloads=N per batch] [Google Benchmark flags]
 *
 * Two more measure the rest of a rename's local work, for comparing a rename with its floor of
 * bus round trips: the durable configuration write and the MAC address query over netlink (with
 * the library held initialised, as the network monitor holds it in the host). */
#include <benchmark/benchmark.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <unistd.h>

#include <string.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fake_util.h"
#include "ifx.h"
#include "mdns_sd_manager.h"
#include "mdns_sd_storage.h"

namespace fake = mdns_sd::test::fake_util;

namespace {

constexpr int CHANNELS[] = {1, 16, 64, 256};
std::string storage_dir;

/* The tmpfs directory and the root link go on every way out: a normal return, an early one, a
 * flag the benchmark library rejects (it calls exit) and Ctrl-C or SIGTERM. */
void remove_root()
{
    if (storage_dir.empty())
        return;
    std::string rm = "rm -rf '" + storage_dir + "'";
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "bench_services_file: could not remove %s\n", storage_dir.c_str());
    g_unlink(SERVICES_BENCH_ROOT);
    storage_dir.clear();
}

void on_stop_signal(int sig)
{
    exit(128 + sig);
}

bool prepare_root()
{
    GStatBuf st;
    if (g_lstat(SERVICES_BENCH_ROOT, &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            fprintf(stderr, "bench_services_file: %s is not a symbolic link\n", SERVICES_BENCH_ROOT);
            return false;
        }
        g_unlink(SERVICES_BENCH_ROOT);
    }
    g_autofree gchar *parent = g_path_get_dirname(SERVICES_BENCH_ROOT);
    g_mkdir_with_parents(parent, 0755);
    std::string tmpl = "/dev/shm/mdns-sd-bench-services-XXXXXX";
    if (!g_mkdtemp(tmpl.data()) || symlink(tmpl.c_str(), SERVICES_BENCH_ROOT) != 0)
        return false;
    storage_dir = tmpl;
    g_chmod(storage_dir.c_str(), 0755);
    g_mkdir_with_parents(MDNS_SD_CONFIG_DIR, 0755);
    g_chmod(MDNS_SD_CONFIG_DIR, 0755);
    g_autofree gchar *run_parent = g_path_get_dirname(MDNS_SD_RUN_DIR);
    g_mkdir_with_parents(run_parent, 0755);
    std::string params = storage_dir + "/params";
    g_setenv("KEYTREE_PARAMS_FILE", params.c_str(), TRUE);
    return true;
}

bool write_params(int channels)
{
    std::string text = "root.System.BoaPort=80\nroot.System.BoaGroupPolicy.admin=both\nroot.HTTPS.Enabled=yes\n"
                       "root.HTTPS.Port=443\nroot.Properties.Image.NbrOfViews=" +
                       std::to_string(channels) + "\n";
    return g_file_set_contents(g_getenv("KEYTREE_PARAMS_FILE"), text.c_str(), -1, nullptr);
}

goffset services_file_size()
{
    GStatBuf st;
    return g_stat(MDNS_SD_RUN_DIR "/services.txt", &st) == 0 ? st.st_size : -1;
}

gint64 now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return gint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* The median time of one reload in a batch of @reloads with @channels channels, in
 * microseconds: each reload is timed, so that one slow write does not move the batch. */
double batch_us(int channels, int reloads)
{
    if (!write_params(channels))
        return -1;
    std::vector<double> each;
    each.reserve(reloads);
    for (int i = 0; i < reloads; i++) {
        const gint64 start = now_ns();
        mdns_sd_manager_reload();
        each.push_back((now_ns() - start) / 1000.0);
        /* The fakes record every query; keep that record short. */
        if (i % 512 == 511)
            fake::clear_calls();
    }
    fake::clear_calls();
    return median(each);
}

struct ChannelPoint {
    double us = 0;                 /* median over the rounds of a batch's median */
    double bytes = 0;
    double added_us_per_channel = 0; /* median over the rounds of (t(n) - t(1)) / (n - 1) */
};

/* Every round measures each channel count once, in a fresh order, so that drift and disturbances
 * of the machine hit all counts alike; the cost a channel adds is taken within each round (against
 * that round's one-channel batch) and its median over the rounds is reported. A few microseconds
 * separate 1 and 16 channels beside a fixed cost of about 60 (the atomic write), so batches taken
 * minutes or even seconds apart cannot be compared. */
bool measure_channels(int rounds, int reloads, std::map<int, ChannelPoint> &points)
{
    std::map<int, std::vector<double>> times, added;
    std::vector<int> order(std::begin(CHANNELS), std::end(CHANNELS));
    std::mt19937 shuffle_seed(13);
    for (int r = -1; r < rounds; r++) {
        std::shuffle(order.begin(), order.end(), shuffle_seed);
        std::map<int, double> t;
        for (int n : order) {
            t[n] = batch_us(n, reloads);
            if (t[n] < 0) {
                fprintf(stderr, "bench_services_file: cannot write the parameter file\n");
                return false;
            }
            if (r >= 0)
                points[n].bytes = static_cast<double>(services_file_size());
        }
        if (r < 0)
            continue; /* warm-up */
        for (int n : CHANNELS) {
            times[n].push_back(t[n]);
            if (n > 1)
                added[n].push_back((t[n] - t[1]) / (n - 1));
        }
    }
    for (int n : CHANNELS) {
        points[n].us = median(times[n]);
        points[n].added_us_per_channel = n > 1 ? median(added[n]) : 0;
    }
    return true;
}

int int_flag(int argc, char **argv, const char *prefix, int fallback)
{
    for (int i = 1; i < argc; i++)
        if (g_str_has_prefix(argv[i], prefix))
            return atoi(argv[i] + strlen(prefix));
    return fallback;
}

void BM_config_write(benchmark::State &state)
{
    const gchar *names[] = {"Bench camera A", "Bench camera B"};
    size_t n = 0;
    for (auto _ : state)
        mdns_sd_storage_store_value(MDNS_SD_PROPERTY_FRIENDLYNAME, names[n++ % 2]);
}
BENCHMARK(BM_config_write)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_mac_query(benchmark::State &state)
{
    if (ifx_init() != 0) {
        state.SkipWithError("the network device library does not initialise");
        return;
    }
    for (auto _ : state) {
        IfxDevice **devices = nullptr;
        gchar *mac = nullptr;
        if (ifx_init() == 0) {
            if (ifx_device_switching_get_active_devices(&devices) == 0 && devices && devices[0])
                ifx_device_get_mac_address(devices[0], &mac);
            ifx_device_array_free(devices);
            ifx_deinit();
        }
        benchmark::DoNotOptimize(mac);
        g_free(mac);
    }
    ifx_deinit();
}
BENCHMARK(BM_mac_query)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

/* Keeps the console table and remembers each benchmark's median. */
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians; /* benchmark -> median us */
    Collector() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred)
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

/* Largest relative distance of the points from their least-squares line, from 16 channels up
 * (one channel has the shorter entry without a channel number). */
double worst_deviation(const std::map<int, ChannelPoint> &points, bool bytes, double &slope)
{
    double sx = 0, sy = 0, sxx = 0, sxy = 0, n = 0;
    for (const auto &[x, v] : points) {
        if (x < 16)
            continue;
        double y = bytes ? v.bytes : v.us;
        sx += x;
        sy += y;
        sxx += double(x) * x;
        sxy += x * y;
        n++;
    }
    slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    double intercept = (sy - slope * sx) / n, worst = 0;
    for (const auto &[x, v] : points) {
        if (x < 16)
            continue;
        double y = bytes ? v.bytes : v.us;
        worst = std::max(worst, std::abs(y - (intercept + slope * x)) / y);
    }
    return worst;
}

} // namespace

int main(int argc, char **argv)
{
    atexit(remove_root);
    signal(SIGINT, on_stop_signal);
    signal(SIGTERM, on_stop_signal);
    const int rounds = std::max(1, int_flag(argc, argv, "--rounds=", 40));
    const int reloads = std::max(1, int_flag(argc, argv, "--reloads=", 100));
    if (!prepare_root())
        return 1;
    fake::reset();
    fake::set_has_streamer(true);
    fake::set_mac_address("02:00:00:12:34:56");
    if (!write_params(1) || !mdns_sd_storage_setup() || !mdns_sd_manager_setup() || !fake::complete_wait()) {
        fprintf(stderr, "bench_services_file: the manager did not set up\n");
        return 1;
    }

    std::map<int, ChannelPoint> pts;
    const bool measured_all = measure_channels(rounds, reloads, pts);

    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    mdns_sd_manager_teardown();
    mdns_sd_storage_teardown();
    if (!measured_all)
        return 1;

    printf("\n%d rounds of a batch of %d reloads per channel count (medians of the batches' medians)\n", rounds,
           reloads);
    printf("channels   time/us   bytes   us each channel adds (within a round)   bytes/channel since previous\n");
    int prev = 0;
    for (const auto &[x, v] : pts) {
        if (prev == 0)
            printf("%8d %9.2f %7.0f\n", x, v.us, v.bytes);
        else
            printf("%8d %9.2f %7.0f   %10.3f                              %10.1f\n", x, v.us, v.bytes,
                   v.added_us_per_channel, (v.bytes - pts.at(prev).bytes) / (x - prev));
        prev = x;
    }
    double time_slope = 0, byte_slope = 0;
    double time_dev = worst_deviation(pts, false, time_slope);
    double byte_dev = worst_deviation(pts, true, byte_slope);
    printf("linear fit from 16 channels: %.3f us and %.1f bytes per channel; worst deviation %.1f%% (time), "
           "%.1f%% (bytes)\n",
           time_slope, byte_slope, time_dev * 100, byte_dev * 100);

    /* The cost each channel adds, from one channel up: at 256 it stays within twice what it is at
     * 16 when the generation is linear (a walk of the list per entry would make it grow). */
    auto per_channel = [&](int n) { return pts.at(n).added_us_per_channel; };
    const double cost_ratio = per_channel(256) / per_channel(16);
    printf("per-channel time: %.3f us at 16 channels, %.3f us at 256 (%.2fx)\n", per_channel(16), per_channel(256),
           cost_ratio);
    char measured[320];
    g_snprintf(measured, sizeof measured,
               "1/16/64/256 ch: %.0f/%.0f/%.0f/%.0f us, %.0f/%.0f/%.0f/%.0f B; per channel %.2f us at 16, %.2f us at "
               "256 (%.2fx); %.0f B per channel, fit within %.0f%% / %.1f%%",
               pts.at(1).us, pts.at(16).us, pts.at(64).us, pts.at(256).us, pts.at(1).bytes, pts.at(16).bytes,
               pts.at(64).bytes, pts.at(256).bytes, per_channel(16), per_channel(256), cost_ratio, byte_slope,
               time_dev * 100, byte_dev * 100);
    const bool linear = cost_ratio < 2.0 && byte_dev <= 0.05;
    printf("RESULT|2. Services file generation|%s|per-channel cost at 256 < 2x that at 16; bytes linear|%s\n",
           measured, linear ? "PASS" : "FAIL");

    for (const auto &[name, us] : collector.medians)
        printf("RESULT|1. Local work of a rename: %s|%.0f us median|-|info\n",
               name == "BM_config_write" ? "configuration write" : "MAC address query", us);
    return 0;
}
