// What the fuzz targets share: a check that aborts, a quiet console, a
// private working directory, the agent's log opened in it and read back, and
// the shape of a dump line. A record's stamp and the descriptor count are
// the test programs' own (tests/support/stamp.h and descriptors.h), which
// the fuzz build builds too.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "log/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Reports a broken invariant and aborts, which libFuzzer takes as a crash.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);          \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// Console copies of records would flood the fuzzer's own output, which goes
// to standard error.
inline void silence_console()
{
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 1);
        ::close(null);
    }
}

// Makes a fresh directory under the temporary directory the working one.
inline std::string enter_private_dir()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/velka-fuzz-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr || ::chdir(path.c_str()) != 0) {
        std::perror("velka fuzz: private directory");
        std::exit(1);
    }
    return path;
}

// Opens VELKA.LOG in the working directory as the agent's log; its
// descriptor, for reading back what the agent wrote.
inline int open_private_log()
{
    log_file = std::fopen("VELKA.LOG", "a+");
    if (log_file == nullptr) {
        std::perror("velka fuzz: VELKA.LOG");
        std::exit(1);
    }
    return fileno(log_file);
}

// The bytes of fd from offset at to its end.
inline std::string read_from(int fd, off_t at)
{
    std::string text;
    char buf[65536];
    ssize_t n;
    for (; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// A line of a hex dump: its rule, or a row of 76 characters that begins with
// a six-digit hexadecimal offset and two spaces and ends in "  |" (the byte
// columns and the text between are not read).
inline bool is_dump_line(const std::string &line)
{
    if (line == "-------------------------------------------------------------------------")
        return true;
    if (line.size() != 76 || line.compare(73, 3, "  |") != 0 || line.compare(6, 2, "  ") != 0)
        return false;
    for (size_t i = 0; i < 6; i++)
        if (line[i] == '\0' || !std::strchr("0123456789ABCDEF", line[i]))
            return false;
    return true;
}
