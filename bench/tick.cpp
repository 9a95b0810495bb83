// tick [SECONDS]: wakes every SECONDS seconds (1 unless given) and writes
// "Tick\n" to standard output, and does nothing else. The agent asleep is
// measured beside it: once a second it is what any process that wakes once
// a second costs on the machine at hand, as the agent's watchdog on a
// console does; every 300 seconds it is a daemon that wakes as often as
// the agent under a service manager whose watchdog wants a ping every 300.
#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char **argv)
{
    long secs = argc > 1 ? std::atol(argv[1]) : 1;
    if (secs < 1)
        secs = 1;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (;;) {
        timespec t = {static_cast<time_t>(secs), 0};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
        std::fputs("Tick\n", stdout);
    }
}
