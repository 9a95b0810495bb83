#include "process.h"

#include "files.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char **environ;

bool wait_until(const std::function<bool()> &done, int bound_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    // The condition is tested before the clock, so it runs at least once even with a bound of 0;
    // reap(c, 0) relies on this for a single look without waiting.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::string> child_environment(const std::vector<std::string> &extra)
{
    std::string tsan = "TSAN_OPTIONS=";
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
        // An inherited value is kept with a colon after it: TSAN_OPTIONS=a=1 becomes
        // TSAN_OPTIONS=a=1:report_thread_leaks=0:atexit_sleep_ms=0.
        if (std::strncmp(*e, "TSAN_OPTIONS=", 13) == 0)
            tsan = std::string(*e) + ":";
        else if (std::strncmp(*e, "JOURNAL_STREAM=", 15) != 0 &&
                 std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0)
            env.push_back(*e);
    }
    env.push_back(tsan + "report_thread_leaks=0:atexit_sleep_ms=0");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// posix_spawn, for a launch that asks nothing of the child that it cannot
// do: unlike fork it does not copy the test process, whose other threads
// (the signal storm runs many agents at once) a fork would hold up.
static Child spawn_without_fork(char *const *args, char *const *env, const std::string &cwd,
                                const std::string &out, const std::string &err, const Launch &how)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (how.out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, how.out_fd, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    // File actions run in the order they are added: descriptor 2 is copied from 1 before
    // out_closed closes 1, so the errors still reach the output file.
    if (err.empty())
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    if (how.out_closed)
        posix_spawn_file_actions_addclose(&fa, 1);
    // Into cwd after the files are open, as the forked path does: a relative
    // path names the same file either way.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with no signal blocked and default handling, whatever the test process has
    // set. SIGKILL and SIGSTOP are left out because their handling cannot be changed.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (how.own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 stands for a new group whose id is the child's own pid.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    Child c;
    int rc = posix_spawn(&c.pid, args[0], &fa, &attr, args, env);
    if (rc != 0) {
        c.pid = -1;
        errno = rc; // posix_spawn returns its error; the caller reads errno
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return c;
}

uid_t lonely_user()
{
    return static_cast<uid_t>(3000000000u + static_cast<unsigned>(getpid()) % 1000000u);
}

// In a forked child, with only async-signal-safe calls: the test may run
// threads. The session leader of a background job: takes standard output
// as its controlling terminal with tostop set, starts the job in a process
// group of its own, reports its pid and ends as it ended.
[[noreturn]] static void lead_background_job(char *const *args, char *const *env, int report)
{
    termios tio;
    if (setsid() < 0 || ioctl(1, TIOCSCTTY, 0) != 0 || tcgetattr(1, &tio) != 0)
        _exit(124);
    tio.c_lflag |= TOSTOP;
    if (tcsetattr(1, TCSANOW, &tio) != 0)
        _exit(124);
    pid_t job = fork();
    if (job == 0) {
        setpgid(0, 0);
        execve(args[0], args, env);
        _exit(127);
    }
    if (job < 0)
        _exit(123);
    setpgid(job, job);
    (void)!write(report, &job, sizeof job);
    // Left unreaped while the leader runs, so that the test may still
    // signal the job by its pid.
    siginfo_t info = {};
    while (waitid(P_PID, static_cast<id_t>(job), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR)
        ;
    _exit(info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status);
}

// In a forked child, with only async-signal-safe calls: the launch's user
// and limits. Exits as spawn says when one cannot be had.
static void confine(const Launch &how)
{
    if (how.as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        _exit(126);
    if (how.tasks > 0) {
        uid_t user = lonely_user();
        if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)
            _exit(126);
        rlimit lim = {how.tasks, how.tasks};
        if (setrlimit(RLIMIT_NPROC, &lim) != 0)
            _exit(125);
    }
    if (how.max_files > 0) {
        // Only the three standard descriptors may be left for the agent.
        close_range(3, ~0u, 0);
        rlimit lim = {static_cast<rlim_t>(how.max_files), static_cast<rlim_t>(how.max_files)};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
            _exit(125);
    }
    if (how.file_size != RLIM_INFINITY) {
        rlimit lim = {how.file_size, how.file_size};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            _exit(125);
    }
    if (how.address_space != RLIM_INFINITY) {
        rlimit lim = {how.address_space, how.address_space};
        if (setrlimit(RLIMIT_AS, &lim) != 0)
            _exit(125);
    }
}

// Waits at most bound_ms for the pid that a background job's leader
// reports; -1 when none comes.
static pid_t reported_job(int report, int bound_ms)
{
    pid_t job = -1;
    bool got = wait_until(
        [&] {
            pollfd p = {report, POLLIN, 0};
            return poll(&p, 1, 0) == 1;
        },
        bound_ms);
    if (!got || read(report, &job, sizeof job) != sizeof job)
        return -1;
    return job;
}

Child spawn(const std::vector<std::string> &argv, const std::string &cwd, const std::string &out,
            const std::string &err, const Launch &how)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> vars = child_environment(how.env);
    std::vector<char *> env;
    for (std::string &v : vars)
        env.push_back(v.data());
    env.push_back(nullptr);

    if (!how.as_nobody && !how.hup_ignored && how.max_files == 0 && !how.terminal_session &&
        !how.background_job && how.file_size == RLIM_INFINITY &&
        how.address_space == RLIM_INFINITY && how.tasks == 0)
        return spawn_without_fork(args.data(), env.data(), cwd, out, err, how);

    int report[2] = {-1, -1};
    if (how.background_job && pipe2(report, O_CLOEXEC) != 0)
        return Child{};
    Child c;
    c.pid = fork();
    if (c.pid != 0) {
        // Both sides set the group, so that it is there whichever runs first.
        if (c.pid > 0 && how.own_group)
            setpgid(c.pid, c.pid);
        if (how.background_job) {
            ::close(report[1]);
            if (c.pid > 0)
                c.job = reported_job(report[0], 10000);
            ::close(report[0]);
        }
        return c;
    }
    // Only async-signal-safe calls from here on: the test may run threads.
    if (how.own_group)
        setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < 32; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &dfl, nullptr);
    if (how.hup_ignored) {
        struct sigaction ign = {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGHUP, &ign, nullptr);
    }
    int in = open("/dev/null", O_RDONLY);
    int o = how.out_fd >= 0 ? how.out_fd : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = err.empty() ? o : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0 || chdir(cwd.c_str()) != 0)
        _exit(127);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (how.out_closed)
        close(1);
    if (how.background_job)
        lead_background_job(args.data(), env.data(), report[1]);
    if (how.terminal_session && (setsid() < 0 || ioctl(1, TIOCSCTTY, 0) != 0))
        _exit(124);
    confine(how);
    execve(args[0], args.data(), env.data());
    _exit(127);
}

