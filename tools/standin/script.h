// A scripted HTTP peer on loopback: accepts a connection, reads the request
// up to its empty line, then plays a script of sends, pauses, closes and
// resets. Used by the tests in-process and by the stand-in update service.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace standin {

enum class StepKind {
    Send,   // send bytes at once
    Drip,   // send bytes one at a time, ms apart
    Repeat, // send bytes ms times over, until the client goes away
    Pause,  // wait ms
    Hold,   // wait until the client closes, at most ms
    Close,  // orderly close
    Reset,  // close with a reset (RST)
};

struct Step {
    StepKind kind;
    std::string bytes;
    int ms;
};

using Script = std::vector<Step>;

inline Step send(std::string bytes) { return {StepKind::Send, std::move(bytes), 0}; }
inline Step drip(std::string bytes, int ms) { return {StepKind::Drip, std::move(bytes), ms}; }
inline Step repeat(std::string bytes, int times) { return {StepKind::Repeat, std::move(bytes), times}; }
inline Step pause(int ms) { return {StepKind::Pause, {}, ms}; }
inline Step hold(int ms) { return {StepKind::Hold, {}, ms}; }
inline Step close() { return {StepKind::Close, {}, 0}; }
inline Step reset() { return {StepKind::Reset, {}, 0}; }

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

// Reads a script from text, one step a line:
//   send "text with \r\n \" \\ \xFF escapes"
//   drip MS "text"
//   repeat TIMES "text"
//   pause MS | hold MS | close | reset
// Lines that are empty or begin with # are skipped.
bool parse_script(const std::string &text, Script *script, std::string *error);

// The value of a query parameter in a request's target, percent-decoded;
// empty when the parameter is absent.
std::string query_value(const std::string &request, const std::string &name);

} // namespace standin
