// The connection stream: whole texts out, bytes and lines in. A failed,
// reset or ended connection is logged and closed here.
#include "net/net.h"

#include "agent/agent.h"
#include "log/log.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "settings/settings.h"

#include <cstdio>
#include <cstring>

std::atomic<int> sock{-1};
unsigned char rx_buf[4096];
int rx_len = 0;
int rx_pos = 0;

void close_connection()
{
    plat::soclose(sock.load());
    sock.store(-1);
}

char *make_log_copy(const char *text, char copy[256])
{
    copy_text(copy, 256, text);
    trim_eol(copy);
    copy[70] = '\0';
    return copy;
}

// The request line as it may be shown: the password, as it stands encoded in
// the target, replaced by eight asterisks wherever it follows "password=".
static void mask_password(const char *line, char *out, size_t size)
{
    static const char key[] = "password=";
    char encoded[3 * 256];
    size_t elen = percent_encode(settings.password, encoded, sizeof encoded);

    size_t n = 0;
    auto put = [&](const char *from, size_t len) {
        for (size_t i = 0; i < len && n + 1 < size; i++)
            out[n++] = from[i];
    };
    const char *p = line;
    while (*p) {
        const char *hit = std::strstr(p, key);
        if (hit == nullptr || elen == 0) {
            put(p, std::strlen(p));
            break;
        }
        const char *after = hit + sizeof key - 1;
        put(p, static_cast<size_t>(after - p));
        if (std::strncmp(after, encoded, elen) == 0) {
            put("********", 8);
            after += elen;
        }
        p = after;
    }
    out[n] = '\0';
}

int soputs(const char *text, int is_request_line)
{
    const char *next = text;
    int remaining = static_cast<int>(std::strlen(text));
    while (remaining > 0) {
        int s = sock.load();
        watchdog_secs.store(30);
        int n = plat::send(s, next, remaining, 0);
        watchdog_secs.store(0);
        if (n < 0) {
            log_eventf(0, "*** ERROR %d in soputs() sending %d bytes to socket %d.",
                       plat::sock_errno(), remaining, sock.load());
            close_connection();
            return 0;
        }
        next += n;
        remaining -= n;
    }

    // Eight asterisks may stand for a shorter password, so the masked line
    // can be longer than the line sent.
    const char *shown = text;
    char masked[512];
    if (is_request_line) {
        mask_password(text, masked, sizeof masked);
        shown = masked;
    }

    char copy[256];
    log_eventf(1, is_request_line ? "CREQ> %s" : "CHDR> %s", make_log_copy(shown, copy));
    log_dump(shown, static_cast<int>(std::strlen(shown)));
    return 1;
}

int sogetc()
{
    if (rx_pos < rx_len)
        return rx_buf[rx_pos++];

    rx_pos = 0;
    rx_len = 0;
    if (sock.load() == -1)
        return -1;

    int s = sock.load();
    watchdog_secs.store(30);
    int n = plat::recv(s, reinterpret_cast<char *>(rx_buf), sizeof rx_buf, 0);
    watchdog_secs.store(0);

    if (n > 0) {
        rx_len = n;
        rx_pos = 1;
        return rx_buf[0];
    }
    if (n == 0) {
        log_event(1, "Zero bytes received in sogetc().");
    } else {
        int err = plat::sock_errno();
        if (err == 10054) {
            log_event(1, "Connection closed by server.");
        } else {
            log_eventf(0, "*** ERROR %d in sogetc() reading socket %d.", err, sock.load());
        }
    }
    close_connection();
    return -1;
}

int sogets(char *buf, int size)
{
    std::memset(buf, 0, static_cast<size_t>(size));
    if (sock.load() == -1)
        return -1;
    // The byte after a full buffer stays in the stream for the next call.
    int count = 0;
    while (count < size - 1) {
        int c = sogetc();
        if (c == -1)
            return count > 0 ? count : -1;
        buf[count++] = static_cast<char>(c);
        if (c == '\n')
            return count;
    }
    return count;
}
