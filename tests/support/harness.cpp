#include "harness.h"

#include "log/log.h"
#include "log/text.h"
#include "settings/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

static std::string log_path;

void set_account(const char *password, const char *hostname)
{
    settings = Settings{};
    copy_text(settings.username, sizeof settings.username, "alice");
    copy_text(settings.password, sizeof settings.password, password);
    copy_text(settings.hostname, sizeof settings.hostname, hostname);
}

void open_test_log(int verbose)
{
    log_close();
    char name[] = "/tmp/velka-log-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    log_path = name;
    log_file = std::fopen(name, "a");
    ASSERT_NE(log_file, nullptr);
    settings.verbose = verbose;
    log_set_verbose(verbose);
}

std::string log_text()
{
    if (log_file != nullptr)
        std::fflush(log_file);
    return read_file(log_path);
}

bool has_stamp(const std::string &line)
{
    // Www Mmm dd hh:mm:ss yyyy
    static const char shape[] = "AAA AAA _9 99:99:99 9999 ";
    if (line.size() < sizeof shape - 1)
        return false;
    for (size_t i = 0; i < sizeof shape - 1; i++) {
        char c = line[i], s = shape[i];
        bool ok = (s == 'A' && std::isalpha(static_cast<unsigned char>(c))) ||
                  (s == '9' && std::isdigit(static_cast<unsigned char>(c))) ||
                  (s == '_' && (c == ' ' || std::isdigit(static_cast<unsigned char>(c)))) ||
                  (s == c);
        if (!ok)
            return false;
    }
    return true;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> unstamped_lines(const std::string &text)
{
    std::vector<std::string> lines;
    for (const std::string &line : split_lines(text))
        lines.push_back(has_stamp(line) ? line.substr(25) : line);
    return lines;
}

std::vector<std::string> records_of(const std::string &text)
{
    std::vector<std::string> records;
    for (const std::string &line : split_lines(text))
        if (has_stamp(line))
            records.push_back(line.substr(25));
    return records;
}

std::vector<std::string> response_records(const std::vector<std::string> &lines)
{
    size_t from = 0;
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].rfind("CREQ> ", 0) == 0 || lines[i].rfind("CHDR> ", 0) == 0)
            from = i + 1;
    return {lines.begin() + static_cast<long>(from), lines.end()};
}

std::string dump_bytes(const std::string &text)
{
    std::string bytes;
    for (const std::string &line : split_lines(text)) {
        // "000010  0A 0D ..." : six hexadecimal digits of offset, two spaces.
        if (line.size() < 8 + 48 || line.compare(6, 2, "  ") != 0 ||
            line.find_first_not_of("0123456789ABCDEF") != 6)
            continue;
        for (size_t j = 0; j < 16; j++) {
            std::string hex = line.substr(8 + 3 * j, 2);
            if (hex != "  ")
                bytes.push_back(static_cast<char>(std::strtol(hex.c_str(), nullptr, 16)));
        }
    }
    return bytes;
}

void capture_console()
{
    testing::internal::CaptureStdout();
}

std::string console_text()
{
    std::string text = testing::internal::GetCapturedStdout();
    // GoogleTest writes the messages of failed checks to standard output
    // too, so while it was captured they went into the capture: pass it on
    // to standard error, or a failure would show without its reason.
    if (testing::Test::HasFailure())
        std::fwrite(text.data(), 1, text.size(), stderr);
    return text;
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
    char name[] = "/tmp/velka-test-XXXXXX";
    if (mkdtemp(name) == nullptr)
        return {};
    return name;
}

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

bool only_loopback()
{
    int interfaces = 0;
    bool other = false;
    for (const std::string &line : split_lines(read_file("/proc/net/dev"))) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        size_t start = line.find_first_not_of(' ');
        interfaces++;
        other = other || line.substr(start, colon - start) != "lo";
    }
    return interfaces > 0 && !other;
}

void add_figure(const char *file, const char *label, const char *unit, long count)
{
    const char *dir = std::getenv("VELKA_FIGURES_DIR");
    if (dir == nullptr || *dir == '\0')
        return;
    std::string path = std::string(dir) + "/" + file;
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
    if (n > 0 && std::string(old).rfind(prefix, 0) == 0)
        total += std::strtol(old + prefix.size(), nullptr, 10);
    std::string line = prefix + std::to_string(total) + " " + unit + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, line.data(), line.size(), 0) < 0)
        ADD_FAILURE() << "cannot write " << path;
    flock(fd, LOCK_UN);
    ::close(fd);
}

Peer::Peer(standin::Script script, int port, int accept_ms)
{
    fd_ = standin::listen_on(port);
    port_ = fd_ >= 0 ? standin::bound_port(fd_) : -1;
    if (fd_ < 0)
        ADD_FAILURE() << "cannot listen on port " << port;
    thread_ = std::thread([this, script, accept_ms] {
        if (fd_ >= 0)
            served_ = standin::serve_one(fd_, script, &request_, accept_ms);
    });
}

void Peer::join()
{
    if (thread_.joinable())
        thread_.join();
}

Peer::~Peer()
{
    join();
    if (fd_ >= 0)
        ::close(fd_);
}

bool has_record(const std::vector<std::string> &recs, const std::string &text)
{
    for (const std::string &r : recs)
        if (r == text)
            return true;
    return false;
}

int ticks_after(const std::string &console, const std::string &record)
{
    std::vector<std::string> lines = split_lines(console);
    std::string shown = record.substr(0, 53);
    size_t i = 0;
    while (i < lines.size() && !(has_stamp(lines[i]) && lines[i].substr(25) == shown))
        i++;
    int ticks = 0;
    for (i++; i < lines.size(); i++)
        ticks += lines[i] == "Tick";
    return ticks;
}
