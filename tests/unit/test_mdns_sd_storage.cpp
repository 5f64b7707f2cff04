/*
 * Runs the settings store against a real config file in a scratch directory and compares the
 * values in memory, the bytes on disk and the log. A test usually prepares a file, calls set-up,
 * changes a value and reads it back, at times after a teardown and a second set-up to show what
 * the file alone holds. The store keeps its state in the module, not in an object, so the fixture
 * tears it down after each test. Disk errors come from this program's own `read`, `fsync` and
 * `rename`, which fail when a shared flag says so and otherwise pass calls on to the C library.
 */
#include <dlfcn.h>
#include <errno.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "fake_passwd.h"
#include "log_capture.h"
#include "mdns_sd_storage.h"
#include "test_files.h"

using namespace mdns_sd::test;

namespace {

const std::string CONF_DIR = MDNS_SD_CONFIG_DIR;
const std::string FILE_PATH = CONF_DIR + "/mdnssd.conf";
// Good for one read: `read` clears it when it fails, whereas the two flags below stay on until a
// test or the fixture resets them.
bool fail_next_read = false;
/* What the writer's last steps do: a directory sync that fails, or a rename that is done but
 * reported as failed (a writer library that fails after the file is in place). */
bool fail_directory_sync = false;
bool fail_after_rename = false;

// The mode is set by a separate `chmod`, because the umask can narrow the mode of a new file and
// truncating an old one keeps its mode, while set-up refuses a file with a wrong mode. The
// temporary stream is destroyed at the end of its statement, so the bytes are written out before
// the mode changes.
void write_file(const std::string &path, const std::string &bytes, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

class Storage : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_passwd::reset();
        fail_next_read = false;
        fail_directory_sync = false;
        fail_after_rename = false;
        // Starts without a config file. The explicit `chmod` makes the directory 0755 whatever the
        // umask is, since set-up refuses one with a wrong mode.
        sh("rm -rf '" MDNS_SD_TEST_WORK_DIR "' && mkdir -p '" + CONF_DIR + "' && chmod 0755 '" + CONF_DIR + "'");
    }
    void TearDown() override { mdns_sd_storage_teardown(); }

    std::string enabled() { return mdns_sd_storage_get_value(MDNS_SD_PROPERTY_ENABLED); }
    std::string name() { return mdns_sd_storage_get_value(MDNS_SD_PROPERTY_FRIENDLYNAME); }

    LogCapture log;
};

} // namespace

/* Reads go to the C library unless a test asks for a failing one. */
extern "C" ssize_t read(int fd, void *buffer, size_t count)
{
    // The next read anywhere in the process takes the failure, whatever the descriptor, so a test
    // must set the flag right before the call it aims at. Clearing it here lets the reads that
    // follow work again.
    if (fail_next_read) {
        fail_next_read = false;
        errno = EIO;
        return -1;
    }
    using Fn = ssize_t (*)(int, void *, size_t);
    // RTLD_NEXT finds the definition that follows this program in the search order, the C
    // library's; calling `read` by name would come back here. The lookup runs once.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "read"));
    return real(fd, buffer, count);
}

