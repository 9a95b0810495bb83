// The update request target: "/dns" and a query of the set fields, in a
// fixed order, each value percent-encoded so that a space, "&", "=", "%" or
// "+" reaches the service as it stands in VELKA.INI.
#include "protocol/protocol.h"

#include "log/log.h"
#include "log/text.h"
#include "net/url.h"

#include <cstring>

int build_request_path(const Settings &s, char target[TARGET_SIZE])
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
    std::memset(target, 0, TARGET_SIZE);
    size_t len = 0;
    auto put = [&](const char *text) {
        append_text(target, TARGET_SIZE, &len, text, std::strlen(text));
    };
    put("/dns");
    char separator[2] = {'?', '\0'};
    for (const Param &p : params) {
        if (!is_graphic(static_cast<unsigned char>(p.value[0])))
            continue;
        // Room for the encoding of the longest field.
        char encoded[PERCENT_ENCODED_MAX * sizeof Settings::username];
        percent_encode(p.value, encoded, sizeof encoded);
        put(separator);
        put(p.name);
        put(encoded);
        separator[0] = '&';
    }
    return static_cast<int>(len);
}

int check_request_length(const Settings &s)
{
    char target[TARGET_SIZE];
    if (build_request_path(s, target) <= TARGET_MAX)
        return 1;
    log_event(0, "*** ERROR - Settings in \"VELKA.INI\" make the update request too long.");
    return 0;
}
