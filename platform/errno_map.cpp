// Socket error numbers: the agent speaks the BSD numbers plus 10000. A Linux
// errno with a BSD counterpart maps onto it; any other keeps its own number.
#include "platform/platform.h"

#include <cerrno>

namespace plat
{

// The Linux errno values whose BSD numbers differ; 1-34 (EPERM to ERANGE)
// carry the same numbers in both, except EAGAIN, which is 11 on Linux and
// EDEADLK's number in BSD.
static const struct {
    int linux_errno;
    int bsd;
} BSD_NUMBERS[] = {
    {EAGAIN, 35},          {EDEADLK, 11},         {ENAMETOOLONG, 63},    {ENOLCK, 77},
    {ENOSYS, 78},          {ENOTEMPTY, 66},       {ELOOP, 62},           {EUSERS, 68},
    {ENOTSOCK, 38},        {EDESTADDRREQ, 39},    {EMSGSIZE, 40},        {EPROTOTYPE, 41},
    {ENOPROTOOPT, 42},     {EPROTONOSUPPORT, 43}, {ESOCKTNOSUPPORT, 44}, {EOPNOTSUPP, 45},
    {EPFNOSUPPORT, 46},    {EAFNOSUPPORT, 47},    {EADDRINUSE, 48},      {EADDRNOTAVAIL, 49},
    {ENETDOWN, 50},        {ENETUNREACH, 51},     {ENETRESET, 52},       {ECONNABORTED, 53},
    {ECONNRESET, 54},      {ENOBUFS, 55},         {EISCONN, 56},         {ENOTCONN, 57},
    {ESHUTDOWN, 58},       {ETOOMANYREFS, 59},    {ETIMEDOUT, 60},       {ECONNREFUSED, 61},
    {EHOSTDOWN, 64},       {EHOSTUNREACH, 65},    {EALREADY, 37},        {EINPROGRESS, 36},
    {ESTALE, 70},          {EREMOTE, 71},         {EDQUOT, 69},
};

static int bsd_number(int e)
{
    for (const auto &row : BSD_NUMBERS)
        if (row.linux_errno == e)
            return row.bsd;
    return e;
}

int map_errno(int linux_errno)
{
    return 10000 + bsd_number(linux_errno);
}

} // namespace plat
