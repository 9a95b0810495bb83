// The words the main thread and the Monitor Thread share to bound the
// connection's time: the countdown over the blocking socket call in
// progress, the one over the whole exchange, and the flag that the
// exchange has run out of time.
#include "net/watchdog.h"

std::atomic<unsigned> watchdog_secs{0};
std::atomic<unsigned> exchange_secs{0};
std::atomic<bool> exchange_expired{false};
