// The bounds of a test-only build of the agent: one blocking socket call may
// take 3 seconds, so that a test of a server that stays silent need not wait
// the 30 seconds of the real agent; one whole exchange still has its 120.
#include "net/watchdog.h"

unsigned exchange_limit_secs()
{
    return EXCHANGE_LIMIT_SECS;
}

unsigned watchdog_limit_secs()
{
    return 3;
}
