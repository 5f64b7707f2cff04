/* The services file generator, called directly with the device queries and the parameter file
 * under the test's control. */
#include "mdns_sd_services_file.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_util.h"
#include "log_capture.h"
#include "services_reader.h"
#include "test_files.h"

using namespace mdns_sd::test;

namespace {

// Checks the services file in two directions: the exact bytes write_services_file() produces, and
// what a reader that follows the responder's rules makes of them. An Expected value carries both
// sides, and the tables are built by adding such values in file order. Each table row overrides
// parameters from BASE, may change the faked device queries, and names the log lines it should
// cause. Separate tests cover the MAC remembered between writes and a write that fails. The last
// table feeds the reader fixed texts, so that its own verdicts are checked too.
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

/* The bytes a run writes and what the responder announces from them. */
struct Expected {
    // The two members describe the same entries in the same order; entry() fills both and +=
    // extends both, which keeps them in step.
    std::string bytes;
    std::vector<AnnouncedService> services;
};

// Appends, so the order of a sum is the order of the entries in the file: HTTP + VIDEO and VIDEO +
// HTTP are different expectations.
Expected &operator+=(Expected &a, const Expected &b)
{
    a.bytes += b.bytes;
    a.services.insert(a.services.end(), b.services.begin(), b.services.end());
    return a;
}

// The left side is taken by value, so constants such as HTTP can start a sum without being
// changed.
Expected operator+(Expected a, const Expected &b)
{
    return a += b;
}

// No bytes and no services: the expectation for an empty file, which is different from a file that
// is absent.
const Expected NONE;

/* @name as written; @announced when the responder reads it differently. */
Expected entry(const std::string &name, const std::string &type, const std::string &port, const std::string &txt = "",
               const std::string &announced = "")
{
    // An empty text leaves out both the TXT line and the TXT string. entry("Entrance",
    // "_http._tcp", "80") gives "Entrance\n_http._tcp\n80\n\n" and a service on port 80 with no
    // TXT strings; with a text, one more line stands before the blank line that ends the record.
    return {name + "\n" + type + "\n" + port + "\n" + (txt.empty() ? "" : txt + "\n") + "\n",
            {{announced.empty() ? name : announced, type, std::stol(port),
              txt.empty() ? std::vector<std::string>{} : std::vector<std::string>{txt}}}};
}

/* Every file written is also read back as the responder reads it. */
void expect_file(const std::string &path, const Expected &expected)
{
    const std::string written = read_file(path);
    // The byte comparison pins the format, and the second one shows that the format means what was
    // intended once the responder's rules for comments, blanks and escapes are applied.
    EXPECT_EQ(written, expected.bytes);
    EXPECT_EQ(read_services(written), announces(expected.services));
}

// Constants of one source file are initialised from top to bottom, so this text must stand above
// RTSP1, and the entries above the tables that add them up.
const std::string PATH_TXT = "path=vesk-media/media.amp?videocodec=h264";
const Expected HTTP = entry("Entrance", "_http._tcp", "80");
const Expected HTTPS = entry("Entrance", "_https._tcp", "443");
const Expected VIDEO = entry("Entrance", "_vesk-video._tcp", "80", "macaddress=020000123456");
const Expected VIDEO_FALLBACK_MAC = entry("Entrance", "_vesk-video._tcp", "80", "macaddress=02F1D7CD0000");
const Expected RTSP1 = entry("Entrance H.264", "_rtsp._tcp", "554", PATH_TXT);

Expected rtsp_channels(guint n)
{
    // Numbers start at 1 and appear twice, in the name and in the camera argument: for n = 2 the
    // entries are "Entrance H.264 1" with "&camera=1" and "Entrance H.264 2" with "&camera=2". A
    // single stream has neither, so RTSP1 is not the same as rtsp_channels(1).
    Expected out;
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
        // The generator remembers the last MAC between writes. Without this, a case that expects
        // the fallback MAC could get the address of an earlier test.
        services_file_forget();
        sh("rm -rf '" + WORK + "' && mkdir -p '" MDNS_SD_RUN_DIR "'");
        g_setenv("KEYTREE_PARAMS_FILE", PARAMS_FILE.c_str(), TRUE);
        // Comes after the directories have been recreated, because the removal above takes an
        // older parameter file with it. A test that needs other values simply writes the file
        // again.
        write_params(BASE);
    }
    void TearDown() override
    {
        services_file_forget();
        g_unsetenv("KEYTREE_PARAMS_FILE");
    }

