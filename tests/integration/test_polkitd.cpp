/* The control interface with Debian's polkitd deciding. The plug-in runs under the host as its
 * owner user (not root), as on a device; polkitd runs on the private bus in a mount namespace of
 * its own, where the generated actions file is its only action and the README's rule its only
 * rule. The machine's own polkit directories are never touched. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "host_process.h"
#include "peers.h"
#include "private_bus.h"

using namespace mdns_sd;
using namespace mdns_sd::test;

using Strings = std::vector<std::string>;

namespace {

constexpr const char *POLKITD = "/usr/lib/polkit-1/polkitd";
// Loaded beside the module's own policy, since polkitd needs permission to own its name on the
// private bus.
constexpr const char *POLKITD_BUS_POLICY = "/usr/share/dbus-1/system.d/org.freedesktop.PolicyKit1.conf";
constexpr const char *POLKIT_NAME = "org.freedesktop.PolicyKit1";
/* A user with no rights of its own: the README's rule grants it SetFriendlyName. */
constexpr const char *GRANTED_USER = "backup";
constexpr const char *REFUSED_USER = "nobody";
/* The management service user that the README's rule names. */
constexpr const char *README_RULE_USER = "netmgmt";

// The text polkitd gives when the asker is neither root nor an owner of the action. It reaches the
// tests by two ways: through the plug-in as an AccessDenied error, and directly as polkitd's
// NotAuthorized error.
constexpr const char *NOT_TRUSTED = "Only trusted callers (e.g. uid 0 or an action owner) can use "
                                    "CheckAuthorization() for subjects belonging to other identities";

std::string work_dir()
{
    return MDNS_SD_TEST_WORK_DIR;
}

