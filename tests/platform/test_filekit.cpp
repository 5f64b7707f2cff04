/* The file writer stand-in: atomic durable replacement that keeps what the set-up checks need. */
#include <dlfcn.h>
#include <errno.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "filekit.h"
#include "log_capture.h"
#include "test_files.h"

namespace {

bool fail_directory_sync = false;

} // namespace

/* The writer's syncs go to the C library unless a test asks that syncing a directory fail, as a
 * medium may refuse it after the rename went through. */
extern "C" int fsync(int fd)
{
    struct stat st;
    if (fail_directory_sync && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    using Fn = int (*)(int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

namespace {

using mdns_sd::test::read_file;

const std::string DIR_PATH = std::string(MDNS_SD_TEST_WORK_DIR) + "/dir";
const std::string FILE_PATH = DIR_PATH + "/mdnssd.conf";

struct stat stat_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

int entries_in_dir()
{
    g_autoptr(GDir) d = g_dir_open(DIR_PATH.c_str(), 0, nullptr);
    int n = 0;
    while (d && g_dir_read_name(d))
        n++;
    return n;
}

class Filekit : public ::testing::Test {
protected:
    void SetUp() override
    {
        fail_directory_sync = false;
        mdns_sd::test::sh("rm -rf '" MDNS_SD_TEST_WORK_DIR "' && mkdir -p '" + DIR_PATH + "'");
    }
    void TearDown() override { fail_directory_sync = false; }
    bool write(const std::string &text, gssize length = -1)
    {
        g_autoptr(GError) error = nullptr;
        gboolean ok = filekit_set_file_contents_with_sync(FILE_PATH.c_str(), text.c_str(), length, &error);
        last_error = error ? error->message : "";
        return ok;
    }
    std::string last_error;
};

} // namespace

TEST_F(Filekit, writes_the_text_with_mode_0644_whatever_the_umask)
{
    mode_t old = umask(0077);
    EXPECT_TRUE(write("Enabled=no\n")) << last_error;
    umask(old);
    EXPECT_EQ(read_file(FILE_PATH), "Enabled=no\n");
    EXPECT_EQ(stat_of(FILE_PATH).st_mode & 07777, 0644u);
    EXPECT_EQ(entries_in_dir(), 1) << "no temporary file left";
}

TEST_F(Filekit, replaces_the_file_with_a_new_inode_and_honours_the_length)
{
    ASSERT_TRUE(write("old contents\n"));
    ino_t before = stat_of(FILE_PATH).st_ino;
    ASSERT_TRUE(write("new contents, cut here", 12)) << last_error;
    EXPECT_EQ(read_file(FILE_PATH), "new contents");
    EXPECT_NE(stat_of(FILE_PATH).st_ino, before) << "replaced by rename, not rewritten in place";
}

TEST_F(Filekit, keeps_the_owner_of_the_replaced_file_or_takes_the_directory_owner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving files to another owner needs root";
    ASSERT_EQ(chown(DIR_PATH.c_str(), 4321, 4321), 0);
    ASSERT_TRUE(write("new\n")) << last_error;
    EXPECT_EQ(stat_of(FILE_PATH).st_uid, 4321u) << "a new file takes the directory's owner";

    ASSERT_EQ(chown(FILE_PATH.c_str(), 1234, 1234), 0);
    ASSERT_TRUE(write("again\n")) << last_error;
    EXPECT_EQ(stat_of(FILE_PATH).st_uid, 1234u) << "a replaced file keeps its owner";
    EXPECT_EQ(stat_of(FILE_PATH).st_gid, 1234u);
}

TEST_F(Filekit, failed_write_leaves_the_old_file_and_names_path_and_cause)
{
    ASSERT_TRUE(write("old\n"));
    /* A file size limit makes the write itself fail, for root too. */
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit tiny = {2, saved.rlim_max};
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &tiny);
    EXPECT_FALSE(write("much longer text\n"));
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_NE(last_error.find(FILE_PATH), std::string::npos) << last_error;
    EXPECT_NE(last_error.find("File too large"), std::string::npos) << last_error;
    EXPECT_EQ(read_file(FILE_PATH), "old\n");
    EXPECT_EQ(entries_in_dir(), 1) << "the temporary file is removed";
}

/* Once the rename is done every reader sees the new file, and so will the next start unless
 * power fails first: the write counts, so that the caller's view agrees with the file's. */
TEST_F(Filekit, failed_directory_sync_after_the_rename_counts_the_write_with_a_warning)
{
    ASSERT_TRUE(write("old\n"));
    mdns_sd::test::LogCapture log;
    fail_directory_sync = true;
    EXPECT_TRUE(write("new\n")) << last_error;
    fail_directory_sync = false;
    EXPECT_EQ(read_file(FILE_PATH), "new\n");
    EXPECT_EQ(entries_in_dir(), 1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, mdns_sd::test::WARN);
    EXPECT_EQ(log.lines()[0].message,
              "Replaced '" + FILE_PATH + "', but failed to sync its directory: Input/output error");
}

TEST_F(Filekit, missing_directory_is_an_error)
{
    g_autoptr(GError) error = nullptr;
    std::string path = DIR_PATH + "/missing/file";
    EXPECT_FALSE(filekit_set_file_contents_with_sync(path.c_str(), "x", -1, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, G_FILE_ERROR);
    EXPECT_NE(std::string(error->message).find(path), std::string::npos) << error->message;
}

TEST_F(Filekit, leftovers_of_a_killed_writer_are_removed_by_the_first_write_of_a_process)
{
    /* A path of its own, so that no earlier case of this process has written it yet. */
    const std::string path = DIR_PATH + "/leftovers.conf";
    for (const char *leftover : {".leftovers.conf.a1b2c3", ".leftovers.conf.ZZZZZZ"})
        ASSERT_TRUE(g_file_set_contents((DIR_PATH + "/" + leftover).c_str(), "partial", -1, nullptr));
    ASSERT_TRUE(g_file_set_contents((DIR_PATH + "/.leftovers.conf.keep").c_str(), "not ours", -1, nullptr));
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(filekit_set_file_contents_with_sync(path.c_str(), "fresh\n", -1, &error)) << error->message;
    EXPECT_EQ(entries_in_dir(), 2) << "only the file and the unrelated entry remain";
    EXPECT_TRUE(g_file_test((DIR_PATH + "/.leftovers.conf.keep").c_str(), G_FILE_TEST_EXISTS));

    /* Only a killed process leaves temporaries behind, so later writes do not look again. */
    ASSERT_TRUE(g_file_set_contents((DIR_PATH + "/.leftovers.conf.d4e5f6").c_str(), "partial", -1, nullptr));
    ASSERT_TRUE(filekit_set_file_contents_with_sync(path.c_str(), "again\n", -1, &error)) << error->message;
    EXPECT_EQ(entries_in_dir(), 3);
}
