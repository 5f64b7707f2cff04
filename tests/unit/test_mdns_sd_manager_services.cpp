/* The services file generator, called directly with the device queries and the parameter file
 * under the test's control. */
#include "mdns_sd_services_file.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_util.h"
#include "log_capture.h"
#include "test_files.h"

using namespace mdns_sd::test;

namespace {

const std::string WORK = MDNS_SD_TEST_WORK_DIR;
const std::string PARAMS_FILE = WORK + "/params";
const std::string SERVICES = std::string(MDNS_SD_RUN_DIR) + "/services.txt";

using Params = std::map<std::string, std::optional<std::string>>;

/* The worked example's parameters; a case overrides some (nullopt removes one). */
const Params BASE = {
    {"root.System.BoaPort", "80"},
    {"root.System.BoaGroupPolicy.admin", "both"},
    {"root.HTTPS.Enabled", "yes"},
    {"root.HTTPS.Port", "443"},
    {"root.Properties.Image.NbrOfViews", "1"},
};

std::string entry(const std::string &name, const std::string &type, const std::string &port,
                  const std::string &txt = "")
{
    return name + "\n" + type + "\n" + port + "\n" + (txt.empty() ? "" : txt + "\n") + "\n";
}

const std::string PATH_TXT = "path=vesk-media/media.amp?videocodec=h264";
const std::string HTTP = entry("Entrance", "_http._tcp", "80");
const std::string HTTPS = entry("Entrance", "_https._tcp", "443");
const std::string VIDEO = entry("Entrance", "_vesk-video._tcp", "80", "macaddress=020000123456");
const std::string VIDEO_FALLBACK_MAC = entry("Entrance", "_vesk-video._tcp", "80", "macaddress=02F1D7CD0000");
const std::string RTSP1 = entry("Entrance H.264", "_rtsp._tcp", "554", PATH_TXT);

std::string rtsp_channels(guint n)
{
    std::string out;
    for (guint i = 1; i <= n; i++)
        out += entry("Entrance H.264 " + std::to_string(i), "_rtsp._tcp", "554",
                     PATH_TXT + "&camera=" + std::to_string(i));
    return out;
}

class ServicesFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_util::reset();
        fake_util::set_mac_address("02:00:00:12:34:56");
        sh("rm -rf '" + WORK + "' && mkdir -p '" MDNS_SD_RUN_DIR "'");
        g_setenv("KEYTREE_PARAMS_FILE", PARAMS_FILE.c_str(), TRUE);
        write_params(BASE);
    }
    void TearDown() override { g_unsetenv("KEYTREE_PARAMS_FILE"); }

    static void write_params(const Params &params)
    {
        std::string text = "# test parameters\n";
        for (const auto &[name, value] : params)
            if (value)
                text += name + "=" + *value + "\n";
        ASSERT_TRUE(g_file_set_contents(PARAMS_FILE.c_str(), text.c_str(), -1, nullptr));
    }

    LogCapture log;
};

} // namespace

TEST_F(ServicesFile, worked_example_byte_for_byte)
{
    ASSERT_TRUE(write_services_file("Entrance", MDNS_SD_PRODUCT_CATEGORY_CAMERA, TRUE));
    EXPECT_EQ(read_file(SERVICES), "Entrance\n_http._tcp\n80\n\n"
                                   "Entrance\n_https._tcp\n443\n\n"
                                   "Entrance\n_vesk-video._tcp\n80\nmacaddress=020000123456\n\n"
                                   "Entrance H.264\n_rtsp._tcp\n554\npath=vesk-media/media.amp?videocodec=h264\n\n");
    EXPECT_TRUE(log.plugin_lines().empty());
    EXPECT_EQ(fake_util::calls(), (std::vector<std::string>{"ascii_strup", "get_mac_address", "get_rtsp_enabled",
                                                             "get_rtsp_port"}));
}

