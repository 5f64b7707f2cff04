/* The manager over the real settings store, with the queries and service control replaced by a
 * recording fake. */
#include <errno.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "fake_passwd.h"
#include "fake_util.h"
#include "log_capture.h"
#include "mdns_sd_manager.h"
#include "mdns_sd_storage.h"
#include "test_files.h"

using namespace mdns_sd::test;

namespace {

// SetUp deletes and rebuilds WORK, so nothing worth keeping may live there. The configuration and
// run directories come from their own build-time macros, so a build that moves them must keep them
// where SetUp and the run directory cases can create and remove them.
const std::string WORK = MDNS_SD_TEST_WORK_DIR;
const std::string CONF_DIR = MDNS_SD_CONFIG_DIR;
const std::string CONF_FILE = CONF_DIR + "/mdnssd.conf";
const std::string RUN_DIR = MDNS_SD_RUN_DIR;
const std::string SERVICES = RUN_DIR + "/services.txt";
const std::string PARAMS_FILE = WORK + "/params";

using Calls = std::vector<std::string>;
const Calls START = {"service_start mdnsd", "service_start mdns-responder-posix"};
const Calls STOP = {"service_stop mdns-responder-posix", "service_stop mdnsd"};
const Calls RELOAD = {"service_reload mdnsd", "service_reload mdns-responder-posix"};
/* How the wait for the streaming service ends: the responder may run from an earlier life. */
const Calls START_THEN_RELOAD = {"service_start mdnsd", "service_start mdns-responder-posix", "service_reload mdnsd",
                                 "service_reload mdns-responder-posix"};

/* What the listeners saw: which listener, the ids, and the values read back at that moment. */
struct Notification {
    std::string listener;
    std::vector<int> ids;
    bool enabled;
    std::string friendlyname;
    // The defaulted comparison covers every field, so one added later takes part without further
    // work, and whole vectors of notifications can be compared in one expectation.
    bool operator==(const Notification &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Notification &n)
{
    os << n.listener << " [";
    for (int id : n.ids)
        os << id << " ";
    return os << "] " << n.enabled << " '" << n.friendlyname << "'";
}
// Global because a listener is a plain function that receives only the list of changed ids and has
// no way to reach the fixture. SetUp empties it, so no test sees entries from the one before.
std::vector<Notification> notifications;

// The ids travel inside the list's data pointers, not behind them. Both values are read back from
// the manager during the call, so a listener notified before the new value was in place would
// record the old one and fail the comparison. The name is copied into a string and does not change
// with later renames.
void record(const char *listener, GList *changed)
{
    std::vector<int> ids;
    for (GList *l = changed; l; l = l->next)
        ids.push_back(GPOINTER_TO_INT(l->data));
    notifications.push_back({listener, ids, mdns_sd_manager_get_enabled() != FALSE, mdns_sd_manager_get_friendlyname()});
}
// Two functions with different addresses are needed: unregistering takes the function itself, and
// the test must tell the removed listener from the remaining one.
void listener_a(GList *changed)
{
    record("a", changed);
}
void listener_b(GList *changed)
{
    record("b", changed);
}

/* The services file for a camera named @name with the test parameters and no streaming service. */
std::string services_for(const std::string &name)
{
    // An entry is a name, a service type, a port and any text lines, closed by an empty line. Port
    // 80 is the BoaPort value that SetUp writes, and the address appears without colons. An HTTP
    // entry comes first, then the device-type entry with the same name.
    return name + "\n_http._tcp\n80\n\n" + name + "\n_vesk-video._tcp\n80\nmacaddress=02F1D7CD0000\n\n";
}

LogLine err(const std::string &text)
{
    return {ERR, "[MDNS-SD] " + text};
}

// Manager and storage keep their state outside this object, so each test must leave both torn
// down. Set-up goes storage first, then manager, and teardown runs the other way round. A test
// that sets up twice has to follow the same order itself.
class Manager : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_util::reset();
        fake_passwd::reset();
        notifications.clear();
        // The run directory itself is not created here, which leaves the manager to make it unless
        // a case prepares one. The explicit chmod is there because mkdir -p applies the caller's
        // umask, and the configuration directory's mode would otherwise depend on who runs the
        // tests.
        sh("rm -rf '" + WORK + "' && mkdir -p '" + CONF_DIR + "' '" + WORK + "/run' && chmod 0755 '" + CONF_DIR + "'");
        ASSERT_TRUE(g_file_set_contents(PARAMS_FILE.c_str(),
                                        "root.System.BoaPort=80\nroot.System.BoaGroupPolicy.admin=HTTP\n"
                                        "root.HTTPS.Enabled=no\nroot.Properties.Image.NbrOfViews=1\n",
                                        -1, nullptr));
        g_setenv("KEYTREE_PARAMS_FILE", PARAMS_FILE.c_str(), TRUE);
    }
    void TearDown() override
    {
        // Some tests have already torn the manager down by this point and one never set it up, so
        // teardown has to accept being called again or without a set-up.
        mdns_sd_manager_teardown();
        /* Teardown cancels the wait: none may be left to complete. */
        EXPECT_FALSE(fake_util::complete_wait());
        mdns_sd_storage_teardown();
        g_unsetenv("KEYTREE_PARAMS_FILE");
    }

