// Tests: the TLS build's velka executable, as a user runs it, in a fresh
// directory of its own, against the stand-in service speaking TLS on port 443
// of a private network where the update host resolves to 127.0.0.1. Each
// test case has a mount namespace of its own too, where the tests' authority
// is mounted over /etc/ssl/certs as the only one the system trusts.
//
// An update over TLS with each body framing; servers the agent must refuse
// (a certificate from another authority or for another name, plain HTTP on
// the TLS port) and handshakes that never finish (stalled, dripped, reset
// at each of its records): each refused with its level-0 records (the
// bound's own first, for a handshake that runs out of time), the
// connection closed and the ten-minute retry ahead, with no descriptor
// more than after a good update; and the password nowhere in the records nor
// on the wire.
#include "agent_run.h"
#include "files.h"
#include "log_reader.h"
#include "monitor.h"
#include "namespaces.h"
#include "process.h"
#include "records.h"
#include "script.h"
#include "server.h"
#include "stamp.h"

#include "log/log.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace
{

const std::string CERTS = TEST_CERTS_DIR;
const char HOST[] = "alpha.velka.example";
const std::string UPDATED = updated_record(HOST);
const std::string CONNECTED = "Connected to \"update.velka.example\" port 443.";
// Both ends are OpenSSL 3 with its default suites.
const char SECURED[] = "Session secured with TLSv1.3, cipher TLS_AES_256_GCM_SHA384.";

// The stand-in behind a relay listens here; the relay, as the update host,
// on 443.
const int BEHIND_PORT = 8443;

const int READY_BOUND_MS = 10000;
const int RUN_BOUND_MS = 15000;
const int STOP_BOUND_MS = 2000;

std::string ini(const std::string &password, int verbose, int period)
{
    return "USERNAME: alice\nPASSWORD: " + password + "\nHOSTNAME: " + HOST +
           "\nPERIOD: " + std::to_string(period) + "\nVERBOSE: " + std::to_string(verbose) + "\n";
}

// The records of a log with every socket number made "N": the number
// depends on the descriptors the process happens to hold.
std::string without_socket(std::string r)
{
    for (size_t at = r.find("socket "); at != std::string::npos; at = r.find("socket ", at + 1)) {
        size_t digits = at + 7;
        size_t end = r.find_first_not_of("0123456789", digits);
        if (end == std::string::npos)
            end = r.size();
        if (end > digits)
            r.replace(digits, end - digits, "N");
    }
    return r;
}

std::vector<std::string> records_without_socket(const std::string &log)
{
    std::vector<std::string> recs = records_of(log);
    for (std::string &r : recs)
        r = without_socket(r);
    return recs;
}

int ticks(const std::string &console)
{
    std::vector<std::string> lines = split_lines(console);
    return static_cast<int>(std::count(lines.begin(), lines.end(), "Tick"));
}

// Waits until the log holds every one of records (socket numbers as "N")
// or the agent has ended.
bool wait_records(AgentRun &run, const std::vector<std::string> &records, int bound_ms)
{
    auto all_in = [&] {
        std::vector<std::string> recs = records_without_socket(run.log());
        return std::all_of(records.begin(), records.end(), [&](const std::string &r) {
            return std::find(recs.begin(), recs.end(), r) != recs.end();
        });
    };
    wait_until([&] { return all_in() || reap(&run.agent(), 0); }, bound_ms);
    return all_in();
}

// Waits until the Monitor Thread has ticked twice more: the agent sleeps.
bool wait_asleep(const AgentRun &run)
{
    int before = ticks(run.console());
    return wait_until([&] { return ticks(run.console()) >= before + 2; }, READY_BOUND_MS);
}

// The agent's open descriptors, each as "N -> target", with the run's
// directories made DIR and OUT and the inode of a socket or pipe left out,
// so two runs compare.
std::vector<std::string> descriptors(const AgentRun &run)
{
    std::vector<std::string> fds;
    std::error_code ec;
    std::string proc = "/proc/" + std::to_string(run.pid()) + "/fd";
    for (const auto &e : std::filesystem::directory_iterator(proc, ec)) {
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (ec)
            continue;
        size_t inode = target.find(":[");
        if (inode != std::string::npos && target.back() == ']')
            target.erase(inode);
        if (target.rfind(run.dir(), 0) == 0)
            target = "DIR" + target.substr(run.dir().size());
        if (target.rfind(run.out(), 0) == 0)
            target = "OUT" + target.substr(run.out().size());
        fds.push_back(e.path().filename().string() + " -> " + target);
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Stops the sleeping agent as a service manager would.
void stop(AgentRun &run)
{
    ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return reap(&run.agent(), 0); }, STOP_BOUND_MS));
}

