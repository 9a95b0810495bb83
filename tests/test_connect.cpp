// connect_socket: the name looked up, the socket made, the connection set
// up, each step and each failure recorded, and a blocked connect cancelled.
// Every case runs in a private network namespace of its own, so port 80 and
// the names in the test hosts file are the test's.
#include "agent_state.h"
#include "descriptors.h"
#include "guard.h"
#include "log_reader.h"
#include "loopback.h"
#include "monitor.h"
#include "peers.h"
#include "records.h"
#include "resolver.h"

#include "agent/agent.h"
#include "log/log.h"
#include "net/net.h"
#include "net/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Drives connect_socket against local peers and compares the whole log, the global socket, the
// watchdog count and the receive buffer with what each result should leave. The table test first
// dirties the receive buffer through a connection of its own, then opens the log, starts a peer if
// the case wants one, predicts the descriptor and connects. The last test blocks a connect on a
// listener that does not answer and ends it from a second thread.
class Net : public OnLoopback {};

// Leaves part of a reply in the receive buffer, not yet handed out, and the
// connection closed: what connect_socket must empty, whatever its result.
void leave_reply_unread()
{
    // The peer sends 100 bytes and only three are read below, so up to 97 can remain received but
    // not handed out.
    Peer peer({standin::send(std::string(100, '\xAA')), standin::close()}, 8081);
    ASSERT_EQ(connect_socket("127.0.0.1", 8081), 1);
    ASSERT_EQ(soputs("GET / HTTP/1.0\r\n\r\n", 0), 1);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(sogetc(), 0xAA);
    close_connection();
    const unsigned char *ahead = nullptr;
    ASSERT_GT(received_ahead(&ahead), 0u);
    ASSERT_FALSE(receive_buffer_clear());
}

// An empty records list means that the log must stay empty, as for a success at verbose 0.
// Failures are expected in the log at verbose 0 too.
struct ConnectCase {
    const char *name;
    std::string host;
    int port;   // the argument
    int listen; // the port a peer listens on, or -1
    int verbose;
    int result;
    std::vector<std::string> records; // {S}: the socket allocated
};

TEST_F(Net, ConnectSocketRecordsEachStep)
{
    // peer.test from the hosts file; any other name is asked of a name server
    // on 127.0.0.1, where none listens.
    OwnResolver resolver("127.0.0.1 localhost\n127.0.0.1 peer.test\n");
    ASSERT_TRUE(resolver.made()) << "no mount namespace of this test's own";
    const std::string long_host(240, 'h');
    // clang-format off
    const ConnectCase cases[] = {
        {"dotted address, given port", "127.0.0.1", 8080, 8080, 1, 1,
         {"Attempting to connect with \"127.0.0.1\" using port 8080.",
          "Host name \"127.0.0.1\" translated to \"127.0.0.1\".",
          "Socket number {S} allocated.",
          "Connected to \"127.0.0.1\" port 8080."}},
        {"name from the hosts file, port 0 is the web port", "peer.test", 0, 80, 1, 1,
         {"Attempting to connect with \"peer.test\" using port 0.",
          "Host name \"peer.test\" translated to \"127.0.0.1\".",
          "Socket number {S} allocated.",
          "Connected to \"peer.test\" port 80."}},
        {"success at VERBOSE 0 is silent", "peer.test", 0, 80, 0, 1, {}},
        // The name servers' answers, each with its record, are the agent's
        // tests' (Lookup); here no name server is there to answer.
        {"name that no name server answers for", "nohost.invalid", 0, -1, 1, 0,
         {"Attempting to connect with \"nohost.invalid\" using port 0.",
          "*** ERROR in connect_socket() - no answer from the name servers for \"nohost.invalid\"."}},
        {"refused, dotted address", "127.0.0.1", 8080, -1, 1, 0,
         {"Attempting to connect with \"127.0.0.1\" using port 8080.",
          "Host name \"127.0.0.1\" translated to \"127.0.0.1\".",
          "Socket number {S} allocated.",
          "*** ERROR in connect_socket() - \"127.0.0.1\" is not accepting connections at this time."}},
        {"refused, name and port 0, VERBOSE 0", "peer.test", 0, -1, 0, 0,
         {"*** ERROR in connect_socket() - \"peer.test\" is not accepting connections at this time."}},
        {"all bits set is looked up as a name", "255.255.255.255", 8080, -1, 1, 0,
         {"Attempting to connect with \"255.255.255.255\" using port 8080.",
          "Host name \"255.255.255.255\" translated to \"255.255.255.255\".",
          "Socket number {S} allocated.",
          "*** ERROR in connect_socket() - \"255.255.255.255\" is unreachable at this time."}},
        {"a host too long for the record buffer is cut", long_host, 0, -1, 1, 0,
         {("Attempting to connect with \"" + long_host + "\" using port 0.")
              .substr(0, LOG_RECORD_SIZE - 1),
          ("*** ERROR in connect_socket() - no DNS record for \"" + long_host + "\".")
              .substr(0, LOG_RECORD_SIZE - 1)}},
    };
    // clang-format on
    for (const ConnectCase &c : cases) {
        SCOPED_TRACE(c.name);
        leave_reply_unread();
        open_test_log(c.verbose);
        {
            std::unique_ptr<Peer> peer;
            if (c.listen >= 0)
                peer = std::make_unique<Peer>(standin::Script{}, c.listen, 5000);
            int s = next_fd();
            int rc = connect_socket(c.host.c_str(), c.port);
            EXPECT_EQ(rc, c.result);
            std::vector<std::string> expected;
            for (const std::string &r : c.records)
                expected.push_back(with_sock(r, s));
            EXPECT_EQ(records_of(log_text()), expected);
            EXPECT_EQ(watchdog_secs.load(), 0u);
            const unsigned char *ahead = nullptr;
            EXPECT_EQ(received_ahead(&ahead), 0u);
            EXPECT_TRUE(receive_buffer_clear());
            if (rc == 1) {
                EXPECT_EQ(sock.load(), s);
                close_connection();
            } else {
                EXPECT_EQ(sock.load(), -1);
                EXPECT_FALSE(fd_open(s)) << "the failed call left its socket open";
            }
        }
    }
}

TEST_F(Net, ACancelEndsABlockedConnect)
{
    UnansweredListener full(8080);
    // If the cancel never takes effect, full.refuse() is there to end the connect, so the test
    // fails instead of hanging.
    TimeGuard g(10000, [&full] { full.refuse(); }, "the cancel was lost");
    open_test_log(0);
    int s = next_fd();
    // Started before the call, since connect_socket blocks this thread and the cancel has to come
    // from another.
    std::thread t = cancel_when_armed();
    EXPECT_EQ(connect_socket("127.0.0.1", 8080), 0);
    t.join();
    g.finish();
    EXPECT_EQ(records_of(log_text()),
              std::vector<std::string>{"*** ERROR 10004 in connect_socket() connecting to "
                                       "\"127.0.0.1\" using port 8080."});
    EXPECT_EQ(watchdog_secs.load(), 0u);
    EXPECT_EQ(sock.load(), -1);
    EXPECT_FALSE(fd_open(s));
}

} // namespace
