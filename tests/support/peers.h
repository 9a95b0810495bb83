// Peers on loopback for the tests that run in a private network namespace,
// each built on the stand-in's listener and named for what it does to the
// agent's connection.
#pragma once

#include "script.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// ---- peers of the in-process tests ------------------------------------------

// Serves one connection on 127.0.0.1:port with a script, in a thread of its
// own: reads the request up to its empty line, then plays the script. The
// request it got is there once join() has returned.
class Peer {
  public:
    Peer(standin::Script script, int port = 80, int accept_ms = 10000);
    ~Peer();
    void join();
    int port() const { return port_; }
    bool served() const { return served_; }
    const std::string &request() const { return request_; }

  private:
    int fd_;
    int port_;
    bool served_ = false;
    std::string request_;
    std::thread thread_;
};

// Listens on 127.0.0.1:port with its queue of one place already taken, so
// the next connect to it is never answered.
class UnansweredListener {
  public:
    explicit UnansweredListener(int port);
    ~UnansweredListener();
    // Stops listening: the waiting connect is then refused.
    void refuse();

  private:
    int listener_ = -1;
    int filler_ = -1;
};

// Accepts one connection on 127.0.0.1:port with a small receive buffer,
// reads nothing for delay_ms, then everything until the client closes (at
// most 10 s): a sender's buffers fill, and a long text goes in parts.
class SlowReader {
  public:
    SlowReader(int port, int delay_ms);
    ~SlowReader();
    void join();
    // What it read; there once join() has returned.
    const std::string &received() const { return got_; }

  private:
    int listener_ = -1;
    std::string got_;
    std::thread thread_;
};

// Accepts one connection on 127.0.0.1:port with a small receive buffer,
// reads nothing, and resets the connection after delay_ms (sooner when the
// client closes first): a send that fills the buffers fails part way, or
// stays blocked until then.
class ResetsUnread {
  public:
    ResetsUnread(int port, int delay_ms);
    ~ResetsUnread();

  private:
    int listener_ = -1;
    std::thread thread_;
};

// ---- peers of the executable's tests ------------------------------------------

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

// Serves connections on 127.0.0.1:port, as many at once as it has `workers`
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
