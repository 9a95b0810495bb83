// velka-nameserver: a stand-in name server on 127.0.0.1, for the tests of the
// agent's look-up of the update host. It answers every query over UDP the
// one way it is told: the name does not exist, the server failed or refused,
// the name has no address, the name's address, or not at all. It speaks just
// enough of DNS (RFC 1035) for a resolver's question and the answer to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// The response codes of a DNS header.
constexpr int RCODE_NOERROR = 0;
constexpr int RCODE_SERVFAIL = 2;
constexpr int RCODE_NXDOMAIN = 3;
constexpr int RCODE_REFUSED = 5;
constexpr int HEADER_SIZE = 12;
constexpr uint16_t TYPE_A = 1;
constexpr uint16_t CLASS_IN = 1;

struct Mode {
    bool silent = false;
    int rcode = RCODE_NOERROR;
    bool has_address = false;
    in_addr address = {};
};

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: velka-nameserver [--port N] [--queries FILE] ANSWER\n"
                 "ANSWER: nxdomain, servfail, refused, nodata (the name, but no address),\n"
                 "silent (no answer at all) or address:A.B.C.D (that address for every\n"
                 "name asked for by type A, no address for any other type).\n"
                 "Listens on 127.0.0.1 (port 53 unless --port says otherwise) over UDP;\n"
                 "--queries appends each name asked for, and its type, to FILE.\n");
    std::exit(2);
}

bool parse_mode(const std::string &a, Mode *m)
{
    if (a == "nxdomain")
        m->rcode = RCODE_NXDOMAIN;
    else if (a == "servfail")
        m->rcode = RCODE_SERVFAIL;
    else if (a == "refused")
        m->rcode = RCODE_REFUSED;
    else if (a == "nodata")
        m->rcode = RCODE_NOERROR;
    else if (a == "silent")
        m->silent = true;
    else if (a.rfind("address:", 0) == 0)
        m->has_address = inet_pton(AF_INET, a.c_str() + 8, &m->address) == 1;
    else
        return false;
    return m->silent || m->has_address || a.rfind("address:", 0) != 0;
}

uint16_t get16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void put16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// The end of the question's name at q (labels up to the empty one), or 0
// when the name runs past n bytes or is compressed, which a question's name
// never is. The name as text goes to name.
size_t question_name_end(const unsigned char *q, size_t n, size_t at, std::string *name)
{
    while (at < n) {
        size_t len = q[at];
        if (len == 0)
            return at + 1;
        if (len > 63 || at + 1 + len > n)
            return 0;
        if (!name->empty())
            name->push_back('.');
        name->append(reinterpret_cast<const char *>(q + at + 1), len);
        at += 1 + len;
    }
    return 0;
}

// Makes the answer to the query of n bytes in out (room for n + 16 bytes);
// its length, or 0 for a query it cannot read.
size_t make_answer(const Mode &m, const unsigned char *q, size_t n, unsigned char *out,
                   std::string *asked)
{
    if (n < HEADER_SIZE || get16(q + 4) != 1 || (q[2] & 0x80) != 0)
        return 0;
    size_t end = question_name_end(q, n, HEADER_SIZE, asked);
    if (end == 0 || end + 4 > n)
        return 0;
    uint16_t type = get16(q + end);
    uint16_t cls = get16(q + end + 2);
    *asked += " type " + std::to_string(type);
    size_t len = end + 4;
    std::memcpy(out, q, len);
    // A response to the same query (QR), an authority for it (AA), the
    // recursion it asked for, and recursion available (RA).
    out[2] = static_cast<unsigned char>(0x80 | 0x04 | (q[2] & 0x79));
    out[3] = static_cast<unsigned char>(0x80 | m.rcode);
    put16(out + 6, 0);  // answers
    put16(out + 8, 0);  // authorities
    put16(out + 10, 0); // additional records
    if (m.has_address && type == TYPE_A && cls == CLASS_IN) {
        put16(out + 6, 1);
        unsigned char *a = out + len;
        put16(a, 0xC000 | HEADER_SIZE); // the question's name
        put16(a + 2, TYPE_A);
        put16(a + 4, CLASS_IN);
        put16(a + 6, 0);  // time to live: 0 hours
        put16(a + 8, 60); // and 60 seconds
        put16(a + 10, 4);
        std::memcpy(a + 12, &m.address, 4);
        len += 16;
    }
    return len;
}

} // namespace

int main(int argc, char **argv)
{
    int port = 53;
    const char *queries = nullptr;
    Mode mode;
    bool have_mode = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc)
            port = std::atoi(argv[++i]);
        else if (a == "--queries" && i + 1 < argc)
            queries = argv[++i];
        else if (!have_mode && parse_mode(a, &mode))
            have_mode = true;
        else
            usage();
    }
    if (!have_mode)
        usage();

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        std::perror("velka-nameserver: bind");
        return 1;
    }
    // Ready: a caller may wait for this line before asking.
    std::fprintf(stderr, "velka-nameserver: listening on 127.0.0.1:%d (udp)\n", port);

    for (;;) {
        unsigned char q[512], out[512 + 16];
        sockaddr_in from = {};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0)
            continue;
        std::string asked;
        size_t len = make_answer(mode, q, static_cast<size_t>(n), out, &asked);
        if (queries != nullptr && !asked.empty()) {
            if (FILE *f = std::fopen(queries, "a")) {
                std::fprintf(f, "%s\n", asked.c_str());
                std::fclose(f);
            }
        }
        if (len == 0 || mode.silent)
            continue;
        (void)sendto(fd, out, len, 0, reinterpret_cast<sockaddr *>(&from), from_len);
    }
}
