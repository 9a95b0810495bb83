// The service manager's notifications: systemd starts a Type=notify service
// with NOTIFY_SOCKET naming a datagram socket, and learns from one datagram
// of "NAME=value" lines that the service is ready, what it is doing, or that
// it is stopping. A few lines of our own say it; nothing else of systemd's
// is needed.
#include "platform/platform.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace plat
{

// Set once by notify_init, before any other thread exists; read-only after.
static int notify_fd = -1;
static ::sockaddr_un notify_addr;
static socklen_t notify_len = 0;

void notify_init()
{
    const char *name = ::getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@'))
        return;
    size_t n = std::strlen(name);
    // A name as long as the address record's path or longer cannot be
    // reached, and is ignored like no name at all; an abstract name needs
    // at least one byte after its "@".
    if (n >= sizeof notify_addr.sun_path || (name[0] == '@' && n < 2))
        return;
    std::memset(&notify_addr, 0, sizeof notify_addr);
    notify_addr.sun_family = AF_UNIX;
    std::memcpy(notify_addr.sun_path, name, n);
    if (name[0] == '@')
        notify_addr.sun_path[0] = '\0';
    // An abstract name is exactly its bytes; a path is the same with or
    // without its terminating NUL.
    notify_len = static_cast<socklen_t>(offsetof(::sockaddr_un, sun_path) + n);
    notify_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

void notify_service(const char *state)
{
    if (notify_fd < 0)
        return;
    (void)::sendto(notify_fd, state, std::strlen(state), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const ::sockaddr *>(&notify_addr), notify_len);
}

} // namespace plat
