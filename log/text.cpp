// The text helpers: bounded copies, ASCII case and the number scanners.
#include "log/text.h"

#include <climits>
#include <cstring>

// Copies, compares and scans NUL-terminated text without keeping state between calls. Both number
// scanners begin with skip_space_and_sign, gather digits in a 64-bit value held at a limit, and
// apply the sign last.
void copy_text(char *dst, size_t size, const char *src)
{
    // The clearing supplies the terminating NUL; size must be at least 1 and src must lie outside
    // dst.
    std::memset(dst, 0, size);
    std::memcpy(dst, src, strnlen(src, size - 1));
}

unsigned char to_upper(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

unsigned char to_lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool has_prefix_folded(const char *text, const char *prefix)
{
    // A text shorter than prefix fails at its NUL, before anything past it is read.
    for (; *prefix; text++, prefix++)
        if (to_lower(static_cast<unsigned char>(*text)) != static_cast<unsigned char>(*prefix))
            return false;
    return true;
}

// The start of a number as the C library's scanners find it: white space
// skipped, then an optional sign.
static const unsigned char *skip_space_and_sign(const char *text, bool *negative)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    *negative = false;
    if (*p == '+' || *p == '-')
        *negative = *p++ == '-';
    return p;
}

int32_t decimal_value(const char *text)
{
    bool negative;
    const unsigned char *p = skip_space_and_sign(text, &negative);
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        // The cap is one above INT32_MAX so that -2147483648 stays reachable, and further digits
        // cannot overflow v.
        if (v > 1LL + INT32_MAX)
            v = 1LL + INT32_MAX;
    }
    if (negative)
        v = -v;
    if (v > INT32_MAX)
        v = INT32_MAX;
    return static_cast<int32_t>(v);
}

int hex_value(const char *text)
{
    bool negative;
    const unsigned char *p = skip_space_and_sign(text, &negative);
    // Without a digit after the x, only the 0 is read.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_digit(p[2]) >= 0)
        p += 2;
    unsigned long long v = 0;
    for (; hex_digit(*p) >= 0; p++) {
        v = v * 16 + static_cast<unsigned>(hex_digit(*p));
        if (v > 0xFFFFFFFFull)
            v = 0xFFFFFFFFull;
    }
    auto u = static_cast<uint32_t>(v);
    // Unsigned negation wraps: "-1" gives FFFFFFFF, returned as -1.
    if (negative)
        u = 0u - u;
    return static_cast<int>(u);
}
