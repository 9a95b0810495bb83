// The console: standard output, which the agent writes but waits for only
// briefly. Whatever reads it (a terminal, a pager, a logger at the end of a
// pipe) may stop reading at any time or go away, and an agent that waited
// for it would miss its updates, its watchdog and its stop signals. So a
// console line is written when standard output can take it, after a wait of
// a tenth of a second in any one second at most (none for the journal, none
// for a console that has stopped taking lines), and dropped otherwise;
// VELKA.LOG has every record in any case.
#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>

namespace plat
{

// Where console lines go: standard output itself, or a descriptor of its own
// on the same pipe or terminal that never waits. Set before any other thread
// starts.
static int console_fd = STDOUT_FILENO;
static bool console_is_socket = false;
static bool journal = false;

// A descriptor of its own, not blocking, on the pipe or terminal that path
// names, if it is the one standard output holds; else -1. (The name of the
// controlling terminal, /dev/tty, is a device of its own to fstat.)
static int open_again(const char *path, const struct ::stat &out)
{
    int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct ::stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != out.st_dev || st.st_ino != out.st_ino ||
        st.st_rdev != out.st_rdev) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when text is "device:inode" in decimal, as systemd names the journal's
// stream that it connects standard output to, and names the file st is. A
// program started from such a service inherits the variable with another
// standard output, which then is no journal.
static bool names_stream(const char *text, const struct ::stat &st)
{
    if (text == nullptr)
        return false;
    unsigned long long dev = 0, ino = 0;
    int end = 0;
    if (std::sscanf(text, "%llu:%llu%n", &dev, &ino, &end) != 2 || text[end] != '\0' ||
        text[0] < '0' || text[0] > '9')
        return false;
    return dev == static_cast<unsigned long long>(st.st_dev) &&
           ino == static_cast<unsigned long long>(st.st_ino);
}

bool console_is_journal()
{
    return journal;
}

void console_init()
{
    // A reader that has gone away, VELKA.LOG grown to the file-size limit,
    // or a terminal with tostop that the agent writes to from the
    // background: each makes a write fail, or go through, instead of ending
    // or stopping the process.
    struct ::sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    ::sigemptyset(&ign.sa_mask);
    for (int sig : {SIGPIPE, SIGXFSZ, SIGTTOU})
        ::sigaction(sig, &ign, nullptr);

    // Started with standard input, output or error closed, the agent would
    // get one of their numbers for VELKA.LOG or a socket, and the console
    // lines, or the run-time's error reports, would land there.
    for (int fd = 0; fd <= 2; fd++)
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            (void)::open("/dev/null", O_RDWR); // the lowest free number: fd

    struct ::stat st;
    if (::fstat(STDOUT_FILENO, &st) != 0)
        return;
    if (S_ISSOCK(st.st_mode)) {
        // A socket needs no descriptor of its own: put sends each line with
        // MSG_DONTWAIT, which does not wait whatever the socket's mode.
        console_is_socket = true;
        journal = names_stream(::getenv("JOURNAL_STREAM"), st);
        return;
    }
    // The descriptor of standard output shares its blocking mode with the
    // shell and whoever else holds it, so it cannot be made non-blocking
    // itself; opening the pipe or terminal again gives one that is the
    // agent's alone. A terminal that another user owns can still be opened
    // as the controlling terminal. Should both fail, standard output itself
    // is written after a poll: a pipe then still never blocks a line this
    // short (unless another writer fills it between the two), but a
    // terminal with less room left than the line can. A file or /dev/null,
    // which a poll always finds ready, is written as it is.
    if (S_ISFIFO(st.st_mode) || ::isatty(STDOUT_FILENO)) {
        int fd = open_again("/proc/self/fd/1", st);
        if (fd < 0 && ::isatty(STDOUT_FILENO) && ::tcgetsid(STDOUT_FILENO) == ::getsid(0))
            fd = ::open("/dev/tty", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0)
            console_fd = fd;
    }
}

// A console that is read can still be full for a moment, when a burst of
// records outruns the terminal: a line may wait for it, but all the time
// that lines spend on it within one second (counted from the first line of
// that second) comes to a tenth of it at most, so that a console read slowly
// stretches the Monitor Thread's second by no more than that. A console that
// does not take a line within what is left of that is taken for one that
// nobody reads: from then on a line that it cannot take at once is dropped,
// or cut off, without any wait, until it takes a whole line again.
static constexpr long BUDGET_MS = 100;

// All below under console_lock: the main thread and the Monitor Thread both
// write lines, and a line that a terminal took only in part must be ended
// before another begins.
static Mutex console_lock;
static bool console_stuck = false;
static bool mid_line = false; // the last line was cut off without its end
static long long window_start_ms = -1000000;
static long long waited_ms = 0;

// What was written: 0 when the console cannot take a byte now, -1 when it is
// gone or refuses. Neither call waits, except a write on standard output
// itself (where console_init could have no descriptor of its own) in the
// cases that console_init names.
static ssize_t put(const char *bytes, size_t n)
{
    ssize_t k = console_is_socket ? ::send(console_fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : ::write(console_fd, bytes, n);
    if (k < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    return k;
}

void console_write(const char *line, size_t n)
{
    char buf[CONSOLE_LINE_MAX + 1];
    if (n > sizeof buf - 1)
        n = sizeof buf - 1;
    std::lock_guard<Mutex> hold(console_lock);
    // A line cut off before its end is ended first, so the next one stands
    // on a line of its own.
    size_t len = 0;
    if (mid_line)
        buf[len++] = '\n';
    std::memcpy(buf + len, line, n);
    len += n;

    long long start = monotonic_ms();
    if (start - window_start_ms >= 1000) {
        window_start_ms = start;
        waited_ms = 0;
    }
    // The journal takes a line at once or not at all: a service manager that
    // is busy must not hold up the service it watches.
    long long allowed = console_stuck || journal ? 0 : BUDGET_MS - waited_ms;
    if (allowed < 0)
        allowed = 0;
    // The poll is the wait: up to what is left of the allowance, none for the
    // journal or a console taken for one that nobody reads. On standard
    // output itself it also keeps the write that follows from blocking, as
    // far as a poll can (see console_init).
    size_t done = 0;
    while (done < len) {
        long long left = allowed - (monotonic_ms() - start);
        ::pollfd p = {console_fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) != 1 ||
            (p.revents & POLLOUT) == 0) {
            console_stuck = true;
            break;
        }
        ssize_t k = put(buf + done, len - done);
        if (k < 0)
            break; // gone, closed, or no console at all
        if (k == 0 && monotonic_ms() - start >= allowed) {
            console_stuck = true; // ready by the poll, yet it takes nothing
            break;
        }
        done += static_cast<size_t>(k);
    }
    bool cut = done > 0 && done < len;
    waited_ms += monotonic_ms() - start;
    if (done == len)
        console_stuck = false;
    if (done > 0)
        mid_line = cut;
}

// Not under console_lock: nothing else writes yet. A pipe or a socket takes
// a line this short whole or not at all.
void console_write_now(const char *line, size_t n)
{
    ::pollfd p = {console_fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0)
        (void)put(line, n);
}

} // namespace plat
