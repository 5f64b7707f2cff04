/*
 * Builds the benchmark's private environment, runs its child processes and gives the benchmarks
 * helpers for D-Bus calls, process statistics and result lines. BenchEnv::start() lays out the
 * directories, starts the bus and then the peer; start_host() comes after it, because it logs into
 * the directory made there and relies on the environment variables set there. Children copy this
 * process's environment when they are spawned, so a variable has to be set before the spawn that
 * needs it. A child counts as started once its stdout shows an expected line, which Child
 * collects. BusMonitor records traffic on GDBus's worker thread, and a mutex guards what the two
 * threads share.
 */
#include "bench_env.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace mdns_sd::bench {

namespace {

/* Children go when the benchmark goes, however it ends. */
void die_with_parent(gpointer)
{
    // This runs in the child between fork and exec, where only async-signal-safe work is allowed,
    // and the setting survives a normal exec. Linux ties it to the thread that forked, so children
    // should be spawned from a thread that lasts as long as they are needed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

/* stderr goes to @log (appended) so that the bench output stays readable. */
bool spawn(const std::vector<std::string> &args, const std::vector<std::string> &extra_env, Child &child,
           const std::string &log)
{
    // The pointers borrow the strings in args, which must stay unchanged until the spawn call
    // returns. The terminating null is required by exec. A Child that is still running has to be
    // stopped before it is passed here, since pid and out_fd are overwritten.
    std::vector<gchar *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<gchar *>(a.c_str()));
    argv.push_back(nullptr);
    // This is a copy of the environment, so the extra entries reach this child and not the
    // benchmark itself. g_environ_setenv may move the array, hence the assignment of its result.
    g_auto(GStrv) envp = g_get_environ();
    for (const auto &e : extra_env) {
        // Entries have the form NAME=VALUE and are split at the first '=', so the value may
        // contain more of them: "A=b=c" sets A to "b=c".
        auto eq = e.find('=');
        envp = g_environ_setenv(envp, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
    }
    g_autoptr(GError) error = nullptr;
    int err_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // DO_NOT_REAP_CHILD leaves the exit status for the waitpid calls in Child::stop(). Stdout
    // becomes a pipe in child.out_fd. When the log could not be opened, err_fd is -1 and the child
    // inherits this process's stderr.
    gboolean ok = g_spawn_async_with_pipes_and_fds(
        nullptr, argv.data(), envp, static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
        die_with_parent, nullptr, -1, -1, err_fd, nullptr, nullptr, 0, &child.pid, nullptr, &child.out_fd, nullptr, &error);
    // The child has its own duplicate by now, so the parent's descriptor is no longer needed
    // whether or not the spawn worked.
    if (err_fd >= 0)
        close(err_fd);
    if (!ok) {
        fprintf(stderr, "bench: cannot start %s: %s\n", args[0].c_str(), error->message);
        return false;
    }
    return true;
}

bool write_file(const std::string &path, const std::string &text)
{
    g_autoptr(GError) error = nullptr;
    if (!g_file_set_contents(path.c_str(), text.c_str(), -1, &error)) {
        fprintf(stderr, "bench: %s\n", error->message);
        return false;
    }
    return true;
}

} // namespace

const char *storage_name(Storage storage)
{
    return storage == Storage::TMPFS ? "tmpfs" : "device layout (configuration on disk, /run on tmpfs)";
}

// Matches by prefix, so "ready" also accepts "ready now". Lines stay in the list after a match,
// and a later call for the same prefix succeeds at once unless drain() or stop() cleared them.
// Returns false on timeout or when the child closes its stdout without printing the line.
bool Child::wait_for_line(const std::string &line, int timeout_ms)
{
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (out_fd >= 0) {
        for (const auto &l : lines)
            if (l.rfind(line, 0) == 0)
                return true;
        gint64 left = (deadline - g_get_monotonic_time()) / 1000;
        if (left <= 0)
            return false;
        // A timeout or an interrupted poll goes back to the top, where the time left is computed
        // again, so interruptions do not extend the total wait.
        struct pollfd p = {out_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(out_fd, buf, sizeof buf);
        if (n <= 0) {
            close(out_fd);
            out_fd = -1;
            break;
        }
        partial.append(buf, static_cast<size_t>(n));
        // A read may end in the middle of a line, so the tail waits in partial. With "rea" kept
        // and "dy\nnext" arriving, "ready" is pushed and "next" is kept. Text without a final
        // newline is never matched.
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
            lines.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
    }
    // This also serves a call made after the pipe was closed: the loop is skipped then, but lines
    // read earlier still count.
    for (const auto &l : lines)
        if (l.rfind(line, 0) == 0)
            return true;
    return false;
}

// The zero poll timeout takes only what is already in the pipe and never waits. Lines read but not
// yet examined are dropped too, so a following wait_for_line() sees only later output.
void Child::drain()
{
    struct pollfd p = {out_fd, POLLIN, 0};
    char buf[4096];
    while (out_fd >= 0 && poll(&p, 1, 0) > 0) {
        ssize_t n = read(out_fd, buf, sizeof buf);
        if (n <= 0) {
            close(out_fd);
            out_fd = -1;
        }
    }
    lines.clear();
    partial.clear();
}

// Returns the raw wait status, or -1 when no child was running. Clearing pid makes a second call
// harmless, which the BenchEnv destructor relies on after an explicit stop_host().
int Child::stop(int timeout_ms)
{
    int status = -1;
    if (pid > 0) {
        kill(pid, SIGTERM);
        gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
        // WNOHANG gives 0 while the child is still running, so it is checked about every 10 ms
        // until the deadline. After SIGKILL the blocking wait collects the child so that no zombie
        // stays behind.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (g_get_monotonic_time() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            g_usleep(10 * 1000);
        }
        g_spawn_close_pid(pid);
        pid = 0;
    }
    if (out_fd >= 0)
        close(out_fd);
    out_fd = -1;
    /* A child started again in this place waits for its own lines, not these. */
    lines.clear();
    partial.clear();
    return status;
}

// Stops the processes in the reverse order of their start, so the bus outlives its clients. The
// directories go last, when these children no longer use them.
BenchEnv::~BenchEnv()
{
    host_.stop();
    peer_.stop();
    bus_.stop();
    g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::vector<std::string> rm{"rm", "-rf", dir_};
    if (!storage_dir_.empty())
        rm.push_back(storage_dir_);
    if (!run_storage_dir_.empty())
        rm.push_back(run_storage_dir_);
    if (!dir_.empty()) {
        std::vector<gchar *> argv;
        for (auto &a : rm)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The arguments go to rm directly, without a shell, so no quoting is needed. The call
        // waits for rm to finish.
        g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
    }
}

bool BenchEnv::prepare_root(Storage storage, const std::string &views)
{
    /* The plug-in's directories are compiled in under MDNS_SD_BENCH_ROOT; that path is a symbolic
     * link to a fresh directory on the chosen medium, so one build measures both. In the device
     * layout the root is on the disk and its run/ a link to a directory on tmpfs. */
    const char *root = MDNS_SD_BENCH_ROOT;
    GStatBuf st;
    // lstat looks at the link itself, so a link whose target an earlier run has deleted is still
    // found and replaced.
    if (g_lstat(root, &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            fprintf(stderr, "bench: %s exists and is not a symbolic link; refusing to touch it\n", root);
            return false;
        }
        g_unlink(root);
    }
    std::string base = storage == Storage::TMPFS ? "/dev/shm" : MDNS_SD_BENCH_DISK_DIR;
    g_mkdir_with_parents(base.c_str(), 0755);
    std::string tmpl = base + "/mdns-sd-bench-root-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, which is why it gets the
    // string's own buffer. It creates the directory with mode 0700, and the chmod below opens it
    // to processes of other users.
    if (!g_mkdtemp(tmpl.data())) {
        fprintf(stderr, "bench: cannot create a directory in %s\n", base.c_str());
        return false;
    }
    storage_dir_ = tmpl;
    g_chmod(storage_dir_.c_str(), 0755);
    if (symlink(storage_dir_.c_str(), root) != 0) {
        fprintf(stderr, "bench: cannot link %s: %s\n", root, g_strerror(errno));
        return false;
    }
    // The root link has to exist by now, because this path leads through it. The explicit chmod
    // gives mode 0755 whatever the umask took away.
    g_mkdir_with_parents(MDNS_SD_BENCH_CONFIG_DIR, 0755);
    g_chmod(MDNS_SD_BENCH_CONFIG_DIR, 0755);
    g_autofree gchar *run_parent = g_path_get_dirname(MDNS_SD_BENCH_RUN_DIR);
    if (storage == Storage::DEVICE) {
        std::string run_tmpl = "/dev/shm/mdns-sd-bench-run-XXXXXX";
        if (!g_mkdtemp(run_tmpl.data())) {
            fprintf(stderr, "bench: cannot create a directory in /dev/shm\n");
            return false;
        }
        run_storage_dir_ = run_tmpl;
        g_chmod(run_storage_dir_.c_str(), 0755);
        // The link takes the place of the run directory's parent, so only the directory above that
        // parent may be created first. A real directory at run_parent would make symlink fail.
        g_autofree gchar *run_root = g_path_get_dirname(run_parent);
        g_mkdir_with_parents(run_root, 0755);
        if (symlink(run_storage_dir_.c_str(), run_parent) != 0) {
            fprintf(stderr, "bench: cannot link %s: %s\n", run_parent, g_strerror(errno));
            return false;
        }
    }
    // In the device layout this path already leads to the tmpfs directory and nothing is created;
    // in the TMPFS layout it becomes an ordinary directory.
    g_mkdir_with_parents(run_parent, 0755);
    std::string keytree = storage_dir_ + "/keytree";
    g_mkdir_with_parents(keytree.c_str(), 0755);
    std::string params = keytree + "/params";
    // Set in this process so that the children spawned later inherit it.
    g_setenv("KEYTREE_PARAMS_FILE", params.c_str(), TRUE);
    return write_file(params, "root.System.BoaPort=80\n"
                              "root.System.BoaGroupPolicy.admin=both\n"
                              "root.HTTPS.Enabled=yes\n"
                              "root.HTTPS.Port=443\n"
                              "root.Properties.Image.NbrOfViews=" +
                                  views + "\n");
}

bool BenchEnv::start_bus()
{
    g_autofree gchar *tmpl = g_build_filename(g_get_tmp_dir(), "mdns-sd-bench-XXXXXX", nullptr);
    if (!g_mkdtemp(tmpl))
        return false;
    // Stored before anything else can fail, so that the destructor removes the directory even
    // after a partial start.
    dir_ = tmpl;
    std::string services = dir_ + "/services";
    g_mkdir_with_parents(services.c_str(), 0755);
    address_ = "unix:path=" + dir_ + "/bus";
    std::string conf = dir_ + "/bus.conf";
    // A bus of type system takes its rules from this file alone, so the policy has to open
    // everything: owning names, sending, and eavesdropping. The raised reply limit leaves room for
    // many calls pending on one connection.
    if (!write_file(conf, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n"
                          "  <type>system</type>\n  <listen>" +
                              address_ + "</listen>\n  <auth>EXTERNAL</auth>\n  <servicedir>" + services +
                              "</servicedir>\n"
                              "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                              "    <allow eavesdrop=\"true\"/>\n  </policy>\n"
                              "  <limit name=\"max_replies_per_connection\">100000</limit>\n</busconfig>\n"))
        return false;
    /* The fast peer owns the streamer's name from the start; the file only makes it activatable, so
     * the plug-in finds a streaming service and its start request is answered at once. */
    if (!write_file(services + "/com.vesk.Streamer.service",
                    "[D-BUS Service]\nName=com.vesk.Streamer\nExec=/bin/false\n"))
        return false;
    if (!spawn({"dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile", "--nosyslog", "--print-address"},
               {}, bus_, dir_ + "/dbus-daemon.log"))
        return false;
    /* The daemon prints the address (with its guid appended) once it listens. */
    if (!bus_.wait_for_line(address_, 10000)) {
        fprintf(stderr, "bench: the bus daemon did not start\n");
        return false;
    }
    // Set only once the daemon listens and before the peer and the host are spawned, so that both
    // inherit the private address in place of the real system bus. The destructor unsets it.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), TRUE);
    return true;
}

// The order matters: the directories and the parameter file come first, then the bus, then the
// peer that connects to it. After a failure, whatever was already started is left for the
// destructor to stop.
bool BenchEnv::start(Storage storage, const std::string &views)
{
    if (!prepare_root(storage, views) || !start_bus())
        return false;
    if (!spawn({MDNS_SD_BENCH_FAST_PEER}, {}, peer_, dir_ + "/fast_peer.log") || !peer_.wait_for_line("ready", 10000)) {
        fprintf(stderr, "bench: the fast peer did not start\n");
        return false;
    }
    return true;
}

bool BenchEnv::start_host(const std::vector<std::string> &wrapper, const std::vector<std::string> &extra_env,
                          int timeout_ms)
{
    // The command line is the wrapper, the host and then the plug-in library. The environment
    // variable is consulted only when the caller gave no wrapper. It is split at spaces without
    // any quoting, and the empty words that repeated spaces produce are skipped.
    std::vector<std::string> args = wrapper;
    /* For finding out where the time goes, e.g. MDNSSD_BENCH_HOST_WRAPPER="strace -f -tt -T -o trace". */
    if (const char *extra = g_getenv("MDNSSD_BENCH_HOST_WRAPPER"); args.empty() && extra && *extra) {
        g_auto(GStrv) words = g_strsplit(extra, " ", -1);
        for (gchar **w = words; *w; w++)
            if (**w)
                args.push_back(*w);
    }
    args.push_back(MDNS_SD_BENCH_BUILD_DIR "/bin/netservices-host");
    args.push_back(MDNS_SD_BENCH_BUILD_DIR "/lib/libnetservices_mdns_sd.so");
    if (!spawn(args, extra_env, host_, dir_ + "/host.log") || !host_.wait_for_line("ready", timeout_ms)) {
        fprintf(stderr, "bench: the host did not become ready\n");
        return false;
    }
    return true;
}

// The status is 0 only for a host that exited with code 0: exit code 1 gives 256, and death by
// SIGTERM gives 15. The limit of two minutes leaves time for a slow wrapper such as valgrind,
// which writes its output file at exit.
int BenchEnv::stop_host()
{
    return host_.stop(120000);
}

// The caller owns the returned reference; null means failure. MESSAGE_BUS_CONNECTION makes GDBus
// send the Hello call, which gives the connection its unique name.
GDBusConnection *BenchEnv::connect() const
{
    g_autoptr(GError) error = nullptr;
    GDBusConnection *c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!c)
        fprintf(stderr, "bench: cannot connect: %s\n", error->message);
    return c;
}

