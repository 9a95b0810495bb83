// A script for the scripted peer: the steps it plays to a client once the
// request is in (sends, pauses, closes and resets), read from the text of a
// script file, and the stand-in's own answer in each framing as such steps.
// It plays nothing itself: server.h plays a script to a connection.
#pragma once

#include <string>
#include <utility>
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

// Reads a script from text, one step a line:
//   send "text with \r\n \" \\ \xFF escapes"
//   drip MS "text"
//   repeat TIMES "text"
//   pause MS | hold MS | close | reset
// Lines that are empty or begin with # are skipped.
bool parse_script(const std::string &text, Script *script, std::string *error);
// bytes as a quoted text of a script file, which parse_script reads back as
// the same bytes.
std::string quoted(const std::string &bytes);

// Whether framing names one of the answer's framings: close (the body ends
// at the close), length (a counted body, the connection held open after it)
// or chunked.
bool is_framing(const std::string &framing);
// The service's own answer, "<name>:<code>", as a 200 reply in framing.
Script answer(const std::string &name, const std::string &code, const std::string &framing);

} // namespace standin
