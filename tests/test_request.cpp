// The update request's target built from the settings: the parameters in
// their order, their values percent-encoded, and a target too long for its
// buffer.
#include "log/log.h"
#include "log/text.h"
#include "net/url.h"
#include "protocol/protocol.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{

// Checks the text of the update request's target and the percent-encoding beneath it, without any
// network traffic. Each RequestTarget test turns a row of six strings into a zeroed Settings
// record, has build_request_path write into a prefilled buffer or a fresh one, and compares both
// the returned length and the text. The length is that of the whole target even when the buffer
// holds only its beginning. The last test calls percent_encode directly, with buffers down to size
// zero. The tests share no state, so they can run in any order.
struct Fields {
    // The case tables fill these by position, so reordering them would silently move values to
    // other parameters.
    std::string username, password, hostname, group, ipstring, offline;
};

Settings settings_of(const Fields &f)
{
    Settings s;
    // Fields given as "" must read as empty strings, and members not named here must not hold
    // stack garbage.
    std::memset(&s, 0, sizeof s);
    copy_text(s.username, sizeof s.username, f.username.c_str());
    copy_text(s.password, sizeof s.password, f.password.c_str());
    copy_text(s.hostname, sizeof s.hostname, f.hostname.c_str());
    copy_text(s.group, sizeof s.group, f.group.c_str());
    copy_text(s.ipstring, sizeof s.ipstring, f.ipstring.c_str());
    copy_text(s.offline, sizeof s.offline, f.offline.c_str());
    // No expected target contains the period; it is set only so that the record is filled in.
    s.period = 6;
    return s;
}

} // namespace

