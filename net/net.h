// The agent's one TCP connection: set-up, sending lines, and reading bytes
// and lines, each blocking call under the watchdog.
#pragma once

#include <atomic>
#include <cstddef>

// The connection's socket, -1 when there is none. The Monitor Thread reads
// it to cancel a blocked call; only the main thread writes it.
extern std::atomic<int> sock;

// The receive buffer's size: one recv takes at most this many bytes.
inline constexpr int RECEIVE_BUFFER_SIZE = 4096;
// A reply longer than this is cut off: a broken server or whatever sits on
// the plain-HTTP path could otherwise fill the disk with records and the
// memory with a body.
inline constexpr int REPLY_MAX = 65536;
// The reply reader's line buffer, which it hands to sogets: a line comes in
// at most REPLY_LINE_SIZE - 1 bytes at a time, a longer one in pieces, each
// masked as part of the whole line (net/mask.h).
inline constexpr int REPLY_LINE_SIZE = 2048;

// The bytes handed out by sogetc since the connection was opened.
int received_total();
// The bytes received and not yet handed out: their count, and in *bytes
// where they begin. They stay valid until the next sogetc. sogets hands them
// to the masker with each line.
size_t received_ahead(const unsigned char **bytes);
// True when every byte of the receive buffer is 0, as start-up and each new
// connection leave it, so that nothing of an earlier reply stays behind.
// Only the tests ask: nothing else can see bytes that are not ahead.
bool receive_buffer_clear();

// Resolves host, connects to port (0: the web service port) and, in the TLS
// build, secures the connection. 1 when connected, 0 after a level-0 record.
int connect_socket(const char *host, int port);

// Sends text whole and logs it ("CREQ> " for the request line, its password
// masked; "CHDR> " otherwise). 1 when sent, 0 when the connection failed.
int soputs(const char *text, int is_request_line);
// The next received byte 0-255, or -1 at the end of the connection.
int sogetc();
// The next line, with its line feed, in buf followed by zeros: at most
// size - 1 bytes of it, the rest left for the next call. Its length, or -1
// when there is no connection, the stream ends before a line begins, or a
// cut-off reply leaves the line unfinished.
int sogets(char *buf, int size);

// How the connection's stream ended, as its last send or receive found it.
enum StreamEnd : int {
    STREAM_OPEN,   // not ended: still open, closed by the agent itself, or never made
    STREAM_CLOSED, // the server's orderly close: recv gave 0, or TLS's close notice came
    STREAM_FAILED, // a reset, a failed read or send, the watchdog's cancel, a TLS error
};
// How the last connection ended. A line that sogets handed out without a
// line feed, shorter than the buffer allowed, was cut off by this end.
StreamEnd stream_end();

// Empties the receive buffer and forgets the previous reply.
void reset_receive_state();
// The connection's state as at start-up: no socket, nothing received, no
// reply cut off, the watchdog and the exchange's countdown disarmed.
void reset_connection_state();
// True once the reply in progress has been cut off, by its length or by the
// time the whole exchange may take: what is left of it is not to be used.
bool reply_cut_off();
// Ends a reply that would grow past REPLY_MAX: its record, and the
// connection closed.
void reply_too_long();

// The shortened copy of a line that traffic records show: the first
// LOG_COPY_SIZE - 1 bytes of text with their trailing bytes 0x01-0x1F
// removed, then cut to at most LOG_COPY_WIDTH bytes. Returns copy.
inline constexpr size_t LOG_COPY_WIDTH = 70;
inline constexpr size_t LOG_COPY_SIZE = 256;
char *make_log_copy(const char *text, char copy[LOG_COPY_SIZE]);

// Closes the connection: the TLS session ended, if there is one, soclose on
// sock, then sock is -1.
void close_connection();
