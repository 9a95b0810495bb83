// The threads of a process and how often each has gone to sleep: a thread
// that sleeps until it is woken switches out voluntarily once for every
// wake-up, so the counts tell how often a process woke while it had
// nothing to do.
#pragma once

#include <sys/types.h>

#include <map>

// Each thread's count of voluntary context switches so far, by thread id,
// from /proc/PID/task/*/status; pid 0 is this process. Empty when it cannot
// be read.
using Switches = std::map<int, long>;
Switches voluntary_switches(pid_t pid);
// The switches from before to after of the threads in after, together (a
// thread that began in between counts from 0). Under ThreadSanitizer the
// one that switched most is left out: the run-time's own thread, which
// wakes ten times a second.
long switches_between(const Switches &before, const Switches &after);
