// The whole response reading of transact, fed arbitrary server bytes through
// a real connection: a server thread on 127.0.0.1:80 accepts, reads the
// request, writes the input (after its first byte) and closes its side. The
// first byte picks VERBOSE, so that the traffic records and dumps are run
// too. Port 80 must be this process's own: run it through tests/netns-run.
#include "fuzz_support.h"
#include "descriptors.h"
#include "request_lines.h"
#include "stamp.h"

#include "agent/agent.h"
#include "log/log.h"
#include "log/text.h"
#include "net/net.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "settings/settings.h"
#include "server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

static const char TARGET[] = "/dns?hostname=x";
static int listen_fd = -1;
static int wake_fd = -1;
static int log_fd = -1;
static std::string expected_request;
static unsigned inputs = 0;

[[noreturn]] static void server_loop();

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silence_console();
    enter_private_dir();
    log_fd = open_private_log();
    if (plat::sock_init() != 0) {
        std::fprintf(stderr, "velka fuzz: no sockets\n");
        std::exit(1);
    }

    listen_fd = standin::listen_on(80);
    if (listen_fd < 0) {
        std::perror("velka fuzz: port 80 (run through tests/netns-run)");
        std::exit(1);
    }
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    expected_request = request_text("127.0.0.1", TARGET);
    std::thread(server_loop).detach();
    return 0;
}

struct Served {
    bool accepted = false;
    std::string request;
};

// One connection: the request up to its empty line, then the response, then
// the server's side closed; it waits for the agent to close before it lets
// go, so that nothing the agent has not read is thrown away by a reset.
static void serve(const uint8_t *data, size_t size, Served *out)
{
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    while (::poll(fds, 2, 10000) < 0 && errno == EINTR)
        ;
    if (!(fds[0].revents & POLLIN))
        return;
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
        return;
    out->accepted = true;
    timeval bound{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);

    char buf[4096];
    while (out->request.find("\r\n\r\n") == std::string::npos && out->request.size() < 4096) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out->request.append(buf, static_cast<size_t>(n));
    }
    for (size_t sent = 0; sent < size;) {
        ssize_t n = ::send(c, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0)
        ;
    ::close(c);
}

// The server runs on one thread for the whole run: a thread started and
// ended for every input costs time and, under AddressSanitizer, memory that
// is never given back, which would pass for a leak over a long run. The
// thread still waits when the process exits, so the lock and the condition
// are never destroyed: destroying a condition that a thread waits on blocks.
static std::mutex &job_lock = *new std::mutex;
static std::condition_variable &job_changed = *new std::condition_variable;
static const uint8_t *job_data = nullptr;
static size_t job_size = 0;
static bool job_waiting = false;
static bool job_done = false;
static Served job_result;

[[noreturn]] static void server_loop()
{
    for (;;) {
        std::unique_lock<std::mutex> hold(job_lock);
        job_changed.wait(hold, [] { return job_waiting; });
        job_waiting = false;
        const uint8_t *data = job_data;
        size_t size = job_size;
        hold.unlock();

        Served served;
        serve(data, size, &served);

        hold.lock();
        job_result = served;
        job_done = true;
        job_changed.notify_all();
    }
}

// The status line's leading number, which the outcome may be in place of
// one of the four values.
static int status_number(const uint8_t *data, size_t size)
{
    char line[REPLY_LINE_SIZE] = {};
    for (size_t i = 0; i < size && i < sizeof line - 1; i++) {
        line[i] = static_cast<char>(data[i]);
        if (data[i] == '\n')
            break;
    }
    return decimal_value(line);
}

static off_t log_size()
{
    struct stat st;
    return ::fstat(log_fd, &st) == 0 ? st.st_size : 0;
}

// Every line the exchange wrote to the log is a record, a dump line or blank.
static void check_log_from(off_t from)
{
    std::string text = read_from(log_fd, from);
    FUZZ_CHECK(text.empty() || text.back() == '\n');
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        FUZZ_CHECK(line.empty() || has_stamp(line) || is_dump_line(line));
        at = end + 1;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const int levels[4] = {0, 1, 2, 2};
    settings.verbose = levels[data[0] & 3];
    log_set_verbose(settings.verbose);
    const uint8_t *response = data + 1;
    size_t length = size - 1;

    std::fflush(log_file);
    if (++inputs % 256 == 0 || log_size() > (64 << 20))
        FUZZ_CHECK(::ftruncate(log_fd, 0) == 0);
    off_t log_from = log_size();
    int fds_before = open_descriptors();
    FUZZ_CHECK(fds_before >= 0);

    {
        std::lock_guard<std::mutex> hold(job_lock);
        job_data = response;
        job_size = length;
        job_waiting = true;
        job_done = false;
    }
    job_changed.notify_all();
    int outcome = transact("127.0.0.1", TARGET);
    // A server still waiting for a connection gives up.
    uint64_t one = 1;
    FUZZ_CHECK(::write(wake_fd, &one, sizeof one) == sizeof one);
    Served served;
    {
        std::unique_lock<std::mutex> hold(job_lock);
        job_changed.wait(hold, [] { return job_done; });
        served = job_result;
    }
    uint64_t drained;
    (void)::read(wake_fd, &drained, sizeof drained);

    if (!served.accepted) {
        std::fprintf(stderr, "velka fuzz: the agent did not reach the loopback server\n");
        std::abort();
    }
    FUZZ_CHECK(served.request == expected_request);
    FUZZ_CHECK(sock.load() == -1);
    FUZZ_CHECK(open_descriptors() == fds_before);
    if (length == 0)
        FUZZ_CHECK(outcome == OUTCOME_RETRY);
    else
        FUZZ_CHECK((outcome >= OUTCOME_FATAL && outcome <= OUTCOME_OK) ||
                   outcome == status_number(response, length));
    std::fflush(log_file);
    if (settings.verbose >= 2)
        check_log_from(log_from);
    return 0;
}
