// The fixture of the in-process tests that talk to a peer on loopback, in
// the private network namespace that tests/netns-run makes.
#pragma once

#include <gtest/gtest.h>

// The socket layer started, running set, no connection, countdown or
// password left from a test before, a fresh log at VERBOSE 2
// (open_test_log); at the end a connection left open is closed, and the log
// too.
class OnLoopback : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Connects to the peer on port 80 (peer.test in the test hosts file) and
    // sends it a request, so that a scripted peer goes on with its script.
    void open_to_peer();
};