std::string read_text(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The stream's state is tested after the write, so a file that could not be opened gives false
// too.
bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
    return static_cast<bool>(f);
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/* The first ```js block of the README: the rule a device installs to grant a method. */
std::string readme_rule()
{
    const std::string readme = read_text(source_path("README.md"));
    const std::string open = "```js\n";
    size_t start = readme.find(open);
    if (start == std::string::npos)
        return {};
    start += open.size();
    size_t end = readme.find("```", start);
    return end == std::string::npos ? std::string{} : readme.substr(start, end - start);
}

// The search goes on behind the inserted text, so a replacement that contains the searched word is
// not replaced again. The searched word must not be empty, or the loop would not end.
std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

/* The actions file without its owner annotation. */
std::string without_owner(const std::string &actions)
{
    // Drops whole lines, so the annotation element has to stand on a line of its own in the
    // actions file.
    std::istringstream in(actions);
    std::string out, line;
    while (std::getline(in, line))
        if (!contains(line, "org.freedesktop.policykit.owner"))
            out += line + "\n";
    return out;
}

struct Identity {
    uid_t uid;
    gid_t gid;
};

/* From the system's user database: the test support answers getpwnam() itself. */
bool lookup_user(const char *name, Identity *who)
{
    struct passwd pw, *found = nullptr;
    char buf[4096];
    // A name that does not exist is not an error for getpwnam_r: it returns 0 and leaves found
    // null, so both are checked. Only the numbers are copied out, as the strings in pw point into
    // the local buffer.
    if (getpwnam_r(name, &pw, buf, sizeof buf, &found) != 0 || !found)
        return false;
    *who = {pw.pw_uid, pw.pw_gid};
    return true;
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

/* Runs @argv as @user (root runs it directly). The plug-in and polkitd are other processes, so
 * blocking here holds up nothing they need. */
Outcome run_as(const std::string &user, const Strings &argv)
{
    Strings full;
    Identity who{};
    // An unknown user comes back as an Outcome with status -1 and a reason, so the caller's usual
    // checks fail with a readable text.
    if (user != "root") {
        if (!lookup_user(user.c_str(), &who))
            return {-1, "", "no user " + user};
        // Clearing the groups keeps root's supplementary groups from following the caller into its
        // new identity.
        full = {"setpriv", "--reuid=" + std::to_string(who.uid), "--regid=" + std::to_string(who.gid),
                "--clear-groups"};
    }
    full.insert(full.end(), argv.begin(), argv.end());
    Outcome r;
    r.status = run_command(full, &r.out, &r.err);
    return r;
}

Outcome control_call(const std::string &user, const std::string &method, const Strings &args = {})
{
    Strings argv = {"gdbus", "call", "--system", "--dest", "com.vesk.MDNSSD", "--object-path", "/com/vesk/MDNSSD",
                    "--method", "com.vesk.MDNSSD." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_as(user, argv);
}

std::string control_property(const std::string &name)
{
    Outcome r = run_as("root", {"gdbus", "call", "--system", "--dest", "com.vesk.MDNSSD", "--object-path",
                                "/com/vesk/MDNSSD", "--method", "org.freedesktop.DBus.Properties.Get",
                                "com.vesk.MDNSSD", name});
    // gdbus ends its output with a line break, which is stripped in place: "(<false>,)" is what
    // remains for a false property. A failed read returns "error: " and the message, so it matches
    // no expected value and explains itself.
    return r.status == 0 ? g_strstrip(r.out.data()) : "error: " + r.err;
}

/* Asks the authority, as @user, about bus name @subject: "answered" or "NAME: MESSAGE". */
std::string ask_as(const std::string &user, const std::string &subject, const std::string &action)
{
    // The script catches the D-Bus exception and prints it, so a refusal by the authority also
    // exits with status 0. A non-zero status means that the question could not be put at all. The
    // flags value 0 asks for no user interaction, so nothing waits for a password.
    Outcome r = run_as(user, {"/usr/bin/python3", "-c",
                              "import dbus, os, sys\n"
                              "bus = dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS'])\n"
                              "auth = dbus.Interface(bus.get_object('org.freedesktop.PolicyKit1',\n"
                              "    '/org/freedesktop/PolicyKit1/Authority'), 'org.freedesktop.PolicyKit1.Authority')\n"
                              "try:\n"
                              "    auth.CheckAuthorization(('system-bus-name', {'name': sys.argv[1]}), sys.argv[2],\n"
                              "                            dbus.Dictionary({}, signature='ss'), 0, '')\n"
                              "    print('answered')\n"
                              "except dbus.DBusException as e:\n"
                              "    print(e.get_dbus_name() + ': ' + e.get_dbus_message())\n",
                              subject, action});
    return r.status == 0 ? g_strstrip(r.out.data()) : "asker failed: " + r.err;
}

/* polkitd on the private bus, with bind mounts over its actions, rules and state directories
 * in a mount namespace that ends with it. */
class Polkitd {
public:
    ~Polkitd() { stop(); }

    // Writes the files, starts polkitd and returns once it owns its name on the bus. On failure it
    // returns false with the reason in why; a process that is still running then is left to
    // stop(). The files are only added to dir, so the caller must pass one without leftovers.
    bool start(const std::string &dir, const std::string &actions, const std::string &rule, GDBusConnection *bus,
               std::string *why)
    {
        // vendor-rules.d and state stay empty: mounted over the machine's directories, they hide
        // its packaged rules and saved authorisations from this polkitd.
        for (const char *sub : {"actions", "rules.d", "vendor-rules.d", "state"})
            g_mkdir_with_parents((dir + "/" + sub).c_str(), 0755);
        if (!write_text(dir + "/actions/com.vesk.mdnssd.policy", actions) ||
            (!rule.empty() && !write_text(dir + "/rules.d/50-mdnssd-management.rules", rule))) {
            *why = "cannot write polkitd's files under " + dir;
            return false;
        }
        log_ = dir + "/polkitd.log";
        g_autofree gchar *d = g_shell_quote(dir.c_str());
        g_autofree gchar *log = g_shell_quote(log_.c_str());
        // With set -e a failed mount ends the script, so polkitd never starts on the machine's
        // real directories. The exec replaces the shell, and unshare has likewise replaced itself
        // by the shell, so the spawned pid is polkitd's own and stop() signals the right process.
        // Private propagation keeps the mounts from showing outside the namespace.
        const std::string script = std::string("set -e\n") + "mount --bind " + d + "/actions /usr/share/polkit-1/actions\n" +
                                   "mount --bind " + d + "/rules.d /etc/polkit-1/rules.d\n" + "mount --bind " + d +
                                   "/vendor-rules.d /usr/share/polkit-1/rules.d\n" + "mount --bind " + d +
                                   "/state /var/lib/polkit-1\n" + "exec " + POLKITD + " >" + log + " 2>&1\n";
        const gchar *argv[] = {"unshare", "--mount", "--propagation", "private", "sh", "-c", script.c_str(), nullptr};
        g_autoptr(GError) error = nullptr;
        // The child is left unreaped because this class calls waitpid itself, both to notice an
        // early exit and to stop it.
        if (!g_spawn_async(nullptr, const_cast<gchar **>(argv), nullptr,
                           static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                           &pid_, &error)) {
            *why = error->message;
            return false;
        }
        const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        // Looks every 20 ms for up to 10 s. An early exit ends the wait at once, and the pid is
        // zeroed because it has been reaped: the system may give the number to another process,
        // which stop() must not signal.
        while (g_get_monotonic_time() < deadline) {
            if (name_has_owner(bus, POLKIT_NAME))
                return true;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                break;
            }
            g_usleep(20000);
        }
        *why = "polkitd did not take its name: " + read_text(log_);
        return false;
    }

    // May be called repeatedly, as a test, TearDown and the destructor all do so. The guard is
    // essential: kill() with pid 0 would signal the test's own process group.
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        bool reaped = false;
        // Up to 250 rounds of 20 ms, so about 5 s to end by itself. After that SIGKILL is used and
        // the wait may block, since that signal cannot be ignored.
        for (int i = 0; i < 250 && !reaped; i++) {
            reaped = waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!reaped)
                g_usleep(20000);
        }
        if (!reaped) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = 0;
    }

    std::string log() const { return read_text(log_); }

private:
    GPid pid_ = 0;
    std::string log_;
};

