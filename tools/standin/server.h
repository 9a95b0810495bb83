// The scripted peer's server: a listening socket on loopback, and one
// connection served on it: accepted, its request read up to the empty line,
// then a script's steps played to the client (script.h). Used by the tests
// in-process and by the stand-in update service.
#pragma once

#include "script.h"

#include <cstddef>
#include <functional>
#include <string>

namespace standin {

// Sends n bytes whole on fd, without SIGPIPE; false once the peer has gone
// away.
bool send_all(int fd, const char *p, size_t n);

// A listening TCP socket on 127.0.0.1:port (0: any free port); -1 on failure.
int listen_on(int port);
// The port a listening socket is bound to.
int bound_port(int fd);

// Serves one connection on listen_fd: waits at most accept_ms for it, reads
// the request (at most 5 s, up to its empty line), then plays the script. A
// script that does not end in Close or Reset closes at its end. Returns
// false when no connection came. The request bytes go to *request.
bool serve_one(int listen_fd, const Script &script, std::string *request, int accept_ms);
// The same, with the script made from the request once it is in.
bool serve_one_with(int listen_fd, std::string *request, int accept_ms,
                    const std::function<Script(const std::string &)> &make_script);

} // namespace standin
