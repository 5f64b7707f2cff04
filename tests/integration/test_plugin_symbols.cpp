#include <gtest/gtest.h>

#include <sstream>

#include "host_process.h"

using namespace mdns_sd::test;

TEST(PluginLibrary, exports_only_the_entry_point_and_module_functions)
{
    std::string out, err;
    ASSERT_EQ(run_command({"nm", "-D", "--defined-only", MDNS_SD_PLUGIN_PATH}, &out, &err), 0) << err;
    std::istringstream lines(out);
    std::string line;
    int exported = 0;
    bool entry = false;
    while (std::getline(lines, line)) {
        std::string name = line.substr(line.rfind(' ') + 1);
        exported++;
        entry |= name == "create_plugin";
        EXPECT_TRUE(name == "create_plugin" || name.rfind("mdns_sd_", 0) == 0) << "unexpected export: " << line;
    }
    EXPECT_TRUE(entry) << out;
    EXPECT_GT(exported, 1);
}