bool remove_tree(const std::string &path)
{
    g_autofree gchar *quoted = g_shell_quote(path.c_str());
    return system((std::string("rm -rf ") + quoted).c_str()) == 0;
}

::testing::AssertionResult copy_file(const std::string &from, const std::string &to)
{
    g_autoptr(GFile) source = g_file_new_for_path(from.c_str());
    g_autoptr(GFile) target = g_file_new_for_path(to.c_str());
    g_autoptr(GError) error = nullptr;
    if (!g_file_copy(source, target, G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr, &error))
        return ::testing::AssertionFailure() << from << ": " << error->message;
    // The mode is set explicitly: the owner user must be able to read and execute the copy
    // whatever the source's mode was.
    if (g_chmod(to.c_str(), 0755) != 0)
        return ::testing::AssertionFailure() << to << ": " << g_strerror(errno);
    return ::testing::AssertionSuccess();
}

constexpr const char *PLATFORM_LIBS[] = {"libfilekit.so", "libifx.so", "libperm.so", "libpolicykit_keytree.so"};

/* Runs in the host's child between fork and exec: become the owner user. */
void become(gpointer data)
{
    const auto *who = static_cast<const Identity *>(data);
    // The order is fixed: setuid comes last because groups can no longer be changed once root's
    // rights are gone. On failure the child must not go on as root, and it leaves by _exit so that
    // the exit handlers inherited from the test process do not run in it.
    if (setgroups(0, nullptr) != 0 || setgid(who->gid) != 0 || setuid(who->uid) != 0)
        _exit(127);
}

} // namespace

