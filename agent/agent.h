// Agent control: start-up and shutdown, the update cycle and the Monitor
// Thread. The words they share with the modules below live there: the run
// flag with the settings, the countdowns with the connection.
#pragma once

// The Monitor Thread's identifier.
extern int monitor_tid;

// The whole agent: start-up, the update cycle, shutdown. Never returns.
[[noreturn]] void agent_main(int argc, char **argv);
// Stop signals end the process here, with exit code 8.
void break_handler(int sig);
// One update transaction, then its sleep, while running is 1. Returns the
// outcome that ended it: OUTCOME_FATAL, or OUTCOME_OK with a PERIOD below 1.
int update_cycle();
// Tells the service manager, as the status line, the first level-0 record
// since log_watch_first(): why the run ends, where no attempt follows.
void report_first_record();
// The exit code of an end that the administrator must mend (a result that
// needs the user, settings that fail their checks) under a service manager:
// systemd's "not configured", which its unit never restarts.
inline constexpr int EXIT_NOTCONFIGURED = 6;
// The watchdog over blocking socket calls.
void monitor_thread(void *arg);
// The stack size the Monitor Thread is started with: 32678 bytes, the size
// the agent has always asked for (not 32768). The platform layer raises it
// to the system's minimum, or more under a sanitizer.
inline constexpr unsigned MONITOR_STACK_SIZE = 32678;
