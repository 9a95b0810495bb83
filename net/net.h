// The agent's one TCP connection: set-up, sending lines, and reading bytes
// and lines, each blocking call under the watchdog.
#pragma once

#include <atomic>
#include <cstddef>

// The connection: its socket (-1 when there is none), the receive buffer,
// the bytes it holds and the next one to hand out. The Monitor Thread reads
// sock to cancel a blocked call; everything else is the main thread's.
extern std::atomic<int> sock;
extern unsigned char rx_buf[4096];
extern int rx_len;
extern int rx_pos;

// A reply longer than this is cut off: a broken server or whatever sits on
// the plain-HTTP path could otherwise fill the disk with records and the
// memory with a body.
inline constexpr int REPLY_MAX = 65536;
// The bytes handed out by sogetc since the connection was opened.
extern int rx_total;

// Resolves host, connects to port (0: the web service port). 1 when
// connected, 0 after a level-0 record.
int connect_socket(const char *host, int port);

// Sends text whole and logs it ("CREQ> " for the request line, its password
// masked; "CHDR> " otherwise). 1 when sent, 0 when the connection failed.
int soputs(const char *text, int is_request_line);
// The next received byte 0-255, or -1 at the end of the connection.
int sogetc();
// The next line, with its line feed, in buf followed by zeros; its length,
// or -1 when the stream ends before a line begins.
int sogets(char *buf, int size);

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

// The shortened copy of a line that traffic records show: at most
// LOG_COPY_WIDTH bytes, trailing control bytes removed. copy is 256 bytes;
// returns copy.
inline constexpr size_t LOG_COPY_WIDTH = 70;
char *make_log_copy(const char *text, char copy[256]);

// Copies len received bytes to out (size bytes, always terminated) with the
// account password, as sent, percent-encoded or with "+" for each space,
// shown as eight asterisks. Returns the length of the whole copy, which may
// be more than out holds. The line that sogets handed out last is masked as
// part of the whole line it came from: an echo of the password across the
// end of a piece shows as asterisks in both pieces.
size_t mask_received(const char *bytes, size_t len, char *out, size_t size);
// The same for the n bytes at from of a received text of len bytes, masked
// as they stand within it: an echo that begins or ends outside them still
// shows as asterisks where it overlaps them.
size_t mask_received_part(const char *text, size_t len, size_t from, size_t n, char *out,
                          size_t size);
// Called by sogets for every line it hands out (n bytes in buf): works out
// what of the password the line's masking must take from the bytes around
// it, while the receive buffer still holds what follows.
void note_received_piece(const char *buf, size_t n);
// A new connection: nothing of a line before it carries over.
void forget_received_pieces();
// Copies the request line with the password that follows "password=" in it
// shown as eight asterisks.
void mask_request_line(const char *line, char *out, size_t size);

// Closes the connection: soclose on sock, then sock is -1.
void close_connection();
