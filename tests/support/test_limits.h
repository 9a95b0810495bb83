// The agent's bounds on one exchange and one blocking call, and shorter ones
// for the tests of a server that drips its reply or stays silent: every
// test program that velka_gtest makes links test_limits.cpp in place of the
// agent's own bounds.
#pragma once

// The agent's own bounds, as net/limits.cpp gives them to the velka
// executable, and to a test program until a test sets shorter ones: one
// whole exchange, and one blocking socket call.
inline constexpr unsigned AGENT_EXCHANGE_SECS = 120;
inline constexpr unsigned AGENT_WATCHDOG_SECS = 30;

// Sets how long one whole exchange may take in this test process (the agent
// itself always has AGENT_EXCHANGE_SECS).
void set_exchange_limit(unsigned secs);
// Sets how long one blocking socket call may take in this test process before
// the Monitor Thread cancels it (the agent itself always has
// AGENT_WATCHDOG_SECS).
void set_watchdog_limit(unsigned secs);
