#include "stamp.h"

#include "log/log.h"

#include <cstring>

// The number that the two characters at p spell, or -1 when they are not
// two digits; a space in place of the first digit when leading_space.
static int two_digits(const char *p, bool leading_space)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!digit(p[1]))
        return -1;
    if (leading_space && p[0] == ' ')
        return p[1] - '0';
    if (!digit(p[0]))
        return -1;
    return (p[0] - '0') * 10 + (p[1] - '0');
}

// True when the three characters at p are one of the names in list, a
// string of three-letter names.
static bool one_of(const char *p, const char *list)
{
    for (const char *name = list; *name != '\0'; name += 3)
        if (std::strncmp(p, name, 3) == 0)
            return true;
    return false;
}

bool has_stamp(const std::string &line)
{
    static_assert(LOG_STAMP_WIDTH == sizeof "Www Mmm dd hh:mm:ss yyyy" - 1);
    if (line.size() < LOG_STAMP_WIDTH + 1)
        return false;
    const char *s = line.c_str();
    // 0   4   8  11 14 17 20   24
    // Www Mmm dd hh:mm:ss yyyy_
    if (!one_of(s, "SunMonTueWedThuFriSat") || s[3] != ' ' ||
        !one_of(s + 4, "JanFebMarAprMayJunJulAugSepOctNovDec") || s[7] != ' ' ||
        s[10] != ' ' || s[13] != ':' || s[16] != ':' || s[19] != ' ' || s[24] != ' ')
        return false;
    int day = two_digits(s + 8, true);
    int hour = two_digits(s + 11, false);
    int minute = two_digits(s + 14, false);
    int second = two_digits(s + 17, false);
    // A leap second shows as 60.
    if (day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 60)
        return false;
    return two_digits(s + 20, false) >= 0 && two_digits(s + 22, false) >= 0;
}