    static void write_params(const Params &params)
    {
        std::string text = "# test parameters\n";
        // A removed parameter gets no line at all, while an empty string gives "name=". The port
        // cases rely on this difference: a missing port and an empty one cause different warnings.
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
    // The last argument says that the device has a streamer; with FALSE the RTSP entries are left
    // out.
    ASSERT_TRUE(write_services_file("Entrance", MDNS_SD_PRODUCT_CATEGORY_CAMERA, TRUE));
    EXPECT_EQ(read_file(SERVICES), "Entrance\n_http._tcp\n80\n\n"
                                   "Entrance\n_https._tcp\n443\n\n"
                                   "Entrance\n_vesk-video._tcp\n80\nmacaddress=020000123456\n\n"
                                   "Entrance H.264\n_rtsp._tcp\n554\npath=vesk-media/media.amp?videocodec=h264\n\n");
    // Spelled out instead of using the shared constants, so this test also holds when entry() is
    // changed by mistake.
    EXPECT_EQ(read_services(read_file(SERVICES)),
              announces({{"Entrance", "_http._tcp", 80, {}},
                         {"Entrance", "_https._tcp", 443, {}},
                         {"Entrance", "_vesk-video._tcp", 80, {"macaddress=020000123456"}},
                         {"Entrance H.264", "_rtsp._tcp", 554, {PATH_TXT}}}));
    EXPECT_TRUE(log.plugin_lines().empty());
    // The list is compared whole, so a repeated query, an additional one or another order fails
    // here, even if the file comes out the same.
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
    // The bytes are written out here, independent of rtsp_channels(), which serves the table rows
    // below and the next check.
    EXPECT_EQ(read_file(SERVICES), "Entrance\n_http._tcp\n80\n\n"
                                   "Entrance\n_https._tcp\n443\n\n"
                                   "Entrance\n_vesk-video._tcp\n80\nmacaddress=020000123456\n\n"
                                   "Entrance H.264 1\n_rtsp._tcp\n554\n" + rtsp + "1\n\n"
                                   "Entrance H.264 2\n_rtsp._tcp\n554\n" + rtsp + "2\n\n"
                                   "Entrance H.264 3\n_rtsp._tcp\n554\n" + rtsp + "3\n\n"
                                   "Entrance H.264 4\n_rtsp._tcp\n554\n" + rtsp + "4\n\n");
    EXPECT_EQ(read_services(read_file(SERVICES)), announces((HTTP + HTTPS + VIDEO + rtsp_channels(4)).services));
    EXPECT_TRUE(log.plugin_lines().empty());
}

namespace {

// Rows are filled by position, so a row that sets a late member must also give the ones before it.
// The defaults describe a camera with a streamer, named "Entrance", with nothing else to prepare.
struct Case {
    const char *label;
    // Laid over BASE one by one: a value replaces the parameter or adds it, and nullopt takes it
    // out of the file.
    Params overrides;
    Expected expected;
    // Compared as a whole, so an empty list claims that the run logs nothing.
    std::vector<LogLine> lines;
    MdnsSdProductCategory category = MDNS_SD_PRODUCT_CATEGORY_CAMERA;
    bool streamer = true;
    /* nullopt: no friendly name at all. */
    std::optional<std::string> friendlyname = "Entrance";
    // A plain function pointer, which a lambda without captures converts to. It runs after SetUp()
    // has reset the fakes, so its changes last for the write under test.
    void (*prepare)() = nullptr;
    // The parameter file is deleted just before the write, while the environment variable still
    // points to it.
    bool params_unreadable = false;
};

const std::string VIEWS = "root.Properties.Image.NbrOfViews";
const std::string POLICY = "root.System.BoaGroupPolicy.admin";

// Adds the prefix the plug-in puts before its messages, so the rows hold the message text alone.
LogLine warn(const std::string &text)
{
    return {WARN, "[MDNS-SD] " + text};
}

LogLine range_warning(const std::string &views)
{
    // The count is quoted as text, exactly as it stands in the parameter, so a number too large
    // for an integer type still appears unchanged.
    return warn("View count '" + views + "' is out of range (at most 256), announcing one stream");
}

// Entries drop out separately, but the device type shares the HTTP port: without the port both go,
// while policy HTTPS removes only the web entry. A TXT string holds 255 bytes and "macaddress="
// takes 11, so a MAC text of 244 bytes fits and one of 245 gets the fallback. 4294967298 is 2^32 +
// 2 and would pass for 2 views if cut to 32 bits, yet one stream is expected. Zero or unreadable
// view counts give one stream silently, whereas a missing count gives none.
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
    {"mac_with_a_line_break_uses_fallback_with_warning",
     {},
     HTTP + HTTPS + VIDEO_FALLBACK_MAC + RTSP1,
     {warn("MAC address '02:00\\n00:12:34:56' cannot be announced, using the fallback")},
     MDNS_SD_PRODUCT_CATEGORY_CAMERA,
     true,
     "Entrance",
     [] { fake_util::set_mac_address("02:00\n00:12:34:56"); }},
    {"mac_too_long_for_a_txt_string_uses_fallback_with_warning",
     {},
     HTTP + HTTPS + VIDEO_FALLBACK_MAC + RTSP1,
     {warn("MAC address '" + std::string(245, 'a') + "' cannot be announced, using the fallback")},
     MDNS_SD_PRODUCT_CATEGORY_CAMERA,
     true,
     "Entrance",
     [] { fake_util::set_mac_address(std::string(245, 'a')); }},
    {"mac_filling_a_txt_string_is_announced",
     {},
     HTTP + HTTPS + entry("Entrance", "_vesk-video._tcp", "80", "macaddress=" + std::string(244, 'A')) + RTSP1,
     {},
     MDNS_SD_PRODUCT_CATEGORY_CAMERA,
     true,
     "Entrance",
     [] { fake_util::set_mac_address(std::string(244, 'a')); }},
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
     NONE,
     {},
     MDNS_SD_PRODUCT_CATEGORY_UNKNOWN,
     false},
    {"friendly_name_null_writes_empty_file",
     {},
     NONE,
     {{ERR, "[MDNS-SD] Failed to get friendlyname"}},
     MDNS_SD_PRODUCT_CATEGORY_CAMERA,
     true,
     std::nullopt},
    {"params_unreadable_writes_empty_file",
     {},
     NONE,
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

/* The RTSP entry of @channel (0: the one stream without a number) for a name written as @name. */
Expected rtsp(const std::string &name, guint channel, const std::string &announced = "")
{
    // Channel 2 gives " H.264 2" and "&camera=2", channel 0 gives " H.264" and the bare path. The
    // suffix goes on the announced name as well, but an empty @announced is passed on empty, so
    // that entry() takes the written name for both.
    const std::string suffix = channel == 0 ? " H.264" : " H.264 " + std::to_string(channel);
    const std::string txt = channel == 0 ? PATH_TXT : PATH_TXT + "&camera=" + std::to_string(channel);
    return entry(name + suffix, "_rtsp._tcp", "554", txt, announced.empty() ? "" : announced + suffix);
}

/* The web entry and the one stream of a device whose name is written as @written. */
Expected web_and_stream(const std::string &written, const std::string &announced = "")
{
    // Matches a row with policy HTTP, one view and an unknown category: one web entry, then one
    // stream, each with the same escaping of the name.
    return entry(written, "_http._tcp", "80", "", announced) + rtsp(written, 0, announced);
}

/* The web entry and @views streams of @name, where a channel number of d digits leaves the first
 * keep[d] bytes of the name (keep[0]: the one stream). */
Expected cut_streams(const std::string &name, guint views, std::array<size_t, 4> keep)
{
    // The web entry has no suffix, so it keeps the whole name even where the stream names must be
    // shortened.
    Expected out = entry(name, "_http._tcp", "80");
    // One stream has no number and so no digits; its length stands in keep[0], which rows with
    // several views set to 0.
    if (views <= 1)
        return out + rtsp(name.substr(0, keep[0]), 0);
    for (guint i = 1; i <= views; i++)
        out += rtsp(name.substr(0, keep[std::to_string(i).size()]), i);
    return out;
}

std::string repeat(const std::string &piece, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += piece;
    return out;
}

// 63 bytes is the longest name the responder takes, so adding any stream suffix to this one forces
// a cut.
const std::string A63 = std::string(63, 'a');
/* 31 two-byte characters and one byte: a cut at an odd byte count falls inside a character. */
const std::string UTF8_63 = repeat("\xc3\xa9", 31) + "a";
// Defined before port_warning(), which uses it as its default argument.
const std::string HTTP_PORT = "root.System.BoaPort";

LogLine port_warning(const std::string &value, const std::string &param = HTTP_PORT)
{
    // The value stands between quotes unchanged, which keeps an empty text or a blank at either
    // end visible in the expected line.
    return warn("Invalid port '" + value + "' in " + param + ", leaving out the services that use it");
}

LogLine blank_warning(const std::string &name, const std::string &announced)
{
    // @name is the blank text as configured, and @announced is the replacement in its final form,
    // with its own leading blanks already taken off.
    return warn("Friendly name '" + name + "' is blank, announcing the services as '" + announced + "'");
}

/* Names the responder would misread or refuse, and port texts it would misread. The name cases
 * announce the web interface and the streams only. */
const Params WEB_AND_STREAMS = {{POLICY, "HTTP"}};
// An unknown category gives no device-type entry, and so no MAC either, which leaves the name as
// the one thing these rows vary.
constexpr MdnsSdProductCategory NO_TYPE = MDNS_SD_PRODUCT_CATEGORY_UNKNOWN;

// The responder's 63 bytes cover name and suffix. " H.264" takes 6 and leaves 57; " H.264 1"
// leaves 55, " H.264 10" 54 and " H.264 100" 53. The two-byte text cut at 57 would split a
// character, so 56 bytes remain. The escaping backslash is not announced and does not count: "#"
// and 56 letters make 57, though 58 are written. A refused HTTP port takes the device type with it
// but not HTTPS or RTSP, and "080" is accepted and written as "80".
const Case ENCODING_CASES[] = {
    {"hash_name_is_escaped", WEB_AND_STREAMS, web_and_stream("\\#1 Entrance", "#1 Entrance"), {}, NO_TYPE, true,
     "#1 Entrance"},
    {"backslash_hash_name_is_announced_with_hash", WEB_AND_STREAMS, web_and_stream("\\#1 Entrance", "#1 Entrance"), {},
     NO_TYPE, true, "\\#1 Entrance"},
    {"leading_spaces_are_left_out", WEB_AND_STREAMS, web_and_stream("Leading space"), {}, NO_TYPE, true,
     "  Leading space"},
    {"leading_tab_and_space_are_left_out", WEB_AND_STREAMS, web_and_stream("Tabbed"), {}, NO_TYPE, true, "\t Tabbed"},
    {"hash_after_leading_blanks_is_escaped", WEB_AND_STREAMS, web_and_stream("\\#2", "#2"), {}, NO_TYPE, true, "  #2"},
    {"backslashes_inside_a_name_are_literal", WEB_AND_STREAMS, web_and_stream("Back\\slash \\# dot.name"), {}, NO_TYPE,
     true, "Back\\slash \\# dot.name"},
    {"blank_name_is_announced_under_the_generated_name",
     WEB_AND_STREAMS,
     web_and_stream("Generated - 0001"),
     {blank_warning("   ", "Generated - 0001")},
     NO_TYPE,
     true,
     "   "},
    {"blank_name_with_invalid_generated_name_uses_the_fallback",
     WEB_AND_STREAMS,
     web_and_stream("PRODUCT_SHORTNAME - 02F1D7CD0000"),
     {blank_warning(" ", "PRODUCT_SHORTNAME - 02F1D7CD0000")},
     NO_TYPE,
     true,
     " ",
     [] { fake_util::set_invalid_name("Generated - 0001", "Friendly name is longer than 63 characters"); }},
    {"blank_name_with_blank_generated_name_uses_the_fallback",
     WEB_AND_STREAMS,
     web_and_stream("PRODUCT_SHORTNAME - 02F1D7CD0000"),
     {blank_warning(" ", "PRODUCT_SHORTNAME - 02F1D7CD0000")},
     NO_TYPE,
     true,
     " ",
     [] { fake_util::set_generated_name("  "); }},
    {"generated_name_loses_its_leading_blanks_too",
     WEB_AND_STREAMS,
     web_and_stream("Spaced - 1"),
     {blank_warning(" ", "Spaced - 1")},
     NO_TYPE,
     true,
     " ",
     [] { fake_util::set_generated_name("  Spaced - 1"); }},
    {"name_of_57_bytes_fits_one_stream", WEB_AND_STREAMS, cut_streams(A63.substr(0, 57), 1, {57}), {}, NO_TYPE, true,
     A63.substr(0, 57)},
    {"name_of_58_bytes_is_cut_for_one_stream", WEB_AND_STREAMS, cut_streams(A63.substr(0, 58), 1, {57}), {}, NO_TYPE,
     true, A63.substr(0, 58)},
    {"name_of_55_bytes_fits_two_channels",
     {{POLICY, "HTTP"}, {VIEWS, "2"}},
     cut_streams(A63.substr(0, 55), 2, {0, 55}),
     {},
     NO_TYPE,
     true,
     A63.substr(0, 55)},
    {"name_of_56_bytes_is_cut_for_two_channels",
     {{POLICY, "HTTP"}, {VIEWS, "2"}},
     cut_streams(A63.substr(0, 56), 2, {0, 55}),
     {},
     NO_TYPE,
     true,
     A63.substr(0, 56)},
    {"name_of_55_bytes_is_cut_for_channel_10_only",
     {{POLICY, "HTTP"}, {VIEWS, "10"}},
     cut_streams(A63.substr(0, 55), 10, {0, 55, 54}),
     {},
     NO_TYPE,
     true,
     A63.substr(0, 55)},
    {"name_of_54_bytes_is_cut_for_channel_100_on",
     {{POLICY, "HTTP"}, {VIEWS, "100"}},
     cut_streams(A63.substr(0, 54), 100, {0, 54, 54, 53}),
     {},
     NO_TYPE,
     true,
     A63.substr(0, 54)},
    {"name_of_63_bytes_with_256_channels",
     {{POLICY, "HTTP"}, {VIEWS, "256"}},
     cut_streams(A63, 256, {0, 55, 54, 53}),
     {},
     NO_TYPE,
     true,
     A63},
    {"utf8_name_is_cut_at_a_character_boundary", WEB_AND_STREAMS, cut_streams(UTF8_63, 1, {56}), {}, NO_TYPE, true,
     UTF8_63},
    {"utf8_name_with_12_channels",
     {{POLICY, "HTTP"}, {VIEWS, "12"}},
     cut_streams(UTF8_63, 12, {0, 54, 54}),
     {},
     NO_TYPE,
     true,
     UTF8_63},
    {"blanks_at_the_cut_are_left_out", WEB_AND_STREAMS, cut_streams(A63.substr(0, 50) + "          bbb", 1, {50}), {},
     NO_TYPE, true, A63.substr(0, 50) + "          bbb"},
    {"escape_byte_does_not_count_towards_the_limit",
     WEB_AND_STREAMS,
     entry("\\#" + A63.substr(0, 62), "_http._tcp", "80", "", "#" + A63.substr(0, 62)) +
         rtsp("\\#" + A63.substr(0, 56), 0, "#" + A63.substr(0, 56)),
     {},
     NO_TYPE,
     true,
     "#" + A63.substr(0, 62)},
    {"http_port_with_trailing_text_is_refused", {{HTTP_PORT, "80x"}}, HTTPS + RTSP1, {port_warning("80x")}},
    {"http_port_empty_is_refused", {{HTTP_PORT, ""}}, HTTPS + RTSP1, {port_warning("")}},
    {"http_port_with_leading_blank_is_refused", {{HTTP_PORT, " 80"}}, HTTPS + RTSP1, {port_warning(" 80")}},
    {"http_port_with_blank_inside_is_refused", {{HTTP_PORT, "8 0"}}, HTTPS + RTSP1, {port_warning("8 0")}},
    {"http_port_zero_is_refused", {{HTTP_PORT, "0"}}, HTTPS + RTSP1, {port_warning("0")}},
    {"http_port_above_65535_is_refused", {{HTTP_PORT, "65536"}}, HTTPS + RTSP1, {port_warning("65536")}},
    {"http_port_with_sign_is_refused", {{HTTP_PORT, "+80"}}, HTTPS + RTSP1, {port_warning("+80")}},
    {"http_port_negative_is_refused", {{HTTP_PORT, "-1"}}, HTTPS + RTSP1, {port_warning("-1")}},
    {"http_port_not_a_number_is_refused", {{HTTP_PORT, "http"}}, HTTPS + RTSP1, {port_warning("http")}},
    {"http_port_65535_is_taken",
     {{HTTP_PORT, "65535"}},
     entry("Entrance", "_http._tcp", "65535") + HTTPS +
         entry("Entrance", "_vesk-video._tcp", "65535", "macaddress=020000123456") + RTSP1,
     {}},
    {"http_port_with_leading_zero_is_written_plain", {{HTTP_PORT, "080"}}, HTTP + HTTPS + VIDEO + RTSP1, {}},
    {"https_port_with_trailing_blank_is_refused",
     {{"root.HTTPS.Port", "443 "}},
     HTTP + VIDEO + RTSP1,
     {port_warning("443 ", "root.HTTPS.Port")}},
    {"rtsp_port_zero_is_refused",
     {},
     HTTP + HTTPS + VIDEO,
     {warn("Invalid RTSP port 0, leaving out the RTSP services")},
     MDNS_SD_PRODUCT_CATEGORY_CAMERA,
     true,
     "Entrance",
     [] { fake_util::set_rtsp_port(0); }},
    {"rtsp_port_above_65535_is_refused",
     {},
     HTTP + HTTPS + VIDEO,
     {warn("Invalid RTSP port 65536, leaving out the RTSP services")},
     MDNS_SD_PRODUCT_CATEGORY_CAMERA,
     true,
     "Entrance",
     [] { fake_util::set_rtsp_port(65536); }},
};

// Found by GoogleTest through the namespace of Case, so it must stay next to the type. Failures
// then show the label instead of a dump of the row's bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.label;
}

// Reuses the fixture's set-up and adds the parameter, so each row starts from fresh fakes, a
// forgotten MAC and the BASE parameters.
class ServicesFileCases : public ServicesFile, public ::testing::WithParamInterface<Case> {};

} // namespace

