// How long one whole update exchange and one blocking socket call may take.
// On their own, so that a test can put shorter bounds in their place at link
// time.
#include "net/watchdog.h"

unsigned exchange_limit_secs()
{
    return EXCHANGE_LIMIT_SECS;
}

unsigned watchdog_limit_secs()
{
    return WATCHDOG_LIMIT_SECS;
}