// The filter holds a bare pointer to this object, so the monitoring connection is closed and not
// merely released. Either connection may be null if start() failed.
BusMonitor::~BusMonitor()
{
    if (monitor_) {
        g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
        g_object_unref(monitor_);
    }
    g_clear_object(&barrier_);
}

// Runs on GDBus's worker thread for messages in both directions and owns the message it gets:
// returning it passes it on, while returning null consumes it and requires the unref. Outgoing
// messages pass through, or BecomeMonitor itself would not be sent.
GDBusMessage *BusMonitor::on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data)
{
    auto *self = static_cast<BusMonitor *>(data);
    if (!incoming)
        return message;
    g_mutex_lock(&self->lock_);
    // The Hello reply was handled before the filter was added, so the first method return seen
    // here answers BecomeMonitor. It must be passed on, or the waiting call in start() would time
    // out.
    if (!self->monitoring_) {
        /* The reply to BecomeMonitor comes before any monitored message. */
        if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN)
            self->monitoring_ = true;
        g_mutex_unlock(&self->lock_);
        return message;
    }
    Message m;
    m.type = g_dbus_message_get_message_type(message);
    m.no_reply = (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0;
    // Header fields that a message lacks come back as null, from which a std::string must not be
    // built; they are stored as empty. The same holds for arg0 when the first argument is not a
    // string.
    auto text = [](const gchar *s) { return std::string(s ? s : ""); };
    m.sender = text(g_dbus_message_get_sender(message));
    m.destination = text(g_dbus_message_get_destination(message));
    m.interface = text(g_dbus_message_get_interface(message));
    m.member = text(g_dbus_message_get_member(message));
    m.arg0 = text(g_dbus_message_get_arg0(message));
    self->messages_.push_back(std::move(m));
    g_mutex_unlock(&self->lock_);
    g_object_unref(message);
    /* A monitor must never answer what it sees. */
    return nullptr;
}