TEST_P(ServicesFileCases, writes_exact_bytes_and_lines)
{
    const Case &c = GetParam();
    // Works on a copy; BASE is shared by the rows and has to stay as it is.
    Params params = BASE;
    for (const auto &[name, value] : c.overrides)
        params[name] = value;
    write_params(params);
    if (c.params_unreadable) {
        // Happens after write_params(), which would otherwise create the file again.
        ASSERT_EQ(g_unlink(PARAMS_FILE.c_str()), 0);
    }
    if (c.prepare)
        c.prepare();
    /* Left from an earlier run: every write starts from scratch. */
    ASSERT_TRUE(g_file_set_contents(SERVICES.c_str(), "Old\n_old._tcp\n1\n\n", -1, nullptr));

    // The result reports whether the file was written, not whether it has entries: rows with no
    // name or no parameters log a line, write an empty file and still return true.
    EXPECT_TRUE(write_services_file(c.friendlyname ? c.friendlyname->c_str() : nullptr, c.category, c.streamer));
    // The old record placed above must be gone as well, since the bytes are compared in full; an
    // empty expectation thus proves that the file was emptied and not left alone.
    expect_file(SERVICES, c.expected);
    EXPECT_EQ(log.plugin_lines(), c.lines);
}

// The label becomes part of the test name, so within a table it must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ServicesFileCases, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.label); });
// A prefix of its own keeps these tests apart from the first table, although both run the same
// body.
INSTANTIATE_TEST_SUITE_P(Encoding, ServicesFileCases, ::testing::ValuesIn(ENCODING_CASES),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(ServicesFile, last_known_mac_stays_while_no_interface_is_active_and_a_new_one_is_outdated)
{
    /* Nothing written yet: nothing to be outdated. */
    EXPECT_FALSE(services_file_mac_outdated());
    // This write is what makes the generator remember a MAC; the checks for an outdated one
    // compare against it from here on.
    ASSERT_TRUE(write_services_file("Entrance", MDNS_SD_PRODUCT_CATEGORY_CAMERA, TRUE));
    EXPECT_FALSE(services_file_mac_outdated());

    /* The default route is gone: the file keeps the interface's MAC, and that is not outdated. */
    fake_util::set_mac_address("");
    // An empty address without an error text means that no interface is active, which is no new
    // address to announce.
    EXPECT_FALSE(services_file_mac_outdated());
    ASSERT_TRUE(write_services_file("Entrance", MDNS_SD_PRODUCT_CATEGORY_CAMERA, TRUE));
    // The real MAC is expected here, not the fallback: once an address has been written, it
    // outlives the loss of the interface.
    EXPECT_EQ(read_services(read_file(SERVICES)), announces((HTTP + HTTPS + VIDEO + RTSP1).services));
    /* A failed query too, with its warning. */
    fake_util::set_mac_address("", "No hardware address");
    ASSERT_TRUE(write_services_file("Entrance", MDNS_SD_PRODUCT_CATEGORY_CAMERA, TRUE));
    EXPECT_EQ(read_services(read_file(SERVICES)), announces((HTTP + HTTPS + VIDEO + RTSP1).services));
    // One line for the whole sequence so far: the failed query warned, the write without an
    // interface did not.
    EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{warn("Failed to determine MAC address: No hardware address")}));

    /* Another MAC on the interface is outdated until it is written. */
    fake_util::set_mac_address("02:1a:2b:3c:4d:5e");
    // Compares the interface's current address with the remembered one; asking does not update it,
    // only the write below does.
    EXPECT_TRUE(services_file_mac_outdated());
    ASSERT_TRUE(write_services_file("Entrance", MDNS_SD_PRODUCT_CATEGORY_CAMERA, TRUE));
    EXPECT_FALSE(services_file_mac_outdated());

    /* Forgotten (teardown): the fallback again, as at a first start without network. */
    services_file_forget();
    // The same empty address as before, but with nothing remembered it now leads to the fallback
    // MAC.
    fake_util::set_mac_address("");
    ASSERT_TRUE(write_services_file("Entrance", MDNS_SD_PRODUCT_CATEGORY_CAMERA, TRUE));
    EXPECT_EQ(read_services(read_file(SERVICES)), announces((HTTP + HTTPS + VIDEO_FALLBACK_MAC + RTSP1).services));
}

