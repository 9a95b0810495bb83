// The event log. Every file write happens under one lock that closing the
// log also takes, so a record is wholly in the file or, after the close, on
// the console alone. Records are flushed as they are written: an agent that
// runs for months must not keep hours of records in a buffer that a crash or
// a power cut throws away.
//
// Each line (a record, a dump line, a settings line) is formatted whole and
// handed to the file in one write. A write can still be cut short, by a full
// disk or a file-size limit; the next line then begins with a line end of
// its own, so that no line is glued onto the stump of another.
#include "log/log.h"

#include "log/text.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>

FILE *log_file = nullptr;

static plat::Mutex log_lock;
// Under log_lock: the last write to the file stopped inside a line, some of
// its bytes written but not its line end.
static bool line_cut = false;
static std::atomic<unsigned long> level0_records{0};
// The Monitor Thread and the stop-signal thread read the level too.
static std::atomic<int> verbose_level{0};

static int current_verbose()
{
    return verbose_level.load(std::memory_order_relaxed);
}

void log_set_verbose(int verbose)
{
    verbose_level.store(verbose, std::memory_order_relaxed);
}

unsigned long log_level0_records()
{
    return level0_records.load();
}

bool log_shows(int level)
{
    return level <= current_verbose();
}

void trim_eol(char *text)
{
    size_t n = std::strlen(text);
    while (n > 0 && static_cast<unsigned char>(text[n - 1]) < 0x20)
        text[--n] = '\0';
}

// The stamp "Www Mmm dd hh:mm:ss yyyy" of the local time seconds from now,
// with English names whatever the locale, from a conversion that is safe on
// both threads.
static void format_stamp_in(long long seconds, char stamp[LOG_STAMP_SIZE])
{
    static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm;
    std::memset(stamp, 0, LOG_STAMP_SIZE);
    plat::local_time_in(seconds, &tm);
    std::snprintf(stamp, LOG_STAMP_SIZE, "%.3s %.3s%3u %.2u:%.2u:%.2u %u\n", days[tm.tm_wday % 7],
                  months[tm.tm_mon % 12], static_cast<unsigned>(tm.tm_mday) % 100u,
                  static_cast<unsigned>(tm.tm_hour) % 100u, static_cast<unsigned>(tm.tm_min) % 100u,
                  static_cast<unsigned>(tm.tm_sec) % 100u,
                  static_cast<unsigned>(1900 + tm.tm_year) % 100000u);
    trim_eol(stamp);
}

static void format_stamp(char stamp[LOG_STAMP_SIZE])
{
    format_stamp_in(0, stamp);
}

void log_stamp_in(long long seconds, char stamp[LOG_STAMP_SIZE])
{
    format_stamp_in(seconds, stamp);
}

// The journal's priority of a record: errors, warnings, the other records a
// user always sees, and the traffic and progress of VERBOSE 1 as debugging.
// log/log.h says this at log_event, for whoever writes a record: the two
// change together.
static const char *journal_priority(int level, const char *text)
{
    if (std::strncmp(text, "*** ERROR", 9) == 0)
        return "<3>";
    if (std::strncmp(text, "*** WARNING", 11) == 0 || std::strncmp(text, "** WARNING", 10) == 0)
        return "<4>";
    return level <= 0 ? "<6>" : "<7>";
}

// The console copy goes out as one write of the whole line and is dropped
// when standard output cannot take it: a console that nobody reads never
// holds up the agent. A terminal or a pipe gets the stamp and at most
// CONSOLE_TEXT_WIDTH characters of the text, at most 79 bytes; the journal,
// which stamps each line itself, gets the whole text after its priority, as
// one line.
static void console_record(int level, const char *stamp, const char *text)
{
    char console[LOG_RECORD_SIZE];
    copy_text(console, sizeof console, text);
    trim_eol(console);
    char line[plat::CONSOLE_LINE_MAX];
    int n;
    if (plat::console_is_journal()) {
        for (char *c = console; *c; c++)
            if (static_cast<unsigned char>(*c) < 0x20)
                *c = '.';
        n = std::snprintf(line, sizeof line, "%s%s\n", journal_priority(level, text), console);
    } else {
        console[CONSOLE_TEXT_WIDTH] = '\0';
        n = std::snprintf(line, sizeof line, "%s %s\n", stamp, console);
    }
    if (n > 0)
        plat::console_write(line, static_cast<size_t>(n));
}

void log_tick()
{
    // The journal would get a line a second for months, and stamps its
    // lines itself.
    if (!plat::console_is_journal())
        plat::console_write("Tick\n", 5);
}

// Runs write(log_file) under the log's lock while the log is open; false
// when it is closed.
template <typename Write> static bool write_to_log(Write write)
{
    std::lock_guard<plat::Mutex> hold(log_lock);
    if (log_file == nullptr)
        return false;
    write(log_file);
    return true;
}

// The first level-0 record made since log_watch_first(), whether or not
// VERBOSE lets it be written: what the service manager is told of a piece of
// work. Both threads make records, so it is kept under the log's lock.
static bool watching_first = false;
static char first_record[LOG_RECORD_SIZE];

void log_watch_first()
{
    std::lock_guard<plat::Mutex> hold(log_lock);
    watching_first = true;
    first_record[0] = '\0';
}

void log_first_watched(char *out, size_t size)
{
    std::lock_guard<plat::Mutex> hold(log_lock);
    copy_text(out, size, first_record);
    watching_first = false;
}

static void note_first(const char *text)
{
    std::lock_guard<plat::Mutex> hold(log_lock);
    if (!watching_first)
        return;
    copy_text(first_record, sizeof first_record, text);
    // An empty record would leave the watch open for the next one.
    if (first_record[0] != '\0')
        watching_first = false;
}

