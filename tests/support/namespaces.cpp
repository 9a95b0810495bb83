#include "namespaces.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

bool only_loopback()
{
    // After two lines of headings, one line per interface: "  NAME: figures".
    std::ifstream dev("/proc/net/dev");
    int interfaces = 0;
    bool other = false;
    for (std::string line; std::getline(dev, line);) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        size_t start = line.find_first_not_of(' ');
        interfaces++;
        other = other || line.substr(start, colon - start) != "lo";
    }
    return interfaces > 0 && !other;
}

bool own_mount_namespace()
{
    char self[64] = {};
    char init[64] = {};
    if (readlink("/proc/self/ns/mnt", self, sizeof self - 1) <= 0)
        return false;
    // Inside a user namespace the first process's link cannot be read; only
    // the test runner makes one, with a mount namespace of its own.
    if (readlink("/proc/1/ns/mnt", init, sizeof init - 1) <= 0)
        return errno == EACCES;
    return std::strcmp(self, init) != 0;
}
