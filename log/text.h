// The text helpers every module uses: bounded copies into fixed buffers,
// ASCII case, the byte classes, and numbers read the way the C library's
// scanners read them. They sit at the bottom beside the log, so that any
// module may use them without reaching upward.
#pragma once

#include <cstddef>
#include <cstdint>

// Clears all size bytes of dst and copies at most size - 1 bytes of src.
void copy_text(char *dst, size_t size, const char *src);
// Appends n bytes to out (size bytes) at *len, as many as fit beside the
// terminating NUL, and counts all of them in *len: a caller can tell a text
// that did not fit from one that did. out is not terminated here. Inline:
// the mask appends a byte at a time.
inline void append_text(char *out, size_t size, size_t *len, const char *from, size_t n)
{
    for (size_t i = 0; i < n; i++, (*len)++)
        if (*len + 1 < size)
            out[*len] = from[i];
}
// Terminates a text built by append_text at its length or, when it did not
// fit, at the last byte of out.
inline void end_text(char *out, size_t size, size_t len)
{
    if (size > 0)
        out[len < size ? len : size - 1] = '\0';
}

// A byte 0x21-0x7E, whatever the locale.
inline bool is_graphic(unsigned char c)
{
    return c >= 0x21 && c <= 0x7E;
}
// ASCII letters folded; every other byte stays as it is, whatever the locale.
unsigned char to_upper(unsigned char c);
unsigned char to_lower(unsigned char c);
// True when text begins with prefix, ASCII letters of either case alike.
// prefix is written in lower case.
bool has_prefix_folded(const char *text, const char *prefix);

// A decimal number read the way atoi reads one: white space, an optional
// sign, digits up to the first other byte; 0 without digits; beyond the
// 32-bit range the nearest limit.
int32_t decimal_value(const char *text);
// The value of a hexadecimal digit of either case, or -1.
inline int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
// A hexadecimal number read the way "%x" reads one into an int: white
// space, a sign, an optional "0x", digits; the 32 bits taken as signed, so
// FFFFFFFF reads as -1. Numbers beyond 32 bits read as FFFFFFFF.
int hex_value(const char *text);
