/*
 * Lets tests run the agent's code in their own process and compare what it writes. Temporary paths
 * go through made_by_test into a locked list, which a GoogleTest listener empties when a test
 * ends. open_test_log points the agent's log at such a file, log_text reads it back, and the
 * parsers, built on split_lines and has_stamp, cut the text into records and dumps. OnLoopback
 * wraps a live connection: set-up resets the shared state and opens a log, open_to_peer sends a
 * request, and tear-down closes what is left.
 */
#include "harness.h"

#include "agent/agent.h"
#include "log/log.h"
#include "log/text.h"
#include "net/net.h"
#include "platform/platform.h"
#include "settings/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

static std::string log_path;

// The directory for the tests' own files: TMPDIR, or /tmp.
static std::string temp_base()
{
    const char *dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// What the running test has made under the temporary directory. When the
// test ends, whatever of it is still there goes if the test passed; if it
// failed, it stays, and the test's output names it. Runs of the agent in
// worker threads make directories too, hence the lock.
static std::mutex made_lock;
static std::vector<std::string> made;

namespace {
class TempFiles : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &info) override
    {
        std::vector<std::string> paths;
        {
            std::lock_guard<std::mutex> hold(made_lock);
            // Swapping under the lock empties the list for the next test and lets the deletion run
            // without holding up worker threads.
            paths.swap(made);
        }
        for (const std::string &path : paths) {
            std::error_code ec;
            // symlink_status does not follow links, so a dangling link still counts as present and
            // is removed; a path the test already removed is skipped.
            if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
                continue;
            if (info.result()->Failed())
                std::fprintf(stderr, "%s.%s failed; its files are kept in %s\n",
                             info.test_suite_name(), info.name(), path.c_str());
            else
                std::filesystem::remove_all(path, ec);
        }
    }
};
} // namespace

static void made_by_test(const std::string &path)
{
    std::lock_guard<std::mutex> hold(made_lock);
    // Added the first time it is needed, inside a test, when GoogleTest is
    // set up; it then hears of the end of this test and of every later one.
    static bool listening = false;
    if (!listening) {
        testing::UnitTest::GetInstance()->listeners().Append(new TempFiles);
        listening = true;
    }
    made.push_back(path);
}

void set_account(const char *password, const char *hostname)
{
    settings = Settings{};
    copy_text(settings.username, sizeof settings.username, "alice");
    copy_text(settings.password, sizeof settings.password, password);
    copy_text(settings.hostname, sizeof settings.hostname, hostname);
}

void open_test_log(int verbose)
{
    // The earlier log is closed before log_file is overwritten. mkstemp only reserves a unique
    // name here; fopen then opens the file again by that name.
    log_close();
    std::string name = temp_base() + "/velka-log-XXXXXX";
    int fd = mkstemp(name.data());
    ASSERT_GE(fd, 0) << "cannot make a file in " << temp_base();
    ::close(fd);
    made_by_test(name);
    log_path = name;
    log_file = std::fopen(name.c_str(), "a");
    ASSERT_NE(log_file, nullptr);
    settings.verbose = verbose;
    log_set_verbose(verbose);
}

std::string log_text()
{
    // Records may still sit in the stream's buffer, and read_file opens the file anew, so without
    // the flush the last ones could be missing.
    if (log_file != nullptr)
        std::fflush(log_file);
    return read_file(log_path);
}

