// The TLS session over the agent's connection, in the build that reaches the
// update host over TLS: the handshake with the host's certificate checked,
// and each send and receive through the session. The session's own socket
// calls are the connection's, each under the watchdog, so the Monitor Thread
// cancels a call blocked inside the library as it cancels any other.
#pragma once

// Makes the session over the connected socket sock and checks that the
// certificate chain leads to one of the system's trusted authorities and
// names host. 1 when secured (with a level-1 record of the protocol and the
// cipher), 0 after a level-0 record; the caller closes the connection.
int tls_connect(const char *host);
// Sends up to len bytes; the bytes sent, or -1.
int tls_send(const char *buf, int len);
// Receives up to len bytes; the bytes received, 0 when the server's close
// notice has ended the session, or -1 (an end of the connection without
// it too).
int tls_recv(char *buf, int len);
// Why the last tls_send or tls_recv failed: the socket error number when a
// socket call failed (cancelled, reset), else 0 and the library's reason
// in tls_reason.
int tls_error();
const char *tls_reason();
// Ends the session, if there is one, without a word to the peer: the
// socket is closed right after.
void tls_close();
