// Programs that the tests start as a user would: the agent (through
// AgentRun, agent_run.h), the stand-in service, the stand-in name server,
// a real web server.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class ConsoleEnd;

// Calls done() every few milliseconds until it is true (then true) or
// bound_ms have passed (then false).
bool wait_until(const std::function<bool()> &done, int bound_ms);

// How a program is started, beside what a shell gives it.
struct Launch {
    // The agent's command line, which AgentRun builds from these (spawn is
    // given its command line apart): a program and its arguments that run
    // the executable (valgrind, a shell), which follows them; the
    // executable; its arguments.
    std::vector<std::string> args = {};
    const char *exe = VELKA_EXE; // or VELKA_QUICK_EXE
    std::vector<std::string> wrapper = {};

    // Standard output: the test's end of a pipe, a socket or a terminal, or
    // none at all (AgentRun takes it from console); else this descriptor,
    // when not -1; else a file.
    ConsoleEnd *console = nullptr;
    int out_fd = -1;
    bool out_closed = false;       // start with standard output closed
    bool as_nobody = false;        // run as user and group 65534
    bool hup_ignored = false;      // start with SIGHUP ignored, as nohup does
    int max_files = 0;             // a limit on open descriptors, when not 0
    bool own_group = false;        // in a process group of its own, which it leads
    bool terminal_session = false; // in a session of its own, whose controlling
                                   // terminal is standard output
    // A background job: a session leader between takes standard output, a
    // terminal, as its controlling terminal, sets tostop on it, starts the
    // program in a process group of its own and ends as the program ended
    // (128 and the signal when it was killed).
    bool background_job = false;
    rlim_t file_size = RLIM_INFINITY;     // RLIMIT_FSIZE, bytes
    rlim_t address_space = RLIM_INFINITY; // RLIMIT_AS, bytes
    // RLIMIT_NPROC for a user of its own (lonely_user), so that no other
    // process counts against it; 0: none. Threads count as processes.
    rlim_t tasks = 0;
    // "NAME=value" entries added to the environment. The child never
    // inherits the service manager's JOURNAL_STREAM or NOTIFY_SOCKET from
    // the test process: only a launch that names them passes them.
    std::vector<std::string> env = {};
};

// A user that no other process of the machine runs as.
uid_t lonely_user();

// The environment a child starts with: the test process's, without the
// service manager's JOURNAL_STREAM and NOTIFY_SOCKET, ThreadSanitizer told not
// to report the agent's Monitor Thread (which a stop signal leaves unjoined
// on purpose) nor to hold up each exit; then the extra entries.
std::vector<std::string> child_environment(const std::vector<std::string> &extra = {});

struct Child {
    pid_t pid = -1;
    int status = 0;
    bool ended = false;
    // A background job's own pid, behind its session leader (pid); -1 when
    // there is none. The leader does not reap it while it runs, so its pid
    // stays its own until the leader has ended.
    pid_t job = -1;
};

// Starts argv in cwd with standard input /dev/null, standard output in out
// and standard error in err (in out too when err is empty). Every signal
// starts with its default action and unblocked, as in a fresh shell.
// ThreadSanitizer is told not to report the agent's Monitor Thread, which a
// stop signal leaves unjoined on purpose, nor to hold up each exit. The
// child is started by posix_spawn unless the launch asks for a user, an
// ignored SIGHUP, a limit, a terminal or a background job, which need a
// fork; a child that cannot be started has pid -1, or, after a fork, exits
// with 123 (no job), 124 (no controlling terminal), 125 (no limit), 126 (not
// the user asked for) or 127 (its files or the program could not be
// opened).
Child spawn(const std::vector<std::string> &argv, const std::string &cwd, const std::string &out,
            const std::string &err, const Launch &how = {});
// Reaps the child if it ends within bound_ms; true when it has ended (or
// was never started).
bool reap(Child *c, int bound_ms);
// Kills the child, if it is still running, and reaps it; behind a session
// leader that still runs, the job too.
void end(Child *c);
// True when the child has ended with this exit code.
bool exited_with(const Child &c, int code);

// Starts the stand-in update service with args, in dir, its output in
// dir/standin.out and dir/standin.err, and waits at most bound_ms until it
// listens. False when it ended or did not listen in time (then it is ended);
// dir/standin.err says why.
bool start_standin(Child *c, const std::vector<std::string> &args, const std::string &dir,
                   int bound_ms = 10000);
