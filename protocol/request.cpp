// The update request target: "/dns" and a query of the set fields, in a
// fixed order, each value percent-encoded so that a space, "&", "=", "%" or
// "+" reaches the service as it stands in VELKA.INI.
#include "protocol/protocol.h"

#include <cstring>

size_t percent_encode(const char *value, char *out, size_t size)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 < size)
            out[n] = c;
        n++;
    };
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; p++) {
        unsigned char c = *p;
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            put(static_cast<char>(c));
        } else {
            put('%');
            put(hex[c >> 4]);
            put(hex[c & 0x0F]);
        }
    }
    if (size > 0)
        out[n < size ? n : size - 1] = '\0';
    return n;
}

int build_request_path(const Settings &s, char target[256])
{
    struct Param {
        const char *name;
        const char *value;
    };
    const Param params[] = {
        {"username=", s.username}, {"password=", s.password}, {"hostname=", s.hostname},
        {"group=", s.group},       {"ipstring=", s.ipstring}, {"offline=", s.offline},
    };

    // Past the buffer's end only the length is counted, so a caller can tell
    // a target that does not fit from one that does.
    std::memset(target, 0, 256);
    size_t len = 0;
    auto put = [&](const char *text) {
        for (; *text; text++, len++)
            if (len < 255)
                target[len] = *text;
    };
    put("/dns");
    char separator[2] = {'?', '\0'};
    for (const Param &p : params) {
        if (!is_graphic(static_cast<unsigned char>(p.value[0])))
            continue;
        char encoded[3 * 256];
        percent_encode(p.value, encoded, sizeof encoded);
        put(separator);
        put(p.name);
        put(encoded);
        separator[0] = '&';
    }
    return static_cast<int>(len);
}
