#include "files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

// The directory for the tests' own files: TMPDIR, or /tmp.
static std::string temp_base()
{
    const char *dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// What the running test has made under the temporary directory. When the
// test ends, whatever of it is still there goes if the test passed; if it
// failed, it stays, and the test's output names it. Runs of the agent in
// worker threads make directories too, hence the lock.
static std::mutex made_lock;
static std::vector<std::string> made;

namespace {
class TempFiles : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &info) override
    {
        std::vector<std::string> paths;
        {
            std::lock_guard<std::mutex> hold(made_lock);
            paths.swap(made);
        }
        for (const std::string &path : paths) {
            std::error_code ec;
            if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
                continue;
            if (info.result()->Failed())
                std::fprintf(stderr, "%s.%s failed; its files are kept in %s\n",
                             info.test_suite_name(), info.name(), path.c_str());
            else
                std::filesystem::remove_all(path, ec);
        }
    }
};
} // namespace

static void made_by_test(const std::string &path)
{
    std::lock_guard<std::mutex> hold(made_lock);
    // Added the first time it is needed, inside a test, when GoogleTest is
    // set up; it then hears of the end of this test and of every later one.
    static bool listening = false;
    if (!listening) {
        testing::UnitTest::GetInstance()->listeners().Append(new TempFiles);
        listening = true;
    }
    made.push_back(path);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string make_temp_dir()
{
    std::string name = temp_base() + "/velka-test-XXXXXX";
    if (mkdtemp(name.data()) == nullptr)
        return {};
    made_by_test(name);
    return name;
}

std::string make_temp_file(const char *prefix)
{
    std::string name = temp_base() + "/" + prefix + "-XXXXXX";
    int fd = mkstemp(name.data());
    if (fd < 0)
        return {};
    ::close(fd);
    made_by_test(name);
    return name;
}