    // Call this before setup(), as the stored values are expected to be in force from set-up on. A
    // failing assertion in here only leaves this helper, and the calling test carries on. The mode
    // is set explicitly so that it does not depend on the umask.
    void write_config(const std::string &text)
    {
        ASSERT_TRUE(g_file_set_contents(CONF_FILE.c_str(), text.c_str(), -1, nullptr));
        ASSERT_EQ(chmod(CONF_FILE.c_str(), 0644), 0);
    }

    /* Storage set-up, then the manager's, with the log and call record starting afresh. */
    bool setup()
    {
        // An expectation and not an assertion, since the fatal macros can only return from a
        // function without a result.
        EXPECT_TRUE(mdns_sd_storage_setup());
        log.clear();
        fake_util::clear_calls();
        return mdns_sd_manager_setup() != FALSE;
    }

    /* After a successful set-up: the record of what follows only. */
    void forget()
    {
        // Only the records are emptied. Failures, names and categories given to the fake stay in
        // force, which the tests rely on when they expect the same failure again after this call.
        log.clear();
        fake_util::clear_calls();
        notifications.clear();
    }

    LogCapture log;
};

} // namespace

TEST_F(Manager, first_start_generates_stores_and_announces_a_name)
{
    fake_util::set_generated_name("Camera - ACCC8E000001");
    ASSERT_TRUE(setup());
    EXPECT_STREQ(mdns_sd_manager_get_friendlyname(), "Camera - ACCC8E000001");
    EXPECT_EQ(read_file(CONF_FILE), "Enabled=yes\nFriendlyName=Camera - ACCC8E000001\n");
    EXPECT_EQ(read_services_file(SERVICES), services_for("Camera - ACCC8E000001"));
    // The exact sequence is checked: the generated name is validated before use, the facts for the
    // services file are gathered next, and the services start last. Without a streamer there is no
    // wait, so all of it happens inside set-up.
    EXPECT_EQ(fake_util::calls(),
              (Calls{"generate_friendlyname", "validate_friendlyname Camera - ACCC8E000001", "product_has_streamer",
                     "get_product_category", "ascii_strup", "get_mac_address", "service_start mdnsd",
                     "service_start mdns-responder-posix"}));
    EXPECT_TRUE(log.plugin_lines().empty());
    EXPECT_TRUE(mdns_sd_manager_get_enabled());
}

namespace {

// The field generates tells whether the generator must run once or not at all. The resulting name
// alone cannot show a generator call whose result was then refused.
struct NameCase {
    const char *label;
    const char *config; /* nullptr: no configuration file */
    const char *invalid; /* a name the rules refuse, with the message "Rule broken" */
    const char *expected;
    bool generates;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NameCase. Without it, a failing case would be reported as the raw bytes of the struct.
void PrintTo(const NameCase &c, std::ostream *os)
{
    *os << c.label;
}

// PRODUCT_SHORTNAME is literal text here and not a placeholder the test fills in. The test below
// also uses this name to decide whether an error line is due.
const char *const FALLBACK = "PRODUCT_SHORTNAME - 02F1D7CD0000";

class ManagerNames : public Manager, public ::testing::WithParamInterface<NameCase> {};

} // namespace

TEST_P(ManagerNames, settles_a_valid_stored_name)
{
    const NameCase &c = GetParam();
    if (c.config)
        write_config(c.config);
    // Set for every case, including those that must not generate, so that a wrongly generated name
    // would show up in the comparison.
    fake_util::set_generated_name("Generated - 0001");
    if (c.invalid)
        fake_util::set_invalid_name(c.invalid, "Rule broken");
    ASSERT_TRUE(setup());
    EXPECT_STREQ(mdns_sd_manager_get_friendlyname(), c.expected);
    EXPECT_EQ(read_file(CONF_FILE), std::string("Enabled=yes\nFriendlyName=") + c.expected + "\n");
    const auto &calls = fake_util::calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "generate_friendlyname"), c.generates ? 1 : 0);
    std::vector<LogLine> expected_lines;
    // The error line is due exactly when the fallback is the outcome. A stored fallback is
    // replaced by "Generated - 0001" and logs nothing, while a refused stored name ends as the
    // fallback and logs the line although no generation was tried.
    if (strcmp(c.expected, FALLBACK) == 0)
        expected_lines.push_back(err("Failed to generate default friendly name: Rule broken"));
    EXPECT_EQ(log.plugin_lines(), expected_lines);
}

