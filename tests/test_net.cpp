// The connection: set-up, the stream, the cancel of a blocked call and the
// watchdog that makes it. Every case runs in a private network namespace of
// its own, so port 80 and the names in the test hosts file are the test's.
#include "harness.h"

#include "agent/agent.h"
#include "log/log.h"
#include "log/text.h"
#include "net/net.h"
#include "net/watchdog.h"
#include "platform/platform.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Runs the agent's connection functions against scripted peers on loopback and compares what they
// return, what they log and what state they leave behind. The fixture starts the socket layer and
// a fresh log; a test then connects, calls soputs, sogetc or sogets, and reads the log back with
// its stamps taken off. The state under test is global (sock, watchdog_secs, running, the receive
// buffer, the settings, the log file), so the fixture resets much of it before a test, and a test
// reopens the log to drop the records of its own set-up. Helpers with threads must be joined
// before their results are read.
const char REQUEST[] = "GET / HTTP/1.0\r\n\r\n";

// The records of the log with their stamps taken off; dump lines left out.
std::vector<std::string> records()
{
    return records_of(log_text());
}

// The whole log with the stamp taken off every record, dumps kept as they are.
std::string unstamped_log()
{
    std::string text = log_text();
    std::string out;
    for (const std::string &line : unstamped_lines(text))
        out += line + '\n';
    // The loop ends each line with a line feed, so a log of "a\nb" is built up as "a\nb\n" and
    // loses its last byte again here. The empty log is tested first because back() on an empty
    // string is undefined.
    if (!text.empty() && text.back() != '\n')
        out.pop_back(); // a last line without an end stays so
    return out;
}

// What log_dump writes for bytes, taken from a file of its own.
std::string dump_of(const std::string &bytes)
{
    // log_dump writes to the global log_file, so the global is pointed at a temporary file for one
    // call and put back. No other thread may log meanwhile, or its records would land in that
    // file. As the expected text comes from log_dump itself, tests that use it check which bytes
    // are dumped and where, not the layout of a dump.
    FILE *saved = log_file;
    FILE *f = std::tmpfile();
    log_file = f;
    log_dump(bytes.data(), static_cast<int>(bytes.size()));
    log_file = saved;
    std::string out;
    // C requires a repositioning between writing and reading on one stream; this one also takes
    // the reading back to the first byte.
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

// Puts the socket number in place of each {S}: "Socket number {S} allocated." with 5 gives "Socket
// number 5 allocated." The search starts again from the front after each replacement, and ends
// because a decimal number cannot contain the mark.
std::string with_sock(std::string text, int s)
{
    for (size_t at; (at = text.find("{S}")) != std::string::npos;)
        text.replace(at, 3, std::to_string(s));
    return text;
}

// The number the next socket will get: the lowest free descriptor.
int next_fd()
{
    // POSIX gives out the lowest free number, and closing it at once frees it for the next taker.
    // The answer holds only until something else in the process opens a descriptor, so call this
    // after the log, the peers and the listeners are set up.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

bool fd_open(int fd)
{
    // F_GETFD fails on a number that is not open. A true result says only that the number is in
    // use, so a number taken again by another part of the test would also read as open.
    return ::fcntl(fd, F_GETFD) != -1;
}

plat::sockaddr_in loopback(int port)
{
    // The platform layer has its own address type, in which sin_addr is a plain integer. Port and
    // address go in network byte order: 8080 is 0x1F90 and is stored as the bytes 1F 90.
    plat::sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = plat::AF_INET_FAMILY;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Runs release after ms unless the guard has gone by then, and remembers
// that it fired. A call that the test expects to be cancelled is set free
// this way if the cancel is lost, so the test fails instead of hanging.
class Guard
{
  public:
    // With the default release the guard only remembers that time ran out. That suits tests whose
    // peer ends the blocked call by itself a little later; where nothing else would end it,
    // release has to.
    explicit Guard(
        int ms, std::function<void()> release = [] {})
        : thread_([this, ms, release] {
              std::unique_lock<std::mutex> lock(m_);
              // The condition is tested before the first wait and after each wake-up, so a guard
              // destroyed before its thread gets here ends at once, and a spurious wake-up does
              // not fire it. A false result means that the time ran out with done_ still unset.
              // Release then runs with the mutex held, so the destructor waits for it to finish.
              if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; })) {
                  fired_.store(true);
                  release();
              }
          })
    {
    }
    // Sets done_ under the mutex, so the change cannot fall between the thread's test of it and
    // its sleep and be missed. The join means release is not running once the guard has gone;
    // whatever release refers to must therefore be declared before the guard.
    ~Guard()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    bool fired() const { return fired_.load(); }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    // Declared last because members are built in the order of their declaration: the thread starts
    // using the mutex, the condition and the flags as soon as it exists.
    std::thread thread_;
};

