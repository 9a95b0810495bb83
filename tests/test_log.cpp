// The event log as a user sees it: the records in VELKA.LOG and on the
// console, the verbosity levels, the hex dumps and trim_eol.
#include "agent_state.h"
#include "console_capture.h"
#include "files.h"
#include "log_reader.h"
#include "stamp.h"

#include "log/log.h"
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

void set_verbose(int v)
{
    log_set_verbose(v);
}

// What one log_event call added to the log file and wrote to the console.
struct Written {
    std::string file;
    std::string console;
};

Written record(int level, const std::string &text)
{
    size_t before = log_text().size();
    capture_console();
    log_event(level, text.c_str());
    Written w;
    w.console = console_text();
    w.file = log_text().substr(before);
    return w;
}

// A written record is the stamp, a space, the text and a line end.
void expect_record(const std::string &written, const std::string &text_and_end)
{
    EXPECT_TRUE(has_stamp(written)) << written;
    const size_t text_at = LOG_STAMP_WIDTH + 1;
    EXPECT_EQ(written.size() > text_at ? written.substr(text_at) : written, text_and_end);
}

const std::string RULE = std::string(73, '-') + "\n";

std::string dump_of(const std::string &bytes, int count)
{
    size_t before = log_text().size();
    log_dump(bytes.data(), count);
    return log_text().substr(before);
}

std::string c_locale_stamp()
{
    std::time_t now = std::time(nullptr);
    std::tm tm;
    localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
    return buf;
}

} // namespace

TEST(EventLog, RecordInFileAndOnConsole)
{
    open_test_log(0);
    Written w = record(0, "Connection closed by server.");
    expect_record(w.file, "Connection closed by server.\n");
    expect_record(w.console, "Connection closed by server.\n");
    EXPECT_EQ(w.file, w.console);
}

TEST(EventLog, StampIsLocalTimeWithEnglishNames)
{
    // A zone far from UTC, so that a stamp in UTC would not pass.
    const char *old_tz = std::getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "XXX-13", 1);
    tzset();

    open_test_log(0);
    std::string before = c_locale_stamp();
    Written w = record(0, "x");
    std::string after = c_locale_stamp();
    ASSERT_GE(w.file.size(), LOG_STAMP_WIDTH);
    std::string stamp = w.file.substr(0, LOG_STAMP_WIDTH);
    EXPECT_TRUE(stamp == before || stamp == after) << stamp << " vs " << before;

    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(EventLog, LevelTable)
{
    struct Case {
        int verbose;
        int level;
        bool written;
    };
    const Case cases[] = {
        {-2, 0, false}, {-1, 0, false}, {-1, 1, false}, {-1, -1, true}, {0, 0, true},
        {0, 1, false},  {0, -1, true},  {1, 0, true},   {1, 1, true},   {1, 2, false},
        {2, 1, true},   {5, 1, true},
    };
    open_test_log(0);
    for (const Case &c : cases) {
        SCOPED_TRACE("verbose " + std::to_string(c.verbose) + " level " + std::to_string(c.level));
        set_verbose(c.verbose);
        Written w = record(c.level, "level test");
        if (c.written) {
            expect_record(w.file, "level test\n");
            expect_record(w.console, "level test\n");
        } else {
            EXPECT_EQ(w.file, "");
            EXPECT_EQ(w.console, "");
        }
    }
}

// The console's cut itself: its width stands here as the number a user sees,
// 53 characters, not as CONSOLE_TEXT_WIDTH, which would only restate it.
TEST(EventLog, ConsoleCopyIsTrimmedThenCut)
{
    struct Case {
        std::string text;
        std::string console; // the console copy, without the record's line end
    };
    const std::string long300 = std::string(299, 'L') + "\n";
    const Case cases[] = {
        {"*** ERROR - Please correct the \"VELKA.INI\" file and restart the program.",
         "*** ERROR - Please correct the \"VELKA.INI\" file and r"},
        {"Ends in CR LF\r\n", "Ends in CR LF"},
        {"first\nsecond", "first\nsecond"},
        // Trimming comes before the cut: the tabs inside the first 53 stay.
        {std::string(50, 'a') + "\t\t\tzzzz", std::string(50, 'a') + "\t\t\t"},
        {std::string(53, 'b'), std::string(53, 'b')},
        {std::string(54, 'c'), std::string(53, 'c')},
        {"trailing spaces   ", "trailing spaces   "},
        {"byte \xE9 and \x7F", "byte \xE9 and \x7F"},
        {"", ""},
        {long300, std::string(53, 'L')},
    };
    open_test_log(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Written w = record(0, c.text);
        // The file always holds the whole text, unchanged.
        expect_record(w.file, c.text + "\n");
        expect_record(w.console, c.console + "\n");
        EXPECT_EQ(w.file.substr(0, LOG_STAMP_WIDTH), w.console.substr(0, LOG_STAMP_WIDTH));
    }
}

