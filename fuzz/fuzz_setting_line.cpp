// parse_setting_line on arbitrary bytes. The first two bytes choose the key
// and value buffer sizes (read_settings' own 64 and 256, or 0-31 so that cuts
// and refusals are reached); the rest, up to its first NUL, is the line.
// The result is held against a plain model of the tokenizer: a semicolon
// ends the line; the key is the words before the first colon, upper-cased,
// the value the words after it, each joined by single spaces and cut to its
// buffer.
#include "fuzz_support.h"

#include "log/text.h"
#include "settings/settings.h"

#include <cstdint>
#include <vector>

static size_t pick_size(uint8_t b, size_t real)
{
    return (b & 0x80) ? real : (b & 0x1F);
}

static std::string words(const std::string &part, bool upper)
{
    std::string out;
    bool gap = false;
    for (unsigned char c : part) {
        if (!is_graphic(c)) {
            gap = !out.empty();
            continue;
        }
        if (gap)
            out += ' ';
        gap = false;
        out += static_cast<char>(upper && c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return out;
}

static void check_field(const std::vector<char> &buf, const std::string &model, bool is_key)
{
    size_t size = buf.size();
    size_t len = strnlen(buf.data(), size);
    FUZZ_CHECK(len < size);
    FUZZ_CHECK(std::string(buf.data(), len) == model.substr(0, size - 1));
    for (size_t i = len; i < size; i++)
        FUZZ_CHECK(buf[i] == '\0');

    // What other code relies on, stated on its own.
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(buf[i]);
        FUZZ_CHECK(is_graphic(c) || c == ' ');
        FUZZ_CHECK(c != ';');
        if (is_key)
            FUZZ_CHECK(c != ':' && !(c >= 'a' && c <= 'z'));
        if (c == ' ')
            FUZZ_CHECK(i > 0 && buf[i - 1] != ' ' && (i + 1 < len || len == size - 1));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t key_size = pick_size(data[0], 64);
    size_t value_size = pick_size(data[1], 256);
    std::string line(reinterpret_cast<const char *>(data + 2), size - 2);

    // Buffers of exactly the size given, so that a write past one is caught.
    std::vector<char> key(key_size > 0 ? key_size : 1, '\x5A');
    std::vector<char> value(value_size > 0 ? value_size : 1, '\x5A');
    int rc = parse_setting_line(line.c_str(), key.data(), key_size, value.data(), value_size);
    if (key_size < 1 || value_size < 1) {
        FUZZ_CHECK(rc == 0);
        for (char c : key)
            FUZZ_CHECK(c == '\x5A');
        for (char c : value)
            FUZZ_CHECK(c == '\x5A');
        return 0;
    }
    FUZZ_CHECK(rc == 1);

    std::string text = line.substr(0, std::strlen(line.c_str()));
    text = text.substr(0, text.find(';'));
    size_t colon = text.find(':');
    std::string key_model = words(text.substr(0, colon), true);
    std::string value_model =
        colon == std::string::npos ? "" : words(text.substr(colon + 1), false);
    check_field(key, key_model, true);
    check_field(value, value_model, false);
    return 0;
}
