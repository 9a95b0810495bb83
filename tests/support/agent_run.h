// The one way the tests run the agent's executable: a fresh working
// directory with its VELKA.INI, the stand-in service beside it, the
// executable started as the test asks (velka, velka-quick, under valgrind or
// a shell; its arguments, environment, user, limits, process group and
// session), its standard output (a file, or the test's end of a pipe, a
// socket or a terminal, or none), and its exit code, log and console read
// back.
#pragma once

#include "process.h"

#include <atomic>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The test's end of the agent's standard output, when that is no file.
enum class Output {
    Pipe,
    Socket,   // a stream socket pair, as a service manager's journal is
    Terminal, // a pseudo-terminal
    Closed,   // none at all: the agent starts with standard output closed
};

// What the test does with its end while the agent runs.
enum class Reading {
    All,         // reads everything, until the agent's end closes
    UntilBanner, // reads until the banner's line is in, then closes its end
    Slowly,      // a pipe of one page, read a few bytes every few milliseconds,
                 // so that it is full whenever the agent writes a burst
    Afterwards,  // not while the agent runs; held() reads it once it has ended
    Never,       // full to the last byte before the agent starts, never read
};

// The test's end of the agent's standard output: Launch::console names it,
// and AgentRun::start gives the agent its copy.
class ConsoleEnd {
  public:
    ConsoleEnd(Output output, Reading reading);
    ~ConsoleEnd();
    ConsoleEnd(const ConsoleEnd &) = delete;
    ConsoleEnd &operator=(const ConsoleEnd &) = delete;

    // False when the pipe, socket or terminal could not be had (a terminal
    // needs /dev/pts); errno says why.
    bool made() const { return made_; }
    bool closed() const { return output_ == Output::Closed; }
    // The agent's end (-1 once it has its copy, or for none) and the test's.
    int agents() const { return agents_; }
    int ours() const { return ours_; }
    // The agent has its copy: the test lets go of its own and, unless it
    // reads afterwards or never, starts reading.
    void agent_started();
    // What was read so far, while the agent runs.
    std::string text();
    // All that was read, once the agent has ended (a slow reader reads the
    // rest at once); a terminal's line ends, "\r\n", as "\n".
    std::string all();
    // What an end that is read afterwards or never holds, read now without
    // waiting, as it came (a full end's filler first): once the agent has
    // ended.
    std::string held();

  private:
    void read_all();

    Output output_;
    Reading reading_;
    bool made_ = false;
    int ours_ = -1;
    int agents_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> drain_{false};
    std::mutex lock_;
    std::string read_;
    std::thread reader_;
};

// One run of the agent: its working directory (dir), and beside it one for
// what the run writes elsewhere (out: the console, standard error, the
// stand-in's output and the requests it got); both made fresh and, with
// every process of the run ended, removed when the run goes.
class AgentRun {
  public:
    AgentRun();
    ~AgentRun();
    AgentRun(const AgentRun &) = delete;
    AgentRun &operator=(const AgentRun &) = delete;
    // Both directories were made (when not, the test has failed).
    bool made() const { return !dir_.empty() && !out_.empty(); }

    const std::string &dir() const { return dir_; }
    const std::string &out() const { return out_; }
    // A file in the agent's directory, and one beside it.
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string out_path(const std::string &name) const { return out_ + "/" + name; }
    // Writes VELKA.INI.
    void ini(const std::string &text);
    // Makes the agent's directory read-only to the kernel, which stops root
    // too; or puts it on a tmpfs of its own of size bytes.
    bool mount_read_only();
    bool mount_small_disk(size_t size);

    // Starts the stand-in service on port 80 with args and waits until it
    // listens (the test fails when it does not); every request it gets is
    // appended to requests().
    bool serve(const std::vector<std::string> &args, int bound_ms = 10000);
    // The stand-in answers one request with script, in its script format.
    bool serve_script(const std::string &script, int bound_ms = 10000);
    Child &standin() { return standin_; }
    std::string requests() const;
    std::string standin_errors() const;

    // Starts the agent as how says (the test fails when it cannot).
    bool start(const Launch &how = {});
    // Waits at most bound_ms for the agent to end; one that outlasts it is
    // killed and the test fails.
    bool wait_exit(int bound_ms);
    // start, then wait_exit.
    bool run(const Launch &how, int bound_ms);
    bool alive();
    // Sends sig to the agent (the test fails when it cannot).
    bool signal(int sig);
    // The agent's own pid, behind a session leader too.
    pid_t pid() const { return agent_.job > 0 ? agent_.job : agent_.pid; }
    // The process started: the agent, or its session leader.
    Child &agent() { return agent_; }
    const Child &agent() const { return agent_; }
    // The exit code, or -1 when the agent did not exit by itself; the
    // signal that killed it, or 0. Behind a session leader the leader
    // passes them on.
    int exit_code() const;
    int killed_by() const;
    time_t started() const { return started_; }

    // Waits until the stand-in has written n requests, or the bound passes.
    bool wait_requests(int n, int bound_ms = 10000);
    // Waits until the agent has logged a record and then ticked at least
    // ticks times: it has finished the exchange and is asleep.
    bool wait_asleep(const std::string &record, int ticks, int bound_ms = 10000);

    // VELKA.LOG (if it is a file: a FIFO is not read here), the console
    // (standard output, when that is a file) and standard error.
    std::string log() const;
    std::string console() const;
    std::string errors() const;

  private:
    std::string dir_;
    std::string out_;
    bool mounted_ = false;
    bool behind_leader_ = false;
    time_t started_ = 0;
    Child agent_;
    Child standin_;
};