TEST_F(ServicesFile, four_channels_byte_for_byte)
{
    Params params = BASE;
    params["root.Properties.Image.NbrOfViews"] = "4";
    write_params(params);
    ASSERT_TRUE(write_services_file("Entrance", MDNS_SD_PRODUCT_CATEGORY_CAMERA, TRUE));
    const std::string rtsp = "path=vesk-media/media.amp?videocodec=h264&camera=";
    EXPECT_EQ(read_file(SERVICES), "Entrance\n_http._tcp\n80\n\n"
                                   "Entrance\n_https._tcp\n443\n\n"
                                   "Entrance\n_vesk-video._tcp\n80\nmacaddress=020000123456\n\n"
                                   "Entrance H.264 1\n_rtsp._tcp\n554\n" + rtsp + "1\n\n"
                                   "Entrance H.264 2\n_rtsp._tcp\n554\n" + rtsp + "2\n\n"
                                   "Entrance H.264 3\n_rtsp._tcp\n554\n" + rtsp + "3\n\n"
                                   "Entrance H.264 4\n_rtsp._tcp\n554\n" + rtsp + "4\n\n");
    EXPECT_TRUE(log.plugin_lines().empty());
}

namespace {

struct Case {
    const char *label;
    Params overrides;
    std::string expected;
    std::vector<LogLine> lines;
    MdnsSdProductCategory category = MDNS_SD_PRODUCT_CATEGORY_CAMERA;
    bool streamer = true;
    const char *friendlyname = "Entrance";
    void (*prepare)() = nullptr;
    bool params_unreadable = false;
};

const std::string VIEWS = "root.Properties.Image.NbrOfViews";
const std::string POLICY = "root.System.BoaGroupPolicy.admin";

LogLine warn(const std::string &text)
{
    return {WARN, "[MDNS-SD] " + text};
}

LogLine range_warning(const std::string &views)
{
    return warn("View count '" + views + "' is out of range (at most 256), announcing one stream");
}

const Case CASES[] = {
    {"policy_http_leaves_out_https", {{POLICY, "HTTP"}}, HTTP + VIDEO + RTSP1, {}},
    {"policy_https_leaves_out_http", {{POLICY, "HTTPS"}}, HTTPS + VIDEO + RTSP1, {}},
    {"policy_lower_case_is_upper_cased", {{POLICY, "https"}}, HTTPS + VIDEO + RTSP1, {}},
    {"policy_missing_leaves_out_both_web_entries",
     {{POLICY, std::nullopt}},
     VIDEO + RTSP1,
     {warn("Failed to get HTTP/HTTPS access policy")}},
    {"https_enabled_capitalised_is_off", {{"root.HTTPS.Enabled", "Yes"}}, HTTP + VIDEO + RTSP1, {}},
    {"https_enabled_one_is_off", {{"root.HTTPS.Enabled", "1"}}, HTTP + VIDEO + RTSP1, {}},
    {"https_enabled_missing",
     {{"root.HTTPS.Enabled", std::nullopt}},
     HTTP + VIDEO + RTSP1,
     {warn("Failed to get HTTPS enabled state")}},
    {"https_port_missing", {{"root.HTTPS.Port", std::nullopt}}, HTTP + VIDEO + RTSP1, {warn("Failed to get HTTPS port")}},
    {"http_port_missing_leaves_out_http_and_device_type",
     {{"root.System.BoaPort", std::nullopt}},
     HTTPS + RTSP1,
     {warn("Failed to get HTTP port")}},
    {"recorder_announces_nvr",
     {},
     HTTP + HTTPS + entry("Entrance", "_vesk-nvr._tcp", "80", "macaddress=020000123456") + RTSP1,
     {},
     MDNS_SD_PRODUCT_CATEGORY_RECORDER},
    {"video_encoder_announces_video", {}, HTTP + HTTPS + VIDEO + RTSP1, {}, MDNS_SD_PRODUCT_CATEGORY_VIDEO},
    {"other_product_announces_video", {}, HTTP + HTTPS + VIDEO + RTSP1, {}, MDNS_SD_PRODUCT_CATEGORY_OTHER},
    {"unknown_category_has_no_device_type", {}, HTTP + HTTPS + RTSP1, {}, MDNS_SD_PRODUCT_CATEGORY_UNKNOWN},
    {"mac_is_joined_and_upper_cased",
     {},
     HTTP + HTTPS + entry("Entrance", "_vesk-video._tcp", "80", "macaddress=021A2B3C4D5E") + RTSP1,
     {},
     MDNS_SD_PRODUCT_CATEGORY_CAMERA,
     true,
     "Entrance",
     [] { fake_util::set_mac_address("02:1a:2b:3c:4d:5e"); }},
    {"mac_failure_uses_fallback_with_warning",
     {},
     HTTP + HTTPS + VIDEO_FALLBACK_MAC + RTSP1,
     {warn("Failed to determine MAC address: No hardware address")},
     MDNS_SD_PRODUCT_CATEGORY_CAMERA,
     true,
     "Entrance",
     [] { fake_util::set_mac_address("", "No hardware address"); }},
    {"no_interface_uses_fallback_mac_silently",
     {},
     HTTP + HTTPS + VIDEO_FALLBACK_MAC + RTSP1,
     {},
     MDNS_SD_PRODUCT_CATEGORY_CAMERA,
     true,
     "Entrance",
     [] { fake_util::set_mac_address(""); }},
    {"rtsp_disabled_adds_nothing_silently",
     {},
     HTTP + HTTPS + VIDEO,
     {},
     MDNS_SD_PRODUCT_CATEGORY_CAMERA,
     true,
     "Entrance",
     [] { fake_util::set_rtsp_enabled(false); }},
    {"rtsp_state_error_warns",
     {},
     HTTP + HTTPS + VIDEO,
     {warn("Failed to determine RTSP state: Streamer unreachable")},
     MDNS_SD_PRODUCT_CATEGORY_CAMERA,
     true,
     "Entrance",
     [] { fake_util::set_rtsp_enabled(false, "Streamer unreachable"); }},
    {"rtsp_port_error_warns",
     {},
     HTTP + HTTPS + VIDEO,
     {warn("Failed to determine RTSP port: Port unreadable")},
     MDNS_SD_PRODUCT_CATEGORY_CAMERA,
     true,
     "Entrance",
     [] { fake_util::set_rtsp_port(0, "Port unreadable"); }},
    {"no_streamer_has_no_rtsp", {}, HTTP + HTTPS + VIDEO, {}, MDNS_SD_PRODUCT_CATEGORY_CAMERA, false},
    {"views_zero_gives_one_stream", {{VIEWS, "0"}}, HTTP + HTTPS + VIDEO + RTSP1, {}},
    {"views_two_numbers_channels", {{VIEWS, "2"}}, HTTP + HTTPS + VIDEO + rtsp_channels(2), {}},
    {"views_not_a_number_gives_one_stream", {{VIEWS, "many"}}, HTTP + HTTPS + VIDEO + RTSP1, {}},
    {"views_missing_gives_no_rtsp", {{VIEWS, std::nullopt}}, HTTP + HTTPS + VIDEO, {}},
    {"views_at_limit_are_all_announced", {{VIEWS, "256"}}, HTTP + HTTPS + VIDEO + rtsp_channels(256), {}},
    {"views_above_limit_give_one_stream", {{VIEWS, "257"}}, HTTP + HTTPS + VIDEO + RTSP1, {range_warning("257")}},
    {"views_beyond_32_bits_give_one_stream",
     {{VIEWS, "4294967298"}},
     HTTP + HTTPS + VIDEO + RTSP1,
     {range_warning("4294967298")}},
    {"views_huge_give_one_stream",
     {{VIEWS, "99999999999999999999999"}},
     HTTP + HTTPS + VIDEO + RTSP1,
     {range_warning("99999999999999999999999")}},
    {"views_negative_give_one_stream", {{VIEWS, "-1"}}, HTTP + HTTPS + VIDEO + RTSP1, {range_warning("-1")}},
    {"no_entries_gives_empty_file",
     {{POLICY, "HTTPS"}, {"root.HTTPS.Enabled", "no"}},
     "",
     {},
     MDNS_SD_PRODUCT_CATEGORY_UNKNOWN,
     false},
    {"friendly_name_null_writes_empty_file",
     {},
     "",
     {{ERR, "[MDNS-SD] Failed to get friendlyname"}},
     MDNS_SD_PRODUCT_CATEGORY_CAMERA,
     true,
     nullptr},
    {"params_unreadable_writes_empty_file",
     {},
     "",
     {warn("Failed to get keytree params")},
     MDNS_SD_PRODUCT_CATEGORY_CAMERA,
     true,
     "Entrance",
     nullptr,
     true},
    {"non_ascii_name_is_written_unchanged",
     {{POLICY, "HTTP"}, {VIEWS, std::nullopt}},
     entry("Caméra Ü \xe2\x82\xac", "_http._tcp", "80") +
         entry("Caméra Ü \xe2\x82\xac", "_vesk-video._tcp", "80", "macaddress=020000123456"),
     {},
     MDNS_SD_PRODUCT_CATEGORY_CAMERA,
     true,
     "Caméra Ü \xe2\x82\xac"},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.label;
}

class ServicesFileCases : public ServicesFile, public ::testing::WithParamInterface<Case> {};

} // namespace

