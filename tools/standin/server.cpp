// The scripted peer's server. Every wait is bounded, so a test that goes
// wrong ends by itself instead of hanging.
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace standin
{

// Returns a socket that the caller owns. The loopback address keeps it out of reach of other
// machines.
int listen_on(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Lets a new run bind the port while connections of an earlier one are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(fd, 16) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Needed after listen_on(0), where the system picks the port; -1 on failure.
int bound_port(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) < 0)
        return -1;
    return ntohs(sa.sin_port);
}

// True also when the peer has closed or the socket has an error, since poll reports those too; the
// accept or recv that follows then finds out which.
static bool wait_readable(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, ms);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

bool send_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        // The :: is needed, as a plain send would find the step maker of script.h. One call may
        // take only part of the bytes, so the loop goes on from where it stopped.
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Reads what the client sends for at most ms, until the client closes or,
// when stop_at is given, until the bytes read hold it.
static void read_for(int fd, int ms, std::string *got, const char *stop_at)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    // Searches all that was read so far, so an end mark split over two reads is still found. Bytes
    // that came after the mark stay in got.
    while (stop_at == nullptr || got->find(stop_at) == std::string::npos) {
        // Worked out afresh each round, so a client that trickles bytes cannot stretch the total
        // wait beyond ms.
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0 || !wait_readable(fd, left))
            return;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        got->append(buf, static_cast<size_t>(n));
    }
}

bool serve_one(int listen_fd, const Script &script, std::string *request, int accept_ms)
{
    return serve_one_with(listen_fd, request, accept_ms,
                          [&](const std::string &) { return script; });
}

bool serve_one_with(int listen_fd, std::string *request, int accept_ms,
                    const std::function<Script(const std::string &)> &make_script)
{
    if (!wait_readable(listen_fd, accept_ms))
        return false;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    std::string got;
    // The result is not checked: when the time runs out or the client closes early, the script is
    // still made and played, from whatever came in.
    read_for(fd, 5000, &got, "\r\n\r\n");
    if (request != nullptr)
        *request = got;

    for (const Step &step : make_script(got)) {
        switch (step.kind) {
        case StepKind::Send:
            send_all(fd, step.bytes.data(), step.bytes.size());
            break;
        case StepKind::Drip:
            for (char c : step.bytes) {
                // The break leaves only the loop over the bytes. The steps after it still run, so
                // a later close or reset takes effect; Repeat works the same way.
                if (!send_all(fd, &c, 1))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
            }
            break;
        case StepKind::Repeat:
            // For this step ms holds the number of times, not a duration.
            for (int i = 0; i < step.ms; i++)
                if (!send_all(fd, step.bytes.data(), step.bytes.size()))
                    break;
            break;
        case StepKind::Pause:
            std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
            break;
        case StepKind::Hold: {
            std::string ignored;
            // Incoming bytes are read and dropped, as the client's close shows only once they are
            // out of the way.
            read_for(fd, step.ms, &ignored, nullptr);
            break;
        }
        case StepKind::Close:
            ::close(fd);
            return true;
        case StepKind::Reset: {
            // Lingering on with a time of zero makes close drop unsent data and send an RST
            // instead of the orderly FIN.
            linger lg = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            ::close(fd);
            return true;
        }
        }
    }
    ::close(fd);
    return true;
}

} // namespace standin
