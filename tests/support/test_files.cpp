/*
 * Gives tests file contents and shell commands, reporting a refused services file or a failed
 * command as a googletest failure.
 */
#include "test_files.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "services_reader.h"

namespace mdns_sd::test {

std::string read_file(const std::string &path)
{
    g_autofree gchar *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &text, &len, nullptr))
        return "<absent>";
    return std::string(text, len);
}

std::string read_services_file(const std::string &path)
{
    const std::string text = read_file(path);
    // A file that cannot be read is passed on unchecked, leaving the caller to judge it.
    if (text != "<absent>") {
        EXPECT_EQ(read_services(text).rejection, "") << "the responder would refuse " << path;
    }
    return text;
}

void sh(const std::string &cmd)
{
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

} // namespace mdns_sd::test
