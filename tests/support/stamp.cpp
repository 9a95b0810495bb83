#include "stamp.h"

#include <cctype>

bool has_stamp(const std::string &line)
{
    // Www Mmm dd hh:mm:ss yyyy
    static const char shape[] = "AAA AAA _9 99:99:99 9999 ";
    if (line.size() < sizeof shape - 1)
        return false;
    for (size_t i = 0; i < sizeof shape - 1; i++) {
        char c = line[i], s = shape[i];
        bool ok = (s == 'A' && std::isalpha(static_cast<unsigned char>(c))) ||
                  (s == '9' && std::isdigit(static_cast<unsigned char>(c))) ||
                  (s == '_' && (c == ' ' || std::isdigit(static_cast<unsigned char>(c)))) ||
                  (s == c);
        if (!ok)
            return false;
    }
    return true;
}