bool reap(Child *c, int bound_ms)
{
    // No process, or one already reaped, counts as done, so the call can be repeated.
    if (c->pid <= 0 || c->ended)
        return true;
    wait_until(
        [c] {
            // 0 means that the child still runs. An error also sets ended, since there is then no
            // child left to wait for, and status keeps its former value.
            pid_t r = waitpid(c->pid, &c->status, WNOHANG);
            if (r == c->pid || r < 0)
                c->ended = true;
            return c->ended;
        },
        bound_ms);
    return c->ended;
}

void end(Child *c)
{
    // Behind a session leader that still runs, the job has not been reaped,
    // so its pid is still its own.
    if (c->job > 0 && !reap(c, 0))
        kill(c->job, SIGKILL);
    if (c->pid > 0 && !c->ended) {
        kill(c->pid, SIGKILL);
        waitpid(c->pid, &c->status, 0);
        c->ended = true;
    }
}

bool exited_with(const Child &c, int code)
{
    // A child killed by a signal gives false for every code, as does one not yet reaped.
    return c.ended && WIFEXITED(c.status) && WEXITSTATUS(c.status) == code;
}

bool start_standin(Child *c, const std::vector<std::string> &args, const std::string &dir,
                   int bound_ms)
{
    std::vector<std::string> argv = {STANDIN_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    *c = spawn(argv, dir, dir + "/standin.out", dir + "/standin.err");
    bool listening = wait_until(
        [&] {
            return read_file(dir + "/standin.err").find("listening") != std::string::npos ||
                   reap(c, 0);
        },
        bound_ms);
    if (listening && !c->ended)
        return true;
    end(c);
    return false;
}
