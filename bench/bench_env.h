/* The benchmarks' device: a private dbus-daemon reached through DBUS_SYSTEM_BUS_ADDRESS, the fast
 * peer on it, the plug-in's directories under a root that points at tmpfs or at the disk, and the
 * host process. Everything is started and stopped by one BenchEnv. */
#ifndef MDNS_SD_BENCH_ENV_H
#define MDNS_SD_BENCH_ENV_H

#include <gio/gio.h>

#include <map>
#include <string>
#include <vector>

namespace mdns_sd::bench {

/* TMPFS: both directories on tmpfs. DEVICE: as on the device, the configuration on the disk and
 * the run directory on tmpfs. */
enum class Storage { TMPFS, DEVICE };

const char *storage_name(Storage storage);

/* A child process whose stdout is read line by line. */
struct Child {
    GPid pid = 0;
    int out_fd = -1;
    std::string partial;
    std::vector<std::string> lines;

    bool wait_for_line(const std::string &line, int timeout_ms);
    /* Reads and forgets what the child has written so far, so that a child that prints on every
     * operation (the host prints "reloading" on SIGHUP) never blocks on a full pipe. */
    void drain();
    /* SIGTERM, then SIGKILL when it does not exit within @timeout_ms; returns the wait status. */
    int stop(int timeout_ms = 20000);
};

class BenchEnv {
public:
    BenchEnv() = default;
    ~BenchEnv();
    BenchEnv(const BenchEnv &) = delete;
    BenchEnv &operator=(const BenchEnv &) = delete;

    /* Points the plug-in's root at @storage, writes the parameter file with @views video channels,
     * starts the bus and the fast peer. FALSE with a message on stderr on failure. */
    bool start(Storage storage, const std::string &views = "1");
    /* Starts netservices-host with the plug-in, prefixed by @wrapper (for example valgrind), with
     * @extra_env added; waits for "ready". */
    bool start_host(const std::vector<std::string> &wrapper = {}, const std::vector<std::string> &extra_env = {},
                    int timeout_ms = 20000);
    int stop_host();

    const std::string &address() const { return address_; }
    const std::string &dir() const { return dir_; }
    GPid host_pid() const { return host_.pid; }
    GPid peer_pid() const { return peer_.pid; }
    Child &host() { return host_; }

    /* A new private connection to the bus. */
    GDBusConnection *connect() const;

private:
    bool prepare_root(Storage storage, const std::string &views);
    bool start_bus();
    std::string dir_;
    std::string storage_dir_;
    std::string run_storage_dir_;
    std::string address_;
    Child bus_;
    Child peer_;
    Child host_;
};

/* A bus monitor (BecomeMonitor) recording every message on the bus from its worker thread. */
class BusMonitor {
public:
    struct Message {
        GDBusMessageType type;
        bool no_reply;
        std::string sender, destination, interface, member, arg0;
    };

    ~BusMonitor();
    bool start(const BenchEnv &env);
    /* Waits until every message sent on the bus before this call has been recorded. */
    bool sync();
    /* The messages recorded from index @from on. */
    std::vector<Message> since(size_t from);
    size_t size();
    /* The unix process id of the peer that owns @name (0 when unknown). */
    guint32 pid_of(const std::string &name);
    std::string barrier_name() const;
    std::string monitor_name() const { return monitor_name_; }

private:
    static GDBusMessage *on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer self);
    GDBusConnection *monitor_ = nullptr;
    GDBusConnection *barrier_ = nullptr;
    std::string monitor_name_;
    GMutex lock_{};
    bool monitoring_ = false;
    guint sync_count_ = 0;
    std::vector<Message> messages_;
};

/* Calls a method and returns the reply (NULL, with a message on stderr, on failure). */
GVariant *call(GDBusConnection *c, const char *dest, const char *path, const char *iface, const char *method,
               GVariant *params);
/* The fast peer's call counts. */
std::map<std::string, guint32> peer_counts(GDBusConnection *c);
/* CPU time (user and system) of @pid so far, in microseconds, or -1. */
double cpu_us(GPid pid);
/* VmRSS of @pid in KiB, or -1. */
long rss_kib(GPid pid);
/* Nanoseconds on the monotonic clock. */
gint64 now_ns();
double median(std::vector<double> values);
/* One machine-readable result line for scripts/bench.sh: "RESULT|benchmark|measured|target|verdict". */
void result_line(const std::string &name, const std::string &measured, const std::string &target, bool pass);
/* A measured value without a target. */
void info_line(const std::string &name, const std::string &measured);
std::string format(const char *fmt, ...) G_GNUC_PRINTF(1, 2);

} // namespace mdns_sd::bench

#endif
