// The request's query, decoded as the stand-in reads it: a %XX escape is
// decoded without a check of its digits, and a + stays a +.
#include "query.h"

#include <cstdlib>

namespace standin
{

// text with each % that has two bytes after it decoded, with them, as one
// byte in hex.
static std::string percent_decoded(const std::string &text)
{
    std::string value;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size()) {
            char hex[3] = {text[i + 1], text[i + 2], '\0'};
            value.push_back(static_cast<char>(std::strtol(hex, nullptr, 16)));
            i += 2;
        } else {
            value.push_back(text[i]);
        }
    }
    return value;
}

std::string query_value(const std::string &request, const std::string &name)
{
    size_t end = request.find(' ', request.find(' ') + 1);
    std::string target = request.substr(0, end);
    size_t q = target.find('?');
    if (q == std::string::npos)
        return {};
    std::string query = target.substr(q + 1);
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos)
            amp = query.size();
        std::string pair = query.substr(pos, amp - pos);
        pos = amp + 1;
        if (pair.compare(0, name.size() + 1, name + "=") != 0)
            continue;
        return percent_decoded(pair.substr(name.size() + 1));
    }
    return {};
}

std::string asked_name(const std::string &request)
{
    std::string name = query_value(request, "hostname");
    if (name.empty())
        name = query_value(request, "group");
    return name;
}

} // namespace standin