// Two connections are needed because a monitor may no longer send messages; later calls go through
// barrier_. Both are stored before the check so that the destructor can release one if the other
// failed.
bool BusMonitor::start(const BenchEnv &env)
{
    barrier_ = env.connect();
    monitor_ = env.connect();
    if (!barrier_ || !monitor_)
        return false;
    monitor_name_ = g_dbus_connection_get_unique_name(monitor_);
    // Added before BecomeMonitor so that no monitored message can slip past. The empty rule list
    // below asks for every message, and the final sync() confirms that recording works.
    g_dbus_connection_add_filter(monitor_, on_message, this, nullptr);
    const gchar *rules[] = {nullptr};
    g_autoptr(GVariant) r = call(monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                 g_variant_new("(^asu)", rules, 0u));
    return r != nullptr && sync();
}

std::string BusMonitor::barrier_name() const
{
    return g_dbus_connection_get_unique_name(barrier_);
}

// Sends a call with a unique marker and waits until the monitor has recorded it. The daemon
// handles messages in sequence, so whatever it handled before the marker was recorded earlier. The
// markers run bench.barrier.n1, bench.barrier.n2 and so on; the letter is needed because no part
// of a bus name may start with a digit.
bool BusMonitor::sync()
{
    g_autofree gchar *marker = g_strdup_printf("bench.barrier.n%u", ++sync_count_);
    g_autoptr(GVariant) r = call(barrier_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "NameHasOwner", g_variant_new("(s)", marker));
    if (!r)
        return false;
    // The reply and the monitor's copy travel over different sockets, so the copy can arrive after
    // the reply. The search runs from the newest message back, since the marker is near the end.
    gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < deadline) {
        g_mutex_lock(&lock_);
        bool seen = false;
        for (auto it = messages_.rbegin(); it != messages_.rend() && !seen; ++it)
            seen = it->member == "NameHasOwner" && it->arg0 == marker;
        g_mutex_unlock(&lock_);
        if (seen)
            return true;
        g_usleep(200);
    }
    fprintf(stderr, "bench: the monitor did not see its barrier\n");
    return false;
}

