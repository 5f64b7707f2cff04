#include "test_files.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace mdns_sd::test {

std::string read_file(const std::string &path)
{
    g_autofree gchar *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &text, &len, nullptr))
        return "<absent>";
    return std::string(text, len);
}

void sh(const std::string &cmd)
{
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

} // namespace mdns_sd::test
