// Tests: the stop signals at random moments. The real executable is started
// again and again against a local update server and stopped by SIGINT,
// SIGTERM, SIGQUIT or SIGABRT somewhere between its start-up and the sleep
// after its exchange; every run must end at once with exit code 8 and the two
// closing records, and leave a log of whole lines. Then SIGABRT as the
// process's own abort() raises it, and a stop signal that comes while the
// signals are still being routed.
#include "agent_run.h"
#include "files.h"
#include "log_reader.h"
#include "namespaces.h"
#include "peers.h"
#include "process.h"
#include "records.h"
#include "stamp.h"

#include "agent/agent.h"
#include "log/log.h"
#include "platform/platform.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using standin::Script;

namespace
{

const char PASSWORD[] = "two words&more";
const char PASSWORD_ENCODED[] = "two%20words%26more";
const int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGQUIT, SIGABRT};
// Generous bounds: under the sanitizers and a loaded machine a start or an
// end takes far longer than it does on its own.
const int READY_BOUND_MS = 30000;
const int EXIT_BOUND_MS = 15000;

int env_int(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// What the server answers and what the agent then does.
struct Scenario {
    const char *name;
    const char *host;
    int period;
    std::string result_record; // the record that ends the exchange
    bool ends_by_itself;       // PERIOD 0 and success: a normal end follows
    Script script;
};

std::string http_head(const std::string &framing)
{
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n" + framing + "\r\n";
}

std::vector<Scenario> make_scenarios()
{
    std::vector<Scenario> s;
    // A counted body at once; the service throttles, so the agent sleeps an hour.
    std::string fast_body = "fast.storm.example:5\r\n";
    s.push_back(
        {"counted, throttled",
         "fast.storm.example",
         6,
         THROTTLED,
         false,
         {standin::send(http_head("Content-Length: " + std::to_string(fast_body.size()) + "\r\n") +
                        fast_body),
          standin::close()}});
    // A slow server: a pause with the agent blocked in recv, then the answer
    // a byte at a time; success, so the agent sleeps PERIOD hours.
    s.push_back({"dripped, updated",
                 "slow.storm.example",
                 6,
                 updated_record("slow.storm.example"),
                 false,
                 {standin::pause(40), standin::drip(http_head("") + "slow.storm.example:1\r\n", 2),
                  standin::close()}});
    // Chunked success with PERIOD 0: the agent ends by itself, so a signal
    // can also land in the normal shutdown, or after it.
    std::string chunk_body = "chunk.storm.example:1\r\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", chunk_body.size());
    s.push_back({"chunked, normal end",
                 "chunk.storm.example",
                 0,
                 updated_record("chunk.storm.example"),
                 true,
                 {standin::send(http_head("Transfer-Encoding: chunked\r\n") + size + "\r\n" +
                                chunk_body + "\r\n0\r\n\r\n"),
                  standin::close()}});
    return s;
}

std::string ini_for(const Scenario &sc)
{
    std::string ini;
    // Lines without a colon, which the agent reads, tokenises and ignores,
    // make the reading of the file take a little while, so that a signal
    // can find the agent inside it.
    for (int i = 0; i < 3000; i++)
        ini += "an ignored line of words without a colon, read and split and then dropped "
               "by the agent\n";
    ini += "USERNAME: storm\n";
    ini += std::string("PASSWORD: ") + PASSWORD + "\n";
    ini += std::string("HOSTNAME: ") + sc.host + "\n";
    ini += "PERIOD: " + std::to_string(sc.period) + "\n";
    ini += "VERBOSE: 2\n";
    return ini;
}

const char SETTINGS_HEADING[] = "Parsed VELKA.INI Contents:";

// The lines of the settings dump that the scenario's VELKA.INI decides.
// Each of the dump's other lines shows a setting it leaves unset.
std::vector<std::string> settings_set_lines(const Scenario &sc)
{
    return {"   Username: storm", "   Password: ********", std::string("   Hostname: ") + sc.host,
            "   Period: " + std::to_string(sc.period) + " hours", "   Verbose: 2"};
}

// A line of the settings dump for a setting without a value: three spaces,
// the setting's name in letters, a colon and a space.
bool is_unset_setting_line(const std::string &l)
{
    if (l.size() < 6 || l.compare(0, 3, "   ") != 0 || l.compare(l.size() - 2, 2, ": ") != 0)
        return false;
    for (size_t i = 3; i < l.size() - 2; i++)
        if (!((l[i] >= 'A' && l[i] <= 'Z') || (l[i] >= 'a' && l[i] <= 'z')))
            return false;
    return true;
}