class Polkit : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp leaves out the test body, but TearDown still runs, so it has to cope
        // with members that were not created.
        if (geteuid() != 0)
            GTEST_SKIP() << "polkitd, its mount namespace and callers of other users need root";
        for (const char *tool : {"setpriv", "unshare", "gdbus"}) {
            g_autofree gchar *path = g_find_program_in_path(tool);
            if (!path)
                GTEST_SKIP() << tool << " is needed";
        }
        if (!g_file_test(POLKITD, G_FILE_TEST_IS_EXECUTABLE))
            GTEST_SKIP() << POLKITD << " is not installed (Debian package polkitd)";
        Identity someone{};
        // All users are looked up before anything is created, so a machine that lacks one skips
        // the tests instead of failing half-way.
        for (const char *user : {MDNS_SD_POLKITD_OWNER, GRANTED_USER, REFUSED_USER, "polkitd"})
            if (!lookup_user(user, &someone))
                GTEST_SKIP() << "user " << user << " is missing";
        ASSERT_TRUE(lookup_user(MDNS_SD_POLKITD_OWNER, &owner_));

        ASSERT_TRUE(remove_tree(work_dir()));
        ASSERT_NO_FATAL_FAILURE(stage_host());
        // Given to the owner user because the plug-in no longer has root's rights when it writes
        // there. The mode is set again after creation, as the umask may have narrowed it.
        for (const char *dir : {MDNS_SD_POLKITD_CONFIG_DIR, MDNS_SD_POLKITD_RUN_DIR}) {
            ASSERT_EQ(g_mkdir_with_parents(dir, 0755), 0) << dir;
            ASSERT_EQ(chown(dir, owner_.uid, owner_.gid), 0) << dir;
            ASSERT_EQ(g_chmod(dir, 0755), 0);
        }

        bus_ = std::make_unique<PrivateBus>(PrivateBus::Options{{MDNS_SD_POLKITD_BUS_POLICY, POLKITD_BUS_POLICY}, true});
        GError *error = nullptr;
        ASSERT_TRUE(bus_->start(&error)) << error->message;
        /* The plug-in, polkitd and the callers run as other users. */
        ASSERT_EQ(g_chmod(bus_->dir().c_str(), 0755), 0);
        client_ = ObjectPtr<GDBusConnection>(bus_->connect(&error));
        ASSERT_TRUE(client_) << error->message;
        DeviceFacts facts;
        facts.streamer = StreamerKind::ABSENT;
        peers_ = std::make_unique<DevicePeers>(*bus_, facts);
        ASSERT_TRUE(peers_->start(&error)) << error->message;
    }

    void TearDown() override
    {
        // Signal 0 sends nothing and only tests whether the process exists. The host goes first,
        // while polkitd, the peers and the bus it talks to are still up; the bus goes last.
        if (host_.pid() > 0 && kill(host_.pid(), 0) == 0) {
            host_.signal(SIGTERM);
            host_.wait_exit();
        }
        polkitd_.stop();
        peers_.reset();
        client_.reset();
        if (bus_)
            bus_->stop();
        remove_tree(MDNS_SD_POLKITD_STAGE);
    }

    /* The host, the owner's plug-in and the platform libraries, copied where the owner user can
     * reach them, with the plug-in's directories beside them. */
    void stage_host()
    {
        const std::string stage = MDNS_SD_POLKITD_STAGE;
        GStatBuf st;
        if (g_lstat(stage.c_str(), &st) == 0) {
            /* Only a directory of this test's user (no link) is taken for a stage left behind. */
            ASSERT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == geteuid()) << stage << " is not this test's";
            ASSERT_TRUE(remove_tree(stage));
        }
        // The stage itself must come first, since g_mkdir makes one level only. It also fails on
        // an existing path, so the directories are known to be new and made by this process.
        for (const std::string &dir : {stage, stage + "/bin", stage + "/lib", stage + "/root"}) {
            ASSERT_EQ(g_mkdir(dir.c_str(), 0755), 0) << dir << ": " << g_strerror(errno);
            ASSERT_EQ(g_chmod(dir.c_str(), 0755), 0);
        }
        ASSERT_TRUE(copy_file(MDNS_SD_POLKITD_HOST, stage + "/bin/netservices-host"));
        g_autofree gchar *plugin_name = g_path_get_basename(MDNS_SD_POLKITD_PLUGIN);
        plugin_ = stage + "/lib/" + plugin_name;
        ASSERT_TRUE(copy_file(MDNS_SD_POLKITD_PLUGIN, plugin_));
        for (const char *lib : PLATFORM_LIBS)
            ASSERT_TRUE(copy_file(std::string(MDNS_SD_POLKITD_LIB_DIR) + "/" + lib, stage + "/lib/" + lib));
        host_.set_program(stage + "/bin/netservices-host");
        // Lets the loader find the staged libraries: the owner user may have no access to the
        // build directory they were copied from.
        host_.set_env("LD_LIBRARY_PATH", stage + "/lib");
    }

    // The assertion leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE. The
    // fixture's client is used to see when polkitd has its name.
    void start_polkitd(const std::string &actions, const std::string &rule = {})
    {
        std::string why;
        ASSERT_TRUE(polkitd_.start(work_dir() + "/polkit", actions, rule, client_.get(), &why)) << why;
    }

    void start_plugin_as_owner()
    {
        // The child becomes the owner user before the host is executed, so the plug-in is never
        // loaded as root.
        ASSERT_TRUE(host_.start({plugin_}, nullptr, become, &owner_));
        ASSERT_TRUE(host_.wait_for_line("ready", true)) << host_.err_text();
    }

    /* The rule of the README, naming the granted user instead of the example's user. */
    static std::string granting_rule()
    {
        // Gives an empty string when the README has no rule or it no longer names the example
        // user. The test can then fail with that reason instead of with puzzling refusals later.
        const std::string rule = readme_rule();
        return contains(rule, README_RULE_USER) ? replace_all(rule, README_RULE_USER, GRANTED_USER) : std::string{};
    }

    Identity owner_{};
    std::string plugin_;
    std::unique_ptr<PrivateBus> bus_;
    ObjectPtr<GDBusConnection> client_;
    std::unique_ptr<DevicePeers> peers_;
    Polkitd polkitd_;
    HostProcess host_;
};