TEST(RequestTarget, ParametersInTheirOrder)
{
    struct Case {
        Fields fields;
        std::string target;
    };
    // The first parameter present takes "?" and later ones "&", whichever they are: with only
    // group and offline set the target is "/dns?group=g&offline=YES". An empty value drops its
    // name as well, and with nothing set there is no "?" either.
    const Case cases[] = {
        {{"u", "p", "h", "", "", ""}, "/dns?username=u&password=p&hostname=h"},
        {{"u", "p", "", "g", "", ""}, "/dns?username=u&password=p&group=g"},
        {{"u", "p", "h", "g", "", ""}, "/dns?username=u&password=p&hostname=h&group=g"},
        {{"u", "p", "h", "g", "192.0.2.1", "YES"},
         "/dns?username=u&password=p&hostname=h&group=g&ipstring=192.0.2.1&offline=YES"},
        {{"u", "p", "h", "", "192.0.2.1", "NO"},
         "/dns?username=u&password=p&hostname=h&ipstring=192.0.2.1&offline=NO"},
        {{"u", "", "h", "", "", ""}, "/dns?username=u&hostname=h"},
        {{"", "", "", "g", "", "YES"}, "/dns?group=g&offline=YES"},
        {{"", "", "", "", "10.0.0.1", ""}, "/dns?ipstring=10.0.0.1"},
        {{"", "", "", "", "", "NO"}, "/dns?offline=NO"},
        {{"", "", "", "", "", ""}, "/dns"},
        // A field whose first byte is not graphic counts as not set.
        {{"u", " p", "\xE9h", "", "", ""}, "/dns?username=u"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        Settings s = settings_of(c.fields);
        char target[TARGET_SIZE];
        // The fill makes a missing terminator show: the string read back would run on into the X
        // bytes and differ from the expected target.
        std::memset(target, 'X', sizeof target);
        EXPECT_EQ(build_request_path(s, target), static_cast<int>(c.target.size()));
        EXPECT_EQ(std::string(target), c.target);
    }
}

TEST(RequestTarget, ValuesArePercentEncoded)
{
    struct Case {
        std::string value;
        std::string encoded;
    };
    // Escapes use uppercase hex digits. Bytes from 0x80 up are negative where char is signed, so
    // the encoder has to treat them as unsigned to give "%E9" for 0xE9.
    const Case cases[] = {
        {"two words", "two%20words"},
        {"a&b=c", "a%26b%3Dc"},
        {"100%", "100%25"},
        {"a+b", "a%2Bb"},
        {"#?/:;@", "%23%3F%2F%3A%3B%40"},
        {"caf\xE9", "caf%E9"},
        {"a\x80\xFF", "a%80%FF"},
        {"x\x7F", "x%7F"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"host.example", "host.example"},
        {"192.0.2.1", "192.0.2.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // One value goes through five parameters at once, so a parameter that skipped the encoding
        // would fail. The longest row still fits: "#?/:;@" encodes to 18 characters, five times 18
        // is 90, and the names with "NO" add 62, giving 152.
        Settings s = settings_of({c.value, c.value, c.value, c.value, c.value, "NO"});
        char target[TARGET_SIZE];
        std::string expected = "/dns?username=" + c.encoded + "&password=" + c.encoded +
                               "&hostname=" + c.encoded + "&group=" + c.encoded;
        expected += "&ipstring=" + c.encoded + "&offline=NO";
        EXPECT_EQ(build_request_path(s, target), static_cast<int>(expected.size()));
        EXPECT_EQ(std::string(target), expected);
    }
}

TEST(RequestTarget, LengthOfATargetThatDoesNotFit)
{
    struct Case {
        Fields fields;
        std::string full; // the whole target, as long as it is
    };
    // The longest values the service takes.
    const std::string a_max(SETTING_VALUE_MAX, 'a'), b_max(SETTING_VALUE_MAX, 'b');
    // The longest fields the record holds, of "%" alone, and their encoding.
    const size_t field_max = sizeof Settings::username - 1, ip_max = sizeof Settings::ipstring - 1;
    const std::string pct_field(field_max, '%'), pct_ip(ip_max, '%');
    // Each "%" becomes three characters, so a full field of them triples in length.
    auto encoded = [](size_t percents) {
        std::string s;
        for (size_t i = 0; i < percents; i++)
            s += "%25";
        return s;
    };
    // In the first four rows the path and parameter names take 14 + 10 + 10 = 34 characters. With
    // values of 100, 100 and 6 that makes 240; a password of 115 gives 255, and one of 116 gives
    // 256, the first length to lose a character to the terminator.
    const Case cases[] = {
        // TARGET_MAX (240) fits the request line; one more, and TARGET_SIZE - 1
        // (255), fit the buffer alone; TARGET_SIZE does not.
        {{std::string(100, 'u'), std::string(100, 'p'), "hhhhhh", "", "", ""},
         "/dns?username=" + std::string(100, 'u') + "&password=" + std::string(100, 'p') +
             "&hostname=hhhhhh"},
        {{std::string(100, 'u'), std::string(100, 'p'), "hhhhhhh", "", "", ""},
         "/dns?username=" + std::string(100, 'u') + "&password=" + std::string(100, 'p') +
             "&hostname=hhhhhhh"},
        {{std::string(100, 'u'), std::string(115, 'p'), "hhhhhh", "", "", ""},
         "/dns?username=" + std::string(100, 'u') + "&password=" + std::string(115, 'p') +
             "&hostname=hhhhhh"},
        {{std::string(100, 'u'), std::string(116, 'p'), "hhhhhh", "", "", ""},
         "/dns?username=" + std::string(100, 'u') + "&password=" + std::string(116, 'p') +
             "&hostname=hhhhhh"},
        {{a_max, b_max, a_max, b_max, std::string(ip_max, '9'), "YES"},
         "/dns?username=" + a_max + "&password=" + b_max + "&hostname=" + a_max +
             "&group=" + b_max + "&ipstring=" + std::string(ip_max, '9') + "&offline=YES"},
        // The longest fields the record holds, every byte encoded.
        {{pct_field, pct_field, pct_field, pct_field, pct_ip, "YES"},
         "/dns?username=" + encoded(field_max) + "&password=" + encoded(field_max) +
             "&hostname=" + encoded(field_max) + "&group=" + encoded(field_max) +
             "&ipstring=" + encoded(ip_max) + "&offline=YES"},
    };
    // Pins the first five rows to their intended lengths, so a changed constant or parameter name
    // fails here instead of quietly moving a row off its boundary. The sixth row has no entry, as
    // its length follows from the field sizes.
    const size_t sizes[] = {TARGET_MAX, TARGET_MAX + 1, TARGET_SIZE - 1, TARGET_SIZE, 602};
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++)
        ASSERT_EQ(cases[i].full.size(), sizes[i]);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.full.size());
        Settings s = settings_of(c.fields);
        // A buffer of exactly TARGET_SIZE bytes, so that AddressSanitizer sees
        // any write past it, and one with a guard after it for the plain build.
        std::unique_ptr<char[]> exact(new char[TARGET_SIZE]);
        std::memset(exact.get(), 'X', TARGET_SIZE);
        EXPECT_EQ(build_request_path(s, exact.get()), static_cast<int>(c.full.size()));
        // substr returns the whole string when it is short enough, so one line covers both the
        // fitting and the cut rows. The cut is by byte, not at the end of a parameter or an
        // escape.
        EXPECT_EQ(std::string(exact.get()), c.full.substr(0, TARGET_SIZE - 1));

        char guarded[TARGET_SIZE + 32];
        std::memset(guarded, 'X', sizeof guarded);
        EXPECT_EQ(build_request_path(s, guarded), static_cast<int>(c.full.size()));
        EXPECT_EQ(std::string(guarded), c.full.substr(0, TARGET_SIZE - 1));
        // The explicit count compares all 32 guard bytes, where a plain C string would stop at a
        // stray zero.
        EXPECT_EQ(std::string(guarded + TARGET_SIZE, 32), std::string(32, 'X'));
    }
}

