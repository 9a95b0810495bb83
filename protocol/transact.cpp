// One HTTP/1.0 exchange with the update server: the GET request, the status
// line and headers, and the body in one of three framings (chunked, counted
// by Content-Length, or up to the server's close), each body result merged
// so that the lowest outcome wins.
#include "protocol/protocol.h"

#include "agent/agent.h"
#include "log/log.h"
#include "net/net.h"
#include "velka_config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Every record that names the update host, and the Host line, must hold it
// whole.
static_assert(sizeof UPDATE_HOST - 1 <= 173, "VELKA_UPDATE_HOST is too long");

// A chunk size read the way "%x" reads one into an int: white space, a sign,
// an optional "0x", hexadecimal digits; the 32 bits taken as signed, so
// FFFFFFFF reads as -1. Sizes beyond 32 bits read as FFFFFFFF.
static int chunk_size_of(const char *text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    auto hex = [](unsigned char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex(p[2]) >= 0)
        p += 2;
    unsigned long long v = 0;
    for (; hex(*p) >= 0; p++) {
        v = v * 16 + static_cast<unsigned>(hex(*p));
        if (v > 0xFFFFFFFFull)
            v = 0xFFFFFFFFull;
    }
    auto u = static_cast<uint32_t>(v);
    if (negative)
        u = 0u - u;
    return static_cast<int>(u);
}

// A prefix compared without regard to the case of ASCII letters.
static bool has_prefix(const char *line, const char *prefix)
{
    for (; *prefix; line++, prefix++) {
        unsigned char a = static_cast<unsigned char>(*line);
        unsigned char b = static_cast<unsigned char>(*prefix);
        if (a >= 'A' && a <= 'Z')
            a = static_cast<unsigned char>(a - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

// The record and the dump of one received line.
static void log_received(const char *format, const char *line, int length)
{
    char copy[256];
    log_eventf(1, format, make_log_copy(line, copy));
    log_dump(line, length);
}

static void merge(int *outcome, int result)
{
    if (result == OUTCOME_FATAL || *outcome >= result)
        *outcome = result;
}

// An exchange that brought no result from the service must not pass for a
// success, or the agent would wait a whole period, or stop, having updated
// nothing. A non-zero status-line number stands as it is.
static int no_result(int outcome)
{
    return outcome == OUTCOME_OK ? OUTCOME_RETRY : outcome;
}

static int read_chunked(int outcome, char line[2048])
{
    char *body = nullptr;
    int collected = 0;

    while (running.load() != 0) {
        int n = sogets(line, 2048);
        if (n == -1)
            break;
        int size = chunk_size_of(line);
        log_eventf(1, "Chunk Size = %d.", size);
        log_dump(line, n);
        // A negative size ends the body like the last chunk: it must neither
        // shrink the body nor move its end backwards.
        if (size <= 0)
            break;

        long long total = static_cast<long long>(collected) + size;
        char *grown = nullptr;
        int err = ENOMEM;
        if (total <= INT_MAX) {
            errno = 0;
            grown = static_cast<char *>(std::realloc(body, static_cast<size_t>(total) + 1));
            err = errno;
        }
        if (grown == nullptr) {
            log_eventf(0, "*** ERROR %d trying to allocate %lld bytes of memory in transact().",
                       err, total);
            std::free(body);
            close_connection();
            return OUTCOME_FATAL;
        }
        body = grown;
        for (int i = 0; i < size; i++) {
            int c = sogetc();
            if (c == -1) {
                // A body cut off inside a chunk is not interpreted at all.
                std::free(body);
                return no_result(outcome);
            }
            body[collected++] = static_cast<char>(c);
        }
        body[collected] = '\0';
        if (sogets(line, 2048) == -1)
            break;
    }

    log_dump(body, collected);
    outcome = parse_update_result(body != nullptr ? body : "");
    std::free(body);
    if (sock.load() != -1)
        close_connection();
    return outcome;
}

int transact(const char *host, const char *target)
{
    int outcome = OUTCOME_OK;
    if (connect_socket(host, 0) == 0)
        return OUTCOME_RETRY;

    char request[256];
    std::snprintf(request, sizeof request, "GET %s HTTP/1.0\r\n", target);
    if (soputs(request, 1) == 0)
        return OUTCOME_RETRY;
    std::snprintf(request, sizeof request, "Host: %s\r\n", host);
    if (soputs(request, 0) == 0)
        return OUTCOME_RETRY;
    char agent[128];
    std::snprintf(agent, sizeof agent, "User-Agent: Corvane VELKA/1.0 %s\r\n", MAKER_EMAIL);
    const char *const fixed[] = {
        agent,
        "Accept: */*\r\n",
        "Accept-Language: en-us,en;q=0.5\r\n",
        "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\n",
        "Connection: keep-alive\r\n",
    };
    for (const char *text : fixed)
        if (soputs(text, 0) == 0)
            return OUTCOME_RETRY;
    std::snprintf(request, sizeof request, "\r\n");
    if (soputs(request, 0) == 0)
        return OUTCOME_RETRY;

    char line[2048];
    int n = sogets(line, sizeof line);
    if (n == -1)
        return OUTCOME_RETRY;
    log_received("SRSP> %s", line, n);
    outcome = decimal_value(line);

    bool chunked = false;
    int remaining = -1;
    for (;;) {
        n = sogets(line, sizeof line);
        if (n == -1)
            break;
        log_received("SHDR> %s", line, n);
        if (has_prefix(line, "content-length: "))
            remaining = decimal_value(line + 16);
        bool block_ends;
        if (has_prefix(line, "transfer-encoding: ")) {
            char value[256];
            copy_text(value, sizeof value, line + 19);
            for (char *c = value; *c; c++)
                if (*c >= 'A' && *c <= 'Z')
                    *c = static_cast<char>(*c - 'A' + 'a');
            if (std::strstr(value, "chunked") != nullptr)
                chunked = true;
            block_ends = value[0] == '\0';
        } else {
            char copy[256];
            block_ends = make_log_copy(line, copy)[0] == '\0';
        }
        if (block_ends)
            break;
    }

    if (chunked)
        return read_chunked(outcome, line);

    bool any_line = false;
    if (remaining >= 0) {
        // The request asked for keep-alive, so the server may well keep the
        // connection open after the counted body: stop when the count is
        // used up instead of waiting for a close.
        while (remaining > 0) {
            n = sogets(line, sizeof line);
            if (n == -1)
                break;
            remaining -= n;
            log_received("SBDY> %s", line, n);
            merge(&outcome, parse_update_result(line));
            any_line = true;
        }
        if (sock.load() != -1)
            close_connection();
        return any_line ? outcome : no_result(outcome);
    }

    while (running.load() != 0) {
        n = sogets(line, sizeof line);
        if (n == -1)
            break;
        log_received("SBDY> %s", line, n);
        merge(&outcome, parse_update_result(line));
        any_line = true;
    }
    return any_line ? outcome : no_result(outcome);
}