// Cancels the main thread's next socket call as the Monitor Thread would:
// waits (at most 5 s) until the countdown is armed, gives the call time to
// block, then cancels the call on sock.
std::thread cancel_when_armed()
{
    return std::thread([] {
        // Looks for exactly 30, the value of a countdown just armed. This works because no Monitor
        // Thread runs in the tests that use it, so the value stays put while the call blocks. If
        // 30 is not seen in about 5 s, the cancel is sent all the same.
        for (int i = 0; i < 5000 && watchdog_secs.load() != 30; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // sock is read only now, after the wait, because connect_socket allocates its socket after
        // this thread may have started.
        plat::so_cancel(sock.load());
    });
}

// A listener on 127.0.0.1:port whose queue of one place is already taken, so
// the next connect to it is never answered.
struct FullListener {
    int listener = -1;
    int filler = -1;

    explicit FullListener(int port)
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // With a backlog of 0 Linux still queues one finished connection. The filler takes that
        // place and is not accepted, so a further connection request is dropped without an answer
        // and its connect keeps waiting.
        if (::bind(listener, reinterpret_cast<::sockaddr *>(&sa), sizeof sa) != 0 ||
            ::listen(listener, 0) != 0) {
            ADD_FAILURE() << "cannot listen on port " << port;
            return;
        }
        // Non-blocking, so that connect returns at once and the poll below can limit the wait to 2
        // s instead of hanging the test in its set-up.
        filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(filler, reinterpret_cast<::sockaddr *>(&sa), sizeof sa);
        pollfd p = {filler, POLLOUT, 0};
        // Starts at a value other than 0, so that only an answer from getsockopt can pass the test
        // below. Being writable is not enough: a connection that failed also makes the socket
        // writable, and SO_ERROR tells the two apart.
        int err = -1;
        socklen_t len = sizeof err;
        if (::poll(&p, 1, 2000) != 1 ||
            ::getsockopt(filler, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            ADD_FAILURE() << "the filler connection did not complete";
    }
    ~FullListener()
    {
        ::close(filler);
        ::close(listener);
    }
    // Stops listening: the waiting connect is then refused.
    void release() { ::shutdown(listener, SHUT_RDWR); }
};

// A peer on 127.0.0.1:port with a small receive buffer that reads nothing at
// first. With reset it then resets the connection after delay_ms (sooner
// when the client closes first); without, it waits delay_ms and reads
// everything until the client closes (at most 10 s).
class SlowPeer
{
  public:
    SlowPeer(int port, int delay_ms, bool reset)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The small receive buffer is set on the listener before it listens, because accepted
        // sockets inherit it and the window offered to the client follows from it. A client that
        // sends much then soon finds no room.
        int one = 1, small = 4096;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<::sockaddr *>(&sa), sizeof sa) != 0 ||
            ::listen(listener_, 4) != 0) {
            ADD_FAILURE() << "cannot listen on port " << port;
            return;
        }
        thread_ = std::thread([this, delay_ms, reset] { serve(delay_ms, reset); });
    }
    ~SlowPeer()
    {
        // The thread uses listener_, so it has to end before the descriptor is closed.
        join();
        ::close(listener_);
    }
    void join()
    {
        // False when the set-up failed and no thread was started, and after an earlier join, so a
        // test may call join() itself and the destructor may call it again.
        if (thread_.joinable())
            thread_.join();
    }
    // The peer's thread fills got_ without a lock. Call join() first.
    const std::string &received() const { return got_; }

  private:
    void serve(int delay_ms, bool reset)
    {
        pollfd p = {listener_, POLLIN, 0};
        // Gives up after 5 s without a client, so that a test whose connect failed can still
        // destroy the peer.
        if (::poll(&p, 1, 5000) != 1)
            return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (reset) {
            // Asks only for the client's close, so arriving data does not end the wait. The data
            // stays unread, which is what fills the buffers and blocks the sender.
            pollfd h = {fd, POLLRDHUP, 0};
            (void)::poll(&h, 1, delay_ms);
            // Lingering switched on with a time of 0 makes close drop the connection with a reset
            // instead of an orderly end.
            linger lg = {1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            ::close(fd);
            return;
        }
        // Nothing is read during this time, so a long text fills the buffers and the client has to
        // send it in parts.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buf[4096];
        // The poll below waits at most one second at a time, so this limit is looked at again even
        // when nothing arrives. A poll that timed out leaves revents at 0 and goes round once
        // more.
        while (std::chrono::steady_clock::now() < until) {
            pollfd r = {fd, POLLIN, 0};
            if (::poll(&r, 1, 1000) < 0)
                break;
            if (r.revents == 0)
                continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // 0 is the client's orderly close, a negative value a failure. Either ends the
            // collecting.
            if (n <= 0)
                break;
            got_.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
    }

    int listener_ = -1;
    std::string got_;
    std::thread thread_;
};

// The real Monitor Thread, for the life of the object or until stop().
class Monitor
{
  public:
    Monitor()
    {
        // Set before the thread starts, because 0 is what stop() uses to end it. An earlier
        // Monitor in the same process leaves it at 0.
        running.store(1);
        tid_ = plat::_beginthread(monitor_thread, nullptr, 32678, nullptr);
        EXPECT_GT(tid_, 0);
    }
    ~Monitor() { stop(); }
    void stop()
    {
        // Lets stop() be called twice: the tests call it themselves, to have the thread's last
        // records in the log, and the destructor calls it again. It also covers a thread that did
        // not start.
        if (tid_ <= 0)
            return;
        // Must come before the wait, which would otherwise wait for a thread that has not been
        // told to end.
        running.store(0);
        EXPECT_EQ(plat::DosWaitThread(&tid_, plat::DCWW_WAIT), 0u);
        tid_ = -1;
    }

  private:
    int tid_ = -1;
};

// The values of the countdown records, in order; a record that names
// another socket than s counts as -100.
std::vector<int> countdown(const std::vector<std::string> &recs, int s)
{
    std::vector<int> values;
    for (const std::string &r : recs) {
        int n = 0, named = 0, used = 0;
        // sscanf counts the two numbers but not %n, which is stored only when the text before it,
        // the full stop included, has matched. "29 seconds remaining for socket 5." gives 29, 5
        // and a used of 34, its whole length. A record with a different ending leaves used at 0,
        // and one with more text after the full stop is longer than used; both are skipped.
        if (std::sscanf(r.c_str(), "%d seconds remaining for socket %d.%n", &n, &named, &used) ==
                2 &&
            used == static_cast<int>(r.size()))
            values.push_back(named == s ? n : -100);
    }
    return values;
}

class Net : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(plat::sock_init(), 0);
        running.store(1);
        watchdog_secs.store(0);
        sock.store(-1);
        // Tests that set a password do not clear it, so it is cleared here. A password left over
        // would be masked in the records of the next test.
        std::memset(settings.password, 0, sizeof settings.password);
        open_test_log(2);
    }
    void TearDown() override
    {
        // A call that fails closes the connection itself and leaves sock at -1, so only a
        // connection still open is closed here.
        if (sock.load() != -1)
            close_connection();
        log_close();
    }

    // Connects to the peer on port 80 and sends it a request, so that a
    // scripted peer goes on with its script.
    void open_to_peer()
    {
        // A failed ASSERT leaves only this helper. The calling test goes on, without a connection.
        ASSERT_EQ(connect_socket("peer.test", 0), 1);
        ASSERT_EQ(soputs(REQUEST, 0), 1);
    }
};

