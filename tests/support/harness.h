// What the tests share: the log and the console as a user sees them, and a
// scripted peer on loopback for the tests that run in a private network
// namespace.
#pragma once

#include "script.h"

#include <string>
#include <thread>
#include <vector>

// Sets how long one whole exchange may take in this test process (the agent
// itself always has 120 seconds).
void set_exchange_limit(unsigned secs);
// Sets how long one blocking socket call may take in this test process before
// the Monitor Thread cancels it (the agent itself always has 30 seconds).
void set_watchdog_limit(unsigned secs);

// Clears the settings (every field as Settings{} has it), then sets the
// account "alice" with the password for the host name.
void set_account(const char *password, const char *hostname = "alpha");
// Points log_file at a fresh temporary file and sets VERBOSE.
void open_test_log(int verbose);
// Everything written to the log file so far.
std::string log_text();
// The lines of text without their line ends; a last line without an end is
// a line too.
std::vector<std::string> split_lines(const std::string &text);
// The lines of text with the leading "Www Mmm dd hh:mm:ss yyyy " stamp taken
// off every line that has one; a line without a stamp stays as it is.
std::vector<std::string> unstamped_lines(const std::string &text);
// The records of a log text: the stamped lines with the stamp taken off; the
// other lines (dumps, the settings dump, blank and "Tick" lines) left out.
std::vector<std::string> records_of(const std::string &text);
// What the response gave: the lines after the last request record ("CREQ> "
// or "CHDR> "); all of them when there is none.
std::vector<std::string> response_records(const std::vector<std::string> &lines);
// True when line begins with a well-formed 24-character time stamp and a space.
bool has_stamp(const std::string &line);
// True when one of the records is text.
bool has_record(const std::vector<std::string> &records, const std::string &text);
// The "Tick" lines of a console text after the console copy of a record.
int ticks_after(const std::string &console, const std::string &record);
// Every byte that the dumps in a log text show, one dump after another, read
// back from their hexadecimal columns: a text that a dump splits over two of
// its lines is whole again here.
std::string dump_bytes(const std::string &text);

// Starts capturing standard output; console_text() ends the capture (and,
// once a check of the test has failed, copies what it caught to standard
// error, where the failure's message can be read).
void capture_console();
std::string console_text();

// The bytes of a file, or empty.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
// A fresh empty directory under the temporary directory.
std::string make_temp_dir();

// The entries of /proc/self/fd as this process reads them, or -1 when it
// cannot: equal counts before and after a run mean no descriptor leaked.
int open_descriptors();
// True when /proc/net/dev lists interfaces and every one of them is "lo".
bool only_loopback();

// Adds count to the one line "LABEL: N UNIT" of FILE in the directory that
// VELKA_FIGURES_DIR names; nothing when it is not set. Test cases run as
// processes of their own, so the file is locked while it is updated.
void add_figure(const char *file, const char *label, const char *unit, long count);

// A peer that serves one connection on 127.0.0.1:port with a script, in a
// thread of its own. The request it got is there once join() has returned.
class Peer {
  public:
    Peer(standin::Script script, int port = 80, int accept_ms = 10000);
    ~Peer();
    void join();
    int port() const { return port_; }
    bool served() const { return served_; }
    const std::string &request() const { return request_; }

  private:
    int fd_;
    int port_;
    bool served_ = false;
    std::string request_;
    std::thread thread_;
};
