// The stand-in's TLS front: it accepts TLS connections on the public port,
// makes the session with the certificate it is given, and relays the plain
// text to and from a connection to the scripted service behind it, so every
// script and answer of the stand-in plays over TLS unchanged. What the
// script does to its connection reaches the client: its close as a close
// notice and a close, its reset as a reset.
#pragma once

namespace standin {

// Starts the front in a thread of its own: connections accepted on
// listen_fd are relayed, one after the other, to 127.0.0.1:inner_port. False
// (with the reason on standard error) when the certificate or the key cannot
// be used.
bool tls_front_start(int listen_fd, int inner_port, const char *cert, const char *key);
// Waits at most bound_ms until the connection being relayed, if any, has
// been relayed to its end.
void tls_front_drain(int bound_ms);

} // namespace standin
