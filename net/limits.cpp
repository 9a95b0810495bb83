// How long one whole update exchange and one blocking socket call may take.
// On their own, so that a test can put shorter bounds in their place at link
// time.
#include "net/watchdog.h"

unsigned exchange_limit_secs()
{
    return 120;
}

unsigned watchdog_limit_secs()
{
    return 30;
}
