// The Monitor Thread: once a second it counts an armed countdown down and,
// when it runs out, cancels the socket call the main thread is blocked in.
// On a console it ticks all the time, with a Tick line each second. Under a
// service manager, whose journal gets no Tick line, it ticks only while an
// exchange is in progress and sleeps between exchanges until the next one
// begins or the agent ends: asleep for hours, the agent wakes for nothing.
#include "agent/agent.h"

#include "log/log.h"
#include "net/net.h"
#include "net/watchdog.h"
#include "platform/platform.h"
#include "settings/settings.h"

// Decrements a non-zero countdown as one step; 0 stays 0. Returns the new
// value, or -1 when the countdown was not armed.
static int count_down(std::atomic<unsigned> &secs)
{
    unsigned v = secs.load();
    while (v != 0 && !secs.compare_exchange_weak(v, v - 1))
        ;
    return v == 0 ? -1 : static_cast<int>(v - 1);
}

// True when there is nothing to count down and nobody to show a Tick line
// to: under a service manager, between exchanges.
static bool nothing_to_watch()
{
    return plat::console_is_journal() && exchange_secs.load() == 0 && watchdog_secs.load() == 0;
}

// The tick's sleep: one whole second, which a wake (an exchange begun) does
// not shorten and only the end of the agent cuts short. False when the agent
// has ended.
static bool sleep_one_second()
{
    long long until = plat::monotonic_ms() + 1000;
    for (;;) {
        // The count is taken before running is tested, so a wake that comes
        // in between ends the wait at once.
        unsigned seen = monitor_wakes.load();
        if (running.load() == 0)
            return false;
        if (!plat::wait_word(monitor_wakes, seen, until))
            return true;
    }
}

void monitor_thread(void *)
{
    for (;;) {
        unsigned seen = monitor_wakes.load();
        if (running.load() == 0)
            return;
        if (nothing_to_watch()) {
            plat::wait_word(monitor_wakes, seen, plat::NO_DEADLINE);
            continue;
        }
        int n = count_down(watchdog_secs);
        int whole = count_down(exchange_secs);
        if (n >= 0)
            log_eventf(1, "%d seconds remaining for socket %d.", n, sock.load());
        // sock is read once: the cancelled call may close the connection and
        // clear sock before the record is written. When both run out in the
        // same second, the exchange's record says all there is to say.
        if (whole == 0) {
            // The record first: the main thread may see the flag between two
            // calls and end the exchange at once, and it must find the
            // exchange's record written.
            int s = sock.load();
            static_assert(EXCHANGE_LIMIT_SECS == 120, "the record names the bound");
            log_event(0, "*** ERROR - No complete reply from the update server within 120 seconds.");
            exchange_expired.store(true);
            plat::so_cancel(s);
        } else if (n == 0) {
            int s = sock.load();
            plat::so_cancel(s);
            log_eventf(0, "*** ERROR - Timed out operation on socket %d.", s);
        }
        if (!sleep_one_second())
            return;
        log_tick();
    }
}
