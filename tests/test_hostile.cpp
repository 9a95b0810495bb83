// Tests: the velka executable against an update server that never finishes
// its reply, or cuts it short, in a fresh directory of its own and against
// the stand-in service on port 80 of a private network. A reply without
// end, in its body, in its header block or behind a huge chunk size, is cut
// off at 64 KiB; a reply dripped a byte at a time is cut off 120 seconds
// into the exchange. Either way the agent closes the connection, keeps its
// log and its memory small, and goes to its ten-minute retry instead of
// ending or waiting for ever. A reply that a close, a reset or a stall cuts
// before its count, or a reset before its close, never gives a result from
// the line it cut, and is retried in ten minutes too.
#include "agent_run.h"
#include "files.h"
#include "log_reader.h"
#include "process.h"
#include "records.h"
#include "sanitizers.h"
#include "script.h"
#include "stamp.h"

#include "log/log.h"
#include "net/net.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// The sanitizers' runtimes take many megabytes of their own, so the bound
// on resident memory only holds for a plain build (SANITIZED).

const char HOST[] = "myhost.velka.example";
const std::string HOST_UPDATED = updated_record(HOST);
// The cancelled read's record and the watchdog's time-out, with their
// socket number made "N".
const char READ_CANCELLED[] = "*** ERROR 10004 in sogetc() reading socket N.";
const char TIMED_OUT[] = "*** ERROR - Timed out operation on socket N.";

const long LOG_BOUND = 1024 * 1024;  // bytes VELKA.LOG may grow by in one run
const long RESIDENT_BOUND_KB = 4096; // the process's peak resident memory

const int READY_BOUND_MS = 10000;
const int STOP_BOUND_MS = 2000;

// The records of a log with the socket number of a cancelled read's record
// made "N", since it depends on the descriptors the process happens to hold.
std::vector<std::string> records_without_socket(const std::string &log)
{
    static const std::regex cancelled(R"(\*\*\* ERROR 10004 in sogetc\(\) reading socket \d+\.)");
    static const std::regex timed_out(R"(\*\*\* ERROR - Timed out operation on socket \d+\.)");
    std::vector<std::string> recs = records_of(log);
    for (std::string &r : recs) {
        if (std::regex_match(r, cancelled))
            r = READ_CANCELLED;
        else if (std::regex_match(r, timed_out))
            r = TIMED_OUT;
    }
    return recs;
}

// A figure of /proc/PID/status in kB, or -1.
long status_kb(pid_t pid, const char *key)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    for (const std::string &line : split_lines(status))
        if (line.rfind(key, 0) == 0 && line.size() > std::strlen(key) &&
            line[std::strlen(key)] == ':')
            return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
    return -1;
}

// The sockets among a process's open descriptors, or -1.
int open_sockets(pid_t pid)
{
    std::error_code ec;
    std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec)
        return -1;
    int n = 0;
    for (const auto &fd : fds) {
        std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        n += !ec && target.rfind("socket:", 0) == 0;
    }
    return n;
}

int ticks(const std::string &console)
{
    std::vector<std::string> lines = split_lines(console);
    return static_cast<int>(std::count(lines.begin(), lines.end(), "Tick"));
}

// What ends the exchange.
enum class Bound {
    ReplySize,    // the 64 KiB reply bound
    ExchangeTime, // the 120-second exchange bound
};

struct HostileCase {
    const char *name;
    std::string script; // the stand-in's, in its script format
    Bound bound;
    int updated; // "updated" records before the bound's
};

void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string BODY_LINE = std::string(HOST) + ":1\r\n";
const std::string PLAIN_HEAD = "HTTP/1.0 200 OK\r\n\r\n";

class HostileReply : public testing::TestWithParam<HostileCase>
{
};