// ---- connect_socket -------------------------------------------------------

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
    // Long enough to overflow a record: the 28 bytes before the host, the 240 of the host and the
    // 15 after it make 283, of which 255 are kept. The expected record therefore ends after 227
    // bytes of the host, without its closing quote.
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
        {"name without a record", "nohost.invalid", 0, -1, 1, 0,
         {"Attempting to connect with \"nohost.invalid\" using port 0.",
          "*** ERROR in connect_socket() - no DNS record for \"nohost.invalid\"."}},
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
         {("Attempting to connect with \"" + long_host + "\" using port 0.").substr(0, 255),
          ("*** ERROR in connect_socket() - no DNS record for \"" + long_host + "\".").substr(0, 255)}},
    };
    // clang-format on
    for (const ConnectCase &c : cases) {
        SCOPED_TRACE(c.name);
        open_test_log(c.verbose);
        // Makes the receive buffer look as if an earlier connection had left bytes unread. The
        // checks after the call then show that connect_socket clears it, on the ways that fail as
        // well as on success.
        std::memset(rx_buf, 0xAA, sizeof rx_buf);
        rx_len = 7;
        rx_pos = 3;
        {
            std::unique_ptr<Peer> peer;
            if (c.listen >= 0)
                peer = std::make_unique<Peer>(standin::Script{}, c.listen, 5000);
            // Taken after the log and the peer have opened their descriptors, so that it is the
            // number connect_socket will be given. In the case without a DNS record no socket is
            // allocated, and s just stays a free number.
            int s = next_fd();
            int rc = connect_socket(c.host.c_str(), c.port);
            EXPECT_EQ(rc, c.result);
            std::vector<std::string> expected;
            for (const std::string &r : c.records)
                expected.push_back(with_sock(r, s));
            EXPECT_EQ(records(), expected);
            // The countdown must be disarmed on each way out. One left armed would run on and
            // cancel a later, unrelated call.
            EXPECT_EQ(watchdog_secs.load(), 0u);
            EXPECT_EQ(rx_len, 0);
            EXPECT_EQ(rx_pos, 0);
            EXPECT_TRUE(std::all_of(rx_buf, rx_buf + sizeof rx_buf,
                                    [](unsigned char b) { return b == 0; }));
            // A successful call keeps its socket in sock, so the test closes it here to give the
            // next case the same start.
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

// ---- so_cancel, without the Monitor Thread -------------------------------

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
        // s was made by the platform layer and goes back through its own close; peer and listener
        // are plain descriptors.
        if (s >= 0)
            plat::soclose(s);
        ::close(listener);
    }
    bool open()
    {
        s = plat::socket(plat::AF_INET_FAMILY, plat::STREAM_SOCKET, 0);
        plat::sockaddr_in a = loopback(8080);
        // One thread can do both ends: the kernel completes the connection from the listener's
        // queue, so connect returns before accept4 is called.
        if (s < 0 || plat::connect(s, &a, sizeof a) != 0)
            return false;
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return peer >= 0;
    }
};

