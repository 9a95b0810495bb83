// Stop signals. A handler on Linux may not touch stdio, locks or the time
// conversion, yet the agent's handler logs and closes the log. So the stop
// signals are blocked in every thread and taken by one thread that waits for
// them with sigwait() and then runs the agent's handler as ordinary code.
#include "platform/platform.h"
#include "platform/stack.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

// plat::signal, which bears the system's name, is defined by its full name
// outside the namespace's braces (see platform.h), and with it the rest of
// the file's part of the layer; the file's own state and helpers are static.

static constexpr int STOP_SIGNALS[] = {SIGABRT, SIGQUIT, SIGINT, SIGTERM};

// The waiter runs nothing but the agent's handler, which writes two records
// and closes the log: some 8 KiB of frames at most. The default stack, as
// large as the stack limit (8 MiB as a rule), would not fit where the
// address space is limited, and then nothing could stop the agent cleanly.
// In a sanitizer build thread_stack_size gives it the 1 MiB that every
// thread of such a build gets (thread.cpp says why).
static constexpr unsigned WAITER_STACK = 64 * 1024;

static std::atomic<plat::sig_handler> handlers[NSIG];
static ::pthread_t waiter;
static std::atomic<bool> waiter_started{false};

static ::sigset_t stop_set()
{
    ::sigset_t set;
    ::sigemptyset(&set);
    for (int sig : STOP_SIGNALS)
        ::sigaddset(&set, sig);
    return set;
}

static void *signal_waiter(void *)
{
    ::sigset_t set = stop_set();
    for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0)
            continue;
        plat::sig_handler h = handlers[sig].load();
        if (h == SIG_IGN)
            continue;
        if (h != nullptr && h != SIG_DFL) {
            h(sig);
            continue;
        }
        // A stop signal that is not routed yet (the waiter waits for all of
        // them from its start) takes its default action, as it would have
        // without the waiter, instead of being lost.
        struct ::sigaction sa = {};
        sa.sa_handler = SIG_DFL;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
        ::sigset_t one;
        ::sigemptyset(&one);
        ::sigaddset(&one, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::pthread_kill(::pthread_self(), sig);
    }
    return nullptr;
}

// abort() unblocks SIGABRT and raises it in the aborting thread, so it never
// reaches sigwait(), and the process dies of it once this handler returns.
// So the handler passes it on to the waiting thread, which ends the process
// like any other stop, and does not return. Should the waiting thread not
// manage (the aborting thread may have aborted while it held the log's lock,
// which it will never release now), the process ends here within the second
// that a stop may take, with the same code but without the closing records.
static void abort_forwarder(int)
{
    if (waiter_started.load() && !::pthread_equal(::pthread_self(), waiter)) {
        ::pthread_kill(waiter, SIGABRT);
        ::timespec left = {0, 900 * 1000 * 1000};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR)
            ;
    }
    ::_exit(8);
}

plat::sig_handler plat::signal(int sig, sig_handler handler)
{
    if (sig <= 0 || sig >= NSIG) {
        errno = EINVAL;
        return SIG_ERR;
    }
    sig_handler old = handlers[sig].exchange(handler);

    if (!waiter_started.load()) {
        // The waiter blocks every stop signal itself, so it never takes one
        // through the default action while the others are being routed.
        ::sigset_t all = stop_set(), saved;
        ::pthread_sigmask(SIG_BLOCK, &all, &saved);
        ::pthread_attr_t attr;
        int rc = ::pthread_attr_init(&attr);
        if (rc == 0) {
            // Never below the system's minimum, the one size glibc refuses.
            rc = ::pthread_attr_setstacksize(&attr, thread_stack_size(WAITER_STACK));
            if (rc == 0)
                rc = ::pthread_create(&waiter, &attr, signal_waiter, nullptr);
            ::pthread_attr_destroy(&attr);
        }
        if (rc == 0)
            waiter_started.store(true);
        ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        // Without the waiting thread a blocked signal would never be taken,
        // and the agent could not be stopped: the signal keeps its default
        // action, and the caller is told.
        if (rc != 0) {
            handlers[sig].store(old);
            errno = rc;
            return SIG_ERR;
        }
    }

    // Threads started from here on inherit the mask of the thread that
    // routes the signals, which is the main thread before any other exists.
    ::sigset_t one;
    ::sigemptyset(&one);
    ::sigaddset(&one, sig);
    ::pthread_sigmask(SIG_BLOCK, &one, nullptr);

    if (sig == SIGABRT) {
        struct ::sigaction sa = {};
        sa.sa_handler = abort_forwarder;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(SIGABRT, &sa, nullptr);
    }
    return old;
}

static volatile sig_atomic_t deadline_code = 8;
static std::atomic<bool> deadline_armed{false};

// Async-signal-safe: it may interrupt any thread anywhere.
static void deadline_reached(int)
{
    ::_exit(deadline_code);
}

void plat::exit_after(unsigned ms, int code)
{
    // The first deadline holds: a second stop must not put the end off.
    if (deadline_armed.exchange(true))
        return;
    deadline_code = code;
    struct ::sigaction sa = {};
    sa.sa_handler = deadline_reached;
    ::sigemptyset(&sa.sa_mask);
    // Without SA_RESTART a thread blocked in a write comes out of it, so the
    // handler runs even where a runtime holds signals back until a call
    // returns.
    ::sigaction(SIGALRM, &sa, nullptr);
    ::itimerval when = {};
    when.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    when.it_value.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    ::setitimer(ITIMER_REAL, &when, nullptr);
}

void plat::exit_process(int code)
{
    ::_exit(code);
}
