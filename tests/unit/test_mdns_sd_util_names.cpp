/* Friendly name rules, upper-casing and the default name from the device information service. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator.h"
#include "log_capture.h"
#include "mdns_sd_util.h"
#include "peers.h"
#include "private_bus.h"

using namespace mdns_sd::test;

namespace {

// Checks which friendly names are accepted, how text is upper-cased, and how the default name is
// put together from the device information service. The name rules and the upper-casing are pure
// functions driven by tables. The default name needs the GeneratedName fixture, which puts a fake
// service on a private bus, and a log capture, because mdns_sd_util_generate_friendlyname() has no
// error parameter and reports problems through the log. Its tests expect a usable name even when
// the service or the whole bus is missing.
std::string repeat(const std::string &piece, int times)
{
    std::string out;
    for (int i = 0; i < times; i++)
        out += piece;
    return out;
}

// A row of the name table. The name is a std::string so that rows can be built from repeated
// pieces, while the refusal is the exact error text.
struct NameCase {
    const char *label;
    std::string name;
    const char *refusal; /* nullptr: accepted */
};

// Length is counted in bytes although the message speaks of characters: 31 two-byte characters
// make 62 bytes and pass, 32 make 64 and fail. The order is length, control characters, then
// UTF-8, as the two rows named "reported_before" show. Literals such as "\x7f" "door" are split
// because a hex escape takes in all hex digits that follow, and 'd' is one.
const std::vector<NameCase> NAME_CASES = {
    {"empty", "", "Friendly name is empty"},
    {"63_ascii_bytes", std::string(63, 'a'), nullptr},
    {"64_ascii_bytes", std::string(64, 'a'), "Friendly name is longer than 63 characters"},
    {"31_two_byte_chars_62_bytes", repeat("\xc3\xa9", 31), nullptr},
    {"32_two_byte_chars_64_bytes", repeat("\xc3\xa9", 32), "Friendly name is longer than 63 characters"},
    {"40_two_byte_chars", repeat("\xc3\xa9", 40), "Friendly name is longer than 63 characters"},
    {"21_three_byte_chars_63_bytes", repeat("\xe2\x98\x95", 21), nullptr},
    {"tab", "Front\tdoor", "Friendly name contains control character"},
    {"line_feed", "Front door\n", "Friendly name contains control character"},
    {"byte_0x01", "\x01" "Front", "Friendly name contains control character"},
    {"byte_0x7f", "Front\x7f" "door", "Friendly name contains control character"},
    {"invalid_utf8", "Caf\xc3\x28", "Friendly name is not valid UTF-8"},
    {"lone_continuation_byte", "Front \x80", "Friendly name is not valid UTF-8"},
    {"control_reported_before_utf8", "Caf\xc3\x28\t", "Friendly name contains control character"},
    {"length_reported_before_control", std::string(70, '\t'), "Friendly name is longer than 63 characters"},
    {"non_ascii_utf8", "Caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x93\xb7", nullptr},
    {"single_quote", "Bob's camera", nullptr},
    {"double_quotes", "The \"front\" camera", nullptr},
    {"blanks_at_both_ends", "  Lobby  ", nullptr},
    {"one_byte", "x", nullptr},
};

TEST(FriendlyNameRules, each_name_is_accepted_or_refused_by_the_first_failing_rule)
{
    for (const auto &c : NAME_CASES) {
        SCOPED_TRACE(c.label);
        g_autoptr(GError) error = nullptr;
        gboolean ok = mdns_sd_util_validate_friendlyname(c.name.c_str(), &error);
        // An accepted name must also leave the error untouched, so a caller may test either the
        // result or the error.
        if (c.refusal == nullptr) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(error, nullptr);
        } else {
            EXPECT_FALSE(ok);
            ASSERT_NE(error, nullptr);
            // Refusals have a code of their own, so callers can tell a bad name from the general
            // FAILED.
            EXPECT_TRUE(g_error_matches(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_INVALID_FRIENDLYNAME));
            EXPECT_STREQ(error->message, c.refusal);
        }
    }
}

// Both outcomes are tried with a null error pointer, since a caller may want just the yes or no.
TEST(FriendlyNameRules, validation_logs_nothing_and_accepts_a_null_error_pointer)
{
    LogCapture log;
    EXPECT_FALSE(mdns_sd_util_validate_friendlyname("", nullptr));
    EXPECT_TRUE(mdns_sd_util_validate_friendlyname("Lobby", nullptr));
    EXPECT_TRUE(log.plugin_lines().empty());
}

TEST(FriendlyNameRulesDeathTest, null_name_is_a_fatal_programming_error)
{
    GTEST_FLAG_SET(death_test_style, threadsafe_death_test_style());
    EXPECT_DEATH(mdns_sd_util_validate_friendlyname(nullptr, nullptr), "'friendlyname' should not be NULL");
}

// Bytes outside a to z stay as they are, including \xff\x80, which is not valid UTF-8. The
// function must therefore work byte by byte and not depend on the locale.
TEST(AsciiStrup, upper_cases_a_to_z_only)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"", ""},
        {"network camera", "NETWORK CAMERA"},
        {"aZz09 -_'!~", "AZZ09 -_'!~"},
        {"caf\xc3\xa9 \xff\x80", "CAF\xc3\xa9 \xff\x80"},
        {"ALREADY UPPER", "ALREADY UPPER"},
    };
    for (const auto &c : cases) {
        // The conversion happens in place, so it needs a writable copy; the table entries are
        // string literals.
        g_autofree gchar *s = g_strdup(c.in);
        mdns_sd_util_ascii_strup(s);
        EXPECT_STREQ(s, c.out) << "input: " << c.in;
    }
    mdns_sd_util_ascii_strup(nullptr); /* left alone, no crash */
}

