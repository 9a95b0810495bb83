// The service manager's notifications: systemd starts a Type=notify service
// with NOTIFY_SOCKET naming a datagram socket, and learns from one datagram
// of "NAME=value" lines that the service is ready, what it is doing, or that
// it is stopping. A few lines of our own say it; nothing else of systemd's
// is needed.
#include "platform/platform.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace plat
{

// Set by notify_init, before any other thread exists; read-only after. (A
// test may call it again, on its own thread, to start afresh.)
static int notify_fd = -1;

// Half of WATCHDOG_USEC in milliseconds, or 0 when no watchdog waits.
static uint32_t watchdog_ms = 0;

// A decimal number of digits alone that fits in 64 bits, or false.
static bool whole_number(const char *text, unsigned long long *value)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    *value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

// The service manager's watchdog, as WATCHDOG_USEC and WATCHDOG_PID name it:
// for this process alone, never for a child that inherited them.
static uint32_t read_watchdog()
{
    unsigned long long usec = 0, pid = 0;
    if (!whole_number(::getenv("WATCHDOG_USEC"), &usec) || usec == 0)
        return 0;
    const char *for_pid = ::getenv("WATCHDOG_PID");
    if (for_pid != nullptr &&
        (!whole_number(for_pid, &pid) || pid != static_cast<unsigned long long>(::getpid())))
        return 0;
    unsigned long long ms = usec / 2 / 1000;
    if (ms < 1)
        ms = 1;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

void notify_init()
{
    if (notify_fd >= 0)
        ::close(notify_fd);
    notify_fd = -1;
    watchdog_ms = 0;
    const char *name = ::getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@'))
        return;
    size_t n = std::strlen(name);
    // A name as long as the address record's path or longer cannot be
    // reached, and is ignored like no name at all; an abstract name needs
    // at least one byte after its "@".
    ::sockaddr_un notify_addr;
    if (n >= sizeof notify_addr.sun_path || (name[0] == '@' && n < 2))
        return;
    std::memset(&notify_addr, 0, sizeof notify_addr);
    notify_addr.sun_family = AF_UNIX;
    std::memcpy(notify_addr.sun_path, name, n);
    if (name[0] == '@')
        notify_addr.sun_path[0] = '\0';
    // An abstract name is exactly its bytes; a path is the same with or
    // without its terminating NUL.
    socklen_t notify_len = static_cast<socklen_t>(offsetof(::sockaddr_un, sun_path) + n);
    notify_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (notify_fd < 0)
        return;
    // Only a name that leads to a socket is a service manager's: a shell
    // may pass the variable on to a run by hand, naming a socket that is
    // long gone, and that run's exit codes are a user's, not a service's.
    if (::connect(notify_fd, reinterpret_cast<const ::sockaddr *>(&notify_addr), notify_len) != 0) {
        ::close(notify_fd);
        notify_fd = -1;
        return;
    }
    watchdog_ms = read_watchdog();
}

bool notify_enabled()
{
    return notify_fd >= 0;
}

uint32_t watchdog_ping_ms()
{
    return watchdog_ms;
}

void notify_service(const char *state)
{
    if (notify_fd < 0)
        return;
    (void)::send(notify_fd, state, std::strlen(state), MSG_DONTWAIT | MSG_NOSIGNAL);
}

} // namespace plat
