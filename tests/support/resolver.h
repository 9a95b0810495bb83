// The name look-up of a test that runs in a mount namespace of its own
// (tests/netns-run): its own /etc/hosts, and the name server on 127.0.0.1
// asked for every other name, with one try of a second, so that a server that
// says nothing costs little.
#pragma once

#include <string>
#include <vector>

// Mounts the files over the system's for as long as it lives. Nothing is
// mounted outside a mount namespace of the test's own or where the network
// is more than loopback: made() then says false.
class OwnResolver {
  public:
    explicit OwnResolver(const std::string &hosts = "127.0.0.1 localhost\n");
    ~OwnResolver();
    OwnResolver(const OwnResolver &) = delete;
    OwnResolver &operator=(const OwnResolver &) = delete;
    bool made() const { return made_; }

  private:
    std::string dir_;
    std::vector<std::string> mounted_;
    bool made_ = false;
};
