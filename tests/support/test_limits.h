// Shorter bounds for the tests of a server that drips its reply or stays
// silent: every test program links test_limits.cpp in place of the agent's
// own bounds.
#pragma once

// Sets how long one whole exchange may take in this test process (the agent
// itself always has 120 seconds).
void set_exchange_limit(unsigned secs);
// Sets how long one blocking socket call may take in this test process before
// the Monitor Thread cancels it (the agent itself always has 30 seconds).
void set_watchdog_limit(unsigned secs);
