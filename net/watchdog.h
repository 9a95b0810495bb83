// The bounds on the connection's time: the watchdog over each blocking socket
// call and the bound on a whole update exchange, the countdowns the Monitor
// Thread counts down, and the bracket around each blocking call. The
// countdowns live in net/watchdog.cpp, the functions that give the limits in
// net/limits.cpp.
#pragma once

#include "platform/platform.h"

#include <atomic>

// Seconds left for the blocking socket call in progress; 0 when none.
extern std::atomic<unsigned> watchdog_secs;
// Seconds left for the whole update exchange in progress, 0 when none is:
// each read has its 30 seconds, but a server that drips its reply could
// otherwise hold the agent for ever. The Monitor Thread counts it down and,
// when it runs out, sets exchange_expired and cancels the call in progress.
extern std::atomic<unsigned> exchange_secs;
extern std::atomic<bool> exchange_expired;

// Marks the beginning of an update exchange: its countdown armed, its time
// not yet run out, and the Monitor Thread woken, which under a service
// manager sleeps while no exchange is in progress. Every blocking socket
// call of the agent lies within an exchange.
void begin_exchange();
// Marks its end: the exchange's countdown disarmed. The Monitor Thread finds
// it so at its next tick and goes back to sleep by itself.
void end_exchange();
// Counts the wakes of the Monitor Thread, which waits for the count to
// change (plat::wait_word) where it waits at all.
extern std::atomic<unsigned> monitor_wakes;
// Wakes the Monitor Thread, so that it sees at once what has changed: an
// exchange begun, or running dropped to 0.
void wake_monitor();

// How long one exchange may take, in seconds, and how long one blocking
// socket call may take.
inline constexpr unsigned EXCHANGE_LIMIT_SECS = 120;
inline constexpr unsigned WATCHDOG_LIMIT_SECS = 30;
// The bounds in force: EXCHANGE_LIMIT_SECS and WATCHDOG_LIMIT_SECS in the
// agent. Functions in a library of their own (net/limits.cpp), so that a
// test can link shorter ones.
unsigned exchange_limit_secs();
unsigned watchdog_limit_secs();

// Arms the watchdog just before the call on socket s and disarms it as soon
// as the call returns, so the Monitor Thread can cancel a call that blocks
// too long. An exchange that has run out of time fails its next call at
// once, as a cancelled call would, whatever it was doing when time ran out.
template <typename Call> int under_watchdog(int s, Call call)
{
    if (exchange_expired.load())
        plat::so_cancel(s);
    watchdog_secs.store(watchdog_limit_secs());
    int rc = call();
    watchdog_secs.store(0);
    return rc;
}
