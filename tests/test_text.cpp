// Tests: the text helpers that every module uses: the number scanners, the
// case folds and the bounded append.
#include "log/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace
{

TEST(Text, DecimalValueReadsAsAtoiDoes)
{
    const struct {
        const char *text;
        int32_t value;
    } cases[] = {
        {"42", 42},
        {"  \t\n\v\f\r7x", 7},
        {"+13", 13},
        {"-13", -13},
        {"- 1", 0},
        {"", 0},
        {"abc", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-99999999999999999999", INT32_MIN},
        {"0012", 12},
        {"\xA0" "5", 0}, // a no-break space is no white space
    };
    for (const auto &c : cases)
        EXPECT_EQ(decimal_value(c.text), c.value) << '"' << c.text << '"';
}

TEST(Text, HexValueReadsAsPercentXDoes)
{
    const struct {
        const char *text;
        int value;
    } cases[] = {
        {"1a", 26},
        {"1A;ext", 26},
        {" \t0x1F\r\n", 31},
        {"0X10", 16},
        {"0x", 0},   // no digit after the prefix: the 0 is the number
        {"0xg", 0},
        {"-10", -16},
        {"+10", 16},
        {"", 0},
        {"zz", 0},
        {"7FFFFFFF", INT_MAX},
        {"FFFFFFFF", -1},
        {"80000000", INT_MIN},
        {"123456789", -1}, // beyond 32 bits: FFFFFFFF
        {"-FFFFFFFF", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hex_value(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(hex_digit('f'), 15);
    EXPECT_EQ(hex_digit('G'), -1);
}

TEST(Text, CaseFoldsTouchOnlyAsciiLetters)
{
    for (int c = 0; c < 256; c++) {
        auto b = static_cast<unsigned char>(c);
        bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
        EXPECT_EQ(to_upper(b), lower ? c - 32 : c) << c;
        EXPECT_EQ(to_lower(b), upper ? c + 32 : c) << c;
    }
    EXPECT_TRUE(has_prefix_folded("Content-LENGTH: 5", "content-length: "));
    EXPECT_FALSE(has_prefix_folded("Content-Length:5", "content-length: "));
    EXPECT_FALSE(has_prefix_folded("Content", "content-length: "));
}

TEST(Text, AppendCountsWhatDoesNotFit)
{
    char out[6];
    std::memset(out, '#', sizeof out);
    size_t len = 0;
    append_text(out, sizeof out, &len, "abc", 3);
    append_text(out, sizeof out, &len, "defgh", 5);
    end_text(out, sizeof out, len);
    EXPECT_EQ(len, 8u);
    EXPECT_STREQ(out, "abcde");

    // Only counting: nothing is written.
    len = 0;
    append_text(nullptr, 0, &len, "abc", 3);
    end_text(nullptr, 0, len);
    EXPECT_EQ(len, 3u);

    char copy[4];
    std::memset(copy, '#', sizeof copy);
    copy_text(copy, sizeof copy, "abcdef");
    EXPECT_EQ(std::string(copy, sizeof copy), std::string("abc\0", 4));
}

} // namespace
