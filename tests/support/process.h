// Programs that the tests start as a user would: the agent, the stand-in
// service, a real web server.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

// Calls done() every few milliseconds until it is true (then true) or
// bound_ms have passed (then false).
bool wait_until(const std::function<bool()> &done, int bound_ms);

struct Launch {
    std::vector<std::string> args; // after the program's name; for the caller
    bool as_nobody = false;        // run as user and group 65534
    bool hup_ignored = false;      // start with SIGHUP ignored, as nohup does
    int max_files = 0;             // a limit on open descriptors, when not 0
    int out_fd = -1;               // standard output, when not -1; else a file
    bool out_closed = false;       // start with standard output closed
    bool own_group = false;        // in a process group of its own, which it leads
    bool terminal_session = false; // in a session of its own, whose controlling
                                   // terminal is standard output
    // "NAME=value" entries added to the environment. The child never
    // inherits the service manager's JOURNAL_STREAM or NOTIFY_SOCKET from
    // the test process: only a launch that names them passes them.
    std::vector<std::string> env = {};
};

// The environment a child starts with: the test process's, without the
// service manager's JOURNAL_STREAM and NOTIFY_SOCKET, ThreadSanitizer told not
// to report the agent's Monitor Thread (which a stop signal leaves unjoined
// on purpose) nor to hold up each exit; then the extra entries.
std::vector<std::string> child_environment(const std::vector<std::string> &extra = {});

struct Child {
    pid_t pid = -1;
    int status = 0;
    bool ended = false;
};

// Starts argv in cwd with standard input /dev/null, standard output in out
// and standard error in err (in out too when err is empty). Every signal
// starts with its default action and unblocked, as in a fresh shell.
// ThreadSanitizer is told not to report the agent's Monitor Thread, which a
// stop signal leaves unjoined on purpose, nor to hold up each exit. The
// child is started by posix_spawn unless the launch asks for a user, an
// ignored SIGHUP, a limit or a terminal, which need a fork; a child that
// cannot be started has pid -1, or, after a fork, exits with 124 (no
// controlling terminal), 125 (no limit), 126 (not user 65534) or 127 (its
// files or the program could not be opened).
Child spawn(const std::vector<std::string> &argv, const std::string &cwd, const std::string &out,
            const std::string &err, const Launch &how = {});
// Reaps the child if it ends within bound_ms; true when it has ended (or
// was never started).
bool reap(Child *c, int bound_ms);
// Kills the child, if it is still running, and reaps it.
void end(Child *c);
// True when the child has ended with this exit code.
bool exited_with(const Child &c, int code);

// Starts the stand-in update service with args, in dir, its output in
// dir/standin.out and dir/standin.err, and waits at most bound_ms until it
// listens. False when it ended or did not listen in time (then it is ended);
// dir/standin.err says why.
bool start_standin(Child *c, const std::vector<std::string> &args, const std::string &dir,
                   int bound_ms = 10000);

// One run of the velka executable beside the stand-in: the agent's working
// directory and one for what the two write (console, errors, the stand-in's
// output), each made fresh and removed, with both processes ended, at the
// end of the run.
class StandinRun
{
  public:
    StandinRun();
    ~StandinRun();
    StandinRun(const StandinRun &) = delete;
    StandinRun &operator=(const StandinRun &) = delete;
    bool made() const { return !dir_.empty() && !out_.empty(); }

    std::string log() const;
    std::string console() const;
    std::string errors() const;
    std::string standin_errors() const;
    // A file in the output directory.
    std::string out_path(const std::string &name) const { return out_ + "/" + name; }
    const std::string &dir() const { return dir_; }
    const std::string &out() const { return out_; }

    // Starts the stand-in with args; see start_standin.
    bool serve(const std::vector<std::string> &args, int bound_ms);
    // Writes settings as VELKA.INI and starts the agent, or another build
    // of it (VELKA_QUICK_EXE).
    void start(const std::string &settings, const char *exe = VELKA_EXE);

    Child &agent() { return agent_; }
    const Child &agent() const { return agent_; }
    Child &standin() { return standin_; }
    time_t started() const { return started_; }

  private:
    std::string dir_;
    std::string out_;
    time_t started_ = 0;
    Child agent_;
    Child standin_;
};
