/* The shipped data files: the bus policy loaded into a private bus daemon that applies only
 * it, with callers running as another user, and the authorisation actions. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <unistd.h>

#include <map>

#include "fake_manager.h"
#include "fake_util.h"
#include "log_capture.h"
#include "mdns_sd_dbus.h"
#include "mdns_sd_dbus_legacy.h"
#include "mdns_sd_dbus_test_env.h"
#include "private_bus.h"

using namespace mdns_sd;
using namespace mdns_sd::test;
using namespace mdns_sd::test::dbus_env;
namespace fm = mdns_sd::test::fake_manager;

using Strings = std::vector<std::string>;

namespace {

constexpr const char *AUTHORITY = "/org/freedesktop/PolicyKit1/Authority";

struct Outcome {
    // Stays -1 when the program could not be started or was ended by a signal, so it cannot be
    // mistaken for an exit status.
    int status = -1;
    std::string out, err;
};

/* Runs @argv as the user nobody without blocking the main context that serves the calls. */
Outcome as_nobody(const Strings &argv)
{
    // These four entries come before the caller's command, which therefore starts at index 4; argv
    // must not be empty. Clearing the groups matters because the process would otherwise keep
    // root's supplementary groups after the switch of user.
    Strings full = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<const gchar *> args;
    for (auto &a : full)
        args.push_back(a.c_str());
    // The array must end with a null pointer. Its entries borrow the strings in full, which must
    // not change from here on.
    args.push_back(nullptr);
    Outcome run;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) proc = g_subprocess_newv(
        args.data(), static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
        &error);
    if (!proc) {
        run.err = error->message;
        return run;
    }
    struct Done {
        bool done = false;
        gchar *out = nullptr, *err = nullptr;
    } done;
    // The interfaces under test are served by this very process. A blocking wait would stop the
    // main context from answering the child's call, and both would hang; run_until keeps the
    // context going until the callback has stored the output.
    g_subprocess_communicate_utf8_async(
        proc, nullptr, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            auto *d = static_cast<Done *>(data);
            g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &d->out, &d->err, nullptr);
            d->done = true;
        },
        &done);
    // Aborts instead of returning: the pending callback holds a pointer to the local done and
    // would write to it after this function had gone.
    if (!run_until([&] { return done.done; }, 30000))
        g_error("%s did not finish", full[4].c_str());
    g_autoptr(GError) wait_error = nullptr;
    // The end of the output does not yet mean that the exit status has been collected, and the
    // status may be read only after this wait.
    g_subprocess_wait(proc, nullptr, &wait_error);
    run.status = g_subprocess_get_if_exited(proc) ? g_subprocess_get_exit_status(proc) : -1;
    run.out = done.out ? done.out : "";
    run.err = done.err ? done.err : "";
    g_free(done.out);
    g_free(done.err);
    return run;
}

Outcome gdbus_call(const char *dest, const char *path, const char *method, const Strings &args = {})
{
    Strings argv = {"gdbus", "call", "--system", "--dest", dest, "--object-path", path, "--method", method};
    argv.insert(argv.end(), args.begin(), args.end());
    return as_nobody(argv);
}

