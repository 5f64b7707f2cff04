/* A process killed at random points while it rewrites the configuration file: whatever moment
 * the kill hits, the file holds either the values before the write in flight or those after
 * it, and passes the set-up checks. */
#include <fcntl.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "emulator.h"
#include "log_capture.h"
#include "mdns_sd_storage.h"
#include "storage_writes.h"

using namespace mdns_sd::test;

namespace {

const std::string CONF_DIR = MDNS_SD_CONFIG_DIR;
const std::string CONF_FILE = CONF_DIR + "/mdnssd.conf";
constexpr long WRITES = 1000;

/* Runs the writer for writes @first..WRITES, kills it @delay_us after it has loaded the file,
 * and returns the last write it reported done (first - 1 if none). */
long run_writer(long first, long delay_us, bool *killed, int *status, gint64 *writing_us)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    std::string first_arg = std::to_string(first), last_arg = std::to_string(WRITES);
    const auto command = target_command({MDNS_SD_STORAGE_WRITER, first_arg, last_arg});
    std::vector<char *> argv;
    for (const auto &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while (text.find("start\n") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    gint64 t0 = g_get_monotonic_time();
    g_usleep(gulong(delay_us));
    *killed = kill(pid, SIGKILL) == 0;
    waitpid(pid, status, 0);
    *writing_us = g_get_monotonic_time() - t0;
    *killed = *killed && WIFSIGNALED(*status);

    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    close(out[0]);
    long last = first - 1;
    size_t end = text.rfind('\n');
    if (end != std::string::npos && end > 0 && text[end - 1] != 't') {
        size_t begin = text.rfind('\n', end - 1);
        last = atol(text.substr(begin == std::string::npos ? 0 : begin + 1, end).c_str());
    }
    return last;
}

/* The write whose values the file holds, looking at @done and the one after; -1 if neither. */
long loaded_write(long done)
{
    WriteState loaded{mdns_sd_storage_get_value(MDNS_SD_PROPERTY_ENABLED),
                      mdns_sd_storage_get_value(MDNS_SD_PROPERTY_FRIENDLYNAME)};
    for (long k : {done, done + 1}) {
        WriteState s = state_after(k);
        if (k <= WRITES && loaded.enabled == s.enabled && loaded.friendlyname == s.friendlyname)
            return k;
    }
    return -1;
}

} // namespace

TEST(KilledWrites, file_always_holds_the_old_or_the_new_values_and_passes_setup)
{
    ASSERT_EQ(system(("rm -rf '" + CONF_DIR + "' && mkdir -p '" + CONF_DIR + "'").c_str()), 0);
    ASSERT_EQ(chmod(CONF_DIR.c_str(), 0755), 0);
    const WriteState start = state_after(0);
    const std::string text = "Enabled=" + start.enabled + "\nFriendlyName=" + start.friendlyname + "\n";
    ASSERT_TRUE(g_file_set_contents(CONF_FILE.c_str(), text.c_str(), -1, nullptr));
    ASSERT_EQ(chmod(CONF_FILE.c_str(), 0644), 0);

    std::mt19937 random(std::random_device{}());
    long done = 0, kills = 0, runs = 0;
    /* Kill delays adapt to this machine's write speed, aiming at one or two writes per run. */
    double us_per_write = 200;
    while (done < WRITES) {
        ASSERT_LT(++runs, 20000) << "the writer makes no progress";
        long delay = long(std::uniform_real_distribution<double>(0, 3 * us_per_write)(random));
        bool killed = false;
        int status = 0;
        gint64 elapsed = 0;
        long reported = run_writer(done + 1, delay, &killed, &status, &elapsed);
        ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "writer from " << done + 1 << " ended with status " << status;
        kills += killed;
        if (reported > done)
            us_per_write = std::max(1.0, double(elapsed) / double(reported - done));
        else
            us_per_write *= 1.5;

        LogCapture log;
        ASSERT_TRUE(mdns_sd_storage_setup())
            << "after a kill at " << delay << " us: " << testing::PrintToString(log.plugin_lines());
        long loaded = loaded_write(reported);
        mdns_sd_storage_teardown();
        ASSERT_NE(loaded, -1) << "after write " << reported << " the file holds:\n" << g_strescape(
            [&] { gchar *t = nullptr; g_file_get_contents(CONF_FILE.c_str(), &t, nullptr, nullptr); return t; }(), "");
        EXPECT_EQ(log.plugin_lines(), std::vector<LogLine>{});
        done = loaded;
    }
    /* Leftovers of killed writes do not pile up: the next write removes them. */
    int entries = 0;
    g_autoptr(GDir) dir = g_dir_open(CONF_DIR.c_str(), 0, nullptr);
    while (dir && g_dir_read_name(dir))
        entries++;
    EXPECT_LE(entries, 2) << "the file and at most the last killed writer's temporary file";
    /* Enough kills to have hit writes in flight, not only the time before the first one. */
    EXPECT_GE(kills, 100) << runs << " runs";
    RecordProperty("kills", int(kills));
}
