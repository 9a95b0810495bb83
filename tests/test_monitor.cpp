// The watchdog: the real Monitor Thread counts an armed call down once a
// second, records each step, and cancels the call when the count runs out.
// The cases give the call a shorter bound than the agent's 30 seconds
// through set_watchdog_limit (the agent's own 30 are waited out once, end to
// end, in test_agent). Every case runs in a private network namespace of its
// own.
#include "agent_state.h"
#include "console_capture.h"
#include "descriptors.h"
#include "guard.h"
#include "log_reader.h"
#include "loopback.h"
#include "monitor.h"
#include "peers.h"
#include "records.h"
#include "test_limits.h"

#include "agent/agent.h"
#include "log/log.h"
#include "net/net.h"
#include "net/watchdog.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

class Net : public OnLoopback {
  protected:
    void TearDown() override
    {
        set_watchdog_limit(WATCHDOG_LIMIT_SECS);
        OnLoopback::TearDown();
    }
};

// The whole countdown, from the bound less one to 0, then the time-out and
// the cancelled read.
TEST_F(Net, WatchdogCancelsASilentPeerWhenItsBoundRunsOut)
{
    const int bound = 4;
    set_watchdog_limit(bound);
    // Sends nothing. It waits at most 5 s for a request that never comes,
    // then holds for at most 15 s more: closed at the latest 20 s after it
    // accepts, and at once when the cancel closes the connection.
    Peer peer({standin::hold(15000)});
    open_test_log(1);
    ASSERT_EQ(connect_socket("peer.test", 0), 1);
    int s = sock.load();
    capture_console();
    int c;
    {
        TimeGuard g(12000, cancel_connection_call, "the cancel was lost");
        Monitor m;
        c = sogetc();
        m.stop();
    }
    std::string console = console_text();
    EXPECT_EQ(c, -1);
    EXPECT_EQ(sock.load(), -1);
    EXPECT_FALSE(fd_open(s));

    std::vector<std::string> recs = records_of(log_text());
    std::vector<std::string> expected = {
        "Attempting to connect with \"peer.test\" using port 0.",
        "Host name \"peer.test\" translated to \"127.0.0.1\".",
        with_sock("Socket number {S} allocated.", s),
        "Connected to \"peer.test\" port 80.",
    };
    for (int n = bound - 1; n >= 0; n--)
        expected.push_back(countdown(n, s));
    ASSERT_EQ(recs.size(), expected.size() + 2);
    EXPECT_EQ(std::vector<std::string>(recs.begin(), recs.begin() + expected.size()), expected);
    // The time-out and the failed read come from two threads, in either order.
    std::vector<std::string> last(recs.end() - 2, recs.end());
    std::sort(last.begin(), last.end());
    std::vector<std::string> both = {timed_out(s), read_cancelled(s)};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(last, both);

    // The countdown's steps take at least one sleep fewer than there are
    // steps, each sleep followed by its tick.
    int ticks = 0;
    size_t at = 0;
    while ((at = console.find("Tick\n", at)) != std::string::npos) {
        ticks++;
        at += 5;
    }
    EXPECT_GE(ticks, bound - 1);
}

TEST_F(Net, WatchdogCancelsAConnectThatIsNeverAnswered)
{
    set_watchdog_limit(3);
    UnansweredListener full(8080);
    TimeGuard g(10000, [&full] { full.refuse(); }, "the cancel was lost");
    open_test_log(0);
    int s = next_fd();
    int rc;
    {
        Monitor m;
        rc = connect_socket("127.0.0.1", 8080);
        m.stop();
    }
    g.finish();
    EXPECT_EQ(rc, 0);
    std::vector<std::string> recs = records_of(log_text());
    std::sort(recs.begin(), recs.end());
    std::vector<std::string> both = {
        timed_out(s),
        "*** ERROR 10004 in connect_socket() connecting to \"127.0.0.1\" using port 8080."};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(recs, both);
    EXPECT_EQ(sock.load(), -1);
    EXPECT_FALSE(fd_open(s));
}

TEST_F(Net, WatchdogCountdownStartsAgainForEachCall)
{
    Peer peer({standin::pause(3000), standin::send("first\n"), standin::pause(5000),
               standin::send("second\n"), standin::close()});
    open_to_peer();
    int s = sock.load();
    open_test_log(1);
    char buf[REPLY_LINE_SIZE];
    std::vector<int> first, idle, second;
    {
        Monitor m;
        EXPECT_EQ(sogets(buf, sizeof buf), 6);
        first = countdown_values(records_of(log_text()), s);
        plat::DosSleep(2000); // nothing armed
        idle = countdown_values(records_of(log_text()), s);
        EXPECT_EQ(sogets(buf, sizeof buf), 7);
        second = countdown_values(records_of(log_text()), s);
        m.stop();
    }
    // A reply after about three seconds sees two or three steps, 29, 28 and
    // perhaps 27; a busy machine may fit in one more.
    auto check = [](const std::vector<int> &v) {
        ASSERT_GE(v.size(), 2u);
        ASSERT_LE(v.size(), 4u);
        for (size_t i = 0; i < v.size(); i++)
            EXPECT_EQ(v[i], 29 - static_cast<int>(i));
    };
    {
        SCOPED_TRACE("first call");
        check(first);
    }
    EXPECT_EQ(idle, first) << "the countdown went on after the call returned";
    {
        SCOPED_TRACE("second call");
        ASSERT_GT(second.size(), first.size());
        check(std::vector<int>(second.begin() + first.size(), second.end()));
    }
}

// On a console the thread ticks all the time. Its second is a whole one
// whatever wakes it meanwhile (each exchange that begins does), and the end
// of the agent cuts it short: the thread ends at once, not at the end of its
// second.
TEST(Monitor, WakesKeepTheSecondWholeAndTheEndCutsItShort)
{
    capture_console();
    Monitor m;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
    while (std::chrono::steady_clock::now() < until) {
        wake_monitor();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        TimeGuard g(300, [] {}, "the Monitor Thread ended only at the end of its second");
        m.stop();
    }
    std::string console = console_text();
    // Three whole seconds in three and a half: three Ticks, one more or
    // less on a busy machine; a wake that ended the second would make
    // hundreds.
    int ticks = 0;
    for (size_t at = 0; (at = console.find("Tick\n", at)) != std::string::npos; at += 5)
        ticks++;
    EXPECT_GE(ticks, 2) << console;
    EXPECT_LE(ticks, 4) << console;
}

} // namespace