// An update server on port 80 that serves many connections at once, each
// with the script of the scenario whose host the request names.
ScriptByHostServer::HostScripts scripts_of(const std::vector<Scenario> &scenarios)
{
    ScriptByHostServer::HostScripts scripts;
    for (const Scenario &sc : scenarios)
        scripts.emplace_back(sc.host, sc.script);
    return scripts;
}

// Where a run's standard output goes: a file, or a pipe of one page that a
// reader drains a few bytes at a time, so that it is full whenever the agent
// writes a burst of lines.
enum class Console { File, SlowPipe };

// One run of the executable, and the test's end of the slow pipe when its
// console is one.
struct StormRun {
    std::unique_ptr<ConsoleEnd> pipe;
    AgentRun agent;
    Clock::time_point ready;

    // What the run wrote to its console, once it is over (or killed).
    std::string console() { return pipe ? pipe->all() : agent.console(); }
};

bool start_run(const Scenario &sc, Console console, StormRun *run, std::string *error)
{
    if (!run->agent.made()) {
        *error = "cannot make a directory";
        return false;
    }
    run->agent.ini(ini_for(sc));

    Launch how;
    if (console == Console::SlowPipe) {
        run->pipe = std::make_unique<ConsoleEnd>(Output::Pipe, Reading::Slowly);
        if (!run->pipe->made()) {
            *error = std::string("pipe2: ") + std::strerror(errno);
            return false;
        }
        how.console = run->pipe.get();
    }
    if (!run->agent.start(how)) {
        *error = "the agent could not be started";
        return false;
    }
    return true;
}

// A mask of signals from the process's status: "SigBlk" (blocked in its main
// thread) or "SigCgt" (caught by a handler).
uint64_t signal_mask(pid_t pid, const char *field)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE *f = std::fopen(path, "r");
    if (f == nullptr)
        return 0;
    char line[256];
    uint64_t mask = 0;
    size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, field, n) == 0 && line[n] == ':' &&
            std::sscanf(line + n + 1, " %" SCNx64, &mask) == 1)
            break;
    std::fclose(f);
    return mask;
}

uint64_t bit_of(int sig)
{
    return uint64_t{1} << (sig - 1);
}