// A refused stored name goes straight to the fallback with no generator call, whereas a missing or
// empty one calls the generator once and falls back only if that result is refused. The labels
// become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ManagerNames,
    ::testing::Values(NameCase{"valid_stored_name_is_kept", "Enabled=yes\nFriendlyName=Lobby\n", nullptr, "Lobby", false},
                      NameCase{"empty_stored_name_is_generated", "Enabled=yes\nFriendlyName=\n", nullptr,
                               "Generated - 0001", true},
                      NameCase{"invalid_stored_name_gets_fallback_not_generated",
                               "Enabled=yes\nFriendlyName=Bad\tname\n", "Bad\tname", FALLBACK, false},
                      NameCase{"invalid_generated_name_gets_fallback", nullptr, "Generated - 0001", FALLBACK, true},
                      /* The fallback names no device: it is generated again, as if no name were stored. */
                      NameCase{"stored_fallback_is_generated_again",
                               "Enabled=yes\nFriendlyName=PRODUCT_SHORTNAME - 02F1D7CD0000\n", nullptr,
                               "Generated - 0001", true}),
    [](const auto &info) { return std::string(info.param.label); });

namespace {

// The hook is a plain function pointer, so the lambdas in the table cannot capture anything. An
// empty line means that nothing may be logged, and ok also decides whether the services are
// expected to start.
struct RunDirCase {
    const char *label;
    const char *prepare; /* shell commands, RUN standing for the run directory */
    void (*owner)();
    bool ok;
    std::string line; /* the one error line, RUN standing for the run directory */
};

void PrintTo(const RunDirCase &c, std::ostream *os)
{
    *os << c.label;
}

// Each round searches again from the beginning, so the loop ends only if RUN_DIR does not contain
// the letters RUN itself. "RUN.real" becomes the directory's path followed by ".real".
std::string with_run_dir(std::string text)
{
    for (size_t at; (at = text.find("RUN")) != std::string::npos;)
        text.replace(at, 3, RUN_DIR);
    return text;
}

class ManagerRunDir : public Manager, public ::testing::WithParamInterface<RunDirCase> {};

} // namespace

TEST_P(ManagerRunDir, checks_an_existing_run_directory)
{
    const RunDirCase &c = GetParam();
    if (c.prepare[0])
        sh(with_run_dir(c.prepare));
    ASSERT_TRUE(mdns_sd_storage_setup());
    log.clear();
    fake_util::clear_calls();
    // The account lookup is changed only after storage is set up, so the result reflects the
    // manager's own check of the run directory.
    if (c.owner)
        c.owner();
    EXPECT_EQ(mdns_sd_manager_setup() != FALSE, c.ok);
    std::vector<LogLine> expected;
    if (!c.line.empty())
        expected.push_back(err(with_run_dir(c.line)));
    EXPECT_EQ(log.plugin_lines(), expected);
    /* The name is settled before the directory is looked at, and stays. */
    EXPECT_STREQ(mdns_sd_manager_get_friendlyname(), "Generated - 0001");
    // A refused directory makes set-up fail before any service is touched: neither a start nor a
    // stop may be recorded.
    EXPECT_EQ(fake_util::service_calls(), c.ok ? START : Calls{});
}

