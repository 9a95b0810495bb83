// Threads: the agent's identifiers are small numbers that index a table of
// POSIX threads.
#include "platform/platform.h"
#include "platform/stack.h"

#include <pthread.h>

#include <cerrno>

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

} // namespace plat
