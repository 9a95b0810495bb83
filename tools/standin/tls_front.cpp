// The TLS front. One connection at a time, as the service behind it serves
// them; every wait is bounded, so a client that goes quiet cannot hold the
// front for ever.
#include "tls_front.h"

#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace standin
{

// Longer than any client's own bound on an exchange (the agent's is 120
// seconds), so the client, not the front, gives up first.
static const int IDLE_MS = 150000;

static SSL_CTX *context = nullptr;
static std::atomic<bool> busy{false};

static void reset_close(int fd)
{
    linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
}

static int connect_inner(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Relays one accepted connection to its end and closes both sides.
static void relay(int client, int inner_port)
{
    timeval bound = {IDLE_MS / 1000, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    SSL *ssl = SSL_new(context);
    if (ssl == nullptr || SSL_set_fd(ssl, client) != 1 || SSL_accept(ssl) != 1) {
        // A client that refuses the certificate or speaks no TLS: the
        // service behind never sees it.
        ERR_clear_error();
        SSL_free(ssl);
        ::close(client);
        return;
    }
    int in = connect_inner(inner_port);
    if (in < 0) {
        SSL_free(ssl);
        reset_close(client);
        return;
    }
    fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);

    std::string to_client; // the service's bytes not yet in the session
    bool client_done = false;
    bool inner_done = false;
    char buf[16384];
    for (;;) {
        while (!to_client.empty()) {
            int n = SSL_write(ssl, to_client.data(), static_cast<int>(to_client.size()));
            if (n > 0) {
                to_client.erase(0, static_cast<size_t>(n));
                continue;
            }
            int e = SSL_get_error(ssl, n);
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ)
                break;
            // The client has gone: the service's next send fails, as it
            // would without the front.
            ERR_clear_error();
            SSL_free(ssl);
            ::close(client);
            reset_close(in);
            return;
        }
        if (to_client.empty() && inner_done) {
            SSL_shutdown(ssl);
            ERR_clear_error();
            SSL_free(ssl);
            ::close(client);
            ::close(in);
            return;
        }
        pollfd p[2] = {{client, 0, 0}, {in, 0, 0}};
        if (!client_done)
            p[0].events |= POLLIN;
        if (!to_client.empty())
            p[0].events |= POLLOUT;
        if (p[0].events == 0)
            p[0].fd = -1;
        if (to_client.empty() && !inner_done)
            p[1].events = POLLIN;
        else
            p[1].fd = -1;
        int ready = poll(p, 2, IDLE_MS);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            SSL_free(ssl);
            reset_close(client);
            reset_close(in);
            return;
        }
        if (!client_done && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            for (;;) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n > 0) {
                    send_all(in, buf, static_cast<size_t>(n));
                    continue;
                }
                int e = SSL_get_error(ssl, n);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                    break;
                // Closed, with or without a close notice, or reset: the
                // service reads the end of the request's stream.
                ERR_clear_error();
                client_done = true;
                shutdown(in, SHUT_WR);
                break;
            }
        }
        if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t n = ::recv(in, buf, sizeof buf, 0);
            if (n > 0) {
                to_client.append(buf, static_cast<size_t>(n));
            } else if (n == 0) {
                inner_done = true;
            } else if (errno != EINTR) {
                // The service reset its connection: so is the client's.
                SSL_free(ssl);
                reset_close(client);
                ::close(in);
                return;
            }
        }
    }
}

bool tls_front_start(int listen_fd, int inner_port, const char *cert, const char *key)
{
    context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr)
        return false;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(context, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        std::fprintf(stderr, "velka-standin: %s, %s: %s\n", cert, key,
                     ERR_reason_error_string(ERR_peek_last_error()));
        return false;
    }
    std::thread([listen_fd, inner_port] {
        for (;;) {
            int client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno != EINTR && errno != ECONNABORTED)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            busy = true;
            relay(client, inner_port);
            busy = false;
        }
    }).detach();
    return true;
}

void tls_front_drain(int bound_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (busy && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

} // namespace standin
