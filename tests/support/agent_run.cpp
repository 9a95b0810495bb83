#include "agent_run.h"

#include "files.h"
#include "log_reader.h"
#include "records.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

// A reader that has had nothing for this long gives up: the agent's end is
// held open by something that will not write.
static const int IDLE_BOUND_MS = 30000;

ConsoleEnd::ConsoleEnd(Output output, Reading reading) : output_(output), reading_(reading)
{
    int fds[2] = {-1, -1};
    int rc = 0;
    if (output == Output::Closed) {
        made_ = true;
        return;
    } else if (output == Output::Terminal) {
        rc = openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr);
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    } else if (output == Output::Socket) {
        rc = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    } else {
        rc = pipe2(fds, O_CLOEXEC);
    }
    if (rc != 0)
        return;
    made_ = true;
    ours_ = fds[0];
    agents_ = fds[1];
    if (reading == Reading::Slowly)
        fcntl(agents_, F_SETPIPE_SZ, 4096);
    if (reading == Reading::Never) {
        // Full to the last byte, so that no console line can go in.
        fcntl(agents_, F_SETFL, O_NONBLOCK);
        std::string page(4096, 'x');
        while (write(agents_, page.data(), page.size()) > 0)
            ;
        while (write(agents_, "x", 1) > 0)
            ;
        fcntl(agents_, F_SETFL, 0);
    }
}

ConsoleEnd::~ConsoleEnd()
{
    stop_.store(true);
    if (reader_.joinable())
        reader_.join();
    for (int fd : {ours_, agents_})
        if (fd >= 0)
            ::close(fd);
}

void ConsoleEnd::agent_started()
{
    if (agents_ >= 0)
        ::close(agents_);
    agents_ = -1;
    if (ours_ >= 0 && (reading_ == Reading::All || reading_ == Reading::UntilBanner ||
                       reading_ == Reading::Slowly))
        reader_ = std::thread([this] { read_all(); });
}