TEST_F(ServicesFile, failed_write_keeps_the_old_file_and_logs)
{
    ASSERT_TRUE(write_services_file("Entrance", MDNS_SD_PRODUCT_CATEGORY_CAMERA, TRUE));
    // Kept to show later that the failed write left these bytes untouched; the check below makes
    // sure they are a full set of entries and not an empty file.
    const std::string before = read_file(SERVICES);
    ASSERT_EQ(read_services(before), announces((HTTP + HTTPS + VIDEO + RTSP1).services));

    /* A file size limit makes the write itself fail, even for root; the limit is lifted at once. */
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    // Going over the size limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error the generator can handle.
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit small = saved;
    // Eight bytes are fewer than the first entry needs. Just the soft limit is lowered; the hard
    // limit stays, so the old value can be restored without privileges.
    small.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is stored and checked after the limit is back, because the limit applies to the
    // whole process, including files the test program writes itself.
    const gboolean written = write_services_file("Renamed", MDNS_SD_PRODUCT_CATEGORY_CAMERA, TRUE);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &previous, nullptr), 0);

    EXPECT_FALSE(written);
    EXPECT_EQ(read_file(SERVICES), before);
    const auto lines = log.plugin_lines();
    // A fatal check, since the lines below read the first element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ERR);
    const std::string prefix = "[MDNS-SD] Failed to write services file '" + SERVICES + "': ";
    EXPECT_EQ(lines[0].message.substr(0, prefix.size()), prefix) << lines[0].message;
    // The system's reason after the prefix is left open, but there has to be one.
    EXPECT_GT(lines[0].message.size(), prefix.size());

    /* Nothing but the services file is left in the directory. */
    g_autoptr(GDir) dir = g_dir_open(MDNS_SD_RUN_DIR, 0, nullptr);
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    while (const gchar *name = g_dir_read_name(dir))
        names.push_back(name);
    EXPECT_EQ(names, std::vector<std::string>{"services.txt"});
}

