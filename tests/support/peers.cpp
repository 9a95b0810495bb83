/*
 * Plays the other end of the agent's connection on loopback, in ways that range from a scripted
 * answer to silence, slow reading or a reset. The constructors open the listener, and a port that
 * cannot be opened fails the test without ending it. Where a thread serves the connection, the
 * destructor joins it before closing the listener, which the thread uses until it ends. Plain
 * members that a thread fills may be read only after the join; what is shared while it runs is
 * atomic.
 */
#include "peers.h"

#include "query.h"
#include "server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

// ---- peers of the in-process tests ------------------------------------------

Peer::Peer(standin::Script script, int port, int accept_ms)
{
    fd_ = standin::listen_on(port);
    port_ = fd_ >= 0 ? standin::bound_port(fd_) : -1;
    if (fd_ < 0)
        ADD_FAILURE() << "cannot listen on port " << port;
    // The thread starts even without a listener and then does nothing, so served() stays false and
    // join() works as usual.
    thread_ = std::thread([this, script, accept_ms] {
        if (fd_ >= 0)
            served_ = standin::serve_one(fd_, script, &request_, accept_ms);
    });
}

void Peer::join()
{
    if (thread_.joinable())
        thread_.join();
}

Peer::~Peer()
{
    join();
    if (fd_ >= 0)
        ::close(fd_);
}

