// The settings record, filled once at start-up from VELKA.INI.
#pragma once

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

// Resets the shared state, reads and checks VELKA.INI. 1 when the settings
// are usable, 0 (after a level-0 record) when they are not.
int read_settings();

// Splits one line into its upper-cased, normalised key and its normalised
// value. 0 for a null argument or a size below 1, else 1.
int parse_setting_line(const char *line, char *key, size_t key_size, char *value,
                       size_t value_size);

// A decimal number read the way atoi reads one: white space, an optional
// sign, digits up to the first other byte; 0 without digits; beyond the
// 32-bit range the nearest limit.
int32_t decimal_value(const char *text);

// A byte 0x21-0x7E, whatever the locale.
inline bool is_graphic(unsigned char c)
{
    return c >= 0x21 && c <= 0x7E;
}