// The symlink is refused although its target is a proper 0755 directory, so the path itself is
// examined and not what it points to. The last two cases prepare no directory and still fail, so
// the owner is looked up even when the directory does not exist yet. A lookup result of 0 means no
// such user, while EIO is a failure of the lookup itself.
INSTANTIATE_TEST_SUITE_P(
    Table, ManagerRunDir,
    ::testing::Values(
        RunDirCase{"existing_0755_directory_is_used", "mkdir -m 0755 RUN", nullptr, true, ""},
        RunDirCase{"mode_0700_is_refused", "mkdir -m 0700 RUN", nullptr, false, "Directory 'RUN' has wrong mode (700)"},
        RunDirCase{"symlink_to_directory_is_not_a_directory", "mkdir -m 0755 RUN.real && ln -s RUN.real RUN", nullptr,
                   false, "File 'RUN' is not a directory!"},
        RunDirCase{"regular_file_is_not_a_directory", "touch RUN", nullptr, false, "File 'RUN' is not a directory!"},
        RunDirCase{"wrong_owner_is_refused", "mkdir -m 0755 RUN", [] { fake_passwd::set_user("mdns-test-owner", 4242); },
                   false, "Directory 'RUN' has wrong uid (" + std::to_string(geteuid()) + ", should be 4242)"},
        RunDirCase{"missing_parent_cannot_be_created", "rmdir \"$(dirname RUN)\"", nullptr, false,
                   "Failed to create directory 'RUN': No such file or directory"},
        RunDirCase{"unknown_owner_is_refused", "", [] { fake_passwd::set_missing(0); }, false,
                   "Unknown services file owner 'mdns-test-owner'"},
        RunDirCase{"owner_lookup_error_is_refused", "", [] { fake_passwd::set_missing(EIO); }, false,
                   "Error getting services file owner info: Input/output error"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(Manager, created_run_directory_has_the_checked_mode_whatever_the_umask_and_serves_the_next_life)
{
    for (const mode_t mask : {mode_t(0022), mode_t(0027), mode_t(0077)}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        sh("rm -rf '" + RUN_DIR + "'");
        const mode_t saved = umask(mask);
        const bool first = setup();
        mdns_sd_manager_teardown();
        mdns_sd_storage_teardown();
        const bool second = setup();
        umask(saved);
        EXPECT_TRUE(first);
        EXPECT_TRUE(second);
        struct stat st;
        ASSERT_EQ(lstat(RUN_DIR.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_EQ(log.plugin_lines(), std::vector<LogLine>{});
        EXPECT_EQ(fake_util::service_calls(), START);
        mdns_sd_manager_teardown();
        mdns_sd_storage_teardown();
    }
}

TEST_F(Manager, disabled_setup_stops_without_writing_the_file)
{
    write_config("Enabled=no\nFriendlyName=Lobby\n");
    ASSERT_TRUE(setup());
    EXPECT_FALSE(mdns_sd_manager_get_enabled());
    // Set-up asks for the stop even though this process never started anything, so services left
    // running from before are brought in line with the stored setting.
    EXPECT_EQ(fake_util::service_calls(), STOP);
    EXPECT_EQ(read_file(SERVICES), "<absent>");
    mdns_sd_manager_reload();
    // The calls were not cleared since set-up, so an unchanged list shows that the reload added
    // none: the stop had succeeded and nothing was owed.
    EXPECT_EQ(fake_util::service_calls(), STOP);
}

TEST_F(Manager, responder_failures_are_logged_and_the_other_service_still_handled)
{
    write_config("Enabled=yes\nFriendlyName=Lobby\n");
    // The service chosen to fail is the first one in each order: mdnsd for start and reload, the
    // responder for stop. Only then does the second call prove that the first failure did not end
    // the sequence.
    for (const char *action : {"start", "stop", "reload"})
        fake_util::set_service_failure(action, action == std::string("stop") ? "mdns-responder-posix" : "mdnsd",
                                       std::string("No ") + action);
    fake_util::set_service_failure("start", "mdns-responder-posix", "No start either");
    ASSERT_TRUE(setup());
    EXPECT_EQ(fake_util::service_calls(), START);
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{err("Failed to start service 'mdnsd': No start"),
                                                        err("Failed to start service 'mdns-responder-posix': No start either")}));

    /* A start that failed is asked again by the next reload, until it succeeds. */
    forget();
    mdns_sd_manager_reload();
    EXPECT_EQ(fake_util::service_calls(), START);
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{err("Failed to start service 'mdnsd': No start"),
                                                        err("Failed to start service 'mdns-responder-posix': No start either")}));
    fake_util::clear_service_failures();
    fake_util::set_service_failure("stop", "mdns-responder-posix", "No stop");
    fake_util::set_service_failure("reload", "mdnsd", "No reload");
    forget();
    // A start is still owed, so this reload sends START again and not RELOAD. The failure set for
    // reload therefore leaves no line yet, and shows up in the next one, once the services count
    // as started.
    mdns_sd_manager_reload();
    EXPECT_EQ(fake_util::service_calls(), START);
    EXPECT_TRUE(log.plugin_lines().empty());
    forget();
    mdns_sd_manager_reload();
    EXPECT_EQ(fake_util::service_calls(), RELOAD);
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{err("Failed to reload service 'mdnsd': No reload")}));
    EXPECT_EQ(read_services_file(SERVICES), services_for("Lobby"));

    forget();
    GError *error = nullptr;
    // Trouble with a service is only logged. The change itself counts as done, so the call returns
    // TRUE and leaves the error unset.
    EXPECT_TRUE(mdns_sd_manager_set_enabled(FALSE, &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(fake_util::service_calls(), STOP);
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{err("Failed to stop service 'mdns-responder-posix': No stop")}));
    /* While disabled, a reload repeats the failed stop (and does nothing once it succeeded). */
    forget();
    mdns_sd_manager_reload();
    EXPECT_EQ(fake_util::service_calls(), STOP);
    fake_util::clear_service_failures();
    mdns_sd_manager_reload();
    mdns_sd_manager_reload();
    // The record spans three reloads: the first stop fails for the responder, the second succeeds,
    // and the third finds nothing left to do. That makes two pairs of calls and not three.
    EXPECT_EQ(fake_util::service_calls(), (Calls{STOP[0], STOP[1], STOP[0], STOP[1]}));
}