extern "C" int fsync(int fd)
{
    struct stat st;
    // Only the sync of a directory fails. Syncing the new file's data still works, so the error
    // arrives after the rename, when the new content is already in place.
    if (fail_directory_sync && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    using Fn = int (*)(int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

extern "C" int rename(const char *from, const char *to)
{
    using Fn = int (*)(const char *, const char *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
    // The real rename happens first, and only one that worked is reported as failed: the caller
    // gets -1 while the new file already has its final name.
    int done = real(from, to);
    if (done == 0 && fail_after_rename) {
        errno = EIO;
        return -1;
    }
    return done;
}

struct FormatCase {
    const char *label;
    std::string text;
    const char *enabled;
    const char *friendlyname;
    std::vector<LogLine> warnings;
};

void PrintTo(const FormatCase &c, std::ostream *os)
{
    *os << c.label;
}

class StorageFormat : public Storage, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(StorageFormat, parses_lines_as_the_writer_writes_them)
{
    const FormatCase &c = GetParam();
    write_file(FILE_PATH, c.text);
    ASSERT_TRUE(mdns_sd_storage_setup());
    EXPECT_EQ(enabled(), c.enabled);
    EXPECT_EQ(name(), c.friendlyname);
    EXPECT_EQ(log.plugin_lines(), c.warnings);
}

// A line is split at its first equals sign and neither side is trimmed. "FriendlyName=a=b=c" gives
// "a=b=c", while "Enabled = no" has the name "Enabled " with a blank, matches no setting and
// leaves the default "yes". Values are not checked either: "maybe" is kept for Enabled. The row
// with the zero byte passes its length of 28 (16 bytes, the zero, then 11), as the constructor
// would otherwise stop at the zero; parsing ends there, so Enabled stays "yes".
INSTANTIATE_TEST_SUITE_P(
    Lines, StorageFormat,
    ::testing::Values(
        FormatCase{"both_values", "Enabled=no\nFriendlyName=Cam\n", "no", "Cam", {}},
        FormatCase{"value_keeps_further_equals", "FriendlyName=a=b=c\n", "yes", "a=b=c", {}},
        FormatCase{"value_keeps_blanks", "FriendlyName=  x  \n", "yes", "  x  ", {}},
        FormatCase{"value_keeps_carriage_return", "FriendlyName=x\r\n", "yes", "x\r", {}},
        FormatCase{"blank_padded_name_is_not_recognised", "Enabled = no\n", "yes", "", {}},
        FormatCase{"empty_lines_are_skipped", "\n\nEnabled=no\n\n\n", "no", "", {}},
        FormatCase{"line_without_equals_warns",
                   "Enabled\nFriendlyName=A\n",
                   "yes",
                   "A",
                   {{WARN, "[MDNS-SD] Config line with no value (Enabled)!"}}},
        FormatCase{"unknown_names_are_skipped", "Colour=blue\nEnabled=no\n", "no", "", {}},
        FormatCase{"names_are_case_sensitive", "enabled=no\n", "yes", "", {}},
        FormatCase{"last_duplicate_wins", "Enabled=no\nEnabled=maybe\n", "maybe", "", {}},
        FormatCase{"empty_value_is_kept", "Enabled=\n", "", "", {}},
        FormatCase{"no_final_line_feed", "FriendlyName=Tail", "yes", "Tail", {}},
        FormatCase{"text_ends_at_zero_byte", std::string("FriendlyName=abc\0Enabled=no\n", 28), "yes", "abc", {}},
        FormatCase{"empty_file_gives_defaults", "", "yes", "", {}}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(Storage, missing_file_gives_defaults_and_first_change_creates_it)
{
    ASSERT_TRUE(mdns_sd_storage_setup());
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{{INFO, "[MDNS-SD] No config file found, using default values"}}));
    EXPECT_EQ(enabled(), "yes");
    EXPECT_EQ(name(), "");
    EXPECT_EQ(read_file(FILE_PATH), "<absent>");

    mdns_sd_storage_store_value(MDNS_SD_PROPERTY_FRIENDLYNAME, "Front door");
    // The file is written whole, so the default of the setting that was not touched goes in too.
    EXPECT_EQ(read_file(FILE_PATH), "Enabled=yes\nFriendlyName=Front door\n");
    struct stat st;
    ASSERT_EQ(lstat(FILE_PATH.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(Storage, written_file_reads_back_to_the_same_values)
{
    ASSERT_TRUE(mdns_sd_storage_setup());
    mdns_sd_storage_store_value(MDNS_SD_PROPERTY_ENABLED, "no");
    mdns_sd_storage_store_value(MDNS_SD_PROPERTY_FRIENDLYNAME, "a=b \r\"'");
    mdns_sd_storage_teardown();
    // The default is back after teardown, so the values compared next can only have come from the
    // file.
    EXPECT_EQ(enabled(), "yes");
    ASSERT_TRUE(mdns_sd_storage_setup());
    EXPECT_EQ(enabled(), "no");
    EXPECT_EQ(name(), "a=b \r\"'");
}

TEST_F(Storage, storing_the_value_in_effect_writes_nothing)
{
    ASSERT_TRUE(mdns_sd_storage_setup());
    mdns_sd_storage_store_value(MDNS_SD_PROPERTY_ENABLED, "yes"); /* the default, no own value */
    mdns_sd_storage_store_value(MDNS_SD_PROPERTY_FRIENDLYNAME, "");
    EXPECT_EQ(read_file(FILE_PATH), "<absent>");

    write_file(FILE_PATH, "FriendlyName=Cam\n");
    mdns_sd_storage_teardown();
    ASSERT_TRUE(mdns_sd_storage_setup());
    // Swaps the file behind the store's back. A write would replace this text, so finding it
    // intact proves that storing an equal value does not touch the disk.
    write_file(FILE_PATH, "sentinel");
    mdns_sd_storage_store_value(MDNS_SD_PROPERTY_FRIENDLYNAME, "Cam");
    EXPECT_EQ(read_file(FILE_PATH), "sentinel");
}

TEST_F(Storage, storing_the_default_writes_the_file)
{
    write_file(FILE_PATH, "Enabled=no\n");
    ASSERT_TRUE(mdns_sd_storage_setup());
    // The value equals the default but not the loaded "no", so it counts as a change: the
    // comparison is with the value in effect.
    mdns_sd_storage_store_value(MDNS_SD_PROPERTY_ENABLED, "yes");
    EXPECT_EQ(read_file(FILE_PATH), "Enabled=yes\nFriendlyName=\n");
    EXPECT_EQ(enabled(), "yes");
}

TEST_F(Storage, unknown_ids_are_refused)
{
    ASSERT_TRUE(mdns_sd_storage_setup());
    log.clear();
    EXPECT_EQ(mdns_sd_storage_get_value(static_cast<MdnsSdProperty>(3)), nullptr);
    mdns_sd_storage_store_value(static_cast<MdnsSdProperty>(0), "x");
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{{ERR, "[MDNS-SD] Tried to get value for unknown property (3)"},
                                                        {ERR, "[MDNS-SD] Failed to store value for unknown id: 0"}}));
    EXPECT_EQ(read_file(FILE_PATH), "<absent>");
    EXPECT_EQ(enabled(), "yes");
    EXPECT_EQ(name(), "");
}

TEST_F(Storage, changes_before_a_successful_setup_stay_in_memory)
{
    sh("rm -rf '" + CONF_DIR + "'");
    EXPECT_FALSE(mdns_sd_storage_setup());
    // With the directory back a write could succeed, so the missing file shows that the failed
    // set-up is what keeps the change in memory.
    sh("mkdir -p '" + CONF_DIR + "'");
    mdns_sd_storage_store_value(MDNS_SD_PROPERTY_FRIENDLYNAME, "Memory");
    EXPECT_EQ(name(), "Memory");
    EXPECT_EQ(read_file(FILE_PATH), "<absent>");
}

TEST_F(Storage, changes_after_teardown_are_not_written)
{
    write_file(FILE_PATH, "Enabled=no\nFriendlyName=Kept\n");
    ASSERT_TRUE(mdns_sd_storage_setup());
    mdns_sd_storage_teardown();
    // After teardown the value in effect is the default "yes", so "no" is a real change here. A
    // write would have left FriendlyName empty and lost "Kept".
    mdns_sd_storage_store_value(MDNS_SD_PROPERTY_ENABLED, "no");
    EXPECT_EQ(read_file(FILE_PATH), "Enabled=no\nFriendlyName=Kept\n");
}

TEST_F(Storage, failed_write_keeps_the_value_in_memory)
{
    ASSERT_TRUE(mdns_sd_storage_setup());
    /* A directory in the file's place makes the final rename fail, even for root. */
    sh("mkdir '" + FILE_PATH + "'");
    log.clear();
    mdns_sd_storage_store_value(MDNS_SD_PROPERTY_FRIENDLYNAME, "Unsaved");
    // `mdns_sd_storage_store_value` keeps the new value even though the file could not take it;
    // `mdns_sd_storage_save_value`, tested next, keeps the old one.
    EXPECT_EQ(name(), "Unsaved");
    ASSERT_EQ(log.plugin_lines().size(), 1u);
    EXPECT_EQ(log.plugin_lines()[0].level, ERR);
    EXPECT_TRUE(g_str_has_prefix(log.plugin_lines()[0].message.c_str(), "[MDNS-SD] Failed to store config file: "))
        << log.plugin_lines()[0];
    EXPECT_TRUE(g_file_test(FILE_PATH.c_str(), G_FILE_TEST_IS_DIR));
}

// Saving is all or nothing here: the caller gets FALSE and a GError, the same text goes to the log
// after the prefix, and the old value stays in effect.
TEST_F(Storage, failed_save_changes_neither_the_setting_nor_the_file)
{
    write_file(FILE_PATH, "Enabled=no\nFriendlyName=Kept\n");
    ASSERT_TRUE(mdns_sd_storage_setup());
    /* A directory in the file's place makes the final rename fail, even for root. */
    sh("rm '" + FILE_PATH + "' && mkdir '" + FILE_PATH + "'");
    log.clear();
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(mdns_sd_storage_save_value(MDNS_SD_PROPERTY_FRIENDLYNAME, "Unsaved", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_str_has_prefix(error->message, "Failed to store config file: ")) << error->message;
    EXPECT_EQ(name(), "Kept");
    EXPECT_EQ(enabled(), "no");
    ASSERT_EQ(log.plugin_lines().size(), 1u);
    EXPECT_EQ(log.plugin_lines()[0].level, ERR);
    EXPECT_EQ(log.plugin_lines()[0].message, std::string("[MDNS-SD] ") + error->message);

    sh("rmdir '" + FILE_PATH + "'");
    // GLib expects the error pointer to be null when it is passed in again. The same save then
    // works, so one failure does not block later ones.
    g_clear_error(&error);
    EXPECT_TRUE(mdns_sd_storage_save_value(MDNS_SD_PROPERTY_FRIENDLYNAME, "Saved", &error));
    EXPECT_EQ(read_file(FILE_PATH), "Enabled=no\nFriendlyName=Saved\n");
    EXPECT_EQ(name(), "Saved");
}

struct LateFailure {
    const char *label;
    bool *fault;
};

void PrintTo(const LateFailure &c, std::ostream *os)
{
    *os << c.label;
}

class StorageLateFailure : public Storage, public ::testing::WithParamInterface<LateFailure> {};

/* A write that failed only after the new file was in place took effect: the next start reads
 * it. The reply and the memory follow the file. */
TEST_P(StorageLateFailure, write_that_took_effect_counts_for_the_reply_and_the_memory)
{
    write_file(FILE_PATH, "Enabled=no\nFriendlyName=Kept\n");
    ASSERT_TRUE(mdns_sd_storage_setup());
    log.clear();
    *GetParam().fault = true;
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(mdns_sd_storage_save_value(MDNS_SD_PROPERTY_FRIENDLYNAME, "Saved", &error))
        << (error ? error->message : "");
    // The fault is still on, so this write meets it too; together the two calls give the two
    // warnings counted below.
    mdns_sd_storage_store_value(MDNS_SD_PROPERTY_ENABLED, "yes");
    *GetParam().fault = false;
    EXPECT_EQ(name(), "Saved");
    EXPECT_EQ(enabled(), "yes");
    EXPECT_EQ(read_file(FILE_PATH), "Enabled=yes\nFriendlyName=Saved\n");
    ASSERT_EQ(log.plugin_lines().size(), 2u) << log.plugin_lines()[0];
    for (const auto &line : log.plugin_lines())
        EXPECT_EQ(line.level, WARN) << line;
    mdns_sd_storage_teardown();
    ASSERT_TRUE(mdns_sd_storage_setup());
    EXPECT_EQ(name(), "Saved");
    EXPECT_EQ(enabled(), "yes");
}

INSTANTIATE_TEST_SUITE_P(Steps, StorageLateFailure,
                         ::testing::Values(LateFailure{"directory_sync", &fail_directory_sync},
                                           LateFailure{"after_rename", &fail_after_rename}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(Storage, save_before_a_successful_setup_fails_and_keeps_the_setting)
{
    // Mode 0700 makes set-up fail its mode check while the owner can still write there, so the
    // save is stopped by the missing set-up and not by the file system. Unlike a store in this
    // state, a save leaves the value in memory alone.
    sh("chmod 0700 '" + CONF_DIR + "'");
    EXPECT_FALSE(mdns_sd_storage_setup());
    log.clear();
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(mdns_sd_storage_save_value(MDNS_SD_PROPERTY_ENABLED, "no", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "Failed to store config file: the settings are not loaded");
    EXPECT_EQ(enabled(), "yes");
    EXPECT_EQ(read_file(FILE_PATH), "<absent>");
    EXPECT_EQ(log.plugin_lines(),
              (std::vector<LogLine>{{ERR, "[MDNS-SD] Failed to store config file: the settings are not loaded"}}));
}

TEST_F(Storage, unreadable_file_leaves_defaults_and_ready)
{
    write_file(FILE_PATH, "Enabled=no\n");
    fail_next_read = true;
    ASSERT_TRUE(mdns_sd_storage_setup());
    // The text after the module's prefix is GLib's wording with the C library's message for EIO,
    // so it matches only with untranslated messages.
    EXPECT_EQ(log.plugin_lines(),
              (std::vector<LogLine>{{ERR, "[MDNS-SD] Failed to read config file: Failed to read from file “" +
                                              FILE_PATH + "”: Input/output error"}}));
    EXPECT_EQ(enabled(), "yes");
    mdns_sd_storage_store_value(MDNS_SD_PROPERTY_FRIENDLYNAME, "Later");
    // Set-up succeeded with defaults in memory, so the first change writes both settings over the
    // old content, and its "Enabled=no" becomes "Enabled=yes".
    EXPECT_EQ(read_file(FILE_PATH), "Enabled=yes\nFriendlyName=Later\n");
}

TEST_F(Storage, storing_null_is_a_programming_error)
{
    // The call aborts the process, so it runs in a child of the test, whose error output must
    // contain the given text.
    EXPECT_DEATH(mdns_sd_storage_store_value(MDNS_SD_PROPERTY_ENABLED, nullptr), "'value' should not be NULL");
}

struct CheckCase {
    const char *label;
    std::function<void()> arrange;
    std::string line;
    bool needs_root;
};

void PrintTo(const CheckCase &c, std::ostream *os)
{
    *os << c.label;
}

class StorageChecks : public Storage, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(StorageChecks, refuses_setup_with_one_line)
{
    const CheckCase &c = GetParam();
    if (c.needs_root && geteuid() != 0)
        GTEST_SKIP() << "giving a file to another owner needs root";
    c.arrange();
    EXPECT_FALSE(mdns_sd_storage_setup());
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{{ERR, c.line}}));
    /* Not ready: a change is not written. */
    mdns_sd_storage_store_value(MDNS_SD_PROPERTY_ENABLED, "no");
    struct stat st;
    // Reads the file only if it is a regular one: opening the FIFO of one row for reading would
    // block with no writer.
    if (lstat(FILE_PATH.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_NE(read_file(FILE_PATH), "Enabled=no\nFriendlyName=\n");
    }
}

const std::string P = "[MDNS-SD] ";
// The directory belongs to the user running the test, and the faked owner is given the next uid.
// Run as uid 1000, the expected message says (1000, should be 1001).
const std::string OTHER_UID = std::to_string(geteuid() + 1);
const std::string MY_UID = std::to_string(geteuid());

// Each row prepares one ground for refusal and gives the exact line for it. `set_missing(0)`
// stands for a lookup that finds no such account, `set_missing(EIO)` for one that fails with an
// error.
INSTANTIATE_TEST_SUITE_P(
    Setup, StorageChecks,
    ::testing::Values(
        CheckCase{"owner_unknown", [] { fake_passwd::set_missing(0); }, P + "Unknown config file owner 'mdns-test-owner'",
                  false},
        CheckCase{"owner_lookup_error", [] { fake_passwd::set_missing(EIO); },
                  P + "Error getting config file owner info: Input/output error", false},
        CheckCase{"directory_missing", [] { sh("rm -rf '" + CONF_DIR + "'"); },
                  P + "Failed to get file information for " + CONF_DIR + ": No such file or directory", false},
        CheckCase{"directory_is_a_file",
                  [] {
                      sh("rm -rf '" + CONF_DIR + "'");
                      write_file(CONF_DIR, "");
                  },
                  P + "Path " + CONF_DIR + " is not a directory!", false},
        CheckCase{"directory_is_a_symlink",
                  [] { sh("mv '" + CONF_DIR + "' '" + CONF_DIR + ".real' && ln -s '" + CONF_DIR + ".real' '" + CONF_DIR + "'"); },
                  P + "Path " + CONF_DIR + " is not a directory!", false},
        CheckCase{"directory_wrong_owner", [] { fake_passwd::set_user("mdns-test-owner", geteuid() + 1); },
                  P + "Config directory " + CONF_DIR + " has wrong uid (" + MY_UID + ", should be " + OTHER_UID + ")!",
                  false},
        CheckCase{"directory_wrong_mode", [] { sh("chmod 0700 '" + CONF_DIR + "'"); },
                  P + "Config directory " + CONF_DIR + " has wrong mode (700)!", false},
        CheckCase{"file_is_a_symlink",
                  [] {
                      write_file(CONF_DIR + "/real.conf", "Enabled=no\n");
                      sh("ln -s real.conf '" + FILE_PATH + "'");
                  },
                  P + "Config file " + FILE_PATH + " is not a regular file!", false},
        CheckCase{"file_is_a_directory", [] { sh("mkdir '" + FILE_PATH + "'"); },
                  P + "Config file " + FILE_PATH + " is not a regular file!", false},
        /* Opened without blocking: a FIFO with no writer must not stall the set-up. */
        CheckCase{"file_is_a_fifo", [] { sh("mkfifo -m 0644 '" + FILE_PATH + "'"); },
                  P + "Config file " + FILE_PATH + " is not a regular file!", false},
        CheckCase{"file_wrong_owner",
                  [] {
                      write_file(FILE_PATH, "Enabled=no\n");
                      sh("chown 4321 '" + FILE_PATH + "'");
                  },
                  P + "Config file " + FILE_PATH + " has wrong uid (4321, should be " + MY_UID + ")!", true},
        CheckCase{"file_wrong_mode", [] { write_file(FILE_PATH, "Enabled=no\n", 0600); },
                  P + "Config file " + FILE_PATH + " has wrong mode (600)!", false},
        CheckCase{"file_too_large", [] { write_file(FILE_PATH, std::string(10001, '\n')); },
                  P + "Config file " + FILE_PATH + " is larger than allowed: 10001", false}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(Storage, file_of_the_largest_allowed_size_is_loaded)
{
    // The first line is 11 bytes long, so the padding brings the file to exactly 10000. Together
    // with the refused 10001 this fixes the limit as inclusive; the padding parses as empty lines
    // and logs nothing.
    write_file(FILE_PATH, "Enabled=no\n" + std::string(10000 - 11, '\n'));
    ASSERT_TRUE(mdns_sd_storage_setup());
    EXPECT_EQ(enabled(), "no");
    EXPECT_TRUE(log.plugin_lines().empty());
}