UnansweredListener::UnansweredListener(int port)
{
    listener_ = standin::listen_on(port);
    // A queue of one place (listen's backlog 0), then one connection that
    // takes it and is never accepted.
    if (listener_ < 0 || ::listen(listener_, 0) != 0) {
        ADD_FAILURE() << "cannot listen on port " << port;
        return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Non-blocking, so that connect returns at once and the poll below bounds the wait for the
    // handshake to two seconds.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(filler_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    pollfd p = {filler_, POLLOUT, 0};
    int err = -1;
    socklen_t len = sizeof err;
    // Writable alone does not mean connected: a failed connect wakes poll too, and only SO_ERROR
    // tells the two apart, with 0 for success.
    if (::poll(&p, 1, 2000) != 1 || ::getsockopt(filler_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0)
        ADD_FAILURE() << "the filler connection did not complete";
}

UnansweredListener::~UnansweredListener()
{
    if (filler_ >= 0)
        ::close(filler_);
    if (listener_ >= 0)
        ::close(listener_);
}

void UnansweredListener::refuse()
{
    ::shutdown(listener_, SHUT_RDWR);
}

// A listener on 127.0.0.1:port whose connections get a receive buffer of
// 4 KiB; -1 after a failure of the test.
static int listen_small(int port)
{
    int fd = standin::listen_on(port);
    int small = 4096;
    // An accepted socket takes its buffer size from the listener, so the size is set here, before
    // a connection comes.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0) {
        ADD_FAILURE() << "cannot listen on port " << port;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// The connection that comes to listener within 5 s, or -1.
static int accept_one(int listener)
{
    pollfd p = {listener, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1)
        return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

SlowReader::SlowReader(int port, int delay_ms) : listener_(listen_small(port))
{
    // Without a listener no thread starts; join() then finds nothing joinable and received() stays
    // empty.
    if (listener_ < 0)
        return;
    thread_ = std::thread([this, delay_ms] {
        int fd = accept_one(listener_);
        if (fd < 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        // The ten seconds begin after the delay, so a long delay_ms does not shorten the time for
        // reading.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buf[4096];
        while (std::chrono::steady_clock::now() < until) {
            pollfd r = {fd, POLLIN, 0};
            // The wait is cut into seconds so that the loop looks at its deadline again even when
            // the client sends nothing.
            if (::poll(&r, 1, 1000) < 0)
                break;
            if (r.revents == 0)
                continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // 0 is the client's orderly close and a negative value an error; either way what has
            // been read so far stays in got_.
            if (n <= 0)
                break;
            got_.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
    });
}

void SlowReader::join()
{
    if (thread_.joinable())
        thread_.join();
}

SlowReader::~SlowReader()
{
    join();
    if (listener_ >= 0)
        ::close(listener_);
}

ResetsUnread::ResetsUnread(int port, int delay_ms) : listener_(listen_small(port))
{
    if (listener_ < 0)
        return;
    thread_ = std::thread([this, delay_ms] {
        int fd = accept_one(listener_);
        if (fd < 0)
            return;
        // POLLIN is left out on purpose: data that arrives must not end the wait, only the
        // client's close, an error or the end of delay_ms.
        pollfd h = {fd, POLLRDHUP, 0};
        (void)::poll(&h, 1, delay_ms);
        // Lingering switched on with a time of zero makes close send a reset instead of an orderly
        // end.
        linger lg = {1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::close(fd);
    });
}

ResetsUnread::~ResetsUnread()
{
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        ::close(listener_);
}

// ---- peers of the executable's tests ------------------------------------------

IdleListener::IdleListener(int port) : fd_(standin::listen_on(port))
{
    EXPECT_GE(fd_, 0) << "cannot listen on port " << port;
}

IdleListener::~IdleListener()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool IdleListener::connection_came() const
{
    // A timeout of 0 only looks. The connection is not accepted, so it stays in the queue and a
    // later call sees it again.
    pollfd p = {fd_, POLLIN, 0};
    return fd_ >= 0 && poll(&p, 1, 0) > 0;
}

ScriptByHostServer::ScriptByHostServer(HostScripts scripts, int workers, int port)
    : scripts_(std::move(scripts)), fd_(standin::listen_on(port))
{
    if (fd_ < 0) {
        ADD_FAILURE() << "cannot listen on port " << port;
        return;
    }
    // Several threads wait on the one socket; the one that loses the race
    // for a connection must not block in accept.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // The workers share scripts_ without a lock, which holds as long as nothing changes it after
    // the constructor.
    for (int i = 0; i < workers; i++)
        threads_.emplace_back([this] {
            // stop_ is looked at only between two calls, so a worker in the middle of a script
            // finishes it first; the short accept time keeps an idle worker from holding up the
            // destructor.
            while (!stop_.load())
                standin::serve_one_with(fd_, nullptr, 50,
                                        [this](const std::string &r) { return script_for(r); });
        });
}

ScriptByHostServer::~ScriptByHostServer()
{
    // Must come before the joins, since the workers loop until they see it.
    stop_.store(true);
    for (std::thread &t : threads_)
        t.join();
    if (fd_ >= 0)
        ::close(fd_);
}

standin::Script ScriptByHostServer::script_for(const std::string &request) const
{
    std::string host = standin::query_value(request, "hostname");
    // The names are compared whole, and the first match wins when a host is listed twice.
    for (const auto &[name, script] : scripts_)
        if (host == name)
            return script;
    return {standin::close()};
}

SerialPeer::SerialPeer(int count, MakeScript make_script, int port, int accept_ms)
    : fd_(standin::listen_on(port))
{
    if (fd_ < 0) {
        ADD_FAILURE() << "cannot listen on port " << port;
        return;
    }
    thread_ = std::thread([this, count, make_script = std::move(make_script), accept_ms] {
        for (int i = 0; i < count; i++) {
            // The script is made by a callback because it depends on the request, which is known
            // only after the connection has been read. A false result ends the thread, so served_
            // keeps the number reached until then.
            if (!standin::serve_one_with(fd_, nullptr, accept_ms, [&](const std::string &r) {
                    return make_script(i, r);
                }))
                return;
            served_.fetch_add(1);
        }
    });
}

void SerialPeer::join()
{
    if (thread_.joinable())
        thread_.join();
}

SerialPeer::~SerialPeer()
{
    join();
    if (fd_ >= 0)
        ::close(fd_);
}
