// The service's answer: a host or group name, a colon and a decimal result
// code. The first such result in the text is turned into its messages and an
// outcome; the rest of the text is not looked at.
#include "protocol/protocol.h"

#include "log/log.h"
#include "net/net.h"
#include "velka_config.h"

#include <cstdio>
#include <cstring>

namespace
{
enum : unsigned char { SEEK_HOST, IN_HOST, SEEK_COLON, SEEK_CODE, IN_CODE, AFTER_CODE };
}

static void advise_correct_settings()
{
    log_event(0, "*** ERROR - Please correct the \"VELKA.INI\" file and restart the program.");
}

static void advise_support()
{
    log_eventf(0, "*** ERROR - Please contact Velka Support at \"%s\".", SUPPORT_URL);
}

static void advise_maker()
{
    log_eventf(0, "*** ERROR - Please contact Tessaly at %s or \"%s\".", MAKER_PHONE, MAKER_EMAIL);
}

static UpdateOutcome interpret_code(int code, const char *host)
{
    switch (code) {
    case 0:
        log_eventf(0, "IP address for host \"%s\" is current; no update performed.", host);
        return OUTCOME_OK;
    case 1:
        log_eventf(0, "IP address for host \"%s\" updated.", host);
        return OUTCOME_OK;
    case 2:
        log_eventf(0, "*** ERROR - Host name \"%s\" does not exist.", host);
        advise_correct_settings();
        return OUTCOME_FATAL;
    case 3:
        log_eventf(0, "*** ERROR - Incorrect password for \"%s\".", settings.username);
        advise_correct_settings();
        return OUTCOME_FATAL;
    case 4:
        log_eventf(0, "*** ERROR - Unknown user name, \"%s\".", settings.username);
        advise_correct_settings();
        return OUTCOME_FATAL;
    case 5:
        log_event(0, "** WARNING - Too many updates sent; updates will resume in one hour.");
        return OUTCOME_THROTTLED;
    case 6:
        log_eventf(0, "*** ERROR - Account \"%s\" disabled due to violation of terms of service.",
                   settings.username);
        advise_support();
        return OUTCOME_FATAL;
    case 7:
        log_eventf(0, "*** ERROR - Invalid IP address, \"%s\", specified.", settings.ipstring);
        advise_correct_settings();
        return OUTCOME_FATAL;
    case 8:
        log_eventf(0, "*** ERROR - Host name \"%s\" locked or disabled.", host);
        advise_support();
        return OUTCOME_FATAL;
    case 9:
        log_eventf(0,
                   "*** WARNING - Host name \"%s\" is configured as a web redirect; "
                   "no update performed.",
                   host);
        log_event(0, "*** WARNING - Please change the host name or its redirect status then "
                     "restart the program.");
        return OUTCOME_FATAL;
    case 10:
        log_eventf(0, "*** ERROR - Specified group, \"%s\", does not exist.", host);
        advise_correct_settings();
        return OUTCOME_FATAL;
    case 11:
        log_eventf(0, "IP address for group \"%s\" updated.", host);
        return OUTCOME_OK;
    case 12:
        log_eventf(0, "IP address for group \"%s\" is current; no update performed.", host);
        return OUTCOME_OK;
    case 13:
        if (is_graphic(static_cast<unsigned char>(settings.group[0])))
            log_eventf(0, "*** ERROR - Update client support not available for group \"%s\".",
                       host);
        else
            log_eventf(0, "*** ERROR - Update client support not available for host \"%s\".", host);
        advise_correct_settings();
        return OUTCOME_FATAL;
    case 14:
        log_eventf(0,
                   "*** ERROR - Specified host name, \"%s\", does not have offline settings "
                   "configured.",
                   host);
        log_event(0, "*** ERROR - Please correct the \"VELKA.INI\" file or the settings and "
                     "restart the program.");
        return OUTCOME_FATAL;
    case 99:
        log_event(0, "*** ERROR - Update client disabled.");
        advise_maker();
        return OUTCOME_FATAL;
    case 100:
        log_event(0, "*** ERROR - Required parameter(s) missing.");
        advise_correct_settings();
        return OUTCOME_FATAL;
    default: {
        log_eventf(0, "*** ERROR %d - Contact Tessaly for Velka client update.", code);
        return OUTCOME_FATAL;
    }
    }
}

// The most of a host part that a record shows.
static constexpr size_t HOST_PART_MAX = 127;

UpdateOutcome parse_update_result(const char *text)
{
    // The host part is kept as where it begins in text and how long it runs:
    // it may echo the password, which must be masked before the host part is
    // cut to its 127 characters, or a password across the cut would show.
    const char *host = text;
    size_t hlen = 0;
    char digits[8];
    size_t dlen = 0;
    unsigned char state = SEEK_HOST;

    std::memset(digits, 0, sizeof digits);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
         *p && state != AFTER_CODE; p++) {
        unsigned char c = *p;
        bool colon = c == ':';
        bool digit = c >= '0' && c <= '9';
        bool graphic = is_graphic(c);
        switch (state) {
        case SEEK_HOST:
            if (colon) {
                hlen = 0;
                state = SEEK_CODE;
            } else if (graphic) {
                host = reinterpret_cast<const char *>(p);
                hlen = 1;
                state = IN_HOST;
            }
            break;
        case IN_HOST:
            if (colon) {
                state = SEEK_CODE;
            } else if (graphic) {
                hlen++;
            } else {
                state = SEEK_COLON;
            }
            break;
        case SEEK_COLON:
            if (colon)
                state = SEEK_CODE;
            break;
        case SEEK_CODE:
            if (digit) {
                std::memset(digits, 0, sizeof digits);
                digits[0] = static_cast<char>(c);
                dlen = 1;
                state = IN_CODE;
            }
            break;
        case IN_CODE:
            if (digit) {
                if (dlen < sizeof digits - 1)
                    digits[dlen++] = static_cast<char>(c);
            } else {
                state = AFTER_CODE;
            }
            break;
        }
    }

    if (state == SEEK_HOST)
        return OUTCOME_RETRY;
    char shown[HOST_PART_MAX + 1];
    mask_received(host, hlen, shown, sizeof shown);
    if (state != IN_CODE && state != AFTER_CODE) {
        log_eventf(0, "*** ERROR - No result code from Velka for host \"%s\".", shown);
        return OUTCOME_RETRY;
    }
    int code = 0;
    for (size_t i = 0; i < dlen; i++)
        code = code * 10 + (digits[i] - '0');
    return interpret_code(code, shown);
}
