// Files and the time of day: what the settings reader and the log's time
// stamps need to know of the system beside the C library's streams.
#include "platform/platform.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace plat
{

void error_text(int err, char *out, size_t size)
{
    if (size == 0)
        return;
    // The GNU strerror_r, which hands back its text, in buf or its own.
    char buf[128];
    const char *text = ::strerror_r(err, buf, sizeof buf);
    std::memset(out, 0, size);
    std::snprintf(out, size, "%s", text);
}

bool is_directory(const char *path)
{
    struct ::stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void local_time_init()
{
    ::tzset();
}

void local_time(std::tm *tm)
{
    local_time_in(0, tm);
}

void local_time_in(long long seconds, std::tm *tm)
{
    std::time_t when = std::time(nullptr) + static_cast<std::time_t>(seconds);
    if (::localtime_r(&when, tm) == nullptr)
        std::memset(tm, 0, sizeof *tm);
}

} // namespace plat
