// The connection stream: soputs sends whole texts and records them, sogetc
// and sogets hand out what was received and end the connection with its
// record, and a cancelled send or read ends it too. Every case runs in a
// private network namespace of its own.
#include "agent_state.h"
#include "descriptors.h"
#include "guard.h"
#include "log_reader.h"
#include "loopback.h"
#include "monitor.h"
#include "peers.h"
#include "records.h"

#include "agent/agent.h"
#include "log/log.h"
#include "log/text.h"
#include "net/mask.h"
#include "net/net.h"
#include "net/watchdog.h"
#include "platform/platform.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

class Net : public OnLoopback {};

// The numbers of a whole "*** ERROR E in soputs() sending N bytes to socket
// S." record; false when the record is not one.
bool read_send_failure(const std::string &record, int *err, int *unsent, int *named)
{
    int used = 0;
    return std::sscanf(record.c_str(), "*** ERROR %d in soputs() sending %d bytes to socket %d.%n",
                       err, unsent, named, &used) == 3 &&
           used == static_cast<int>(record.size());
}

// ---- soputs ---------------------------------------------------------------

TEST_F(Net, SoputsRecordsAndDumpsEachText)
{
    const std::string header = "User-Agent: " + std::string(80, 'u') + "\r\n";
    Peer peer(standin::Script{});
    ASSERT_EQ(connect_socket("peer.test", 0), 1);
    open_test_log(2);
    EXPECT_EQ(soputs("", 0), 1);
    EXPECT_EQ(soputs(header.c_str(), 0), 1);
    EXPECT_EQ(soputs("\r\n", 0), 1);
    close_connection();
    peer.join();
    EXPECT_EQ(peer.request(), header + "\r\n");
    EXPECT_EQ(logged(log_text()),
              (std::vector<Logged>{{"CHDR> ", {""}},
                                   {"CHDR> " + header.substr(0, LOG_COPY_WIDTH), {header}},
                                   {"CHDR> ", {"\r\n"}}}));
}

// The request line's record and dump show the password masked (the cases of
// the mask are a table of their own); the bytes sent are the line as it is.
// Eight asterisks for a shorter password make the line shown the longer.
TEST_F(Net, SoputsMasksThePasswordAsItStandsInTheTarget)
{
    const std::string line = "GET /dns?username=u&password=a%20b&hostname=h HTTP/1.0\r\n";
    const std::string shown = "GET /dns?username=u&password=********&hostname=h HTTP/1.0\r\n";
    copy_text(settings.password, sizeof settings.password, "a b");
    Peer peer(standin::Script{});
    ASSERT_EQ(connect_socket("peer.test", 0), 1);
    open_test_log(2);
    EXPECT_EQ(soputs(line.c_str(), 1), 1);
    EXPECT_EQ(soputs("\r\n", 0), 1);
    close_connection();
    peer.join();
    EXPECT_EQ(peer.request(), line + "\r\n") << "the bytes sent must be unchanged";
    EXPECT_EQ(logged(log_text()),
              (std::vector<Logged>{{"CREQ> " + shown.substr(0, shown.size() - 2), {shown}},
                                   {"CHDR> ", {"\r\n"}}}));
}

