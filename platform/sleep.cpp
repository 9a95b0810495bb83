// DosSleep on its own, so that a test can put a sleep of its own in its place
// at link time.
#include "platform/platform.h"

#include <cerrno>
#include <ctime>

namespace plat
{

unsigned long DosSleep(uint32_t ms)
{
    // An absolute deadline, so that a sleep woken early goes on for exactly
    // what is left of it; on the clock that goes on while the machine is
    // suspended, so that a period of hours is hours of the user's time.
    ::timespec until;
    ::clock_gettime(CLOCK_BOOTTIME, &until);
    until.tv_sec += static_cast<time_t>(ms / 1000);
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (::clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &until, nullptr) == EINTR)
        ;
    return 0;
}

} // namespace plat
