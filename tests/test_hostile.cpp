// Tests: the velka executable against an update server that never finishes
// its reply, in a fresh directory of its own and against the stand-in service
// on port 80 of a private network. A reply without end, in its body, in its
// header block or behind a huge chunk size, is cut off at 64 KiB; a reply
// dripped a byte at a time is cut off 120 seconds into the exchange. Either
// way the agent closes the connection, keeps its log and its memory small,
// and goes to its ten-minute retry instead of ending or waiting for ever.
#include "files.h"
#include "log_reader.h"
#include "process.h"
#include "records.h"
#include "sanitizers.h"
#include "stamp.h"

#include "log/log.h"
#include "net/net.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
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
// The cancelled read's record, with its socket number made "N".
const char READ_CANCELLED[] = "*** ERROR 10004 in sogetc() reading socket N.";

const long LOG_BOUND = 1024 * 1024;  // bytes VELKA.LOG may grow by in one run
const long RESIDENT_BOUND_KB = 4096; // the process's peak resident memory

const int READY_BOUND_MS = 10000;
const int STOP_BOUND_MS = 2000;

// The records of a log with the socket number of a cancelled read's record
// made "N", since it depends on the descriptors the process happens to hold.
std::vector<std::string> records_without_socket(const std::string &log)
{
    static const std::regex cancelled(R"(\*\*\* ERROR 10004 in sogetc\(\) reading socket \d+\.)");
    std::vector<std::string> recs = records_of(log);
    for (std::string &r : recs)
        if (std::regex_match(r, cancelled))
            r = READ_CANCELLED;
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

// One run of the agent with the stand-in, whose one connection plays a
// script.
class AgentRun : public StandinRun
{
  public:
    // The stand-in serves one connection from the script, then ends.
    bool serve(const std::string &script)
    {
        write_file(out_path("reply"), script);
        return StandinRun::serve({"--count", "1", out_path("reply")}, READY_BOUND_MS);
    }
};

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
    ASSERT_TRUE(run.serve(c.script)) << "the stand-in did not start: " << run.standin_errors();
    run.start(std::string("USERNAME: alice\nPASSWORD: s3cret\nHOSTNAME: ") + HOST +
              "\nPERIOD: 0\nVERBOSE: 0\n");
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

} // namespace
