// The bounds on one whole exchange and on one blocking call, for the test
// programs: the agent's own unless a test sets shorter ones, so that a test
// of a server that drips its reply or stays silent need not wait that long.
#include "test_limits.h"

#include "net/watchdog.h"

#include <atomic>

static std::atomic<unsigned> limit_secs{EXCHANGE_LIMIT_SECS};
static std::atomic<unsigned> watchdog_secs_limit{WATCHDOG_LIMIT_SECS};

void set_exchange_limit(unsigned secs)
{
    limit_secs.store(secs);
}

unsigned exchange_limit_secs()
{
    return limit_secs.load();
}

void set_watchdog_limit(unsigned secs)
{
    watchdog_secs_limit.store(secs);
}

unsigned watchdog_limit_secs()
{
    return watchdog_secs_limit.load();
}
