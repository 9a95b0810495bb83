// The connection stream: whole texts out, bytes and lines in. A failed,
// reset or ended connection is logged and closed here.
//
// The level of such a record and the head of its text decide what it sets
// off (see log_event): a text that begins "*** ERROR" is an error in the
// journal, and a level-0 record keeps transact() from closing the exchange
// with its "No result" record, where a level-1 one does not. No record
// here shows received bytes; one that did would show them only through the
// masker (net/mask.h), and with their control bytes shown as ".".
#include "net/net.h"

#include "log/log.h"
#include "net/mask.h"
#include "net/watchdog.h"
#include "platform/platform.h"
#include "velka_config.h"
#if VELKA_TLS
#include "net/tls.h"
#endif

#include <cstdio>
#include <cstring>

std::atomic<int> sock{-1};
// The receive buffer, the bytes it holds and the index of the next one to
// hand out; and the bytes handed out since the connection was opened.
static unsigned char rx_buf[RECEIVE_BUFFER_SIZE];
static int rx_len = 0;
static int rx_pos = 0;
static int rx_total = 0;
// Set when the reply in progress grew past REPLY_MAX.
static bool rx_too_long = false;
// How the stream ended, once it has.
static StreamEnd rx_end = STREAM_OPEN;

void close_connection()
{
#if VELKA_TLS
    tls_close();
#endif
    plat::soclose(sock.load());
    sock.store(-1);
}

// One send or receive on the connection: on the socket, under the watchdog,
// or through the TLS session, whose own socket calls are each under it.
static int connection_send(const char *buf, int len)
{
#if VELKA_TLS
    return tls_send(buf, len);
#else
    int s = sock.load();
    return under_watchdog(s, [&] { return plat::send(s, buf, len, 0); });
#endif
}

static int connection_recv(char *buf, int len)
{
#if VELKA_TLS
    return tls_recv(buf, len);
#else
    int s = sock.load();
    return under_watchdog(s, [&] { return plat::recv(s, buf, len, 0); });
#endif
}

// The socket error number of the last failed send or receive; 0 when the
// TLS session failed rather than a socket call, with the library's reason
// in tls_reason.
static int connection_error()
{
#if VELKA_TLS
    return tls_error();
#else
    return plat::sock_errno();
#endif
}

int soputs(const char *text, int is_request_line)
{
    const char *next = text;
    int remaining = static_cast<int>(std::strlen(text));
    while (remaining > 0) {
        int n = connection_send(next, remaining);
        if (n < 0) {
            int err = connection_error();
#if VELKA_TLS
            if (err == 0)
                log_eventf(0, "*** ERROR in soputs() - %s.", tls_reason());
            else
#endif
                log_eventf(0, "*** ERROR %d in soputs() sending %d bytes to socket %d.", err,
                           remaining, sock.load());
            rx_end = STREAM_FAILED;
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
        mask_request_line(text, masked, sizeof masked);
        shown = masked;
    }

    char copy[LOG_COPY_SIZE];
    log_eventf(1, is_request_line ? "CREQ> %s" : "CHDR> %s", make_log_copy(shown, copy));
    log_dump(shown, static_cast<int>(std::strlen(shown)));
    return 1;
}

int received_total()
{
    return rx_total;
}

size_t received_ahead(const unsigned char **bytes)
{
    *bytes = rx_buf + rx_pos;
    return static_cast<size_t>(rx_len - rx_pos);
}

bool receive_buffer_clear()
{
    for (unsigned char b : rx_buf)
        if (b != 0)
            return false;
    return true;
}

StreamEnd stream_end()
{
    return rx_end;
}

bool reply_cut_off()
{
    return rx_too_long || exchange_expired.load();
}

// The record names the bound.
static_assert(REPLY_MAX == 65536);

void reply_too_long()
{
    log_event(0, "*** ERROR - Reply from the update server longer than 65536 bytes.");
    rx_too_long = true;
    rx_pos = 0;
    rx_len = 0;
    if (sock.load() != -1)
        close_connection();
}

void reset_receive_state()
{
    forget_received_pieces();
    std::memset(rx_buf, 0, sizeof rx_buf);
    rx_pos = 0;
    rx_len = 0;
    rx_total = 0;
    rx_too_long = false;
    rx_end = STREAM_OPEN;
}

void reset_connection_state()
{
    watchdog_secs.store(0);
    exchange_secs.store(0);
    exchange_expired.store(false);
    sock.store(-1);
    reset_receive_state();
}

// The next byte of the buffer, unless it would take the reply past its bound.
static int hand_out()
{
    if (rx_total >= REPLY_MAX) {
        reply_too_long();
        return -1;
    }
    rx_total++;
    return rx_buf[rx_pos++];
}

int sogetc()
{
    if (rx_pos < rx_len)
        return hand_out();

    rx_pos = 0;
    rx_len = 0;
    if (sock.load() == -1)
        return -1;

    int n = connection_recv(reinterpret_cast<char *>(rx_buf), sizeof rx_buf);

    if (n > 0) {
        rx_len = n;
        return hand_out();
    }
    rx_end = n == 0 ? STREAM_CLOSED : STREAM_FAILED;
    if (n == 0) {
        log_event(1, "Zero bytes received in sogetc().");
    } else {
        int err = connection_error();
        if (err == plat::SOCECONNRESET) {
            log_event(1, "Connection closed by server.");
#if VELKA_TLS
        } else if (err == 0) {
            log_eventf(0, "*** ERROR in sogetc() - %s.", tls_reason());
#endif
        } else {
            log_eventf(0, "*** ERROR %d in sogetc() reading socket %d.", err, sock.load());
        }
    }
    close_connection();
    return -1;
}

// Every line the reply reader asks for is one piece that the masker can mark.
static_assert(REPLY_LINE_SIZE <= MASK_PIECE_MAX);

int sogets(char *buf, int size)
{
    std::memset(buf, 0, static_cast<size_t>(size));
    if (sock.load() == -1)
        return -1;
    // The byte after a full buffer stays in the stream for the next call.
    // A line that a cut-off reply left unfinished is not handed out at all.
    int count = 0;
    while (count < size - 1) {
        int c = sogetc();
        if (c == -1) {
            if (count == 0 || reply_cut_off())
                return -1;
            break;
        }
        buf[count++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    // The masker sees the line as part of what follows it, while the
    // receive buffer still holds that.
    const unsigned char *ahead;
    size_t held = received_ahead(&ahead);
    note_received_piece(buf, static_cast<size_t>(count), rx_total, ahead, held, sock.load() != -1);
    return count;
}
