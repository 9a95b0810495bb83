// The percent-encoding of a query value.
#include "net/url.h"

#include "log/text.h"

size_t percent_encode(const char *value, char *out, size_t size)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t n = 0;
    // Read as unsigned: where char is signed, a byte from 0x80 up would be negative, and c >> 4
    // would index before hex.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; p++) {
        unsigned char c = *p;
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            append_text(out, size, &n, reinterpret_cast<const char *>(p), 1);
        } else {
            // The high half comes first: a space, 0x20, gives hex[2] and hex[0], so "%20". The
            // array has no terminating zero, so its size goes along.
            const char escape[PERCENT_ENCODED_MAX] = {'%', hex[c >> 4], hex[c & 0x0F]};
            append_text(out, size, &n, escape, sizeof escape);
        }
    }
    end_text(out, size, n);
    return n;
}