// Copies under the lock, because the worker thread may append and move the storage at any moment.
// An index beyond the end is clamped and gives an empty list. A caller can take size() first and
// later pass it here to get what came in between.
std::vector<BusMonitor::Message> BusMonitor::since(size_t from)
{
    g_mutex_lock(&lock_);
    std::vector<Message> out(messages_.begin() + static_cast<long>(std::min(from, messages_.size())), messages_.end());
    g_mutex_unlock(&lock_);
    return out;
}

size_t BusMonitor::size()
{
    g_mutex_lock(&lock_);
    size_t n = messages_.size();
    g_mutex_unlock(&lock_);
    return n;
}

// Does not go through call(), so asking for a name without an owner prints no error and just gives
// 0.
guint32 BusMonitor::pid_of(const std::string &name)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) r = g_dbus_connection_call_sync(
        barrier_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 pid = 0;
    if (r)
        g_variant_get(r, "(u)", &pid);
    return pid;
}

// A floating params is consumed by the call; the caller owns the reply. The reply type is not
// checked here, so the format string used to unpack it has to fit the method. The timeout of -1 is
// GDBus's default.
GVariant *call(GDBusConnection *c, const char *dest, const char *path, const char *iface, const char *method,
               GVariant *params)
{
    g_autoptr(GError) error = nullptr;
    GVariant *r =
        g_dbus_connection_call_sync(c, dest, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                    &error);
    if (!r)
        fprintf(stderr, "bench: %s.%s failed: %s\n", iface, method, error->message);
    return r;
}