TEST_F(Net, SoputsSendsALongTextInParts)
{
    std::string text;
    for (int i = 0; text.size() < 300000; i++)
        text += std::to_string(i) + ",";
    text += "\r\n";
    SlowReader peer(8080, 300);
    ASSERT_EQ(connect_socket("127.0.0.1", 8080), 1);
    int small = 4096;
    ASSERT_EQ(::setsockopt(sock.load(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    open_test_log(1);
    EXPECT_EQ(soputs(text.c_str(), 0), 1);
    EXPECT_EQ(watchdog_secs.load(), 0u);
    close_connection();
    peer.join();
    EXPECT_TRUE(peer.received() == text)
        << "received " << peer.received().size() << " of " << text.size() << " bytes";
    EXPECT_EQ(records_of(log_text()),
              std::vector<std::string>{"CHDR> " + text.substr(0, LOG_COPY_WIDTH)});
}

TEST_F(Net, SoputsFailingPartWayGivesTheBytesNotYetSent)
{
    const std::string text(1 << 20, 'r');
    ResetsUnread peer(8080, 300);
    ASSERT_EQ(connect_socket("127.0.0.1", 8080), 1);
    int s = sock.load();
    int small = 4096;
    ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    open_test_log(2);
    EXPECT_EQ(soputs(text.c_str(), 0), 0);
    std::vector<std::string> recs = records_of(log_text());
    ASSERT_EQ(recs.size(), 1u);
    int err = 0, unsent = 0, named = 0;
    ASSERT_TRUE(read_send_failure(recs[0], &err, &unsent, &named)) << recs[0];
    EXPECT_TRUE(err == 10054 || err == 10032) << err;
    EXPECT_GT(unsent, 0);
    EXPECT_LT(unsent, static_cast<int>(text.size()));
    EXPECT_EQ(named, s);
    EXPECT_EQ(sock.load(), -1);
    EXPECT_FALSE(fd_open(s));
    EXPECT_EQ(log_text().find("CHDR> "), std::string::npos);
}

TEST_F(Net, SoputsToAResetPeerFailsWithoutSigpipe)
{
    std::signal(SIGPIPE, SIG_DFL); // the default action ends the process
    Peer peer({standin::reset()});
    open_to_peer();
    int s = sock.load();
    // Wait for the reset to arrive, and take its error off the socket, so
    // that the send meets a closed connection.
    pollfd p = {s, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    int pending = 0;
    socklen_t len = sizeof pending;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &len);
    open_test_log(2);
    EXPECT_EQ(soputs("abc\r\n", 0), 0);
    const std::string failed = "*** ERROR 10032 in soputs() sending 5 bytes to socket {S}.";
    EXPECT_EQ(logged(log_text()), (std::vector<Logged>{{with_sock(failed, s), {}}}));
    EXPECT_EQ(sock.load(), -1);
    EXPECT_FALSE(fd_open(s));
}

TEST_F(Net, ACancelEndsABlockedSend)
{
    const std::string text(1 << 20, 's');
    ResetsUnread peer(8080, 3000); // resets if the cancel is lost
    ASSERT_EQ(connect_socket("127.0.0.1", 8080), 1);
    int s = sock.load();
    int small = 4096;
    ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    open_test_log(0);
    TimeGuard g(2000, cancel_connection_call, "the cancel was lost");
    std::thread t = cancel_when_armed();
    EXPECT_EQ(soputs(text.c_str(), 0), 0);
    t.join();
    g.finish();
    std::vector<std::string> recs = records_of(log_text());
    ASSERT_EQ(recs.size(), 1u);
    int err = 0, unsent = 0, named = 0;
    ASSERT_TRUE(read_send_failure(recs[0], &err, &unsent, &named)) << recs[0];
    EXPECT_EQ(err, 10004);
    EXPECT_GT(unsent, 0);
    EXPECT_LT(unsent, static_cast<int>(text.size())) << "nothing was sent before the cancel";
    EXPECT_EQ(named, s);
    EXPECT_EQ(watchdog_secs.load(), 0u);
    EXPECT_EQ(sock.load(), -1);
}

// ---- sogetc and sogets ----------------------------------------------------

TEST_F(Net, SogetcEndingsCloseTheConnection)
{
    struct Case {
        const char *name;
        standin::Script script;
        bool cancel;
        int verbose;
        std::vector<int> bytes;
        std::vector<std::string> records;
    };
    // A failed read first: the cancel it takes must not reach the connections
    // after it, which usually get the cancelled socket's number again.
    // clang-format off
    const Case cases[] = {
        {"failed read", {standin::hold(5000)}, true, 0, {},
         {"*** ERROR 10004 in sogetc() reading socket {S}."}},
        {"orderly close", {standin::send("a\xFF"), standin::close()}, false, 1, {'a', 255},
         {ZERO}},
        {"orderly close, VERBOSE 0", {standin::send("a\xFF"), standin::close()}, false, 0,
         {'a', 255}, {}},
        {"reset", {standin::reset()}, false, 1, {}, {RESET}},
        {"reset, VERBOSE 0", {standin::reset()}, false, 0, {}, {}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.script);
        open_to_peer();
        int s = sock.load();
        open_test_log(c.verbose);
        if (c.cancel)
            plat::so_cancel(s);
        std::vector<int> got;
        for (int b; got.size() < 10 && (b = sogetc()) != -1;)
            got.push_back(b);
        EXPECT_EQ(got, c.bytes);
        EXPECT_EQ(sock.load(), -1);
        EXPECT_FALSE(fd_open(s));
        std::vector<std::string> expected;
        for (const std::string &r : c.records)
            expected.push_back(with_sock(r, s));
        EXPECT_EQ(records_of(log_text()), expected);
        // Ended for good: nothing more is read or logged.
        char buf[16];
        EXPECT_EQ(sogetc(), -1);
        EXPECT_EQ(sogets(buf, sizeof buf), -1);
        EXPECT_EQ(records_of(log_text()), expected);
    }
}

TEST_F(Net, SogetsHandsOutLinesAsReceived)
{
    std::string stream;
    std::vector<std::string> lines;
    auto line = [&](const std::string &l) {
        lines.push_back(l);
        stream += l;
    };
    // Enough lines that one of them spans two fills of the receive buffer.
    for (int i = 0; i < 100; i++)
        line("line " + std::to_string(i) + " " + std::string(40, '.') + "\r\n");
    line("x\n");
    line(std::string("\xFF\0z\n", 4));
    // Full buffers without a line feed; the byte that follows stays for the
    // next call, even when it is the line feed.
    line(std::string(REPLY_LINE_SIZE - 1, 'a'));
    line("rest\n");
    line(std::string(REPLY_LINE_SIZE - 1, 'b'));
    line("\n");
    line("abc"); // the server closes after it

    Peer peer({standin::send(stream), standin::close()});
    open_to_peer();
    open_test_log(1);
    char buf[REPLY_LINE_SIZE];
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE("line " + std::to_string(i));
        std::memset(buf, '#', sizeof buf);
        int n = sogets(buf, sizeof buf);
        ASSERT_EQ(n, static_cast<int>(lines[i].size()));
        EXPECT_EQ(std::string(buf, n), lines[i]);
        EXPECT_TRUE(std::all_of(buf + n, buf + sizeof buf, [](char b) { return b == 0; }))
            << "the buffer is not cleared after the line";
    }
    EXPECT_EQ(records_of(log_text()), std::vector<std::string>{ZERO});
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(sogets(buf, sizeof buf), -1);
    EXPECT_TRUE(std::all_of(buf, buf + sizeof buf, [](char b) { return b == 0; }));
    EXPECT_EQ(records_of(log_text()), std::vector<std::string>{ZERO});
}

// A line longer than the buffer comes in pieces, and an echo of the password
// may stand across the seam. Every piece that holds a part of it shows the
// asterisks there: exactly, where the bytes after the seam are in already,
// and at a seam whose next bytes are still to come, for any tail that could
// begin the password.
TEST_F(Net, PiecesOfALineAreMaskedAsPartsOfIt)
{
    struct Case {
        const char *name;
        const char *password;
        std::string head;  // the line's end of the first piece
        std::string tail;  // what follows the first piece
        bool pause;        // the tail comes later than the first piece
        std::vector<int> sizes; // the buffer of each sogets call (REPLY_LINE_SIZE when none left)
        std::vector<std::string> shown; // each piece as masked; "F" stands for the filler
    };
    const std::vector<int> whole = {};
    const int full = REPLY_LINE_SIZE;
    // clang-format off
    const Case cases[] = {
        {"an echo across the seam", "s3cret", "s3c", "ret end\n", false, whole,
         {"F********", "******** end\n"}},
        {"the same, its rest still to come", "s3cret", "s3c", "ret end\n", true, whole,
         {"F********", "******** end\n"}},
        {"a prefix that goes on otherwise", "s3cret", "s3c", "Xet end\n", false, whole,
         {"Fs3c", "Xet end\n"}},
        // Not known at the seam: masked there, and the next piece is shown as
        // it is once it turns out to hold no echo.
        {"the same, its rest still to come", "s3cret", "s3c", "Xet end\n", true, whole,
         {"F********", "Xet end\n"}},
        {"an escape cut inside", "a b", "x a%", "20b end\n", true, whole,
         {"Fx ********", "******** end\n"}},
        {"an escape cut after its percent sign, exactly", "a b", "x a%", "20b end\n", false,
         whole, {"Fx ********", "******** end\n"}},
        {"form encoding across the seam", "a b", "a+", "b end\n", true, whole,
         {"F********", "******** end\n"}},
        {"the echo ends at the seam", "s3cret", "s3cret", " end\n", true, whole,
         {"F********", " end\n"}},
        // The counted framing reads short pieces: the echo is carried
        // through one of a single byte.
        {"through a piece of one byte", "s3cret", "s3c", "ret end\n", false, {full, 2},
         {"F********", "********", "******** end\n"}},
        {"through a piece of one byte, its rest still to come", "s3cret", "s3c", "ret end\n",
         true, {full, 2}, {"F********", "********", "******** end\n"}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // In one send, the whole line is in the receive buffer when the
        // first piece is handed out.
        std::string filler(REPLY_LINE_SIZE - 1 - c.head.size(), '.');
        standin::Script script = {standin::send(filler + c.head + c.tail)};
        if (c.pause)
            script = {standin::send(filler + c.head), standin::pause(300), standin::send(c.tail)};
        script.push_back(standin::close());
        Peer peer(script);
        open_to_peer();
        copy_text(settings.password, sizeof settings.password, c.password);
        std::vector<std::string> shown;
        char buf[REPLY_LINE_SIZE];
        for (size_t i = 0;; i++) {
            int size = i < c.sizes.size() ? c.sizes[i] : REPLY_LINE_SIZE;
            int n = sogets(buf, size);
            if (n == -1)
                break;
            char out[4096];
            size_t len = mask_received(buf, static_cast<size_t>(n), out, sizeof out);
            std::string piece(out, len);
            if (piece.compare(0, filler.size(), filler) == 0)
                piece = "F" + piece.substr(filler.size());
            shown.push_back(piece);
        }
        EXPECT_EQ(shown, c.shown);
        peer.join();
    }
    settings.password[0] = '\0';
}

// Start-up's reset: whatever a previous connection left, there is no socket,
// nothing buffered, no reply counted or cut off, and neither the watchdog
// nor the exchange's countdown armed.
TEST_F(Net, ResetConnectionStateForgetsEverything)
{
    open_test_log(0);
    // Part of a reply handed out, the rest of it held ahead.
    Peer peer({standin::send(std::string(100, '\xAA')), standin::close()});
    open_to_peer();
    for (int i = 0; i < 7; i++)
        ASSERT_EQ(sogetc(), 0xAA);
    const unsigned char *ahead = nullptr;
    ASSERT_GT(received_ahead(&ahead), 0u);
    ASSERT_EQ(received_total(), 7);
    ASSERT_FALSE(receive_buffer_clear());
    watchdog_secs.store(17);
    exchange_secs.store(90);
    exchange_expired.store(true);
    int s = sock.load();

    reset_connection_state();
    EXPECT_EQ(sock.load(), -1);
    EXPECT_EQ(watchdog_secs.load(), 0u);
    EXPECT_EQ(exchange_secs.load(), 0u);
    EXPECT_FALSE(exchange_expired.load());
    EXPECT_EQ(received_ahead(&ahead), 0u);
    EXPECT_EQ(received_total(), 0);
    EXPECT_FALSE(reply_cut_off());
    EXPECT_TRUE(receive_buffer_clear());
    EXPECT_EQ(sogetc(), -1);
    plat::soclose(s);
    peer.join();

    // A reply cut off by its length (which leaves nothing ahead) is
    // forgotten too.
    reply_too_long();
    ASSERT_TRUE(reply_cut_off());
    reset_connection_state();
    EXPECT_FALSE(reply_cut_off());
}

TEST_F(Net, SogetsAtTheEndOfTheStream)
{
    char buf[REPLY_LINE_SIZE];
    {
        SCOPED_TRACE("no connection");
        open_test_log(2);
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(sogets(buf, sizeof buf), -1);
        EXPECT_TRUE(std::all_of(buf, buf + sizeof buf, [](char b) { return b == 0; }));
        EXPECT_EQ(log_text(), "");
    }
    {
        SCOPED_TRACE("closed before the first byte");
        Peer peer({standin::close()});
        open_to_peer();
        open_test_log(1);
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(sogets(buf, sizeof buf), -1);
        EXPECT_TRUE(std::all_of(buf, buf + sizeof buf, [](char b) { return b == 0; }));
        EXPECT_EQ(sock.load(), -1);
        EXPECT_EQ(records_of(log_text()), std::vector<std::string>{ZERO});
    }
    {
        SCOPED_TRACE("closed after a whole line");
        Peer peer({standin::send("one\r\n"), standin::close()});
        open_to_peer();
        open_test_log(1);
        EXPECT_EQ(sogets(buf, sizeof buf), 5);
        EXPECT_STREQ(buf, "one\r\n");
        EXPECT_EQ(sogets(buf, sizeof buf), -1);
        EXPECT_EQ(records_of(log_text()), std::vector<std::string>{ZERO});
    }
}

TEST_F(Net, ACancelEndsABlockedRecv)
{
    Peer peer({standin::hold(5000)}); // closes after 5 s if the cancel is lost
    open_to_peer();
    int s = sock.load();
    open_test_log(0);
    TimeGuard g(3000, cancel_connection_call, "the cancel was lost");
    std::thread t = cancel_when_armed();
    EXPECT_EQ(sogetc(), -1);
    t.join();
    g.finish();
    EXPECT_EQ(records_of(log_text()), std::vector<std::string>{read_cancelled(s)});
    EXPECT_EQ(watchdog_secs.load(), 0u);
    EXPECT_EQ(sock.load(), -1);
}

// ---- make_log_copy --------------------------------------------------------

// The traffic copy's cut itself: its width stands here as the number a user
// sees, 70 bytes, not as LOG_COPY_WIDTH, which would only restate it.
TEST(MakeLogCopy, TrimsThenCutsToSeventyBytes)
{
    const std::string a70(70, 'a');
    const struct {
        std::string text;
        std::string copy;
    } cases[] = {
        {"", ""},
        {"\r\n", ""},
        {"abc\r\n", "abc"},
        {"  x \t\r\n", "  x "},
        {"tail\x7F", "tail\x7F"},
        {"tail\xFF\x80\r\n", "tail\xFF\x80"},
        {std::string(69, 'a') + "\r\n", std::string(69, 'a')},
        {a70 + "\n", a70},
        {a70 + "b", a70},
        {std::string(75, 'a') + "\r\n", a70},
        // Only the end of the whole line is trimmed.
        {std::string(68, 'a') + "\r\n" + std::string(10, 'b'), std::string(68, 'a') + "\r\n"},
        {std::string(300, 'z'), std::string(70, 'z')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        char copy[LOG_COPY_SIZE];
        std::memset(copy, '#', sizeof copy);
        EXPECT_EQ(make_log_copy(c.text.c_str(), copy), copy);
        EXPECT_EQ(std::string(copy), c.copy);
    }
}

} // namespace