// A cancel made while no call is waiting is not thrown away. It is kept for the socket and ends
// the next connect, send or recv with -1 and error 10004.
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
             // MSG_DONTWAIT gives -1 at once when nothing has arrived. This also sets errno on the
             // test's thread before the error number is checked below, so the check passes only if
             // sock_errno() still gives the number of the failed send.
             EXPECT_EQ(::recv(p.peer, &c, 1, MSG_DONTWAIT), -1) << "the byte was sent";
             return n;
         }},
        {"recv",
         [](Pair &p) {
             EXPECT_TRUE(p.open());
             plat::so_cancel(p.s);
             char c;
             int peer = p.peer;
             // Closing the peer's sending side gives a recv that missed its cancel an end of
             // stream. It then returns 0, and the test fails instead of hanging.
             Guard g(5000, [peer] { ::shutdown(peer, SHUT_WR); });
             int n = plat::recv(p.s, &c, 1, 0);
             EXPECT_FALSE(g.fired()) << "the cancel was lost";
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
        // The previous round closed this number, so the lowest free one is the same again. Without
        // that the round would prove nothing about a cancel reaching the wrong socket.
        ASSERT_EQ(s, first) << "the test needs the socket number to come back";
        ASSERT_EQ(plat::connect(s, &a, sizeof a), 0);
        int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);

        // The cancels of the rounds before, one of them landing after the
        // close, must not touch this socket.
        char c = 0;
        // One byte each way shows that the new socket carries no cancel from the last round. The
        // recv would otherwise fail with 10004, although its byte is already there.
        ASSERT_EQ(::send(peer, "x", 1, 0), 1);
        ASSERT_EQ(plat::recv(s, &c, 1, 0), 1);
        EXPECT_EQ(c, 'x');
        ASSERT_EQ(plat::send(s, "y", 1, 0), 1);

        // A cancel from another thread, landing before or during the wait.
        int n;
        {
            Guard g(5000, [peer] { ::shutdown(peer, SHUT_WR); });
            std::thread t([s] { plat::so_cancel(s); });
            n = plat::recv(s, &c, 1, 0);
            // Joined before the socket is closed, so this cancel cannot land in the next round.
            // The only cancel meant to come late is the one made after soclose.
            t.join();
            EXPECT_FALSE(g.fired()) << "the cancel was lost";
        }
        EXPECT_EQ(n, -1);
        EXPECT_EQ(plat::sock_errno(), 10004);
        plat::soclose(s);
        ::close(peer);
        plat::so_cancel(s); // late, for a socket already closed
        // The EXPECT checks do not leave the loop. If cancels were lost, each of the 200 rounds
        // would wait 5 s for its guard, about 1000 s in all.
        if (HasFailure())
            break;
    }
    ::close(listener);
}

TEST_F(Net, ACancelEndsABlockedConnect)
{
    // Declared before the guard, so that it is still there if release runs: the guard is destroyed
    // first and joins its thread.
    FullListener full(8080);
    Guard g(10000, [&full] { full.release(); });
    open_test_log(0);
    int s = next_fd();
    std::thread t = cancel_when_armed();
    EXPECT_EQ(connect_socket("127.0.0.1", 8080), 0);
    t.join();
    EXPECT_FALSE(g.fired()) << "the cancel was lost";
    EXPECT_EQ(records(),
              std::vector<std::string>{"*** ERROR 10004 in connect_socket() connecting to "
                                       "\"127.0.0.1\" using port 8080."});
    EXPECT_EQ(watchdog_secs.load(), 0u);
    EXPECT_EQ(sock.load(), -1);
    EXPECT_FALSE(fd_open(s));
}

TEST_F(Net, ACancelEndsABlockedSend)
{
    // 1048576 bytes, far more than the small buffers at both ends can hold, so the send blocks
    // part way with some bytes already gone.
    const std::string text(1 << 20, 's');
    SlowPeer peer(8080, 3000, true); // never reads; resets if the cancel is lost
    ASSERT_EQ(connect_socket("127.0.0.1", 8080), 1);
    int s = sock.load();
    int small = 4096;
    ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    open_test_log(0);
    // Fires after 2 s, before the peer's reset at 3 s. A lost cancel is thus noted as such, and
    // the reset then ends the blocked call, so no release is needed.
    Guard g(2000);
    std::thread t = cancel_when_armed();
    EXPECT_EQ(soputs(text.c_str(), 0), 0);
    t.join();
    EXPECT_FALSE(g.fired()) << "the cancel was lost";
    std::vector<std::string> recs = records();
    ASSERT_EQ(recs.size(), 1u);
    int err = 0, unsent = 0, named = 0, used = 0;
    // How many bytes were left depends on the kernel's buffers, so the record is taken apart
    // rather than compared whole. The %n count, checked against the length of the record, shows
    // that nothing follows the full stop.
    ASSERT_EQ(std::sscanf(recs[0].c_str(),
                          "*** ERROR %d in soputs() sending %d bytes to socket %d.%n", &err,
                          &unsent, &named, &used),
              3)
        << recs[0];
    EXPECT_EQ(used, static_cast<int>(recs[0].size()));
    EXPECT_EQ(err, 10004);
    EXPECT_GT(unsent, 0);
    EXPECT_LT(unsent, static_cast<int>(text.size())) << "nothing was sent before the cancel";
    EXPECT_EQ(named, s);
    EXPECT_EQ(watchdog_secs.load(), 0u);
    EXPECT_EQ(sock.load(), -1);
}