// The stored state in config must be the opposite of what the action leads to. Otherwise the
// set_enabled call would find no change, make no service call and leave nothing to repeat.
struct ReturnCase {
    const char *label;
    const char *config;
    const char *failing_action; /* "start" or "stop": what fails while service control is away */
    Calls repeated;
};

void PrintTo(const ReturnCase &c, std::ostream *os)
{
    *os << c.label;
}

class ManagerServiceControlReturn : public Manager, public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(ManagerServiceControlReturn, repeats_what_failed_and_nothing_else)
{
    const ReturnCase &c = GetParam();
    write_config(c.config);
    /* Back before anything failed: nothing to repeat. */
    ASSERT_TRUE(setup());
    ASSERT_TRUE(fake_util::watching_service_control());
    forget();
    // The assertion proves that a watch was there to be told, so the empty call list below means
    // the manager chose to do nothing.
    ASSERT_TRUE(fake_util::service_control_returns());
    EXPECT_EQ(fake_util::service_calls(), Calls{});

    for (const char *service : {"mdnsd", "mdns-responder-posix"})
        fake_util::set_service_failure(c.failing_action, service, "ServiceUnknown");
    const bool enable = strcmp(c.failing_action, "start") == 0;
    ASSERT_TRUE(mdns_sd_manager_set_enabled(enable, nullptr));
    EXPECT_EQ(log.plugin_lines().size(), 2u);
    fake_util::clear_service_failures();
    forget();
    ASSERT_TRUE(fake_util::service_control_returns());
    EXPECT_EQ(fake_util::service_calls(), c.repeated);
    EXPECT_TRUE(log.plugin_lines().empty());
    /* Done once: a second return repeats nothing. */
    forget();
    ASSERT_TRUE(fake_util::service_control_returns());
    EXPECT_EQ(fake_util::service_calls(), Calls{});

    // Torn down here, ahead of TearDown, to check that the watch goes away with the manager.
    mdns_sd_manager_teardown();
    EXPECT_FALSE(fake_util::watching_service_control());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ManagerServiceControlReturn,
    ::testing::Values(ReturnCase{"failed_enable_is_started", "Enabled=no\nFriendlyName=Lobby\n", "start", START},
                      ReturnCase{"failed_disable_is_stopped", "Enabled=yes\nFriendlyName=Lobby\n", "stop", STOP}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(Manager, watch_failure_is_logged_and_set_up_goes_on)
{
    write_config("Enabled=yes\nFriendlyName=Lobby\n");
    fake_util::set_watch_failure("No bus");
    ASSERT_TRUE(setup());
    EXPECT_EQ(log.plugin_lines(), std::vector<LogLine>{err("Failed to watch service control: No bus")});
    // The watch only serves to repeat failed calls later, so losing it does not hold back the
    // start.
    EXPECT_EQ(fake_util::service_calls(), START);
    /* Each reload tries again. */
    fake_util::set_watch_failure("");
    forget();
    mdns_sd_manager_reload();
    EXPECT_TRUE(fake_util::watching_service_control());
    EXPECT_TRUE(log.plugin_lines().empty());
}

// While the category is unknown, the file holds just the HTTP entry, and each reload asks and logs
// again. Once an answer arrives it is kept, so a later reload writes the full file without asking.
TEST_F(Manager, unknown_category_is_asked_again_on_reload_until_known)
{
    write_config("Enabled=yes\nFriendlyName=Lobby\n");
    fake_util::set_product_category(MDNS_SD_PRODUCT_CATEGORY_UNKNOWN, "No product type");
    ASSERT_TRUE(setup());
    EXPECT_EQ(read_file(SERVICES), "Lobby\n_http._tcp\n80\n\n");
    forget();
    mdns_sd_manager_reload();
    EXPECT_EQ(log.plugin_lines(), std::vector<LogLine>{err("Unknown product category: No product type")});
    EXPECT_EQ(read_file(SERVICES), "Lobby\n_http._tcp\n80\n\n");

    fake_util::set_product_category(MDNS_SD_PRODUCT_CATEGORY_CAMERA);
    forget();
    mdns_sd_manager_reload();
    EXPECT_EQ(read_file(SERVICES), services_for("Lobby"));
    /* Known now: not asked again. */
    forget();
    mdns_sd_manager_reload();
    const auto &calls = fake_util::calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "get_product_category"), 0);
    EXPECT_EQ(read_file(SERVICES), services_for("Lobby"));
}

