/*
 * Checks that policykit_keytree_get_params() turns a file of name=value lines into a dictionary of
 * the requested names it finds there. SetUp() points KEYTREE_PARAMS_FILE at a path in the work
 * directory and deletes what is there, so a test has no file until it calls write(). get() then
 * makes the call and copies the reply into a map, which the tests compare with the expected pairs.
 * The environment variable and the files are shared state, so these tests cannot run side by side
 * in one work directory.
 */
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "policykit_keytree.h"

namespace {

const std::string WORK = MDNS_SD_TEST_WORK_DIR;
const std::string PARAMS = WORK + "/params";

using Params = std::map<std::string, std::string>;

class Keytree : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_mkdir_with_parents(WORK.c_str(), 0755);
        g_unlink(PARAMS.c_str());
        g_setenv("KEYTREE_PARAMS_FILE", PARAMS.c_str(), TRUE);
    }
    void TearDown() override { g_unsetenv("KEYTREE_PARAMS_FILE"); }

    static void write(const std::string &text)
    {
        ASSERT_TRUE(g_file_set_contents(PARAMS.c_str(), text.c_str(), -1, nullptr));
    }

    /* The dictionary as a map, with the check that it is a new non-floating a{ss}. */
    static bool get(const std::vector<const gchar *> &requested, Params *out)
    {
        // The array is passed without a length, so its end has to be marked by a NULL entry.
        std::vector<const gchar *> names = requested;
        names.push_back(nullptr);
        GVariant *dict = policykit_keytree_get_params(names.data());
        if (dict == nullptr)
            return false;
        EXPECT_FALSE(g_variant_is_floating(dict));
        EXPECT_STREQ(g_variant_get_type_string(dict), "a{ss}");
        GVariantIter iter;
        const gchar *k, *v;
        g_variant_iter_init(&iter, dict);
        size_t n = 0;
        // "&s" lends pointers into dict instead of copying, so the strings must be in the map
        // before the unref below.
        while (g_variant_iter_next(&iter, "{&s&s}", &k, &v)) {
            (*out)[k] = v;
            n++;
        }
        // The map would hide a repeated key: two root.A entries give n = 2 but size 1. This only
        // works if *out is empty on entry, hence the clear() calls between reads.
        EXPECT_EQ(n, out->size()) << "a name appears twice";
        g_variant_unref(dict);
        return true;
    }
};

} // namespace

TEST_F(Keytree, returns_requested_names_that_the_file_holds)
{
    // The first '=' splits a line, so root.Text yields "a=b c " with its trailing space kept. Of
    // the two root.HTTPS.Enabled lines the later one wins, and root.HTTPS.Port, requested but not
    // in the file, is left out instead of coming back empty.
    write("# web server\n"
          "root.System.BoaPort=80\n"
          "\n"
          "   \n"
          "  # indented comment=1\n"
          "root.HTTPS.Enabled=yes\n"
          "root.Other=x\n"
          "no equals sign\n"
          "root.Empty=\n"
          "root.Text=a=b c \n"
          "root.HTTPS.Enabled=no\n");
    Params got;
    ASSERT_TRUE(get({"root.System.BoaPort", "root.HTTPS.Enabled", "root.HTTPS.Port", "root.Empty", "root.Text",
                     "root.System.BoaPort"},
                    &got));
    EXPECT_EQ(got, (Params{{"root.System.BoaPort", "80"},
                           {"root.HTTPS.Enabled", "no"},
                           {"root.Empty", ""},
                           {"root.Text", "a=b c "}}));
}

TEST_F(Keytree, skips_lines_that_are_not_utf8)
{
    // The bytes 0xff and 0xfe never occur in UTF-8, and a GVariant string must be UTF-8, so root.A
    // cannot be returned as it stands.
    write("root.A=\xff\xfe\nroot.B=ok\n");
    Params got;
    ASSERT_TRUE(get({"root.A", "root.B"}, &got));
    EXPECT_EQ(got, (Params{{"root.B", "ok"}}));
}

TEST_F(Keytree, unreadable_file_gives_null_and_each_call_reads_afresh)
{
    Params got;
    EXPECT_FALSE(get({"root.A"}, &got));
    write("root.A=1\n");
    ASSERT_TRUE(get({"root.A"}, &got));
    EXPECT_EQ(got, (Params{{"root.A", "1"}}));
    write("root.A=2\n");
    got.clear();
    ASSERT_TRUE(get({"root.A"}, &got));
    EXPECT_EQ(got, (Params{{"root.A", "2"}}));
    // An empty file is still readable: the result is an empty dictionary, not the NULL that a
    // missing file gives.
    write("");
    got.clear();
    ASSERT_TRUE(get({"root.A"}, &got));
    EXPECT_TRUE(got.empty());
}

TEST_F(Keytree, default_file_is_used_when_the_variable_is_unset_or_empty)
{
    ASSERT_TRUE(g_file_set_contents(KEYTREE_DEFAULT_PARAMS_FILE, "root.A=default\n", -1, nullptr));
    // With a different value here, a lookup that still used this file would show up as "chosen".
    write("root.A=chosen\n");
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        if (value)
            g_setenv("KEYTREE_PARAMS_FILE", value, TRUE);
        else
            g_unsetenv("KEYTREE_PARAMS_FILE");
        Params got;
        ASSERT_TRUE(get({"root.A"}, &got));
        EXPECT_EQ(got, (Params{{"root.A", "default"}})) << (value ? "empty variable" : "no variable");
    }
    g_unlink(KEYTREE_DEFAULT_PARAMS_FILE);
}
