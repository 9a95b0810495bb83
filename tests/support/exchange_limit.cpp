// The bound on one whole exchange, for the tests: 120 seconds like the
// agent's own unless a test sets a shorter one, so that a test of a server
// that drips its reply need not wait two minutes.
#include "harness.h"

#include "agent/agent.h"

#include <atomic>

static std::atomic<unsigned> limit_secs{120};

void set_exchange_limit(unsigned secs)
{
    limit_secs.store(secs);
}

unsigned exchange_limit_secs()
{
    return limit_secs.load();
}