// Every test: the tests' authority is the only one the system trusts, and
// nothing the agent sends can leave the machine.
class Tls : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(only_loopback()) << "run inside tests/netns-run: other networks are reachable";
        // Killed before its TearDown, a test must not leave the system
        // trusting the tests' authority.
        ASSERT_TRUE(own_mount_namespace()) << "run inside tests/netns-run: not a private mount namespace";
        ASSERT_EQ(mount((CERTS + "/trusted").c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr),
                  0)
            << "cannot mount the tests' authority over /etc/ssl/certs: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override
    {
        if (mounted_)
            umount2("/etc/ssl/certs", MNT_DETACH);
    }

  private:
    bool mounted_ = false;
};

// The descriptors of an agent asleep after a good update over TLS.
std::vector<std::string> descriptors_after_success()
{
    AgentRun run;
    EXPECT_TRUE(run.made());
    EXPECT_TRUE(run.serve({"--tls", CERTS + "/server.pem", CERTS + "/server.key", "--count", "1"}))
        << run.standin_errors();
    run.ini(ini("s3cret", 0, 1));
    run.start();
    EXPECT_TRUE(wait_records(run, {UPDATED}, RUN_BOUND_MS)) << run.log();
    EXPECT_TRUE(wait_asleep(run));
    std::vector<std::string> fds = descriptors(run);
    stop(run);
    return fds;
}

// ---- an update over TLS ------------------------------------------------------

class TlsUpdate : public Tls, public testing::WithParamInterface<const char *>
{
};

// With each framing the update succeeds over TLS: the session's record
// right after the connect record, the update's, a normal end; and the
// stand-in got the request whole.
TEST_P(TlsUpdate, UpdatesOverTls)
{
    AgentRun run;
    ASSERT_TRUE(run.made());
    ASSERT_TRUE(run.serve({"--tls", CERTS + "/server.pem", CERTS + "/server.key", "--count", "1",
                           "--framing", GetParam()}))
        << run.standin_errors();
    run.ini(ini("s3cret", 1, 0));
    run.start();
    ASSERT_TRUE(wait_until([&] { return reap(&run.agent(), 0); }, RUN_BOUND_MS)) << run.log();
    EXPECT_TRUE(exited_with(run.agent(), 0)) << run.log();

    // A read of the handshake may wait long enough for the Monitor
    // Thread's countdown to show between the two records.
    std::vector<std::string> recs = records_of(run.log());
    std::erase_if(recs, [](const std::string &r) {
        int n;
        return is_countdown(r, &n);
    });
    auto connected = std::find(recs.begin(), recs.end(), CONNECTED);
    ASSERT_NE(connected, recs.end()) << run.log();
    ASSERT_NE(connected + 1, recs.end());
    EXPECT_EQ(*(connected + 1), SECURED);
    EXPECT_TRUE(has_record(recs, UPDATED)) << run.log();
    EXPECT_EQ(recs.back(), NORMAL_END);
    for (const std::string &r : recs)
        EXPECT_NE(r.rfind("*** ", 0), 0u) << r;
    EXPECT_EQ(run.errors(), "");
    ASSERT_TRUE(wait_until([&] { return !run.requests().empty(); }, READY_BOUND_MS));
    std::string request = run.requests();
    EXPECT_EQ(request.substr(0, request.find("\r\n")),
              "GET /dns?username=alice&password=s3cret&hostname=alpha.velka.example HTTP/1.0");
    EXPECT_TRUE(request.ends_with("\r\n\r\n")) << request;
}

INSTANTIATE_TEST_SUITE_P(Agent, TlsUpdate, testing::Values("close", "length", "chunked"));

// ---- refused servers and handshakes that never finish --------------------------

// A TCP relay on 127.0.0.1:443 between the agent and a server behind it,
// for one connection, which it passes on, stalls, drips or resets. It
// notes when the agent closes its end.
enum class Relaying {
    Pass,     // both ways at once
    Stall,    // takes the agent's bytes and passes nothing on: no server
    Drip,     // the server's bytes one at a time, ms apart
    Reset,    // both ways, then resets both ends after k whole TLS records one way
              // (k = 0: as the first bytes come that way, passing none of them)
    Close,    // as Reset, but closes both ends, in order
    Tamper,   // both ways, with the last byte of the k-th record to the agent
              // changed
    Withhold, // both ways, but the server's alerts are dropped: in TLS 1.3 an
              // alert is a record of 19 bytes (the alert's 2, its inner type
              // byte and a 16-byte tag), and the only one a good session
              // sends is the close notice; so the agent sees the close alone
};

enum class Way { ToServer, ToAgent };

