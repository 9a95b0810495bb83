// runstat: runs one command and prints what it cost the machine, from the
// kernel's own accounting of the child (wait4), which is exact to the
// microsecond where /usr/bin/time rounds to hundredths of a second.
//
//   runstat [-C DIR] [-o FILE] [-t SECONDS] -- COMMAND [ARG]...
//
// -C runs the command in DIR, -o sends its standard output to FILE (created
// or truncated), -t kills it after SECONDS, so that a run that went wrong
// cannot hold up the benchmark. Prints one line on standard output:
//   rss_kib=N cpu_us=N user_us=N sys_us=N status=N
// status is the exit code, or 128 plus the signal number.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

int main(int argc, char **argv)
{
    const char *dir = nullptr;
    const char *out = nullptr;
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
        else
            break;
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: runstat [-C DIR] [-o FILE] [-t SECONDS] -- COMMAND [ARG]...\n");
        return 2;
    }

    pid_t pid = fork();
    if (pid < 0) {
        std::perror("runstat: fork");
        return 2;
    }
    if (pid == 0) {
        if (dir != nullptr && chdir(dir) != 0) {
            std::perror("runstat: chdir");
            _exit(127);
        }
        if (out != nullptr) {
            int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0) {
                std::perror("runstat: output");
                _exit(127);
            }
            close(fd);
        }
        execvp(argv[i], argv + i);
        std::perror("runstat: exec");
        _exit(127);
    }

    child = pid;
    if (limit > 0) {
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        sigaction(SIGALRM, &sa, nullptr);
        alarm(limit);
    }
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) {
            std::perror("runstat: wait4");
            return 2;
        }
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    long user = micros(ru.ru_utime);
    long sys = micros(ru.ru_stime);
    std::printf("rss_kib=%ld cpu_us=%ld user_us=%ld sys_us=%ld status=%d\n", ru.ru_maxrss,
                user + sys, user, sys, code);
    return 0;
}
