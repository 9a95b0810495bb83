// Tests: more than a thousand update cycles in one process against a scripted
// service, with the sleeps of the cycle returning at once: no descriptor and
// no heap growth, nothing leaked, the same records every cycle, and the
// password, which holds a space and "&", never shown at VERBOSE 2.
#include "agent_state.h"
#include "console_capture.h"
#include "descriptors.h"
#include "figures.h"
#include "log_reader.h"
#include "peers.h"
#include "records.h"
#include "sanitizers.h"
#include "stamp.h"

#include "agent/agent.h"
#include "log/log.h"
#include "net/net.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "settings/settings.h"
#include "velka_config.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LEAK_CHECKED 1
#endif
#endif

// The sanitizers' allocators keep their own count; glibc's figures stay 0.
// Only a sanitized build calls it, and its runtime defines it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#ifdef LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

using standin::Script;

namespace {

// The last cycle is answered with a fatal result, which ends the run.
const int CYCLES = 1001;
// Enough cycles for every lazily made buffer of the libraries to exist.
const int WARMUP = 100;
// One block lost a cycle would add at least 16 bytes a cycle, 14,400 bytes
// between the warm-up and the end; small differences in what the
// allocator keeps in its per-thread caches are not growth.
const size_t HEAP_SLACK = 4096;

const char PASSWORD[] = "pa ss&wd";
const char PASSWORD_ENCODED[] = "pa%20ss%26wd";

const std::string UPDATED = updated_record("alpha");

// Connection i gets the answer of kind i % 4; the fourth kind is a reset
// before the status line, an exchange that brings no result.
const int KINDS = 4;

Script answer(int i)
{
    if (i == CYCLES - 1)
        return {standin::send("HTTP/1.0 200 OK\r\n\r\nalpha:2\r\n"), standin::close()};
    switch (i % KINDS) {
    case 0: // counted, the connection kept open as keep-alive asks
        return {standin::send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nalpha:1\r\n"),
                standin::hold(10000)};
    case 1:
        return {standin::send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nalpha:1\r\n"),
                standin::close()};
    case 2:
        return {standin::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "9\r\nalpha:1\r\n\r\n0\r\n\r\n"),
                standin::hold(10000)};
    default:
        return {standin::reset()};
    }
}

const std::vector<std::string> kind_records[KINDS] = {
    {"SRSP> HTTP/1.1 200 OK", "SHDR> Content-Length: 9", "SHDR> ", "SBDY> alpha:1", UPDATED},
    {"SRSP> HTTP/1.0 200 OK", "SHDR> Content-Type: text/plain", "SHDR> ", "SBDY> alpha:1",
     UPDATED, ZERO},
    {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 9.",
     "Chunk Size = 0.", UPDATED},
    {"Connection closed by server.", "*** ERROR - No result from the update server."},
};
const std::vector<std::string> fatal_records = {
    "SRSP> HTTP/1.0 200 OK",
    "SHDR> ",
    "SBDY> alpha:2",
    "*** ERROR - Host name \"alpha\" does not exist.",
    CORRECT,
    ZERO,
};
// PERIOD 1 after a success, ten minutes after the reset.
const uint32_t kind_sleep[KINDS] = {3600000u, 3600000u, 3600000u, 600000u};

std::atomic<int> odd_requests{0};
// Written by the service's thread while it serves the first connection.
std::string first_request;

// The service, one connection a cycle; the test's main thread makes it.
SerialPeer *service = nullptr;

Script answer_and_compare(int i, const std::string &request)
{
    if (i == 0)
        first_request = request;
    else if (request != first_request)
        odd_requests.fetch_add(1);
    return answer(i);
}

size_t heap_in_use()
{
    if constexpr (SANITIZED)
        return __sanitizer_get_current_allocated_bytes();
    else
        return mallinfo2().uordblks;
}

struct Snapshot {
    size_t heap = 0;
    int fds = -1;
};

// All of these are the main thread's: the Monitor Thread is not started in
// this test, so the update cycle is the only caller of the sleep.
int sleeps_done = 0;
int wrong_sleeps = 0;
Snapshot at_warmup, at_end;

// Taken between two cycles, once the server has finished with the last
// connection and waits for the next: nothing of an exchange is alive then.
void take_snapshot(Snapshot *s, int cycles)
{
    for (int i = 0; i < 5000 && service->served() < cycles; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(service->served(), cycles);
    s->heap = heap_in_use();
    s->fds = open_descriptors();
    ASSERT_GE(s->fds, 0) << "/proc/self/fd could not be read";
}

} // namespace

