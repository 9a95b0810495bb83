// The service's answer turned into the records a user reads and the outcome
// that decides the next update. The records go through the real event log at
// VERBOSE 0, so each case sees the file and the console as a user does.
#include "agent_state.h"
#include "console_capture.h"
#include "log_reader.h"

#include "log/log.h"
#include "log/text.h"
#include "protocol/protocol.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

const std::string CORRECT =
    "*** ERROR - Please correct the \"VELKA.INI\" file and restart the program.";
const std::string SUPPORT =
    "*** ERROR - Please contact Velka Support at \"https://support.velka.example/\".";
const std::string MAKER =
    "*** ERROR - Please contact Tessaly at +1-555-0100 or \"support@tessaly.example\".";

struct Case {
    std::string text;
    std::vector<std::string> records;
    UpdateOutcome outcome;
};

void set_settings(const char *username, const char *ip, const char *group)
{
    std::memset(&settings, 0, sizeof settings);
    copy_text(settings.username, sizeof settings.username, username);
    copy_text(settings.ipstring, sizeof settings.ipstring, ip);
    copy_text(settings.group, sizeof settings.group, group);
    settings.period = 6;
}

void run_cases(const Case *cases, size_t n)
{
    open_test_log(0);
    size_t seen = 0;
    for (size_t i = 0; i < n; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.text);
        capture_console();
        UpdateOutcome outcome = parse_update_result(c.text.c_str());
        std::string console = console_text();
        std::string file = log_text().substr(seen);
        seen += file.size();

        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(only_records(file), c.records);
        std::vector<std::string> cut;
        for (const std::string &r : c.records)
            cut.push_back(r.substr(0, CONSOLE_TEXT_WIDTH));
        EXPECT_EQ(only_records(console), cut);
    }
}

} // namespace