TEST_F(Net, ACancelEndsABlockedRecv)
{
    Peer peer({standin::hold(5000)}); // closes after 5 s if the cancel is lost
    open_to_peer();
    int s = sock.load();
    open_test_log(0);
    // Fires 2 s before the peer's own close at 5 s, so that a read ended by that close is not
    // taken for one that was cancelled.
    Guard g(3000);
    std::thread t = cancel_when_armed();
    EXPECT_EQ(sogetc(), -1);
    t.join();
    EXPECT_FALSE(g.fired()) << "the cancel was lost";
    EXPECT_EQ(records(), std::vector<std::string>{
                             with_sock("*** ERROR 10004 in sogetc() reading socket {S}.", s)});
    EXPECT_EQ(watchdog_secs.load(), 0u);
    EXPECT_EQ(sock.load(), -1);
}

// ---- the watchdog with the real Monitor Thread ---------------------------

TEST_F(Net, WatchdogCancelsASilentPeerAfterThirtySeconds)
{
    Peer peer({standin::hold(45000)}); // sends nothing, closes at the latest after 50 s
    open_test_log(1);
    ASSERT_EQ(connect_socket("peer.test", 0), 1);
    int s = sock.load();
    // Started before the Monitor Thread, so that none of its ticks is missed.
    capture_console();
    int c;
    {
        // Ten seconds more than the watchdog's thirty. When it fires it only marks the failure;
        // the peer's close ends the read.
        Guard g(40000);
        Monitor m;
        c = sogetc();
        m.stop();
        EXPECT_FALSE(g.fired()) << "the cancel was lost";
    }
    std::string console = console_text();
    EXPECT_EQ(c, -1);
    EXPECT_EQ(sock.load(), -1);
    EXPECT_FALSE(fd_open(s));

    std::vector<std::string> recs = records();
    std::vector<std::string> expected = {
        "Attempting to connect with \"peer.test\" using port 0.",
        "Host name \"peer.test\" translated to \"127.0.0.1\".",
        with_sock("Socket number {S} allocated.", s),
        "Connected to \"peer.test\" port 80.",
    };
    // From 29 to 0 makes thirty records. With the four of the connect and the two checked at the
    // end, the log holds 36.
    for (int n = 29; n >= 0; n--)
        expected.push_back(with_sock(std::to_string(n) + " seconds remaining for socket {S}.", s));
    // Has to stop the test when it fails, because the ranges below are cut from recs by these
    // sizes.
    ASSERT_EQ(recs.size(), expected.size() + 2);
    EXPECT_EQ(std::vector<std::string>(recs.begin(), recs.begin() + expected.size()), expected);
    // The time-out and the failed read come from two threads, in either order.
    std::vector<std::string> last(recs.end() - 2, recs.end());
    std::sort(last.begin(), last.end());
    std::vector<std::string> both = {
        with_sock("*** ERROR - Timed out operation on socket {S}.", s),
        with_sock("*** ERROR 10004 in sogetc() reading socket {S}.", s)};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(last, both);

    // Thirty countdown steps take at least twenty-nine sleeps, each followed
    // by its tick.
    int ticks = 0;
    size_t at = 0;
    while ((at = console.find("Tick\n", at)) != std::string::npos) {
        ticks++;
        at += 5;
    }
    EXPECT_GE(ticks, 29);
}

TEST_F(Net, WatchdogCancelsAConnectThatIsNeverAnswered)
{
    FullListener full(8080);
    Guard g(40000, [&full] { full.release(); });
    open_test_log(0);
    int s = next_fd();
    int rc;
    {
        Monitor m;
        rc = connect_socket("127.0.0.1", 8080);
        m.stop();
    }
    EXPECT_FALSE(g.fired()) << "the cancel was lost";
    EXPECT_EQ(rc, 0);
    std::vector<std::string> recs = records();
    // At VERBOSE 0 the countdown leaves no records, so these two are the whole log. They come from
    // two threads, hence the sorting on both sides.
    std::sort(recs.begin(), recs.end());
    std::vector<std::string> both = {
        with_sock("*** ERROR - Timed out operation on socket {S}.", s),
        "*** ERROR 10004 in connect_socket() connecting to \"127.0.0.1\" using port 8080."};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(recs, both);
    EXPECT_EQ(sock.load(), -1);
    EXPECT_FALSE(fd_open(s));
}