TEST_F(Polkit, root_is_allowed_others_refused_and_a_rule_grants_one_method)
{
    const std::string rule = granting_rule();
    ASSERT_FALSE(rule.empty()) << "the README shows no ```js rule naming " << README_RULE_USER;
    ASSERT_NO_FATAL_FAILURE(start_polkitd(read_text(MDNS_SD_POLKITD_ACTIONS), rule));
    ASSERT_NO_FATAL_FAILURE(start_plugin_as_owner());

    struct Row {
        const char *caller;
        const char *method;
        Strings args;
        const char *refusal; /* nullptr: allowed */
        const char *enabled, *name; /* the properties afterwards */
    };
    // The rows borrow this string's characters, so it must outlive them. The check for the opening
    // of a string value makes sure that an error text is not taken for the name.
    const std::string name0 = control_property("FriendlyName");
    ASSERT_TRUE(contains(name0, "(<'")) << name0;
    const char *initial_name = name0.c_str();
    // The rows build on each other, so their order matters. Disable by root gives false, and the
    // next three refusals must leave both properties alone; the granted user then renames to Front
    // Door, and root's Enable gives true. The granted user's refused Disable shows that the rule
    // covers one method only.
    const Row rows[] = {
        {"root", "Disable", {}, nullptr, "(<false>,)", initial_name},
        {REFUSED_USER, "Enable", {}, "Not authorized to perform action com.vesk.mdnssd.Enable", "(<false>,)",
         initial_name},
        {GRANTED_USER, "Enable", {}, "Not authorized to perform action com.vesk.mdnssd.Enable", "(<false>,)",
         initial_name},
        {REFUSED_USER, "SetFriendlyName", {"Lobby"}, "Not authorized to perform action com.vesk.mdnssd.SetFriendlyName",
         "(<false>,)", initial_name},
        {GRANTED_USER, "SetFriendlyName", {"Front Door"}, nullptr, "(<false>,)", "(<'Front Door'>,)"},
        {"root", "Enable", {}, nullptr, "(<true>,)", "(<'Front Door'>,)"},
        {GRANTED_USER, "Disable", {}, "Not authorized to perform action com.vesk.mdnssd.Disable", "(<true>,)",
         "(<'Front Door'>,)"},
        {"root", "SetFriendlyName", {"Back Door"}, nullptr, "(<true>,)", "(<'Back Door'>,)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.caller) + " " + row.method);
        Outcome r = control_call(row.caller, row.method, row.args);
        if (!row.refusal) {
            EXPECT_EQ(r.status, 0) << r.err << "\nhost: " << host_.err_text() << "\npolkitd: " << polkitd_.log();
        } else {
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_TRUE(contains(r.err, std::string("org.freedesktop.DBus.Error.AccessDenied: ") + row.refusal))
                << r.err;
        }
        // Checked after refusals too: a call that reported an error but still changed something
        // fails here.
        EXPECT_EQ(control_property("Enabled"), row.enabled);
        EXPECT_EQ(control_property("FriendlyName"), row.name);
    }
    const std::string conf = read_text(std::string(MDNS_SD_POLKITD_CONFIG_DIR) + "/mdnssd.conf");
    // The saved file must hold the last accepted name, and the name from the refused call must not
    // have been written.
    EXPECT_TRUE(contains(conf, "Back Door")) << conf;
    EXPECT_FALSE(contains(conf, "Lobby")) << conf;
}

TEST_F(Polkit, without_an_action_owner_polkitd_refuses_the_plugin_its_answer_for_everyone)
{
    ASSERT_NO_FATAL_FAILURE(start_polkitd(without_owner(read_text(MDNS_SD_POLKITD_ACTIONS)), granting_rule()));
    ASSERT_NO_FATAL_FAILURE(start_plugin_as_owner());
    // Even root is turned down. polkitd judges who is asking, and that is the plug-in under its
    // owner user, which without the annotation may not ask about other users' connections. The
    // granting rule is installed but does not help, as the question is refused before a decision
    // on the caller.
    for (const char *caller : {"root", GRANTED_USER}) {
        SCOPED_TRACE(caller);
        Outcome r = control_call(caller, "SetFriendlyName", {"Front Door"});
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_TRUE(contains(r.err, std::string("org.freedesktop.DBus.Error.AccessDenied: ") + NOT_TRUSTED))
            << r.err << "\nhost: " << host_.err_text() << "\npolkitd: " << polkitd_.log();
    }
    EXPECT_EQ(control_property("FriendlyName").find("Front Door"), std::string::npos);
}

/* The unit tier's fake must refuse what polkitd refuses: the same askers, the same answers. */
TEST_F(Polkit, the_fake_refuses_untrusted_askers_as_polkitd_does)
{
    // The same subject is used for every question, so the answers differ only by who asks and
    // about which action. Because it is root's connection, every other asker is asking about a
    // foreign identity.
    const std::string subject = g_dbus_connection_get_unique_name(client_.get()); /* root's */
    struct Ask {
        const char *asker;
        const char *action;
        std::string expected;
    };
    const std::string refused = std::string("org.freedesktop.PolicyKit1.Error.NotAuthorized: ") + NOT_TRUSTED;
    const Ask asks[] = {
        {"root", "com.vesk.mdnssd.Enable", "answered"},
        {MDNS_SD_POLKITD_OWNER, "com.vesk.mdnssd.Enable", "answered"},
        {MDNS_SD_POLKITD_OWNER, "com.vesk.mdnssd.SetFriendlyName", "answered"},
        {REFUSED_USER, "com.vesk.mdnssd.Enable", refused},
        {GRANTED_USER, "com.vesk.mdnssd.Disable", refused},
    };
    // Each entry names the asker and the action, so a mismatch in the list shows at once which
    // question was answered differently. Run twice, first against polkitd and then against the
    // fake, with the same expectations.
    auto answers = [&] {
        Strings got;
        for (const Ask &a : asks)
            got.push_back(std::string(a.asker) + " " + a.action + ": " + ask_as(a.asker, subject, a.action));
        return got;
    };
    Strings expected;
    for (const Ask &a : asks)
        expected.push_back(std::string(a.asker) + " " + a.action + ": " + a.expected);

    ASSERT_NO_FATAL_FAILURE(start_polkitd(read_text(MDNS_SD_POLKITD_ACTIONS)));
    EXPECT_EQ(answers(), expected) << "polkitd";
    polkitd_.stop();
    // The fake takes the same bus name, so it may start only once the bus has noticed that polkitd
    // is gone.
    ASSERT_TRUE(run_until([&] { return !name_has_owner(client_.get(), POLKIT_NAME); }));

    const std::string owner = std::string("\"unix-user:") + MDNS_SD_POLKITD_OWNER + "\"";
    // The fake is given the owners as JSON, the same user for all three actions, matching what
    // polkitd has just read from the annotations in the actions file.
    FakePeer fake(POLKIT_NAME, source_path("tests/fakes/polkitd_subject.py"),
                  "{\"owners\": {\"com.vesk.mdnssd.Enable\": [" + owner + "], \"com.vesk.mdnssd.Disable\": [" + owner +
                      "], \"com.vesk.mdnssd.SetFriendlyName\": [" + owner + "]}}");
    GError *error = nullptr;
    ASSERT_TRUE(fake.start(&error)) << error->message;
    EXPECT_EQ(answers(), expected) << "the fake";
}
