// Files and the time of day: what the settings reader and the log's time
// stamps need to know of the system beside the C library's streams.
#include "platform/platform.h"

#include <sys/stat.h>

#include <cstring>

namespace plat
{

bool is_directory(const char *path)
{
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void local_time_init()
{
    ::tzset();
}

void local_time(std::tm *tm)
{
    std::time_t now = std::time(nullptr);
    if (::localtime_r(&now, tm) == nullptr)
        std::memset(tm, 0, sizeof *tm);
}

} // namespace plat