TEST(EventLog, LongTextGoesWholeToTheFile)
{
    open_test_log(0);
    std::string text;
    for (int i = 0; i < 100; i++)
        text += "word" + std::to_string(i) + " ";
    ASSERT_GE(text.size(), LOG_RECORD_SIZE);
    Written w = record(0, text);
    expect_record(w.file, text + "\n");
    expect_record(w.console, text.substr(0, CONSOLE_TEXT_WIDTH) + "\n");
}

// The log's lock, a plat::Mutex of static storage, is never set up at run
// time: its zero bytes must be the system's unlocked mutex.
TEST(EventLog, LockStartsAsTheSystemsUnlockedMutex)
{
    plat::Mutex lock;
    ::pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
    EXPECT_EQ(std::memcmp(lock.state, &unlocked, sizeof unlocked), 0);
}

TEST(EventLog, TrimEol)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"abc \t\r\n", "abc "},   {"\r\n\t\x01\x1F", ""}, {"", ""},
        {"abc\x7F", "abc\x7F"},   {"abc\xE9", "abc\xE9"}, {"a\nb", "a\nb"},
        {"abc", "abc"},           {" ", " "},            {"x\x1F\x1F", "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // The buffer has bytes after its terminator that must stay.
        std::string buf = c.in + std::string("\0ZZ", 3);
        trim_eol(buf.data());
        std::string expected = c.out + std::string(c.in.size() - c.out.size(), '\0') +
                               std::string("\0ZZ", 3);
        EXPECT_EQ(buf, expected);
    }
}

TEST(EventLog, DumpByteForByte)
{
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"ABCDEFGH",
         {"000000  41 42 43 44 45 46 47 48                          ABCDEFGH          |"}},
        {"ABCDEFGHI",
         {"000000  41 42 43 44 45 46 47 48-49                       ABCDEFGHI         |"}},
        {std::string("\x00\x1F\x20\x41\x7E\x7F\x80\x9F\xA0\xE9\xFF\x0D\x0A\x30\x7A\x25", 16),
         {"000000  00 1F 20 41 7E 7F 80 9F-A0 E9 FF 0D 0A 30 7A 25  .. A~\x7F.......0z%  |"}},
        {"HTTP/1.0 200 OK\r\n",
         {"000000  48 54 54 50 2F 31 2E 30-20 32 30 30 20 4F 4B 0D  HTTP/1.0 200 OK.  |",
          "000010  0A                                               .                 |"}},
    };
    open_test_log(2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string expected = RULE;
        for (const std::string &l : c.lines) {
            EXPECT_EQ(l.size(), 76u);
            expected += l + "\n";
        }
        expected += RULE + "\n";
        EXPECT_EQ(dump_of(c.bytes, static_cast<int>(c.bytes.size())), expected);
    }
    // A count below 1 gives the two rules alone.
    EXPECT_EQ(dump_of("abc", -5), RULE + RULE + "\n");
}

TEST(EventLog, DumpOffsetsOfALongBlock)
{
    open_test_log(2);
    std::string bytes(161, 'x');
    std::string out = dump_of(bytes, static_cast<int>(bytes.size()));
    std::vector<std::string> lines = unstamped_lines(out);
    // Rule, eleven lines of bytes, rule, the empty line.
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[0] + "\n", RULE);
    const char *offsets[] = {"000000", "000010", "000020", "000030", "000040", "000050",
                             "000060", "000070", "000080", "000090", "0000A0"};
    for (int i = 0; i < 11; i++) {
        EXPECT_EQ(lines[1 + i].substr(0, 8), std::string(offsets[i]) + "  ");
        EXPECT_EQ(lines[1 + i].size(), 76u);
    }
    EXPECT_EQ(lines[11],
              "0000A0  78                                               x                 |");
    EXPECT_EQ(lines[12] + "\n", RULE);
    EXPECT_EQ(lines[13], "");
}

TEST(EventLog, DumpOnlyAtVerboseTwoAndWithAnOpenLog)
{
    open_test_log(1);
    EXPECT_EQ(dump_of("abc", 3), "");
    set_verbose(-1);
    EXPECT_EQ(dump_of("abc", 3), "");
    set_verbose(2);
    EXPECT_NE(dump_of("abc", 3), "");

    log_close();
    EXPECT_EQ(log_file, nullptr);
    std::string before = log_text();
    log_dump("abc", 3);
    EXPECT_EQ(log_text(), before);

    // After the close, records still reach the console.
    capture_console();
    log_event(0, "after close");
    expect_record(console_text(), "after close\n");
    EXPECT_EQ(log_text(), before);
}