// The sleeps of the update cycle return at once.
unsigned long plat::DosSleep(uint32_t ms)
{
    int cycle = sleeps_done++;
    if (ms != kind_sleep[cycle % KINDS])
        wrong_sleeps++;
    if (sleeps_done == WARMUP)
        take_snapshot(&at_warmup, sleeps_done);
    if (sleeps_done == CYCLES - 1)
        take_snapshot(&at_end, sleeps_done);
    // A run that does not end by itself is stopped here.
    if (sleeps_done > CYCLES + 5)
        running.store(0);
    return 0;
}

namespace {

struct Cycle {
    std::vector<std::string> lines;   // every line, stamps taken off
    std::vector<std::string> records; // the records of the response
};

// The log cut into cycles, each beginning with its connection attempt. The
// socket number may differ between cycles, since the server's descriptors
// live in the same process; it is taken out.
std::vector<Cycle> cycles_of(const std::string &text)
{
    std::vector<Cycle> cycles;
    bool in_response = false;
    for (std::string line : split_lines(text)) {
        bool record = has_stamp(line);
        if (record)
            line = line.substr(LOG_STAMP_WIDTH + 1);
        if (line.rfind("Attempting to connect with ", 0) == 0)
            cycles.emplace_back();
        if (cycles.empty())
            continue;
        int s;
        if (std::sscanf(line.c_str(), "Socket number %d allocated.", &s) == 1)
            line = "Socket number allocated.";
        cycles.back().lines.push_back(line);
        if (!record)
            continue;
        if (line.rfind("CREQ> ", 0) == 0 || line.rfind("CHDR> ", 0) == 0) {
            cycles.back().records.clear();
            in_response = true;
        } else if (in_response) {
            cycles.back().records.push_back(line);
        }
    }
    return cycles;
}

TEST(LongRun, CyclesLeaveNothingBehindAndRepeatTheirRecords)
{
    ASSERT_EQ(plat::sock_init(), 0);
    set_account(PASSWORD);
    settings.period = 1;
    running.store(1);
    open_test_log(2);
    capture_console();

    int fds_before = open_descriptors();
    ASSERT_GE(fds_before, 0) << "/proc/self/fd could not be read";
    int served = 0;
    {
        SerialPeer peer(CYCLES, answer_and_compare);
        service = &peer;
        update_cycle();
        peer.join();
        served = peer.served();
        service = nullptr;
    }
    int fds_after = open_descriptors();

    std::fflush(stdout);
    std::string console = console_text();
    std::string log = log_text();
    log_close();

    // The run ended by the fatal answer, after a sleep for every other one.
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(served, CYCLES);
    EXPECT_EQ(sleeps_done, CYCLES - 1);
    EXPECT_EQ(wrong_sleeps, 0);
    EXPECT_EQ(sock.load(), -1);

    EXPECT_EQ(fds_after, fds_before);
    EXPECT_EQ(at_end.fds, at_warmup.fds);
    EXPECT_LE(at_end.heap, at_warmup.heap + HEAP_SLACK)
        << "heap in use grew from " << at_warmup.heap << " to " << at_end.heap << " bytes";
#ifdef LEAK_CHECKED
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found leaks";
#endif

    // Every request was the same, the password in it encoded.
    EXPECT_NE(first_request.find(std::string("password=") + PASSWORD_ENCODED), std::string::npos)
        << first_request;
    EXPECT_EQ(odd_requests.load(), 0);

    std::vector<Cycle> cycles = cycles_of(log);
    ASSERT_EQ(cycles.size(), static_cast<size_t>(CYCLES));
    for (int k = 0; k < KINDS; k++)
        EXPECT_EQ(cycles[static_cast<size_t>(k)].records, kind_records[k]) << "kind " << k;
    EXPECT_EQ(cycles.back().records, fatal_records);
    int differing = 0;
    for (int i = KINDS; i < CYCLES - 1; i++) {
        const Cycle &c = cycles[static_cast<size_t>(i)];
        if (c.lines == cycles[static_cast<size_t>(i % KINDS)].lines)
            continue;
        if (differing++ == 0)
            ADD_FAILURE() << "cycle " << i << " differs from cycle " << i % KINDS;
    }
    EXPECT_EQ(differing, 0);
    // The masked request is in every cycle's log; the password is not.
    EXPECT_NE(cycles[0].lines[4].find("password=********&"), std::string::npos)
        << cycles[0].lines[4];
    std::string dumped = dump_bytes(log);
    for (const char *form : {PASSWORD, PASSWORD_ENCODED}) {
        EXPECT_EQ(log.find(form), std::string::npos) << form << " in the log";
        EXPECT_EQ(dumped.find(form), std::string::npos) << form << " in a dump";
        EXPECT_EQ(console.find(form), std::string::npos) << form << " on the console";
    }

    add_figure("long-run.txt", "long run", "cycles", static_cast<long>(cycles.size()));
}

} // namespace
