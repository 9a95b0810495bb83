// The TLS session with the update host, with OpenSSL. The library never
// touches the socket itself: its reads and writes go through a BIO of our
// own to the platform layer's send and recv, each under the watchdog, so a
// call that blocks in the handshake or in a read is cancelled like any other
// and the socket error number says why it failed. After a cancel the library
// only sees a failed read, which it may report as a dropped peer; the error
// number kept here tells the two apart.
#include "net/tls.h"

#include "log/log.h"
#include "log/text.h"
#include "net/net.h"
#include "net/watchdog.h"
#include "platform/platform.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>

// The hashed directory of trusted authorities that the system keeps
// (ca-certificates on Debian). Named here rather than taken from the
// library's defaults, which the environment (SSL_CERT_DIR) can change: no
// variable of the environment decides whom the agent trusts.
static constexpr char TRUSTED_DIR[] = "/etc/ssl/certs";

static BIO_METHOD *socket_method = nullptr;
static SSL_CTX *context = nullptr;
static SSL *session = nullptr;
// The socket error number of the failed socket call that ended the last
// call into the library, 0 when none failed.
static int socket_error = 0;
// Set once a read has found the end of the connection. The library asks
// (BIO_CTRL_EOF) to tell the connection's end from a failed read, and names
// an end that came without the close notice ("unexpected eof while
// reading"): such an end may be anybody's on the path, cutting the reply,
// so it fails the read like any other error of the session.
static bool at_end = false;
static char reason[160];

// Keeps the error number of a failed socket call, unless the library had
// found a fault of its own first (an end without the close notice, a
// changed record, a refused version): the call was then the alert that
// tells the server so, on a connection that the server may have closed
// already, and the fault is the reason.
static void socket_failed()
{
    if (socket_error == 0 && ERR_peek_error() == 0)
        socket_error = plat::sock_errno();
}

static int bio_write(BIO *bio, const char *buf, int len)
{
    BIO_clear_retry_flags(bio);
    int s = sock.load();
    int n = under_watchdog(s, [&] { return plat::send(s, buf, len, 0); });
    if (n < 0)
        socket_failed();
    return n;
}

static int bio_read(BIO *bio, char *buf, int len)
{
    BIO_clear_retry_flags(bio);
    int s = sock.load();
    int n = under_watchdog(s, [&] { return plat::recv(s, buf, len, 0); });
    if (n < 0)
        socket_failed();
    at_end = n == 0;
    return n;
}

static long bio_ctrl(BIO *, int cmd, long, void *)
{
    // Every write goes out at once: there is nothing to flush.
    if (cmd == BIO_CTRL_FLUSH)
        return 1;
    if (cmd == BIO_CTRL_EOF)
        return at_end ? 1 : 0;
    return 0;
}

// The library, once: its configuration file is not read (the environment
// could name another; the settings it would bring are made below), and it
// registers nothing to run at exit, since the agent ends with threads
// still running.
static bool ready()
{
    if (socket_method != nullptr)
        return true;
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) != 1)
        return false;
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velka socket");
    if (m == nullptr)
        return false;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    socket_method = m;
    return true;
}

// The library's reason for the failure of its last call, or what: the
// first error it queued, the cause, rather than the last, which newer
// versions make a general one ("record layer failure").
static const char *library_reason(const char *what)
{
    unsigned long err = ERR_peek_error();
    const char *text = err != 0 ? ERR_reason_error_string(err) : nullptr;
    copy_text(reason, sizeof reason, text != nullptr ? text : what);
    ERR_clear_error();
    return reason;
}

// Why the handshake failed, as the record shows it. A refused certificate
// comes first: the alert that tells the server so may then fail to go out,
// and that is not the reason.
static const char *handshake_failure()
{
    long verified = SSL_get_verify_result(session);
    if (verified != X509_V_OK) {
        std::snprintf(reason, sizeof reason, "certificate not accepted: %s",
                      X509_verify_cert_error_string(verified));
        ERR_clear_error();
        return reason;
    }
    if (socket_error == plat::SOCECONNRESET)
        return "connection reset by the server in the handshake";
    if (socket_error != 0) {
        std::snprintf(reason, sizeof reason, "socket error %d in the handshake", socket_error);
        return reason;
    }
    // An end of the connection, and nothing else, is the server's close;
    // for anything else the library's reason: a version refused either way
    // ("tlsv1 alert protocol version", "unsupported protocol"), a broken
    // record.
    unsigned long err = ERR_peek_error();
    bool eof = ERR_GET_LIB(err) == ERR_LIB_SSL &&
               ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    if (at_end && (err == 0 || eof)) {
        ERR_clear_error();
        return "connection closed by the server in the handshake";
    }
    return library_reason("connection failed in the handshake");
}

// The context and the session for host: TLS 1.2 or later, the chain checked
// against the system's authorities and the name against host, the name sent
// (SNI) unless host is an address.
static bool make_session(const char *host)
{
    context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr)
        return false;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_security_level(context, 2);
    // Only the close notice ends a reply in order: an end of the
    // connection without it is a failed read (see at_end).
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_dir(context, TRUSTED_DIR) != 1)
        return false;
    session = SSL_new(context);
    if (session == nullptr)
        return false;
    X509_VERIFY_PARAM *param = SSL_get0_param(session);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host) != 1) {
        if (SSL_set_tlsext_host_name(session, host) != 1 || SSL_set1_host(session, host) != 1)
            return false;
    }
    BIO *bio = BIO_new(socket_method);
    if (bio == nullptr)
        return false;
    BIO_set_init(bio, 1);
    SSL_set_bio(session, bio, bio);
    return true;
}

int tls_connect(const char *host)
{
    socket_error = 0;
    at_end = false;
    ERR_clear_error();
    if (!ready() || !make_session(host)) {
        log_eventf(0, "*** ERROR in tls_connect() - %s.", library_reason("out of memory"));
        tls_close();
        return 0;
    }
    ERR_clear_error();
    if (SSL_connect(session) != 1) {
        log_eventf(0, "*** ERROR in tls_connect() - %s.", handshake_failure());
        tls_close();
        return 0;
    }
    log_eventf(1, "Session secured with %s, cipher %s.", SSL_get_version(session),
               SSL_get_cipher_name(session));
    return 1;
}

// The result of a read or write of the session: n bytes, 0 at the end, or
// -1 with the reason kept.
static int transferred(int rc)
{
    if (rc > 0)
        return rc;
    int err = SSL_get_error(session, rc);
    if (err == SSL_ERROR_ZERO_RETURN && socket_error == 0) {
        ERR_clear_error();
        return 0;
    }
    if (socket_error == 0)
        library_reason("connection failed");
    else
        ERR_clear_error();
    return -1;
}

int tls_send(const char *buf, int len)
{
    socket_error = 0;
    ERR_clear_error();
    return transferred(SSL_write(session, buf, len));
}

int tls_recv(char *buf, int len)
{
    socket_error = 0;
    ERR_clear_error();
    return transferred(SSL_read(session, buf, len));
}

int tls_error()
{
    return socket_error;
}

const char *tls_reason()
{
    return reason;
}

void tls_close()
{
    if (session != nullptr) {
        // No close notice is sent (it would be one more send that may
        // block): the session is freed and the socket closed at once.
        SSL_free(session);
        session = nullptr;
    }
    if (context != nullptr) {
        SSL_CTX_free(context);
        context = nullptr;
    }
}
