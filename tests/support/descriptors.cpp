/*
 * Answers questions about this process's descriptors by asking the kernel, through /proc/self/fd,
 * open and fcntl.
 */
#include "descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

int open_descriptors()
{
    DIR *d = ::opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    int own = ::dirfd(d);
    int n = 0;
    while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        if (std::atoi(e->d_name) != own)
            n++;
    }
    ::closedir(d);
    return n;
}

int next_fd()
{
    // POSIX open returns the lowest free number, and the close frees it again.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

bool fd_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}
