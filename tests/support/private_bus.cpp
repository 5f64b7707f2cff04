/*
 * Spawns a dbus-daemon from a generated configuration, and mock peers beside it, and ties them
 * together through the DBUS_SYSTEM_BUS_ADDRESS environment variable. PrivateBus::start() sets that
 * variable, and FakePeer and the services the daemon activates then find the bus through it, so a
 * bus must be up before a peer can start. Both classes hold a pid that is 0 while no child runs,
 * and both take a name having an owner on the bus, not a successful spawn, as the sign that the
 * child is ready. An address that was set before the PrivateBus existed comes back when it is
 * destroyed.
 */
#include "private_bus.h"

#include <glib/gstdio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace mdns_sd::test {

namespace {

// An absolute path, because FakePeer::start() spawns it without a PATH search.
constexpr const char *PYTHON = "/usr/bin/python3";

// Polls over one connection until @name has an owner. FALSE comes with @error set, whether the
// connection failed, a call failed or the time ran out.
bool wait_for_name(const std::string &address, const std::string &name, int timeout_ms, GError **error)
{
    g_autoptr(GDBusConnection) c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
    if (!c)
        return false;
    // Widened to 64 bits before the multiplication: 10000 ms becomes 10,000,000 µs, while anything
    // above 2,147,483 ms would overflow a 32-bit int.
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (g_get_monotonic_time() < deadline) {
        g_autoptr(GVariant) r = g_dbus_connection_call_sync(
            c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
        if (!r)
            return false;
        gboolean has = FALSE;
        g_variant_get(r, "(b)", &has);
        if (has)
            return true;
        g_usleep(20 * 1000);
    }
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "name %s did not appear on the bus", name.c_str());
    return false;
}

/* A test that crashes must not leave its bus and peers behind holding ctest's output pipe. */
void die_with_parent(gpointer)
{
    // Runs in the child between fork and exec, and the setting survives the exec. Linux ties the
    // signal to the thread that forked, not to the whole process, so start() belongs on a thread
    // that lives as long as the child is needed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// Takes the pid by reference and zeroes it, so a second call does nothing and
// PrivateBus::running() turns false.
void kill_and_reap(GPid &pid, int sig)
{
    // kill() with pid 0 would signal the test's own process group, and with -1 nearly every
    // process of the user.
    if (pid <= 0)
        return;
    kill(pid, sig);
    // Blocks until the child has exited. This works because the children are spawned with
    // G_SPAWN_DO_NOT_REAP_CHILD; otherwise GLib would put a process in between and this one could
    // not wait for them.
    waitpid(pid, nullptr, 0);
    g_spawn_close_pid(pid);
    pid = 0;
}

} // namespace

std::string source_path(const std::string &relative)
{
    return std::string(MDNS_SD_TEST_SOURCE_DIR) + "/" + relative;
}

std::string build_path(const std::string &relative)
{
    return std::string(MDNS_SD_TEST_BUILD_DIR) + "/" + relative;
}

bool name_has_owner(GDBusConnection *c, const char *name)
{
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply)
        g_variant_get(reply, "(b)", &owned);
    return owned;
}

bool own_name(GDBusConnection *c, const char *name, GError **error)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        error);
    guint32 result = 0;
    if (reply)
        g_variant_get(reply, "(u)", &result);
    // A refusal that arrives as an ordinary reply, such as 3 (the name has another owner), gives
    // FALSE without setting @error; only a failed call sets it.
    return result == 1; /* PRIMARY_OWNER */
}

PrivateBus::PrivateBus() : PrivateBus(Options{}) {}

// Creates the directories but starts nothing, so service files can be added before start(). The
// old bus address is read here, before start() overwrites it.
PrivateBus::PrivateBus(Options options) : options_(std::move(options))
{
    g_autofree gchar *tmpl = g_build_filename(g_get_tmp_dir(), "mdns-sd-bus-XXXXXX", nullptr);
    // g_mkdtemp() replaces the XXXXXX in the buffer itself, so the buffer then holds the real
    // path.
    dir_ = g_mkdtemp(tmpl) ? tmpl : "";
    g_mkdir_with_parents((dir_ + "/services").c_str(), 0755);
    const char *old = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    had_saved_address_ = old != nullptr;
    if (old)
        saved_address_ = old;
}

PrivateBus::~PrivateBus()
{
    // The daemon goes first: stop() unsets the variable, which would undo the restoring below if
    // it came later, and the directory is removed once nothing runs in it.
    stop();
    if (had_saved_address_)
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_address_.c_str(), TRUE);
    g_autofree gchar *cmd = g_strdup_printf("rm -rf '%s'", dir_.c_str());
    if (!dir_.empty() && system(cmd) != 0)
        g_printerr("could not remove %s\n", dir_.c_str());
}