struct Plan {
    Relaying how = Relaying::Pass;
    Way way = Way::ToAgent;
    int k = 0;  // records before the reset
    int ms = 0; // between dripped bytes
};

// Counts whole TLS records in a stream: a five-byte header whose last two
// bytes give the length of what follows.
struct RecordCounter {
    unsigned char header[5] = {};
    int have = 0;
    size_t left = 0;
    int whole = 0;
    // Takes one byte; true when it ends a record.
    bool take(unsigned char c)
    {
        if (have < 5) {
            header[have++] = c;
            if (have < 5)
                return false;
            left = static_cast<size_t>(header[3]) << 8 | header[4];
        } else {
            left--;
        }
        if (left > 0)
            return false;
        have = 0;
        whole++;
        return true;
    }
};

void reset_close(int fd)
{
    linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

class Relay
{
  public:
    Relay(Plan plan, int server_port) : plan_(plan), server_port_(server_port)
    {
        listener_ = standin::listen_on(443);
        if (listener_ >= 0)
            thread_ = std::thread([this] { run(); });
    }
    ~Relay()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
    }
    bool listening() const { return listener_ >= 0; }
    // The agent's end of the connection closed (or reset), not the relay's.
    bool agent_closed() const { return agent_closed_; }
    // The relay reset or closed the connection as planned.
    bool cut() const { return cut_; }
    // An alert of the server's was dropped.
    bool withheld() const { return withheld_; }

  private:
    void run()
    {
        pollfd l = {listener_, POLLIN, 0};
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop_ && poll(&l, 1, 100) == 0)
            if (std::chrono::steady_clock::now() > until)
                return;
        if (stop_)
            return;
        int agent = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (agent < 0)
            return;
        int server = -1;
        if (plan_.how != Relaying::Stall && (server = connect_to(server_port_)) < 0) {
            close(agent);
            return;
        }
        relay(agent, server);
    }

    // Passes as much of n bytes as the plan lets through to fd; false once
    // it has reset both ends.
    bool pass(Way way, const char *p, size_t n, int to, int agent, int server)
    {
        size_t upto = n;
        bool reset = false;
        if (plan_.how == Relaying::Tamper && way == Way::ToAgent) {
            std::string changed(p, n);
            for (size_t i = 0; i < n; i++)
                if (to_agent_.take(static_cast<unsigned char>(p[i])) && to_agent_.whole == plan_.k)
                    changed[i] ^= 1;
            send(to, changed.data(), n, MSG_NOSIGNAL);
            return true;
        }
        if ((plan_.how == Relaying::Reset || plan_.how == Relaying::Close) && plan_.way == way) {
            RecordCounter &c = way == Way::ToAgent ? to_agent_ : to_server_;
            reset = plan_.k == 0;
            upto = reset ? 0 : n;
            for (size_t i = 0; i < n && !reset; i++)
                if (c.take(static_cast<unsigned char>(p[i])) && c.whole == plan_.k) {
                    upto = i + 1;
                    reset = true;
                    break;
                }
        }
        if (upto > 0)
            send(to, p, upto, MSG_NOSIGNAL);
        if (!reset)
            return true;
        if (plan_.how == Relaying::Close) {
            close(agent);
            close(server);
        } else {
            reset_close(agent);
            reset_close(server);
        }
        cut_ = true;
        return false;
    }

    void relay(int agent, int server)
    {
        std::string dripping;
        std::string coming; // the part of the server's next record in
        bool server_done = server < 0;
        auto next_drip = std::chrono::steady_clock::now();
        char buf[16384];
        while (!stop_) {
            if (plan_.how == Relaying::Drip && !dripping.empty() &&
                std::chrono::steady_clock::now() >= next_drip) {
                send(agent, dripping.data(), 1, MSG_NOSIGNAL);
                dripping.erase(0, 1);
                next_drip = std::chrono::steady_clock::now() + std::chrono::milliseconds(plan_.ms);
            }
            if (server_done && dripping.empty() && server >= 0) {
                // The server has said all: so has the relay.
                shutdown(agent, SHUT_WR);
                close(server);
                server = -1;
            }
            pollfd p[2] = {{agent, POLLIN, 0}, {server, POLLIN, 0}};
            if (server_done)
                p[1].fd = -1;
            if (poll(p, 2, 100) <= 0)
                continue;
            if (p[0].revents != 0) {
                ssize_t n = recv(agent, buf, sizeof buf, 0);
                if (n <= 0) {
                    agent_closed_ = true;
                    break;
                }
                if (server >= 0 &&
                    !pass(Way::ToServer, buf, static_cast<size_t>(n), server, agent, server))
                    return;
            }
            if (p[1].revents != 0) {
                ssize_t n = recv(server, buf, sizeof buf, 0);
                if (n <= 0) {
                    server_done = true;
                } else if (plan_.how == Relaying::Withhold) {
                    // Whole records only, each as it is whole.
                    for (ssize_t i = 0; i < n; i++) {
                        coming += buf[i];
                        if (!to_agent_.take(static_cast<unsigned char>(buf[i])))
                            continue;
                        if (coming.size() == 5 + 19)
                            withheld_ = true;
                        else
                            send(agent, coming.data(), coming.size(), MSG_NOSIGNAL);
                        coming.clear();
                    }
                } else if (plan_.how == Relaying::Drip) {
                    dripping.append(buf, static_cast<size_t>(n));
                } else if (!pass(Way::ToAgent, buf, static_cast<size_t>(n), agent, agent, server)) {
                    return;
                }
            }
        }
        close(agent);
        if (server >= 0)
            close(server);
    }

    Plan plan_;
    int server_port_;
    int listener_ = -1;
    RecordCounter to_agent_;
    RecordCounter to_server_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> agent_closed_{false};
    std::atomic<bool> cut_{false};
    std::atomic<bool> withheld_{false};
    std::thread thread_;
};

