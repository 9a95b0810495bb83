#include "process.h"

#include "files.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

extern char **environ;

bool wait_until(const std::function<bool()> &done, int bound_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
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

    if (!how.as_nobody && !how.hup_ignored && how.max_files == 0 && !how.terminal_session)
        return spawn_without_fork(args.data(), env.data(), cwd, out, err, how);

    Child c;
    c.pid = fork();
    if (c.pid != 0) {
        // Both sides set the group, so that it is there whichever runs first.
        if (c.pid > 0 && how.own_group)
            setpgid(c.pid, c.pid);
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
    if (how.terminal_session && (setsid() < 0 || ioctl(1, TIOCSCTTY, 0) != 0))
        _exit(124);
    if (how.as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        _exit(126);
    if (how.max_files > 0) {
        // Only the three standard descriptors may be left for the agent.
        close_range(3, ~0u, 0);
        rlimit lim = {static_cast<rlim_t>(how.max_files), static_cast<rlim_t>(how.max_files)};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
            _exit(125);
    }
    execve(args[0], args.data(), env.data());
    _exit(127);
}

bool reap(Child *c, int bound_ms)
{
    if (c->pid <= 0 || c->ended)
        return true;
    wait_until(
        [c] {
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
    if (c->pid > 0 && !c->ended) {
        kill(c->pid, SIGKILL);
        waitpid(c->pid, &c->status, 0);
        c->ended = true;
    }
}

bool exited_with(const Child &c, int code)
{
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

StandinRun::StandinRun() : dir_(make_temp_dir()), out_(make_temp_dir()) {}

StandinRun::~StandinRun()
{
    end(&agent_);
    end(&standin_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::remove_all(out_, ec);
}

std::string StandinRun::log() const
{
    return read_file(dir_ + "/VELKA.LOG");
}

std::string StandinRun::console() const
{
    return read_file(out_path("console"));
}

std::string StandinRun::errors() const
{
    return read_file(out_path("errors"));
}

std::string StandinRun::standin_errors() const
{
    return read_file(out_path("standin.err"));
}

bool StandinRun::serve(const std::vector<std::string> &args, int bound_ms)
{
    return start_standin(&standin_, args, out_, bound_ms);
}

void StandinRun::start(const std::string &settings, const char *exe)
{
    write_file(dir_ + "/VELKA.INI", settings);
    started_ = std::time(nullptr);
    agent_ = spawn({exe}, dir_, out_path("console"), out_path("errors"));
}
