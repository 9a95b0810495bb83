/*
 * Resets the agent's shared state before a test and afterwards closes any connection left open,
 * then the log, which is therefore still open while the connection closes.
 */
#include "loopback.h"

#include "agent_state.h"

#include "agent/agent.h"
#include "log/log.h"
#include "net/net.h"
#include "platform/platform.h"
#include "settings/settings.h"

#include <cstring>

void OnLoopback::SetUp()
{
    ASSERT_EQ(plat::sock_init(), 0);
    running.store(1);
    reset_connection_state();
    std::memset(settings.password, 0, sizeof settings.password);
    open_test_log(2);
}

void OnLoopback::TearDown()
{
    if (sock.load() != -1)
        close_connection();
    log_close();
}

void OnLoopback::open_to_peer()
{
    ASSERT_EQ(connect_socket("peer.test", 0), 1);
    ASSERT_EQ(soputs("GET / HTTP/1.0\r\n\r\n", 0), 1);
}