struct Refusal {
    const char *name;
    // The server behind the relay: the stand-in's arguments; none when empty.
    std::vector<std::string> server;
    Plan plan;
    // The records of the refused exchange, socket numbers as "N".
    std::vector<std::string> records;
    // How long the refusal may take.
    int bound_ms;
    // The watchdog cancels the call before it writes its record, so the
    // main thread's record may come first.
    bool either_order = false;
    // When not 0: the seconds after the start at which a bound ends the
    // handshake with the first of the records.
    int cut_at_s = 0;
};

void PrintTo(const Refusal &c, std::ostream *os)
{
    *os << c.name;
}

class TlsRefusal : public Tls, public testing::WithParamInterface<Refusal>
{
};

// The exchange ends with its level-0 records and nothing else: no update,
// no stop; the agent has closed the connection (the relay sees its end)
// and sleeps towards its ten-minute retry with the descriptors of an agent
// asleep after a good update; a stop signal then ends it.
TEST_P(TlsRefusal, RefusedAndRetriedLater)
{
    const Refusal &c = GetParam();
    std::vector<std::string> good = descriptors_after_success();
    ASSERT_FALSE(good.empty());

    AgentRun run;
    ASSERT_TRUE(run.made());
    if (!c.server.empty()) {
        std::vector<std::string> args = {"--port", std::to_string(BEHIND_PORT)};
        args.insert(args.end(), c.server.begin(), c.server.end());
        ASSERT_TRUE(run.serve(args)) << run.standin_errors();
    }
    Relay relay(c.plan, BEHIND_PORT);
    ASSERT_TRUE(relay.listening());
    run.ini(ini("s3cret", 0, 0));
    run.start();

    ASSERT_TRUE(wait_records(run, c.records, c.bound_ms)) << run.log();
    ASSERT_FALSE(reap(&run.agent(), 0)) << run.log();
    if (c.plan.how == Relaying::Reset || c.plan.how == Relaying::Close)
        EXPECT_TRUE(relay.cut());
    else
        EXPECT_TRUE(wait_until([&] { return relay.agent_closed(); }, READY_BOUND_MS))
            << "the agent left the connection open";

    ASSERT_TRUE(wait_asleep(run));
    std::string log = run.log();
    EXPECT_EQ(descriptors(run), good);
    ASSERT_TRUE(wait_asleep(run));
    EXPECT_EQ(run.log(), log) << "the agent did not sleep";

    stop(run);
    EXPECT_TRUE(exited_with(run.agent(), 8));
    EXPECT_EQ(run.errors(), "");
    std::vector<std::string> recs = records_without_socket(run.log());
    std::vector<std::string> expected = {BANNER};
    expected.insert(expected.end(), c.records.begin(), c.records.end());
    expected.insert(expected.end(), {CTRL_C_TYPED, PROGRAM_SHUTDOWN});
    if (c.cut_at_s != 0) {
        // Socket numbers as "N", as the rows give them.
        time_t at = stamp_of(without_socket(run.log()), c.records.front());
        ASSERT_NE(at, -1);
        // Stamps are whole seconds, and the start takes a moment; never
        // early, and not long after (the Monitor Thread's seconds drift a
        // little on a loaded machine).
        EXPECT_GE(at - run.started(), c.cut_at_s - 1);
        EXPECT_LE(at - run.started(), c.cut_at_s + 10);
    }
    if (c.either_order && recs != expected && recs.size() == expected.size()) {
        std::sort(recs.begin() + 1, recs.end() - 2);
        std::sort(expected.begin() + 1, expected.end() - 2);
    }
    EXPECT_EQ(recs, expected);
}

