// Peers on loopback for the tests of the executable and of whole cycles,
// built on the stand-in's scripts.
#pragma once

#include "script.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// --- Peers of the executable's tests ------------------------------------------

// Listens on 127.0.0.1:port and never accepts: it shows whether the agent
// tried to connect (a loopback connect completes at once, and then waits to
// be accepted).
class IdleListener {
  public:
    explicit IdleListener(int port = 80);
    ~IdleListener();
    IdleListener(const IdleListener &) = delete;
    IdleListener &operator=(const IdleListener &) = delete;
    // True when a connection waits to be accepted.
    bool connection_came() const;

  private:
    int fd_;
};

// Serves any number of connections on 127.0.0.1:port at once, from `workers`
// threads, until it is destroyed; each connection gets the script whose host
// the request's "hostname" parameter names, a request for any other host an
// orderly close.
class ScriptByHostServer {
  public:
    using HostScripts = std::vector<std::pair<std::string, standin::Script>>;
    ScriptByHostServer(HostScripts scripts, int workers, int port = 80);
    ~ScriptByHostServer();
    ScriptByHostServer(const ScriptByHostServer &) = delete;
    ScriptByHostServer &operator=(const ScriptByHostServer &) = delete;

  private:
    standin::Script script_for(const std::string &request) const;

    HostScripts scripts_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Serves count connections on 127.0.0.1:port one after the other, in a
// thread of its own; connection i (from 0) gets the script that
// make_script(i, request) makes once its request is in. It stops early when
// no connection comes within accept_ms.
class SerialPeer {
  public:
    using MakeScript = std::function<standin::Script(int i, const std::string &request)>;
    SerialPeer(int count, MakeScript make_script, int port = 80, int accept_ms = 10000);
    ~SerialPeer();
    SerialPeer(const SerialPeer &) = delete;
    SerialPeer &operator=(const SerialPeer &) = delete;
    // Waits until the last connection has been served or none came.
    void join();
    // The connections served to their script's end so far.
    int served() const { return served_.load(); }

  private:
    int fd_;
    std::atomic<int> served_{0};
    std::thread thread_;
};
