/* A private dbus-daemon standing in for the system bus, and fake peer services on it.
 *
 * PrivateBus starts a real dbus-daemon in a fresh directory and points DBUS_SYSTEM_BUS_ADDRESS at
 * it, so the code under test reaches it exactly as it reaches the device's system bus. Peers run
 * as python-dbusmock processes (FakePeer), so the synchronous calls the plug-in makes on its own
 * thread are answered from another process. */
#ifndef MDNS_SD_TEST_PRIVATE_BUS_H
#define MDNS_SD_TEST_PRIVATE_BUS_H

#include <gio/gio.h>

#include "mdns_sd_glib.h"

#include <functional>
#include <string>
#include <vector>

namespace mdns_sd::test {

std::string source_path(const std::string &relative); /* under the source tree */
std::string build_path(const std::string &relative);  /* under the build tree */

/* Whether @name has an owner on @c's bus; FALSE also when the bus daemon does not answer. */
bool name_has_owner(GDBusConnection *c, const char *name);
/* Asks for @name on @c without queueing; TRUE when @c became its primary owner. */
bool own_name(GDBusConnection *c, const char *name, GError **error);

class PrivateBus {
public:
    struct Options {
        /* Bus policy files to <include> (for example the shipped policy). With none, the bus
         * allows everything to everyone. */
        std::vector<std::string> policy_includes;
        /* When TRUE the bus applies only the included policies (device-like defaults). */
        bool strict_policy = false;
    };

    PrivateBus();
    explicit PrivateBus(Options options);
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    /* Starts the daemon and sets DBUS_SYSTEM_BUS_ADDRESS. FALSE with @error on failure. */
    bool start(GError **error);
    /* Kills the daemon (SIGKILL when @hard), waits for it and unsets the variable. */
    void stop(bool hard = false);
    bool running() const { return pid_ > 0; }
    /* The daemon's process (to stop and continue it). */
    GPid pid() const { return pid_; }

    const std::string &address() const { return address_; }
    const std::string &dir() const { return dir_; }
    std::string service_dir() const { return dir_ + "/services"; }

    /* Writes a .service file so that the bus daemon can activate @name by running @exec. On a
     * running bus the daemon rereads its service files before this returns. */
    void add_activatable(const std::string &name, const std::string &exec);
    /* Removes the .service file of @name (rereading as above). */
    void remove_activatable(const std::string &name);
    /* A dbusmock template activated on demand (python3 -m dbusmock --system --template ...). */
    void add_activatable_template(const std::string &name, const std::string &template_path,
                                  const std::string &parameters_json = "{}");

    /* A new private connection to the bus (not the shared singleton); caller unrefs. */
    GDBusConnection *connect(GError **error) const;

private:
    void reload_service_files() const;
    Options options_;
    std::string dir_;
    std::string address_;
    GPid pid_ = 0;
    std::string saved_address_;
    bool had_saved_address_ = false;
};

/* One python-dbusmock process serving a template on the private system bus. */
class FakePeer {
public:
    FakePeer(std::string bus_name, std::string template_path, std::string parameters_json = "{}");
    ~FakePeer();
    FakePeer(const FakePeer &) = delete;
    FakePeer &operator=(const FakePeer &) = delete;

    /* Spawns the process and waits until @bus_name is owned on the bus. */
    bool start(GError **error);
    void stop();

    /* Calls @method on the mock control interface org.freedesktop.DBus.Mock at @object_path. */
    GVariant *mock_call(const std::string &object_path, const std::string &method, GVariant *parameters,
                        GError **error) const;
    /* The recorded calls on @object_path as (method name, "av" args) pairs in order. */
    std::vector<std::pair<std::string, VariantPtr>> calls(const std::string &object_path) const;
    /* Method names (with the first string argument, if any, after a blank) in order. */
    std::vector<std::string> call_summary(const std::string &object_path) const;
    void clear_calls(const std::string &object_path) const;

    const std::string &bus_name() const { return bus_name_; }

private:
    std::string bus_name_;
    std::string template_path_;
    std::string parameters_;
    GPid pid_ = 0;
};

/* Points DBUS_SYSTEM_BUS_ADDRESS at a bus that is not there (a PrivateBus in scope restores the
 * variable) and returns the error GLib gives for it, which the code under test must pass on;
 * NULL only if a bus answered after all. */
GError *point_at_missing_bus();

/* Iterates the thread-default main context until @done returns TRUE or @timeout_ms passes. */
bool run_until(const std::function<bool()> &done, int timeout_ms = 5000);

} // namespace mdns_sd::test

#endif
