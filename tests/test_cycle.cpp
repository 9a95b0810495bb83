// Tests: the update cycle's schedule. The transaction and the sleep are the
// test's own: transact plays a script of outcomes, DosSleep only records.
#include "agent_state.h"

#include "agent/agent.h"
#include "log/log.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "settings/settings.h"
#include "velka_config.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Runs update_cycle with no network and no waiting, by defining transact and plat::DosSleep here.
// A test sets settings.period and calls reset_fakes, then update_cycle; transact hands out the
// scripted outcomes in order while both fakes note their arguments in these globals. The tests
// then compare the notes with the expected sleeps, call count and targets.
std::vector<int> script;
size_t played = 0;
std::vector<std::string> hosts;
std::vector<std::string> targets;
std::vector<uint32_t> sleeps;
// Renames the host after each sleep, to show the target is built anew.
bool rename_on_sleep = false;

// The globals outlive a test, so each run starts here. It also clears rename_on_sleep, so a test
// that wants renaming sets it after this call.
void reset_fakes(std::vector<int> outcomes)
{
    script = std::move(outcomes);
    played = 0;
    hosts.clear();
    targets.clear();
    sleeps.clear();
    rename_on_sleep = false;
}

} // namespace

unsigned long plat::DosSleep(uint32_t ms)
{
    sleeps.push_back(ms);
    // The sleep is already counted here, so the first one renames the host to host1.
    if (rename_on_sleep)
        std::snprintf(settings.hostname, sizeof settings.hostname, "host%zu", sleeps.size());
    return 0;
}

// One more transaction than the script holds means the cycle went on: the
// loop is stopped there without a sleep.
int transact(const char *host, const char *target)
{
    // Noted before the end of the script is checked, so the extra call that stops the loop counts
    // in hosts too.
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

} // namespace