Outcome request_name(const char *name)
{
    // A refused request raises an exception in Python, which ends the script with a non-zero
    // status and the D-Bus error name on stderr. Any answer from the bus, including a place in the
    // queue, is printed and gives status 0. The name is released when the script's connection
    // closes.
    return as_nobody({"/usr/bin/python3", "-c",
                      "import dbus, os, sys\n"
                      "bus = dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS'])\n"
                      "print(bus.request_name(sys.argv[1]))\n",
                      name});
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

class BusPolicy : public ::testing::Test {
protected:
    // Called from the test body because the policy differs between tests. A skip or a failed
    // assertion in here leaves only this function, so each test wraps the call in
    // ASSERT_NO_FATAL_FAILURE and then checks IsSkipped() before going on.
    void start(const char *policy)
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "callers of a second user need root to switch to the user nobody";
        g_autofree gchar *setpriv = g_find_program_in_path("setpriv");
        if (!setpriv)
            GTEST_SKIP() << "setpriv is needed to run a caller as the user nobody";
        // The fakes keep their state in the process, so calls recorded by an earlier test would
        // otherwise show up in this one's expectations.
        reset_wraps();
        fm::reset();
        fu_reset();
        bus = std::make_unique<PrivateBus>(PrivateBus::Options{{policy}, true});
        GError *error = nullptr;
        ASSERT_TRUE(bus->start(&error)) << error->message;
        /* The other user must reach the bus socket. */
        ASSERT_EQ(g_chmod(bus->dir().c_str(), 0755), 0);
        polkit = std::make_unique<FakePeer>("org.freedesktop.PolicyKit1", MDNS_SD_POLKIT_FAKE);
        ASSERT_TRUE(polkit->start(&error)) << error->message;
        client = ObjectPtr<GDBusConnection>(bus->connect(&error));
        ASSERT_TRUE(client) << error->message;
        // The module runs inside this test process, which is root here; nobody comes in only
        // through the child processes.
        ASSERT_TRUE(mdns_sd_dbus_setup());
        ASSERT_TRUE(mdns_sd_dbus_legacy_setup());
        // Names are granted asynchronously, so the main context has to run before either interface
        // reports ready. A policy that denied root a name would show up as a timeout here.
        ASSERT_TRUE(run_until([] { return mdns_sd_dbus_is_ready() && mdns_sd_dbus_legacy_is_ready(); }))
            << "root owns both names under the policy";
    }
    void TearDown() override
    {
        // Undoes the setup in reverse order, while the bus still exists. It also runs when start()
        // skipped or failed half-way, so both teardowns are called without a completed setup too.
        mdns_sd_dbus_legacy_teardown();
        mdns_sd_dbus_teardown();
    }
    static void fu_reset() { mdns_sd::test::fake_util::reset(); }
    std::string root_reads_legacy_enabled()
    {
        // Returns "true", "false" or the error's text, so that a failed read does not pass for a
        // false value and a mismatch shows the reason.
        Reply r = get_property(client.get(), "com.vesk.MDNSSD.Legacy", "/com/vesk/MDNSSD/Legacy",
                               "com.vesk.Configuration.Legacy", "Enabled");
        return r.ok() && g_variant_get_boolean(r.value.get()) ? "true" : r.ok() ? "false" : r.error_message();
    }

    // Members are destroyed from last to first: the client connection and the fake authority go
    // before the bus they are connected to.
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<FakePeer> polkit;
    ObjectPtr<GDBusConnection> client;
    LogCapture log;
};

TEST_F(BusPolicy, other_users_read_and_call_control_methods_but_cannot_change_legacy_settings)
{
    ASSERT_NO_FATAL_FAILURE(start(MDNS_SD_SHIPPED_BUS_POLICY));
    if (IsSkipped())
        return;
    const char *denied = "org.freedesktop.DBus.Error.AccessDenied";
    struct Row {
        const char *name;
        const char *dest, *path, *method;
        Strings args;
        bool ok;
        const char *expected; /* in stdout when ok, in stderr otherwise */
    };
    // The control method row and the legacy rows fail at different places. Enable gets through the
    // bus policy and is turned down after the authority is asked, which its message shows; the
    // legacy write and Sync are stopped by the bus daemon and never reach the module. Checking
    // only for a failed call would not tell these apart.
    const Row rows[] = {
        {"read control property", "com.vesk.MDNSSD", "/com/vesk/MDNSSD", "org.freedesktop.DBus.Properties.Get",
         {"com.vesk.MDNSSD", "FriendlyName"}, true, "<'Camera One'>"},
        {"read all control properties", "com.vesk.MDNSSD", "/com/vesk/MDNSSD", "org.freedesktop.DBus.Properties.GetAll",
         {"com.vesk.MDNSSD"}, true, "'Enabled': <false>"},
        {"read legacy property", "com.vesk.MDNSSD.Legacy", "/com/vesk/MDNSSD/Legacy",
         "org.freedesktop.DBus.Properties.Get", {"com.vesk.Configuration.Legacy", "Enabled"}, true, "<false>"},
        {"read all legacy properties", "com.vesk.MDNSSD.Legacy", "/com/vesk/MDNSSD/Legacy",
         "org.freedesktop.DBus.Properties.GetAll", {"com.vesk.Configuration.Legacy"}, true, "'FriendlyName'"},
        {"introspect control", "com.vesk.MDNSSD", "/com/vesk/MDNSSD", "org.freedesktop.DBus.Introspectable.Introspect",
         {}, true, "SetFriendlyName"},
        {"introspect legacy", "com.vesk.MDNSSD.Legacy", "/com/vesk/MDNSSD/Legacy",
         "org.freedesktop.DBus.Introspectable.Introspect", {}, true, "Sync"},
        {"control method reaches the authority", "com.vesk.MDNSSD", "/com/vesk/MDNSSD", "com.vesk.MDNSSD.Enable", {},
         false, "Not authorized to perform action com.vesk.mdnssd.Enable"},
        {"legacy write", "com.vesk.MDNSSD.Legacy", "/com/vesk/MDNSSD/Legacy", "org.freedesktop.DBus.Properties.Set",
         {"com.vesk.Configuration.Legacy", "Enabled", "<true>"}, false, denied},
        {"legacy sync", "com.vesk.MDNSSD.Legacy", "/com/vesk/MDNSSD/Legacy", "com.vesk.Configuration.Legacy.Sync", {},
         false, denied},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Outcome r = gdbus_call(row.dest, row.path, row.method, row.args);
        if (row.ok) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(contains(r.out, row.expected)) << r.out;
        } else {
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_TRUE(contains(r.err, row.expected)) << r.err;
        }
    }
    // None of the nine calls may have touched the manager: reads do not, and the refused ones must
    // not.
    EXPECT_TRUE(fm::calls().empty());
    EXPECT_EQ(root_reads_legacy_enabled(), "false") << "the refused write staged nothing";

    /* Allowed by the authority, the same caller changes the setting. */
    g_autoptr(GVariant) allowed = polkit->mock_call(
        AUTHORITY, "SetAllowed", g_variant_new_parsed("(['com.vesk.mdnssd.Enable'],)"), nullptr);
    ASSERT_TRUE(allowed);
    Outcome enable = gdbus_call("com.vesk.MDNSSD", "/com/vesk/MDNSSD", "com.vesk.MDNSSD.Enable");
    EXPECT_EQ(enable.status, 0) << enable.err;
    EXPECT_EQ(fm::calls(), Strings{"set_enabled 1"});

    // Reading and calling must not extend to owning: a user who could take either name would
    // receive the calls meant for the plug-in.
    for (const char *name : {"com.vesk.MDNSSD", "com.vesk.MDNSSD.Legacy"}) {
        Outcome own = request_name(name);
        EXPECT_NE(own.status, 0) << name << " owned by nobody: " << own.out;
        EXPECT_TRUE(contains(own.err, denied)) << own.err;
    }
}