// Until the agent's end closes (a terminal then reports an error), nothing
// has come for IDLE_BOUND_MS or the end goes; for a reader that leaves,
// until the banner line is in.
void ConsoleEnd::read_all()
{
    const std::string banner_line = std::string(BANNER) + "\n";
    for (int idle_ms = 0; !stop_.load() && idle_ms < IDLE_BOUND_MS;) {
        pollfd p = {ours_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            idle_ms += 100;
            continue;
        }
        bool slow = reading_ == Reading::Slowly && !drain_.load();
        char buf[4096];
        ssize_t n = ::read(ours_, buf, slow ? 16 : sizeof buf);
        if (n <= 0)
            return;
        idle_ms = 0;
        std::lock_guard<std::mutex> hold(lock_);
        read_.append(buf, static_cast<size_t>(n));
        if (reading_ == Reading::UntilBanner && read_.find(banner_line) != std::string::npos) {
            ::close(ours_);
            ours_ = -1;
            return;
        }
        if (slow)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ConsoleEnd::text()
{
    std::lock_guard<std::mutex> hold(lock_);
    return read_;
}

std::string ConsoleEnd::all()
{
    drain_.store(true);
    if (reader_.joinable())
        reader_.join();
    if (output_ != Output::Terminal)
        return read_;
    std::string t;
    for (char c : read_)
        if (c != '\r')
            t.push_back(c);
    return t;
}

std::string ConsoleEnd::held()
{
    std::string t;
    if (ours_ < 0)
        return t;
    fcntl(ours_, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(ours_, buf, sizeof buf)) > 0;)
        t.append(buf, static_cast<size_t>(n));
    return t;
}

AgentRun::AgentRun() : dir_(make_temp_dir()), out_(make_temp_dir())
{
    EXPECT_FALSE(dir_.empty());
    EXPECT_FALSE(out_.empty());
}

AgentRun::~AgentRun()
{
    end(&agent_);
    end(&standin_);
    if (mounted_)
        umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::remove_all(out_, ec);
}

void AgentRun::ini(const std::string &text)
{
    write_file(path("VELKA.INI"), text);
}

bool AgentRun::mount_read_only()
{
    mounted_ = mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    return mounted_ &&
           mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

bool AgentRun::mount_small_disk(size_t size)
{
    std::string opts = "size=" + std::to_string(size) + ",mode=0755";
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    return mounted_;
}

bool AgentRun::serve(const std::vector<std::string> &args, int bound_ms)
{
    std::vector<std::string> argv = {"--requests", out_path("requests")};
    argv.insert(argv.end(), args.begin(), args.end());
    if (start_standin(&standin_, argv, out_, bound_ms))
        return true;
    ADD_FAILURE() << "the stand-in did not start: " << standin_errors();
    return false;
}

bool AgentRun::serve_script(const std::string &script, int bound_ms)
{
    write_file(out_path("reply"), script);
    return serve({"--count", "1", out_path("reply")}, bound_ms);
}

std::string AgentRun::requests() const
{
    return read_file(out_path("requests"));
}

std::string AgentRun::standin_errors() const
{
    return read_file(out_path("standin.err"));
}

bool AgentRun::start(const Launch &how)
{
    std::vector<std::string> argv = how.wrapper;
    argv.push_back(how.exe);
    argv.insert(argv.end(), how.args.begin(), how.args.end());
    Launch launch = how;
    if (how.console != nullptr) {
        launch.out_fd = how.console->agents();
        launch.out_closed = how.console->closed();
    }
    behind_leader_ = how.background_job;
    started_ = std::time(nullptr);
    agent_ = spawn(argv, dir_, out_path("console"), out_path("errors"), launch);
    int err = errno;
    if (how.console != nullptr)
        how.console->agent_started();
    if (agent_.pid <= 0) {
        ADD_FAILURE() << argv[0] << " could not be started: " << std::strerror(err);
        return false;
    }
    if (how.background_job && agent_.job <= 0) {
        ADD_FAILURE() << "the session leader did not start the agent";
        return false;
    }
    return true;
}

bool AgentRun::wait_exit(int bound_ms)
{
    if (reap(&agent_, bound_ms))
        return true;
    end(&agent_);
    ADD_FAILURE() << "velka still running after " << bound_ms << " ms; killed.\nconsole:\n"
                  << console() << "VELKA.LOG:\n"
                  << log();
    return false;
}

bool AgentRun::run(const Launch &how, int bound_ms)
{
    return start(how) && wait_exit(bound_ms);
}

bool AgentRun::alive()
{
    reap(&agent_, 0);
    return agent_.pid > 0 && !agent_.ended;
}

bool AgentRun::signal(int sig)
{
    bool sent = pid() > 0 && kill(pid(), sig) == 0;
    EXPECT_TRUE(sent) << "signal " << sig << " to " << pid() << ": " << std::strerror(errno);
    return sent;
}

int AgentRun::exit_code() const
{
    if (!agent_.ended || !WIFEXITED(agent_.status))
        return -1;
    int code = WEXITSTATUS(agent_.status);
    return behind_leader_ && code >= 128 ? -1 : code;
}

int AgentRun::killed_by() const
{
    if (!agent_.ended)
        return 0;
    if (behind_leader_)
        return WIFEXITED(agent_.status) && WEXITSTATUS(agent_.status) >= 128
                   ? WEXITSTATUS(agent_.status) - 128
                   : 0;
    return WIFSIGNALED(agent_.status) ? WTERMSIG(agent_.status) : 0;
}

bool AgentRun::wait_requests(int n, int bound_ms)
{
    return wait_until(
        [&] {
            std::string got = requests();
            int seen = 0;
            for (size_t at = got.find("GET "); at != std::string::npos;
                 at = got.find("GET ", at + 1))
                seen++;
            return seen >= n;
        },
        bound_ms);
}

bool AgentRun::wait_asleep(const std::string &record, int ticks, int bound_ms)
{
    return wait_until(
        [&] {
            return has_record(records_of(log()), record) &&
                   ticks_after(console(), record) >= ticks;
        },
        bound_ms);
}

std::string AgentRun::log() const
{
    struct stat st;
    if (stat(path("VELKA.LOG").c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return "(not a file)\n";
    return read_file(path("VELKA.LOG"));
}

std::string AgentRun::console() const
{
    return read_file(out_path("console"));
}

std::string AgentRun::errors() const
{
    return read_file(out_path("errors"));
}
