#include "peers.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

// --- Peers of the executable's tests ------------------------------------------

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
    for (int i = 0; i < workers; i++)
        threads_.emplace_back([this] {
            while (!stop_.load())
                standin::serve_one_with(fd_, nullptr, 50,
                                        [this](const std::string &r) { return script_for(r); });
        });
}

ScriptByHostServer::~ScriptByHostServer()
{
    stop_.store(true);
    for (std::thread &t : threads_)
        t.join();
    if (fd_ >= 0)
        ::close(fd_);
}

standin::Script ScriptByHostServer::script_for(const std::string &request) const
{
    std::string host = standin::query_value(request, "hostname");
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
