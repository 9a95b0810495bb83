#include "log_reader.h"

#include "stamp.h"

#include "log/log.h"

#include <gtest/gtest.h>

#include <ctime>

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The text of a line after its stamp and the space; the line as it stands
// when it has no stamp.
static std::string without_stamp(const std::string &line)
{
    return has_stamp(line) ? line.substr(LOG_STAMP_WIDTH + 1) : line;
}

std::vector<std::string> unstamped_lines(const std::string &text)
{
    std::vector<std::string> lines;
    for (const std::string &line : split_lines(text))
        lines.push_back(without_stamp(line));
    return lines;
}

std::vector<std::string> records_of(const std::string &text)
{
    std::vector<std::string> records;
    for (const std::string &line : split_lines(text))
        if (has_stamp(line))
            records.push_back(line.substr(LOG_STAMP_WIDTH + 1));
    return records;
}

time_t stamp_of(const std::string &text, const std::string &record)
{
    for (const std::string &line : split_lines(text)) {
        if (!has_stamp(line) || line.substr(LOG_STAMP_WIDTH + 1) != record)
            continue;
        std::tm tm = {};
        if (strptime(line.substr(0, LOG_STAMP_WIDTH).c_str(), "%a %b %d %H:%M:%S %Y", &tm) ==
            nullptr)
            return -1;
        tm.tm_isdst = -1;
        return std::mktime(&tm);
    }
    return -1;
}

std::vector<std::string> only_records(const std::string &text)
{
    for (const std::string &line : split_lines(text))
        EXPECT_TRUE(has_stamp(line)) << "not a record: " << line;
    return unstamped_lines(text);
}

std::vector<std::string> response_records(const std::vector<std::string> &lines)
{
    size_t from = 0;
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].rfind("CREQ> ", 0) == 0 || lines[i].rfind("CHDR> ", 0) == 0)
            from = i + 1;
    return {lines.begin() + static_cast<long>(from), lines.end()};
}

bool has_record(const std::vector<std::string> &records, const std::string &text)
{
    for (const std::string &r : records)
        if (r == text)
            return true;
    return false;
}

int ticks_after(const std::string &console, const std::string &record)
{
    std::vector<std::string> lines = split_lines(console);
    std::string shown = record.substr(0, CONSOLE_TEXT_WIDTH);
    size_t i = 0;
    while (i < lines.size() &&
           !(has_stamp(lines[i]) && lines[i].substr(LOG_STAMP_WIDTH + 1) == shown))
        i++;
    int ticks = 0;
    for (i++; i < lines.size(); i++)
        ticks += lines[i] == "Tick";
    return ticks;
}

// The value of an upper-case hexadecimal digit, or -1.
static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The bytes of one row of a dump, "000010  0A 0D ...": six hexadecimal
// digits of offset, two spaces, then sixteen columns of three characters,
// each two hexadecimal digits or two blanks, then a separator. The bytes are
// appended to *bytes; false (and nothing appended) when the line is no such
// row. Neither the separators nor the text column after the columns are
// read: test_storm's is_dump_line holds a whole row against the layout.
static bool dump_row(const std::string &line, std::string *bytes)
{
    if (line.size() < 8 + 48 || line.compare(6, 2, "  ") != 0)
        return false;
    for (size_t i = 0; i < 6; i++)
        if (hex_digit(line[i]) < 0)
            return false;
    std::string row;
    for (size_t j = 0; j < 16; j++) {
        char hi = line[8 + 3 * j], lo = line[8 + 3 * j + 1];
        if (hi == ' ' && lo == ' ')
            continue;
        if (hex_digit(hi) < 0 || hex_digit(lo) < 0)
            return false;
        row.push_back(static_cast<char>(hex_digit(hi) * 16 + hex_digit(lo)));
    }
    *bytes += row;
    return true;
}

std::string dump_bytes(const std::string &text)
{
    std::string bytes;
    for (const std::string &line : split_lines(text))
        dump_row(line, &bytes);
    return bytes;
}

void PrintTo(const Logged &l, std::ostream *os)
{
    *os << testing::PrintToString(l.record);
    for (const std::string &d : l.dumps)
        *os << " + dump " << testing::PrintToString(d);
}

std::vector<Logged> logged(const std::string &text)
{
    static const std::string rule(73, '-');
    std::vector<std::string> lines = split_lines(text);
    std::vector<Logged> log;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &line = lines[i];
        if (line == rule && !log.empty()) {
            // A rule, the rows, a rule and an empty line.
            std::string bytes;
            size_t j = i + 1;
            while (j < lines.size() && dump_row(lines[j], &bytes))
                j++;
            if (j < lines.size() && lines[j] == rule) {
                log.back().dumps.push_back(bytes);
                i = j + (j + 1 < lines.size() && lines[j + 1].empty() ? 1 : 0);
                continue;
            }
        }
        log.push_back({without_stamp(line), {}});
    }
    return log;
}

std::vector<std::string> dumps_after(const std::vector<Logged> &log, const std::string &record)
{
    for (const Logged &l : log)
        if (l.record == record)
            return l.dumps;
    ADD_FAILURE() << "no record \"" << record << "\"";
    return {};
}
