// parse_update_result on arbitrary text. The first byte says whether a group
// is set (which changes the code-13 wording); the rest, NUL-terminated, is
// the text. The user name and the address are set to their longest, so that
// every record is as long as it can get.
#include "fuzz_support.h"
#include "stamp.h"

#include "log/log.h"
#include "log/text.h"
#include "protocol/protocol.h"
#include "settings/settings.h"

#include <cstdint>
#include <vector>

static char log_buf[16384];

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silence_console();
    log_file = ::fmemopen(log_buf, sizeof log_buf, "w");
    if (log_file == nullptr) {
        std::perror("velka fuzz: log buffer");
        std::exit(1);
    }
    std::memset(settings.username, 'u', SETTING_VALUE_MAX);
    std::memset(settings.ipstring, '9', sizeof settings.ipstring - 1);
    settings.verbose = 0;
    log_set_verbose(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    copy_text(settings.group, sizeof settings.group, (data[0] & 1) ? "grp" : "");
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');

    std::rewind(log_file);
    int outcome = parse_update_result(text.data());
    std::fflush(log_file);
    long written = std::ftell(log_file);

    FUZZ_CHECK(outcome == OUTCOME_OK || outcome == OUTCOME_RETRY || outcome == OUTCOME_THROTTLED ||
               outcome == OUTCOME_FATAL);

    // Zero to two whole records, none of them cut.
    FUZZ_CHECK(written >= 0 && written < static_cast<long>(sizeof log_buf));
    std::string log(log_buf, static_cast<size_t>(written));
    int records = 0;
    for (size_t at = 0; at < log.size(); records++) {
        size_t end = log.find('\n', at);
        FUZZ_CHECK(end != std::string::npos);
        std::string line = log.substr(at, end - at);
        FUZZ_CHECK(has_stamp(line) && line.size() - (LOG_STAMP_WIDTH + 1) <= 207);
        at = end + 1;
    }
    FUZZ_CHECK(records <= 2);

    bool any_graphic = false;
    for (const char *p = text.data(); *p; p++)
        any_graphic = any_graphic || is_graphic(static_cast<unsigned char>(*p));
    if (!any_graphic)
        FUZZ_CHECK(outcome == OUTCOME_RETRY && records == 0);
    else if (outcome == OUTCOME_RETRY)
        FUZZ_CHECK(records == 1 && log.find("*** ERROR - No result code from Velka for host \"") ==
                                       LOG_STAMP_WIDTH + 1);
    else
        FUZZ_CHECK(records >= 1);
    return 0;
}