bool PrivateBus::start(GError **error)
{
    std::string config = dir_ + "/bus.conf";
    {
        // The inner scope closes the stream, which flushes the file before the daemon is spawned
        // to read it.
        std::ofstream f(config);
        f << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n"
          << "  <type>system</type>\n  <listen>unix:path=" << dir_ << "/bus</listen>\n"
          << "  <auth>EXTERNAL</auth>\n  <servicedir>" << service_dir() << "</servicedir>\n";
        if (options_.strict_policy) {
            // Device-like defaults: anyone may connect and call, nobody may own a name unless a
            // policy says so.
            f << "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <deny own=\"*\"/>\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow receive_sender=\"*\"/>\n"
                 "    <allow send_type=\"method_call\"/>\n  </policy>\n"
                 "  <policy user=\"root\">\n    <allow own=\"*\"/>\n  </policy>\n";
        } else {
            f << "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
                 "    <allow receive_sender=\"*\"/>\n  </policy>\n";
        }
        // Included after the default policy because a later rule in dbus-daemon overrides an
        // earlier one of the same context: an <allow own="..."/> in an included file can lift the
        // <deny own="*"/> above.
        for (const auto &inc : options_.policy_includes)
            f << "  <include>" << inc << "</include>\n";
        f << "</busconfig>\n";
    }
    address_ = "unix:path=" + dir_ + "/bus";
    // Activated services inherit the daemon's environment: give them the bus address first.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), TRUE);
    // A socket left by a daemon that was killed would pass the wait below at once; the new daemon
    // unlinks it before it binds, and a connect in between finds no file.
    g_remove((dir_ + "/bus").c_str());
    g_autofree gchar *config_arg = g_strdup_printf("--config-file=%s", config.c_str());
    // --nofork keeps the daemon in the spawned process, so pid_ is the daemon's own and stop()
    // reaches it.
    const gchar *argv[] = {"dbus-daemon", config_arg, "--nofork", "--nopidfile", "--nosyslog", nullptr};
    if (!g_spawn_async(nullptr, const_cast<gchar **>(argv), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), die_with_parent, nullptr,
                       &pid_, error))
        return false;
    // The bus is up once its own name answers.
    gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    // Falls through at the deadline as well; the connection attempt below then fails and supplies
    // the error.
    while (!g_file_test((dir_ + "/bus").c_str(), G_FILE_TEST_EXISTS) && g_get_monotonic_time() < deadline)
        g_usleep(5 * 1000);
    // Failed attempts are collected here and not in @error, since a GError must be empty before it
    // is set again and a passing failure must not reach the caller.
    g_autoptr(GError) attempt_error = nullptr;
    // Retries share the five-second deadline set above. Only a refused connection or a missing
    // socket is retried; any other error ends the start at once.
    while (!wait_for_name(address_, "org.freedesktop.DBus", 5000, &attempt_error)) {
        // The socket file appears a moment before the daemon listens on it.
        if (!(g_error_matches(attempt_error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED) ||
              g_error_matches(attempt_error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) ||
            g_get_monotonic_time() >= deadline) {
            g_propagate_error(error, static_cast<GError *>(g_steal_pointer(&attempt_error)));
            stop();
            return false;
        }
        g_clear_error(&attempt_error);
        g_usleep(5 * 1000);
    }
    return true;
}

// May be followed by another start(), which reuses the directory and its service files and writes
// the configuration anew.
void PrivateBus::stop(bool hard)
{
    kill_and_reap(pid_, hard ? SIGKILL : SIGTERM);
    // Unset only while it still holds this bus's address, so a value that something else has put
    // there since is left alone.
    if (!address_.empty() && g_strcmp0(g_getenv("DBUS_SYSTEM_BUS_ADDRESS"), address_.c_str()) == 0)
        g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// An existing file for the same name is overwritten. Before start() this only writes the file,
// which the daemon reads when it comes up.
void PrivateBus::add_activatable(const std::string &name, const std::string &exec)
{
    {
        std::ofstream f(service_dir() + "/" + name + ".service");
        f << "[D-BUS Service]\nName=" << name << "\nExec=" << exec << "\nUser=root\n";
    }
    reload_service_files();
}

void PrivateBus::remove_activatable(const std::string &name)
{
    g_remove((service_dir() + "/" + name + ".service").c_str());
    reload_service_files();
}

void PrivateBus::reload_service_files() const
{
    // The daemon notices new files on its own only some time later; ListActivatableNames would
    // race with that. ReloadConfig rereads the service directory before it replies.
    if (!running())
        return;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) c = connect(&error);
    // Either step can fail, and both report through the same error, so a null result comes with a
    // message to print.
    g_autoptr(GVariant) r =
        c ? g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "ReloadConfig", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
          : nullptr;
    // Printed and not returned: the callers have no error parameter, so a failed reload shows up
    // as a line in the test output.
    if (!r)
        g_printerr("could not make the bus reread its service files: %s\n", error->message);
}

void PrivateBus::add_activatable_template(const std::string &name, const std::string &template_path,
                                          const std::string &parameters_json)
{
    // The daemon splits the Exec line by shell-like quoting rules. Quoted, {"a": 1} stays a single
    // argument; bare, it would break at the blank and lose its quotes. The template path goes in
    // unquoted and so must not contain blanks.
    g_autofree gchar *quoted = g_shell_quote(parameters_json.c_str());
    add_activatable(name, std::string(PYTHON) + " -m dbusmock --system --template " + template_path +
                              " --parameters " + quoted);
}

