// One HTTP/1.0 exchange with the update server: the GET request, the status
// line and headers, and the body in one of three framings (chunked, counted
// by Content-Length, or up to the server's close), and the outcome the
// body's results come to (see UpdateOutcome).
//
// Whatever sits on the plain-HTTP path may answer instead of the service: a
// web server's error page, a captive portal, a broken proxy. So an error
// status is never read as a result, a reply is bounded in length and in
// time, received text never shows the password, and an exchange that
// brought no result always says so.
//
// A new failure in the reading is recorded where it is found, by a literal
// of its own, and what the record sets off follows from it (see log_event):
// a text that begins "*** ERROR" is an error in the journal; a level-0
// record is the exchange's word to the user, so transact() adds its own
// closing record ("No result", or log_answered()'s for a bare status line
// of -2 or -3) only after an exchange that wrote none, and a level-1
// record does not count; and received text goes into a record only as
// log_received() shows it, or masked with mask_received() and cleaned with
// shown_copy(), as the status line that log_answered() names is.
#include "protocol/protocol.h"

#include "log/log.h"
#include "log/text.h"
#include "net/mask.h"
#include "net/net.h"
#include "net/watchdog.h"
#include "velka_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Every record that names the update host, and the Host line, must hold it
// whole.
static_assert(sizeof UPDATE_HOST - 1 <= 173, "VELKA_UPDATE_HOST is too long");

// A received line with the password masked: a password of one byte makes
// eight of each of its occurrences.
static constexpr size_t MASKED_LINE_MAX = 8 * REPLY_LINE_SIZE;

// An HTTP status line whose status code (the three digits after its first
// space) is not 2xx. A status line that begins with a number is the
// service's own old form and is read for that number instead.
static bool is_error_status(const char *line)
{
    if (std::strncmp(line, "HTTP/", 5) != 0)
        return false;
    const char *space = std::strchr(line, ' ');
    if (space == nullptr)
        return true;
    const char *code = space + 1;
    for (int i = 0; i < 3; i++)
        if (code[i] < '0' || code[i] > '9')
            return true;
    return code[0] != '2';
}

bool is_blank_line(const char *line)
{
    for (size_t i = 0; i < LOG_COPY_SIZE - 1 && line[i] != '\0'; i++)
        if (static_cast<unsigned char>(line[i]) >= 0x20)
            return false;
    return true;
}

// What a record shows of a received line (already masked): its log copy,
// with every control byte left in it shown as ".", so that a line built to
// drive a terminal (an escape sequence, a bell) cannot reach the console or
// a terminal that shows VELKA.LOG. The dump shows every byte as it came.
static char *shown_copy(const char *masked, char copy[LOG_COPY_SIZE])
{
    make_log_copy(masked, copy);
    for (char *c = copy; *c; c++)
        if (static_cast<unsigned char>(*c) < 0x20)
            *c = '.';
    return copy;
}

// The record (when format is not null) and the dump of one received line,
// the password masked.
static void log_received(const char *format, const char *line, int length)
{
    if (!log_shows(1))
        return;
    static char masked[MASKED_LINE_MAX];
    size_t shown = mask_received(line, static_cast<size_t>(length), masked, sizeof masked);
    if (format != nullptr) {
        char copy[LOG_COPY_SIZE];
        log_eventf(1, format, shown_copy(masked, copy));
    }
    log_dump(masked, static_cast<int>(shown < sizeof masked ? shown : sizeof masked - 1));
}

// A reply that brought no result of the service's own, named by its status
// line as the record of that line shows it.
static void log_answered(const char *status)
{
    log_eventf(0, "*** ERROR - Update server answered \"%s\".", status);
}

// The dump of a chunked body, the password masked.
static void dump_body(const char *body, int collected)
{
    if (!log_shows(2))
        return;
    size_t len = static_cast<size_t>(collected);
    size_t shown = mask_received(body, len, nullptr, 0);
    char *masked = static_cast<char *>(std::malloc(shown + 1));
    // Without the memory for the masked copy there is no dump at all: the
    // body itself may hold the password.
    if (masked == nullptr)
        return;
    mask_received(body, len, masked, shown + 1);
    log_dump(masked, static_cast<int>(shown));
    std::free(masked);
}

// The lower of the two outcomes, except that a fatal result always takes
// the place of the outcome so far, even of a lower number from the status
// line.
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

// A reply cut off by its length or its time: nothing more of it counts.
static int cut_off()
{
    if (sock.load() != -1)
        close_connection();
    return OUTCOME_RETRY;
}

// The eight request texts; false when one could not be sent (soputs has
// then said why and closed the connection).
static bool send_request(const char *host, const char *target)
{
    char request[REQUEST_LINE_SIZE];
    std::snprintf(request, sizeof request, "GET %s HTTP/1.0\r\n", target);
    if (soputs(request, 1) == 0)
        return false;
    std::snprintf(request, sizeof request, "Host: %s\r\n", host);
    if (soputs(request, 0) == 0)
        return false;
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
            return false;
    std::snprintf(request, sizeof request, "\r\n");
    return soputs(request, 0) != 0;
}

