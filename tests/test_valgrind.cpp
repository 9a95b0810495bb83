// Tests: the executable end to end under valgrind's memcheck: a successful
// update at VERBOSE 2 that ends by itself, and a run stopped by SIGTERM while
// it sleeps. No memory errors and nothing definitely lost, in either.
#include "agent_run.h"
#include "files.h"
#include "log_reader.h"
#include "namespaces.h"
#include "peers.h"
#include "process.h"
#include "records.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

namespace
{

// Under valgrind the agent starts and runs many times slower than on its own.
const int BOUND_MS = 120000;
const char HOST[] = "valgrind.velka.example";

std::string ini(int period)
{
    return std::string("USERNAME: memcheck\nPASSWORD: two words&more\nHOSTNAME: ") + HOST +
           "\nPERIOD: " + std::to_string(period) + "\nVERBOSE: 2\n";
}

standin::Script updated()
{
    return {standin::send(std::string("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n") +
                          HOST + ":1\r\n"),
            standin::close()};
}

// freeres: whether glibc's own clean-up runs at the exit. It frees the
// resolver state of the thread that ends the process, and the list that held
// the state of every other thread. A stop signal ends the process from the
// thread that takes the signals, while the main thread, which looked the
// update host up, still lives: its resolver state is then no longer pointed
// to and shows as definitely lost, though glibc would free it when that
// thread ended. Without the clean-up it shows as still reachable, and every
// block of the agent's own is judged as before.
void start(AgentRun *m, int period, bool freeres)
{
    ASSERT_TRUE(m->made());
    m->ini(ini(period));
    Launch how;
    how.wrapper = {VALGRIND_EXE,
                   "--tool=memcheck",
                   "--error-exitcode=1",
                   "--leak-check=full",
                   "--errors-for-leak-kinds=definite",
                   "--log-file=memcheck.txt",
                   freeres ? "--run-libc-freeres=yes" : "--run-libc-freeres=no"};
    ASSERT_TRUE(m->start(how));
}

// The exit status within the bound; a run that does not end is killed.
int finish(AgentRun *m)
{
    if (!m->wait_exit(BOUND_MS))
        return -1;
    return m->exit_code() >= 0 ? m->exit_code() : 128 + m->killed_by();
}

bool wait_for_record(const AgentRun &m, const std::string &text)
{
    return wait_until([&] { return m.log().find(text) != std::string::npos; }, BOUND_MS);
}

std::string report(const AgentRun &m)
{
    return "--- memcheck\n" + read_file(m.path("memcheck.txt")) + "--- VELKA.LOG\n" + m.log();
}

// memcheck's own summary: no errors, and no block definitely lost.
void expect_clean(const AgentRun &m)
{
    std::string out = read_file(m.path("memcheck.txt"));
    EXPECT_NE(out.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report(m);
    bool none_lost = out.find("All heap blocks were freed") != std::string::npos ||
                     out.find("definitely lost: 0 bytes in 0 blocks") != std::string::npos;
    EXPECT_TRUE(none_lost) << report(m);
}

TEST(Memcheck, SuccessfulUpdateThatEndsByItself)
{
    ASSERT_TRUE(only_loopback()) << "run inside tests/netns-run: other networks are reachable";
    Peer peer(updated(), 80, BOUND_MS);
    AgentRun m;
    ASSERT_NO_FATAL_FAILURE(start(&m, 0, true));
    EXPECT_EQ(finish(&m), 0) << report(m);
    peer.join();
    EXPECT_TRUE(peer.served());

    std::vector<std::string> lines = unstamped_lines(m.log());
    ASSERT_FALSE(lines.empty()) << report(m);
    EXPECT_EQ(lines.back(), NORMAL_END);
    EXPECT_TRUE(has_record(lines, updated_record(HOST))) << report(m);
    expect_clean(m);
}

TEST(Memcheck, StoppedBySigtermWhileItSleeps)
{
    ASSERT_TRUE(only_loopback()) << "run inside tests/netns-run: other networks are reachable";
    Peer peer(updated(), 80, BOUND_MS);
    AgentRun m;
    ASSERT_NO_FATAL_FAILURE(start(&m, 6, false));
    // After this record the agent sleeps for six hours.
    bool sleeping = wait_for_record(m, updated_record(HOST));
    EXPECT_TRUE(sleeping) << report(m);
    kill(m.pid(), SIGTERM);
    EXPECT_EQ(finish(&m), 8) << report(m);
    peer.join();

    std::vector<std::string> lines = unstamped_lines(m.log());
    ASSERT_GE(lines.size(), 2u) << report(m);
    EXPECT_EQ(lines[lines.size() - 2], CTRL_C_TYPED);
    EXPECT_EQ(lines[lines.size() - 1], PROGRAM_SHUTDOWN);
    expect_clean(m);
}

} // namespace