// The banner goes to the log before the signals are routed, so a signal
// sent on seeing it could still meet the default action. The routing starts
// the waiting thread with every stop signal blocked, then blocks each stop
// signal in the main thread as it routes it, and gives SIGABRT a handler
// last of all in its own routing, which comes first. So once SIGABRT is
// caught and all four are blocked in the main thread, every thread of the
// process blocks them and the waiting thread takes them. (The main thread's
// mask alone is not enough: it holds all four for a moment while the waiting
// thread is being started, before it is restored.)
bool wait_ready(StormRun *run, std::string *error)
{
    uint64_t want = 0;
    for (int sig : STOP_SIGNALS)
        want |= bit_of(sig);
    auto until = Clock::now() + std::chrono::milliseconds(READY_BOUND_MS);
    while (Clock::now() < until) {
        if ((signal_mask(run->agent.pid(), "SigCgt") & bit_of(SIGABRT)) != 0 &&
            (signal_mask(run->agent.pid(), "SigBlk") & want) == want &&
            run->agent.log().find(BANNER) != std::string::npos) {
            run->ready = Clock::now();
            return true;
        }
        if (reap(&run->agent.agent(), 0)) {
            *error = "the agent ended before its stop signals were routed";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    *error = "the stop signals were not routed within the bound";
    return false;
}

// Reaps the run within the bound; a run that does not end is killed and
// reported as a hang.
bool wait_exit(StormRun *run, std::string *error)
{
    bool ended = reap(&run->agent.agent(), EXIT_BOUND_MS);
    end(&run->agent.agent());
    if (!ended)
        *error = "hang: the agent did not end within the bound and was killed";
    return ended;
}

// The row of a dump that shows bytes (1 to 16) from offset, laid out as the
// log's dumps are, independently of the agent's dump writer: the offset, two
// spaces, sixteen byte columns (two hexadecimal digits and a space, or three
// spaces where the bytes have ended; a "-" in place of the eighth column's
// space when a ninth byte follows), a space, the bytes as text (0x20-0x7F as
// they are, any other byte as "."), padded to sixteen, and "  |".
std::string dump_row_of(const std::string &offset, const std::string &bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string row = offset + "  ";
    for (size_t j = 0; j < 16; j++) {
        if (j >= bytes.size()) {
            row += "   ";
            continue;
        }
        unsigned char b = static_cast<unsigned char>(bytes[j]);
        row += hex[b >> 4];
        row += hex[b & 0x0F];
        row += j == 7 && bytes.size() > 8 ? '-' : ' ';
    }
    row += ' ';
    for (size_t j = 0; j < 16; j++) {
        unsigned char b = j < bytes.size() ? static_cast<unsigned char>(bytes[j]) : ' ';
        row += b >= 0x20 && b <= 0x7F ? static_cast<char>(b) : '.';
    }
    return row + "  |";
}

// A dump line whole, as a dump shows the bytes it holds: the bytes are read
// back from its hexadecimal columns and the row they make is laid out again
// here; a line cut short or run into another reads back as other bytes, or
// as none. Its offset, six hexadecimal digits, is its own, but a row begins
// at a multiple of 16.
bool is_dump_line(const std::string &l)
{
    std::string bytes = dump_bytes(l);
    if (bytes.empty() || bytes.size() > 16 || l.size() < 6 || l[5] != '0')
        return false;
    return l == dump_row_of(l.substr(0, 6), bytes);
}

// A record: a time stamp, a space and a text with no second record run into it.
bool is_record(const std::string &l)
{
    if (!has_stamp(l))
        return false;
    for (size_t at = 1; at + LOG_STAMP_WIDTH + 1 <= l.size(); at++)
        if (has_stamp(l.substr(at)))
            return false;
    return true;
}

std::string text_of(const std::string &record)
{
    return record.substr(LOG_STAMP_WIDTH + 1);
}

// Where the signal found the agent, read from what it had logged before it.
std::string phase_of(const Scenario &sc, const std::vector<std::string> &lines, int code)
{
    if (code == 0)
        return "after the normal end";
    bool in_dump = false, settings_begun = false, settings_done = false, result = false;
    // The settings dump is its heading and the lines after it, as many as
    // the agent writes; a stop inside it leaves fewer.
    size_t settings_left = 0;
    const std::string rule(73, '-');
    for (const std::string &l : lines) {
        if (settings_left > 0 && !is_record(l)) {
            settings_done = --settings_left == 0;
            continue;
        }
        settings_left = 0;
        if (l == rule) {
            in_dump = !in_dump;
        } else if (l == SETTINGS_HEADING) {
            settings_begun = true;
            settings_left = settings_dump_lines() - 1;
        } else if (is_record(l) && text_of(l) == sc.result_record) {
            result = true;
        } else if (is_record(l) && text_of(l) == CTRL_C_TYPED) {
            break;
        }
    }
    if (!settings_begun)
        return "start-up, before the settings dump";
    if (!settings_done)
        return "inside the settings dump";
    if (!result)
        return in_dump ? "exchange, inside a hex dump" : "exchange, between records";
    return sc.ends_by_itself ? "normal shutdown" : "sleep after the exchange";
}

// Checks a finished run; returns what is wrong, or empty. *phase tells where
// the signal landed.
std::string check_run(const Scenario &sc, StormRun &run, int status, std::string *phase)
{
    std::string log = run.agent.log();
    std::string console = run.console();
    std::string err = run.agent.errors();
    std::vector<std::string> lines = split_lines(log);

    if (WIFSIGNALED(status))
        return "ended by signal " + std::to_string(WTERMSIG(status)) + ", not by the handler";
    if (!WIFEXITED(status))
        return "did not exit";
    int code = WEXITSTATUS(status);
    if (!err.empty())
        return "wrote to standard error:\n" + err;
    if (log.empty() || log.back() != '\n')
        return "VELKA.LOG does not end with a whole line";
    if (lines.empty() || !is_record(lines[0]) || text_of(lines[0]) != BANNER)
        return "the banner is not the first record";

    // The settings dump: its heading, then as many lines as the agent
    // writes, each a line that the scenario sets or one of a setting left
    // unset; fewer only when the stop came inside it, whose record then
    // follows.
    std::vector<std::string> set = settings_set_lines(sc);
    std::vector<std::string> dumped;
    size_t settings_left = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &l = lines[i];
        if (settings_left > 0 &&
            (std::count(set.begin(), set.end(), l) > 0 || is_unset_setting_line(l))) {
            dumped.push_back(l);
            settings_left--;
            continue;
        }
        if (settings_left > 0 && !(is_record(l) && text_of(l) == CTRL_C_TYPED))
            return "the settings dump ends at line " + std::to_string(i + 1) +
                   " without a stop: \"" + l + "\"";
        settings_left = 0;
        if (l == SETTINGS_HEADING) {
            settings_left = settings_dump_lines() - 1;
            continue;
        }
        bool ok = l.empty() || is_record(l) || l == std::string(73, '-') || is_dump_line(l);
        if (!ok)
            return "line " + std::to_string(i + 1) + " is not well formed: \"" + l + "\"";
    }
    if (dumped.size() == settings_dump_lines() - 1)
        for (const std::string &l : set)
            if (std::count(dumped.begin(), dumped.end(), l) != 1)
                return "the settings dump does not show \"" + l + "\" once";
    if (log.find(PASSWORD) != std::string::npos ||
        log.find(PASSWORD_ENCODED) != std::string::npos ||
        console.find(PASSWORD) != std::string::npos ||
        console.find(PASSWORD_ENCODED) != std::string::npos)
        return "the password shows";

    int ctrl_c = 0, normal_end = 0;
    for (const std::string &l : lines) {
        if (is_record(l) && text_of(l) == CTRL_C_TYPED)
            ctrl_c++;
        if (is_record(l) && text_of(l) == NORMAL_END)
            normal_end++;
    }
    *phase = phase_of(sc, lines, code);

    if (code == 8) {
        size_t n = lines.size();
        if (n < 3 || !is_record(lines[n - 2]) || text_of(lines[n - 2]) != CTRL_C_TYPED ||
            !is_record(lines[n - 1]) || text_of(lines[n - 1]) != PROGRAM_SHUTDOWN)
            return "the last two lines are not \"CTRL/C typed.\" and \"Program Shutdown\"";
        if (ctrl_c != 1 || normal_end != 0)
            return "a stopped run has other closing records";
        return {};
    }
    // Exit code 0 only when the agent had ended by itself before the signal
    // came: then the handler never wrote anything.
    if (code == 0 && sc.ends_by_itself) {
        if (text_of(lines.back()) != NORMAL_END || ctrl_c != 0 || normal_end != 1)
            return "exit code 0 without a normal end as the last record";
        bool result = false;
        for (const std::string &l : lines)
            result = result || (is_record(l) && text_of(l) == sc.result_record);
        if (!result)
            return "a normal end without the exchange's result";
        return {};
    }
    return "exit code " + std::to_string(code);
}

std::string describe(StormRun &run)
{
    return "--- VELKA.LOG\n" + run.agent.log() + "--- console\n" + run.console() +
           "--- stderr\n" + run.agent.errors();
}

// When, after the signals are routed, the settings dump appears and the
// exchange ends (for a run that ends by itself, the whole run), for the
// range of the delays.
struct Span {
    long long settings_us = 0;
    long long end_us = 0;
};

// One run without a signal until that end; checked like the others.
Span calibrate(const Scenario &sc, Console console)
{
    StormRun run;
    std::string error;
    Span span;
    if (!start_run(sc, console, &run, &error) || !wait_ready(&run, &error)) {
        ADD_FAILURE() << sc.name << ": " << error;
        return span;
    }
    auto since_ready = [&run] {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - run.ready)
            .count();
    };
    auto until = Clock::now() + std::chrono::milliseconds(EXIT_BOUND_MS);
    while (Clock::now() < until && span.end_us == 0) {
        std::string log = run.agent.log();
        if (span.settings_us == 0 && log.find("Parsed VELKA.INI") != std::string::npos)
            span.settings_us = since_ready();
        if (sc.ends_by_itself ? reap(&run.agent.agent(), 0)
                              : log.find(sc.result_record) != std::string::npos)
            span.end_us = since_ready();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (!sc.ends_by_itself)
        kill(run.agent.pid(), SIGTERM);
    std::string phase;
    if (!wait_exit(&run, &error))
        ADD_FAILURE() << sc.name << " calibration: " << error << "\n" << describe(run);
    else if (std::string why = check_run(sc, run, run.agent.agent().status, &phase);
             !why.empty())
        ADD_FAILURE() << sc.name << " calibration: " << why << "\n" << describe(run);
    if (span.end_us == 0)
        ADD_FAILURE() << sc.name << ": the exchange did not end within the bound";
    return span;
}

struct Outcome {
    bool made = false;
    std::string error;
    std::string phase;
    std::string log;
};

// The storm: runs of every scenario, each stopped by one of the stop signals
// at a moment of its own, eight at a time.
void storm(Console console, const char *figures_name)
{
    ASSERT_TRUE(only_loopback()) << "run inside tests/netns-run: other networks are reachable";
    const uint64_t seed = static_cast<uint64_t>(env_int("VELKA_STORM_SEED", 20240611));
    const int runs = env_int("VELKA_STORM_RUNS", 200);
    const int at_once = env_int("VELKA_STORM_AT_ONCE", 8);
    std::printf("signal storm (%s): seed %" PRIu64 " (replay with VELKA_STORM_SEED), %d runs, %d "
                "at once\n",
                figures_name, seed, runs, at_once);

    std::vector<Scenario> scenarios = make_scenarios();
    ScriptByHostServer server(scripts_of(scenarios), at_once + 2);

    std::vector<Span> spans;
    for (const Scenario &sc : scenarios) {
        spans.push_back(calibrate(sc, console));
        std::printf("  %-20s after the signals are routed: settings dump at %lld us, %s at "
                    "%lld us\n",
                    sc.name, spans.back().settings_us,
                    sc.ends_by_itself ? "normal end" : "end of the exchange", spans.back().end_us);
    }
    ASSERT_FALSE(testing::Test::HasFailure());

    std::vector<Outcome> outcomes(static_cast<size_t>(runs));
    std::atomic<int> next{0};
    auto worker = [&] {
        for (int i = next++; i < runs; i = next++) {
            size_t k = static_cast<size_t>(i) % scenarios.size();
            const Scenario &sc = scenarios[k];
            int sig = STOP_SIGNALS[i % 4];
            // Each run's moment comes from the seed and its number alone.
            std::seed_seq seq{seed, static_cast<uint64_t>(i)};
            std::mt19937_64 rng(seq);
            // A quarter of the runs aim at the start-up: the reading of the
            // settings, their dump and the connect; the others anywhere up to
            // a bit past the exchange, into the sleep.
            long long top = rng() % 4 == 0 ? std::max(spans[k].settings_us * 2, 3000LL)
                                           : spans[k].end_us * 3 / 2 + 2000;
            long long delay = static_cast<long long>(rng() % static_cast<uint64_t>(top + 1));
            // On a loaded machine the runs take longer than the calibration
            // alone did, and a delay from its figures may never reach the
            // sleep. So one run in six of a scenario that sleeps (with every
            // stop signal in turn) waits for the exchange's result in the log
            // and stops the agent a moment after it.
            bool into_sleep = !sc.ends_by_itself && (i / 3) % 6 == 5;
            if (into_sleep)
                delay = static_cast<long long>(rng() % 20000);

            Outcome &out = outcomes[static_cast<size_t>(i)];
            std::string what = "run " + std::to_string(i) + " (" + sc.name + ", signal " +
                               std::to_string(sig) + " after " + std::to_string(delay) + " us" +
                               (into_sleep ? " after the result" : "") + "): ";
            StormRun run;
            std::string error;
            if (!start_run(sc, console, &run, &error) || !wait_ready(&run, &error)) {
                out.error = what + error;
                end(&run.agent.agent());
                if (run.agent.made())
                    out.log = describe(run);
                continue;
            }
            Clock::time_point from = run.ready;
            if (into_sleep) {
                auto until = Clock::now() + std::chrono::milliseconds(EXIT_BOUND_MS);
                while (Clock::now() < until &&
                       run.agent.log().find(sc.result_record) == std::string::npos)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                from = Clock::now();
            }
            std::this_thread::sleep_until(from + std::chrono::microseconds(delay));
            // The run is not reaped before this, so its number is still its own.
            kill(run.agent.pid(), sig);
            if (!wait_exit(&run, &error)) {
                out.error = what + error;
            } else {
                out.made = true;
                std::string why = check_run(sc, run, run.agent.agent().status, &out.phase);
                if (!why.empty())
                    out.error = what + why;
            }
            if (!out.error.empty())
                out.log = describe(run);
        }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < at_once; w++)
        workers.emplace_back(worker);
    for (auto &t : workers)
        t.join();

    int made = 0;
    std::map<std::string, int> phases;
    for (const Outcome &out : outcomes) {
        if (out.made) {
            made++;
            phases[out.phase]++;
        }
        EXPECT_TRUE(out.error.empty()) << out.error << "\n" << out.log;
    }
    std::printf("signal storm: %d runs made and checked; where the signal landed:\n", made);
    for (const auto &[phase, n] : phases)
        std::printf("  %4d  %s\n", n, phase.c_str());
    if (const char *dir = std::getenv("VELKA_FIGURES_DIR"); dir != nullptr && *dir != '\0') {
        std::ofstream(std::string(dir) + "/" + figures_name + ".txt")
            << figures_name << ": " << made << " runs\n";
    }
    EXPECT_GE(made, 100);
    // A storm that never met the agent inside its exchange or in its sleep
    // has not tested what it is for.
    EXPECT_GT(phases["exchange, between records"] + phases["exchange, inside a hex dump"], 0);
    EXPECT_GT(phases["sleep after the exchange"], 0);
}

TEST(SignalStorm, EveryRunEndsAtOnceWithTheClosingRecords)
{
    storm(Console::File, "signal-storm");
}

// A console that is read, but slowly: the agent's console lines fill the pipe
// again and again, and a stop must still end each run at once.
TEST(SignalStorm, EveryRunEndsAtOnceAlsoWithASlowlyReadConsole)
{
    storm(Console::SlowPipe, "signal-storm-slow-console");
}

// abort() unblocks SIGABRT and raises it in the thread that calls it, so the
// signal does not reach the waiting thread the way a sent one does. The
// whole agent runs here in a child process; nothing listens on port 80, so
// its connect is refused and it sleeps, and then another of its threads
// aborts.
TEST(SignalStorm, AbortOfTheProcessItselfEndsLikeTheOtherStopSignals)
{
    ASSERT_TRUE(only_loopback()) << "run inside tests/netns-run: other networks are reachable";
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    write_file(dir + "/VELKA.INI", "USERNAME: storm\nPASSWORD: secret\nHOSTNAME: abort.storm."
                                   "example\nPERIOD: 6\nVERBOSE: 1\n");
    const std::string refused = "is not accepting connections at this time.";

    EXPECT_EXIT(
        {
            if (chdir(dir.c_str()) != 0)
                std::_Exit(3);
            std::thread([refused] {
                auto until = Clock::now() + std::chrono::seconds(20);
                while (Clock::now() < until &&
                       read_file("VELKA.LOG").find(refused) == std::string::npos)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // Into the sleep that follows the failed exchange.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::abort();
            }).detach();
            agent_main(0, nullptr);
        },
        testing::ExitedWithCode(8), "");

    std::vector<std::string> lines = unstamped_lines(read_file(dir + "/VELKA.LOG"));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], BANNER);
    bool slept = false;
    for (size_t i = 0; i + 2 < lines.size(); i++)
        slept = slept || lines[i].find(refused) != std::string::npos;
    EXPECT_TRUE(slept) << "the abort came before the sleep";
    EXPECT_EQ(lines[lines.size() - 2], CTRL_C_TYPED);
    EXPECT_EQ(lines[lines.size() - 1], PROGRAM_SHUTDOWN);
    unlink((dir + "/VELKA.INI").c_str());
    unlink((dir + "/VELKA.LOG").c_str());
    rmdir(dir.c_str());
}

// The waiting thread waits for all four stop signals from its start, while
// they are being routed one by one. One that comes before its own routing
// must take the default action, not be lost. Here only SIGABRT is routed and
// SIGTERM is blocked in the main thread, so only the waiting thread can take
// the SIGTERM.
TEST(SignalStorm, AStopSignalNotYetRoutedTakesItsDefaultAction)
{
    EXPECT_EXIT(
        {
            plat::signal(SIGABRT, [](int) { std::_Exit(8); });
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &term, nullptr);
            kill(getpid(), SIGTERM);
            // A lost signal leaves the process running: it ends with 0.
            std::this_thread::sleep_for(std::chrono::seconds(5));
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

} // namespace
