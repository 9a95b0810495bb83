// Threads: the agent's identifiers are small numbers that index a table of
// POSIX threads; the wait on a word that one thread wakes another from, and
// the lock both threads take.
#include "platform/platform.h"
#include "platform/stack.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace plat
{

namespace
{
struct ThreadSlot {
    bool used;
    ::pthread_t thread;
    void (*start)(void *);
    void *arg;
};
ThreadSlot slots[THREADS_MAX];
} // namespace

static void *thread_entry(void *p)
{
    auto *slot = static_cast<ThreadSlot *>(p);
    slot->start(slot->arg);
    return nullptr;
}

// A sanitizer build gives every thread at least 1 MiB of stack. The frames
// are not the reason: the Monitor Thread, which asks for 32 KiB, goes some
// 9 KiB deep in a plain build and 12 KiB with AddressSanitizer. But
// AddressSanitizer writes its report of a fault on the stack of the thread
// that made it, and with g++ 12 the report alone takes some 23 KiB: on the
// Monitor Thread's 32 KiB it would overflow, and the report be lost, which
// is what such a build is for. ThreadSanitizer keeps some 770 KiB of state
// per thread in thread-local storage, which glibc carves from the thread's
// stack, and its runtime itself raises a smaller stack to that plus 128 KiB;
// there the minimum only keeps the same room should a runtime stop doing so.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
static constexpr unsigned MIN_STACK = 1u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
static constexpr unsigned MIN_STACK = 1u << 20;
#else
static constexpr unsigned MIN_STACK = 0;
#endif
#else
static constexpr unsigned MIN_STACK = 0;
#endif

unsigned thread_stack_size(unsigned wanted)
{
    unsigned size = wanted < MIN_STACK ? MIN_STACK : wanted;
    if (static_cast<long>(size) < static_cast<long>(PTHREAD_STACK_MIN))
        size = static_cast<unsigned>(PTHREAD_STACK_MIN);
    return size;
}

int _beginthread(void (*start)(void *), void *, unsigned stack_size, void *arg)
{
    int tid = -1;
    for (int i = 0; i < THREADS_MAX; i++) {
        if (!slots[i].used) {
            tid = i;
            break;
        }
    }
    if (tid < 0) {
        errno = EAGAIN;
        return -1;
    }
    ThreadSlot &slot = slots[tid];
    slot.start = start;
    slot.arg = arg;

    // Each call returns its error; the caller reads it in errno. The stack
    // size is never below the system's minimum, the one size glibc refuses,
    // so every real start gets at least the size it asks for.
    ::pthread_attr_t attr;
    int rc = ::pthread_attr_init(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    rc = ::pthread_attr_setstacksize(&attr, thread_stack_size(stack_size));
    if (rc == 0)
        rc = ::pthread_create(&slot.thread, &attr, thread_entry, &slot);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    slot.used = true;
    return tid + 1;
}

unsigned long DosWaitThread(int *tid, unsigned long option)
{
    if (tid == nullptr || option != DCWW_WAIT)
        return EINVAL;
    int i = *tid - 1;
    if (i < 0 || i >= THREADS_MAX || !slots[i].used)
        return ESRCH;
    int rc = ::pthread_join(slots[i].thread, nullptr);
    if (rc == 0)
        slots[i].used = false;
    return static_cast<unsigned long>(rc);
}

long long monotonic_ms()
{
    ::timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The wait is the kernel's futex on the word itself, not a condition
// variable: the thread that wakes takes no lock, so the main thread never
// waits for the one it wakes, and the word needs no mutex beside it. The
// deadline is absolute, on the monotonic clock, so that a wait ended early
// and begun again still ends when it was meant to.
static_assert(sizeof(std::atomic<unsigned>) == sizeof(unsigned) &&
                  std::atomic<unsigned>::is_always_lock_free,
              "the kernel waits on the atomic's own four bytes");

static unsigned *word_address(std::atomic<unsigned> &word)
{
    return reinterpret_cast<unsigned *>(&word);
}

bool wait_word(std::atomic<unsigned> &word, unsigned seen, long long deadline_ms)
{
    ::timespec until = {};
    const ::timespec *bound = nullptr;
    if (deadline_ms != NO_DEADLINE) {
        if (monotonic_ms() >= deadline_ms)
            return false;
        until.tv_sec = static_cast<time_t>(deadline_ms / 1000);
        until.tv_nsec = static_cast<long>(deadline_ms % 1000) * 1000000L;
        bound = &until;
    }
    // Returns at once when the word no longer holds seen; the kernel tests
    // it and goes to sleep as one step, so a wake cannot slip in between.
    long rc = ::syscall(SYS_futex, word_address(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                        seen, bound, nullptr, FUTEX_BITSET_MATCH_ANY);
    return !(rc == -1 && errno == ETIMEDOUT);
}

void wake_word(std::atomic<unsigned> &word)
{
    ::syscall(SYS_futex, word_address(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr,
              nullptr, 0);
}

// glibc's PTHREAD_MUTEX_INITIALIZER is all zero bytes, which is what a
// Mutex holds before its first use (tests/test_log.cpp holds the two side by
// side).
static_assert(sizeof(::pthread_mutex_t) <= sizeof(Mutex::state) &&
                  alignof(::pthread_mutex_t) <= alignof(Mutex),
              "the system's mutex fits in a Mutex");

void Mutex::lock()
{
    ::pthread_mutex_lock(reinterpret_cast<::pthread_mutex_t *>(state));
}

void Mutex::unlock()
{
    ::pthread_mutex_unlock(reinterpret_cast<::pthread_mutex_t *>(state));
}

} // namespace plat