TEST_F(Net, WatchdogCountdownStartsAgainForEachCall)
{
    Peer peer({standin::pause(3000), standin::send("first\n"), standin::pause(5000),
               standin::send("second\n"), standin::close()});
    open_to_peer();
    int s = sock.load();
    open_test_log(1);
    char buf[2048];
    std::vector<int> first, idle, second;
    {
        Monitor m;
        EXPECT_EQ(sogets(buf, sizeof buf), 6);
        first = countdown(records(), s);
        plat::DosSleep(2000); // nothing armed
        idle = countdown(records(), s);
        // The peer's pause of 5 s began when it sent the first line, and 2 s of it have gone by in
        // the sleep. This call therefore waits about three seconds too, and the same check fits
        // both.
        EXPECT_EQ(sogets(buf, sizeof buf), 7);
        second = countdown(records(), s);
        m.stop();
    }
    // A reply after about three seconds sees two or three steps, 29, 28 and
    // perhaps 27; a busy machine may fit in one more.
    auto check = [](const std::vector<int> &v) {
        ASSERT_GE(v.size(), 2u);
        ASSERT_LE(v.size(), 4u);
        for (size_t i = 0; i < v.size(); i++)
            EXPECT_EQ(v[i], 29 - static_cast<int>(i));
    };
    {
        SCOPED_TRACE("first call");
        check(first);
    }
    EXPECT_EQ(idle, first) << "the countdown went on after the call returned";
    {
        SCOPED_TRACE("second call");
        // The log is not reopened between the calls, so second begins with the values of the first
        // call. This makes sure that something follows them before the range is cut there.
        ASSERT_GT(second.size(), first.size());
        check(std::vector<int>(second.begin() + first.size(), second.end()));
    }
}

// ---- soputs ---------------------------------------------------------------

TEST_F(Net, SoputsRecordsAndDumpsEachText)
{
    // 12 + 80 + 2 = 94 bytes. The record keeps the first 70, the name and 58 of the letters, while
    // the dump and the peer get them all.
    const std::string header = "User-Agent: " + std::string(80, 'u') + "\r\n";
    Peer peer(standin::Script{});
    ASSERT_EQ(connect_socket("peer.test", 0), 1);
    open_test_log(2);
    EXPECT_EQ(soputs("", 0), 1);
    EXPECT_EQ(soputs(header.c_str(), 0), 1);
    EXPECT_EQ(soputs("\r\n", 0), 1);
    close_connection();
    // The peer's thread collects the request, so it is joined before the request is read. The
    // connection is closed first, which lets that thread finish.
    peer.join();
    EXPECT_EQ(peer.request(), header + "\r\n");
    EXPECT_EQ(unstamped_log(), "CHDR> \n" + dump_of("") +                                     //
                                   "CHDR> " + header.substr(0, 70) + "\n" + dump_of(header) + //
                                   "CHDR> \n" + dump_of("\r\n"));
}