TEST_F(Manager, reload_rewrites_the_file_from_current_facts)
{
    write_config("Enabled=yes\nFriendlyName=Lobby\n");
    ASSERT_TRUE(setup());
    fake_util::set_mac_address("02:aa:bb:cc:dd:ee");
    forget();
    mdns_sd_manager_reload();
    // The address is fetched anew on reload, unlike a known category. It is written without colons
    // and in capitals: 02:aa:bb:cc:dd:ee becomes 02AABBCCDDEE.
    EXPECT_EQ(read_services_file(SERVICES),
              "Lobby\n_http._tcp\n80\n\nLobby\n_vesk-video._tcp\n80\nmacaddress=02AABBCCDDEE\n\n");
    EXPECT_EQ(fake_util::service_calls(), RELOAD);
    EXPECT_TRUE(notifications.empty());
}

TEST_F(Manager, set_enabled_same_state_does_nothing_and_change_notifies_once)
{
    write_config("Enabled=yes\nFriendlyName=Lobby\n");
    ASSERT_TRUE(setup());
    mdns_sd_manager_register_properties_changed_callback(listener_a);
    forget();

    EXPECT_TRUE(mdns_sd_manager_set_enabled(TRUE, nullptr));
    EXPECT_TRUE(fake_util::calls().empty());
    EXPECT_TRUE(notifications.empty());

    EXPECT_TRUE(mdns_sd_manager_set_enabled(FALSE, nullptr));
    EXPECT_EQ(read_file(CONF_FILE), "Enabled=no\nFriendlyName=Lobby\n");
    EXPECT_EQ(fake_util::service_calls(), STOP);
    EXPECT_EQ(notifications, (std::vector<Notification>{{"a", {MDNS_SD_PROPERTY_ENABLED}, false, "Lobby"}}));

    forget();
    // With the old file removed, its presence afterwards can only come from the enabling, which
    // must write it again and not count on the earlier one.
    g_unlink(SERVICES.c_str());
    EXPECT_TRUE(mdns_sd_manager_set_enabled(TRUE, nullptr));
    EXPECT_EQ(read_file(CONF_FILE), "Enabled=yes\nFriendlyName=Lobby\n");
    EXPECT_EQ(read_services_file(SERVICES), services_for("Lobby"));
    EXPECT_EQ(fake_util::service_calls(), START);
    EXPECT_EQ(notifications, (std::vector<Notification>{{"a", {MDNS_SD_PROPERTY_ENABLED}, true, "Lobby"}}));
    EXPECT_TRUE(log.plugin_lines().empty());
}