// A log file on a disk that takes `room` bytes in all and refuses the rest,
// as a full disk or a file-size limit does, until it is given more room.
struct Disk {
    std::string bytes;
    size_t room;
};

ssize_t disk_write(void *cookie, const char *buf, size_t n)
{
    auto *d = static_cast<Disk *>(cookie);
    size_t free = d->room > d->bytes.size() ? d->room - d->bytes.size() : 0;
    size_t k = n < free ? n : free;
    d->bytes.append(buf, k);
    return static_cast<ssize_t>(k);
}

// The lines of a log text with the stamp of each shown as "STAMP".
std::string without_stamps(const std::string &text)
{
    std::string out;
    for (const std::string &line : split_lines(text))
        out += (has_stamp(line) ? "STAMP" + line.substr(LOG_STAMP_WIDTH) : line) + "\n";
    return out;
}

// A write cut short leaves the file inside a line: the next line written
// begins with a line end of its own, whatever it is. A write that took
// nothing leaves the file as it was, and needs none.
TEST(EventLog, ALineAfterACutWriteStandsOnALineOfItsOwn)
{
    const std::string rule(73, '-');
    struct Step {
        size_t room; // the disk's room before the step
        enum { Record, Dump, Settings } what;
        std::string text;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::string file;
    };
    const size_t ALL = 1 << 20;
    const Case cases[] = {
        {"a record cut, one lost, then room again",
         {{30, Step::Record, "first record"}, {30, Step::Record, "lost"},
          {ALL, Step::Record, "after the room came back"}, {ALL, Step::Record, "next"}},
         "STAMP first\nSTAMP after the room came back\nSTAMP next\n"},
        {"the room ends at a line end",
         {{38, Step::Record, "first record"}, {38, Step::Record, "lost"},
          {ALL, Step::Record, "next"}},
         "STAMP first record\nSTAMP next\n"},
        {"a dump line cut, the rest of the dump in",
         {{0, Step::Record, "lost"}, {rule.size() + 1 + 20, Step::Dump, "abc"},
          {ALL, Step::Dump, "de"}, {ALL, Step::Settings, "   Period: 6 hours"}},
         rule + "\n000000  61 62 63    \n" + rule + "\n000000  64 65" +
             std::string(44, ' ') + "de" + std::string(14, ' ') + "  |\n" + rule + "\n\n" +
             "   Period: 6 hours\n"},
        {"a settings line cut",
         {{10, Step::Settings, "   Username: alice"}, {ALL, Step::Record, "next"}},
         "   Usernam\nSTAMP next\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_close();
        Disk disk{"", 0};
        FILE *f = fopencookie(&disk, "a", cookie_io_functions_t{nullptr, disk_write, nullptr,
                                                                nullptr});
        ASSERT_NE(f, nullptr);
        // As the agent opens VELKA.LOG: each line in one write.
        setvbuf(f, nullptr, _IONBF, 0);
        log_file = f;
        set_verbose(2);
        for (const Step &s : c.steps) {
            disk.room = s.room == ALL ? ALL : s.room;
            if (s.what == Step::Record)
                log_event(0, s.text.c_str());
            else if (s.what == Step::Dump)
                log_dump(s.text.data(), static_cast<int>(s.text.size()));
            else
                log_raw("%s\n", s.text.c_str());
        }
        log_close();
        EXPECT_EQ(without_stamps(disk.bytes), c.file);
    }
}

// The file is read without flushing the stream: whatever is there was
// written out by the event log itself.
TEST(EventLog, RecordsAndDumpsAreInTheFileAtOnce)
{
    log_close();
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/VELKA.LOG";
    log_file = std::fopen(path.c_str(), "a");
    ASSERT_NE(log_file, nullptr);
    set_verbose(2);

    // Ending a console capture flushes every stream, so the file is read
    // while the capture still runs.
    capture_console();
    log_event(0, "first record");
    std::string in_file = read_file(path);
    console_text();
    EXPECT_EQ(unstamped_lines(in_file), std::vector<std::string>{"first record"});

    std::string before = read_file(path);
    log_dump("ok", 2);
    EXPECT_EQ(read_file(path).substr(before.size()),
              RULE + "000000  6F 6B" + std::string(44, ' ') + "ok" + std::string(14, ' ') +
                  "  |\n" + RULE + "\n");

    before = read_file(path);
    log_raw("   Period: %d hours\n", 6);
    EXPECT_EQ(read_file(path).substr(before.size()), "   Period: 6 hours\n");

    log_close();
    std::filesystem::remove_all(dir);
}
