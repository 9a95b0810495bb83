// How long one whole update exchange may take. On its own, so that a test
// can put a shorter bound in its place at link time.
#include "agent/agent.h"

unsigned exchange_limit_secs()
{
    return 120;
}