// Room for a Transfer-Encoding value, as far as it is looked at.
static constexpr size_t TE_VALUE_SIZE = 256;

// The header block, up to its first blank line, a Transfer-Encoding line
// with nothing after the name, not even its line end, or the end of the
// stream: whether the body is chunked, and its Content-Length (-1 when
// none).
static void read_headers(char line[REPLY_LINE_SIZE], bool *chunked, int *remaining)
{
    *chunked = false;
    *remaining = -1;
    for (;;) {
        int n = sogets(line, REPLY_LINE_SIZE);
        if (n == -1)
            return;
        log_received("SHDR> %s", line, n);
        if (has_prefix_folded(line, "content-length: "))
            *remaining = decimal_value(line + 16);
        bool block_ends;
        if (has_prefix_folded(line, "transfer-encoding: ")) {
            // "chunked" is looked for in the value's first 255 bytes.
            char value[TE_VALUE_SIZE];
            copy_text(value, sizeof value, line + 19);
            for (char *c = value; *c; c++)
                *c = static_cast<char>(to_lower(static_cast<unsigned char>(*c)));
            if (std::strstr(value, "chunked") != nullptr)
                *chunked = true;
            // The value is not trimmed: only a line with nothing after the
            // name, not even a line end (the stream ends there, or a NUL
            // follows), ends the block; "Transfer-Encoding: \r\n" does not.
            block_ends = value[0] == '\0';
        } else {
            block_ends = is_blank_line(line);
        }
        if (block_ends)
            return;
    }
}

// Appends the size bytes of one chunk to the body (collected bytes so far).
// 1 when the chunk is in whole; 0 when it is not, and then *outcome is what
// the exchange comes to.
static int read_chunk(int size, char **body, int *collected, int *outcome)
{
    if (static_cast<long long>(received_total()) + size > REPLY_MAX) {
        reply_too_long();
        *outcome = OUTCOME_RETRY;
        return 0;
    }
    int total = *collected + size;
    errno = 0;
    char *grown = static_cast<char *>(std::realloc(*body, static_cast<size_t>(total) + 1));
    if (grown == nullptr) {
        log_eventf(0, "*** ERROR %d trying to allocate %d bytes of memory in transact().", errno,
                   total);
        close_connection();
        *outcome = OUTCOME_FATAL;
        return 0;
    }
    *body = grown;
    for (int i = 0; i < size; i++) {
        int c = sogetc();
        if (c == -1) {
            // A body cut off inside a chunk is not interpreted at all.
            *outcome = reply_cut_off() ? OUTCOME_RETRY : no_result(*outcome);
            return 0;
        }
        (*body)[(*collected)++] = static_cast<char>(c);
    }
    (*body)[*collected] = '\0';
    return 1;
}

// True when the end of the stream cut the line (n bytes, read into a
// buffer of size bytes) short: it has no line feed, though the buffer had
// room for more.
static bool cut_by_the_end(const char *line, int n, int size)
{
    return n < size - 1 && line[n - 1] != '\n';
}

// The body counts only once its last chunk has come. A stream that ends
// before it, between two chunks or inside a size line, may have cut the
// service's text anywhere ("home.example:10" in two chunks, the second cut
// off, reads as a success), so such a body is not interpreted at all, as
// one cut inside a chunk is not.
static int read_chunked(int outcome, char line[REPLY_LINE_SIZE])
{
    char *body = nullptr;
    int collected = 0;
    bool whole = false;

    while (running.load() != 0) {
        int n = sogets(line, REPLY_LINE_SIZE);
        if (n == -1)
            break;
        int size = hex_value(line);
        log_eventf(1, "Chunk Size = %d.", size);
        // A chunk extension after the size is the server's text too.
        log_received(nullptr, line, n);
        if (cut_by_the_end(line, n, REPLY_LINE_SIZE))
            break;
        // A negative size ends the body like the last chunk: it must neither
        // shrink the body nor move its end backwards.
        if (size <= 0) {
            whole = true;
            break;
        }
        if (read_chunk(size, &body, &collected, &outcome) == 0) {
            std::free(body);
            return outcome;
        }
        if (sogets(line, REPLY_LINE_SIZE) == -1)
            break;
    }
    if (reply_cut_off()) {
        std::free(body);
        return cut_off();
    }
    if (!whole) {
        std::free(body);
        if (sock.load() != -1)
            close_connection();
        return no_result(outcome);
    }

    dump_body(body, collected);
    outcome = parse_update_result(body != nullptr ? body : "");
    std::free(body);
    if (sock.load() != -1)
        close_connection();
    return outcome;
}

