#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <glib.h>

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

namespace {

/* What would leave something process-wide pointing into the library after it is unloaded, or
 * change what the host shares with its other plug-ins: GLib keeps static strings, types,
 * error domains and handlers for the life of the process. */
constexpr const char *PROCESS_WIDE_IMPORTS[] = {
    "g_quark_from_static_string", "g_intern_static_string",
    "g_type_register_static", "g_type_register_static_simple", "g_type_register_dynamic",
    "g_type_register_fundamental", "g_type_add_interface_static", "g_boxed_type_register_static",
    "g_enum_register_static", "g_flags_register_static", "g_pointer_type_register_static", "g_signal_new",
    "g_error_domain_register", "g_error_domain_register_static",
    "g_dbus_error_register_error", "g_dbus_error_register_error_domain",
    "g_private_set", "g_private_replace", "__cxa_thread_atexit_impl", "__tls_get_addr",
    "atexit", "on_exit", "__cxa_atexit", "pthread_atfork",
    "g_log_set_handler", "g_log_set_handler_full", "g_log_set_default_handler", "g_log_set_writer_func",
    "g_log_set_always_fatal", "g_log_set_fatal_mask",
    "signal", "sigaction", "g_unix_signal_add", "g_unix_signal_add_full", "g_unix_signal_source_new",
    "setenv", "putenv", "unsetenv", "g_setenv", "g_unsetenv",
};

std::vector<std::string> symbol_lines(const std::string &library, const char *which)
{
    std::string out, err;
    EXPECT_EQ(run_command({"nm", "-D", which, library}, &out, &err), 0) << err;
    std::vector<std::string> lines;
    std::istringstream stream(out);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

} // namespace

/* The plug-in and the stand-in libraries it brings along are unloaded with it. */
TEST(PluginLibrary, imports_nothing_that_outlives_an_unload_and_can_be_unloaded)
{
    const std::string plugin = MDNS_SD_PLUGIN_PATH;
    const std::string dir = plugin.substr(0, plugin.rfind('/') + 1);
    std::vector<std::string> libraries{plugin};
    for (const char *standin : {"libfilekit.so", "libifx.so", "libperm.so", "libpolicykit_keytree.so"})
        if (g_file_test((dir + standin).c_str(), G_FILE_TEST_EXISTS))
            libraries.push_back(dir + standin);
    for (const auto &library : libraries) {
        SCOPED_TRACE(library);
        const auto imports = symbol_lines(library, "--undefined-only");
        EXPECT_FALSE(imports.empty());
        for (const auto &line : imports) {
            std::string name = line.substr(line.rfind(' ') + 1);
            name = name.substr(0, name.find('@'));
            for (const char *refused : PROCESS_WIDE_IMPORTS)
                EXPECT_NE(name, refused) << "process-wide import: " << line;
        }
        /* A unique symbol makes dlclose keep the library mapped for the life of the process. */
        for (const auto &line : symbol_lines(library, "--defined-only"))
            EXPECT_EQ(line.find(" u "), std::string::npos) << line;
    }
}
