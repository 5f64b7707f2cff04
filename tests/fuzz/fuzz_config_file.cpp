/* Arbitrary configuration files: set-up must never crash, and what it loads must survive a write
 * and a second load unchanged. */
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mdns_sd_storage.h"

namespace {
const std::string WORK_DIR = MDNS_SD_TEST_WORK_DIR;
const std::string CONF_DIR = MDNS_SD_CONFIG_DIR;
const std::string CONF_FILE = CONF_DIR + "/mdnssd.conf";

void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

/* The configuration path is built in, so parallel instances (-jobs, -workers) would all read and
 * write one file and report each other's writes as crashes. Each instance therefore mounts a
 * tmpfs of its own over the work directory in a mount namespace of its own (root only; it is
 * also much faster than a disk). Without that, instances take turns through a lock. */
bool private_work_dir()
{
    if (unshare(CLONE_NEWNS) != 0)
        return false;
    /* Nothing mounted here may reach the rest of the machine. */
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        abort();
    if (mount("tmpfs", WORK_DIR.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0)
        abort();
    return true;
}

int shared_lock = -1;

void initialise()
{
    g_log_set_default_handler(quiet, nullptr);
    if (!g_str_has_prefix(CONF_DIR.c_str(), (WORK_DIR + "/").c_str()))
        abort();
    g_mkdir_with_parents(WORK_DIR.c_str(), 0755);
    if (!private_work_dir()) {
        fprintf(stderr, "fuzz_config_file: no private mount namespace (not root?); parallel instances take "
                        "turns on %s\n",
                WORK_DIR.c_str());
        shared_lock = open((WORK_DIR + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (shared_lock < 0)
            abort();
    }
    g_mkdir_with_parents(CONF_DIR.c_str(), 0755);
    chmod(CONF_DIR.c_str(), 0755);
}

struct Turn {
    Turn()
    {
        if (shared_lock >= 0 && flock(shared_lock, LOCK_EX) != 0)
            abort();
    }
    ~Turn()
    {
        if (shared_lock >= 0)
            flock(shared_lock, LOCK_UN);
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool initialised = false;
    if (!initialised) {
        initialise();
        initialised = true;
    }
    Turn turn;
    g_file_set_contents(CONF_FILE.c_str(), reinterpret_cast<const char *>(data), gssize(size), nullptr);
    chmod(CONF_FILE.c_str(), 0644);

    if (mdns_sd_storage_setup()) {
        std::string enabled = mdns_sd_storage_get_value(MDNS_SD_PROPERTY_ENABLED);
        std::string name = mdns_sd_storage_get_value(MDNS_SD_PROPERTY_FRIENDLYNAME);
        /* A value holding a line feed cannot round-trip by design; everything else must. */
        bool round_trips = enabled.find('\n') == std::string::npos && name.find('\n') == std::string::npos;
        /* Force a rewrite with the loaded values, then read it back. */
        mdns_sd_storage_store_value(MDNS_SD_PROPERTY_ENABLED, enabled == "fuzz" ? "zzuf" : "fuzz");
        mdns_sd_storage_store_value(MDNS_SD_PROPERTY_ENABLED, enabled.c_str());
        mdns_sd_storage_teardown();
        if (mdns_sd_storage_setup() && round_trips) {
            if (enabled != mdns_sd_storage_get_value(MDNS_SD_PROPERTY_ENABLED) ||
                name != mdns_sd_storage_get_value(MDNS_SD_PROPERTY_FRIENDLYNAME))
                abort();
        }
    }
    mdns_sd_storage_teardown();
    return 0;
}
