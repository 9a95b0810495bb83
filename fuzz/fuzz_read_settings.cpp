// read_settings on arbitrary file bytes: the input is written to VELKA.INI in
// a private working directory and read back into the settings record, with
// the log in a file of that directory.
#include "fuzz_support.h"
#include "stamp.h"

#include "log/log.h"
#include "log/text.h"
#include "protocol/protocol.h"
#include "settings/settings.h"

#include <cstdint>

static int log_fd = -1;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silence_console();
    enter_private_dir();
    log_fd = open_private_log();
    return 0;
}

// A text field: terminated inside its buffer and cleared after the text,
// empty or beginning with a graphic byte, its words parted by single spaces.
static void check_text(const char *field, size_t size)
{
    size_t len = strnlen(field, size);
    FUZZ_CHECK(len < size);
    for (size_t i = len; i < size; i++)
        FUZZ_CHECK(field[i] == '\0');
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        FUZZ_CHECK(is_graphic(c) || (c == ' ' && i > 0 && field[i - 1] != ' '));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *ini = std::fopen("VELKA.INI", "wb");
    FUZZ_CHECK(ini != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, ini) == size);
    FUZZ_CHECK(std::fclose(ini) == 0);
    FUZZ_CHECK(::ftruncate(log_fd, 0) == 0);

    // As start-up reads them: the file, then whether the request fits.
    int rc = read_settings();
    FUZZ_CHECK(rc == 0 || rc == 1);
    if (rc == 1)
        rc = check_request_length(settings);

    FUZZ_CHECK(rc == 0 || rc == 1);
    FUZZ_CHECK(running.load() == 1);
    check_text(settings.username, sizeof settings.username);
    check_text(settings.password, sizeof settings.password);
    check_text(settings.hostname, sizeof settings.hostname);
    check_text(settings.group, sizeof settings.group);
    check_text(settings.ipstring, sizeof settings.ipstring);
    check_text(settings.offline, sizeof settings.offline);
    FUZZ_CHECK(std::strcmp(settings.offline, "") == 0 ||
               std::strcmp(settings.offline, "YES") == 0 ||
               std::strcmp(settings.offline, "NO") == 0);

    bool complete =
        settings.username[0] && settings.password[0] && (settings.hostname[0] || settings.group[0]);
    // A value longer than the service takes is refused: SETTING_VALUE_MAX
    // characters, 31 for the address, which is kept cut to its field.
    bool too_long = std::strlen(settings.username) > SETTING_VALUE_MAX ||
                    std::strlen(settings.password) > SETTING_VALUE_MAX ||
                    std::strlen(settings.hostname) > SETTING_VALUE_MAX ||
                    std::strlen(settings.group) > SETTING_VALUE_MAX;
    if (rc == 1)
        FUZZ_CHECK(complete && !too_long);

    // The log: the settings dump at VERBOSE 2 and above, its password line
    // the asterisks whatever the password; then at most the one check record.
    std::string log = read_from(log_fd, 0);
    int verbose = settings.verbose;
    if (rc == 0 && complete && !too_long) {
        // Refused all the same: the request would be too long, or the
        // address was, and says so (it is kept cut to its 31 characters).
        char target[TARGET_SIZE];
        bool long_ip =
            std::strlen(settings.ipstring) == sizeof settings.ipstring - 1 &&
            (verbose < 0 ||
             log.find("*** ERROR - IP in \"VELKA.INI\" is longer than 31 characters.\n") !=
                 std::string::npos);
        FUZZ_CHECK(build_request_path(settings, target) > TARGET_MAX || long_ip);
    }
    size_t at = 0;
    if (verbose >= 2) {
        FUZZ_CHECK(log.compare(0, 27, "Parsed VELKA.INI Contents:\n") == 0);
        for (size_t i = 0; i < settings_dump_lines(); i++) {
            size_t end = log.find('\n', at);
            FUZZ_CHECK(end != std::string::npos);
            if (i == 2)
                FUZZ_CHECK(log.compare(at, end + 1 - at, "   Password: ********\n") == 0);
            at = end + 1;
        }
    }
    std::string rest = log.substr(at);
    if (rc == 1 || verbose < 0) {
        FUZZ_CHECK(rest.empty());
    } else {
        FUZZ_CHECK(has_stamp(rest) && rest.find('\n') == rest.size() - 1);
        FUZZ_CHECK(rest.find("*** ERROR - ") == LOG_STAMP_WIDTH + 1);
    }
    return 0;
}