TEST_P(ServicesFileCases, writes_exact_bytes_and_lines)
{
    const Case &c = GetParam();
    Params params = BASE;
    for (const auto &[name, value] : c.overrides)
        params[name] = value;
    write_params(params);
    if (c.params_unreadable) {
        ASSERT_EQ(g_unlink(PARAMS_FILE.c_str()), 0);
    }
    if (c.prepare)
        c.prepare();
    /* Left from an earlier run: every write starts from scratch. */
    ASSERT_TRUE(g_file_set_contents(SERVICES.c_str(), "Old\n_old._tcp\n1\n\n", -1, nullptr));

    EXPECT_TRUE(write_services_file(c.friendlyname, c.category, c.streamer));
    EXPECT_EQ(read_file(SERVICES), c.expected);
    EXPECT_EQ(log.plugin_lines(), c.lines);
}

INSTANTIATE_TEST_SUITE_P(Table, ServicesFileCases, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(ServicesFile, failed_write_keeps_the_old_file_and_logs)
{
    ASSERT_TRUE(write_services_file("Entrance", MDNS_SD_PRODUCT_CATEGORY_CAMERA, TRUE));
    const std::string before = read_file(SERVICES);
    ASSERT_FALSE(before.empty());

    /* A file size limit makes the write itself fail, even for root; the limit is lifted at once. */
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit small = saved;
    small.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const gboolean written = write_services_file("Renamed", MDNS_SD_PRODUCT_CATEGORY_CAMERA, TRUE);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &previous, nullptr), 0);

    EXPECT_FALSE(written);
    EXPECT_EQ(read_file(SERVICES), before);
    const auto lines = log.plugin_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ERR);
    const std::string prefix = "[MDNS-SD] Failed to write services file '" + SERVICES + "': ";
    EXPECT_EQ(lines[0].message.substr(0, prefix.size()), prefix) << lines[0].message;
    EXPECT_GT(lines[0].message.size(), prefix.size());

    /* Nothing but the services file is left in the directory. */
    g_autoptr(GDir) dir = g_dir_open(MDNS_SD_RUN_DIR, 0, nullptr);
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    while (const gchar *name = g_dir_read_name(dir))
        names.push_back(name);
    EXPECT_EQ(names, std::vector<std::string>{"services.txt"});
}
