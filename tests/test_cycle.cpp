// Tests: the update cycle's schedule. The transaction and the sleep are the
// test's own: transact plays a script of outcomes, DosSleep only records.
#include "agent_state.h"
#include "files.h"

#include "agent/agent.h"
#include "log/log.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "settings/settings.h"
#include "velka_config.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

std::vector<int> script;
size_t played = 0;
std::vector<std::string> hosts;
std::vector<std::string> targets;
std::vector<uint32_t> sleeps;
// Renames the host after each sleep, to show the target is built anew.
bool rename_on_sleep = false;
// The service manager's socket, when a test plays its part: every
// "WATCHDOG=1" it has heard is an event "ping", in order with the sleeps
// ("sleep") and the transactions ("transact").
int manager_fd = -1;
std::vector<std::string> events;

void note_pings()
{
    char buf[512];
    ssize_t n;
    while (manager_fd >= 0 && (n = recv(manager_fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0)
        if (std::string(buf, static_cast<size_t>(n)) == "WATCHDOG=1")
            events.push_back("ping");
}

void reset_fakes(std::vector<int> outcomes)
{
    script = std::move(outcomes);
    played = 0;
    hosts.clear();
    targets.clear();
    sleeps.clear();
    rename_on_sleep = false;
    note_pings();
    events.clear();
}

} // namespace

unsigned long plat::DosSleep(uint32_t ms)
{
    note_pings();
    events.push_back("sleep");
    sleeps.push_back(ms);
    if (rename_on_sleep)
        std::snprintf(settings.hostname, sizeof settings.hostname, "host%zu", sleeps.size());
    return 0;
}

// One more transaction than the script holds means the cycle went on: the
// loop is stopped there without a sleep.
int transact(const char *host, const char *target)
{
    note_pings();
    events.push_back("transact");
    hosts.push_back(host);
    targets.push_back(target);
    if (played == script.size()) {
        running.store(0);
        return OUTCOME_FATAL;
    }
    return script[played++];
}

namespace {

const uint32_t HOUR = 3600000u;
const uint32_t TEN_MINUTES = 600000u;

struct Schedule {
    const char *name;
    int32_t period;
    std::vector<int> outcomes;
    std::vector<uint32_t> sleeps;
    bool goes_on; // the cycle asks for a transaction after the last outcome
};

// GoogleTest finds this through the namespace of Schedule and prints the name instead of the raw
// bytes of the struct.
void PrintTo(const Schedule &s, std::ostream *os) { *os << s.name; }

// Sleeps are 32-bit milliseconds: 1193 hours make 4294800000, which fits, while 1194 would make
// 4298400000, above the limit of 4294967295. Longer periods are therefore slept in pieces, 2000
// hours as 1193 and 807, and 2386 as two full pieces with no empty third. A period of zero or less
// ends the cycle only after OUTCOME_OK; retry and throttled still sleep their fixed ten minutes
// and one hour.
const Schedule schedules[] = {
    {"period_6", 6, {OUTCOME_OK, OUTCOME_OK}, {21600000u, 21600000u}, true},
    {"period_1", 1, {OUTCOME_OK}, {HOUR}, true},
    {"period_1193", 1193, {OUTCOME_OK}, {4294800000u}, true},
    {"period_2000_in_pieces", 2000, {OUTCOME_OK}, {1193 * HOUR, 807 * HOUR}, true},
    {"period_2386_two_full_pieces", 2386, {OUTCOME_OK}, {1193 * HOUR, 1193 * HOUR}, true},
    {"period_0_stops_after_ok", 0, {OUTCOME_OK}, {}, false},
    {"period_negative_stops_after_ok", -5, {OUTCOME_OK}, {}, false},
    {"period_min_stops_after_ok", INT32_MIN, {OUTCOME_OK}, {}, false},
    {"retry", 6, {OUTCOME_RETRY}, {TEN_MINUTES}, true},
    {"unexpected_values_like_retry",
     6,
     {1, 5, -4, INT_MIN, INT_MAX},
     {TEN_MINUTES, TEN_MINUTES, TEN_MINUTES, TEN_MINUTES, TEN_MINUTES},
     true},
    {"throttled_period_6", 6, {OUTCOME_THROTTLED}, {HOUR}, true},
    {"throttled_period_1193", 1193, {OUTCOME_THROTTLED}, {HOUR}, true},
    {"throttled_period_0", 0, {OUTCOME_THROTTLED}, {HOUR}, true},
    {"fatal_first", 6, {OUTCOME_FATAL}, {}, false},
    {"fatal_period_0", 0, {OUTCOME_FATAL}, {}, false},
    {"fatal_after_retry_and_ok", 6, {OUTCOME_RETRY, OUTCOME_OK, OUTCOME_FATAL},
     {TEN_MINUTES, 21600000u}, false},
    {"two_retries_then_ok_period_0", 0, {OUTCOME_RETRY, OUTCOME_RETRY, OUTCOME_OK},
     {TEN_MINUTES, TEN_MINUTES}, false},
    {"throttled_then_ok_period_0", 0, {OUTCOME_THROTTLED, OUTCOME_OK}, {HOUR}, false},
};

class Cycle : public testing::Test {
  protected:
    void SetUp() override
    {
        set_account("s3cret");
        // A finished cycle leaves running at 0, so it is set again for each test.
        running.store(1);
        open_test_log(1);
    }
    void TearDown() override { log_close(); }
};

class CycleSchedule : public Cycle, public testing::WithParamInterface<Schedule> {};

TEST_P(CycleSchedule, SleepsAndStops)
{
    const Schedule &s = GetParam();
    settings.period = s.period;
    reset_fakes(s.outcomes);

    update_cycle();

    EXPECT_EQ(sleeps, s.sleeps);
    // For period_6 this is two scripted calls plus the one that stops the loop, three in all;
    // fatal_first gives exactly one.
    EXPECT_EQ(hosts.size(), s.outcomes.size() + (s.goes_on ? 1 : 0));
    EXPECT_EQ(running.load(), 0);
    for (const std::string &host : hosts)
        EXPECT_EQ(host, UPDATE_HOST);
    // Neither the outcome nor the sleep is logged.
    EXPECT_EQ(log_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CycleSchedule, testing::ValuesIn(schedules),
                         [](const testing::TestParamInfo<Schedule> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique.
                             return std::string(info.param.name);
                         });

TEST_F(Cycle, TargetIsBuiltFromTheSettingsEveryCycle)
{
    // With period 0 the final OUTCOME_OK ends the cycle, so three outcomes give three targets and
    // two sleeps between them.
    settings.period = 0;
    reset_fakes({OUTCOME_RETRY, OUTCOME_THROTTLED, OUTCOME_OK});
    rename_on_sleep = true;

    update_cycle();

    EXPECT_EQ(targets, (std::vector<std::string>{
                           "/dns?username=alice&password=s3cret&hostname=alpha",
                           "/dns?username=alice&password=s3cret&hostname=host1",
                           "/dns?username=alice&password=s3cret&hostname=host2",
                       }));
}

// The pieces of the longest period add up to it exactly, none above 1193 h.
TEST_F(Cycle, LongestPeriodIsSleptInFull)
{
    // In pieces of 1193 hours this is 1800070 full ones and a last one of 137 hours.
    settings.period = INT32_MAX;
    reset_fakes({OUTCOME_OK});

    update_cycle();

    // The sum is about 7.7e15 ms, far beyond 32 bits, hence the 64-bit total and the cast before
    // the multiplication below.
    uint64_t total = 0;
    for (uint32_t ms : sleeps) {
        EXPECT_LE(ms, 1193 * HOUR);
        total += ms;
    }
    EXPECT_EQ(total, static_cast<uint64_t>(INT32_MAX) * HOUR);
    EXPECT_EQ(hosts.size(), 2u);
}

// --- Under a service manager's watchdog ------------------------------------------

// Plays the service manager: a datagram socket named in NOTIFY_SOCKET, and
// WATCHDOG_USEC and WATCHDOG_PID as the case sets them ("self": this
// process's id), read by the platform layer as at start-up.
class Watchdog : public Cycle {
  protected:
    void TearDown() override
    {
        for (const char *name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
            unsetenv(name);
        plat::notify_init();
        if (manager_fd >= 0)
            close(manager_fd);
        manager_fd = -1;
        Cycle::TearDown();
    }
    void manage(const char *usec, const char *pid, bool socket = true)
    {
        if (socket) {
            std::string dir = make_temp_dir();
            ASSERT_FALSE(dir.empty());
            std::string path = dir + "/notify";
            manager_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un a = {};
            a.sun_family = AF_UNIX;
            ASSERT_LT(path.size(), sizeof a.sun_path);
            std::memcpy(a.sun_path, path.data(), path.size());
            ASSERT_EQ(bind(manager_fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            setenv("NOTIFY_SOCKET", path.c_str(), 1);
        }
        if (usec != nullptr)
            setenv("WATCHDOG_USEC", usec, 1);
        if (pid != nullptr)
            setenv("WATCHDOG_PID",
                   std::strcmp(pid, "self") == 0 ? std::to_string(getpid()).c_str() : pid, 1);
        plat::notify_init();
    }
};

// The interval is half of WATCHDOG_USEC, at least a millisecond, and only
// for this process, with a manager to tell.
TEST_F(Watchdog, IntervalFromTheEnvironment)
{
    const struct {
        const char *usec;
        const char *pid;
        bool socket;
        uint32_t ms;
    } cases[] = {
        {"600000000", nullptr, true, 300000},
        {"600000000", "self", true, 300000},
        {"3000", nullptr, true, 1},
        {"1", nullptr, true, 1},
        {"8589934592000", nullptr, true, UINT32_MAX},
        {"600000000", "1", true, 0},
        {"600000000", "self", false, 0},
        {"600000000", "", true, 0},
        {"600000000", "12x", true, 0},
        {nullptr, nullptr, true, 0},
        {"0", nullptr, true, 0},
        {"", nullptr, true, 0},
        {"-5", nullptr, true, 0},
        {"10s", nullptr, true, 0},
        {"99999999999999999999", nullptr, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " for " +
                     (c.pid ? c.pid : "(unset)") + (c.socket ? "" : " without a socket"));
        TearDown();
        manage(c.usec, c.pid, c.socket);
        EXPECT_EQ(plat::watchdog_ping_ms(), c.ms);
    }
}

struct WatchedCase {
    const char *name;
    const char *usec;
    int32_t period;
    int outcome;
    uint64_t total_ms;  // the whole sleep after the outcome
    uint32_t piece_ms;  // the longest piece
    size_t pieces;
};

void PrintTo(const WatchedCase &c, std::ostream *os) { *os << c.name; }

class WatchedSleep : public Watchdog, public testing::WithParamInterface<WatchedCase> {};

// After the exchange a ping, then the sleep in pieces, each followed by a
// ping; the pieces add up to the sleep the outcome asks for.
TEST_P(WatchedSleep, PiecesAndPings)
{
    const WatchedCase &c = GetParam();
    manage(c.usec, "self");
    settings.period = c.period;
    reset_fakes({c.outcome});

    update_cycle();
    note_pings();

    EXPECT_EQ(sleeps.size(), c.pieces);
    uint64_t total = 0;
    for (uint32_t ms : sleeps) {
        EXPECT_LE(ms, c.piece_ms);
        EXPECT_GE(ms, 1u);
        total += ms;
    }
    EXPECT_EQ(total, c.total_ms);
    std::vector<std::string> expected = {"transact", "ping"};
    for (size_t i = 0; i < c.pieces; i++) {
        expected.push_back("sleep");
        expected.push_back("ping");
    }
    expected.push_back("transact");
    // The transaction that the script does not hold ends the cycle fatally.
    expected.push_back("ping");
    EXPECT_EQ(events, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, WatchedSleep,
    testing::Values(
        WatchedCase{"retry_ten_minutes_watched", "600000000", 6, OUTCOME_RETRY, TEN_MINUTES,
                    300000, 2},
        WatchedCase{"throttled_hour_in_uneven_pieces", "7000000", 6, OUTCOME_THROTTLED, HOUR,
                    3500, 1029},
        WatchedCase{"period_6_in_one_piece", "50000000000", 6, OUTCOME_OK, 6 * HOUR, 6 * HOUR, 1},
        WatchedCase{"period_2000_in_pieces", "600000000", 2000, OUTCOME_OK, 2000ull * HOUR,
                    300000, 24000}),
    [](const testing::TestParamInfo<WatchedCase> &i) { return std::string(i.param.name); });

// A watchdog that waits for another process changes nothing: one sleep,
// no ping.
TEST_F(Watchdog, ForAnotherProcessNothingChanges)
{
    manage("600000000", "1");
    settings.period = 6;
    reset_fakes({OUTCOME_RETRY});

    update_cycle();
    note_pings();

    EXPECT_EQ(sleeps, std::vector<uint32_t>{TEN_MINUTES});
    EXPECT_EQ(events, (std::vector<std::string>{"transact", "sleep", "transact"}));
}

} // namespace
