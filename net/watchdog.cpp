// The words the main thread and the Monitor Thread share to bound the
// connection's time: the countdown over the blocking socket call in
// progress, the one over the whole exchange, the flag that the exchange has
// run out of time, and the count of the Monitor Thread's wakes.
#include "net/watchdog.h"

std::atomic<unsigned> watchdog_secs{0};
std::atomic<unsigned> exchange_secs{0};
std::atomic<bool> exchange_expired{false};
std::atomic<unsigned> monitor_wakes{0};

void begin_exchange()
{
    exchange_expired.store(false);
    // One second more than the bound: the Monitor Thread's first step may
    // come at once.
    exchange_secs.store(exchange_limit_secs() + 1);
    wake_monitor();
}

void end_exchange()
{
    exchange_secs.store(0);
}

void wake_monitor()
{
    // The count changes before the wake, so a Monitor Thread that took the
    // old count and is about to wait finds it changed and does not wait.
    monitor_wakes.fetch_add(1);
    plat::wake_word(monitor_wakes);
}
