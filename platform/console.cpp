// The console: standard output, which the agent writes but never waits for.
// Whatever reads it (a terminal, a pager, a logger at the end of a pipe) may
// stop reading at any time or go away, and an agent that waited for it would
// miss its updates, its watchdog and its stop signals. So a console line is
// written only when standard output can take it, and dropped otherwise;
// VELKA.LOG has every record in any case.
#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

namespace plat
{

// Where console lines go: standard output itself, or a descriptor of its own
// on the same pipe or terminal that never waits. Set before any other thread
// starts.
static int console_fd = STDOUT_FILENO;
static bool console_is_socket = false;

void console_init()
{
    // A reader that has gone away makes a write fail instead of ending the
    // process.
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);

    // Started with standard input, output or error closed, the agent would
    // get one of their numbers for VELKA.LOG or a socket, and the console
    // lines, or the run-time's error reports, would land there.
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            (void)open("/dev/null", O_RDWR); // the lowest free number: fd

    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0)
        return;
    if (S_ISSOCK(st.st_mode)) {
        console_is_socket = true; // every send can be told not to wait
        return;
    }
    // The descriptor of standard output shares its blocking mode with the
    // shell and whoever else holds it, so it cannot be made non-blocking
    // itself; opening the pipe or terminal again gives one that is the
    // agent's alone. Should that fail, a poll before each write has to do:
    // it leaves only a narrow window in which a nearly full terminal or pipe
    // blocks.
    if (S_ISFIFO(st.st_mode) || isatty(STDOUT_FILENO)) {
        int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0)
            console_fd = fd;
    }
}

// A console that is read can still be full for a moment, when a burst of
// records outruns the terminal: a line waits up to this long for it. One
// that stays full that long is taken for a console that nobody reads, and
// from then on a line that it cannot take at once is dropped without any
// wait, until it takes one again.
static constexpr long GRACE_MS = 250;
static std::atomic<bool> console_stuck{false};

static long ms_until(const timespec &deadline)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long ms = (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return ms > 0 ? ms : 0;
}

void console_write(const char *line, size_t n)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    if (!console_stuck.load()) {
        deadline.tv_nsec += GRACE_MS * 1000000;
        deadline.tv_sec += deadline.tv_nsec / 1000000000;
        deadline.tv_nsec %= 1000000000;
    }
    // A pipe takes a line this short whole or not at all; a terminal may
    // take a part of it, and the rest goes after it while time is left.
    size_t done = 0;
    while (done < n) {
        pollfd p = {console_fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(ms_until(deadline))) != 1 ||
            (p.revents & POLLOUT) == 0) {
            console_stuck.store(true);
            return;
        }
        ssize_t k = console_is_socket
                        ? send(console_fd, line + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                        : write(console_fd, line + done, n - done);
        if (k > 0)
            done += static_cast<size_t>(k);
        else if (k < 0 && errno != EAGAIN && errno != EINTR)
            return; // gone, closed, or no console at all
        else if (ms_until(deadline) == 0) {
            console_stuck.store(true);
            return;
        }
    }
    console_stuck.store(false);
}

} // namespace plat
