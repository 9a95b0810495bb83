// The event log. Every file write happens under one lock that closing the
// log also takes, so a record is wholly in the file or, after the close, on
// the console alone. Records are flushed as they are written: an agent that
// runs for months must not keep hours of records in a buffer that a crash or
// a power cut throws away.
#include "log/log.h"

#include "log/text.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>

FILE *log_file = nullptr;

static std::mutex log_lock;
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
static void format_stamp_in(long long seconds, char stamp[32])
{
    static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm;
    std::memset(stamp, 0, 32);
    plat::local_time_in(seconds, &tm);
    std::snprintf(stamp, 32, "%.3s %.3s%3u %.2u:%.2u:%.2u %u\n", days[tm.tm_wday % 7],
                  months[tm.tm_mon % 12], static_cast<unsigned>(tm.tm_mday) % 100u,
                  static_cast<unsigned>(tm.tm_hour) % 100u, static_cast<unsigned>(tm.tm_min) % 100u,
                  static_cast<unsigned>(tm.tm_sec) % 100u,
                  static_cast<unsigned>(1900 + tm.tm_year) % 100000u);
    trim_eol(stamp);
}

static void format_stamp(char stamp[32])
{
    format_stamp_in(0, stamp);
}

void log_stamp_in(long long seconds, char stamp[32])
{
    format_stamp_in(seconds, stamp);
}

// The journal's priority of a record: errors, warnings, the other records a
// user always sees, and the traffic and progress of VERBOSE 1 as debugging.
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
// holds up the agent. A terminal or a pipe gets the stamp and at most 53
// characters of the text, at most 79 bytes; the journal, which stamps each
// line itself, gets the whole text after its priority, as one line.
static void console_record(int level, const char *stamp, const char *text)
{
    char console[256];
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
        console[53] = '\0';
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
    std::lock_guard<std::mutex> hold(log_lock);
    if (log_file == nullptr)
        return false;
    write(log_file);
    return true;
}

// The first level-0 record made since log_watch_first(), whether or not
// VERBOSE lets it be written: what the service manager is told of a piece of
// work. Both threads make records, so it is kept under the log's lock.
static bool watching_first = false;
static char first_record[256];

void log_watch_first()
{
    std::lock_guard<std::mutex> hold(log_lock);
    watching_first = true;
    first_record[0] = '\0';
}

void log_first_watched(char *out, size_t size)
{
    std::lock_guard<std::mutex> hold(log_lock);
    copy_text(out, size, first_record);
    watching_first = false;
}

static void note_first(const char *text)
{
    std::lock_guard<std::mutex> hold(log_lock);
    if (!watching_first)
        return;
    copy_text(first_record, sizeof first_record, text);
    // An empty record would leave the watch open for the next one.
    if (first_record[0] != '\0')
        watching_first = false;
}

void log_event(int level, const char *text)
{
    if (level <= 0)
        note_first(text);
    if (level > current_verbose())
        return;
    if (level <= 0)
        level0_records.fetch_add(1);

    char stamp[32];
    format_stamp(stamp);
    write_to_log([&](FILE *f) {
        std::fprintf(f, "%s %s\n", stamp, text);
        std::fflush(f);
    });

    console_record(level, stamp, text);
}

void log_eventf(int level, const char *format, ...)
{
    if (level > current_verbose())
        return;
    char record[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(record, sizeof record, format, ap);
    va_end(ap);
    log_event(level, record);
}

// One dump line of up to 16 bytes from offset i, 76 characters and a line end.
static void dump_line(FILE *f, const unsigned char *b, int i, int count)
{
    std::fprintf(f, "%06X  ", static_cast<unsigned>(i));
    for (int j = 0; j < 16; j++) {
        if (i + j >= count)
            std::fputs("   ", f);
        else if (j == 7)
            std::fprintf(f, i + 8 < count ? "%02X-" : "%02X ", b[i + j]);
        else
            std::fprintf(f, "%02X ", b[i + j]);
    }
    std::fputs(" ", f);
    for (int j = 0; j < 16; j++) {
        if (i + j >= count)
            std::fputs(" ", f);
        else if (b[i + j] >= 0x20 && b[i + j] <= 0x7F)
            std::fprintf(f, "%c", b[i + j]);
        else
            std::fputs(".", f);
    }
    std::fputs("  |\n", f);
}

static const char DUMP_RULE[] =
    "-------------------------------------------------------------------------\n";

void log_dump(const void *bytes, int count)
{
    if (current_verbose() < 2)
        return;
    const auto *b = static_cast<const unsigned char *>(bytes);

    // Each line is written whole under the lock: the log may be closed by a
    // stop signal while the dump is being written.
    if (!write_to_log([](FILE *f) { std::fputs(DUMP_RULE, f); }))
        return;
    for (int i = 0; i < count; i += 16)
        if (!write_to_log([&](FILE *f) { dump_line(f, b, i, count); }))
            return;
    write_to_log([](FILE *f) {
        std::fputs(DUMP_RULE, f);
        std::fputs("\n", f);
        std::fflush(f);
    });
}

void log_raw(const char *format, ...)
{
    if (current_verbose() < 2)
        return;
    va_list ap;
    va_start(ap, format);
    write_to_log([&](FILE *f) {
        std::vfprintf(f, format, ap);
        std::fflush(f);
    });
    va_end(ap);
}

bool log_close_with(int level, const char *first, const char *second)
{
    // The other thread may still be writing the records of the work that
    // is ending; none of them may come between these or after them in the
    // file. The console copies go under the lock too, since they wait a
    // tenth of a second at most: once the lock is released, all that the
    // closer had to say is said.
    std::lock_guard<std::mutex> hold(log_lock);
    if (log_file == nullptr)
        return false;
    for (const char *text : {first, second}) {
        if (text == nullptr || level > current_verbose())
            continue;
        if (level <= 0)
            level0_records.fetch_add(1);
        char stamp[32];
        format_stamp(stamp);
        std::fprintf(log_file, "%s %s\n", stamp, text);
        console_record(level, stamp, text);
    }
    std::fclose(log_file);
    log_file = nullptr;
    return true;
}

void log_close()
{
    std::lock_guard<std::mutex> hold(log_lock);
    if (log_file != nullptr)
        std::fclose(log_file);
    log_file = nullptr;
}