// Adds the prefix that the utility's log lines carry, which the GError texts do not have.
std::string error_line(const std::string &text)
{
    return "[MDNS-SD] " + text;
}

class GeneratedName : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(bus.start(&error)) << error->message;
        shared = hold_shared_connection();
    }

    /* Starts the device information service with @parameters (JSON). */
    void start_device_info(const std::string &parameters)
    {
        // The parameters go to the fake's template as JSON and fix its answers at start, so a
        // different answer needs a new peer.
        peer = std::make_unique<FakePeer>(DEVICE_INFO_BUS_NAME, source_path("tests/fakes/basic_device_info.py"),
                                          parameters);
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(peer->start(&error)) << error->message;
    }

    // Destroyed in reverse order: the fake service first, the bus last.
    PrivateBus bus;
    mdns_sd::ObjectPtr<GDBusConnection> shared;
    std::unique_ptr<FakePeer> peer;
};

// Both values must come from a single request. Two requests would double the round trips and could
// log the same problem twice.
TEST_F(GeneratedName, is_short_name_and_serial_from_one_get_call)
{
    start_device_info(R"({"info": {"ProdShortName": "Q1656-LE", "SerialNumber": "B8A44F000001", "ProdType": "x"}})");
    LogCapture log;
    g_autofree gchar *name = mdns_sd_util_generate_friendlyname();
    EXPECT_STREQ(name, "Q1656-LE - B8A44F000001");
    EXPECT_TRUE(log.plugin_lines().empty());

    auto calls = peer->calls(DEVICE_INFO_PATH);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "Get");
    // The argument list is compared as text, so the order of the two keys is part of the
    // expectation.
    g_autofree gchar *args = g_variant_print(calls[0].second.get(), FALSE);
    EXPECT_STREQ(args, "[<['ProdShortName', 'SerialNumber']>]");
}

// A missing key replaces just its own half, so a lone short name gives "Q1656-LE - 02F1D7CD0000".
// An error reply or a reply of the wrong type replaces both halves.
TEST_F(GeneratedName, every_problem_is_logged_once_and_replaced_by_the_fallbacks)
{
    struct {
        const char *label;
        const char *parameters; /* nullptr: no device information service on the bus */
        const char *name;
        std::string line;
    } cases[] = {
        {"short_name_only", R"({"info": {"ProdShortName": "Q1656-LE"}})", "Q1656-LE - 02F1D7CD0000",
         error_line("Missing data in reply from BasicDeviceInfo")},
        {"serial_only", R"({"info": {"SerialNumber": "B8A44F000001"}})", "PRODUCT_SHORTNAME - B8A44F000001",
         error_line("Missing data in reply from BasicDeviceInfo")},
        {"no_keys", R"({"info": {}})", "PRODUCT_SHORTNAME - 02F1D7CD0000",
         error_line("Missing data in reply from BasicDeviceInfo")},
        {"error_reply", R"({"error": ["com.vesk.BasicDeviceInfo1.Error.Failed", "info unavailable"]})",
         "PRODUCT_SHORTNAME - 02F1D7CD0000",
         error_line("Failed BasicDeviceInfo 'Get' call: GDBus.Error:com.vesk.BasicDeviceInfo1.Error.Failed: "
                    "info unavailable")},
        {"wrong_reply_type", R"({"info": {"ProdShortName": "Q", "SerialNumber": "S"}, "wrong_type": true})",
         "PRODUCT_SHORTNAME - 02F1D7CD0000", error_line("Invalid response from BasicDeviceInfo")},
        {"no_service", nullptr, "PRODUCT_SHORTNAME - 02F1D7CD0000",
         error_line("Failed BasicDeviceInfo 'Get' call: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: "
                    "The name com.vesk.BasicDeviceInfo1 was not provided by any .service files")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The old peer must give up the bus name before the next one claims it. For the last case
        // this leaves the name without an owner, which is the situation under test.
        peer.reset();
        if (c.parameters)
            start_device_info(c.parameters);
        // Created once the peer is up, so it holds what name generation logs and nothing from
        // starting the fake.
        LogCapture log;
        g_autofree gchar *name = mdns_sd_util_generate_friendlyname();
        EXPECT_STREQ(name, c.name);
        // Comparing the whole list also catches a second line, for example one per missing key in
        // "no_keys".
        EXPECT_EQ(log.plugin_lines(), (std::vector<LogLine>{{ERR, c.line}}));
    }
}

// The GeneratedName fixture is not used because it would start a bus. The name must still be
// complete, built from the two fallbacks.
TEST(GeneratedNameNoBus, unreachable_bus_gives_the_fallback_name_and_one_error_line)
{
    PrivateBus unused; /* restores the variable afterwards */
    g_autoptr(GError) bus_error = point_at_missing_bus();
    ASSERT_NE(bus_error, nullptr);
    LogCapture log;
    g_autofree gchar *name = mdns_sd_util_generate_friendlyname();
    EXPECT_STREQ(name, "PRODUCT_SHORTNAME - 02F1D7CD0000");
    EXPECT_EQ(log.plugin_lines(),
              (std::vector<LogLine>{{ERR, error_line(std::string("Failed BasicDeviceInfo 'Get' call: ") +
                                                     bus_error->message)}}));
}

} // namespace
