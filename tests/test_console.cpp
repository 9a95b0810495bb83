// The console on a socket, as a service manager gives one: each line goes
// out with the system's send, told not to wait. The platform layer's own
// send waits for a socket that is full, without a bound, until the watchdog
// cancels it; linked here in place of the platform's sockets, it fails the
// test when the console calls it.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace
{
std::atomic<int> platform_sends{0};
}

int plat::send(int, const char *, int, int)
{
    platform_sends++;
    errno = EBADF;
    return -1;
}

TEST(Console, LinesToASocketAreSentWithoutTheWaitingSend)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(pair[1], STDOUT_FILENO), STDOUT_FILENO);
    plat::console_init();
    plat::console_write("Tick\n", 5);
    plat::console_write("Tick\n", 5);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    char buf[64];
    ssize_t n = recv(pair[0], buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "Tick\nTick\n");
    EXPECT_EQ(platform_sends.load(), 0);
    close(pair[0]);
    close(pair[1]);
}
