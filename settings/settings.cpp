// VELKA.INI: "key: value" lines, ";" starts a comment. Keys are upper-cased,
// white space around keys and values is dropped and runs of it inside them
// count as one space.
#include "settings/settings.h"

#include "log/log.h"
#include "log/text.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

Settings settings;
std::atomic<int> running{1};

// The length of the IP value as VELKA.INI gave it, before it was cut to its
// field: a longer one is refused rather than sent cut.
static size_t ip_length = 0;

namespace
{
enum : unsigned char { SEEK_KEY, IN_KEY, KEY_GAP, SEEK_VALUE, IN_VALUE, VALUE_GAP };
}

static void append(char *buf, size_t size, size_t *pos, unsigned char c)
{
    append_text(buf, size, pos, reinterpret_cast<const char *>(&c), 1);
}

int parse_setting_line(const char *line, char *key, size_t key_size, char *value, size_t value_size)
{
    if (line == nullptr || key == nullptr || value == nullptr || key_size < 1 || value_size < 1)
        return 0;
    std::memset(key, 0, key_size);
    std::memset(value, 0, value_size);

    unsigned char state = SEEK_KEY;
    size_t kpos = 0, vpos = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(line); *p; p++) {
        unsigned char c = *p;
        if (c == ';')
            break;
        bool graphic = is_graphic(c);
        switch (state) {
        case SEEK_KEY:
        case IN_KEY:
        case KEY_GAP:
            if (c == ':') {
                state = SEEK_VALUE;
            } else if (graphic) {
                if (state == KEY_GAP)
                    append(key, key_size, &kpos, ' ');
                append(key, key_size, &kpos, to_upper(c));
                state = IN_KEY;
            } else if (state == IN_KEY) {
                state = KEY_GAP;
            }
            break;
        case SEEK_VALUE:
        case IN_VALUE:
        case VALUE_GAP:
            if (graphic) {
                if (state == VALUE_GAP)
                    append(value, value_size, &vpos, ' ');
                append(value, value_size, &vpos, c);
                state = IN_VALUE;
            } else if (state == IN_VALUE) {
                state = VALUE_GAP;
            }
            break;
        }
    }
    return 1;
}

static void store_setting(const char *key, const char *value)
{
    if (std::strcmp(key, "USERNAME") == 0) {
        copy_text(settings.username, sizeof settings.username, value);
    } else if (std::strcmp(key, "PASSWORD") == 0) {
        copy_text(settings.password, sizeof settings.password, value);
    } else if (std::strcmp(key, "HOSTNAME") == 0) {
        copy_text(settings.hostname, sizeof settings.hostname, value);
    } else if (std::strcmp(key, "GROUP") == 0) {
        copy_text(settings.group, sizeof settings.group, value);
    } else if (std::strcmp(key, "IP") == 0) {
        copy_text(settings.ipstring, sizeof settings.ipstring, value);
        ip_length = std::strlen(value);
    } else if (std::strcmp(key, "OFFLINE") == 0) {
        copy_text(settings.offline, sizeof settings.offline, value);
        for (char *c = settings.offline; *c; c++)
            *c = static_cast<char>(to_upper(static_cast<unsigned char>(*c)));
        if (std::strcmp(settings.offline, "YES") != 0)
            copy_text(settings.offline, sizeof settings.offline, "NO");
    } else if (std::strcmp(key, "PERIOD") == 0) {
        settings.period = decimal_value(value);
    } else if (std::strcmp(key, "VERBOSE") == 0) {
        settings.verbose = decimal_value(value);
        log_set_verbose(settings.verbose);
    }
}

static void reset_settings()
{
    running.store(1);
    std::memset(settings.ipstring, 0, sizeof settings.ipstring);
    ip_length = 0;
    settings.period = 6;
    std::memset(settings.username, 0, sizeof settings.username);
    std::memset(settings.password, 0, sizeof settings.password);
    std::memset(settings.hostname, 0, sizeof settings.hostname);
    std::memset(settings.group, 0, sizeof settings.group);
    std::memset(settings.offline, 0, sizeof settings.offline);
    settings.verbose = 0;
    log_set_verbose(0);
}