TEST_F(BusPolicy, root_changes_legacy_settings)
{
    ASSERT_NO_FATAL_FAILURE(start(MDNS_SD_SHIPPED_BUS_POLICY));
    if (IsSkipped())
        return;
    // The legacy interface changes a setting in two steps, a property write followed by Sync. The
    // calls are compared after both, so the pair must produce exactly one manager call.
    Reply write = set_property(client.get(), "com.vesk.MDNSSD.Legacy", "/com/vesk/MDNSSD/Legacy",
                               "com.vesk.Configuration.Legacy", "Enabled", g_variant_new_boolean(TRUE));
    ASSERT_TRUE(write.ok()) << write.error->message;
    Reply sync = call(client.get(), "com.vesk.MDNSSD.Legacy", "/com/vesk/MDNSSD/Legacy", "com.vesk.Configuration.Legacy",
                      "Sync", nullptr);
    ASSERT_TRUE(sync.ok()) << sync.error->message;
    EXPECT_EQ(fm::calls(), Strings{"set_enabled 1"});
}

TEST_F(BusPolicy, the_owner_user_changes_legacy_settings)
{
    // This policy names nobody as the owner user, so the same caller that the shipped policy
    // refuses may now write, sync and request the name.
    ASSERT_NO_FATAL_FAILURE(start(MDNS_SD_OWNER_NOBODY_BUS_POLICY));
    if (IsSkipped())
        return;
    Outcome write = gdbus_call("com.vesk.MDNSSD.Legacy", "/com/vesk/MDNSSD/Legacy", "org.freedesktop.DBus.Properties.Set",
                           {"com.vesk.Configuration.Legacy", "Enabled", "<true>"});
    EXPECT_EQ(write.status, 0) << write.err;
    // The value is read back before Sync is called, by another connection than the one that wrote
    // it.
    EXPECT_EQ(root_reads_legacy_enabled(), "true");
    Outcome sync = gdbus_call("com.vesk.MDNSSD.Legacy", "/com/vesk/MDNSSD/Legacy", "com.vesk.Configuration.Legacy.Sync");
    EXPECT_EQ(sync.status, 0) << sync.err;
    EXPECT_EQ(fm::calls(), Strings{"set_enabled 1"});
    // This process still owns the name, so the bus puts the request in the queue. That counts as
    // success: the point is that the policy does not deny it.
    Outcome own = request_name("com.vesk.MDNSSD.Legacy");
    EXPECT_EQ(own.status, 0) << "the owner user may queue for the name: " << own.err;
}

