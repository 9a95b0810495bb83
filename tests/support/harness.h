// What the tests share: the log and the console as a user sees them, the
// files and descriptors of the test process, and a fixture for the tests
// that talk to a peer on loopback in a private network namespace.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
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
// Points log_file at a fresh file under the temporary directory (TMPDIR,
// or /tmp) and sets VERBOSE. The file goes when the test passes.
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
// The records of a text in which every line must be a record (a line
// without a stamp fails the test), with their stamps taken off.
std::vector<std::string> only_records(const std::string &text);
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
// One entry of a log read back: a record without its stamp, and the bytes of
// each dump that follows it directly, read back as dump_bytes reads them.
// A line that is neither a record nor part of a dump (the settings dump, a
// line before any record) is an entry of its own, as it stands.
struct Logged {
    std::string record;
    std::vector<std::string> dumps;
    bool operator==(const Logged &) const = default;
};
void PrintTo(const Logged &l, std::ostream *os);
// The entries of a log text, in order.
std::vector<Logged> logged(const std::string &text);
// The dumps that follow the first entry whose record is record; a failure
// of the test when there is none.
std::vector<std::string> dumps_after(const std::vector<Logged> &log, const std::string &record);

// Starts capturing standard output; console_text() ends the capture (and,
// once a check of the test has failed, copies what it caught to standard
// error, where the failure's message can be read).
void capture_console();
std::string console_text();

// The bytes of a file, or empty.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
// A fresh empty directory under the temporary directory (TMPDIR, or /tmp).
// The test removes it; what is left of it when the test ends goes if the
// test passed, and is kept and named if it failed.
std::string make_temp_dir();

// The entries of /proc/self/fd as this process reads them, or -1 when it
// cannot: equal counts before and after a run mean no descriptor leaked.
int open_descriptors();
// True when /proc/net/dev lists interfaces and every one of them is "lo".
bool only_loopback();
// True when this process has a mount namespace of its own, so that a mount
// over a system directory (the trusted authorities) is the test's alone.
bool own_mount_namespace();

// Adds count to the one line "LABEL: N UNIT" of FILE in the directory that
// VELKA_FIGURES_DIR names; nothing when it is not set. Test cases run as
// processes of their own, so the file is locked while it is updated.
void add_figure(const char *file, const char *label, const char *unit, long count);

// The number the next descriptor opened gets: the lowest free one, so the
// socket a call is about to open.
int next_fd();
// True when fd is an open descriptor of this process.
bool fd_open(int fd);
// text with every "{S}" replaced by the socket number s.
std::string with_sock(std::string text, int s);

// For the tests of the connection against a peer on loopback: the socket
// layer started, running set, no connection, countdown or password left
// from a test before, a fresh log at VERBOSE 2; at the end a connection left
// open is closed, and the log too.
class OnLoopback : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Connects to the peer on port 80 (peer.test in the test hosts file) and
    // sends it a request, so that a scripted peer goes on with its script.
    void open_to_peer();
};
