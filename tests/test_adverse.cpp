// Tests: the velka executable where its surroundings turn against it, in a
// fresh directory of its own and a private network and mount namespace: a
// file-size, address-space or thread limit; a terminal with tostop that it
// writes to as a background job; a VELKA.LOG that stalls (a FIFO whose reader
// has stopped, as a hung network file system does) or fills (a small tmpfs);
// and replies built to break its records: control bytes, a bare status line
// that stops it, an echo of the password across the seam of a long line.
#include "agent_run.h"
#include "files.h"
#include "log_reader.h"
#include "peers.h"
#include "process.h"
#include "records.h"
#include "sanitizers.h"
#include "script.h"
#include "stamp.h"

#include "log/log.h"
#include "net/net.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace
{

// The sanitizers' runtimes reserve terabytes of address space, so a limit on
// it can only be set in a plain build (SANITIZED).

// ThreadSanitizer's runtime starts a thread of its own beside the process's
// first, which a limit on threads counts too.
#if defined(__SANITIZE_THREAD__)
const rlim_t RUNTIME_TASKS = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
const rlim_t RUNTIME_TASKS = 1;
#else
const rlim_t RUNTIME_TASKS = 0;
#endif
#else
const rlim_t RUNTIME_TASKS = 0;
#endif

const int RUN_BOUND_MS = 15000;
const int READY_BOUND_MS = 10000;
// A stop ends the agent within a second; the bound leaves room for a busy
// machine.
const int STOP_BOUND_MS = 2000;

const char HOST[] = "alpha.velka.example";
const std::string UPDATED = updated_record(HOST);
const std::vector<std::string> STOPPED = {CTRL_C_TYPED, PROGRAM_SHUTDOWN};

std::string valid_ini(const std::string &more = "")
{
    return std::string("USERNAME: alice\nPASSWORD: s3cret\nHOSTNAME: ") + HOST +
           "\nPERIOD: 0\n" + more;
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> cut_to_console(const std::vector<std::string> &texts)
{
    std::vector<std::string> out;
    for (const std::string &t : texts)
        out.push_back(t.substr(0, CONSOLE_TEXT_WIDTH));
    return out;
}

// The records without the Monitor Thread's countdown, which a read that
// waits a moment may or may not bring.
std::vector<std::string> without_countdown(const std::vector<std::string> &recs)
{
    std::vector<std::string> out;
    for (const std::string &r : recs)
        if (r.find(" seconds remaining for socket ") == std::string::npos)
            out.push_back(r);
    return out;
}

// Waits at most bound_ms for the agent to end (see AgentRun::wait_exit).
// An agent that ended has written nothing to standard error (a sanitizer's
// report would stand there).
bool wait_exit(AgentRun &r, int bound_ms)
{
    if (!r.wait_exit(bound_ms))
        return false;
    EXPECT_EQ(r.errors(), "");
    return true;
}

// Waits until a record that begins with prefix is in VELKA.LOG and the
// console has ticked after it: the agent is asleep.
bool wait_asleep(AgentRun &r, const std::string &prefix)
{
    return wait_until(
        [&] {
            for (const std::string &rec : records_of(r.log()))
                if (rec.rfind(prefix, 0) == 0 && ticks_after(r.console(), rec) >= 1)
                    return true;
            return false;
        },
        READY_BOUND_MS);
}

// ---- limits ------------------------------------------------------------------

// The limit on VELKA.LOG's size in these cases.
const size_t FILE_SIZE_LIMIT = 64 * 1024;

struct FileSizeCase {
    const char *name;
    size_t earlier;  // bytes of VELKA.LOG before the run
    size_t kept;     // bytes of the new banner's line that still fit
};

void PrintTo(const FileSizeCase &c, std::ostream *os) { *os << c.name; }

class FileSizeLimit : public testing::TestWithParam<FileSizeCase> {};

// A write past the file-size limit fails like any write to a full disk, and
// the agent goes on: it updates and ends as it would have, whatever
// VELKA.LOG could still take.
TEST_P(FileSizeLimit, TheAgentGoesOnUpdating)
{
    const FileSizeCase &c = GetParam();
    const size_t limit = FILE_SIZE_LIMIT;
    AgentRun r;
    r.ini(valid_ini());
    std::string earlier;
    while (earlier.size() < c.earlier)
        earlier += "Mon Jan  6 09:05:03 2025 " + std::string(BANNER) + "\n";
    earlier.resize(c.earlier);
    write_file(r.path("VELKA.LOG"), earlier);
    r.serve({"--count", "1", "--result", "1"});
    Launch how;
    how.file_size = limit;
    r.start(how);
    ASSERT_TRUE(wait_exit(r, RUN_BOUND_MS));

    EXPECT_EQ(r.killed_by(), 0);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(records_of(r.console()), (std::vector<std::string>{BANNER, UPDATED, NORMAL_END}));
    EXPECT_NE(r.requests().find("GET /dns?username=alice&"), std::string::npos);
    std::string log = r.log();
    ASSERT_EQ(log.size(), std::max(c.earlier, limit));
    EXPECT_EQ(log.substr(0, c.earlier), earlier);
    std::string stump = log.substr(c.earlier);
    ASSERT_EQ(stump.size(), c.kept);
    if (c.kept > 0) {
        EXPECT_TRUE(has_stamp(stump)) << stump;
        EXPECT_EQ(stump.substr(LOG_STAMP_WIDTH + 1),
                  std::string(BANNER).substr(0, c.kept - (LOG_STAMP_WIDTH + 1)));
    }
}

INSTANTIATE_TEST_SUITE_P(Adverse, FileSizeLimit,
                         testing::Values(FileSizeCase{"ReachedByTheBanner",
                                                      FILE_SIZE_LIMIT - 30, 30},
                                         FileSizeCase{"AlreadyPast", 70000, 0}),
                         [](const testing::TestParamInfo<FileSizeCase> &i) {
                             return i.param.name;
                         });

// With 10 MiB of address space the agent's threads still start: a stop
// signal finds its thread and ends the run with the two records. (The
// limit is set in a plain build only: a sanitizer's runtime reserves far
// more address space than that before the agent runs at all.)
TEST(Adverse, SmallAddressSpaceStillStopsCleanly)
{
    AgentRun r;
    r.ini(valid_ini("PERIOD: 6\n"));
    r.serve({"--count", "1", "--result", "1"});
    Launch how;
    if (!SANITIZED)
        how.address_space = 10 * 1024 * 1024;
    r.start(how);
    ASSERT_TRUE(wait_asleep(r, UPDATED)) << r.console() << r.log();
    r.signal(SIGTERM);
    ASSERT_TRUE(wait_exit(r, STOP_BOUND_MS));
    EXPECT_EQ(r.killed_by(), 0);
    EXPECT_EQ(r.exit_code(), 8);
    EXPECT_EQ(records_of(r.log()), plus({BANNER, UPDATED}, STOPPED));
}

struct ThreadCase {
    const char *name;
    rlim_t tasks;
    std::string record;
};

void PrintTo(const ThreadCase &c, std::ostream *os) { *os << c.name; }

class ThreadCannotStart : public testing::TestWithParam<ThreadCase> {};

// A thread that cannot start ends start-up with its record and the error
// number of the thread start (EAGAIN from the limit), before any update.
TEST_P(ThreadCannotStart, RecordAndExit8BeforeAnyUpdate)
{
    const ThreadCase &c = GetParam();
    AgentRun r;
    r.ini(valid_ini());
    ASSERT_EQ(chmod(r.path("").c_str(), 0777), 0);
    IdleListener service;
    Launch how;
    how.tasks = c.tasks;
    r.start(how);
    ASSERT_TRUE(wait_exit(r, RUN_BOUND_MS));

    EXPECT_EQ(r.exit_code(), 8);
    std::vector<std::string> expected = {BANNER, c.record};
    EXPECT_EQ(records_of(r.log()), expected);
    EXPECT_EQ(split_lines(r.log()).size(), expected.size());
    EXPECT_EQ(records_of(r.console()), cut_to_console(expected));
    EXPECT_FALSE(service.connection_came());
}

INSTANTIATE_TEST_SUITE_P(
    Adverse, ThreadCannotStart,
    testing::Values(
        // The process itself is the one task allowed.
        ThreadCase{"StopSignalThread", 1,
                   "*** ERROR " + std::to_string(EAGAIN) + " routing the stop signals."},
        // Room for the stop-signal thread (and the runtime's), none for the
        // Monitor Thread.
        ThreadCase{"MonitorThread", 2 + RUNTIME_TASKS,
                   "*** ERROR " + std::to_string(EAGAIN) + " starting the Monitor Thread."}),
    [](const testing::TestParamInfo<ThreadCase> &i) { return i.param.name; });

// ---- the terminal and the log file -----------------------------------------

// A background job on a terminal with tostop writes its console lines there
// instead of being stopped at the first of them: it updates and ends.
TEST(Adverse, BackgroundJobOnATostopTerminalRunsThrough)
{
    ConsoleEnd terminal(Output::Terminal, Reading::Afterwards);
    ASSERT_TRUE(terminal.made()) << std::strerror(errno);
    AgentRun r;
    r.ini(valid_ini());
    r.serve({"--count", "1", "--result", "1"});
    Launch how;
    how.console = &terminal;
    how.background_job = true;
    r.start(how);
    bool ended = wait_exit(r, RUN_BOUND_MS);
    std::string shown = terminal.held();
    ASSERT_TRUE(ended);

    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(records_of(r.log()), (std::vector<std::string>{BANNER, UPDATED, NORMAL_END}));
    // The terminal got the console lines (with its "\r\n" line ends).
    EXPECT_NE(shown.find(std::string(BANNER) + "\r\n"), std::string::npos) << shown;
}

// VELKA.LOG is a FIFO whose reader has stopped, as a hung network file
// system would be: the agent blocks in a log write, and still a stop signal
// ends it with exit code 8; its two records cannot be written and are left
// out.
TEST(Adverse, StopSignalEndsTheRunWhileTheLogIsStalled)
{
    AgentRun r;
    r.ini(valid_ini("VERBOSE: 2\nPERIOD: 6\n"));
    ASSERT_EQ(mkfifo(r.path("VELKA.LOG").c_str(), 0644), 0);
    // The reader is there before the agent, so that its open does not wait;
    // it reads nothing, and a pipe of one page fills at once.
    int reader = open(r.path("VELKA.LOG").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GT(fcntl(reader, F_SETPIPE_SZ, 4096), 0);
    r.serve({"--count", "1", "--result", "1"});
    r.start();
    int held = 0, last = -1, same = 0;
    bool full = wait_until(
        [&] {
            ioctl(reader, FIONREAD, &held);
            same = held == last ? same + 1 : 0;
            last = held;
            return held > 3000 && same >= 60; // unchanged for some 300 ms
        },
        READY_BOUND_MS);
    ASSERT_TRUE(full) << held << " bytes in the FIFO";
    ASSERT_TRUE(r.alive());

    r.signal(SIGTERM);
    bool ended = wait_exit(r, STOP_BOUND_MS);
    ::close(reader);
    ASSERT_TRUE(ended);
    EXPECT_EQ(r.killed_by(), 0);
    EXPECT_EQ(r.exit_code(), 8);
}

// A disk that fills cuts the record being written; once there is room again
// the next record begins on a line of its own.
TEST(Adverse, RecordAfterAFullDiskStandsOnALineOfItsOwn)
{
    AgentRun r;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    ASSERT_TRUE(r.mount_small_disk(4 * page)) << std::strerror(errno);
    r.ini(valid_ini());
    // An earlier run's records fill VELKA.LOG's page but for 30 bytes, and a
    // filler takes every other page: the banner is cut after 30 bytes.
    const size_t room = 30;
    std::string earlier;
    while (earlier.size() < page - room)
        earlier += "Mon Jan  6 09:05:03 2025 " + std::string(NORMAL_END) + "\n";
    earlier.resize(page - room);
    earlier.back() = '\n';
    write_file(r.path("VELKA.LOG"), earlier);
    {
        struct statvfs fs;
        ASSERT_EQ(statvfs(r.path("").c_str(), &fs), 0);
        write_file(r.path("filler"), std::string(fs.f_bavail * fs.f_bsize, 'f'));
        ASSERT_EQ(statvfs(r.path("").c_str(), &fs), 0);
        ASSERT_EQ(fs.f_bavail, 0u) << "the disk is not full";
    }
    // The service answers once the banner has been cut and the room given
    // back.
    SerialPeer service(1, [&](int, const std::string &) {
        wait_until([&] { return r.log().size() >= page; }, READY_BOUND_MS);
        std::filesystem::remove(r.path("filler"));
        return standin::Script{
            standin::send("HTTP/1.0 200 OK\r\n\r\n" + std::string(HOST) + ":1\r\n"),
            standin::close()};
    });
    r.start();
    ASSERT_TRUE(wait_exit(r, RUN_BOUND_MS));
    service.join();

    EXPECT_EQ(r.exit_code(), 0);
    std::string log = r.log();
    ASSERT_EQ(log.compare(0, earlier.size(), earlier), 0);
    std::vector<std::string> lines = split_lines(log.substr(earlier.size()));
    ASSERT_EQ(lines.size(), 3u) << log.substr(earlier.size());
    EXPECT_TRUE(has_stamp(lines[0]) && lines[0].size() == room) << lines[0];
    EXPECT_EQ(lines[0].substr(LOG_STAMP_WIDTH + 1),
              std::string(BANNER).substr(0, room - (LOG_STAMP_WIDTH + 1)));
    EXPECT_EQ(records_of(lines[1] + "\n" + lines[2] + "\n"),
              (std::vector<std::string>{UPDATED, NORMAL_END}));
}

// ---- replies built to break the records ------------------------------------

struct ControlCase {
    const char *name;
    std::string verbose;
    std::string reply; // sent whole, then the close
    std::vector<std::string> records; // from the first that the reply brings
    bool stops;        // the agent sleeps, and a SIGTERM ends it
};

void PrintTo(const ControlCase &c, std::ostream *os) { *os << c.name; }

class ControlBytes : public testing::TestWithParam<ControlCase> {};

// An escape sequence or a bell in a received line shows as "." in its
// record, in VELKA.LOG and on the console alike: neither a terminal that
// shows the console nor `tail -f VELKA.LOG` can be driven by the reply.
TEST_P(ControlBytes, ShowAsDotsInTheRecords)
{
    const ControlCase &c = GetParam();
    AgentRun r;
    r.ini(valid_ini("VERBOSE: " + c.verbose + "\n"));
    r.serve_script("send " + standin::quoted(c.reply) + "\nclose\n");
    r.start();
    if (c.stops) {
        ASSERT_TRUE(wait_asleep(r, c.records.back().substr(0, 20))) << r.log();
        r.signal(SIGTERM);
        ASSERT_TRUE(wait_exit(r, STOP_BOUND_MS));
    } else {
        ASSERT_TRUE(wait_exit(r, RUN_BOUND_MS));
    }

    std::vector<std::string> recs = without_countdown(records_of(r.log()));
    std::vector<std::string> expected = c.records;
    if (c.verbose != "0")
        recs = response_records(recs);
    else
        expected.insert(expected.begin(), BANNER);
    expected = plus(expected, c.stops ? STOPPED : std::vector<std::string>{NORMAL_END});
    EXPECT_EQ(recs, expected);
    for (const std::string &text : {r.log(), r.console()})
        for (char b : text)
            ASSERT_TRUE(b == '\n' || static_cast<unsigned char>(b) >= 0x20)
                << "control byte " << static_cast<int>(b) << " in\n" << text;
}

INSTANTIATE_TEST_SUITE_P(
    Adverse, ControlBytes,
    testing::Values(
        ControlCase{"ErrorStatusWithEscapes", "0",
                    "HTTP/1.1 404 \x1B]0;owned\x07\x1B[2J\r\n\r\n",
                    {answered("HTTP/1.1 404 .]0;owned..[2J")}, true},
        ControlCase{"HeaderAndBodyWithEscapes", "1",
                    "HTTP/1.0 200 OK\r\nX-Title: \x1B]2;t\x07 x\r\n\r\n" + std::string(HOST) +
                        ":1\x1B[2J\r\n",
                    {"SRSP> HTTP/1.0 200 OK", "SHDR> X-Title: .]2;t. x", "SHDR> ",
                     "SBDY> " + std::string(HOST) + ":1.[2J", UPDATED, ZERO},
                    false}),
    [](const testing::TestParamInfo<ControlCase> &i) { return i.param.name; });

// A bare status line that stops the agent for good, or puts it off for an
// hour, says so.
TEST(Adverse, BareFatalStatusLineIsRecorded)
{
    AgentRun r;
    r.ini(valid_ini("PERIOD: 6\n"));
    r.serve_script("send \"-3\\r\\n\"\nclose\n");
    r.start();
    ASSERT_TRUE(wait_exit(r, RUN_BOUND_MS));
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(records_of(r.log()),
              (std::vector<std::string>{BANNER, answered("-3"), NORMAL_END}));
}

TEST(Adverse, BareThrottledStatusLineIsRecorded)
{
    AgentRun r;
    r.ini(valid_ini());
    r.serve_script("send \"-2\\r\\n\"\nclose\n");
    r.start();
    ASSERT_TRUE(wait_asleep(r, answered("-2"))) << r.log();
    r.signal(SIGTERM);
    ASSERT_TRUE(wait_exit(r, STOP_BOUND_MS));
    EXPECT_EQ(r.exit_code(), 8);
    EXPECT_EQ(records_of(r.log()), plus({BANNER, answered("-2")}, STOPPED));
}

// An echo of the password across the end of a body line's first
// REPLY_LINE_SIZE - 1 bytes, which reaches the agent in two pieces: each
// piece shows eight asterisks where it holds a part of the echo, in the
// records of every level and in the dumps. The first piece is spaces and the
// echo's head, so that its host part is that head; the second piece is the
// rest and ":1".
struct StraddleCase {
    const char *name;
    int verbose;
    std::string echo; // the password as the reply has it
    size_t head;      // of it, the bytes before the seam
    bool later;       // the rest comes a moment after the first piece
};

void PrintTo(const StraddleCase &c, std::ostream *os) { *os << c.name; }

class Straddle : public testing::TestWithParam<StraddleCase> {};

const char PASSWORD[] = "Zq7 Xw9V";
const char STARS[] = "********";

TEST_P(Straddle, EachPieceShowsAsterisksForItsPart)
{
    const StraddleCase &c = GetParam();
    AgentRun r;
    r.ini(valid_ini(std::string("PASSWORD: ") + PASSWORD + "\nVERBOSE: " +
                    std::to_string(c.verbose) + "\n"));
    const std::string spaces(REPLY_LINE_SIZE - 1 - c.head, ' ');
    const std::string first = spaces + c.echo.substr(0, c.head);
    const std::string second = c.echo.substr(c.head) + ":1\r\n";
    // The reply in one send, or its rest in a send of its own a moment later.
    const std::string rest = second.substr(0, second.size() - 2) + "\\r\\n";
    std::string script = "send \"HTTP/1.0 200 OK\\r\\n\\r\\n" + first;
    script += c.later ? "\"\npause 300\nsend \"" + rest + "\"\n" : rest + "\"\n";
    r.serve_script(script + "close\n");
    r.start();
    const std::string host_updated = updated_record(STARS);
    ASSERT_TRUE(wait_asleep(r, "IP address for host ")) << r.log();
    r.signal(SIGTERM);
    ASSERT_TRUE(wait_exit(r, STOP_BOUND_MS));
    EXPECT_EQ(r.exit_code(), 8);

    const std::string log = r.log();
    const std::string first_record = "SBDY> " + std::string(LOG_COPY_WIDTH, ' ');
    const std::string second_record = std::string("SBDY> ") + STARS + ":1";
    std::vector<std::string> results = {no_result_code(STARS), host_updated};
    if (c.verbose == 0) {
        EXPECT_EQ(records_of(log), plus(plus({BANNER}, results), STOPPED));
        EXPECT_EQ(records_of(r.console()), cut_to_console(records_of(log)));
    } else {
        EXPECT_EQ(response_records(without_countdown(records_of(log))),
                  plus({"SRSP> HTTP/1.0 200 OK", "SHDR> ", first_record, results[0],
                        second_record, results[1], ZERO},
                       STOPPED));
    }
    if (c.verbose >= 2) {
        std::vector<Logged> entries = logged(log);
        EXPECT_EQ(dumps_after(entries, first_record), std::vector<std::string>{spaces + STARS});
        EXPECT_EQ(dumps_after(entries, second_record),
                  std::vector<std::string>{std::string(STARS) + ":1\r\n"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Adverse, Straddle,
    testing::Values(
        StraddleCase{"AsSentAtVerbose0", 0, PASSWORD, 5, false},
        StraddleCase{"FormEncodedFirstByteAtVerbose0", 0, "Zq7+Xw9V", 1, true},
        StraddleCase{"PercentEncodedInsideAnEscapeAtVerbose1", 1, "Zq7%20Xw9V", 4, false},
        StraddleCase{"LowerCaseEscapeCutAfterItsFirstDigitAtVerbose2", 2, "%5aq7%20Xw9V", 2,
                     true},
        StraddleCase{"FormEncodedLastByteAtVerbose2", 2, "Zq7+Xw9V", 7, false}),
    [](const testing::TestParamInfo<StraddleCase> &i) { return i.param.name; });

} // namespace
