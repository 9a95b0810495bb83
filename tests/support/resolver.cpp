#include "resolver.h"

#include "files.h"
#include "namespaces.h"

#include <sys/mount.h>

#include <cstring>
#include <filesystem>

OwnResolver::OwnResolver(const std::string &hosts) : dir_(make_temp_dir())
{
    if (dir_.empty() || !own_mount_namespace() || !only_loopback())
        return;
    const struct {
        const char *file;
        std::string text;
    } files[] = {
        {"/etc/hosts", hosts},
        {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"},
        {"/etc/nsswitch.conf", "hosts: files dns\n"},
    };
    for (const auto &f : files) {
        std::string ours = dir_ + std::strrchr(f.file, '/');
        write_file(ours, f.text);
        if (mount(ours.c_str(), f.file, nullptr, MS_BIND, nullptr) != 0)
            return;
        mounted_.push_back(f.file);
    }
    made_ = true;
}

OwnResolver::~OwnResolver()
{
    for (const std::string &f : mounted_)
        umount2(f.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}
