// Tests: the error pages and redirects that real web servers send, replayed
// byte for byte from the captures in tests/fixtures/replies (see the capture
// script there). Whatever the page holds, the agent takes none of it for a
// result: one "answered" record, and the service is asked again later.
#include "agent_state.h"
#include "files.h"
#include "log_reader.h"
#include "peers.h"
#include "records.h"

#include "agent/agent.h"
#include "log/log.h"
#include "net/net.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "settings/settings.h"
#include "velka_config.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

const char TARGET[] = "/dns?username=alice&password=s3cret&hostname=alpha.velka.example";

struct Reply {
    const char *file;        // under tests/fixtures/replies
    const char *status_line; // its first line, without the CR LF
};

void PrintTo(const Reply &r, std::ostream *os) { *os << r.file; }

const Reply replies[] = {
    {"apache-404.http", "HTTP/1.1 404 Not Found"},
    {"apache-500.http", "HTTP/1.1 500 Internal Server Error"},
    // Location and page echo the request's target, password and all.
    {"apache-301.http", "HTTP/1.1 301 Moved Permanently"},
    {"lighttpd-404.http", "HTTP/1.0 404 Not Found"},
    {"lighttpd-500.http", "HTTP/1.0 500 Internal Server Error"},
    {"nginx-404.http", "HTTP/1.1 404 Not Found"},
    {"nginx-500.http", "HTTP/1.1 500 Internal Server Error"},
    {"python-404.http", "HTTP/1.0 404 Not Found"},
    {"python-500.http", "HTTP/1.0 500 Internal Server Error"},
    {"haproxy-503.http", "HTTP/1.1 503 Service Unavailable"},
    {"busybox-404.http", "HTTP/1.1 404 Not Found"},
    // No page at all; the Location holds the password.
    {"busybox-302.http", "HTTP/1.1 302 Found"},
};

// What a traffic record shows of a received line: the password masked,
// trailing control bytes trimmed, then cut after LOG_COPY_WIDTH bytes.
std::string shown(std::string line)
{
    for (size_t at = line.find("s3cret"); at != std::string::npos; at = line.find("s3cret", at))
        line.replace(at, 6, "********");
    while (!line.empty() && static_cast<unsigned char>(line.back()) < 0x20)
        line.pop_back();
    return line.substr(0, LOG_COPY_WIDTH);
}

class ServerReply : public testing::TestWithParam<Reply> {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(plat::sock_init(), 0); }

    void SetUp() override
    {
        set_account("s3cret", "alpha.velka.example");
        running.store(1);
        bytes = read_file(std::string(SOURCE_DIR) + "/tests/fixtures/replies/" + GetParam().file);
        ASSERT_FALSE(bytes.empty()) << "no fixture " << GetParam().file;
        ASSERT_EQ(bytes.rfind(std::string(GetParam().status_line) + "\r\n", 0), 0u)
            << GetParam().file << " does not begin with its status line";
    }

    void TearDown() override
    {
        if (sock.load() != -1)
            close_connection();
        log_close();
    }

    // Replays the capture, closes, and gives the log's lines from the first
    // received line on.
    std::vector<std::string> exchange(int verbose)
    {
        open_test_log(verbose);
        Peer peer({standin::send(bytes), standin::close()});
        outcome = transact(UPDATE_HOST, TARGET);
        sock_after = sock.load();
        peer.join();
        EXPECT_TRUE(peer.served());
        return response_records(unstamped_lines(log_text()));
    }

    std::string answered() const { return ::answered(shown(GetParam().status_line)); }

    std::string bytes;
    int outcome = 0;
    int sock_after = 0;
};

TEST_P(ServerReply, OneAnsweredRecordAndRetry)
{
    exchange(0);

    // Nothing else: no result or advice taken from the page.
    EXPECT_EQ(records_of(log_text()), std::vector<std::string>{answered()});
    EXPECT_EQ(outcome, OUTCOME_RETRY);
    EXPECT_EQ(sock_after, -1);
}

TEST_P(ServerReply, HeadLoggedPageNotRead)
{
    std::vector<std::string> lines = exchange(1);

    std::vector<std::string> expected;
    size_t head_end = bytes.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    std::vector<std::string> head = split_lines(bytes.substr(0, head_end + 4));
    expected.push_back("SRSP> " + shown(head[0]));
    for (size_t i = 1; i < head.size(); i++)
        expected.push_back("SHDR> " + shown(head[i]));
    expected.push_back(answered());
    // The page is neither logged line by line nor read to its end (the
    // server's close would be recorded).
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(outcome, OUTCOME_RETRY);
    EXPECT_EQ(sock_after, -1);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ServerReply, testing::ValuesIn(replies),
                         [](const testing::TestParamInfo<Reply> &info) {
                             std::string name = info.param.file;
                             name = name.substr(0, name.find('.'));
                             for (char &c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

} // namespace