// Walks through an unchanged, a refused and an accepted name, then a change while disabled. The
// parts build on each other: the stored name and the enabled state carry over from one to the
// next.
TEST_F(Manager, set_friendlyname_paths)
{
    write_config("Enabled=yes\nFriendlyName=Lobby\n");
    fake_util::set_invalid_name("Bad\x7f", "Friendly name contains control character");
    ASSERT_TRUE(setup());
    mdns_sd_manager_register_properties_changed_callback(listener_a);
    forget();

    GError *error = nullptr;
    EXPECT_TRUE(mdns_sd_manager_set_friendlyname("Lobby", &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(fake_util::service_calls().empty());
    EXPECT_TRUE(notifications.empty());

    EXPECT_FALSE(mdns_sd_manager_set_friendlyname("Bad\x7f", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_INVALID_FRIENDLYNAME));
    EXPECT_STREQ(error->message, "Friendly name contains control character");
    // GLib requires an error variable to be NULL when it is passed in, so it has to be cleared
    // before the next call uses it.
    g_clear_error(&error);
    EXPECT_STREQ(mdns_sd_manager_get_friendlyname(), "Lobby");
    EXPECT_TRUE(fake_util::service_calls().empty());
    EXPECT_TRUE(notifications.empty());

    EXPECT_TRUE(mdns_sd_manager_set_friendlyname("Front door", &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(read_file(CONF_FILE), "Enabled=yes\nFriendlyName=Front door\n");
    EXPECT_EQ(read_services_file(SERVICES), services_for("Front door"));
    EXPECT_EQ(fake_util::service_calls(), RELOAD);
    EXPECT_EQ(notifications, (std::vector<Notification>{{"a", {MDNS_SD_PROPERTY_FRIENDLYNAME}, true, "Front door"}}));
    EXPECT_TRUE(log.plugin_lines().empty());

    /* Disabled: stored and notified, but the responder is left alone. */
    ASSERT_TRUE(mdns_sd_manager_set_enabled(FALSE, nullptr));
    forget();
    EXPECT_TRUE(mdns_sd_manager_set_friendlyname("Back door", nullptr));
    EXPECT_EQ(read_file(CONF_FILE), "Enabled=no\nFriendlyName=Back door\n");
    // The file keeps the old name on purpose: nothing reads it while the services are stopped, and
    // enabling writes it afresh from the stored name.
    EXPECT_EQ(read_services_file(SERVICES), services_for("Front door"));
    EXPECT_TRUE(fake_util::service_calls().empty());
    EXPECT_EQ(notifications, (std::vector<Notification>{{"a", {MDNS_SD_PROPERTY_FRIENDLYNAME}, false, "Back door"}}));
}

TEST_F(Manager, listeners_registered_twice_are_called_twice_and_unregistered_together)
{
    write_config("Enabled=yes\nFriendlyName=Lobby\n");
    ASSERT_TRUE(setup());
    mdns_sd_manager_register_properties_changed_callback(listener_a);
    mdns_sd_manager_register_properties_changed_callback(listener_b);
    mdns_sd_manager_register_properties_changed_callback(listener_a);
    forget();
    ASSERT_TRUE(mdns_sd_manager_set_friendlyname("Hall", nullptr));
    const Notification hall_a{"a", {MDNS_SD_PROPERTY_FRIENDLYNAME}, true, "Hall"};
    const Notification hall_b{"b", {MDNS_SD_PROPERTY_FRIENDLYNAME}, true, "Hall"};
    // Listeners are called in the order they were registered, with one call for each registration.
    // A single unregister then removes both entries for listener_a.
    EXPECT_EQ(notifications, (std::vector<Notification>{hall_a, hall_b, hall_a}));

    notifications.clear();
    mdns_sd_manager_unregister_properties_changed_callback(listener_a);
    ASSERT_TRUE(mdns_sd_manager_set_enabled(FALSE, nullptr));
    EXPECT_EQ(notifications, (std::vector<Notification>{{"b", {MDNS_SD_PROPERTY_ENABLED}, false, "Hall"}}));

    notifications.clear();
    mdns_sd_manager_teardown();
    // Storage is still up, so the change goes through, but the torn-down manager has forgotten
    // listener_b and notifies nobody.
    ASSERT_TRUE(mdns_sd_manager_set_enabled(TRUE, nullptr));
    EXPECT_TRUE(notifications.empty());
}

TEST_F(Manager, changes_while_waiting_for_the_streamer_apply_when_the_wait_ends)
{
    write_config("Enabled=no\nFriendlyName=Lobby\n");
    fake_util::set_has_streamer(true);
    ASSERT_TRUE(setup());
    EXPECT_EQ(fake_util::pending_waits(), 1u);
    /* Stopping is not held back by the wait. */
    EXPECT_EQ(fake_util::service_calls(), STOP);
    mdns_sd_manager_register_properties_changed_callback(listener_a);
    forget();

    ASSERT_TRUE(mdns_sd_manager_set_enabled(TRUE, nullptr));
    ASSERT_TRUE(mdns_sd_manager_set_friendlyname("Hall", nullptr));
    mdns_sd_manager_reload();
    EXPECT_EQ(read_file(CONF_FILE), "Enabled=yes\nFriendlyName=Hall\n");
    EXPECT_EQ(notifications, (std::vector<Notification>{{"a", {MDNS_SD_PROPERTY_ENABLED}, true, "Lobby"},
                                                        {"a", {MDNS_SD_PROPERTY_FRIENDLYNAME}, true, "Hall"}}));
    EXPECT_TRUE(fake_util::service_calls().empty());
    EXPECT_EQ(read_file(SERVICES), "<absent>");

    ASSERT_TRUE(fake_util::complete_wait(nullptr));
    EXPECT_EQ(fake_util::service_calls(), START_THEN_RELOAD);
    EXPECT_EQ(read_services_file(SERVICES), services_for("Hall") + "Hall H.264\n_rtsp._tcp\n554\n"
                                                                   "path=vesk-media/media.amp?videocodec=h264\n\n");
    EXPECT_TRUE(log.plugin_lines().empty());

    forget();
    mdns_sd_manager_reload();
    EXPECT_EQ(fake_util::service_calls(), RELOAD);
}

TEST_F(Manager, wait_end_cases)
{
    struct Case {
        const char *label;
        const char *config;
        const char *wait_error;
        Calls calls;
        std::vector<LogLine> lines;
    };
    const Case cases[] = {
        {"failed_wait_still_starts", "Enabled=yes\nFriendlyName=Lobby\n", "Streamer did not start", START_THEN_RELOAD,
         {err("Failed to wait for Streamer: Streamer did not start")}},
        {"wait_end_while_disabled_starts_nothing", "Enabled=no\nFriendlyName=Lobby\n", nullptr, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        write_config(c.config);
        fake_util::reset();
        fake_util::set_has_streamer(true);
        ASSERT_TRUE(setup());
        forget();
        g_autoptr(GError) error = nullptr;
        if (c.wait_error)
            error = g_error_new_literal(MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, c.wait_error);
        ASSERT_TRUE(fake_util::complete_wait(error));
        EXPECT_EQ(fake_util::service_calls(), c.calls);
        EXPECT_EQ(log.plugin_lines(), c.lines);
        mdns_sd_manager_teardown();
        mdns_sd_storage_teardown();
    }
}

TEST_F(Manager, streamer_check_and_category_failures_are_logged_and_set_up_goes_on)
{
    write_config("Enabled=yes\nFriendlyName=Lobby\n");
    fake_util::set_has_streamer(true, "Bus unreachable");
    fake_util::set_product_category(MDNS_SD_PRODUCT_CATEGORY_UNKNOWN, "No product type");
    ASSERT_TRUE(setup());
    // A failed check counts as no streamer, even though the fake was also told there is one.
    // Nothing is waited for, and the start happens within set-up.
    EXPECT_EQ(fake_util::pending_waits(), 0u);
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{err("Failed to check for Streamer: Bus unreachable"),
                                                        err("Unknown product category: No product type")}));
    EXPECT_EQ(fake_util::service_calls(), START);
    /* Neither RTSP nor a device-type entry. */
    EXPECT_EQ(read_services_file(SERVICES), "Lobby\n_http._tcp\n80\n\n");
}

TEST_F(Manager, wait_pending_at_teardown_is_cancelled_and_a_new_setup_waits_afresh)
{
    write_config("Enabled=yes\nFriendlyName=Lobby\n");
    fake_util::set_has_streamer(true);
    ASSERT_TRUE(setup());
    EXPECT_EQ(fake_util::pending_waits(), 1u);
    mdns_sd_manager_teardown();
    EXPECT_EQ(fake_util::pending_waits(), 0u) << "no callback may reach a torn-down manager";
    mdns_sd_storage_teardown();

    ASSERT_TRUE(setup());
    EXPECT_EQ(fake_util::pending_waits(), 1u);
    forget();
    ASSERT_TRUE(fake_util::complete_wait(nullptr));
    EXPECT_EQ(fake_util::service_calls(), START_THEN_RELOAD);
    EXPECT_NE(read_file(SERVICES), "<absent>");
    EXPECT_TRUE(log.plugin_lines().empty());
}

// Each death test runs its call in a child process, so the parent survives to make the next one.
// The manager is not set up here, so the argument checks have to come before any use of its state.
TEST_F(Manager, null_arguments_are_fatal)
{
    EXPECT_DEATH(mdns_sd_manager_register_properties_changed_callback(nullptr), "'cb' should not be NULL");
    EXPECT_DEATH(mdns_sd_manager_unregister_properties_changed_callback(nullptr), "'cb' should not be NULL");
    EXPECT_DEATH(mdns_sd_manager_set_friendlyname(nullptr, nullptr), "'friendlyname' should not be NULL");
}