namespace {

/* Collects action id -> the three default answers of the authorisation actions file. */
struct ActionsParse {
    // Answers are kept in file order as "element=value", for instance "allow_any=auth_admin_keep".
    std::map<std::string, Strings> defaults;
    std::map<std::string, std::string> owners; /* action id -> org.freedesktop.policykit.owner */
    // Set when an action element opens and not cleared when it closes, so the elements that follow
    // belong to the latest action. It is empty before the first one, which makes on_text ignore
    // the text in the file's head.
    std::string action;
    std::string element;
    std::string annotation;
};

void on_start(GMarkupParseContext *, const gchar *element, const gchar **names, const gchar **values, gpointer data,
              GError **)
{
    auto *p = static_cast<ActionsParse *>(data);
    p->element = element;
    // Cleared for every element, so the key of an earlier annotate does not stick to the text of a
    // later one.
    p->annotation.clear();
    for (int i = 0; names[i]; i++) {
        if (g_strcmp0(element, "action") == 0 && g_strcmp0(names[i], "id") == 0) {
            p->action = values[i];
            // Looking up the key creates an empty entry. An action without any defaults thus still
            // appears in the map and fails the comparison instead of going unnoticed.
            p->defaults[p->action];
        }
        if (g_strcmp0(element, "annotate") == 0 && g_strcmp0(names[i], "key") == 0)
            p->annotation = values[i];
    }
}

void on_text(GMarkupParseContext *, const gchar *text, gsize len, gpointer data, GError **)
{
    auto *p = static_cast<ActionsParse *>(data);
    // The text is not null-terminated, hence the copy by length. g_strstrip works in place and
    // returns the pointer it was given, so the copy is still freed correctly. Indentation between
    // elements also arrives here, is stripped to nothing and dropped; otherwise it would be booked
    // on the element opened last.
    g_autofree gchar *t = g_strstrip(g_strndup(text, len));
    if (!*t || p->action.empty())
        return;
    // rfind with position 0 is a prefix test. Owner texts are appended rather than assigned, so a
    // second owner annotation on the same action would give a joined string and fail the
    // comparison.
    if (p->element.rfind("allow_", 0) == 0)
        p->defaults[p->action].push_back(p->element + "=" + t);
    else if (p->element == "annotate" && p->annotation == "org.freedesktop.policykit.owner")
        p->owners[p->action] += t;
}

} // namespace

TEST(PolkitActions, the_three_actions_are_for_root_or_a_rule_and_owned_by_the_owner_user)
{
    g_autofree gchar *text = nullptr;
    gsize len = 0;
    ASSERT_TRUE(g_file_get_contents(MDNS_SD_POLKIT_ACTIONS, &text, &len, nullptr));
    ActionsParse parse;
    // The slots are start, end, text, passthrough and error; the callbacks for the other three are
    // not needed.
    GMarkupParser parser = {on_start, nullptr, on_text, nullptr, nullptr};
    g_autoptr(GMarkupParseContext) ctx = g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, &parse, nullptr);
    g_autoptr(GError) error = nullptr;
    // The second call is what reports a document that stops with elements still open; parsing
    // alone accepts the text so far.
    ASSERT_TRUE(g_markup_parse_context_parse(ctx, text, len, &error) && g_markup_parse_context_end_parse(ctx, &error))
        << error->message;
    const Strings admin = {"allow_any=auth_admin_keep", "allow_inactive=auth_admin_keep", "allow_active=auth_admin_keep"};
    // Whole maps are compared, so an added action fails the test just as a missing or loosened one
    // does.
    EXPECT_EQ(parse.defaults, (std::map<std::string, Strings>{{"com.vesk.mdnssd.Enable", admin},
                                                              {"com.vesk.mdnssd.Disable", admin},
                                                              {"com.vesk.mdnssd.SetFriendlyName", admin}}));
    /* The owner user asks polkit about its callers, which polkit answers only to an owner. */
    const std::string owner = std::string("unix-user:") + MDNS_SD_ACTIONS_OWNER;
    EXPECT_EQ(parse.owners, (std::map<std::string, std::string>{{"com.vesk.mdnssd.Enable", owner},
                                                                {"com.vesk.mdnssd.Disable", owner},
                                                                {"com.vesk.mdnssd.SetFriendlyName", owner}}));
}
