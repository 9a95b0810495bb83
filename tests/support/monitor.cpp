#include "monitor.h"

#include "agent/agent.h"
#include "net/net.h"
#include "net/watchdog.h"
#include "platform/platform.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

Monitor::Monitor()
{
    running.store(1);
    tid_ = plat::_beginthread(monitor_thread, nullptr, MONITOR_STACK_SIZE, nullptr);
    EXPECT_NE(tid_, -1) << "the Monitor Thread did not start";
}

Monitor::~Monitor()
{
    stop();
}

void Monitor::stop()
{
    if (tid_ == -1)
        return;
    running.store(0);
    wake_monitor();
    EXPECT_EQ(plat::DosWaitThread(&tid_, plat::DCWW_WAIT), 0u);
    tid_ = -1;
}

std::thread cancel_when_armed()
{
    return std::thread([] {
        unsigned armed = watchdog_limit_secs();
        for (int i = 0; i < 5000 && watchdog_secs.load() != armed; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        plat::so_cancel(sock.load());
    });
}

// The countdown step and the socket it names, when record is one.
static bool countdown_step(const std::string &record, int *n, int *s)
{
    int used = 0;
    // %n is stored only when the final full stop has matched, so used stays 0 for a different
    // ending and falls short of the size when text follows.
    int got = std::sscanf(record.c_str(), "%d seconds remaining for socket %d.%n", n, s, &used);
    return got == 2 && used == static_cast<int>(record.size());
}

bool is_countdown(const std::string &record, int *n)
{
    int s;
    return countdown_step(record, n, &s);
}

std::vector<int> countdown_values(const std::vector<std::string> &records, int s)
{
    std::vector<int> values;
    for (const std::string &r : records) {
        int n = 0, named = 0;
        if (countdown_step(r, &n, &named))
            values.push_back(named == s ? n : -100);
    }
    return values;
}
