// Scripts: a script file's text read into steps, and the stand-in's own
// answer in each of its framings.
#include "script.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace standin
{

// Appends the decoded text to out and moves p, the caller's own pointer, just past the closing
// quote. It relies on the NUL that ends the line to stop. On failure p and out are left partway,
// so the caller has to give up on the line.
static bool parse_quoted(const char *&p, std::string *out, std::string *error)
{
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p != '"') {
        *error = "expected a quoted text";
        return false;
    }
    for (p++; *p && *p != '"'; p++) {
        if (*p != '\\') {
            out->push_back(*p);
            continue;
        }
        p++;
        // A backslash at the very end of the line puts the NUL here, which falls to the default
        // case, so the loop never steps past the end.
        switch (*p) {
        case 'r':
            out->push_back('\r');
            break;
        case 'n':
            out->push_back('\n');
            break;
        case 't':
            out->push_back('\t');
            break;
        case '0':
            // Kept as a real byte of the string. No further digits belong to it: \012 gives a NUL,
            // then the characters 1 and 2.
            out->push_back('\0');
            break;
        case '"':
            out->push_back('"');
            break;
        case '\\':
            out->push_back('\\');
            break;
        case 'x': {
            // p[2] is read only when p[1] is not the end of the line. Both characters must be used
            // up: \x4 right before the closing quote stops strtol after one, and is refused.
            char hex[3] = {p[1], p[1] ? p[2] : '\0', '\0'};
            char *end = nullptr;
            long v = std::strtol(hex, &end, 16);
            if (end != hex + 2) {
                *error = "bad \\x escape";
                return false;
            }
            out->push_back(static_cast<char>(v));
            p += 2;
            break;
        }
        default:
            *error = "unknown escape";
            return false;
        }
    }
    if (*p != '"') {
        *error = "unterminated text";
        return false;
    }
    p++;
    return true;
}

bool parse_script(const std::string &text, Script *script, std::string *error)
{
    size_t start = 0;
    int number = 0;
    // A last line without a newline is still read, as end becomes text.size() and start then
    // passes it. An empty text gives one empty line, so it parses to an empty script.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        number++;
        const char *p = line.c_str();
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\0' || *p == '#')
            continue;
        char word[16] = {};
        int used = 0;
        // Fails on a line that holds only other white space, such as the \r of a CRLF file. The
        // width 15 leaves room for the NUL in word, and %n is not counted in the result.
        if (std::sscanf(p, "%15s%n", word, &used) != 1)
            continue;
        p += used;
        std::string bytes;
        std::string why;
        bool ok = true;
        if (std::strcmp(word, "send") == 0) {
            ok = parse_quoted(p, &bytes, &why);
            script->push_back(send(bytes));
        } else if (std::strcmp(word, "drip") == 0 || std::strcmp(word, "repeat") == 0 ||
                   std::strcmp(word, "pause") == 0 || std::strcmp(word, "hold") == 0) {
            char *after = nullptr;
            long ms = std::strtol(p, &after, 10);
            // after == p means there was no number. The upper limit lets the value fit an int, so
            // the casts below lose nothing; a number too big for long comes back as its largest or
            // smallest value and is refused too.
            ok = after != p && ms >= 0 && ms <= 1000000000L;
            why = word[0] == 'r' ? "expected a count" : "expected milliseconds";
            p = after;
            // The four words of this branch differ in their first letter, so that letter is enough
            // to tell them apart.
            if (ok && (word[0] == 'd' || word[0] == 'r')) {
                ok = parse_quoted(p, &bytes, &why);
                script->push_back(word[0] == 'd' ? drip(bytes, static_cast<int>(ms))
                                                 : repeat(bytes, static_cast<int>(ms)));
            } else if (ok) {
                script->push_back(word[0] == 'p' ? pause(static_cast<int>(ms))
                                                 : hold(static_cast<int>(ms)));
            }
        } else if (std::strcmp(word, "close") == 0) {
            script->push_back(close());
        } else if (std::strcmp(word, "reset") == 0) {
            script->push_back(reset());
        } else {
            ok = false;
            why = "unknown step";
        }
        if (!ok) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
    }
    return true;
}

std::string quoted(const std::string &bytes)
{
    std::string q = "\"";
    for (char c : bytes) {
        unsigned char b = static_cast<unsigned char>(c);
        if (c == '\r') {
            q += "\\r";
        } else if (c == '\n') {
            q += "\\n";
        } else if (c == '"' || c == '\\') {
            q += '\\';
            q += c;
        } else if (b < 0x20 || b > 0x7E) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            q += hex;
        } else {
            q += c;
        }
    }
    return q + "\"";
}

bool is_framing(const std::string &framing)
{
    return framing == "close" || framing == "length" || framing == "chunked";
}

Script answer(const std::string &name, const std::string &code, const std::string &framing)
{
    std::string body = name + ":" + code + "\r\n";
    std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n";
    if (framing == "chunked") {
        // The chunk size is in hex and counts the body's own \r\n: a.example with code 1 makes 13
        // bytes, sent as d. The zero chunk after it ends the body.
        char size[16];
        std::snprintf(size, sizeof size, "%zx", body.size());
        return {send(head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body +
                     "\r\n0\r\n\r\n"),
                close()};
    }
    if (framing == "length") {
        // Like a web server that honours keep-alive: the connection stays
        // open after the counted body until the client closes it.
        return {send(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                     body),
                hold(40000), close()};
    }
    // Any framing but the two above lands here, so callers check it with is_framing first.
    return {send(head + "\r\n" + body), close()};
}

} // namespace standin