// The bound's record or records end the exchange, after any result logged
// before it; the agent closes the connection, which the stand-in notices
// while it is still sending, and sleeps for its ten-minute retry with a small
// log and a small peak of resident memory; a stop signal then ends it.
TEST_P(HostileReply, BoundEndsTheExchangeAndTheAgentRetries)
{
    const HostileCase &c = GetParam();
    const bool timed = c.bound == Bound::ExchangeTime;
    std::vector<std::string> ending = {TOO_LONG};
    if (timed)
        ending = {TOO_SLOW, READ_CANCELLED};

    AgentRun run;
    ASSERT_TRUE(run.made());
    // The stand-in serves one connection from the script, then ends.
    ASSERT_TRUE(run.serve_script(c.script, READY_BOUND_MS))
        << "the stand-in did not start: " << run.standin_errors();
    run.ini(std::string("USERNAME: alice\nPASSWORD: s3cret\nHOSTNAME: ") + HOST +
            "\nPERIOD: 0\nVERBOSE: 0\n");
    run.start();
    ASSERT_GT(run.agent().pid, 0);

    // The drip's bound comes after 120 seconds, the size bound at once.
    auto has_ending = [&] {
        std::vector<std::string> recs = records_without_socket(run.log());
        return std::all_of(ending.begin(), ending.end(), [&](const std::string &e) {
            return std::find(recs.begin(), recs.end(), e) != recs.end();
        });
    };
    ASSERT_TRUE(
        wait_until([&] { return has_ending() || reap(&run.agent(), 0); },
                   timed ? (120 + 15) * 1000 : 20000))
        << run.log();
    ASSERT_TRUE(has_ending()) << run.log();
    ASSERT_FALSE(reap(&run.agent(), 0)) << run.log();

    // The stand-in's sends fail once the agent has closed its end, so it
    // stops early and ends, while the agent lives on. A dripping stand-in
    // sends a byte every ten seconds and needs two to find out.
    ASSERT_TRUE(wait_until([&] { return reap(&run.standin(), 0); }, timed ? 40000 : 10000))
        << "the stand-in still sends: the connection is open";
    EXPECT_TRUE(exited_with(run.standin(), 0)) << run.standin_errors();
    ASSERT_FALSE(reap(&run.agent(), 0)) << run.log();
    EXPECT_EQ(open_sockets(run.agent().pid), 0);

    // Asleep: the Monitor Thread ticks on, and nothing more is logged.
    std::string log = run.log();
    int before = ticks(run.console());
    ASSERT_TRUE(wait_until([&] { return ticks(run.console()) >= before + 2; }, READY_BOUND_MS));
    EXPECT_EQ(run.log(), log);
    ASSERT_FALSE(reap(&run.agent(), 0));
    long peak_kb = status_kb(run.agent().pid, "VmHWM");
    ASSERT_GT(peak_kb, 0);

    ASSERT_EQ(kill(run.agent().pid, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return reap(&run.agent(), 0); }, STOP_BOUND_MS));
    EXPECT_TRUE(exited_with(run.agent(), 8));
    EXPECT_EQ(run.errors(), "");

    log = run.log();
    std::vector<std::string> recs = records_without_socket(log);
    EXPECT_EQ(std::count(recs.begin(), recs.end(), NORMAL_END), 0);
    // The Monitor Thread writes the 120-second record, the main thread the
    // cancelled read's, so they may come in either order.
    if (timed && recs.size() >= 4 && recs[recs.size() - 4] == READ_CANCELLED)
        std::swap(recs[recs.size() - 4], recs[recs.size() - 3]);
    std::vector<std::string> expected = {BANNER};
    expected.insert(expected.end(), static_cast<size_t>(c.updated), HOST_UPDATED);
    expected.insert(expected.end(), ending.begin(), ending.end());
    expected.insert(expected.end(), {CTRL_C_TYPED, PROGRAM_SHUTDOWN});
    EXPECT_EQ(recs, expected);

    long log_bytes = static_cast<long>(log.size());
    EXPECT_LT(log_bytes, LOG_BOUND);
    std::printf("VELKA.LOG: %ld bytes; VmHWM: %ld kB\n", log_bytes, peak_kb);
    if (!SANITIZED) {
        EXPECT_LT(peak_kb, RESIDENT_BOUND_KB);
    }
    if (timed) {
        time_t at = stamp_of(log, TOO_SLOW);
        ASSERT_NE(at, -1);
        long after = static_cast<long>(at - run.started());
        std::printf("120-second record: %ld s after the start\n", after);
        // Stamps are in whole seconds, so one either side of 120-122. The
        // agent's own 120 seconds, as a user sees them: literals, so that a
        // change of the bound fails here.
        EXPECT_GE(after, 120 - 1);
        EXPECT_LE(after, 120 + 3);
    }
}

std::string repeat_script(const std::string &head, const std::string &text)
{
    return "send \"" + head + "\"\nrepeat 1000000 \"" + text + "\"\nclose\n";
}

INSTANTIATE_TEST_SUITE_P(
    Agent, HostileReply,
    testing::Values(
        // Every whole line within the bound is a result and logged as one;
        // the line that the bound cuts is not.
        HostileCase{"EndlessBodyLines",
                    repeat_script("HTTP/1.0 200 OK\\r\\n\\r\\n", HOST + std::string(":1\\r\\n")),
                    Bound::ReplySize,
                    static_cast<int>((REPLY_MAX - PLAIN_HEAD.size()) / BODY_LINE.size())},
        HostileCase{"EndlessHeaderLines",
                    repeat_script("HTTP/1.0 200 OK\\r\\n", "X-Filler: aaaaaaaaaaaaaaaaaaaa\\r\\n"),
                    Bound::ReplySize, 0},
        // Refused before anything is allocated for it.
        HostileCase{"HugeChunk",
                    repeat_script("HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n"
                                  "7FFFFFF0\\r\\n",
                                  "0123456789abcdef0123456789abcdef"),
                    Bound::ReplySize, 0},
        // A byte every ten seconds: each read is well inside its own 30-second
        // watchdog, and the line is never finished. The real 120-second bound,
        // so this case takes over two minutes.
        HostileCase{"Drip",
                    "send \"HTTP/1.0 200 OK\\r\\n\\r\\n\"\ndrip 10000 \"" + std::string(HOST) +
                        ":1\\r\\n\"\nclose\n",
                    Bound::ExchangeTime, 0}),
    [](const testing::TestParamInfo<HostileCase> &i) { return std::string(i.param.name); });