bool has_stamp(const std::string &line)
{
    // Www Mmm dd hh:mm:ss yyyy
    static const char shape[] = "AAA AAA _9 99:99:99 9999 ";
    // The shape has 25 characters, the stamp's 24 and the space after it, which is why callers cut
    // with substr(25).
    if (line.size() < sizeof shape - 1)
        return false;
    for (size_t i = 0; i < sizeof shape - 1; i++) {
        char c = line[i], s = shape[i];
        // '_' takes a digit or the blank that pads a one-digit day, so both " 5" and "15" pass;
        // blanks and colons must match exactly.
        bool ok = (s == 'A' && std::isalpha(static_cast<unsigned char>(c))) ||
                  (s == '9' && std::isdigit(static_cast<unsigned char>(c))) ||
                  (s == '_' && (c == ' ' || std::isdigit(static_cast<unsigned char>(c)))) ||
                  (s == c);
        if (!ok)
            return false;
    }
    return true;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        // "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a", because start then equals
        // the size and the loop ends.
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> unstamped_lines(const std::string &text)
{
    std::vector<std::string> lines;
    for (const std::string &line : split_lines(text))
        lines.push_back(has_stamp(line) ? line.substr(25) : line);
    return lines;
}

std::vector<std::string> records_of(const std::string &text)
{
    std::vector<std::string> records;
    for (const std::string &line : split_lines(text))
        if (has_stamp(line))
            records.push_back(line.substr(25));
    return records;
}

std::vector<std::string> only_records(const std::string &text)
{
    for (const std::string &line : split_lines(text))
        EXPECT_TRUE(has_stamp(line)) << "not a record: " << line;
    return unstamped_lines(text);
}

std::vector<std::string> response_records(const std::vector<std::string> &lines)
{
    // from ends just past the last request line: for "CREQ> a", "x", "CHDR> b", "y" it becomes 1,
    // then 3, leaving "y".
    size_t from = 0;
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].rfind("CREQ> ", 0) == 0 || lines[i].rfind("CHDR> ", 0) == 0)
            from = i + 1;
    return {lines.begin() + static_cast<long>(from), lines.end()};
}

// The bytes of one row of a dump, "000010  0A 0D ...": six hexadecimal
// digits of offset, two spaces, sixteen columns of two digits or blanks.
// False when the line is no such row.
static bool dump_row(const std::string &line, std::string *bytes)
{
    // Eight characters of offset and blanks plus 16 columns of 3 make the 56 required. The first
    // character that is no upper-case hexadecimal digit must be at index 6, so exactly six digits
    // lead. These tests come before any push_back, so a rejected line leaves bytes untouched, as
    // both callers need.
    if (line.size() < 8 + 48 || line.compare(6, 2, "  ") != 0 ||
        line.find_first_not_of("0123456789ABCDEF") != 6)
        return false;
    for (size_t j = 0; j < 16; j++) {
        // Column 2 is read at 8 + 3 * 2 = 14; a blank column, as in a short last row, adds no
        // byte.
        std::string hex = line.substr(8 + 3 * j, 2);
        if (hex != "  ")
            bytes->push_back(static_cast<char>(std::strtol(hex.c_str(), nullptr, 16)));
    }
    return true;
}

std::string dump_bytes(const std::string &text)
{
    std::string bytes;
    for (const std::string &line : split_lines(text))
        dump_row(line, &bytes);
    return bytes;
}

// GoogleTest finds this by argument-dependent lookup when a comparison fails; PrintToString
// escapes unprintable bytes, so binary dumps stay readable.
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
                // The loop's own i++ steps past this index. With rules at 1 and 4, rows at 2 and 3
                // and an empty line at 5, j is 4, i becomes 5 and reading goes on at 6. Without a
                // closing rule, i stays and those lines become plain entries.
                i = j + (j + 1 < lines.size() && lines[j + 1].empty() ? 1 : 0);
                continue;
            }
        }
        log.push_back({has_stamp(line) ? line.substr(25) : line, {}});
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

void capture_console()
{
    testing::internal::CaptureStdout();
}

