// The platform layer's sockets: a cancel that ends a call, whether it comes
// before the call or while it waits, and never reaches the next socket; and
// the error numbers as the agent's records give them.
#include "guard.h"
#include "loopback.h"
#include "server.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace
{

class Net : public OnLoopback {};

plat::sockaddr_in loopback(int port)
{
    plat::sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = plat::AF_INET_FAMILY;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A connected pair on loopback: s made by the platform layer, peer the other
// end, taken from a listener on port 8080.
struct Pair {
    int listener = -1;
    int s = -1;
    int peer = -1;

    Pair()
    {
        listener = standin::listen_on(8080);
        EXPECT_GE(listener, 0);
    }
    ~Pair()
    {
        if (peer >= 0)
            ::close(peer);
        if (s >= 0)
            plat::soclose(s);
        ::close(listener);
    }
    bool open()
    {
        s = plat::socket(plat::AF_INET_FAMILY, plat::STREAM_SOCKET, 0);
        plat::sockaddr_in a = loopback(8080);
        if (s < 0 || plat::connect(s, &a, sizeof a) != 0)
            return false;
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return peer >= 0;
    }
};

TEST_F(Net, CancelBeforeTheCallEndsIt)
{
    struct Case {
        const char *name;
        std::function<int(Pair &)> call;
    };
    const Case cases[] = {
        {"connect",
         [](Pair &p) {
             p.s = plat::socket(plat::AF_INET_FAMILY, plat::STREAM_SOCKET, 0);
             plat::so_cancel(p.s);
             plat::sockaddr_in a = loopback(8080);
             return plat::connect(p.s, &a, sizeof a);
         }},
        {"send",
         [](Pair &p) {
             EXPECT_TRUE(p.open());
             plat::so_cancel(p.s);
             int n = plat::send(p.s, "x", 1, 0);
             char c;
             EXPECT_EQ(::recv(p.peer, &c, 1, MSG_DONTWAIT), -1) << "the byte was sent";
             return n;
         }},
        {"recv",
         [](Pair &p) {
             EXPECT_TRUE(p.open());
             plat::so_cancel(p.s);
             char c;
             int peer = p.peer;
             TimeGuard g(5000, [peer] { ::shutdown(peer, SHUT_WR); }, "the cancel was lost");
             int n = plat::recv(p.s, &c, 1, 0);
             g.finish();
             return n;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        EXPECT_EQ(c.call(p), -1);
        EXPECT_EQ(plat::sock_errno(), 10004);
    }
}

TEST_F(Net, CancelIsNeverLostAndNeverReachesTheNextSocket)
{
    int listener = standin::listen_on(8080);
    ASSERT_GE(listener, 0);
    plat::sockaddr_in a = loopback(8080);
    int first = -1;
    for (int i = 0; i < 200; i++) {
        SCOPED_TRACE("round " + std::to_string(i));
        int s = plat::socket(plat::AF_INET_FAMILY, plat::STREAM_SOCKET, 0);
        if (first == -1)
            first = s;
        ASSERT_EQ(s, first) << "the test needs the socket number to come back";
        ASSERT_EQ(plat::connect(s, &a, sizeof a), 0);
        int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);

        // The cancels of the rounds before, one of them landing after the
        // close, must not touch this socket.
        char c = 0;
        ASSERT_EQ(::send(peer, "x", 1, 0), 1);
        ASSERT_EQ(plat::recv(s, &c, 1, 0), 1);
        EXPECT_EQ(c, 'x');
        ASSERT_EQ(plat::send(s, "y", 1, 0), 1);

        // A cancel from another thread, landing before or during the wait.
        int n;
        {
            TimeGuard g(5000, [peer] { ::shutdown(peer, SHUT_WR); }, "the cancel was lost");
            std::thread t([s] { plat::so_cancel(s); });
            n = plat::recv(s, &c, 1, 0);
            t.join();
        }
        EXPECT_EQ(n, -1);
        EXPECT_EQ(plat::sock_errno(), 10004);
        plat::soclose(s);
        ::close(peer);
        plat::so_cancel(s); // late, for a socket already closed
        if (HasFailure())
            break;
    }
    ::close(listener);
}

} // namespace

// ---- socket error numbers -------------------------------------------------

// Linux errno values come out as the BSD numbers plus 10000, so that the
// records and the connect failure table read as the agent's users know
// them; an errno without a BSD counterpart keeps its own number.
TEST(SocketErrors, BsdNumbersPlus10000)
{
    const struct {
        int linux_errno;
        int expected;
    } cases[] = {
        {EINTR, 10004},         {EFAULT, 10014},        {EPIPE, 10032},
        {EAGAIN, 10035},        {EDEADLK, 10011},       {EINPROGRESS, 10036},
        {EALREADY, 10037},      {ENOTSOCK, 10038},      {EOPNOTSUPP, 10045},
        {EAFNOSUPPORT, 10047},  {EADDRNOTAVAIL, 10049}, {ENETUNREACH, 10051},
        {ECONNRESET, 10054},    {ENOBUFS, 10055},       {EISCONN, 10056},
        {ETIMEDOUT, 10060},     {ECONNREFUSED, 10061},  {EHOSTUNREACH, 10065},
        {ENAMETOOLONG, 10063},  {EMEDIUMTYPE, 10124},
    };
    for (const auto &c : cases)
        EXPECT_EQ(plat::map_errno(c.linux_errno), c.expected) << "errno " << c.linux_errno;
}
