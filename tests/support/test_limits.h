// The agent's bounds on one exchange and one blocking call, and shorter ones
// for the tests of a server that drips its reply or stays silent: every
// test program that velka_gtest makes links test_limits.cpp in place of the
// agent's own bounds.
#pragma once

// A test program has the agent's own bounds (EXCHANGE_LIMIT_SECS and
// WATCHDOG_LIMIT_SECS in net/watchdog.h) until a test sets shorter ones.

// Sets how long one whole exchange may take in this test process (the agent
// itself always has EXCHANGE_LIMIT_SECS).
void set_exchange_limit(unsigned secs);
// Sets how long one blocking socket call may take in this test process before
// the Monitor Thread cancels it (the agent itself always has
// WATCHDOG_LIMIT_SECS).
void set_watchdog_limit(unsigned secs);
