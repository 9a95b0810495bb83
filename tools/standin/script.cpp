// The scripted peer. Every wait is bounded, so a test that goes wrong ends
// by itself instead of hanging.
#include "script.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace standin
{

int listen_on(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(fd, 16) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int bound_port(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) < 0)
        return -1;
    return ntohs(sa.sin_port);
}

static bool wait_readable(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, ms);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

bool send_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Reads what the client sends for at most ms, until the client closes or,
// when stop_at is given, until the bytes read hold it.
static void read_for(int fd, int ms, std::string *got, const char *stop_at)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (stop_at == nullptr || got->find(stop_at) == std::string::npos) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0 || !wait_readable(fd, left))
            return;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        got->append(buf, static_cast<size_t>(n));
    }
}

bool serve_one(int listen_fd, const Script &script, std::string *request, int accept_ms)
{
    return serve_one_with(listen_fd, request, accept_ms,
                          [&](const std::string &) { return script; });
}

bool serve_one_with(int listen_fd, std::string *request, int accept_ms,
                    const std::function<Script(const std::string &)> &make_script)
{
    if (!wait_readable(listen_fd, accept_ms))
        return false;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    std::string got;
    read_for(fd, 5000, &got, "\r\n\r\n");
    if (request != nullptr)
        *request = got;

    for (const Step &step : make_script(got)) {
        switch (step.kind) {
        case StepKind::Send:
            send_all(fd, step.bytes.data(), step.bytes.size());
            break;
        case StepKind::Drip:
            for (char c : step.bytes) {
                if (!send_all(fd, &c, 1))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
            }
            break;
        case StepKind::Repeat:
            for (int i = 0; i < step.ms; i++)
                if (!send_all(fd, step.bytes.data(), step.bytes.size()))
                    break;
            break;
        case StepKind::Pause:
            std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
            break;
        case StepKind::Hold: {
            std::string ignored;
            read_for(fd, step.ms, &ignored, nullptr);
            break;
        }
        case StepKind::Close:
            ::close(fd);
            return true;
        case StepKind::Reset: {
            linger lg = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            ::close(fd);
            return true;
        }
        }
    }
    ::close(fd);
    return true;
}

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
            out->push_back('\0');
            break;
        case '"':
            out->push_back('"');
            break;
        case '\\':
            out->push_back('\\');
            break;
        case 'x': {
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
            ok = after != p && ms >= 0 && ms <= 1000000000L;
            why = word[0] == 'r' ? "expected a count" : "expected milliseconds";
            p = after;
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
        std::string value;
        for (size_t i = name.size() + 1; i < pair.size(); i++) {
            if (pair[i] == '%' && i + 2 < pair.size()) {
                char hex[3] = {pair[i + 1], pair[i + 2], '\0'};
                value.push_back(static_cast<char>(std::strtol(hex, nullptr, 16)));
                i += 2;
            } else {
                value.push_back(pair[i]);
            }
        }
        return value;
    }
    return {};
}

} // namespace standin
