// The watchdog bracket around each blocking socket call of the connection.
#pragma once

#include "agent/agent.h"
#include "platform/platform.h"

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