namespace {

struct ReaderCase {
    const char *label;
    // The input is given as text and no file is involved, so a row can hold content the generator
    // would not write.
    std::string text;
    ServicesReading expected;
};

// A refusal has a reason and no services: one bad record costs the whole file, including the good
// records before it.
ServicesReading refused(const std::string &why)
{
    return {{}, why};
}

// The type used by most rows; the input texts spell it out, so this constant appears on the
// expected side.
const std::string WEB = "_http._tcp";

/* The reader itself, held to the responder's rules; the first rows are files the plug-in once
 * wrote for names and ports its rules accept. */
const ReaderCase READER_CASES[] = {
    {"hash_name_reads_as_a_comment", "#1 Entrance\n_http._tcp\n80\n\n",
     refused("blank line where the port is due on line 4")},
    {"leading_space_reads_as_blank", " Leading space\n_http._tcp\n80\n\n",
     refused("blank line where the port is due on line 4")},
    {"leading_backslash_hash_loses_the_backslash", "\\#x\n_http._tcp\n80\n\n", announces({{"#x", WEB, 80, {}}})},
    {"name_of_64_bytes_is_refused", std::string(64, 'n') + "\n_http._tcp\n80\n\n",
     refused("name of 64 bytes (1 to 63 allowed) on line 1")},
    {"port_with_trailing_text_is_misread", "A\n_http._tcp\n80x\n\n", announces({{"A", WEB, 80, {}}})},
    {"port_zero_is_refused", "A\n_http._tcp\n0\n\n", refused("port 0 out of range on line 3")},
    {"port_above_65535_is_refused", "A\n_http._tcp\n65536\n\n", refused("port 65536 out of range on line 3")},
    {"empty_port_is_a_blank_line", "A\n_http._tcp\n\n", refused("blank line where the port is due on line 3")},
    {"empty_file_announces_nothing", "", announces({})},
    {"blank_lines_between_records_are_skipped", "\n \nA\n_http._tcp\n80\n\n\n\t\nB\n_https._tcp\n443\n",
     announces({{"A", WEB, 80, {}}, {"B", "_https._tcp", 443, {}}})},
    {"comments_are_skipped_on_every_line", "# c\nA\n# c\n_http._tcp\n# c\n80\n# c\nk=v\n# c\n\n",
     announces({{"A", WEB, 80, {"k=v"}}})},
    {"backslash_elsewhere_is_literal", "a\\#b\\\n_http._tcp\n80\n", announces({{"a\\#b\\", WEB, 80, {}}})},
    {"one_bad_record_drops_all", "A\n_http._tcp\n80\n\nB\n_http._tcp\n0\n\nC\n_http._tcp\n80\n\n",
     refused("port 0 out of range on line 7")},
    {"end_of_file_where_the_type_is_due", "A\n", refused("end of file where the type is due")},
    {"type_of_64_bytes_is_refused", "A\n" + std::string(64, 't') + "\n80\n",
     refused("type of 64 bytes (1 to 63 allowed) on line 2")},
    {"txt_string_of_255_bytes_is_taken", "A\n_http._tcp\n80\n" + std::string(255, 'x') + "\n",
     announces({{"A", WEB, 80, {std::string(255, 'x')}}})},
    {"txt_string_of_256_bytes_is_refused", "A\n_http._tcp\n80\n" + std::string(256, 'x') + "\n",
     refused("TXT string of 256 bytes (0 to 255 allowed) on line 4")},
    {"txt_strings_together_must_stay_under_264_bytes",
     "A\n_http._tcp\n80\n" + std::string(200, 'x') + "\n" + std::string(62, 'y') + "\n",
     refused("TXT strings of 264 bytes on line 5")},
    {"only_one_line_end_byte_is_dropped", "A\r\n_http._tcp\r\n80\r\n\r\n",
     announces({{"A\r", "_http._tcp\r", 80, {}}})},
    {"a_long_line_is_read_in_pieces", "#" + std::string(1022, 'c') + "Name\n_http._tcp\n80\n",
     announces({{"Name", WEB, 80, {}}})},
};

// A separate overload for this row type, so that a failure names the row and does not print texts
// of up to a thousand bytes.
void PrintTo(const ReaderCase &c, std::ostream *os)
{
    *os << c.label;
}

// Needs no fixture of its own, as the reader works on a string and depends on neither fakes nor
// parameters.
class ServicesReader : public ::testing::TestWithParam<ReaderCase> {};

} // namespace

TEST_P(ServicesReader, reads_as_the_responder_does)
{
    EXPECT_EQ(read_services(GetParam().text), GetParam().expected);
}

// The prefix "Table" is used above too, but for another test class, so the full test names stay
// distinct.
INSTANTIATE_TEST_SUITE_P(Table, ServicesReader, ::testing::ValuesIn(READER_CASES),
                         [](const auto &info) { return std::string(info.param.label); });
