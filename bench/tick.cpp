// tick: wakes once a second and writes "Tick\n" to standard output, and does
// nothing else. The idle cost of the agent, whose watchdog thread does the
// same, is measured beside it: what tick costs is the least that any process
// waking once a second costs on the machine at hand.
#include <cstdio>
#include <ctime>

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (;;) {
        timespec t = {1, 0};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
        std::fputs("Tick\n", stdout);
    }
}