std::string console_text()
{
    std::string text = testing::internal::GetCapturedStdout();
    // GoogleTest writes the messages of failed checks to standard output
    // too, so while it was captured they went into the capture: pass it on
    // to standard error, or a failure would show without its reason.
    if (testing::Test::HasFailure())
        std::fwrite(text.data(), 1, text.size(), stderr);
    return text;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // Streaming to the end asks for no file size, which matters for files under /proc, such as the
    // one only_loopback reads, that report a size of 0.
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string make_temp_dir()
{
    std::string name = temp_base() + "/velka-test-XXXXXX";
    if (mkdtemp(name.data()) == nullptr)
        return {};
    made_by_test(name);
    return name;
}

int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    // ".", ".." and the directory's own descriptor count too: with just 0, 1 and 2 open the result
    // is 6. Compare two counts instead of reading one alone.
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

bool only_loopback()
{
    int interfaces = 0;
    bool other = false;
    for (const std::string &line : split_lines(read_file("/proc/net/dev"))) {
        size_t colon = line.find(':');
        // The heading lines of /proc/net/dev hold no colon; an interface line such as "  lo: 0"
        // does, with the name between the blanks and the colon.
        if (colon == std::string::npos)
            continue;
        size_t start = line.find_first_not_of(' ');
        interfaces++;
        other = other || line.substr(start, colon - start) != "lo";
    }
    // An unreadable file gives no lines at all, so without the count it would pass as loopback
    // only.
    return interfaces > 0 && !other;
}

bool own_mount_namespace()
{
    // readlink writes no terminator; zeroed buffers with one byte held back keep both strings
    // ended for strcmp.
    char self[64] = {};
    char init[64] = {};
    if (readlink("/proc/self/ns/mnt", self, sizeof self - 1) <= 0)
        return false;
    // Inside a user namespace the first process's link cannot be read; only
    // the test runner makes one, with a mount namespace of its own.
    if (readlink("/proc/1/ns/mnt", init, sizeof init - 1) <= 0)
        return errno == EACCES;
    return std::strcmp(self, init) != 0;
}

void add_figure(const char *file, const char *label, const char *unit, long count)
{
    const char *dir = std::getenv("VELKA_FIGURES_DIR");
    if (dir == nullptr || *dir == '\0')
        return;
    std::string path = std::string(dir) + "/" + file;
    // The file is opened untruncated, because its old total is read only once the lock is held.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return;
    }
    flock(fd, LOCK_EX);
    char old[256] = {};
    ssize_t n = ::pread(fd, old, sizeof old - 1, 0);
    long total = count;
    std::string prefix = std::string(label) + ": ";
    if (n > 0 && std::string(old).rfind(prefix, 0) == 0)
        total += std::strtol(old + prefix.size(), nullptr, 10);
    std::string line = prefix + std::to_string(total) + " " + unit + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, line.data(), line.size(), 0) < 0)
        ADD_FAILURE() << "cannot write " << path;
    flock(fd, LOCK_UN);
    ::close(fd);
}

int next_fd()
{
    // The answer holds only until something in the process, another thread included, opens or
    // closes a descriptor.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

bool fd_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

std::string with_sock(std::string text, int s)
{
    // The number put in never contains "{S}", so each pass removes one mark and the loop ends;
    // "{S}, {S}" with 7 gives "7, 7".
    for (size_t at; (at = text.find("{S}")) != std::string::npos;)
        text.replace(at, 3, std::to_string(s));
    return text;
}

void OnLoopback::SetUp()
{
    ASSERT_EQ(plat::sock_init(), 0);
    // Body readers stop once running is cleared, so it must be 1 before a test reads a reply.
    running.store(1);
    reset_connection_state();
    std::memset(settings.password, 0, sizeof settings.password);
    open_test_log(2);
}

void OnLoopback::TearDown()
{
    if (sock.load() != -1)
        close_connection();
    log_close();
}

void OnLoopback::open_to_peer()
{
    ASSERT_EQ(connect_socket("peer.test", 0), 1);
    ASSERT_EQ(soputs("GET / HTTP/1.0\r\n\r\n", 0), 1);
}

bool has_record(const std::vector<std::string> &recs, const std::string &text)
{
    for (const std::string &r : recs)
        if (r == text)
            return true;
    return false;
}

int ticks_after(const std::string &console, const std::string &record)
{
    std::vector<std::string> lines = split_lines(console);
    // The console line is compared with the record's first 53 characters, so a record of 60 is
    // found by its cut form. Records alike that far are not told apart, and the first one counts.
    std::string shown = record.substr(0, 53);
    size_t i = 0;
    while (i < lines.size() && !(has_stamp(lines[i]) && lines[i].substr(25) == shown))
        i++;
    int ticks = 0;
    // i++ skips the record itself; if it was not found, i is already past the end and the result
    // is 0. Ticks count up to the end of the text, across later records.
    for (i++; i < lines.size(); i++)
        ticks += lines[i] == "Tick";
    return ticks;
}