// The request asked for keep-alive, so the server may well keep the
// connection open after a counted body: the reading stops at the count,
// even inside a line, instead of waiting for a close or a line feed. A
// stream that ends before the count, however it ends, has cut the reply:
// "home.example:10" cut after ":1" would read as a success, so the line it
// cut is not interpreted, and the whole lines before it stand beside a
// retry.
static int read_counted(int outcome, char line[REPLY_LINE_SIZE], int length)
{
    bool any_line = false;
    int remaining = length;
    while (remaining > 0) {
        int size = remaining < REPLY_LINE_SIZE ? remaining + 1 : REPLY_LINE_SIZE;
        int n = sogets(line, size);
        if (n == -1)
            break;
        remaining -= n;
        log_received("SBDY> %s", line, n);
        if (cut_by_the_end(line, n, size))
            break;
        merge(&outcome, parse_update_result(line));
        any_line = true;
    }
    if (reply_cut_off())
        return cut_off();
    if (remaining > 0) {
        log_eventf(0, "*** ERROR - Reply from the update server cut off after %d of %d bytes.",
                   length - remaining, length);
        merge(&outcome, OUTCOME_RETRY);
    }
    if (sock.load() != -1)
        close_connection();
    return any_line ? outcome : no_result(outcome);
}

// Real servers end such a reply with their close, often without a last
// line feed, so a line that an orderly close ends counts. Any other end (a
// reset, a failed read, the watchdog's cancel, a TLS error) may have cut the
// line anywhere: it is not interpreted, and the exchange is tried again.
static int read_until_close(int outcome, char line[REPLY_LINE_SIZE])
{
    bool any_line = false;
    while (running.load() != 0) {
        int n = sogets(line, REPLY_LINE_SIZE);
        if (n == -1)
            break;
        log_received("SBDY> %s", line, n);
        if (cut_by_the_end(line, n, REPLY_LINE_SIZE) && stream_end() == STREAM_FAILED) {
            merge(&outcome, OUTCOME_RETRY);
            break;
        }
        merge(&outcome, parse_update_result(line));
        any_line = true;
    }
    if (reply_cut_off())
        return cut_off();
    return any_line ? outcome : no_result(outcome);
}

// The head of a reply: the status line's number, whether it is an error
// status, and the body's framing.
struct Head {
    int number;
    bool refused;
    bool chunked;
    int remaining; // the Content-Length, -1 when none
};

// Reads the status line and the header block into head, and the status line
// as its record shows it into status. 0 when the reply ended before its
// status line; line is the line buffer of the exchange.
static int read_head(char line[REPLY_LINE_SIZE], Head *head, char status[LOG_COPY_SIZE])
{
    int n = sogets(line, REPLY_LINE_SIZE);
    if (n == -1)
        return 0;
    log_received("SRSP> %s", line, n);
    head->number = decimal_value(line);
    head->refused = is_error_status(line);
    static char masked[MASKED_LINE_MAX];
    mask_received(line, static_cast<size_t>(n), masked, sizeof masked);
    shown_copy(masked, status);
    read_headers(line, &head->chunked, &head->remaining);
    return 1;
}

static int exchange(const char *host, const char *target, char status[LOG_COPY_SIZE])
{
    if (connect_socket(host, 0) == 0 || !send_request(host, target))
        return OUTCOME_RETRY;

    char line[REPLY_LINE_SIZE];
    Head head;
    int got = read_head(line, &head, status);
    if (reply_cut_off())
        return cut_off();
    if (got == 0)
        return OUTCOME_RETRY;
    if (head.refused) {
        // An error page is the web server's, not the service's: its words
        // are no result code, and the service may well answer next time.
        log_answered(status);
        if (sock.load() != -1)
            close_connection();
        return OUTCOME_RETRY;
    }

    if (head.chunked)
        return read_chunked(head.number, line);
    if (head.remaining >= 0)
        return read_counted(head.number, line, head.remaining);
    return read_until_close(head.number, line);
}

// Every outcome but these is answered with the ten-minute retry.
static bool retried(int outcome)
{
    return outcome != OUTCOME_OK && outcome != OUTCOME_THROTTLED && outcome != OUTCOME_FATAL;
}

int transact(const char *host, const char *target)
{
    unsigned long said = log_level0_records();
    begin_exchange();
    char status[LOG_COPY_SIZE] = "";
    int outcome = exchange(host, target, status);
    end_exchange();

    // At VERBOSE 0 a reset, an empty body or a bare status line would
    // otherwise leave no trace of an update that did not happen; and a bare
    // status line "-3" would stop the agent for good, "-2" put it off for an
    // hour, without a word.
    if (log_level0_records() == said) {
        if (outcome <= OUTCOME_THROTTLED)
            log_answered(status);
        else if (retried(outcome))
            log_event(0, "*** ERROR - No result from the update server.");
    }
    return outcome;
}