// The settings dump, a line each in the order they are written: the line's
// format and the field it shows, a text or a number. The heading shows
// neither; the password's line shows the asterisks, whatever the password.
static const struct {
    const char *format;
    const char *text;
    const int32_t *number;
} SETTINGS_DUMP[] = {
    {"Parsed VELKA.INI Contents:\n", nullptr, nullptr},
    {"   Username: %s\n", settings.username, nullptr},
    {"   Password: %s\n", "********", nullptr},
    {"   Hostname: %s\n", settings.hostname, nullptr},
    {"   Group: %s\n", settings.group, nullptr},
    {"   IP: %s\n", settings.ipstring, nullptr},
    {"   Offline: %s\n", settings.offline, nullptr},
    {"   Period: %d hours\n", nullptr, &settings.period},
    {"   Verbose: %d\n", nullptr, &settings.verbose},
};

size_t settings_dump_lines()
{
    return std::size(SETTINGS_DUMP);
}

static void dump_settings()
{
    for (const auto &line : SETTINGS_DUMP) {
        if (line.number != nullptr)
            log_raw(line.format, *line.number);
        else
            log_raw(line.format, line.text);
    }
}

// The pieces VELKA.INI is read in: a longer line goes on as the next piece.
static constexpr size_t SETTINGS_PIECE_SIZE = 256;

int read_settings()
{
    reset_settings();

    // fopen opens a directory for reading on Linux, and every read of it
    // then fails: that is a settings file that cannot be opened, too.
    FILE *f = nullptr;
    int err = EISDIR;
    if (!plat::is_directory("VELKA.INI")) {
        f = std::fopen("VELKA.INI", "r");
        err = errno;
    }
    if (f == nullptr) {
        // Only a file that is not there is "not found": one that the agent
        // may not read, a link to itself, a directory, need another remedy.
        if (err == ENOENT) {
            log_event(0, "*** ERROR - \"VELKA.INI\" file not found.");
        } else {
            char why[LOG_RECORD_SIZE];
            plat::error_text(err, why, sizeof why);
            log_eventf(0, "*** ERROR %d opening \"VELKA.INI\": %s.", err, why);
        }
        return 0;
    }
    // A line is read in pieces of at most SETTINGS_PIECE_SIZE - 1 bytes. The
    // value buffer takes all that a piece can hold, so that a value too long
    // for the service is seen whole and refused below.
    char line[SETTINGS_PIECE_SIZE], key[64], value[SETTINGS_PIECE_SIZE];
    while (running.load() == 1) {
        std::memset(line, 0, sizeof line);
        if (std::fgets(line, sizeof line, f) == nullptr)
            break;
        parse_setting_line(line, key, sizeof key, value, sizeof value);
        if (value[0] == '\0')
            continue;
        store_setting(key, value);
    }
    std::fclose(f);

    dump_settings();

    if (settings.username[0] == '\0') {
        log_event(0, "*** ERROR - No \"username\" in \"VELKA.INI\" file.");
        return 0;
    }
    if (settings.password[0] == '\0') {
        log_event(0, "*** ERROR - No \"password\" in \"VELKA.INI\" file.");
        return 0;
    }
    if (settings.hostname[0] == '\0' && settings.group[0] == '\0') {
        log_event(0, "*** ERROR - No \"hostname\" in \"VELKA.INI\" file.");
        return 0;
    }
    // Sent cut, a value would be a wrong one: a cut password, for one, reads
    // as an incorrect password, which stops the agent for good.
    const struct {
        const char *key;
        size_t length;
        size_t limit;
    } lengths[] = {
        {"USERNAME", std::strlen(settings.username), SETTING_VALUE_MAX},
        {"PASSWORD", std::strlen(settings.password), SETTING_VALUE_MAX},
        {"HOSTNAME", std::strlen(settings.hostname), SETTING_VALUE_MAX},
        {"GROUP", std::strlen(settings.group), SETTING_VALUE_MAX},
        {"IP", ip_length, sizeof settings.ipstring - 1},
    };
    for (const auto &l : lengths) {
        if (l.length > l.limit) {
            log_eventf(0, "*** ERROR - %s in \"VELKA.INI\" is longer than %d characters.", l.key,
                       static_cast<int>(l.limit));
            return 0;
        }
    }
    return 1;
}