TEST(UpdateResult, EveryCode)
{
    set_settings("someone", "192.0.2.7", "");
    const std::string unlisted = " - Contact Tessaly for Velka client update.";
    const Case cases[] = {
        {"alpha:0", {"IP address for host \"alpha\" is current; no update performed."}, OUTCOME_OK},
        {"alpha:1", {"IP address for host \"alpha\" updated."}, OUTCOME_OK},
        {"alpha:2", {"*** ERROR - Host name \"alpha\" does not exist.", CORRECT}, OUTCOME_FATAL},
        {"alpha:3", {"*** ERROR - Incorrect password for \"someone\".", CORRECT}, OUTCOME_FATAL},
        {"alpha:4", {"*** ERROR - Unknown user name, \"someone\".", CORRECT}, OUTCOME_FATAL},
        {"alpha:5",
         {"** WARNING - Too many updates sent; updates will resume in one hour."},
         OUTCOME_THROTTLED},
        {"alpha:6",
         {"*** ERROR - Account \"someone\" disabled due to violation of terms of service.",
          SUPPORT},
         OUTCOME_FATAL},
        {"alpha:7", {"*** ERROR - Invalid IP address, \"192.0.2.7\", specified.", CORRECT},
         OUTCOME_FATAL},
        {"alpha:8", {"*** ERROR - Host name \"alpha\" locked or disabled.", SUPPORT},
         OUTCOME_FATAL},
        {"alpha:9",
         {"*** WARNING - Host name \"alpha\" is configured as a web redirect; no update "
          "performed.",
          "*** WARNING - Please change the host name or its redirect status then restart the "
          "program."},
         OUTCOME_FATAL},
        {"alpha:10", {"*** ERROR - Specified group, \"alpha\", does not exist.", CORRECT},
         OUTCOME_FATAL},
        {"alpha:11", {"IP address for group \"alpha\" updated."}, OUTCOME_OK},
        {"alpha:12", {"IP address for group \"alpha\" is current; no update performed."},
         OUTCOME_OK},
        {"alpha:13",
         {"*** ERROR - Update client support not available for host \"alpha\".", CORRECT},
         OUTCOME_FATAL},
        {"alpha:14",
         {"*** ERROR - Specified host name, \"alpha\", does not have offline settings "
          "configured.",
          "*** ERROR - Please correct the \"VELKA.INI\" file or the settings and restart the "
          "program."},
         OUTCOME_FATAL},
        {"alpha:99", {"*** ERROR - Update client disabled.", MAKER}, OUTCOME_FATAL},
        {"alpha:100", {"*** ERROR - Required parameter(s) missing.", CORRECT}, OUTCOME_FATAL},
        {"alpha:15", {"*** ERROR 15" + unlisted}, OUTCOME_FATAL},
        {"alpha:98", {"*** ERROR 98" + unlisted}, OUTCOME_FATAL},
        {"alpha:101", {"*** ERROR 101" + unlisted}, OUTCOME_FATAL},
        {"alpha:12345678", {"*** ERROR 1234567" + unlisted}, OUTCOME_FATAL},
        {"alpha:9999999", {"*** ERROR 9999999" + unlisted}, OUTCOME_FATAL},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(UpdateResult, CodesThatInsertSettings)
{
    // Code 13 words its record after the GROUP setting, yet inserts the
    // host part either way; code 7 shows an empty IP as empty quotes.
    set_settings("other.user", "", "my-group");
    const Case cases[] = {
        {"beta:13",
         {"*** ERROR - Update client support not available for group \"beta\".", CORRECT},
         OUTCOME_FATAL},
        {"beta:7", {"*** ERROR - Invalid IP address, \"\", specified.", CORRECT}, OUTCOME_FATAL},
        {"beta:6",
         {"*** ERROR - Account \"other.user\" disabled due to violation of terms of service.",
          SUPPORT},
         OUTCOME_FATAL},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);

    // The longest user name a settings file can give.
    const std::string longest(SETTING_VALUE_MAX, 'u');
    set_settings(longest.c_str(), "", "");
    const Case long_name[] = {
        {"beta:3", {"*** ERROR - Incorrect password for \"" + longest + "\".", CORRECT},
         OUTCOME_FATAL},
    };
    run_cases(long_name, 1);
}

TEST(UpdateResult, Scan)
{
    set_settings("someone", "", "");
    const std::string no_result_alpha =
        "*** ERROR - No result code from Velka for host \"alpha\".";
    const std::string host200 = std::string(100, 'h') + std::string(100, 'H');
    const Case cases[] = {
        // Nothing graphic: no record at all.
        {"", {}, OUTCOME_RETRY},
        {"     ", {}, OUTCOME_RETRY},
        {"\r\n", {}, OUTCOME_RETRY},
        {"\x80\xE9\xFF", {}, OUTCOME_RETRY},
        {"\t \x7F\r\n \x01", {}, OUTCOME_RETRY},
        // A host part, but no digit after a colon.
        {"alpha\r\n", {no_result_alpha}, OUTCOME_RETRY},
        {"alpha beta\r\n", {no_result_alpha}, OUTCOME_RETRY},
        {"alpha 12\r\n", {no_result_alpha}, OUTCOME_RETRY},
        {"alpha:", {no_result_alpha}, OUTCOME_RETRY},
        {"alpha:x", {no_result_alpha}, OUTCOME_RETRY},
        {"alpha:   \r\n", {no_result_alpha}, OUTCOME_RETRY},
        {"x: ok", {"*** ERROR - No result code from Velka for host \"x\"."}, OUTCOME_RETRY},
        {":", {"*** ERROR - No result code from Velka for host \"\"."}, OUTCOME_RETRY},
        // The colon first: an empty host part.
        {":12", {"IP address for group \"\" is current; no update performed."}, OUTCOME_OK},
        // Spaces and line ends around the parts.
        {"alpha:1\r\n", {"IP address for host \"alpha\" updated."}, OUTCOME_OK},
        {"   alpha   :   5   ",
         {"** WARNING - Too many updates sent; updates will resume in one hour."},
         OUTCOME_THROTTLED},
        {"\r\n alpha:\r\n1", {"IP address for host \"alpha\" updated."}, OUTCOME_OK},
        // Whatever stands between the colon and the first digit is skipped.
        {"alpha:-1", {"IP address for host \"alpha\" updated."}, OUTCOME_OK},
        {"alpha:::11", {"IP address for group \"alpha\" updated."}, OUTCOME_OK},
        {"a:b:7", {"*** ERROR - Invalid IP address, \"\", specified.", CORRECT}, OUTCOME_FATAL},
        // The first non-digit ends the code.
        {"alpha:2x", {"*** ERROR - Host name \"alpha\" does not exist.", CORRECT}, OUTCOME_FATAL},
        {"alpha:1 2", {"IP address for host \"alpha\" updated."}, OUTCOME_OK},
        {"alpha:1:2", {"IP address for host \"alpha\" updated."}, OUTCOME_OK},
        // Leading zeros; only seven digits are kept.
        {"alpha:00000001",
         {"IP address for host \"alpha\" is current; no update performed."},
         OUTCOME_OK},
        {"alpha:0000001", {"IP address for host \"alpha\" updated."}, OUTCOME_OK},
        {"alpha:099", {"*** ERROR - Update client disabled.", MAKER}, OUTCOME_FATAL},
        // Several lines: the first result alone counts.
        {"alpha:1\r\nbeta:3\r\n", {"IP address for host \"alpha\" updated."}, OUTCOME_OK},
        {"alpha\r\nbeta:3",
         {"*** ERROR - Incorrect password for \"someone\".", CORRECT},
         OUTCOME_FATAL},
        {"alpha:5\nbeta:1\n",
         {"** WARNING - Too many updates sent; updates will resume in one hour."},
         OUTCOME_THROTTLED},
        // A digit may begin a host part.
        {"9:1", {"IP address for host \"9\" updated."}, OUTCOME_OK},
        // The host part keeps 127 characters; a byte 0x80-0xFF ends it. The
        // cut itself: 127 stands here as the number a record shows, not as
        // HOST_PART_MAX, which would only restate it.
        {host200 + ":0",
         {"IP address for host \"" + host200.substr(0, 127) +
          "\" is current; no update performed."},
         OUTCOME_OK},
        {"alp\xE9ha:1", {"IP address for host \"alp\" updated."}, OUTCOME_OK},
        {"alp\x7Fha:2", {"*** ERROR - Host name \"alp\" does not exist.", CORRECT}, OUTCOME_FATAL},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
}

// A host part that echoes the password is masked as a whole before it is cut
// to its HOST_PART_MAX characters, so no part of a password across the cut
// shows.
TEST(UpdateResult, EchoedPasswordMaskedBeforeTheCut)
{
    set_settings("someone", "", "");
    copy_text(settings.password, sizeof settings.password, "s3cret");
    // Four bytes short of the cut: half of the asterisks fit.
    const std::string head(HOST_PART_MAX - 4, 'a');
    const Case cases[] = {
        {"s3cret:1", {"IP address for host \"********\" updated."}, OUTCOME_OK},
        {"x%73%33cret:2", {"*** ERROR - Host name \"x********\" does not exist.", CORRECT},
         OUTCOME_FATAL},
        {head + "s3cret:1", {"IP address for host \"" + head + "****\" updated."}, OUTCOME_OK},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
    settings.password[0] = '\0';
}

TEST(UpdateResult, LongestRecordIsNotCut)
{
    set_settings("someone", "", "");
    // The record as it stands, 207 bytes with the 127 characters of a host
    // part cut from 130: literal, as the expected record it is.
    const std::string host(127, 'r');
    const std::string record = "*** WARNING - Host name \"" + host +
                               "\" is configured as a web redirect; no update performed.";
    ASSERT_EQ(record.size(), 207u);
    const Case cases[] = {
        {host + "rrr:9",
         {record, "*** WARNING - Please change the host name or its redirect status then "
                  "restart the program."},
         OUTCOME_FATAL},
    };
    run_cases(cases, 1);
}
