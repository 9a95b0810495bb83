// The agent's one TCP connection: set-up, sending lines, and reading bytes
// and lines, each blocking call under the watchdog.
#pragma once

#include <atomic>

// The connection: its socket (-1 when there is none), the receive buffer,
// the bytes it holds and the next one to hand out. The Monitor Thread reads
// sock to cancel a blocked call; everything else is the main thread's.
extern std::atomic<int> sock;
extern unsigned char rx_buf[4096];
extern int rx_len;
extern int rx_pos;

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

// The shortened copy of a line that traffic records show: at most 70 bytes,
// trailing control bytes removed. copy is 256 bytes; returns copy.
char *make_log_copy(const char *text, char copy[256]);

// Closes the connection: soclose on sock, then sock is -1.
void close_connection();
