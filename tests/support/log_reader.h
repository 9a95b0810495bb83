// Reading a log text or a console text back as a user reads it: its lines,
// its records without their stamps, the bytes its hex dumps show, and its
// entries (a record with the dumps that follow it).
#pragma once

#include <ctime>
#include <ostream>
#include <string>
#include <vector>

// The lines of text without their line ends; a last line without an end is
// a line too.
std::vector<std::string> split_lines(const std::string &text);
// The lines of text with the leading "Www Mmm dd hh:mm:ss yyyy " stamp taken
// off every line that has one; a line without a stamp stays as it is.
std::vector<std::string> unstamped_lines(const std::string &text);
// The records of a log text: the stamped lines with the stamp taken off; the
// other lines (dumps, the settings dump, blank and "Tick" lines) left out.
std::vector<std::string> records_of(const std::string &text);
// The local time that the stamp of the first record with this text gives,
// or -1 when there is none.
time_t stamp_of(const std::string &text, const std::string &record);
// The lines of a text in which every line must be a record, with their
// stamps taken off; a line without a stamp fails the test, and is kept as it
// stands.
std::vector<std::string> only_records(const std::string &text);
// What the response gave: the lines after the last request record ("CREQ> "
// or "CHDR> "); all of them when there is none.
std::vector<std::string> response_records(const std::vector<std::string> &lines);
// True when one of the records is text.
bool has_record(const std::vector<std::string> &records, const std::string &text);
// The "Tick" lines of a console text after the first console copy of a
// record (its first CONSOLE_TEXT_WIDTH characters after the stamp); 0 when
// there is no such copy.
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