TEST(RequestTarget, TwoCallsGiveTheSameTarget)
{
    Settings s = settings_of({"some one", "p&w", "h", "g", "192.0.2.1", "NO"});
    char first[TARGET_SIZE], second[TARGET_SIZE];
    std::memset(first, 'X', sizeof first);
    std::memset(second, 'Y', sizeof second);
    int n1 = build_request_path(s, first);
    int n2 = build_request_path(s, second);
    EXPECT_EQ(n1, n2);
    // Compares the whole buffers, not just the text. The fills differ, so the bytes after the
    // terminator match only if build_request_path writes them too: here the target takes 88 bytes
    // of 256, leaving 167 behind its terminator.
    EXPECT_EQ(std::memcmp(first, second, sizeof first), 0);
    EXPECT_EQ(std::string(first),
              "/dns?username=some%20one&password=p%26w&hostname=h&group=g"
              "&ipstring=192.0.2.1&offline=NO");
}

TEST(PercentEncode, CutOutputStaysTerminated)
{
    struct Case {
        std::string value;
        // Room in the output buffer, terminator included.
        size_t size;
        std::string out;
        size_t length;
    };
    // "a b" encodes to 5 characters and needs 6 bytes: size 6 holds it all, size 5 loses the last
    // character, size 1 has room for the terminator alone. The length stays 5 throughout, so a
    // result equal to or above the size means the output was cut.
    const Case cases[] = {
        {"a b", 16, "a%20b", 5}, {"a b", 6, "a%20b", 5}, {"a b", 5, "a%20", 5},
        {"a b", 2, "a", 5},      {"a b", 1, "", 5},      {"", 4, "", 0},
        {"~ok~", 5, "~ok~", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value + " in " + std::to_string(c.size));
        // Allocated to the exact size, so that AddressSanitizer can catch a write even one byte
        // past it.
        std::unique_ptr<char[]> out(new char[c.size]);
        std::memset(out.get(), 'X', c.size);
        EXPECT_EQ(percent_encode(c.value.c_str(), out.get(), c.size), c.length);
        EXPECT_EQ(std::string(out.get()), c.out);
    }
    char untouched = 'X';
    // With size 0 there is no room even for a terminator: the byte must stay as it was, while the
    // full length is still returned.
    EXPECT_EQ(percent_encode("a b", &untouched, 0), 5u);
    EXPECT_EQ(untouched, 'X');
}
