// The password kept out of what is logged: received text with the password
// wherever it stands, as sent or with any of its bytes percent-encoded, and
// the request line with the password where the agent put it.
#include "log/log.h"
#include "log/text.h"
#include "net/mask.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

struct MaskCase {
    const char *name;
    const char *password;
    std::string text;
    std::string shown;
};

TEST(Mask, ReceivedTextShowsNoFormOfThePassword)
{
    using namespace std::string_literals;
    // clang-format off
    const MaskCase cases[] = {
        {"as sent, inside", "s3cret", "a s3cret b", "a ******** b"},
        {"as sent, at the start", "s3cret", "s3cret:1", "********:1"},
        {"as sent, at the end", "s3cret", "x=s3cret", "x=********"},
        {"the whole text", "s3cret", "s3cret", "********"},
        {"twice, side by side", "s3cret", "s3crets3cret", "****************"},
        {"as sent, case matters", "Secret", "secret SECRET", "secret SECRET"},
        {"encoded, upper-case digits", "pa ss=w!", "pa%20ss%3Dw%21", "********"},
        {"encoded, lower-case digits", "pa ss=w!", "pa%20ss%3dw%21", "********"},
        {"encoded, both cases in one", "a=b=c", "<a%3Db%3dc>", "<********>"},
        {"some bytes encoded, some not", "pa ss=w!", "?pa ss%3dw!&", "?********&"},
        {"bytes encoded that need not be", "s3cret", "x%73%33cret:2", "x********:2"},
        {"high bytes, as sent and encoded", "caf\xE9", "caf\xE9 caf%E9 caf%e9",
         "******** ******** ********"},
        // The first byte of a longer run starts no occurrence; the next does.
        {"straddling a false start", "aab", "aaab", "a********"},
        {"cut off at the end of the text", "s3cret", "xx s3cr", "xx s3cr"},
        {"an escape cut off at the end", "a b", "a%2", "a%2"},
        {"an escape that is no escape", "a b", "a%2G b", "a%2G b"},
        {"the text is a prefix of the password", "secret", "secre", "secre"},
        {"the password is a prefix of other text", "pass", "password=pass",
         "********word=********"},
        {"one byte", "x", "axbxx", "a********b****************"},
        {"one byte, encoded", "x", "%78y%58", "********y%58"},
        {"empty: nothing is masked", "", "password=&x", "password=&x"},
        {"a NUL byte before it", "s3cret", "a\0s3cret"s, "a\0********"s},
        // Tried as sent first: what is left of the escape shows nothing of
        // the password.
        {"a percent sign in the password", "100%", "100%25 100%", "********25 ********"},
        // Form encoding: "+" for each space, beside the other forms.
        {"form-encoded", "pa ss w", "?p=pa+ss+w&", "?p=********&"},
        {"form-encoded and escaped", "pa ss w", "pa+ss%20w pa%20ss+w", "******** ********"},
        {"a plus in the password is a plus", "a+b", "a+b a%2Bb a%2bb", "******** ******** ********"},
        {"a space is no plus", "a+b", "a b", "a b"},
        {"an escaped plus is no space", "a b", "a%2Bb", "a%2Bb"},
    };
    // clang-format on
    for (const MaskCase &c : cases) {
        SCOPED_TRACE(c.name);
        copy_text(settings.password, sizeof settings.password, c.password);
        char out[128];
        std::memset(out, '#', sizeof out);
        size_t n = mask_received(c.text.data(), c.text.size(), out, sizeof out);
        EXPECT_EQ(n, c.shown.size());
        ASSERT_LT(n, sizeof out);
        EXPECT_EQ(std::string(out, n), c.shown);
        EXPECT_EQ(out[n], '\0');
    }
    settings.password[0] = '\0';
}

