// The platform layer: the agent's only door to the operating system's
// sockets, threads, signals and sleep. The names are those of the system the
// agent was first written for; on Linux each is built from POSIX calls.
//
// Some of those names are Linux's too (socket, connect, send, recv, signal,
// sockaddr_in, hostent, inet_addr, ...), and inside namespace plat the
// layer's hides the system's: a bare send() there is the layer's send, which
// waits. So in platform/*.cpp the system's calls and record types are always
// written ::name (::send, struct ::stat, ::pollfd), and a name of the layer
// that the system has too is written plat::name, where it is defined as well
// (int plat::send(...), outside the namespace's braces). The integer types
// (size_t, ssize_t, uint32_t, ...) and the system's macros stay as they are.
// tests/platform_names.sh fails on a bare use of a name of both.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace plat
{

// ---- sockets --------------------------------------------------------------

// The internet socket address record, laid out as the BSD one: 16 bytes.
struct sockaddr_in {
    uint16_t sin_family; // host byte order
    uint16_t sin_port;   // network byte order
    uint32_t sin_addr;   // network byte order
    unsigned char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16, "sockaddr_in must be 16 bytes");

// What the agent reads of a look-up: the addresses of a host, the port of a
// service.
struct hostent {
    char **h_addr_list; // null-terminated list of 4-byte addresses
};

struct servent {
    int s_port; // network byte order
};

inline constexpr int AF_INET_FAMILY = 2;
inline constexpr int STREAM_SOCKET = 1;

// 0 when an internet stream socket can be made and a blocked call can be
// cancelled; must precede every other socket call.
int sock_init();

uint32_t inet_addr(const char *text);
// Null when the name has no address, with the reason in host_errno().
const hostent *gethostbyname(const char *name);
// Why the calling thread's last gethostbyname failed, as h_errno says it:
// the name does not exist, or has no address (the name servers answered);
// the name servers did not answer, or failed (the look-up may succeed
// later). Named apart from netdb.h's macros, which the layer includes.
inline constexpr int LOOKUP_HOST_NOT_FOUND = 1;
inline constexpr int LOOKUP_TRY_AGAIN = 2;
inline constexpr int LOOKUP_NO_RECOVERY = 3;
inline constexpr int LOOKUP_NO_DATA = 4;
int host_errno();
// Looks the service up; "www-http" falls back to "http" and then to port 80,
// since Linux services databases do not carry the old name, and "https" to
// port 443.
const servent *getservbyname(const char *name, const char *proto);
uint16_t bswap(uint16_t v);

int socket(int family, int type, int protocol);
// Blocking calls; each can be cancelled from another thread by so_cancel.
int connect(int s, const sockaddr_in *addr, int len);
int send(int s, const char *buf, int len, int flags);
int recv(int s, char *buf, int len, int flags);
int soclose(int s);
// Makes a connect, send or recv that another thread is blocked in on s, or
// is about to make on s, fail at once with error SOCEINTR (10004). The
// cancel holds for the rest of that socket's life, or until another socket
// is cancelled (one socket at a time is), and never reaches a later socket.
int so_cancel(int s);
// Last socket error of the calling thread, as the BSD number plus 10000.
int sock_errno();

// The socket error numbers the agent tells apart.
inline constexpr int SOCEINTR = 10004;        // the call was cancelled
inline constexpr int SOCEFAULT = 10014;       // a bad address record
inline constexpr int SOCEALREADY = 10037;     // a connect already in progress
inline constexpr int SOCENOTSOCK = 10038;     // not a socket
inline constexpr int SOCEOPNOTSUPP = 10045;   // not supported on the socket
inline constexpr int SOCEAFNOSUPPORT = 10047; // address family not supported
inline constexpr int SOCEADDRNOTAVAIL = 10049;
inline constexpr int SOCENETUNREACH = 10051;
inline constexpr int SOCECONNRESET = 10054; // connection reset by the peer
inline constexpr int SOCENOBUFS = 10055;
inline constexpr int SOCEISCONN = 10056;
inline constexpr int SOCETIMEDOUT = 10060;
inline constexpr int SOCECONNREFUSED = 10061;
inline constexpr int SOCEHOSTUNREACH = 10065;

// The socket error number for a Linux errno value.
int map_errno(int linux_errno);

// ---- threads and sleep ----------------------------------------------------

inline constexpr unsigned long DCWW_WAIT = 0;

// Starts start(arg) on a new thread with the given stack size, or the larger
// one that stack.h's thread_stack_size makes of it; the stack argument is
// ignored. At most THREADS_MAX threads not yet waited for. Returns the
// identifier, or -1 with the reason in errno.
inline constexpr int THREADS_MAX = 8;
int _beginthread(void (*start)(void *), void *stack, unsigned stack_size, void *arg);
// Waits for the thread to end; 0 once it has, else an error number.
unsigned long DosWaitThread(int *tid, unsigned long option);
// Sleeps the full unsigned 32-bit count of milliseconds.
unsigned long DosSleep(uint32_t ms);

// Milliseconds on a clock that only goes forward, for wait_word's deadline.
long long monotonic_ms();
inline constexpr long long NO_DEADLINE = -1;
// Waits while word holds seen: until another thread changes it and calls
// wake_word, or until the deadline on monotonic_ms() (NO_DEADLINE: none)
// has passed. The wait takes no lock, and may end sooner than asked (a
// signal, a wake meant for another change): the caller tests again what it
// waits for. False once the deadline has passed.
bool wait_word(std::atomic<unsigned> &word, unsigned seen, long long deadline_ms);
// Ends every wait_word on word. Never waits itself.
void wake_word(std::atomic<unsigned> &word);

// A lock over the system's mutex (lock_guard takes it). All zero bytes are
// an unlocked mutex, so a lock of static storage is ready before any code
// runs, without a constructor or a guard of the C++ run-time.
struct Mutex {
    void lock();
    void unlock();
    alignas(16) unsigned char state[64] = {};
};

// ---- console ----------------------------------------------------------------

// Readies standard output as the console, as the process's first step:
// SIGPIPE, SIGXFSZ and SIGTTOU ignored, descriptors 0-2 that are closed
// opened on /dev/null, and a descriptor for the console lines that never
// waits where one can be had.
void console_init();
// True when standard output is the journal's stream (systemd names that
// stream's device and inode in JOURNAL_STREAM), as console_init found it.
bool console_is_journal();
// The longest line that console_write writes whole.
inline constexpr size_t CONSOLE_LINE_MAX = 300;
// Writes one line of at most CONSOLE_LINE_MAX bytes to standard output if it
// can take the line, and drops it otherwise. A console that is busy for a
// moment is waited for, a tenth of a second in any one second at most; one
// that stays full gets no wait at all until it takes a whole line again. The
// journal's stream is never waited for. Failures are ignored.
void console_write(const char *line, size_t n);
// Writes one short line to standard output only if it takes the line at
// once, with no wait at all, and drops it otherwise: for a line written
// before any other thread runs, right before the process ends.
void console_write_now(const char *line, size_t n);

// ---- the service manager ----------------------------------------------------

// Reads NOTIFY_SOCKET once, before a second thread exists: the datagram
// socket (a path, or an abstract name written with a leading "@") to which
// a service manager wants to be told how the service is doing.
void notify_init();
// Sends one notification ("READY=1", "STATUS=...", "STOPPING=1") when the
// service manager asked for them; never waits, and failures are ignored.
// Safe on any thread.
void notify_service(const char *state);
// True when NOTIFY_SOCKET named a socket at start: the agent runs as a
// notify service, whose manager reads its exit codes.
bool notify_enabled();
// How often the service manager's watchdog wants to hear "WATCHDOG=1": half
// of WATCHDOG_USEC in milliseconds (at least 1), when WATCHDOG_USEC was set
// at start for this process (WATCHDOG_PID unset or its own process id) and
// notifications are on; 0 when no watchdog waits for the agent.
uint32_t watchdog_ping_ms();

// ---- files and time ---------------------------------------------------------

// The C library's text for an error number (strerror's, in the C locale the
// agent never leaves), into out (size bytes). Safe on any thread.
void error_text(int err, char *out, size_t size);

// True when path names a directory, which the C library would open for
// reading although no read of it can succeed.
bool is_directory(const char *path);
// Reads the time-zone rules once, before a second thread exists, so that
// local_time is safe on every thread afterwards.
void local_time_init();
// The local time of day now, broken down; all zero when it cannot be had.
void local_time(std::tm *tm);
// The local time seconds from now, likewise.
void local_time_in(long long seconds, std::tm *tm);

// ---- signals and exit -----------------------------------------------------

// Linux has no break signal; Ctrl-\ stands for Ctrl-Break.
inline constexpr int SIGBREAK = SIGQUIT;

using sig_handler = void (*)(int);
// Routes a stop signal to handler. The handler is not run in signal context:
// the signal is blocked in the calling thread and every thread it starts
// afterwards, and taken by one waiting thread, so the handler may log, lock
// and exit like ordinary code. A handler that returns has ignored the
// signal; the thread waits for the next one. SIG_ERR, with the reason in
// errno, when the waiting thread cannot be started: the signal then keeps
// its default action.
sig_handler signal(int sig, sig_handler handler);
// Ends the process with the code once ms milliseconds have passed, whatever
// any thread is doing then, blocked in a write included; for a stop, which
// must end the process even when its own work cannot be done.
void exit_after(unsigned ms, int code);

// Ends the process with the code at once, without running destructors under
// the feet of threads that are still running. Nothing is flushed: the agent
// writes its console lines straight to the descriptor.
[[noreturn]] void exit_process(int code);

} // namespace plat