std::string refused(const std::string &why)
{
    return "*** ERROR in tls_connect() - " + why + ".";
}

std::vector<std::string> tls_server(const char *name)
{
    return {"--tls", CERTS + "/" + name + ".pem", CERTS + "/" + name + ".key"};
}

const std::string CANCELLED = refused("socket error 10004 in the handshake");
const std::string RESET_IN_HANDSHAKE = refused("connection reset by the server in the handshake");
const char TIMED_OUT[] = "*** ERROR - Timed out operation on socket N.";

Refusal reset_after(const char *name, Way way, int k)
{
    return {name,
            tls_server("server"),
            {Relaying::Reset, way, k, 0},
            {RESET_IN_HANDSHAKE},
            RUN_BOUND_MS};
}

// TLS 1.3 as both ends speak it: the agent's hello, then the server's
// flight of six records (its hello, the cipher change record kept for old
// middleboxes, then its encrypted extensions, certificate, certificate verify and
// finished); the agent's handshake ends when it has sent its own finished
// in answer. A reset after any of these records lands in the handshake;
// after the agent's finished the reset is the request's, whose send may
// or may not fail before the reset is in.
INSTANTIATE_TEST_SUITE_P(
    Agent, TlsRefusal,
    testing::Values(
        Refusal{"Untrusted",
                tls_server("untrusted"),
                {},
                {refused("certificate not accepted: unable to get local issuer certificate")},
                RUN_BOUND_MS},
        Refusal{"OtherName",
                tls_server("other-name"),
                {},
                {refused("certificate not accepted: hostname mismatch")},
                RUN_BOUND_MS},
        // The plain stand-in answers once the hello has waited five seconds
        // for an empty line.
        Refusal{
            "PlainHttp", {"--result", "1"}, {}, {refused("wrong version number")}, RUN_BOUND_MS},
        // Nothing comes back: the real 30-second watchdog (30 and 120 here
        // are literals, so that a change of either bound fails).
        Refusal{"Stall", {}, {Relaying::Stall}, {TIMED_OUT, CANCELLED}, 45000, true, 30},
        // A byte a second: every read well inside the watchdog, the
        // handshake never done; the real 120-second bound.
        Refusal{"Drip",
                tls_server("server"),
                {Relaying::Drip, Way::ToAgent, 0, 1000},
                {TOO_SLOW, CANCELLED},
                140000,
                false,
                120},
        // Reset as the hello comes in, none of it passed on. (A reset at
        // once may come while the agent's connect is still returning, a
        // failed connect rather than a handshake.)
        reset_after("ResetOnAgentHello", Way::ToServer, 0),
        reset_after("ResetAfterAgentHello", Way::ToServer, 1),
        reset_after("ResetAfterServerHello", Way::ToAgent, 1),
        reset_after("ResetAfterCipherChange", Way::ToAgent, 2),
        reset_after("ResetAfterEncryptedExtensions", Way::ToAgent, 3),
        reset_after("ResetAfterCertificate", Way::ToAgent, 4),
        reset_after("ResetAfterCertificateVerify", Way::ToAgent, 5),
        reset_after("ResetAfterServerFinished", Way::ToAgent, 6),
        // A close in the handshake is no end of a reply.
        Refusal{"ClosedAfterServerHello",
                tls_server("server"),
                {Relaying::Close, Way::ToAgent, 1, 0},
                {refused("connection closed by the server in the handshake")},
                RUN_BOUND_MS},
        // The first record after the server's finished, changed on the way:
        // refused as the session's failure, never read.
        Refusal{"TamperedAfterHandshake",
                tls_server("server"),
                {Relaying::Tamper, Way::ToAgent, 7, 0},
                {"*** ERROR in sogetc() - decryption failed or bad record mac."},
                RUN_BOUND_MS}),
    [](const testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

const char UNEXPECTED_END[] = "*** ERROR in sogetc() - unexpected eof while reading.";
const char BAD_RECORD[] = "*** ERROR in sogetc() - decryption failed or bad record mac.";

// The error records of a log: those that begin "*** ".
std::vector<std::string> errors_of(const std::string &log)
{
    std::vector<std::string> errors;
    for (const std::string &r : records_of(log))
        if (r.rfind("*** ", 0) == 0)
            errors.push_back(r);
    return errors;
}

// Only the close notice ends a reply in order: a server may close without
// it, but so may anybody on the path who would cut the reply short. So the
// end fails the read with the library's reason; the whole line before it
// stands, as it does before a reset over plain HTTP.
TEST_F(Tls, CloseWithoutCloseNoticeIsAFailedRead)
{
    AgentRun run;
    ASSERT_TRUE(run.made());
    ASSERT_TRUE(run.serve({"--port", std::to_string(BEHIND_PORT), "--tls", CERTS + "/server.pem",
                           CERTS + "/server.key", "--count", "1", "--framing", "close"}))
        << run.standin_errors();
    Relay relay({Relaying::Withhold}, BEHIND_PORT);
    ASSERT_TRUE(relay.listening());
    run.ini(ini("s3cret", 1, 0));
    run.start();
    ASSERT_TRUE(wait_until([&] { return reap(&run.agent(), 0); }, RUN_BOUND_MS)) << run.log();
    EXPECT_TRUE(exited_with(run.agent(), 0)) << run.log();
    EXPECT_TRUE(relay.withheld());

    std::vector<std::string> recs = records_of(run.log());
    EXPECT_TRUE(has_record(recs, UPDATED)) << run.log();
    EXPECT_TRUE(has_record(recs, "SBDY> alpha.velka.example:1")) << run.log();
    EXPECT_EQ(recs.back(), NORMAL_END);
    EXPECT_EQ(errors_of(run.log()), std::vector<std::string>{UNEXPECTED_END});
}

// ---- a result line across two records ------------------------------------------

// The records that come to the agent before the reply: the server's
// handshake flight of six, then OpenSSL's two session tickets.
const int RECORDS_BEFORE_REPLY = 8;

struct SplitCase {
    const char *name;
    bool counted; // with a Content-Length; else the reply runs to the close
    Plan plan;
    std::vector<std::string> errors; // the run's level-0 records, in order
};

void PrintTo(const SplitCase &c, std::ostream *os)
{
    *os << c.name;
}

class TlsSplitLine : public Tls, public testing::WithParamInterface<SplitCase>
{
};

// The service's fatal "alpha.velka.example:10" comes in two records: the
// head and "alpha.velka.example:1" in the first, "0" and the line's end in
// the second. Whoever ends the session after the first (no close notice),
// or changes the second, may not turn the result into a success: the half
// line is logged as it came and not interpreted, the session's failure (and
// for a counted reply the cut) is recorded, and the update is retried in
// ten minutes.
TEST_P(TlsSplitLine, HalfALineIsNoResult)
{
    const SplitCase &c = GetParam();
    const std::string first = "alpha.velka.example:1";
    const std::string second = "0\r\n";
    std::string head = "HTTP/1.0 200 OK\r\n";
    if (c.counted)
        head += "Content-Length: " + std::to_string(first.size() + second.size()) + "\r\n";
    head += "\r\n";

    AgentRun run;
    ASSERT_TRUE(run.made());
    write_file(run.out_path("reply"), "send " + standin::quoted(head + first) +
                                          "\npause 300\nsend " + standin::quoted(second) +
                                          "\nclose\n");
    ASSERT_TRUE(run.serve({"--port", std::to_string(BEHIND_PORT), "--tls", CERTS + "/server.pem",
                           CERTS + "/server.key", "--count", "1", run.out_path("reply")}))
        << run.standin_errors();
    Relay relay(c.plan, BEHIND_PORT);
    ASSERT_TRUE(relay.listening());
    // PERIOD 0: only the ten-minute retry puts the agent to sleep.
    run.ini(ini("s3cret", 1, 0));
    run.start();

    ASSERT_TRUE(wait_records(run, c.errors, RUN_BOUND_MS)) << run.log();
    ASSERT_TRUE(wait_asleep(run));
    ASSERT_FALSE(reap(&run.agent(), 0)) << run.log();
    stop(run);
    EXPECT_TRUE(exited_with(run.agent(), 8));

    std::vector<std::string> recs = records_of(run.log());
    EXPECT_TRUE(has_record(recs, "SBDY> " + first)) << run.log();
    EXPECT_FALSE(has_record(recs, UPDATED)) << run.log();
    EXPECT_EQ(errors_of(run.log()), c.errors) << run.log();
    EXPECT_EQ(run.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Agent, TlsSplitLine,
    testing::Values(
        SplitCase{"UntilCloseEndedAfterTheFirst",
                  false,
                  {Relaying::Close, Way::ToAgent, RECORDS_BEFORE_REPLY + 1, 0},
                  {UNEXPECTED_END}},
        SplitCase{"UntilCloseSecondChanged",
                  false,
                  {Relaying::Tamper, Way::ToAgent, RECORDS_BEFORE_REPLY + 2, 0},
                  {BAD_RECORD}},
        SplitCase{"CountedEndedAfterTheFirst",
                  true,
                  {Relaying::Close, Way::ToAgent, RECORDS_BEFORE_REPLY + 1, 0},
                  {UNEXPECTED_END, cut_off(21, 24)}},
        SplitCase{"CountedSecondChanged",
                  true,
                  {Relaying::Tamper, Way::ToAgent, RECORDS_BEFORE_REPLY + 2, 0},
                  {BAD_RECORD, cut_off(21, 24)}}),
    [](const testing::TestParamInfo<SplitCase> &i) { return std::string(i.param.name); });

// ---- a server of an older version --------------------------------------------

// True when a socket listens on 127.0.0.1:port, as /proc/net/tcp shows it.
bool listening_on(int port)
{
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    for (const std::string &line : split_lines(read_file("/proc/net/tcp"))) {
        std::vector<std::string> fields;
        size_t at = 0;
        while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
            size_t end = line.find(' ', at);
            fields.push_back(line.substr(at, end - at));
            at = end;
        }
        if (fields.size() > 3 && fields[1] == local && fields[3] == "0A")
            return true;
    }
    return false;
}

struct OldServerCase {
    const char *name;
    // After openssl s_server's arguments for TLS 1.1 alone with the update
    // host's certificate.
    std::vector<std::string> more;
    // The one record of the refusal: any of these.
    std::vector<std::string> records;
};

void PrintTo(const OldServerCase &c, std::ostream *os)
{
    *os << c.name;
}

class TlsOldServer : public Tls, public testing::WithParamInterface<OldServerCase>
{
};

// A server that speaks TLS 1.1 at most (openssl's own s_server) is refused,
// as every version below 1.2 is, with one record that says why, and the
// update is retried in ten minutes.
TEST_P(TlsOldServer, RefusedWithItsReasonAndRetried)
{
    const OldServerCase &c = GetParam();
    AgentRun run;
    ASSERT_TRUE(run.made());
    std::vector<std::string> argv = {OPENSSL_EXE, "s_server", "-accept", "127.0.0.1:443",
                                     "-tls1_1",   "-cert",    CERTS + "/server.pem",
                                     "-key",      CERTS + "/server.key"};
    argv.insert(argv.end(), c.more.begin(), c.more.end());
    Child server = spawn(argv, run.out(), run.out_path("s_server.out"), "");
    ASSERT_GT(server.pid, 0);
    ASSERT_TRUE(wait_until([&] { return listening_on(443) || reap(&server, 0); }, READY_BOUND_MS))
        << read_file(run.out_path("s_server.out"));
    ASSERT_FALSE(reap(&server, 0)) << read_file(run.out_path("s_server.out"));
    run.ini(ini("s3cret", 0, 0));
    run.start();

    EXPECT_TRUE(wait_until([&] { return !errors_of(run.log()).empty(); }, RUN_BOUND_MS))
        << run.log();
    ASSERT_TRUE(wait_asleep(run));
    stop(run);
    end(&server);
    EXPECT_TRUE(exited_with(run.agent(), 8));
    std::vector<std::string> recs = records_of(run.log());
    ASSERT_EQ(recs.size(), 4u) << run.log();
    EXPECT_EQ(recs[0], BANNER);
    EXPECT_NE(std::find(c.records.begin(), c.records.end(), recs[1]), c.records.end()) << recs[1];
    EXPECT_EQ(std::vector<std::string>(recs.begin() + 2, recs.end()),
              (std::vector<std::string>{CTRL_C_TYPED, PROGRAM_SHUTDOWN}));
}

INSTANTIATE_TEST_SUITE_P(
    Agent, TlsOldServer,
    testing::Values(
        // Serving pages, it answers the agent's hello with an alert, and
        // the record names the version as the library does: by the
        // server's alert, or by the agent's own refusal of its answer.
        OldServerCase{"RefusesTheVersion",
                      {"-www"},
                      {refused("tlsv1 alert protocol version"), refused("unsupported protocol")}},
        // Interactive, with its standard input at its end from the start,
        // it shuts the connection as it comes, before a word of TLS: the
        // agent's alert then fails to go out, and that is not the reason.
        OldServerCase{"EndsTheConnectionAtOnce",
                      {},
                      {refused("connection closed by the server in the handshake"),
                       RESET_IN_HANDSHAKE}}),
    [](const testing::TestParamInfo<OldServerCase> &i) { return std::string(i.param.name); });

// ---- the password ------------------------------------------------------------

// Captures every frame on the loopback interface, from an AF_PACKET socket
// in the test's own network namespace, until stopped.
class Capture
{
  public:
    Capture()
    {
        fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd_ < 0)
            return;
        int size = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_ll sa{};
        sa.sll_family = AF_PACKET;
        sa.sll_protocol = htons(ETH_P_ALL);
        sa.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        if (sa.sll_ifindex == 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] {
            char frame[70000];
            while (!stop_) {
                pollfd p = {fd_, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                ssize_t n = recv(fd_, frame, sizeof frame, 0);
                if (n > 0)
                    take(frame, static_cast<size_t>(n));
            }
            // What is still queued was on the wire before the stop.
            for (;;) {
                ssize_t n = recv(fd_, frame, sizeof frame, MSG_DONTWAIT);
                if (n <= 0)
                    break;
                take(frame, static_cast<size_t>(n));
            }
        });
    }
    ~Capture()
    {
        stop();
        if (fd_ >= 0)
            close(fd_);
    }
    bool capturing() const { return fd_ >= 0; }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // The TCP payloads of every frame, one after another.
    const std::string &all() const { return all_; }
    // The TCP payloads to or from port 443.
    const std::string &tls_port() const { return tls_port_; }
    int frames() const { return frames_; }

  private:
    // A loopback frame: an Ethernet header of zeros, then IPv4 and TCP. The
    // headers are copied out, since the frame keeps them unaligned.
    void take(const char *frame, size_t n)
    {
        frames_++;
        ether_header eth;
        iphdr ip;
        tcphdr tcp;
        if (n < sizeof eth + sizeof ip)
            return;
        std::memcpy(&eth, frame, sizeof eth);
        std::memcpy(&ip, frame + sizeof eth, sizeof ip);
        if (ntohs(eth.ether_type) != ETHERTYPE_IP || ip.protocol != IPPROTO_TCP)
            return;
        size_t at = sizeof eth + ip.ihl * 4u;
        if (n < at + sizeof tcp)
            return;
        std::memcpy(&tcp, frame + at, sizeof tcp);
        size_t end = std::min(n, sizeof eth + ntohs(ip.tot_len));
        at += tcp.doff * 4u;
        if (at >= end)
            return;
        std::string payload(frame + at, end - at);
        all_ += payload;
        if (ntohs(tcp.source) == 443 || ntohs(tcp.dest) == 443)
            tls_port_ += payload;
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::string all_;
    std::string tls_port_;
    int frames_ = 0;
};

// A password with a space and a character that the request must encode:
// it is sent, as the stand-in shows, but stands in no record, no dump and
// no console line at VERBOSE 2, in none of its forms, nor in anything that
// crossed port 443. The capture holds the host name that the agent sends
// in clear in its hello, and the password itself where it did cross the
// loopback in clear: between the stand-in's TLS front and its service.
TEST_F(Tls, PasswordNeitherLoggedNorOnTheWire)
{
    const std::string password = "Pw9 q&z";
    const std::vector<std::string> forms = {password, "Pw9%20q%26z", "Pw9+q%26z"};

    AgentRun run;
    ASSERT_TRUE(run.made());
    ASSERT_TRUE(run.serve({"--tls", CERTS + "/server.pem", CERTS + "/server.key", "--count", "1"}))
        << run.standin_errors();
    Capture capture;
    ASSERT_TRUE(capture.capturing()) << std::strerror(errno);
    run.ini(ini(password, 2, 0));
    run.start();
    ASSERT_TRUE(wait_until([&] { return reap(&run.agent(), 0); }, RUN_BOUND_MS)) << run.log();
    EXPECT_TRUE(exited_with(run.agent(), 0)) << run.log();
    ASSERT_TRUE(wait_until([&] { return !run.requests().empty(); }, READY_BOUND_MS));
    // Let the last frames in, then stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    capture.stop();

    std::string log = run.log();
    EXPECT_TRUE(has_record(records_of(log), UPDATED)) << log;
    EXPECT_TRUE(has_record(records_of(log), SECURED)) << log;
    EXPECT_NE(run.requests().find("&password=Pw9%20q%26z&"), std::string::npos) << run.requests();
    std::string dumped = dump_bytes(log);
    EXPECT_FALSE(dumped.empty()) << "VERBOSE 2 dumps what it sends and receives";
    for (const std::string &form : forms) {
        EXPECT_EQ(log.find(form), std::string::npos) << form;
        EXPECT_EQ(dumped.find(form), std::string::npos) << form;
        EXPECT_EQ(run.console().find(form), std::string::npos) << form;
        EXPECT_EQ(capture.tls_port().find(form), std::string::npos) << form;
    }
    EXPECT_NE(capture.tls_port().find("update.velka.example"), std::string::npos)
        << capture.frames() << " frames, " << capture.tls_port().size() << " bytes on port 443";
    EXPECT_NE(capture.all().find("password=Pw9%20q%26z"), std::string::npos);
}

} // namespace
