#include "threads.h"

#include "sanitizers.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

Switches voluntary_switches(pid_t pid)
{
    std::string tasks = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
    Switches counts;
    DIR *d = opendir(tasks.c_str());
    if (d == nullptr)
        return counts;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        FILE *f = std::fopen((tasks + "/" + e->d_name + "/status").c_str(), "r");
        if (f == nullptr)
            continue; // the thread ended meanwhile
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            long n;
            if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1)
                counts[std::atoi(e->d_name)] = n;
        }
        std::fclose(f);
    }
    closedir(d);
    return counts;
}

long switches_between(const Switches &before, const Switches &after)
{
    long sum = 0, most = 0;
    for (const auto &[tid, n] : after) {
        auto was = before.find(tid);
        long made = n - (was == before.end() ? 0 : was->second);
        sum += made;
        if (made > most)
            most = made;
    }
    return THREAD_SANITIZED ? sum - most : sum;
}
