/*
 * Keeps a running total in a one-line file, reading, adding and rewriting under an exclusive lock
 * so that test processes running side by side lose no count.
 */
#include "figures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

void add_figure(const char *file, const char *label, const char *unit, long count)
{
    const char *dir = std::getenv("VELKA_FIGURES_DIR");
    if (dir == nullptr || *dir == '\0')
        return;
    std::string path = std::string(dir) + "/" + file;
    // There is no O_TRUNC, since truncating before the lock is held would wipe another process's
    // total.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return;
    }
    flock(fd, LOCK_EX);
    char old[256] = {};
    ssize_t n = ::pread(fd, old, sizeof old - 1, 0);
    long total = count;
    std::string prefix = std::string(label) + ": ";
    // With "cases: 40 runs" in the file, a count of 5 gives 45; strtol stops at the blank.
    if (n > 0 && std::string(old).rfind(prefix, 0) == 0)
        total += std::strtol(old + prefix.size(), nullptr, 10);
    std::string line = prefix + std::to_string(total) + " " + unit + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, line.data(), line.size(), 0) < 0)
        ADD_FAILURE() << "cannot write " << path;
    flock(fd, LOCK_UN);
    ::close(fd);
}
