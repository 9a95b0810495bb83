/*
 * Runs a thread that waits for finish() or the time limit, whichever comes first, and at the limit
 * releases the blocked call; finish() joins the thread and reports the failure.
 */
#include "guard.h"

#include "net/net.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>

void cancel_connection_call()
{
    plat::so_cancel(sock.load());
}

TimeGuard::TimeGuard(int ms, std::function<void()> release, std::string what)
    : what_(std::move(what)), thread_([this, ms, release] {
          std::unique_lock<std::mutex> hold(lock_);
          if (!woken_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return done_; })) {
              fired_.store(true);
              release();
          }
      })
{
}

TimeGuard::~TimeGuard()
{
    finish();
}

bool TimeGuard::finish()
{
    if (finished_)
        return fired_.load();
    finished_ = true;
    {
        // Setting done_ under the lock keeps the wake-up from slipping between the thread's test
        // and its wait.
        std::lock_guard<std::mutex> hold(lock_);
        done_ = true;
    }
    woken_.notify_one();
    if (thread_.joinable())
        thread_.join();
    if (fired_.load())
        ADD_FAILURE() << what_;
    return fired_.load();
}