// ---- replies cut short --------------------------------------------------------

// Far above the 3 seconds that velka-quick gives a stalled read.
const int CUT_BOUND_MS = 15000;

std::string cut_settings()
{
    return "USERNAME: alice\nPASSWORD: s3cret\nHOSTNAME: home.example\nPERIOD: 0\nVERBOSE: 0\n";
}

// Runs the agent (PERIOD 0, VERBOSE 0; exe, velka or velka-quick) against
// a stand-in that plays script, and checks its records at VERBOSE 0, the
// watchdog's time-out (timeouts of them, in any place) left aside. When the
// exchange is retried, the agent must then sleep, which only the ten-minute
// retry does after one exchange with PERIOD 0, until a stop signal ends it;
// otherwise it ends by itself with exit code 0.
void expect_run(const std::string &script, const char *exe, std::vector<std::string> records,
                bool retried, int timeouts)
{
    AgentRun run;
    ASSERT_TRUE(run.made());
    ASSERT_TRUE(run.serve_script(script, READY_BOUND_MS))
        << "the stand-in did not start: " << run.standin_errors();
    run.ini(cut_settings());
    run.start({.exe = exe});
    ASSERT_GT(run.agent().pid, 0);
    records.insert(records.begin(), BANNER);
    // The records of a log text without the time-outs, and how many there were.
    auto main_records = [](const std::string &log) {
        std::vector<std::string> recs = records_without_socket(log);
        size_t n = std::erase(recs, TIMED_OUT);
        return std::make_pair(recs, n);
    };
    const auto in_full = std::make_pair(records, static_cast<size_t>(timeouts));
    if (!retried) {
        ASSERT_TRUE(wait_until([&] { return reap(&run.agent(), 0); }, CUT_BOUND_MS)) << run.log();
        EXPECT_TRUE(exited_with(run.agent(), 0)) << run.log();
        records.push_back(NORMAL_END);
    } else {
        // Asleep: the exchange's records are in, two ticks have come after
        // the last of them, and the agent runs on.
        ASSERT_TRUE(wait_until(
            [&] {
                std::string log = run.log();
                return (main_records(log) == in_full &&
                        ticks_after(run.console(), records_of(log).back()) >= 2) ||
                       reap(&run.agent(), 0);
            },
            CUT_BOUND_MS))
            << run.log();
        ASSERT_FALSE(reap(&run.agent(), 0)) << run.log();
        ASSERT_EQ(kill(run.agent().pid, SIGTERM), 0);
        ASSERT_TRUE(wait_until([&] { return reap(&run.agent(), 0); }, STOP_BOUND_MS));
        EXPECT_TRUE(exited_with(run.agent(), 8));
        records.insert(records.end(), {CTRL_C_TYPED, PROGRAM_SHUTDOWN});
    }
    auto [recs, n] = main_records(run.log());
    EXPECT_EQ(n, static_cast<size_t>(timeouts));
    EXPECT_EQ(recs, records);
    EXPECT_EQ(run.errors(), "");
}

// How the stand-in ends a reply that it cuts.
enum class Cut {
    Close,
    Reset,
    Stall, // keeps the connection open and silent: velka-quick's watchdog ends it
};

// expect_run for script, which sends what comes before the cut, then the cut.
void expect_cut(const std::string &script, Cut cut, const std::vector<std::string> &records,
                bool retried)
{
    const char *ending = cut == Cut::Close   ? "close\n"
                         : cut == Cut::Reset ? "reset\n"
                                             : "hold 60000\nclose\n";
    expect_run(script + ending, cut == Cut::Stall ? VELKA_QUICK_EXE : VELKA_EXE, records, retried,
               cut == Cut::Stall ? 1 : 0);
}

// One line of a body, and the records its result gives.
struct BodyLine {
    std::string text;
    std::vector<std::string> records;
};

struct CutCase {
    const char *name;
    std::vector<BodyLine> body;
    Cut cut;
};

void PrintTo(const CutCase &c, std::ostream *os)
{
    *os << c.name;
}

