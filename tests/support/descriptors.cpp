#include "descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

int next_fd()
{
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

bool fd_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}
