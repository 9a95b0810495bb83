// velka-standin: a stand-in for the dynamic DNS service's update server, for
// the tests and the quick start. It listens on loopback and answers each
// update request either from a script file or with a result line of its own
// for the host (or group) that the request names. In the TLS build it can
// answer over TLS too, with the certificate it is given.
#include "query.h"
#include "script.h"
#include "server.h"
#if STANDIN_TLS
#include "tls_front.h"
#endif

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

static void usage()
{
    std::fprintf(stderr,
                 "usage: velka-standin [--port N] [--count N] [--requests FILE]\n"
                 "                     [--result CODE]... [--framing close|length|chunked]\n"
                 "                     [--tls CERT KEY] [SCRIPT]...\n"
                 "Connection i is answered from SCRIPT i, or with result CODE i, the last\n"
                 "one repeating. --count N ends after N connections (default: never).\n"
                 "--tls answers over TLS with the certificate (chain) CERT and its key KEY,\n"
                 "on port 443 unless --port says otherwise (TLS build only).\n");
    std::exit(2);
}

int main(int argc, char **argv)
{
    int port = -1;
    const char *cert = nullptr;
#if STANDIN_TLS
    const char *key = nullptr;
#endif
    long count = 0;
    const char *requests = nullptr;
    std::string framing = "close";
    std::vector<std::string> codes;
    std::vector<standin::Script> scripts;

    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> const char * {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--port") {
            port = std::atoi(next());
        } else if (a == "--count") {
            count = std::atol(next());
        } else if (a == "--tls") {
#if STANDIN_TLS
            cert = next();
            key = next();
#else
            std::fprintf(stderr, "velka-standin: --tls: this build has no TLS\n");
            return 2;
#endif
        } else if (a == "--requests") {
            requests = next();
        } else if (a == "--result") {
            codes.push_back(next());
        } else if (a == "--framing") {
            framing = next();
            if (!standin::is_framing(framing))
                usage();
        } else if (a.size() > 1 && a[0] == '-') {
            usage();
        } else {
            std::ifstream in(a, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            standin::Script script;
            std::string error;
            if (!in || !standin::parse_script(text.str(), &script, &error)) {
                std::fprintf(stderr, "velka-standin: %s: %s\n", a.c_str(),
                             in ? error.c_str() : "cannot read");
                return 2;
            }
            scripts.push_back(script);
        }
    }
    if (codes.empty())
        codes.push_back("1");

    signal(SIGPIPE, SIG_IGN);
    if (port < 0)
        port = cert != nullptr ? 443 : 80;
    int fd = standin::listen_on(port);
    if (fd < 0) {
        std::perror("velka-standin: listen");
        return 1;
    }
    int public_port = standin::bound_port(fd);
#if STANDIN_TLS
    if (cert != nullptr) {
        // The scripts play on a plain port of their own behind the front.
        int inner = standin::listen_on(0);
        if (inner < 0) {
            std::perror("velka-standin: listen");
            return 1;
        }
        if (!standin::tls_front_start(fd, standin::bound_port(inner), cert, key))
            return 1;
        fd = inner;
    }
#endif
    // Ready: a caller may wait for this line before starting the client.
    std::fprintf(stderr, "velka-standin: listening on 127.0.0.1:%d\n", public_port);

    for (long served = 0; count == 0 || served < count;) {
        std::string request;
        bool ok;
        if (!scripts.empty()) {
            size_t k = static_cast<size_t>(served) < scripts.size() ? served : scripts.size() - 1;
            ok = standin::serve_one(fd, scripts[k], &request, 1000);
        } else {
            // The answer names the host the request asks for, so it is
            // made once the request is in.
            size_t k = static_cast<size_t>(served) < codes.size() ? served : codes.size() - 1;
            ok = standin::serve_one_with(fd, &request, 1000, [&](const std::string &r) {
                return standin::answer(standin::asked_name(r), codes[k], framing);
            });
        }
        if (!ok)
            continue;
        served++;
        if (requests != nullptr) {
            std::ofstream out(requests, std::ios::binary | std::ios::app);
            out << request;
        }
    }
#if STANDIN_TLS
    // The last connection's bytes may still be on their way through the
    // front.
    if (cert != nullptr)
        standin::tls_front_drain(10000);
#endif
    return 0;
}