// Room for every line the agent writes: a record of a 255-byte text, a dump
// line, a settings line; and before it the line end of a cut line.
static constexpr size_t LOG_LINE_MAX = 512;

// Hands n bytes to the file in one write. A write that took none of them
// leaves the file as it was; one cut short leaves it inside a line. Under
// log_lock.
static void put(FILE *f, const char *bytes, size_t n)
{
    size_t done = std::fwrite(bytes, 1, n, f);
    std::fflush(f);
    if (done > 0)
        line_cut = bytes[done - 1] != '\n';
}

// Writes the line that begins at line + 1 (n bytes, its line end included),
// after a line end of its own in line[0] when the last write cut a line.
// Under log_lock.
static void put_line(FILE *f, char line[], size_t n)
{
    if (line_cut) {
        line[0] = '\n';
        put(f, line, n + 1);
    } else {
        put(f, line + 1, n);
    }
}

// The file record: the stamp, a space, the whole text and a line end. A text
// too long for one line buffer (no record of the agent's own is) goes out in
// pieces. Under log_lock.
static void put_record(FILE *f, const char *stamp, const char *text)
{
    char line[LOG_LINE_MAX];
    int n = std::snprintf(line + 1, sizeof line - 1, "%s %s\n", stamp, text);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof line - 1) {
        put_line(f, line, static_cast<size_t>(n));
        return;
    }
    n = std::snprintf(line + 1, sizeof line - 1, "%s ", stamp);
    put_line(f, line, static_cast<size_t>(n));
    put(f, text, std::strlen(text));
    put(f, "\n", 1);
}

void log_event(int level, const char *text)
{
    if (level <= 0)
        note_first(text);
    if (level > current_verbose())
        return;
    if (level <= 0)
        level0_records.fetch_add(1);

    char stamp[LOG_STAMP_SIZE];
    format_stamp(stamp);
    write_to_log([&](FILE *f) { put_record(f, stamp, text); });

    console_record(level, stamp, text);
}

void log_eventf(int level, const char *format, ...)
{
    // A level-0 text is made even where VERBOSE hides it: the service
    // manager's status line may name it.
    if (level > current_verbose() && level > 0)
        return;
    char record[LOG_RECORD_SIZE];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(record, sizeof record, format, ap);
    va_end(ap);
    log_event(level, record);
}

// One dump line of up to 16 bytes from offset i, 76 characters and a line
// end, formatted at out (96 bytes at least). Its length.
static size_t format_dump_line(char *out, const unsigned char *b, int i, int count)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t n = static_cast<size_t>(std::snprintf(out, 16, "%06X  ", static_cast<unsigned>(i)));
    for (int j = 0; j < 16; j++) {
        if (i + j >= count) {
            std::memcpy(out + n, "   ", 3);
        } else {
            out[n] = hex[b[i + j] >> 4];
            out[n + 1] = hex[b[i + j] & 0x0F];
            out[n + 2] = j == 7 && i + 8 < count ? '-' : ' ';
        }
        n += 3;
    }
    out[n++] = ' ';
    for (int j = 0; j < 16; j++) {
        if (i + j >= count)
            out[n++] = ' ';
        else if (b[i + j] >= 0x20 && b[i + j] <= 0x7F)
            out[n++] = static_cast<char>(b[i + j]);
        else
            out[n++] = '.';
    }
    std::memcpy(out + n, "  |\n", 4);
    return n + 4;
}

// The rule that opens a dump; twice its line end closes the dump with an
// empty line.
static const char DUMP_RULE[] =
    "-------------------------------------------------------------------------\n\n";
static constexpr size_t DUMP_RULE_LEN = sizeof DUMP_RULE - 2;

void log_dump(const void *bytes, int count)
{
    if (current_verbose() < 2)
        return;
    const auto *b = static_cast<const unsigned char *>(bytes);

    // Each line is written whole under the lock: the log may be closed by a
    // stop signal while the dump is being written.
    char line[128];
    auto rule = [&](size_t n) {
        return write_to_log([&](FILE *f) {
            std::memcpy(line + 1, DUMP_RULE, n);
            put_line(f, line, n);
        });
    };
    if (!rule(DUMP_RULE_LEN))
        return;
    for (int i = 0; i < count; i += 16) {
        size_t n = format_dump_line(line + 1, b, i, count);
        if (!write_to_log([&](FILE *f) { put_line(f, line, n); }))
            return;
    }
    rule(DUMP_RULE_LEN + 1);
}

void log_raw(const char *format, ...)
{
    if (current_verbose() < 2)
        return;
    char line[LOG_LINE_MAX];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line + 1, sizeof line - 1, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    // A settings line holds a value of at most 255 bytes, so it always fits;
    // anything longer is cut to the buffer.
    size_t len = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n)
                                                          : sizeof line - 2;
    write_to_log([&](FILE *f) { put_line(f, line, len); });
}

bool log_close_with(const char *first, const char *second)
{
    // The other thread may still be writing the records of the work that
    // is ending; none of them may come between these or after them in the
    // file. The console copies go under the lock too, since they wait a
    // tenth of a second at most: once the lock is released, all that the
    // closer had to say is said.
    std::lock_guard<plat::Mutex> hold(log_lock);
    if (log_file == nullptr)
        return false;
    for (const char *text : {first, second}) {
        if (text == nullptr || !log_shows(0))
            continue;
        level0_records.fetch_add(1);
        char stamp[LOG_STAMP_SIZE];
        format_stamp(stamp);
        put_record(log_file, stamp, text);
        console_record(0, stamp, text);
    }
    std::fclose(log_file);
    log_file = nullptr;
    line_cut = false;
    return true;
}

void log_close()
{
    log_close_with(nullptr, nullptr);
}
