// A bound on a call that may hang. If the guard is still there after its
// time, it sets the call free and the test fails; a test that goes wrong
// thus ends by itself instead of hanging.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Cancels the call that the main thread is blocked in on the connection's
// socket, as the watchdog would.
void cancel_connection_call();

class TimeGuard {
  public:
    // After ms, release() runs and the guard counts as fired; finish() (or
    // the end of the guard) then fails the test with what as its message.
    explicit TimeGuard(int ms, std::function<void()> release = cancel_connection_call,
                       std::string what = "a call hung and was set free");
    ~TimeGuard();
    // Ends the guard; true when it fired.
    bool finish();
    bool fired() const { return fired_.load(); }

  private:
    std::mutex lock_;
    std::condition_variable woken_;
    bool done_ = false;
    bool finished_ = false;
    std::atomic<bool> fired_{false};
    std::string what_;
    std::thread thread_;
};
