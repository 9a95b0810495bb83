// VELKA.INI: the line tokenizer and read_settings on small files.
#include "agent_state.h"
#include "console_capture.h"
#include "files.h"
#include "log_reader.h"

#include "agent/agent.h"
#include "log/log.h"
#include "log/text.h"
#include "net/net.h"
#include "protocol/protocol.h"
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace std::string_literals;

// ---------------------------------------------------------------------------
// parse_setting_line

TEST(SettingLine, Table)
{
    // Lines are std::string rather than C strings, so that a row can build one of a given length
    // or with a NUL inside it.
    struct Case {
        std::string line;
        std::string key;
        std::string value;
    };
    // Both are longer than the buffers below take: 70 against the 63 characters that fit in
    // key[64], 200 against the 127 that fit in value[128].
    const std::string k70(70, 'k'), v200(200, 'v');
    // The first colon divides key from value, so "KEY::x" gives ":x"; a semicolon ends the line
    // wherever it stands, so "USER;NAME: x" has the key "USER" and no value. Runs of blanks shrink
    // to one space and those at either end go. The cut comes before that trimming is complete: 62
    // k's and a collapsed blank fill all 63 places, the x after them is dropped, and the key keeps
    // its final space. "\xE9" "b" is two literals because b would otherwise be read as a further
    // hex digit.
    const Case cases[] = {
        {"USERNAME: someone", "USERNAME", "someone"},
        {"username: Someone", "USERNAME", "Someone"},
        {"mixed-Case_key1:V", "MIXED-CASE_KEY1", "V"},
        {"  \tUserName \t :\t  Some One  \t\r\n", "USERNAME", "Some One"},
        {"User Name: x", "USER NAME", "x"},
        {"USER \t  NAME:x", "USER NAME", "x"},
        {"GROUP: a   b\t\tc", "GROUP", "a b c"},
        {"GROUP: a\r\n", "GROUP", "a"},
        {"PASSWORD: abc;def", "PASSWORD", "abc"},
        {"PASSWORD: abc ; def", "PASSWORD", "abc"},
        {"USER;NAME: x", "USER", ""},
        {";USERNAME: x", "", ""},
        {"GROUP: a:b", "GROUP", "a:b"},
        {"KEY::x", "KEY", ":x"},
        {"KEY: : x", "KEY", ": x"},
        {"no colon here", "NO COLON HERE", ""},
        {":value", "", "value"},
        {"KEY:", "KEY", ""},
        {"KEY:  \t ", "KEY", ""},
        {"", "", ""},
        {"\x01KEY\x02:\x03v\x04", "KEY", "v"},
        // Bytes 0x7F-0xFF are white space, whatever the locale.
        {"KEY: a\xE9" "b", "KEY", "a b"},
        {"KEY: a\x7F\x80\xFF b", "KEY", "a b"},
        {"KEY:\xFF a \x80", "KEY", "a"},
        {"K\xE9y: v", "K Y", "v"},
        {"k\xE9\xE9: v", "K", "v"},
        // Only a-z are upper-cased.
        {"key_\xC3\xA4: v", "KEY_", "v"},
        // A NUL ends the line.
        {std::string("KEY: ab\0cd", 10), "KEY", "ab"},
        {std::string("USER\0NAME: x", 12), "USER", ""},
        // Keys are cut at 63 characters, values at 127; the states go on.
        {k70 + ": v", std::string(63, 'K'), "v"},
        {std::string(63, 'k') + ":v", std::string(63, 'K'), "v"},
        {std::string(62, 'k') + "   x: v", std::string(62, 'K') + " ", "v"},
        {"KEY: " + v200, "KEY", std::string(127, 'v')},
        {"KEY: " + std::string(127, 'v') + " w", "KEY", std::string(127, 'v')},
        {"KEY: " + std::string(126, 'v') + " \t w", "KEY", std::string(126, 'v') + " "},
        {"KEY: " + v200 + ";x", "KEY", std::string(127, 'v')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        char key[64], value[128];
        // The filler makes a byte the parser did not write visible, which is what the two loops at
        // the end rely on.
        std::memset(key, 'Z', sizeof key);
        std::memset(value, 'Z', sizeof value);
        // This has to be ASSERT: after a refused call the buffers would hold only Z's with no
        // terminator, and building strings from them would read past their ends.
        ASSERT_EQ(parse_setting_line(c.line.c_str(), key, sizeof key, value, sizeof value), 1);
        EXPECT_EQ(std::string(key), c.key);
        EXPECT_EQ(std::string(value), c.value);
        // The whole buffers are cleared, not just terminated.
        for (size_t i = c.key.size(); i < sizeof key; i++)
            ASSERT_EQ(key[i], '\0') << i;
        // The loop starts at the terminator itself and runs to the last byte, so a value of 7
        // characters has 121 zero bytes checked.
        for (size_t i = c.value.size(); i < sizeof value; i++)
            ASSERT_EQ(value[i], '\0') << i;
    }
}

// A null pointer or a zero size gives 0 before either buffer is touched, even the one whose own
// arguments were good. A size that is merely small is no error: the text is cut to fit and the
// result is 1.
TEST(SettingLine, BadArgumentsLeaveTheBuffersAlone)
{
    // The two sizes must stay equal, since untouched() walks both buffers with one index.
    char key[16], value[16];
    auto fill = [&] {
        std::memset(key, 'Z', sizeof key);
        std::memset(value, 'Z', sizeof value);
    };
    auto untouched = [&] {
        for (size_t i = 0; i < sizeof key; i++)
            if (key[i] != 'Z' || value[i] != 'Z')
                return false;
        return true;
    };
    // One fill serves the whole test. Each check therefore also depends on the calls before it,
    // and the first call that writes makes the later untouched() checks fail too.
    fill();
    EXPECT_EQ(parse_setting_line(nullptr, key, sizeof key, value, sizeof value), 0);
    EXPECT_TRUE(untouched());
    EXPECT_EQ(parse_setting_line("A: b", nullptr, sizeof key, value, sizeof value), 0);
    EXPECT_TRUE(untouched());
    EXPECT_EQ(parse_setting_line("A: b", key, sizeof key, nullptr, sizeof value), 0);
    EXPECT_TRUE(untouched());
    EXPECT_EQ(parse_setting_line("A: b", key, 0, value, sizeof value), 0);
    EXPECT_TRUE(untouched());
    EXPECT_EQ(parse_setting_line("A: b", key, sizeof key, value, 0), 0);
    EXPECT_TRUE(untouched());

    // Small sizes: nothing is written past them.
    EXPECT_EQ(parse_setting_line("USERNAME: someone", key, 1, value, 4), 1);
    // A size of 1 has room for the terminator alone, so the key comes back empty though the line
    // has one.
    EXPECT_EQ(key[0], '\0');
    EXPECT_EQ(std::string(key + 1, sizeof key - 1), std::string(sizeof key - 1, 'Z'));
    // With a size of 4, "someone" is cut to three characters and a NUL. The explicit length 4 is
    // needed to bring that NUL into the comparison.
    EXPECT_EQ(std::string(value, 4), std::string("som\0", 4));
    EXPECT_EQ(std::string(value + 4, sizeof value - 4), std::string(sizeof value - 4, 'Z'));
}

// ---------------------------------------------------------------------------
// read_settings

namespace
{

// The smallest kind of file that passes the checks. It ends in a newline so that a test can append
// further lines directly; its keys can be given again, as the last one counts.
const char BASE[] = "USERNAME: someone\nPASSWORD: secret\nHOSTNAME: host.example\n";

// Each test reads its VELKA.INI in a fresh directory of its own.
class SettingsFile : public testing::Test {
  protected:
    // The asserts are fatal so that the test body is skipped if any step fails; otherwise
    // VELKA.INI, a relative name, could be written to or read from the directory the tests were
    // started in.
    void SetUp() override
    {
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        dir_ = make_temp_dir();
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        open_test_log(0);
    }
    // The working directory belongs to the whole process, so it is put back before the temporary
    // one is deleted. Left inside a removed directory, the next test's getcwd would fail.
    void TearDown() override
    {
        log_close();
        EXPECT_EQ(chdir(old_cwd_), 0);
        std::filesystem::remove_all(dir_);
    }

    // Writes VELKA.INI and reads it; the log's and the console's new lines
    // are then in file_ and console_.
    int load(const std::string &ini)
    {
        write_file("VELKA.INI", ini);
        return read_now();
    }
    int read_now()
    {
        // The log grows over the whole test, so its length is marked here and only what follows is
        // kept. This is what lets one test call load() many times and compare each result alone.
        size_t before = log_text().size();
        capture_console();
        // As start-up reads them: the file, then whether the request fits.
        int result = read_settings() != 0 && check_request_length(settings) != 0 ? 1 : 0;
        console_ = console_text();
        file_ = log_text().substr(before);
        return result;
    }
    char old_cwd_[4096];
    std::string dir_;
    std::string file_;
    std::string console_;
};

// A text field holds its value and zeros up to the end of its buffer.
template <size_t N> void expect_field(const char (&field)[N], const std::string &value)
{
    // Besides leaving room for a terminator, this guards the subtraction below: N - value.size()
    // is unsigned and would wrap to a huge count. In this helper a fatal failure returns only from
    // the helper, and the calling test goes on.
    ASSERT_LT(value.size(), N);
    // Comparing all N bytes catches remains of an earlier, longer value, which a C string
    // comparison would stop short of.
    EXPECT_EQ(std::string(field, N), value + std::string(N - value.size(), '\0'));
}

} // namespace

TEST_F(SettingsFile, ValidFileFillsTheRecordQuietly)
{
    // There is no VERBOSE line, so the 0 expected below is the starting value, while the other
    // fields come from the file.
    EXPECT_EQ(load(std::string(BASE) + "GROUP: Two Words\nIP: 192.0.2.7\nOFFLINE: yes\n"
                                       "PERIOD: 12\n"),
              1);
    expect_field(settings.username, "someone");
    expect_field(settings.password, "secret");
    expect_field(settings.hostname, "host.example");
    expect_field(settings.group, "Two Words");
    expect_field(settings.ipstring, "192.0.2.7");
    expect_field(settings.offline, "YES");
    EXPECT_EQ(settings.period, 12);
    EXPECT_EQ(settings.verbose, 0);
    EXPECT_EQ(file_, "");
    EXPECT_EQ(console_, "");
}

TEST_F(SettingsFile, LastLineWinsAndEmptyValuesDoNotClear)
{
    // The second user name and the second IP are shorter than the first ones on purpose: "ab"
    // copied over "a-much-longer-first-name" without clearing would leave its tail in the buffer.
    // The three later HOSTNAME lines all parse to an empty value, the last because its comment
    // begins right after the blank, and so none replaces "first.example".
    EXPECT_EQ(load("USERNAME: a-much-longer-first-name\n"
                   "PASSWORD: secret\n"
                   "HOSTNAME: first.example\n"
                   "username: ab\n"
                   "HOSTNAME:\n"
                   "HOSTNAME:   \t\n"
                   "HOSTNAME: ; a comment\n"
                   "IP: 192.0.2.200\n"
                   "IP: 10.0.0.1\n"),
              1);
    expect_field(settings.username, "ab");
    expect_field(settings.hostname, "first.example");
    expect_field(settings.ipstring, "10.0.0.1");
}

TEST_F(SettingsFile, LinesThatAreIgnored)
{
    // Most of these fail to match a known key: "User Name" becomes "USER NAME", the line without a
    // colon is one long key, and ":USERNAME" has an empty key. "PASSWORD:: x" is not ignored; its
    // value is ": x", and that satisfies the password check.
    EXPECT_EQ(load("; a comment line\n"
                   "User Name: wrong\n"
                   "USERNAME no colon\n"
                   ":USERNAME\n"
                   "UNKNOWN: value\n"
                   "   ; USERNAME: commented\n"
                   "PASSWORD:: x\n"
                   "\n"
                   "  username :  Someone  \n"
                   "HOSTNAME: h\n"),
              1);
    expect_field(settings.username, "Someone");
    expect_field(settings.password, ": x");
    expect_field(settings.group, "");
}

TEST_F(SettingsFile, OfflineRules)
{
    struct Case {
        std::string line;
        std::string offline;
    };
    // Only a value that is exactly YES once upper-cased counts as yes; any other text, "Y" and
    // "true" included, is stored as NO. No value at all leaves the field as it was, empty or from
    // an earlier line. "YES\xE9" is yes because the high byte is white space and is trimmed.
    const Case cases[] = {
        {"OFFLINE: yes\n", "YES"},         {"OFFLINE: Yes\n", "YES"},
        {"OFFLINE: YES\n", "YES"},         {"OFFLINE:   yEs ; why\n", "YES"},
        {"OFFLINE: no\n", "NO"},           {"OFFLINE: Y\n", "NO"},
        {"OFFLINE: true\n", "NO"},         {"OFFLINE: YES PLEASE\n", "NO"},
        {"OFFLINE: yesyesyes\n", "NO"},    {"OFFLINE: YES\xE9\n", "YES"},
        {"", ""},                          {"OFFLINE:\n", ""},
        {"OFFLINE: YES\nOFFLINE: off\n", "NO"},
        {"OFFLINE: no\nOFFLINE: yes\n", "YES"},
        {"OFFLINE: no\nOFFLINE:\n", "NO"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // The result is 1 in every row: a strange OFFLINE value is turned into NO, not reported as
        // an error.
        EXPECT_EQ(load(std::string(BASE) + c.line), 1);
        expect_field(settings.offline, c.offline);
    }
}

TEST_F(SettingsFile, PeriodAndVerboseConversion)
{
    struct Case {
        std::string value;
        int32_t number;
    };
    // The number is read from the front of the value and stops at the first character that does
    // not belong, so "1.5" gives 1 and "- 5" gives 0. Values out of range stop at the nearest
    // limit. 4294967297 is 2^32 + 1 and would become 1 if its upper bits were simply dropped; it
    // must give INT32_MAX.
    const Case cases[] = {
        {"12 hours", 12},
        {"1.5", 1},
        {"-2", -2},
        {"+3", 3},
        {"abc", 0},
        {"007", 7},
        {"- 5", 0},
        {"+-3", 0},
        {"3abc", 3},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999999", INT32_MIN},
        {"4294967297", INT32_MAX},
    };
    // Both keys go through the same table, as they are to follow the same conversion rules.
    for (const char *key : {"PERIOD", "VERBOSE"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(key) + ": " + c.value);
            load(std::string(BASE) + key + ": " + c.value + "\n");
            EXPECT_EQ(std::string(key) == "PERIOD" ? settings.period : settings.verbose,
                      c.number);
        }
    }
    // The last row left a large number in verbose, so the 6 and 0 below also show that each read
    // starts again from the starting values.
    load(BASE);
    EXPECT_EQ(settings.period, 6);
    EXPECT_EQ(settings.verbose, 0);
}

TEST_F(SettingsFile, IpOf31CharactersIsKeptALongerOneRefused)
{
    // The text is plainly no address: only its length is judged, not its form. It must hold no
    // semicolon or blank, which would shorten or alter the value.
    std::string ip40 = "1234567890abcdefghijABCDEFGHIJ!\"#$%&'()*";
    ASSERT_EQ(ip40.size(), 40u);
    EXPECT_EQ(load(std::string(BASE) + "IP: " + ip40.substr(0, 31) + "\n"), 1);
    expect_field(settings.ipstring, ip40.substr(0, 31));
    // Sent cut, it would be another address.
    EXPECT_EQ(load(std::string(BASE) + "IP: " + ip40 + "\n"), 0);
    EXPECT_EQ(only_records(file_), std::vector<std::string>{
                                       "*** ERROR - IP in \"VELKA.INI\" is longer than 31 "
                                       "characters."});
}

TEST_F(SettingsFile, LongLineIsReadIn255BytePieces)
{
    // Byte 255 of the line begins the second piece: a reader with other
    // piece sizes would see "ERIOD" or "xPERIOD" there.
    std::string first = ";" + std::string(254, 'x');
    // The comment in the first piece does not reach this one: each piece is parsed as a line by
    // itself, so PERIOD here takes effect.
    std::string second = "PERIOD: 9";
    // The blanks bring the line to 255 + 45 = 300 bytes and are trimmed from the value.
    second += std::string(45 - second.size(), ' ');
    ASSERT_EQ((first + second).size(), 300u);
    EXPECT_EQ(load(std::string(BASE) + first + second + "\nGROUP: after\n"), 1);
    EXPECT_EQ(settings.period, 9);
    expect_field(settings.group, "after");

    // A long value is seen whole, up to the end of its piece, and refused;
    // the rest of the line is a line of its own.
    std::string line = "USERNAME: " + std::string(245, 'a') + "IP:10.1.2.3";
    EXPECT_EQ(load("PASSWORD: p\nHOSTNAME: h\n" + line + "\n"), 0);
    expect_field(settings.username, std::string(245, 'a'));
    expect_field(settings.ipstring, "10.1.2.3");
    EXPECT_EQ(only_records(file_), std::vector<std::string>{
                                       "*** ERROR - USERNAME in \"VELKA.INI\" is longer than "
                                       "127 characters."});
}

TEST_F(SettingsFile, CrLfAndByteOrderMarkAndHighBytes)
{
    const std::string lines[] = {"USERNAME: someone", "PASSWORD: two words", "GROUP: g1",
                                 "IP: 192.0.2.1",     "OFFLINE: yes",        "PERIOD: 3",
                                 "VERBOSE: 1"};
    std::string lf, crlf;
    for (const std::string &l : lines) {
        lf += l + "\n";
        crlf += l + "\r\n";
    }
    ASSERT_EQ(load(lf), 1);
    // This copy is the reference for the two loads that follow. memcmp then compares the whole
    // record, including the zeros behind each text.
    Settings with_lf = settings;
    ASSERT_EQ(load(crlf), 1);
    EXPECT_EQ(std::memcmp(&with_lf, &settings, sizeof settings), 0);
    // The byte order mark needs no special treatment: its three bytes all lie in 0x7F-0xFF, so
    // they are leading white space before "USERNAME".
    ASSERT_EQ(load("\xEF\xBB\xBF" + crlf), 1);
    EXPECT_EQ(std::memcmp(&with_lf, &settings, sizeof settings), 0);
    expect_field(settings.username, "someone");

    // The s suffix makes a std::string of the full literal; as a C string it would end at the NUL
    // in the GROUP line and the IP line would be lost.
    EXPECT_EQ(load("USERNAME: \xA0some\xE9one\xFF\n"
                   "PASSWORD: secret\nHOSTNAME: h\n"
                   "GROUP: gr\0oup\n"
                   "IP: 1.2\x80\x80.3\n"s),
              1);
    expect_field(settings.username, "some one");
    expect_field(settings.group, "gr");
    expect_field(settings.ipstring, "1.2 .3");
}

TEST_F(SettingsFile, NulInsideALineEndsThatLineOnly)
{
    // "cd" is dropped, but reading resumes after the newline, so the NUL must not be taken for the
    // end of the file.
    EXPECT_EQ(load("USERNAME: ab\0cd\nPASSWORD: p\nHOSTNAME: h\n"s), 1);
    expect_field(settings.username, "ab");
    expect_field(settings.password, "p");
    expect_field(settings.hostname, "h");
}

TEST_F(SettingsFile, ChecksInOrder)
{
    // One row is a whole file, the combined result of reading and length check, and the single
    // record expected in the log.
    struct Case {
        std::string ini;
        int result;
        std::string record; // empty: none
    };
    const std::string no_user = "*** ERROR - No \"username\" in \"VELKA.INI\" file.";
    const std::string no_pass = "*** ERROR - No \"password\" in \"VELKA.INI\" file.";
    const std::string no_host = "*** ERROR - No \"hostname\" in \"VELKA.INI\" file.";
    const std::string too_long =
        "*** ERROR - Settings in \"VELKA.INI\" make the update request too long.";
    auto longer = [](const char *key, int limit) {
        return "*** ERROR - " + std::string(key) + " in \"VELKA.INI\" is longer than " +
               std::to_string(limit) + " characters.";
    };
    // The longest value the service takes, and one character more.
    auto value_max = [](char c) { return std::string(SETTING_VALUE_MAX, c); };
    auto value_over = [](char c) { return std::string(SETTING_VALUE_MAX + 1, c); };
    // "/dns?username=U&password=P&hostname=H" is 34 characters and the values.
    const std::string u100(100, 'u'), p100(100, 'p');
    // The order is: missing user name, missing password, neither host name nor group, a value that
    // is too long, then the whole request. Many rows break two rules to show which is reported:
    // 128 u's without a host name give the host name record. The request may have 240 characters:
    // 34 + 100 + 100 + 6 passes and one more h is refused. With a space in the password it is 34 +
    // 100 + 99 + 6 = 239, and the encoded space adds two.
    const Case cases[] = {
        {"", 0, no_user},
        {"; comments only\n;\n", 0, no_user},
        {"PASSWORD: p\nHOSTNAME: h\n", 0, no_user},
        {"PASSWORD: p\n", 0, no_user},
        {"USERNAME: u\nHOSTNAME: h\n", 0, no_pass},
        {"USERNAME: u\nPASSWORD: p\n", 0, no_host},
        {"USERNAME: u\nPASSWORD: p\nIP: 1.2.3.4\nOFFLINE: yes\n", 0, no_host},
        {"USERNAME: u\nPASSWORD: p\nGROUP: g\n", 1, ""},
        {"USERNAME: u\nPASSWORD: p\nHOSTNAME: h\n", 1, ""},
        {"USERNAME: " + u100 + "\nPASSWORD: " + p100 + "\nHOSTNAME: " + std::string(6, 'h') +
             "\n",
         1, ""},
        {"USERNAME: " + u100 + "\nPASSWORD: " + p100 + "\nHOSTNAME: " + std::string(7, 'h') +
             "\n",
         0, too_long},
        // 239 characters as written, 241 once the space is encoded.
        {"USERNAME: " + u100 + "\nPASSWORD: " + std::string(49, 'p') + " " +
             std::string(49, 'p') + "\nHOSTNAME: hhhhhh\n",
         0, too_long},
        // The earlier checks come first.
        {"PASSWORD: " + p100 + "\nGROUP: " + std::string(120, 'g') + "\n", 0, no_user},
        // A value the service would get cut is refused, the first of them
        // named, before the length of the whole request is looked at. The
        // limit itself: the user name's rows pin its number, 127 characters
        // taken and 128 refused, as the record says it; the other fields
        // take it by name.
        {"USERNAME: " + std::string(127, 'u') + "\nPASSWORD: p\nHOSTNAME: h\n", 1, ""},
        {"USERNAME: u\nPASSWORD: p\nGROUP: " + value_max('g') + "\nIP: " +
             std::string(31, '1') + "\n",
         1, ""},
        {"USERNAME: " + std::string(128, 'u') + "\nPASSWORD: p\n", 0, no_host},
        {"USERNAME: " + std::string(128, 'u') + "\nPASSWORD: p\nHOSTNAME: h\nIP: " +
             std::string(32, '1') + "\n",
         0, longer("USERNAME", 127)},
        {"USERNAME: u\nPASSWORD: " + value_over('p') + "\nGROUP: " + value_over('g') + "\n", 0,
         longer("PASSWORD", 127)},
        {"USERNAME: u\nPASSWORD: p\nHOSTNAME: " + std::string(200, 'h') + "\nGROUP: " +
             value_over('g') + "\n",
         0, longer("HOSTNAME", 127)},
        {"USERNAME: u\nPASSWORD: p\nHOSTNAME: h\nGROUP: " + value_over('g') + "\n", 0,
         longer("GROUP", 127)},
        {"USERNAME: " + u100 + "\nPASSWORD: " + value_over('p') + "\nHOSTNAME: h\n", 0,
         longer("PASSWORD", 127)},
        {"USERNAME: u\nPASSWORD: p\nHOSTNAME: h\nIP: " + std::string(32, '1') + "\n", 0,
         longer("IP", 31)},
        // The last line of a key counts: a long value replaced is no fault.
        {"USERNAME: " + std::string(200, 'u') + "\nUSERNAME: u\nPASSWORD: p\nHOSTNAME: h\n", 1,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ini);
        EXPECT_EQ(load(c.ini), c.result);
        // An accepted file expects an empty list, so an unwanted record fails the row as much as a
        // missing one.
        std::vector<std::string> expected;
        if (!c.record.empty())
            expected.push_back(c.record);
        EXPECT_EQ(only_records(file_), expected);
        std::vector<std::string> console;
        // The console shows the same record cut to its width, while the log file holds it in full.
        // substr leaves a shorter record as it is.
        if (!c.record.empty())
            console.push_back(c.record.substr(0, CONSOLE_TEXT_WIDTH));
        EXPECT_EQ(only_records(console_), console);
    }
}

TEST_F(SettingsFile, SettingsDumpAtVerboseTwo)
{
    EXPECT_EQ(load("USERNAME: someone\nPASSWORD: my secret\nGROUP: g1\nIP: 192.0.2.9\n"
                   "OFFLINE: no\nPERIOD: -4\nVERBOSE: 2\n"),
              1);
    EXPECT_EQ(file_, "Parsed VELKA.INI Contents:\n"
                     "   Username: someone\n"
                     "   Password: ********\n"
                     "   Hostname: \n"
                     "   Group: g1\n"
                     "   IP: 192.0.2.9\n"
                     "   Offline: NO\n"
                     "   Period: -4 hours\n"
                     "   Verbose: 2\n");
    EXPECT_EQ(console_, "");

    // A failed check follows the dump; the password never shows.
    EXPECT_EQ(load("USERNAME: someone\nPASSWORD: my secret\nVERBOSE: 7\n"), 0);
    std::vector<std::string> lines = unstamped_lines(file_);
    ASSERT_EQ(lines.size(), settings_dump_lines() + 1);
    EXPECT_EQ(lines[0], "Parsed VELKA.INI Contents:");
    EXPECT_EQ(lines[2], "   Password: ********");
    EXPECT_EQ(lines[6], "   Offline: ");
    EXPECT_EQ(lines[7], "   Period: 6 hours");
    EXPECT_EQ(lines[8], "   Verbose: 7");
    EXPECT_EQ(lines[settings_dump_lines()], "*** ERROR - No \"hostname\" in \"VELKA.INI\" file.");
    EXPECT_EQ(file_.find("secret"), std::string::npos);
    EXPECT_EQ(console_.find("secret"), std::string::npos);

    // Below 2 there is no dump.
    EXPECT_EQ(load(std::string(BASE) + "VERBOSE: 1\n"), 1);
    EXPECT_EQ(file_, "");
}

TEST_F(SettingsFile, VerboseMinusOneSilencesTheChecks)
{
    // VERBOSE stands on the last line and still silences the missing user name, since the checks
    // run after all lines are read. The result of 0 is then the only sign of the failure.
    EXPECT_EQ(load("PASSWORD: p\nVERBOSE: -1\n"), 0);
    EXPECT_EQ(file_, "");
    EXPECT_EQ(console_, "");
}

// Only a VELKA.INI that is not there is "not found"; any other failure to
// open it names the error, as the C library says it.
TEST_F(SettingsFile, FileThatCannotBeOpened)
{
    const struct {
        const char *name;
        std::function<void()> make;
        std::string record;
    } cases[] = {
        {"missing", [] {}, "*** ERROR - \"VELKA.INI\" file not found."},
        {"a link to nothing", [] { ASSERT_EQ(symlink("nowhere/VELKA.INI", "VELKA.INI"), 0); },
         "*** ERROR - \"VELKA.INI\" file not found."},
        {"a directory", [] { ASSERT_EQ(mkdir("VELKA.INI", 0700), 0); },
         "*** ERROR 21 opening \"VELKA.INI\": Is a directory."},
        {"a link to itself", [] { ASSERT_EQ(symlink("VELKA.INI", "VELKA.INI"), 0); },
         "*** ERROR 40 opening \"VELKA.INI\": Too many levels of symbolic links."},
        {"a link below a file", [] {
             write_file("plain", "");
             ASSERT_EQ(symlink("plain/VELKA.INI", "VELKA.INI"), 0);
         },
         "*** ERROR 20 opening \"VELKA.INI\": Not a directory."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("VELKA.INI");
        c.make();
        EXPECT_EQ(read_now(), 0);
        EXPECT_EQ(only_records(file_), std::vector<std::string>{c.record});
        // The console's copy is cut, as every record's is.
        EXPECT_EQ(only_records(console_),
                  std::vector<std::string>{c.record.substr(0, CONSOLE_TEXT_WIDTH)});
    }
}

TEST_F(SettingsFile, ResetsTheRunFlagAndTheSettingsFirst)
{
    // Puts the shared state into a condition no read should leave behind: the run flag off, every
    // byte of the settings nonzero, and the log at a high level.
    auto dirty = [] {
        running.store(0);
        std::memset(&settings, 'Z', sizeof settings);
        log_set_verbose(7);
    };
    auto expect_clean = [] { EXPECT_EQ(running.load(), 1); };

    // Without a file the starting values are all there is.
    dirty();
    // The reset must happen even though the read fails, so it cannot wait until the file has been
    // opened.
    EXPECT_EQ(read_now(), 0);
    expect_clean();
    expect_field(settings.username, "");
    expect_field(settings.password, "");
    expect_field(settings.hostname, "");
    expect_field(settings.group, "");
    expect_field(settings.ipstring, "");
    expect_field(settings.offline, "");
    EXPECT_EQ(settings.period, 6);
    EXPECT_EQ(settings.verbose, 0);
    // The log keeps a level of its own, set to 7 above; it has to come down together with
    // settings.verbose.
    EXPECT_FALSE(log_shows(1));

    // running is 1 again before the lines are read.
    dirty();
    EXPECT_EQ(load(BASE), 1);
    expect_clean();
    expect_field(settings.username, "someone");
    // No line of BASE sets the group, so an empty field here means the Z's were cleared before the
    // lines were stored.
    expect_field(settings.group, "");
}
