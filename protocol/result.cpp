// The service's answer: a host or group name, a colon and a decimal result
// code. The first such result in the text is turned into its messages and an
// outcome; the rest of the text is not looked at.
#include "protocol/protocol.h"

#include "log/log.h"
#include "log/text.h"
#include "net/mask.h"
#include "velka_config.h"

#include <cstring>
#include <iterator>

namespace
{
enum : unsigned char { SEEK_HOST, IN_HOST, SEEK_COLON, SEEK_CODE, IN_CODE, AFTER_CODE };
}

// What a result's record names beside its text.
namespace
{
enum Names : unsigned char { NAMES_NOTHING, NAMES_HOST, NAMES_USERNAME, NAMES_IP, NAMES_CODE };
// The second record some results add: what the user should do.
enum Advice : unsigned char {
    NO_ADVICE,
    CORRECT_SETTINGS,
    CORRECT_SETTINGS_OR_OFFLINE,
    CONTACT_SUPPORT,
    CONTACT_MAKER,
    CHANGE_REDIRECT,
};
// Some results read differently for a group than for a host.
enum For : unsigned char { FOR_ANY, FOR_GROUP, FOR_HOST };
} // namespace

// The result codes: the first row whose code (and, where it matters,
// whether a group is set) matches. Any other code is answered by the last
// row.
static const struct {
    int code;
    For applies;
    Names names;
    const char *record;
    Advice advice;
    UpdateOutcome outcome;
} RESULTS[] = {
    {0, FOR_ANY, NAMES_HOST, "IP address for host \"%s\" is current; no update performed.",
     NO_ADVICE, OUTCOME_OK},
    {1, FOR_ANY, NAMES_HOST, "IP address for host \"%s\" updated.", NO_ADVICE, OUTCOME_OK},
    {2, FOR_ANY, NAMES_HOST, "*** ERROR - Host name \"%s\" does not exist.", CORRECT_SETTINGS,
     OUTCOME_FATAL},
    {3, FOR_ANY, NAMES_USERNAME, "*** ERROR - Incorrect password for \"%s\".", CORRECT_SETTINGS,
     OUTCOME_FATAL},
    {4, FOR_ANY, NAMES_USERNAME, "*** ERROR - Unknown user name, \"%s\".", CORRECT_SETTINGS,
     OUTCOME_FATAL},
    {5, FOR_ANY, NAMES_NOTHING,
     "** WARNING - Too many updates sent; updates will resume in one hour.", NO_ADVICE,
     OUTCOME_THROTTLED},
    {6, FOR_ANY, NAMES_USERNAME,
     "*** ERROR - Account \"%s\" disabled due to violation of terms of service.",
     CONTACT_SUPPORT, OUTCOME_FATAL},
    {7, FOR_ANY, NAMES_IP, "*** ERROR - Invalid IP address, \"%s\", specified.", CORRECT_SETTINGS,
     OUTCOME_FATAL},
    {8, FOR_ANY, NAMES_HOST, "*** ERROR - Host name \"%s\" locked or disabled.", CONTACT_SUPPORT,
     OUTCOME_FATAL},
    {9, FOR_ANY, NAMES_HOST,
     "*** WARNING - Host name \"%s\" is configured as a web redirect; no update performed.",
     CHANGE_REDIRECT, OUTCOME_FATAL},
    {10, FOR_ANY, NAMES_HOST, "*** ERROR - Specified group, \"%s\", does not exist.",
     CORRECT_SETTINGS, OUTCOME_FATAL},
    {11, FOR_ANY, NAMES_HOST, "IP address for group \"%s\" updated.", NO_ADVICE, OUTCOME_OK},
    {12, FOR_ANY, NAMES_HOST, "IP address for group \"%s\" is current; no update performed.",
     NO_ADVICE, OUTCOME_OK},
    {13, FOR_GROUP, NAMES_HOST,
     "*** ERROR - Update client support not available for group \"%s\".", CORRECT_SETTINGS,
     OUTCOME_FATAL},
    {13, FOR_HOST, NAMES_HOST, "*** ERROR - Update client support not available for host \"%s\".",
     CORRECT_SETTINGS, OUTCOME_FATAL},
    {14, FOR_ANY, NAMES_HOST,
     "*** ERROR - Specified host name, \"%s\", does not have offline settings configured.",
     CORRECT_SETTINGS_OR_OFFLINE, OUTCOME_FATAL},
    {99, FOR_ANY, NAMES_NOTHING, "*** ERROR - Update client disabled.", CONTACT_MAKER,
     OUTCOME_FATAL},
    {100, FOR_ANY, NAMES_NOTHING, "*** ERROR - Required parameter(s) missing.", CORRECT_SETTINGS,
     OUTCOME_FATAL},
    {-1, FOR_ANY, NAMES_CODE, "*** ERROR %d - Contact Tessaly for Velka client update.", NO_ADVICE,
     OUTCOME_FATAL},
};

