// The Monitor Thread for the tests of the watchdog, and a stand-in for it
// that cancels one call.
#pragma once

#include <string>
#include <thread>
#include <vector>

// The real Monitor Thread, started as the agent starts it, for the life of
// the object or until stop(), which ends it as the agent does (running 0,
// the thread woken) and waits for it to end.
class Monitor {
  public:
    Monitor();
    ~Monitor();
    void stop();

  private:
    int tid_ = -1;
};

// Cancels the main thread's next blocking socket call as the Monitor Thread
// would: waits (at most 5 s) until the countdown is armed, gives the call
// time to block, then cancels the call on the connection's socket. Join the
// thread it gives.
std::thread cancel_when_armed();

// True when record is a step of the countdown ("N seconds remaining for
// socket S."); its N is then in *n.
bool is_countdown(const std::string &record, int *n);
// The values of the countdown records ("N seconds remaining for socket S.")
// among records, in order; one that names another socket than s counts as
// -100.
std::vector<int> countdown_values(const std::vector<std::string> &records, int s);