class CutReply : public testing::TestWithParam<CutCase>
{
};

// A counted body cut after each of its bytes: the results of the lines that
// came whole, the cancelled read for a stall, then the cut's record with the
// body bytes read and the count; never a result from the line cut short,
// although its text before the cut is another result code ("home.example:1"
// of "home.example:10"). Then the ten-minute retry. The body whole, with the
// connection kept open after it, is read as ever.
TEST_P(CutReply, NoResultFromTheCutLineAndTheRetry)
{
    const CutCase &c = GetParam();
    std::string body;
    for (const BodyLine &l : c.body)
        body += l.text;
    const size_t length = body.size();
    const std::string head =
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    for (size_t k = 0; k <= length; k++) {
        SCOPED_TRACE("the body cut after " + std::to_string(k) + " of " + std::to_string(length) +
                     " bytes");
        std::vector<std::string> records;
        size_t whole = 0;
        for (const BodyLine &l : c.body) {
            if (whole + l.text.size() > k)
                break;
            whole += l.text.size();
            records.insert(records.end(), l.records.begin(), l.records.end());
        }
        std::string script = "send " + standin::quoted(head + body.substr(0, k)) + "\n";
        if (k == length) {
            expect_run(script + "hold 10000\nclose\n", VELKA_EXE, records, false, 0);
            continue;
        }
        if (c.cut == Cut::Stall)
            records.push_back(READ_CANCELLED);
        records.push_back(cut_off(static_cast<int>(k), static_cast<int>(length)));
        expect_cut(script, c.cut, records, true);
    }
}

const std::string GROUP_10 = "*** ERROR - Specified group, \"home.example\", does not exist.";
const BodyLine FATAL_10 = {"home.example:10\r\n", {GROUP_10, CORRECT}};
const BodyLine UPDATED_1 = {"home.example:1\r\n", {updated_record("home.example")}};
const BodyLine A_1 = {"a:1\r\n", {updated_record("a")}};
const BodyLine B_10 = {"b:10\r\n",
                       {"*** ERROR - Specified group, \"b\", does not exist.", CORRECT}};

INSTANTIATE_TEST_SUITE_P(
    Agent, CutReply,
    testing::Values(CutCase{"FatalClosed", {FATAL_10}, Cut::Close},
                    CutCase{"FatalReset", {FATAL_10}, Cut::Reset},
                    CutCase{"FatalStalled", {FATAL_10}, Cut::Stall},
                    CutCase{"UpdatedClosed", {UPDATED_1}, Cut::Close},
                    CutCase{"UpdatedReset", {UPDATED_1}, Cut::Reset},
                    CutCase{"UpdatedStalled", {UPDATED_1}, Cut::Stall},
                    CutCase{"TwoLinesClosed", {A_1, B_10}, Cut::Close},
                    CutCase{"TwoLinesReset", {A_1, B_10}, Cut::Reset},
                    CutCase{"TwoLinesStalled", {A_1, B_10}, Cut::Stall}),
    [](const testing::TestParamInfo<CutCase> &i) { return std::string(i.param.name); });

struct UntilCloseCase {
    const char *name;
    std::string body; // after a head without Content-Length
    Cut cut;
    std::vector<std::string> records;
    bool retried;
};

void PrintTo(const UntilCloseCase &c, std::ostream *os)
{
    *os << c.name;
}

class UntilCloseCut : public testing::TestWithParam<UntilCloseCase>
{
};

// A reply that runs to the server's close: a close may end the last line
// without its line feed, as real servers do, and the line counts; a reset
// or a stall inside it leaves it uninterpreted and the exchange is retried;
// a reset after whole lines ends the reply as a close does.
TEST_P(UntilCloseCut, OnlyACloseEndsTheLastLine)
{
    const UntilCloseCase &c = GetParam();
    expect_cut("send " + standin::quoted("HTTP/1.0 200 OK\r\n\r\n" + c.body) + "\n", c.cut,
               c.records, c.retried);
}

INSTANTIATE_TEST_SUITE_P(
    Agent, UntilCloseCut,
    testing::Values(
        UntilCloseCase{"ResetInsideTheLastLine", "home.example:1", Cut::Reset,
                       {NO_RESULT_FROM_SERVER}, true},
        UntilCloseCase{"StalledInsideTheLastLine", "home.example:1", Cut::Stall,
                       {READ_CANCELLED}, true},
        UntilCloseCase{"ClosedAfterTheLastLine", "home.example:1", Cut::Close,
                       UPDATED_1.records, false},
        UntilCloseCase{"ResetAfterAWholeLine", "home.example:1\r\n", Cut::Reset,
                       UPDATED_1.records, false}),
    [](const testing::TestParamInfo<UntilCloseCase> &i) { return std::string(i.param.name); });

} // namespace