TEST_F(Net, SoputsMasksThePasswordAsItStandsInTheTarget)
{
    struct Case {
        const char *name;
        const char *password;
        std::string line;
        std::string shown;
    };
    const Case cases[] = {
        {"plain", "secret", "GET /dns?username=u&password=secret&hostname=h HTTP/1.0\r\n",
         "GET /dns?username=u&password=********&hostname=h HTTP/1.0\r\n"},
        {"a space", "a b", "GET /dns?username=u&password=a%20b&hostname=h HTTP/1.0\r\n",
         "GET /dns?username=u&password=********&hostname=h HTTP/1.0\r\n"},
        {"an ampersand and an equals sign", "p&q=1",
         "GET /dns?username=u&password=p%26q%3D1&hostname=h HTTP/1.0\r\n",
         "GET /dns?username=u&password=********&hostname=h HTTP/1.0\r\n"},
        {"last in the target", "x y", "GET /dns?username=u&password=x%20y HTTP/1.0\r\n",
         "GET /dns?username=u&password=******** HTTP/1.0\r\n"},
        {"longer than eight", "0123456789ABCDEFGHIJ",
         "GET /dns?password=0123456789ABCDEFGHIJ&hostname=h HTTP/1.0\r\n",
         "GET /dns?password=********&hostname=h HTTP/1.0\r\n"},
        {"shorter than eight", "pw", "GET /dns?password=pw&hostname=h HTTP/1.0\r\n",
         "GET /dns?password=********&hostname=h HTTP/1.0\r\n"},
        {"another value is left alone", "secret",
         "GET /dns?username=u&password=public&hostname=h HTTP/1.0\r\n",
         "GET /dns?username=u&password=public&hostname=h HTTP/1.0\r\n"},
        {"no password", "", "GET /dns?username=u&hostname=h HTTP/1.0\r\n",
         "GET /dns?username=u&hostname=h HTTP/1.0\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        copy_text(settings.password, sizeof settings.password, c.password);
        Peer peer(standin::Script{});
        ASSERT_EQ(connect_socket("peer.test", 0), 1);
        open_test_log(2);
        // With 1 as its second argument soputs records the text under CREQ> and masks the value of
        // the password key; the calls with 0 record under CHDR>. The dump is made from the masked
        // text too, as the expected log below shows.
        EXPECT_EQ(soputs(c.line.c_str(), 1), 1);
        EXPECT_EQ(soputs("\r\n", 0), 1);
        close_connection();
        peer.join();
        EXPECT_EQ(peer.request(), c.line + "\r\n") << "the bytes sent must be unchanged";
        // Takes off the "\r\n", which the record does not keep. The longest of these lines has 57
        // bytes left, so the cut at 70 does not come into play.
        std::string record = "CREQ> " + c.shown.substr(0, c.shown.size() - 2) + "\n";
        EXPECT_EQ(unstamped_log(), record + dump_of(c.shown) + "CHDR> \n" + dump_of("\r\n"));
    }
}

TEST_F(Net, SoputsSendsALongTextInParts)
{
    std::string text;
    // Running numbers instead of one repeated letter, so that a part lost, sent twice or out of
    // order changes the text and is noticed.
    for (int i = 0; text.size() < 300000; i++)
        text += std::to_string(i) + ",";
    text += "\r\n";
    SlowPeer peer(8080, 300, false);
    ASSERT_EQ(connect_socket("127.0.0.1", 8080), 1);
    int small = 4096;
    ASSERT_EQ(::setsockopt(sock.load(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    open_test_log(1);
    EXPECT_EQ(soputs(text.c_str(), 0), 1);
    EXPECT_EQ(watchdog_secs.load(), 0u);
    close_connection();
    peer.join();
    // Compared inside EXPECT_TRUE, so that a failure prints the two sizes and not 300000 bytes
    // twice.
    EXPECT_TRUE(peer.received() == text)
        << "received " << peer.received().size() << " of " << text.size() << " bytes";
    // One text gives one record, however many sends it took.
    EXPECT_EQ(records(), std::vector<std::string>{"CHDR> " + text.substr(0, 70)});
}

TEST_F(Net, SoputsFailingPartWayGivesTheBytesNotYetSent)
{
    const std::string text(1 << 20, 'r');
    SlowPeer peer(8080, 300, true);
    ASSERT_EQ(connect_socket("127.0.0.1", 8080), 1);
    int s = sock.load();
    int small = 4096;
    ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    open_test_log(2);
    EXPECT_EQ(soputs(text.c_str(), 0), 0);
    std::vector<std::string> recs = records();
    ASSERT_EQ(recs.size(), 1u);
    int err = 0, unsent = 0, named = 0, used = 0;
    ASSERT_EQ(std::sscanf(recs[0].c_str(),
                          "*** ERROR %d in soputs() sending %d bytes to socket %d.%n", &err,
                          &unsent, &named, &used),
              3)
        << recs[0];
    EXPECT_EQ(used, static_cast<int>(recs[0].size()));
    // Either number is right: 10054 when the send meets the reset itself, 10032 when it meets a
    // connection already closed by it.
    EXPECT_TRUE(err == 10054 || err == 10032) << err;
    EXPECT_GT(unsent, 0);
    EXPECT_LT(unsent, static_cast<int>(text.size()));
    EXPECT_EQ(named, s);
    EXPECT_EQ(sock.load(), -1);
    EXPECT_FALSE(fd_open(s));
    // The text is recorded only once it has been sent whole. After a failure the error record
    // stands alone.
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
    // 10032, not 10054, because the error of the reset was taken off the socket above. The 5 is
    // the whole length of "abc\r\n": nothing was sent.
    EXPECT_EQ(unstamped_log(),
              with_sock("*** ERROR 10032 in soputs() sending 5 bytes to socket {S}.\n", s));
    EXPECT_EQ(sock.load(), -1);
    EXPECT_FALSE(fd_open(s));
}

// ---- sogetc and sogets ----------------------------------------------------

TEST_F(Net, SogetcEndingsCloseTheConnection)
{
    struct Case {
        const char *name;
        standin::Script script;
        bool cancel;
        int verbose;
        // The byte 0xFF has to come back as 255. Returned as a signed char it would be -1, which
        // is how sogetc reports the end.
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
         {"Zero bytes received in sogetc()."}},
        {"orderly close, VERBOSE 0", {standin::send("a\xFF"), standin::close()}, false, 0,
         {'a', 255}, {}},
        {"reset", {standin::reset()}, false, 1, {}, {"Connection closed by server."}},
        {"reset, VERBOSE 0", {standin::reset()}, false, 0, {}, {}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.script);
        open_to_peer();
        int s = sock.load();
        open_test_log(c.verbose);
        // Made before the read starts; the first sogetc takes it and fails.
        if (c.cancel)
            plat::so_cancel(s);
        std::vector<int> got;
        // The limit of 10 keeps a sogetc that did not report the end from looping for ever.
        for (int b; got.size() < 10 && (b = sogetc()) != -1;)
            got.push_back(b);
        EXPECT_EQ(got, c.bytes);
        EXPECT_EQ(sock.load(), -1);
        EXPECT_FALSE(fd_open(s));
        std::vector<std::string> expected;
        for (const std::string &r : c.records)
            expected.push_back(with_sock(r, s));
        EXPECT_EQ(records(), expected);
        // Ended for good: nothing more is read or logged.
        char buf[16];
        EXPECT_EQ(sogetc(), -1);
        EXPECT_EQ(sogets(buf, sizeof buf), -1);
        EXPECT_EQ(records(), expected);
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
    // The length is given because the literal holds a NUL, at which the string would otherwise
    // stop after one byte. sogets must hand on the NUL and the 0xFF like other bytes, so its
    // result is the only sure length of a line.
    line(std::string("\xFF\0z\n", 4));
    // Full buffers without a line feed; the byte that follows stays for the
    // next call, even when it is the line feed.
    line(std::string(2047, 'a'));
    line("rest\n");
    line(std::string(2047, 'b'));
    line("\n");
    line("abc"); // the server closes after it

    Peer peer({standin::send(stream), standin::close()});
    open_to_peer();
    open_test_log(1);
    char buf[2048];
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE("line " + std::to_string(i));
        std::memset(buf, '#', sizeof buf);
        int n = sogets(buf, sizeof buf);
        // Has to stop the test when it fails: n is used as a length next, and -1 would become a
        // huge one.
        ASSERT_EQ(n, static_cast<int>(lines[i].size()));
        EXPECT_EQ(std::string(buf, n), lines[i]);
        EXPECT_TRUE(std::all_of(buf + n, buf + sizeof buf, [](char b) { return b == 0; }))
            << "the buffer is not cleared after the line";
    }
    // The end of the stream was met while "abc" was being read. Those three bytes were still
    // handed out as a line; the next call gives -1 and adds no second record.
    EXPECT_EQ(records(), std::vector<std::string>{"Zero bytes received in sogetc()."});
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(sogets(buf, sizeof buf), -1);
    EXPECT_TRUE(std::all_of(buf, buf + sizeof buf, [](char b) { return b == 0; }));
    EXPECT_EQ(records(), std::vector<std::string>{"Zero bytes received in sogetc()."});
}

TEST_F(Net, SogetsAtTheEndOfTheStream)
{
    char buf[2048];
    {
        SCOPED_TRACE("no connection");
        open_test_log(2);
        std::memset(buf, '#', sizeof buf);
        // Without a connection sogets fails quietly: it clears the buffer and writes nothing, even
        // at VERBOSE 2.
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
        EXPECT_EQ(records(), std::vector<std::string>{"Zero bytes received in sogetc()."});
    }
    {
        SCOPED_TRACE("closed after a whole line");
        Peer peer({standin::send("one\r\n"), standin::close()});
        open_to_peer();
        open_test_log(1);
        EXPECT_EQ(sogets(buf, sizeof buf), 5);
        EXPECT_STREQ(buf, "one\r\n");
        // The close is met only by this call. The first one stopped at its line feed, so a whole
        // line is returned without an end being reported.
        EXPECT_EQ(sogets(buf, sizeof buf), -1);
        EXPECT_EQ(records(), std::vector<std::string>{"Zero bytes received in sogetc()."});
    }
}

// ---- make_log_copy --------------------------------------------------------

TEST(MakeLogCopy, TrimsThenCutsToSeventyBytes)
{
    const std::string a70(70, 'a');
    // The cases fix the order: first the end is trimmed, then the copy is cut to 70. For 68
    // letters, "\r\n" and ten more letters there is nothing to trim, and the cut leaves 68 + 2
    // bytes; cutting first would lose the "\r\n". Tabs, carriage returns and line feeds go from
    // the end, while a space, 0x7F and bytes from 0x80 up stay.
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
        // Prints the bytes that do not show as escapes, so that cases differing only in these can
        // be told apart.
        SCOPED_TRACE(testing::PrintToString(c.text));
        char copy[256];
        std::memset(copy, '#', sizeof copy);
        // The result must be the address of the buffer passed in, so that a call can stand
        // directly as an argument.
        EXPECT_EQ(make_log_copy(c.text.c_str(), copy), copy);
        EXPECT_EQ(std::string(copy), c.copy);
    }
}

} // namespace

// ---- socket error numbers -------------------------------------------------

// Linux errno values come out as the BSD numbers plus 10000, so that the
// records and the connect failure table read as the agent's users know
// them; an errno without a BSD counterpart keeps its own number.
TEST(SocketErrors, BsdNumbersPlus10000)
{
    // Adding 10000 to the Linux number would not do: EAGAIN and EDEADLK are 11 and 35 on Linux and
    // the other way round in BSD, so they must give 10035 and 10011. EPIPE is 32 in both.
    // EMEDIUMTYPE, 124 on Linux, stands for the numbers without a counterpart and gives 10124.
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
