// runstat: runs one command and prints what it cost the machine: its peak
// resident memory as the kernel keeps it (VmHWM, read at its exit), and its
// CPU time from the kernel's own accounting of the child (wait4), which is
// exact to the microsecond where /usr/bin/time rounds to hundredths of a
// second.
//
//   runstat [-C DIR] [-o FILE] [-t SECONDS] [-j] [-n PATH] [-p FILE] -- COMMAND [ARG]...
//
// -C runs the command in DIR, -o sends its standard output to FILE (created
// or truncated), -t kills it after SECONDS, so that a run that went wrong
// cannot hold up the benchmark. -j gives it a journal for its standard
// output instead, as systemd gives a service: a stream socket that
// JOURNAL_STREAM names, which runstat holds open and never reads (the agent
// never waits for the journal). -n binds a datagram socket at PATH and names
// it in NOTIFY_SOCKET, a service manager that hears the notifications and
// reads none. -p writes the command's process id to FILE once it runs.
// Prints one line on standard output:
//   hwm_kib=N rss_kib=N cpu_us=N user_us=N sys_us=N wall_us=N status=N
// hwm_kib is VmHWM, read while the command stops at its exit under ptrace
// (-1 where it cannot be traced); rss_kib is wait4's ru_maxrss, which the
// kernel takes at another moment of the exit and which for a dynamically
// linked program reads tens of KiB below VmHWM. status is the exit code, or
// 128 plus the signal number.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static volatile sig_atomic_t child = 0;

static void on_alarm(int)
{
    if (child > 0)
        kill(child, SIGKILL);
}

static long micros(const timeval &t)
{
    return t.tv_sec * 1000000L + t.tv_usec;
}

static long now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000L + t.tv_nsec / 1000;
}

// VmHWM of process pid in KiB, or -1.
static long vm_hwm(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

static int usage()
{
    std::fprintf(stderr, "usage: runstat [-C DIR] [-o FILE] [-t SECONDS] [-j] [-n PATH] [-p FILE]"
                         " -- COMMAND [ARG]...\n");
    return 2;
}

int main(int argc, char **argv)
{
    const char *dir = nullptr;
    const char *out = nullptr;
    const char *notify = nullptr;
    const char *pid_file = nullptr;
    bool journal = false;
    unsigned limit = 0;
    int i = 1;
    for (; i < argc; i++) {
        if (std::strcmp(argv[i], "--") == 0) {
            i++;
            break;
        }
        if (std::strcmp(argv[i], "-C") == 0 && i + 1 < argc)
            dir = argv[++i];
        else if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc)
            out = argv[++i];
        else if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc)
            limit = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc)
            notify = argv[++i];
        else if (std::strcmp(argv[i], "-p") == 0 && i + 1 < argc)
            pid_file = argv[++i];
        else if (std::strcmp(argv[i], "-j") == 0)
            journal = true;
        else
            return usage();
    }
    if (i >= argc)
        return usage();

    int pair[2] = {-1, -1};
    if (journal) {
        struct stat st;
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || fstat(pair[1], &st) != 0) {
            std::perror("runstat: journal");
            return 2;
        }
        std::string name = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                           std::to_string(static_cast<unsigned long long>(st.st_ino));
        setenv("JOURNAL_STREAM", name.c_str(), 1);
    }
    int manager = -1;
    if (notify != nullptr) {
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", notify);
        unlink(notify);
        manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (manager < 0 || bind(manager, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            std::perror("runstat: notify socket");
            return 2;
        }
        setenv("NOTIFY_SOCKET", notify, 1);
    }

    long start = now_us();
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("runstat: fork");
        return 2;
    }
    if (pid == 0) {
        // Traced, so that it stops at its exit while its memory is still
        // there to be read; untraced, it runs all the same.
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        if (dir != nullptr && chdir(dir) != 0) {
            std::perror("runstat: chdir");
            _exit(127);
        }
        int fd = journal ? pair[1] : out != nullptr ? open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644) : 1;
        if (fd < 0 || dup2(fd, 1) < 0) {
            std::perror("runstat: output");
            _exit(127);
        }
        if (fd != 1)
            close(fd);
        if (journal)
            close(pair[0]);
        execvp(argv[i], argv + i);
        std::perror("runstat: exec");
        _exit(127);
    }
    if (journal)
        close(pair[1]);

    child = pid;
    if (limit > 0) {
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        sigaction(SIGALRM, &sa, nullptr);
        alarm(limit);
    }
    if (pid_file != nullptr) {
        FILE *f = std::fopen(pid_file, "w");
        if (f != nullptr) {
            std::fprintf(f, "%d\n", static_cast<int>(pid));
            std::fclose(f);
        }
    }
    int status = 0;
    rusage ru{};
    long hwm = -1;
    bool traced = false;
    for (;;) {
        if (wait4(pid, &status, 0, &ru) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("runstat: wait4");
            return 2;
        }
        if (!WIFSTOPPED(status))
            break;
        int sig = WSTOPSIG(status);
        if (!traced && sig == SIGTRAP) {
            // The stop at the first exec: from here on, stop at the exit
            // too, and take a later exec (env running the agent) as an
            // event rather than as a SIGTRAP to pass on.
            traced = true;
            ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                   reinterpret_cast<void *>(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC |
                                            PTRACE_O_EXITKILL));
            sig = 0;
        } else if (status >> 16 == PTRACE_EVENT_EXIT) {
            hwm = vm_hwm(pid);
            sig = 0;
        } else if (status >> 16 != 0) {
            sig = 0;
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(sig)));
    }
    long wall = now_us() - start;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    long user = micros(ru.ru_utime);
    long sys = micros(ru.ru_stime);
    std::printf("hwm_kib=%ld rss_kib=%ld cpu_us=%ld user_us=%ld sys_us=%ld wall_us=%ld status=%d\n",
                hwm, ru.ru_maxrss, user + sys, user, sys, wall, code);
    if (manager >= 0)
        unlink(notify);
    return 0;
}
