// Socket error numbers: the agent speaks the BSD numbers plus 10000. A Linux
// errno with a BSD counterpart maps onto it; any other keeps its own number.
#include "platform/platform.h"

#include <cerrno>

namespace plat
{

static int bsd_number(int e)
{
    switch (e) {
    case EAGAIN:
        return 35; // 11 on Linux, EDEADLK's number in BSD
    case EDEADLK:
        return 11;
    case ENAMETOOLONG:
        return 63;
    case ENOLCK:
        return 77;
    case ENOSYS:
        return 78;
    case ENOTEMPTY:
        return 66;
    case ELOOP:
        return 62;
    case EUSERS:
        return 68;
    case ENOTSOCK:
        return 38;
    case EDESTADDRREQ:
        return 39;
    case EMSGSIZE:
        return 40;
    case EPROTOTYPE:
        return 41;
    case ENOPROTOOPT:
        return 42;
    case EPROTONOSUPPORT:
        return 43;
    case ESOCKTNOSUPPORT:
        return 44;
    case EOPNOTSUPP:
        return 45;
    case EPFNOSUPPORT:
        return 46;
    case EAFNOSUPPORT:
        return 47;
    case EADDRINUSE:
        return 48;
    case EADDRNOTAVAIL:
        return 49;
    case ENETDOWN:
        return 50;
    case ENETUNREACH:
        return 51;
    case ENETRESET:
        return 52;
    case ECONNABORTED:
        return 53;
    case ECONNRESET:
        return 54;
    case ENOBUFS:
        return 55;
    case EISCONN:
        return 56;
    case ENOTCONN:
        return 57;
    case ESHUTDOWN:
        return 58;
    case ETOOMANYREFS:
        return 59;
    case ETIMEDOUT:
        return 60;
    case ECONNREFUSED:
        return 61;
    case EHOSTDOWN:
        return 64;
    case EHOSTUNREACH:
        return 65;
    case EALREADY:
        return 37;
    case EINPROGRESS:
        return 36;
    case ESTALE:
        return 70;
    case EREMOTE:
        return 71;
    case EDQUOT:
        return 69;
    default:
        // 1-34 (EPERM to ERANGE) carry the same numbers in both.
        return e;
    }
}

int map_errno(int linux_errno)
{
    return 10000 + bsd_number(linux_errno);
}

} // namespace plat
