// Connection set-up: resolve the host, find the web port, connect under the
// watchdog, and say which step failed.
#include "net/net.h"

#include "log/log.h"
#include "net/watchdog.h"
#include "platform/platform.h"
#include "velka_config.h"
#if VELKA_TLS
#include "net/tls.h"
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>

// What a failed connect's record names beside its text.
namespace
{
enum Names : unsigned char { NAMES_NOTHING, NAMES_SOCKET, NAMES_HOST, NAMES_ADDRESS };
}

// The record for a failed connect, by socket error number; any other number
// gets the general record below.
static const struct {
    int err;
    Names names;
    const char *record;
} CONNECT_FAILURES[] = {
    // Only the low 32 bits of the address record's location fit the record.
    {plat::SOCEFAULT, NAMES_ADDRESS,
     "*** ERROR in connect_socket() - Invalid sockaddr_in structure, address %08X."},
    {plat::SOCEALREADY, NAMES_SOCKET,
     "*** ERROR in connect_socket() - Socket %d in use by another process."},
    {plat::SOCENOTSOCK, NAMES_SOCKET, "*** ERROR in connect_socket() - Invalid socket number: %d."},
    {plat::SOCEOPNOTSUPP, NAMES_SOCKET,
     "*** ERROR in connect_socket() - socket %d does not support connect()."},
    {plat::SOCEAFNOSUPPORT, NAMES_HOST,
     "*** ERROR in connect_socket() - \"%s\" does not support internet addressing."},
    {plat::SOCEADDRNOTAVAIL, NAMES_HOST,
     "*** ERROR in connect_socket() - \"%s\" is unreachable at this time."},
    {plat::SOCENETUNREACH, NAMES_HOST,
     "*** ERROR in connect_socket() - \"%s\" is unreachable at this time."},
    {plat::SOCEHOSTUNREACH, NAMES_HOST,
     "*** ERROR in connect_socket() - \"%s\" is unreachable at this time."},
    {plat::SOCENOBUFS, NAMES_NOTHING, "*** ERROR in connect_socket() - no buffer space available."},
    {plat::SOCEISCONN, NAMES_SOCKET, "*** ERROR in connect_socket() - Socket %d is already connected."},
    {plat::SOCETIMEDOUT, NAMES_NOTHING, "*** ERROR in connect_socket() - connection timed out."},
    {plat::SOCECONNREFUSED, NAMES_HOST,
     "*** ERROR in connect_socket() - \"%s\" is not accepting connections at this time."},
};

static void report_connect_failure(int err, const char *host, int port,
                                   const plat::sockaddr_in *addr)
{
    int s = sock.load();
    for (const auto &row : CONNECT_FAILURES) {
        if (row.err != err)
            continue;
        switch (row.names) {
        case NAMES_NOTHING:
            log_event(0, row.record);
            break;
        case NAMES_SOCKET:
            log_eventf(0, row.record, s);
            break;
        case NAMES_HOST:
            log_eventf(0, row.record, host);
            break;
        case NAMES_ADDRESS:
            log_eventf(0, row.record, static_cast<unsigned>(reinterpret_cast<uintptr_t>(addr)));
            break;
        }
        return;
    }
    log_eventf(0, "*** ERROR %d in connect_socket() connecting to \"%s\" using port %d.", err, host,
               port);
}

// The address of host, a dotted address or a name, in network byte order.
// 1 when found, 0 after a level-0 record.
static int resolve(const char *host, uint32_t *address)
{
    *address = plat::inet_addr(host);
    if (*address == 0xFFFFFFFFu) {
        const plat::hostent *entry = plat::gethostbyname(host);
        if (entry == nullptr) {
            // A name server that did not answer, or failed, says nothing of
            // the name: the same name may resolve at the next attempt.
            int why = plat::host_errno();
            if (why == plat::LOOKUP_TRY_AGAIN || why == plat::LOOKUP_NO_RECOVERY)
                log_eventf(0, "*** ERROR in connect_socket() - no answer from the name servers for \"%s\".",
                           host);
            else
                log_eventf(0, "*** ERROR in connect_socket() - no DNS record for \"%s\".", host);
            return 0;
        }
        std::memcpy(address, entry->h_addr_list[0], sizeof *address);
    }
    const auto *b = reinterpret_cast<const unsigned char *>(address);
    log_eventf(1, "Host name \"%s\" translated to \"%d.%d.%d.%d\".", host, b[0], b[1], b[2], b[3]);
    return 1;
}

// The port to connect to in network byte order: port, or the web service's
// (HTTPS in the TLS build) when port is 0. 1 when found, 0 after a level-0
// record.
static int find_port(int port, uint16_t *net_port)
{
    if (port != 0) {
        *net_port = plat::bswap(static_cast<uint16_t>(port));
        return 1;
    }
    const plat::servent *service = plat::getservbyname(VELKA_TLS ? "https" : "www-http", "tcp");
    if (service == nullptr) {
        log_eventf(0, "*** ERROR %d in connect_socket() determining port for HTTP.",
                   plat::sock_errno());
        return 0;
    }
    *net_port = static_cast<uint16_t>(service->s_port);
    return 1;
}

int connect_socket(const char *host, int port)
{
    log_eventf(1, "Attempting to connect with \"%s\" using port %d.", host, port);

    reset_receive_state();

    plat::sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = plat::AF_INET_FAMILY;
    if (resolve(host, &addr.sin_addr) == 0 || find_port(port, &addr.sin_port) == 0)
        return 0;

    sock.store(plat::socket(plat::AF_INET_FAMILY, plat::STREAM_SOCKET, 0));
    if (sock.load() == -1) {
        log_eventf(0, "*** ERROR %d in connect_socket() attempting to allocate a socket.",
                   plat::sock_errno());
        return 0;
    }
    log_eventf(1, "Socket number %d allocated.", sock.load());

    int s = sock.load();
    int rc = under_watchdog(s, [&] { return plat::connect(s, &addr, sizeof addr); });

    if (rc == 0) {
        log_eventf(1, "Connected to \"%s\" port %d.", host, plat::bswap(addr.sin_port));
#if VELKA_TLS
        if (tls_connect(host) == 0) {
            close_connection();
            return 0;
        }
#endif
        return 1;
    }
    report_connect_failure(plat::sock_errno(), host, port, &addr);
    close_connection();
    return 0;
}