// A part of a text (a host part) is masked as it stands in the whole text:
// an echo that runs on past the part, or began before it, still shows as
// asterisks there.
TEST(Mask, PartOfATextShowsNoPartOfAnEcho)
{
    struct Case {
        const char *name;
        const char *password;
        std::string text;
        size_t from, n;
        std::string shown;
    };
    // clang-format off
    const Case cases[] = {
        {"the echo runs on past the part", "ab cd", "ab cd:1", 0, 2, "********"},
        {"the echo began before the part", "ab cd", "x ab cd:1", 5, 2, "********"},
        {"the part holds the echo and more", "s3cret", "xs3cretx:1", 0, 8, "x********x"},
        {"an echo elsewhere in the text", "s3cret", "host s3cret", 0, 4, "host"},
        {"a prefix at the end of the text", "s3cret", "a s3c", 2, 3, "s3c"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        copy_text(settings.password, sizeof settings.password, c.password);
        char out[64];
        size_t n = mask_received_part(c.text.c_str(), c.text.size(), c.from, c.n, out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.shown);
    }
    settings.password[0] = '\0';
}

// A piece of a line is masked from what the stream tells of its end: an echo
// begun at a seam is finished by the next piece only where that piece goes
// on from the seam, on the same connection, and a piece that the
// connection's close ended is known whole.
TEST(Mask, PieceIsMaskedFromWhatFollowsItsSeam)
{
    struct Step {
        const char *piece; // null: a new connection
        int handed;        // bytes handed out up to the piece's end
        bool open;         // the connection is still open after it
        const char *shown;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    // clang-format off
    const Case cases[] = {
        {"the next piece goes on from the seam",
         {{"xs3c", 4, true, "x********"}, {"ret\n", 8, true, "********\n"}}},
        {"bytes handed out between the pieces",
         {{"xs3c", 4, true, "x********"}, {"ret\n", 12, true, "ret\n"}}},
        {"a new connection between the pieces, at the same count",
         {{"xs3c", 4, true, "x********"}, {nullptr, 0, false, ""}, {"ret\n", 8, true, "ret\n"}}},
        {"the connection closed after the piece", {{"xs3c", 4, false, "xs3c"}}},
    };
    // clang-format on
    copy_text(settings.password, sizeof settings.password, "s3cret");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        forget_received_pieces();
        char buf[16];
        for (const Step &s : c.steps) {
            if (s.piece == nullptr) {
                forget_received_pieces();
                continue;
            }
            size_t n = std::strlen(s.piece);
            std::memcpy(buf, s.piece, n);
            // Nothing held ahead: the rest of the line is still to come.
            static const unsigned char nothing[1] = {};
            note_received_piece(buf, n, s.handed, nothing, 0, s.open);
            char out[64];
            size_t len = mask_received(buf, n, out, sizeof out);
            EXPECT_EQ(std::string(out, len), s.shown) << s.piece;
        }
    }
    forget_received_pieces();
    settings.password[0] = '\0';
}

TEST(Mask, ReceivedCopyIsCutToItsBufferAndCounted)
{
    copy_text(settings.password, sizeof settings.password, "s3cret");
    const std::string text = "a s3cret b";
    // Without a buffer only the length is given (a body's dump is sized so).
    EXPECT_EQ(mask_received(text.data(), text.size(), nullptr, 0), 12u);
    char out[16];
    for (size_t size : {1u, 5u, 12u, 13u}) {
        SCOPED_TRACE(size);
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(mask_received(text.data(), text.size(), out, size), 12u);
        EXPECT_EQ(std::string(out), std::string("a ******** b").substr(0, size - 1));
        EXPECT_EQ(std::string(out + size, sizeof out - size), std::string(sizeof out - size, '#'))
            << "written past the buffer";
    }
    settings.password[0] = '\0';
}

TEST(Mask, RequestLineShowsNoPasswordAfterItsKey)
{
    // clang-format off
    const MaskCase cases[] = {
        {"plain", "secret", "GET /dns?username=u&password=secret&hostname=h HTTP/1.0\r\n",
         "GET /dns?username=u&password=********&hostname=h HTTP/1.0\r\n"},
        {"a space", "a b", "GET /dns?username=u&password=a%20b&hostname=h HTTP/1.0\r\n",
         "GET /dns?username=u&password=********&hostname=h HTTP/1.0\r\n"},
        {"an ampersand and an equals sign", "p&q=1",
         "GET /dns?username=u&password=p%26q%3D1&hostname=h HTTP/1.0\r\n",
         "GET /dns?username=u&password=********&hostname=h HTTP/1.0\r\n"},
        {"last in the target", "x y", "GET /dns?username=u&password=x%20y HTTP/1.0\r\n",
         "GET /dns?username=u&password=******** HTTP/1.0\r\n"},
        {"longer than eight", "0123456789ABCDEFGHIJ",
         "GET /dns?password=0123456789ABCDEFGHIJ&hostname=h HTTP/1.0\r\n",
         "GET /dns?password=********&hostname=h HTTP/1.0\r\n"},
        {"shorter than eight", "pw", "GET /dns?password=pw&hostname=h HTTP/1.0\r\n",
         "GET /dns?password=********&hostname=h HTTP/1.0\r\n"},
        // Only the value of the key is masked, even where the same text
        // stands elsewhere in the line.
        {"one byte", "p", "GET /dns?username=p&password=p&hostname=p HTTP/1.0\r\n",
         "GET /dns?username=p&password=********&hostname=p HTTP/1.0\r\n"},
        {"the same as another value", "alice",
         "GET /dns?username=alice&password=alice HTTP/1.0\r\n",
         "GET /dns?username=alice&password=******** HTTP/1.0\r\n"},
        {"a prefix of the key", "pass",
         "GET /dns?username=password&password=pass HTTP/1.0\r\n",
         "GET /dns?username=password&password=******** HTTP/1.0\r\n"},
        {"another value is left alone", "secret",
         "GET /dns?username=u&password=public&hostname=h HTTP/1.0\r\n",
         "GET /dns?username=u&password=public&hostname=h HTTP/1.0\r\n"},
        {"no password in the line", "", "GET /dns?username=u&hostname=h HTTP/1.0\r\n",
         "GET /dns?username=u&hostname=h HTTP/1.0\r\n"},
        {"an empty password", "", "GET /dns?password=&hostname=h HTTP/1.0\r\n",
         "GET /dns?password=&hostname=h HTTP/1.0\r\n"},
    };
    // clang-format on
    for (const MaskCase &c : cases) {
        SCOPED_TRACE(c.name);
        copy_text(settings.password, sizeof settings.password, c.password);
        char out[512];
        std::memset(out, '#', sizeof out);
        mask_request_line(c.text.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), c.shown);
    }

    // A buffer too small for the line: cut, and terminated inside it.
    copy_text(settings.password, sizeof settings.password, "secret");
    char small[24];
    std::memset(small, '#', sizeof small);
    mask_request_line("GET /dns?password=secret HTTP/1.0", small, 20);
    EXPECT_EQ(std::string(small), "GET /dns?password=*");
    EXPECT_EQ(std::string(small + 20, 4), "####");
    settings.password[0] = '\0';
}

} // namespace