GDBusConnection *PrivateBus::connect(GError **error) const
{
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
}

FakePeer::FakePeer(std::string bus_name, std::string template_path, std::string parameters_json)
    : bus_name_(std::move(bus_name)), template_path_(std::move(template_path)), parameters_(std::move(parameters_json))
{
}

FakePeer::~FakePeer()
{
    stop();
}

// Needs a started PrivateBus: the child inherits DBUS_SYSTEM_BUS_ADDRESS, and --system makes
// dbusmock connect there. The parameters need no quoting because they travel as one argv entry.
bool FakePeer::start(GError **error)
{
    const gchar *argv[] = {PYTHON, "-m", "dbusmock", "--system", "--template", template_path_.c_str(),
                           "--parameters", parameters_.c_str(), nullptr};
    if (!g_spawn_async(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, die_with_parent, nullptr,
                       &pid_, error))
        return false;
    const char *address = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED, "no private bus");
        stop();
        return false;
    }
    // Python needs time to start, hence the longer limit. The wait watches the name and not the
    // process, so a peer that exits early is reported only after the full ten seconds.
    if (!wait_for_name(address, bus_name_, 10000, error)) {
        stop();
        return false;
    }
    return true;
}

void FakePeer::stop()
{
    kill_and_reap(pid_, SIGTERM);
}

// Opens a connection for this one call, to the bus the environment names at that moment. The
// caller unrefs the result; a floating @parameters is consumed on success and failure alike.
GVariant *FakePeer::mock_call(const std::string &object_path, const std::string &method, GVariant *parameters,
                              GError **error) const
{
    g_autoptr(GDBusConnection) c = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SYSTEM_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
    if (!c) {
        // The call that would have taken over a floating variant is not made, so it is sunk and
        // dropped here. For a variant the caller already owns, the pair leaves the count
        // unchanged.
        if (parameters)
            g_variant_unref(g_variant_ref_sink(parameters));
        return nullptr;
    }
    return g_dbus_connection_call_sync(c, bus_name_.c_str(), object_path.c_str(), "org.freedesktop.DBus.Mock",
                                       method.c_str(), parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                       error);
}

std::vector<std::pair<std::string, VariantPtr>> FakePeer::calls(const std::string &object_path) const
{
    std::vector<std::pair<std::string, VariantPtr>> out;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) r = mock_call(object_path, "GetCalls", nullptr, &error);
    // A failed call gives the same empty list as a peer that was not called.
    if (!r)
        return out;
    g_autoptr(GVariant) list = g_variant_get_child_value(r, 0);
    for (gsize i = 0; i < g_variant_n_children(list); i++) {
        g_autoptr(GVariant) call = g_variant_get_child_value(list, i);
        guint64 ts = 0;
        const gchar *name = nullptr;
        GVariant *args = nullptr;
        // &s borrows the name from call, so it is copied into the pair before call is released;
        // @av yields a reference of its own, which the VariantPtr takes.
        g_variant_get(call, "(t&s@av)", &ts, &name, &args);
        out.emplace_back(name, VariantPtr(args));
    }
    return out;
}

std::vector<std::string> FakePeer::call_summary(const std::string &object_path) const
{
    std::vector<std::string> out;
    for (auto &[name, args] : calls(object_path)) {
        std::string line = name;
        if (g_variant_n_children(args.get()) > 0) {
            // Each element of an "av" is a variant box that has to be opened before its type
            // shows. A call Foo("a", 3) becomes "Foo a", while Foo(3, "a") becomes just "Foo".
            g_autoptr(GVariant) boxed = g_variant_get_child_value(args.get(), 0);
            g_autoptr(GVariant) first = g_variant_get_variant(boxed);
            if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING))
                line += std::string(" ") + g_variant_get_string(first, nullptr);
        }
        out.push_back(line);
    }
    return out;
}

void FakePeer::clear_calls(const std::string &object_path) const
{
    if (GVariant *r = mock_call(object_path, "ClearCalls", nullptr, nullptr))
        g_variant_unref(r);
}

GError *point_at_missing_bus()
{
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/mdns-sd-test/bus", TRUE);
    GError *error = nullptr;
    // GLib shares one system bus connection per process. If that is still held somewhere, it is
    // returned without trying the new address, and the result is NULL. A returned error belongs to
    // the caller.
    g_autoptr(GDBusConnection) connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    return connection ? nullptr : error;
}

bool run_until(const std::function<bool()> &done, int timeout_ms)
{
    // Asynchronous GIO calls deliver their callbacks to the context that was the thread's default
    // when they began, so this has to iterate the same one.
    GMainContext *ctx = g_main_context_get_thread_default();
    if (!ctx)
        ctx = g_main_context_default();
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (g_get_monotonic_time() >= deadline)
            return false;
        // Does not block, so @done is polled about every millisecond even when no event arrives.
        g_main_context_iteration(ctx, FALSE);
        g_usleep(1000);
    }
    return true;
}

} // namespace mdns_sd::test
