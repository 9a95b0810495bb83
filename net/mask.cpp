// The password kept out of what is logged. The request line is masked where
// the agent itself put the password; received text is masked wherever a
// server echoes it, as it was sent or percent-encoded, since a redirect, an
// error page or a captive portal may well copy the request into its reply.
#include "net/net.h"

#include "log/text.h"
#include "settings/settings.h"

#include <cstring>

static const char STARS[] = "********";

// The length of the password's occurrence at the start of text (len bytes),
// or 0. It occurs as it stands, or with any of its bytes written as "%XX".
static size_t occurrence(const unsigned char *text, size_t len, const unsigned char *pw,
                         size_t pwlen)
{
    if (pwlen <= len && std::memcmp(text, pw, pwlen) == 0)
        return pwlen;
    size_t j = 0;
    for (size_t k = 0; k < pwlen; k++) {
        if (j >= len)
            return 0;
        unsigned char c = text[j];
        size_t step = 1;
        if (c == '%' && j + 2 < len && hex_digit(text[j + 1]) >= 0 && hex_digit(text[j + 2]) >= 0) {
            c = static_cast<unsigned char>(hex_digit(text[j + 1]) * 16 + hex_digit(text[j + 2]));
            step = 3;
        }
        if (c != pw[k])
            return 0;
        j += step;
    }
    return j;
}

size_t mask_received(const char *bytes, size_t len, char *out, size_t size)
{
    const auto *text = reinterpret_cast<const unsigned char *>(bytes);
    const auto *pw = reinterpret_cast<const unsigned char *>(settings.password);
    size_t pwlen = std::strlen(settings.password);

    size_t n = 0;
    for (size_t i = 0; i < len;) {
        size_t hit = pwlen > 0 ? occurrence(text + i, len - i, pw, pwlen) : 0;
        if (hit > 0) {
            append_text(out, size, &n, STARS, sizeof STARS - 1);
            i += hit;
        } else {
            append_text(out, size, &n, bytes + i, 1);
            i++;
        }
    }
    end_text(out, size, n);
    return n;
}

void mask_request_line(const char *line, char *out, size_t size)
{
    static const char key[] = "password=";
    char encoded[3 * 256];
    size_t elen = percent_encode(settings.password, encoded, sizeof encoded);

    size_t n = 0;
    const char *p = line;
    while (*p) {
        const char *hit = std::strstr(p, key);
        if (hit == nullptr || elen == 0) {
            append_text(out, size, &n, p, std::strlen(p));
            break;
        }
        const char *after = hit + sizeof key - 1;
        append_text(out, size, &n, p, static_cast<size_t>(after - p));
        if (std::strncmp(after, encoded, elen) == 0) {
            append_text(out, size, &n, STARS, sizeof STARS - 1);
            after += elen;
        }
        p = after;
    }
    end_text(out, size, n);
}