// A failed call gives an empty map, in which a lookup with [] reads as 0, just as for a key the
// peer did not report.
std::map<std::string, guint32> peer_counts(GDBusConnection *c)
{
    std::map<std::string, guint32> out;
    g_autoptr(GVariant) r = call(c, "com.vesk.Bench", "/com/vesk/Bench", "com.vesk.Bench", "Counts", nullptr);
    if (!r)
        return out;
    g_autoptr(GVariantIter) it = nullptr;
    g_variant_get(r, "(a{su})", &it);
    const gchar *key;
    guint32 value;
    // The & lends a pointer into the reply instead of copying the key; the map makes its own copy
    // while the reply is still alive.
    while (g_variant_iter_next(it, "{&su}", &key, &value))
        out[key] = value;
    return out;
}

double cpu_us(GPid pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    /* Fields after the command name, which ends with the last ')': state is field 3, utime 14. */
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Searching from the right copes with command names that contain spaces or parentheses.
    // Skipping ") " puts the state field first, so counting starts at 3. With 100 ticks per
    // second, utime 250 and stime 50 give 300 * 1e6 / 100 = 3000000 microseconds.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14)
            utime = std::stod(field);
        if (i == 15)
            stime = std::stod(field);
    }
    return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kib(GPid pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// The start of this clock is arbitrary, so only differences between two readings mean anything.
// Seconds are widened before the multiplication: 5 s and 20 ns give 5000000020.
gint64 now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return gint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Takes a copy, so sorting leaves the caller's order alone. {5, 1, 3} gives 3; {4, 1, 3, 2} gives
// (2 + 3) / 2 = 2.5; an empty list gives 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Fields are not escaped, so none may contain '|' or a newline. The flush gets each line out at
// once even when stdout is a pipe, and keeps finished results if the benchmark dies later.
void result_line(const std::string &name, const std::string &measured, const std::string &target, bool pass)
{
    printf("RESULT|%s|%s|%s|%s\n", name.c_str(), measured.c_str(), target.c_str(), pass ? "PASS" : "FAIL");
    fflush(stdout);
}

void info_line(const std::string &name, const std::string &measured)
{
    printf("RESULT|%s|%s|-|info\n", name.c_str(), measured.c_str());
    fflush(stdout);
}

// The returned string is built from the buffer before g_autofree releases it.
std::string format(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    g_autofree gchar *text = g_strdup_vprintf(fmt, args);
    va_end(args);
    return text;
}

} // namespace mdns_sd::bench
