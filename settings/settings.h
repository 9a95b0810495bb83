// The settings record, filled once at start-up from VELKA.INI, and the run
// flag that start-up raises with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct Settings {
    char username[256];
    char password[256];
    char hostname[256];
    char group[256];
    char ipstring[32];
    char offline[8]; // empty, "YES" or "NO"
    int32_t period;  // hours between updates
    int32_t verbose;
};

extern Settings settings;

// How many lines the settings dump has, which read_settings writes straight
// into the log at VERBOSE 2 and above: a heading, then a line for each
// setting, as its table in settings.cpp holds them.
size_t settings_dump_lines();

// The longest user name, password, host name or group the service takes:
// read_settings refuses a longer one rather than send it cut.
inline constexpr size_t SETTING_VALUE_MAX = 127;

// 1 while the agent runs: raised by read_settings; cleared by the update
// cycle when it ends (a fatal result, or a success with a PERIOD below 1)
// and by break_handler just before it ends the process. The update cycle
// and the Monitor Thread run while it is set. The settings reader tests it
// before each line, the chunked body's reader before each chunk and the
// reader of a body that ends at the close before each line, and each stops
// once it is cleared; the header and counted-body readers do not test it.
// In the agent only break_handler can clear it while a reader runs, and the
// process ends right after. It lives here, below them all, so that each of
// them reads it downward.
extern std::atomic<int> running;

// Sets running to 1 and clears the settings (PERIOD 6, VERBOSE 0), then
// reads and checks VELKA.INI. 1 when the settings are usable, 0 (after a
// level-0 record) when they are not.
int read_settings();

// Splits one line into its upper-cased, normalised key and its normalised
// value. 0 for a null argument or a size below 1, else 1.
int parse_setting_line(const char *line, char *key, size_t key_size, char *value,
                       size_t value_size);
