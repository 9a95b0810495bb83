// Agent control: start-up and shutdown, the update cycle and the Monitor
// Thread, with the run flag and the watchdog countdown they share.
#pragma once

#include <atomic>

// 1 while the agent runs.
extern std::atomic<int> running;
// Seconds left for the blocking socket call in progress; 0 when none.
extern std::atomic<unsigned> watchdog_secs;
// Seconds left for the whole update exchange in progress, 0 when none is:
// each read has its 30 seconds, but a server that drips its reply could
// otherwise hold the agent for ever. The Monitor Thread counts it down and
// ends the exchange when it runs out, and then sets exchange_expired.
extern std::atomic<unsigned> exchange_secs;
extern std::atomic<bool> exchange_expired;
// How long one exchange may take, in seconds: 120. A function in a library
// of its own, so that a test can link a shorter one.
unsigned exchange_limit_secs();
// How long one blocking socket call may take, in seconds: 30. Beside the
// exchange's bound, for the same reason.
unsigned watchdog_limit_secs();
// The Monitor Thread's identifier.
extern int monitor_tid;

// The whole agent: start-up, the update cycle, shutdown. Never returns.
[[noreturn]] void agent_main(int argc, char **argv);
// Stop signals end the process here, with exit code 8.
void break_handler(int sig);
// One update transaction, then its sleep, while running is 1.
void update_cycle();
// The watchdog over blocking socket calls.
void monitor_thread(void *arg);
