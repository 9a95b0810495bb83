// Sockets: BSD-style calls over Linux, with the blocking calls built on
// non-blocking sockets and poll() so that another thread can cancel them.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

// The layer's own names that are also the system's are defined by their full
// name, plat::send and so on, outside the namespace's braces (see
// platform.h); the file's own state and helpers are static.

// The socket whose calls have been cancelled, or -1. A cancel is kept until
// the socket is closed, its number is handed out again or another socket is
// cancelled, so a cancel that lands just before a call blocks still ends it,
// and one meant for an old socket never fails a new one.
static std::atomic<int> cancelled_sock{-1};
// Woken by so_cancel. Made by sock_init, which every other socket call
// follows (the agent stops when it fails); never closed, so a late cancel
// cannot write into a descriptor that has meanwhile been reused.
static int cancel_fd = -1;
static thread_local int last_error = 0;

static int fail()
{
    last_error = plat::map_errno(errno);
    return -1;
}

int plat::sock_init()
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 1;
    ::close(s);
    // Without the cancel descriptor the watchdog could not end a blocked
    // call, and the agent would wait for ever on a silent server.
    if (cancel_fd < 0)
        cancel_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return cancel_fd < 0 ? 1 : 0;
}

uint32_t plat::inet_addr(const char *text)
{
    return ::inet_addr(text);
}

static thread_local int last_lookup_error = 0;

// What h_errno would say of a failed getaddrinfo. The name servers answered
// that the name does not exist (EAI_NONAME) or has no address of the family
// asked for (EAI_NODATA, EAI_ADDRFAMILY); they did not answer, or answered
// with a failure that may pass, such as SERVFAIL or REFUSED (EAI_AGAIN); or
// the look-up could not be made at all (EAI_FAIL, and EAI_MEMORY, EAI_SYSTEM
// and the rest, which no answer of a name server gives).
static int lookup_error(int eai)
{
    switch (eai) {
    case EAI_NONAME:
        return plat::LOOKUP_HOST_NOT_FOUND;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return plat::LOOKUP_NO_DATA;
    case EAI_AGAIN:
        return plat::LOOKUP_TRY_AGAIN;
    default:
        return plat::LOOKUP_NO_RECOVERY;
    }
}

int plat::host_errno()
{
    return last_lookup_error;
}

const plat::hostent *plat::gethostbyname(const char *name)
{
    static uint32_t addr;
    static char *list[2];
    static plat::hostent entry;

    ::addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    ::addrinfo *res = nullptr;
    int rc = ::getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        last_lookup_error = rc != 0 ? lookup_error(rc) : plat::LOOKUP_NO_DATA;
        return nullptr;
    }
    const auto *in = reinterpret_cast<const ::sockaddr_in *>(res->ai_addr);
    addr = in->sin_addr.s_addr;
    ::freeaddrinfo(res);
    list[0] = reinterpret_cast<char *>(&addr);
    list[1] = nullptr;
    entry.h_addr_list = list;
    return &entry;
}

static const ::servent *lookup_service(const char *name, const char *proto, ::servent *se,
                                       char *buf, size_t size)
{
    ::servent *found = nullptr;
    if (::getservbyname_r(name, proto, se, buf, size, &found) != 0)
        return nullptr;
    return found;
}

const plat::servent *plat::getservbyname(const char *name, const char *proto)
{
    static plat::servent entry;
    ::servent se;
    char buf[1024];
    bool web = std::strcmp(name, "www-http") == 0;
    bool secure_web = std::strcmp(name, "https") == 0;

    const ::servent *found = lookup_service(name, proto, &se, buf, sizeof buf);
    if (found == nullptr && web)
        found = lookup_service("http", proto, &se, buf, sizeof buf);
    if (found == nullptr && !web && !secure_web) {
        errno = ENOENT;
        last_error = map_errno(errno);
        return nullptr;
    }
    // A services database without the web's ports: they are well known.
    entry.s_port = found ? found->s_port : ::htons(secure_web ? 443 : 80);
    return &entry;
}

uint16_t plat::bswap(uint16_t v)
{
    return static_cast<uint16_t>((v << 8) | (v >> 8));
}

int plat::socket(int family, int type, int protocol)
{
    if (family != AF_INET_FAMILY || type != STREAM_SOCKET) {
        errno = EAFNOSUPPORT;
        return fail();
    }
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (s < 0)
        return fail();
    int old = s;
    cancelled_sock.compare_exchange_strong(old, -1);
    return s;
}

// -1 in cancelled_sock stands for no socket, so a call on -1 (a socket that
// could not be made) is never taken for a cancelled one.
static bool is_cancelled(int s)
{
    if (s < 0 || cancelled_sock.load() != s)
        return false;
    errno = EINTR;
    return true;
}

// Waits until s is ready for events, or fails with EINTR once s is cancelled.
static int wait_ready(int s, short events)
{
    for (;;) {
        if (is_cancelled(s))
            return -1;
        ::pollfd fds[2] = {{s, events, 0}, {cancel_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            // Drained before the test above is made again, so a cancel that
            // arrives after the drain wakes the next poll.
            (void)::read(cancel_fd, &count, sizeof count);
            continue;
        }
        if (fds[0].revents != 0)
            return 0;
    }
}

int plat::connect(int s, const plat::sockaddr_in *addr, int len)
{
    if (addr == nullptr || len != static_cast<int>(sizeof(plat::sockaddr_in))) {
        errno = EFAULT;
        return fail();
    }
    if (is_cancelled(s))
        return fail();
    ::sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = addr->sin_family;
    sa.sin_port = addr->sin_port;
    sa.sin_addr.s_addr = addr->sin_addr;
    if (::connect(s, reinterpret_cast<const ::sockaddr *>(&sa), sizeof sa) == 0)
        return 0;
    // The socket does not block, so the connection goes on in the
    // background (EINPROGRESS); a connect interrupted by a signal goes on
    // likewise (EINTR), and is waited for the same way.
    if (errno != EINPROGRESS && errno != EINTR)
        return fail();
    if (wait_ready(s, POLLOUT) < 0)
        return fail();
    int err = 0;
    socklen_t errlen = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &errlen) < 0)
        return fail();
    if (err != 0) {
        errno = err;
        return fail();
    }
    return 0;
}

// Runs one non-blocking transfer until it moves bytes, fails for good, or the
// socket is cancelled, waiting for the socket whenever it is not ready.
template <typename Transfer> static int blocking_transfer(int s, short events, Transfer transfer)
{
    for (;;) {
        if (is_cancelled(s))
            return fail();
        ssize_t n = transfer();
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return fail();
        if (wait_ready(s, events) < 0)
            return fail();
    }
}

int plat::send(int s, const char *buf, int len, int flags)
{
    // A peer that has reset the connection must give an error, not SIGPIPE,
    // which would end the process without a record.
    return blocking_transfer(
        s, POLLOUT, [&] { return ::send(s, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL); });
}

int plat::recv(int s, char *buf, int len, int flags)
{
    return blocking_transfer(s, POLLIN,
                             [&] { return ::recv(s, buf, static_cast<size_t>(len), flags); });
}

int plat::soclose(int s)
{
    int old = s;
    cancelled_sock.compare_exchange_strong(old, -1);
    return ::close(s);
}

int plat::so_cancel(int s)
{
    if (s < 0)
        return -1;
    cancelled_sock.store(s);
    uint64_t one = 1;
    (void)::write(cancel_fd, &one, sizeof one);
    return 0;
}

int plat::sock_errno()
{
    return last_error;
}
