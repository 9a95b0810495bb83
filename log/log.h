// The event log: time-stamped records to VELKA.LOG and the console, and hex
// dumps of network traffic.
#pragma once

#include <cstddef>
#include <cstdio>

// The open VELKA.LOG, or null. Opened by the agent's start-up; closed only
// through log_close_with() or log_close(), which exclude a concurrent file
// record.
extern FILE *log_file;

// Every record's line begins with the time stamp "Www Mmm dd hh:mm:ss yyyy"
// (this many characters) and a space.
inline constexpr size_t LOG_STAMP_WIDTH = 24;
// The buffer a stamp is formatted into, with room for a longer year.
inline constexpr size_t LOG_STAMP_SIZE = 32;
// A terminal or pipe shows at most this many characters of a record's text.
inline constexpr size_t CONSOLE_TEXT_WIDTH = 53;
// The buffer a record's text is formatted into: log_eventf's record and
// what the console and the watch of the first record keep of a text hold at
// most LOG_RECORD_SIZE - 1 bytes of it.
inline constexpr size_t LOG_RECORD_SIZE = 256;

// Writes the record when level is not above VERBOSE: the whole text to the
// log file, a trimmed copy of at most CONSOLE_TEXT_WIDTH characters to the
// console (to the journal the whole text, after its priority).
//
// A record's level and the head of its text decide what it sets off:
// - the journal's priority: a text that begins "*** ERROR" is an error (<3>),
//   one that begins "*** WARNING" or "** WARNING" a warning (<4>), any other
//   level-0 record information (<6>), a level-1 record debugging (<7>);
// - level 0 is what a user sees at the default VERBOSE: the first level-0
//   record since log_watch_first(), even one that VERBOSE hides, is the
//   service manager's status line, and after an update exchange that wrote
//   one transact() adds no closing "No result" record of its own (it counts
//   them by log_level0_records()); level 1, traffic and progress, counts
//   for neither;
// - the text is written as given: received bytes go in only with the
//   password masked (net/mask.h) and their control bytes shown as ".", as
//   protocol/transact.cpp's log_received() and shown_copy() give them.
void log_event(int level, const char *text);
// Writes a hex-and-text dump of count bytes to the log file at VERBOSE 2 and
// above.
void log_dump(const void *bytes, int count);
// log_event of a text formatted into a record buffer of LOG_RECORD_SIZE
// bytes: a longer text is cut. The head of format and the level decide what
// the record sets off, as for log_event.
void log_eventf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// How many level-0 records have been written so far, by either thread: a
// caller can tell whether a piece of work has said anything to the user.
unsigned long log_level0_records();
// True when a record of the level would be written; dumps are written when
// level 2 would be.
bool log_shows(int level);
// Sets VERBOSE, the level up to which records are written; 0 until set.
// Either thread may write records meanwhile.
void log_set_verbose(int verbose);
// Removes trailing bytes 0x01-0x1F in place.
void trim_eol(char *text);

// Writes the Monitor Thread's "Tick" line to the console; not to the journal.
void log_tick();
// Formats the stamp of the local time seconds from now, as records show it.
void log_stamp_in(long long seconds, char stamp[LOG_STAMP_SIZE]);
// From now on keeps the first level-0 record that either thread makes,
// whether or not VERBOSE lets it be written; log_first_watched() copies it
// into out (size bytes; empty when none came) and ends the watch.
void log_watch_first();
void log_first_watched(char *out, size_t size);

// Writes one formatted line straight into the log file (no time stamp, no
// console copy) at VERBOSE 2 and above; used for the settings dump.
void log_raw(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Writes the level-0 records (a null text is none), when VERBOSE lets them
// be written, and closes the log file as one step, so that they are the
// last records in the file whatever another thread writes meanwhile. False,
// and nothing written, when the log was closed already: the one call that
// closes it decides how the process ends.
bool log_close_with(const char *first, const char *second);
// Closes the log file, if it is open, without a record: log_close_with with
// none. The agent always ends with its records; the tests, which open a
// fresh log for each case, end the one before with this.
void log_close();