// The advice records, by Advice; the contact texts fill their "%s".
static const struct {
    const char *record;
    const char *first;
    const char *second;
} ADVICE[] = {
    {nullptr, nullptr, nullptr},
    {"*** ERROR - Please correct the \"VELKA.INI\" file and restart the program.", nullptr,
     nullptr},
    {"*** ERROR - Please correct the \"VELKA.INI\" file or the settings and restart the program.",
     nullptr, nullptr},
    {"*** ERROR - Please contact Velka Support at \"%s\".", SUPPORT_URL, nullptr},
    {"*** ERROR - Please contact Tessaly at %s or \"%s\".", MAKER_PHONE, MAKER_EMAIL},
    {"*** WARNING - Please change the host name or its redirect status then restart the program.",
     nullptr, nullptr},
};

static UpdateOutcome interpret_code(int code, const char *host)
{
    bool group = is_graphic(static_cast<unsigned char>(settings.group[0]));
    const auto *row = std::begin(RESULTS);
    for (; row->code != -1; row++) {
        bool applies = row->applies == FOR_ANY || (row->applies == FOR_GROUP) == group;
        if (row->code == code && applies)
            break;
    }
    switch (row->names) {
    case NAMES_NOTHING:
        log_event(0, row->record);
        break;
    case NAMES_HOST:
        log_eventf(0, row->record, host);
        break;
    case NAMES_USERNAME:
        log_eventf(0, row->record, settings.username);
        break;
    case NAMES_IP:
        log_eventf(0, row->record, settings.ipstring);
        break;
    case NAMES_CODE:
        log_eventf(0, row->record, code);
        break;
    }
    const auto &advice = ADVICE[row->advice];
    if (advice.record != nullptr)
        log_eventf(0, advice.record, advice.first, advice.second);
    return row->outcome;
}

// Where the first result of a text lies: its host part, kept as where it
// begins in the text and how long it runs, and the digits of its code (the
// first seven); state tells how far the scan got.
struct ResultScan {
    const char *host;
    size_t hlen;
    char digits[8];
    size_t dlen;
    unsigned char state;
};

// The scan keeps its state in locals and fills *r once at the end: the
// digits are bytes, and a byte written through r could be any of r's
// fields, so a scan through r would reload them all at every byte.
static void scan_result(const char *text, ResultScan *r)
{
    const char *host = text;
    size_t hlen = 0, dlen = 0;
    char digits[sizeof r->digits] = {};
    unsigned char state = SEEK_HOST;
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
            if (colon)
                state = SEEK_CODE;
            else if (graphic)
                hlen++;
            else
                state = SEEK_COLON;
            break;
        case SEEK_COLON:
            if (colon)
                state = SEEK_CODE;
            break;
        case SEEK_CODE:
            if (digit) {
                digits[0] = static_cast<char>(c);
                dlen = 1;
                state = IN_CODE;
            }
            break;
        case IN_CODE:
            if (!digit)
                state = AFTER_CODE;
            else if (dlen < sizeof digits - 1)
                digits[dlen++] = static_cast<char>(c);
            break;
        }
    }
    r->host = host;
    r->hlen = hlen;
    std::memcpy(r->digits, digits, sizeof digits);
    r->dlen = dlen;
    r->state = state;
}

UpdateOutcome parse_update_result(const char *text)
{
    ResultScan r;
    scan_result(text, &r);
    if (r.state == SEEK_HOST)
        return OUTCOME_RETRY;
    // The host part may echo the password, which must be masked before the
    // host part is cut to its 127 characters, or a password across the cut
    // would show; and within the whole text, since an echo of a password
    // with a space or a colon in it runs on past the host part.
    char shown[HOST_PART_MAX + 1];
    size_t from = static_cast<size_t>(r.host - text);
    mask_received_part(text, std::strlen(text), from, r.hlen, shown, sizeof shown);
    if (r.state != IN_CODE && r.state != AFTER_CODE) {
        log_eventf(0, "*** ERROR - No result code from Velka for host \"%s\".", shown);
        return OUTCOME_RETRY;
    }
    int code = 0;
    for (size_t i = 0; i < r.dlen; i++)
        code = code * 10 + (r.digits[i] - '0');
    return interpret_code(code, shown);
}
