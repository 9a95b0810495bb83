// Tests: the velka executable as a user runs it, in a fresh directory of its
// own, against the stand-in update service on port 80 of a private network
// where the compiled-in update host resolves to 127.0.0.1: start-up failures,
// whole runs with each body framing, the stop signals during a sleep, the
// password kept out of the log and the console, and the console itself.
#include "agent_run.h"
#include "files.h"
#include "log_reader.h"
#include "peers.h"
#include "process.h"
#include "records.h"
#include "request_lines.h"
#include "resolver.h"
#include "stamp.h"

#include "log/log.h"
#include "net/net.h"
#include "velka_config.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>


namespace {

// Bounds on waits, far above what the agent needs and far below its sleeps
// (ten minutes and more) and its 30-second watchdog.
const int RUN_BOUND_MS = 15000;
const int STOP_BOUND_MS = 2000;
const int READY_BOUND_MS = 10000;

const std::string UPDATED = updated_record("alpha.velka.example");
// The last records of a run that a stop signal ended.
const std::vector<std::string> STOPPED = {CTRL_C_TYPED, PROGRAM_SHUTDOWN};

// Settings that the service accepts; later lines of a key win, so a test
// adds lines of its own to change one.
std::string valid_ini(const std::string &more = "")
{
    return "USERNAME: alice\nPASSWORD: s3cret\nHOSTNAME: alpha.velka.example\nPERIOD: 0\n" + more;
}

std::vector<std::string> cut_to_console(const std::vector<std::string> &texts)
{
    std::vector<std::string> out;
    for (const std::string &t : texts)
        out.push_back(t.substr(0, CONSOLE_TEXT_WIDTH));
    return out;
}

int occurrences(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// True when a process of this test may take user 65534: then a directory
// that it cannot write stops it, as it stops any user but root.
bool can_drop_privileges()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The console shows each record of the log, in the same order, cut to 53
// characters. Only for runs whose records all come from the main thread.
void expect_console_mirrors_log(const AgentRun &a)
{
    EXPECT_EQ(records_of(a.console()), cut_to_console(records_of(a.log())));
}

// --- Start-up failures ------------------------------------------------------

struct OpenCase {
    const char *name;
    bool read_only; // else VELKA.LOG is a directory
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class LogCannotOpen : public testing::TestWithParam<OpenCase> {};

// The one console line with the open's error number; nothing else happens,
// even with a valid VELKA.INI and the service up.
TEST_P(LogCannotOpen, OneConsoleLineAndExit8)
{
    AgentRun a;
    a.ini(valid_ini());
    Launch how;
    int expected = EISDIR;
    if (GetParam().read_only) {
        // Root writes into a read-only directory anyway, so run the agent as
        // an ordinary user; where this test cannot switch users, make the
        // file system itself read-only.
        if (can_drop_privileges()) {
            ASSERT_EQ(chmod(a.path("").c_str(), 0555), 0);
            how.as_nobody = true;
            expected = EACCES;
        } else {
            ASSERT_TRUE(a.mount_read_only()) << std::strerror(errno);
            expected = EROFS;
        }
    } else {
        ASSERT_EQ(mkdir(a.path("VELKA.LOG").c_str(), 0755), 0);
    }
    IdleListener service;
    a.run(how, RUN_BOUND_MS);

    EXPECT_EQ(a.exit_code(), 8);
    EXPECT_EQ(a.console(), "*** ERROR " + std::to_string(expected) + " opening VELKA.LOG.\n");
    EXPECT_EQ(a.errors(), "");
    EXPECT_FALSE(service.connection_came());
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(a.path("")))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected_left = {"VELKA.INI"};
    if (!GetParam().read_only)
        expected_left.push_back("VELKA.LOG");
    EXPECT_EQ(left, expected_left);
    if (!GetParam().read_only) {
        EXPECT_TRUE(std::filesystem::is_empty(a.path("VELKA.LOG")));
    }
}

INSTANTIATE_TEST_SUITE_P(Agent, LogCannotOpen,
                         testing::Values(OpenCase{"LogIsADirectory", false},
                                         OpenCase{"ReadOnlyDirectory", true}),
                         [](const testing::TestParamInfo<OpenCase> &i) { return i.param.name; });

struct CheckCase {
    const char *name;
    bool has_ini;
    std::string ini;
    std::string record; // empty: no record after the banner
};

void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

class StartUpFails : public testing::TestWithParam<CheckCase> {};

// The banner and the one record, in the log and on the console; exit code 8
// with no Monitor Thread, no update and no normal end.
TEST_P(StartUpFails, BannerThenRecordAndExit8)
{
    const CheckCase &c = GetParam();
    AgentRun a;
    if (c.has_ini)
        a.ini(c.ini);
    IdleListener service;
    a.run({}, RUN_BOUND_MS);

    EXPECT_EQ(a.exit_code(), 8);
    std::vector<std::string> expected = {BANNER};
    if (!c.record.empty())
        expected.push_back(c.record);
    // Every line of the log is a record: no settings dump, no traffic.
    std::vector<std::string> log_lines = split_lines(a.log());
    EXPECT_EQ(records_of(a.log()), expected);
    EXPECT_EQ(log_lines.size(), expected.size());
    // Nothing but the records, cut: no "Tick" line.
    EXPECT_EQ(split_lines(a.console()).size(), expected.size());
    EXPECT_EQ(records_of(a.console()), cut_to_console(expected));
    EXPECT_EQ(a.errors(), "");
    EXPECT_FALSE(service.connection_came());
}

const std::string LONG_PASSWORD(70, '&'); // 70 characters, 210 once encoded

INSTANTIATE_TEST_SUITE_P(
    Agent, StartUpFails,
    testing::Values(
        CheckCase{"NoSettingsFile", false, "", "*** ERROR - \"VELKA.INI\" file not found."},
        CheckCase{"CommentsOnly", true, "; nothing here\n\n",
                  "*** ERROR - No \"username\" in \"VELKA.INI\" file."},
        CheckCase{"NoUsername", true, "PASSWORD: s3cret\nHOSTNAME: alpha\n",
                  "*** ERROR - No \"username\" in \"VELKA.INI\" file."},
        CheckCase{"NoPassword", true, "USERNAME: alice\nHOSTNAME: alpha\nGROUP:\n",
                  "*** ERROR - No \"password\" in \"VELKA.INI\" file."},
        CheckCase{"NoHostnameOrGroup", true, "USERNAME: alice\nPASSWORD: s3cret\nIP: 192.0.2.1\n",
                  "*** ERROR - No \"hostname\" in \"VELKA.INI\" file."},
        // Short enough unencoded; the encoded target is what must fit.
        CheckCase{"RequestTooLong", true, valid_ini("PASSWORD: " + LONG_PASSWORD + "\n"),
                  "*** ERROR - Settings in \"VELKA.INI\" make the update request too long."},
        CheckCase{"SilencedCheck", true, "PASSWORD: s3cret\nHOSTNAME: alpha\nVERBOSE: -1\n", ""},
        // Sent cut, a value would be a wrong one; the service would answer
        // "incorrect password" and the agent stop for good.
        CheckCase{"PasswordLongerThan127", true,
                  valid_ini("PASSWORD: " + std::string(128, 'p') + "\n"),
                  "*** ERROR - PASSWORD in \"VELKA.INI\" is longer than 127 characters."},
        CheckCase{"IpLongerThan31", true, valid_ini("IP: " + std::string(32, '1') + "\n"),
                  "*** ERROR - IP in \"VELKA.INI\" is longer than 31 characters."}),
    [](const testing::TestParamInfo<CheckCase> &i) { return i.param.name; });

// How a test leaves VELKA.INI for an agent that cannot open it.
enum class Unopenable {
    Unreadable, // root's alone (root:root 0600), the agent another user
    LinkLoop,   // a link to itself
    Directory,
};

struct UnopenableCase {
    const char *name;
    Unopenable how;
    std::string record;
};

void PrintTo(const UnopenableCase &c, std::ostream *os) { *os << c.name; }

class SettingsCannotOpen : public testing::TestWithParam<UnopenableCase> {};

// Only a VELKA.INI that is not there is "not found" (StartUpFails); any
// other failure to open it names the error: the banner and that record,
// exit code 8, and no update.
TEST_P(SettingsCannotOpen, RecordNamesTheError)
{
    const UnopenableCase &c = GetParam();
    AgentRun a;
    Launch how;
    switch (c.how) {
    case Unopenable::Unreadable:
        if (!can_drop_privileges())
            GTEST_SKIP() << "this test cannot switch users";
        a.ini(valid_ini());
        ASSERT_EQ(chmod(a.path("VELKA.INI").c_str(), 0600), 0);
        ASSERT_EQ(chmod(a.path("").c_str(), 0777), 0);
        how.as_nobody = true;
        break;
    case Unopenable::LinkLoop:
        ASSERT_EQ(symlink("VELKA.INI", a.path("VELKA.INI").c_str()), 0);
        break;
    case Unopenable::Directory:
        ASSERT_EQ(mkdir(a.path("VELKA.INI").c_str(), 0755), 0);
        break;
    }
    IdleListener service;
    a.run(how, RUN_BOUND_MS);

    EXPECT_EQ(a.exit_code(), 8);
    std::vector<std::string> expected = {BANNER, c.record};
    EXPECT_EQ(records_of(a.log()), expected);
    EXPECT_EQ(records_of(a.console()), cut_to_console(expected));
    EXPECT_EQ(a.errors(), "");
    EXPECT_FALSE(service.connection_came());
}

INSTANTIATE_TEST_SUITE_P(
    Agent, SettingsCannotOpen,
    testing::Values(
        UnopenableCase{"Unreadable", Unopenable::Unreadable,
                       "*** ERROR 13 opening \"VELKA.INI\": Permission denied."},
        UnopenableCase{"LinkLoop", Unopenable::LinkLoop,
                       "*** ERROR 40 opening \"VELKA.INI\": Too many levels of symbolic links."},
        UnopenableCase{"Directory", Unopenable::Directory,
                       "*** ERROR 21 opening \"VELKA.INI\": Is a directory."}),
    [](const testing::TestParamInfo<UnopenableCase> &i) { return i.param.name; });

// With no descriptor to spare after VELKA.LOG no socket can be made, which
// is how the agent sees a network stack that is not there: the banner and
// the one record, exit code 8, and VELKA.INI is not even read.
TEST(Agent, NoNetworkStack)
{
    AgentRun a;
    // Unreadable, so that reading it would give a record of its own.
    ASSERT_EQ(mkdir(a.path("VELKA.INI").c_str(), 0700), 0);
    IdleListener service;
    Launch how;
    how.max_files = 4; // standard input, output, error and VELKA.LOG
    a.run(how, RUN_BOUND_MS);

    EXPECT_EQ(a.exit_code(), 8);
    std::vector<std::string> expected = {BANNER, "*** ERROR - INET.SYS driver not running."};
    EXPECT_EQ(records_of(a.log()), expected);
    EXPECT_EQ(split_lines(a.log()).size(), expected.size());
    EXPECT_EQ(records_of(a.console()), cut_to_console(expected));
    EXPECT_EQ(split_lines(a.console()).size(), expected.size());
    EXPECT_FALSE(service.connection_came());
}

// An earlier run's records stay, byte for byte, in front of the new banner.
TEST(Agent, AppendsToExistingLog)
{
    AgentRun a;
    const std::string earlier = "Mon Jan  6 09:05:03 2025 " + std::string(BANNER) +
                                "\nMon Jan  6 09:05:04 2025 " + NORMAL_END + "\n";
    write_file(a.path("VELKA.LOG"), earlier);
    a.run({}, RUN_BOUND_MS);

    EXPECT_EQ(a.exit_code(), 8);
    std::string log = a.log();
    ASSERT_EQ(log.compare(0, earlier.size(), earlier), 0) << log;
    EXPECT_EQ(records_of(log.substr(earlier.size())),
              (std::vector<std::string>{BANNER, "*** ERROR - \"VELKA.INI\" file not found."}));
}

// --- Whole runs against the stand-in ------------------------------------------

// One update with PERIOD 0: three records, exit 0, and exactly the request
// a web server expects, every parameter in its place and encoded.
TEST(Agent, SuccessfulUpdateWithPeriodZero)
{
    AgentRun a;
    // Lines in another order than the parameters, to show the order is fixed.
    a.ini("OFFLINE: no\nIP: 192.0.2.10\nGROUP: home lab\nHOSTNAME: alpha.velka.example\n"
          "PASSWORD: s3cret pass&word\nUSERNAME: alice\nPERIOD: 0\n");
    a.serve({"--count", "1", "--result", "1"});
    // Arguments of any kind are ignored.
    a.run({.args = {"--help", "-v", "VELKA.INI"}}, RUN_BOUND_MS);

    EXPECT_EQ(a.exit_code(), 0);
    EXPECT_EQ(records_of(a.log()), (std::vector<std::string>{BANNER, UPDATED, NORMAL_END}));
    expect_console_mirrors_log(a);
    // The Monitor Thread ends within its tick: one more Tick at the most.
    EXPECT_LE(ticks_after(a.console(), UPDATED), 1);
    EXPECT_EQ(a.errors(), "");
    a.wait_requests(1);
    EXPECT_EQ(a.requests(),
              request_text(UPDATE_HOST, "/dns?username=alice&password=s3cret%20pass%26word"
                                        "&hostname=alpha.velka.example&group=home%20lab"
                                        "&ipstring=192.0.2.10&offline=NO"));
}

// A code that needs the user stops the agent at once, whatever PERIOD says,
// after one request; the long advice record is cut on the console.
TEST(Agent, FatalCodeEndsAtOnce)
{
    AgentRun a;
    a.ini(valid_ini("PERIOD: 6\n"));
    a.serve({"--count", "2", "--result", "3"});
    a.run({}, RUN_BOUND_MS);

    EXPECT_EQ(a.exit_code(), 0);
    EXPECT_EQ(records_of(a.log()),
              (std::vector<std::string>{BANNER, "*** ERROR - Incorrect password for \"alice\".",
                                        CORRECT, NORMAL_END}));
    expect_console_mirrors_log(a);
    EXPECT_TRUE(has_record(records_of(a.console()),
                           "*** ERROR - Please correct the \"VELKA.INI\" file and r"));
    EXPECT_EQ(a.errors(), "");
    a.wait_requests(1);
    EXPECT_EQ(occurrences(a.requests(), "GET "), 1);
}

struct FramingCase {
    const char *framing;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

void PrintTo(const FramingCase &c, std::ostream *os) { *os << c.framing; }

class Framing : public testing::TestWithParam<FramingCase> {};

// Each framing of the stand-in's answer gives the update and a prompt normal
// end. With a Content-Length the stand-in keeps the connection open, so the
// agent must stop at the count rather than wait for the close.
TEST_P(Framing, UpdateAndPromptEnd)
{
    const FramingCase &c = GetParam();
    AgentRun a;
    a.ini(valid_ini("VERBOSE: 1\n"));
    a.serve({"--count", "1", "--framing", c.framing});
    a.run({}, RUN_BOUND_MS);

    EXPECT_EQ(a.exit_code(), 0);
    std::vector<std::string> recs = records_of(a.log());
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.front(), BANNER);
    EXPECT_EQ(recs.back(), NORMAL_END);
    EXPECT_TRUE(has_record(recs, UPDATED));
    for (const std::string &r : c.present)
        EXPECT_TRUE(has_record(recs, r)) << r;
    for (const std::string &r : c.absent)
        EXPECT_FALSE(has_record(recs, r)) << r;
    for (const std::string &r : recs)
        EXPECT_NE(r.rfind("*** ", 0), 0u) << r;
    EXPECT_EQ(a.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Agent, Framing,
    testing::Values(
        FramingCase{"close",
                    {"SRSP> HTTP/1.0 200 OK", "SBDY> alpha.velka.example:1",
                     ZERO},
                    {}},
        FramingCase{"length",
                    {"SHDR> Content-Length: 23", "SBDY> alpha.velka.example:1"},
                    {ZERO}},
        FramingCase{"chunked",
                    {"SHDR> Transfer-Encoding: chunked", "Chunk Size = 23.", "Chunk Size = 0."},
                    {"SBDY> alpha.velka.example:1"}}),
    [](const testing::TestParamInfo<FramingCase> &i) { return std::string(i.param.framing); });

// --- The look-up of the update host --------------------------------------------

struct LookupCase {
    const char *name;
    const char *answer; // velka-nameserver's; null: no name server at all
    std::string record;
};

void PrintTo(const LookupCase &c, std::ostream *os) { *os << c.name; }

class Lookup : public testing::TestWithParam<LookupCase> {};

const std::string NO_DNS_RECORD =
    std::string("*** ERROR in connect_socket() - no DNS record for \"") + UPDATE_HOST + "\".";
const std::string NO_ANSWER = std::string("*** ERROR in connect_socket() - no answer from the "
                                          "name servers for \"") + UPDATE_HOST + "\".";

// A name that does not exist, or has no address, has no DNS record; a name
// server that fails, refuses or says nothing, or none at all, gave no
// answer. Either is retried in ten minutes, where a stop signal finds it.
// The name server's own address makes the update.
TEST_P(Lookup, RecordSaysWhatTheNameServerDid)
{
    const LookupCase &c = GetParam();
    // The update host is not in these hosts.
    OwnResolver resolver;
    if (!resolver.made())
        GTEST_SKIP() << "no mount namespace of this test's own";
    AgentRun a;
    a.ini(valid_ini());
    Child server;
    // Ended however the test ends, so that the next case can have port 53.
    struct Ender {
        Child *c;
        ~Ender() { end(c); }
    } ender{&server};
    std::string queries = a.out_path("queries");
    if (c.answer != nullptr) {
        server = spawn({NAMESERVER_EXE, "--queries", queries, c.answer}, a.out_path(""),
                       a.out_path("ns.out"), a.out_path("ns.err"));
        ASSERT_TRUE(wait_until(
            [&] { return read_file(a.out_path("ns.err")).find("listening") != std::string::npos; },
            READY_BOUND_MS))
            << read_file(a.out_path("ns.err"));
    }
    bool updates = c.record == UPDATED;
    if (updates)
        a.serve({"--count", "1", "--result", "1"});
    a.start();
    if (updates) {
        ASSERT_TRUE(a.wait_exit(RUN_BOUND_MS));
        EXPECT_EQ(a.exit_code(), 0);
        EXPECT_EQ(records_of(a.log()), (std::vector<std::string>{BANNER, UPDATED, NORMAL_END}));
    } else {
        ASSERT_TRUE(a.wait_asleep(c.record, 1)) << a.log();
        a.signal(SIGTERM);
        ASSERT_TRUE(a.wait_exit(STOP_BOUND_MS));
        EXPECT_EQ(a.exit_code(), 8);
        EXPECT_EQ(records_of(a.log()),
                  (std::vector<std::string>{BANNER, c.record, CTRL_C_TYPED, PROGRAM_SHUTDOWN}));
    }
    end(&server);
    if (c.answer != nullptr) {
        EXPECT_NE(read_file(queries).find(std::string(UPDATE_HOST) + " type 1\n"),
                  std::string::npos)
            << read_file(queries);
    }
    EXPECT_EQ(a.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Agent, Lookup,
    testing::Values(LookupCase{"NxDomain", "nxdomain", NO_DNS_RECORD},
                    LookupCase{"NoAddress", "nodata", NO_DNS_RECORD},
                    LookupCase{"ServFail", "servfail", NO_ANSWER},
                    LookupCase{"Refused", "refused", NO_ANSWER},
                    LookupCase{"Silent", "silent", NO_ANSWER},
                    LookupCase{"NoNameServer", nullptr, NO_ANSWER},
                    LookupCase{"Address", "address:127.0.0.1", UPDATED}),
    [](const testing::TestParamInfo<LookupCase> &i) { return i.param.name; });

// --- Stop signals during a sleep ----------------------------------------------

struct StopCase {
    const char *name;
    int sig;
    const char *code; // the stand-in's result code
    const char *period;
    std::string record; // the result record before the sleep
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class StopSignal : public testing::TestWithParam<StopCase> {};

// However long the sleep, a stop signal writes the two records last, closes
// the log and ends the process with exit code 8 at once.
TEST_P(StopSignal, TwoRecordsLastAndExit8)
{
    const StopCase &c = GetParam();
    AgentRun a;
    a.ini(valid_ini(std::string("PERIOD: ") + c.period + "\n"));
    a.serve({"--count", "1", "--result", c.code});
    a.start();
    ASSERT_TRUE(a.wait_asleep(c.record, 1)) << a.console() << a.log();
    ASSERT_TRUE(a.alive());

    a.signal(c.sig);
    ASSERT_TRUE(a.wait_exit(STOP_BOUND_MS));
    EXPECT_EQ(a.exit_code(), 8);
    EXPECT_EQ(records_of(a.log()), (std::vector<std::string>{BANNER, c.record, CTRL_C_TYPED,
                                                        PROGRAM_SHUTDOWN}));
    std::vector<std::string> shown = records_of(a.console());
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[shown.size() - 2], CTRL_C_TYPED);
    EXPECT_EQ(shown.back(), PROGRAM_SHUTDOWN);
    EXPECT_EQ(a.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Agent, StopSignal,
    testing::Values(
        StopCase{"SigintInThrottledHour", SIGINT, "5", "0", THROTTLED},
        StopCase{"SigtermInRetryTenMinutes", SIGTERM, "x", "0",
                 "*** ERROR - No result code from Velka for host \"alpha.velka.example\"."},
        StopCase{"SigquitInPeriodOfSixHours", SIGQUIT, "1", "6", UPDATED},
        StopCase{"SigabrtInPeriodBeyondOneSleep", SIGABRT, "1", "5000", UPDATED}),
    [](const testing::TestParamInfo<StopCase> &i) { return i.param.name; });

// SIGHUP is no stop signal: the agent keeps the action it was started with.
// Under nohup (ignored) it sleeps on and a later SIGTERM still finds it; with
// the default action the signal ends it without the shutdown records.
TEST(Agent, SighupIsLeftAlone)
{
    for (bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "SIGHUP ignored" : "SIGHUP default");
        AgentRun a;
        a.ini(valid_ini("PERIOD: 6\n"));
        a.serve({"--count", "1", "--result", "1"});
        Launch how;
        how.hup_ignored = ignored;
        a.start(how);
        ASSERT_TRUE(a.wait_asleep(UPDATED, 1)) << a.console() << a.log();

        a.signal(SIGHUP);
        if (ignored) {
            int ticks = ticks_after(a.console(), UPDATED);
            ASSERT_TRUE(wait_until([&] { return ticks_after(a.console(), UPDATED) > ticks; },
                                   READY_BOUND_MS));
            ASSERT_TRUE(a.alive());
            a.signal(SIGTERM);
            ASSERT_TRUE(a.wait_exit(STOP_BOUND_MS));
            EXPECT_EQ(a.exit_code(), 8);
            EXPECT_EQ(records_of(a.log()),
                      (std::vector<std::string>{BANNER, UPDATED, CTRL_C_TYPED,
                                                PROGRAM_SHUTDOWN}));
        } else {
            ASSERT_TRUE(a.wait_exit(STOP_BOUND_MS));
            EXPECT_EQ(a.killed_by(), SIGHUP);
            EXPECT_EQ(records_of(a.log()), (std::vector<std::string>{BANNER, UPDATED}));
        }
    }
}

// --- The password and the console ---------------------------------------------

// At VERBOSE 2 the log shows the settings dump, every request line and every
// dump of the traffic, yet the password appears nowhere, neither as written
// nor encoded; the service still gets it, encoded.
TEST(Agent, PasswordNeverShown)
{
    const std::string password = "p@ss word&x=1";
    const std::string encoded = "p%40ss%20word%26x%3D1";
    AgentRun a;
    a.ini(valid_ini("PASSWORD: " + password + "\nVERBOSE: 2\n"));
    a.serve({"--count", "1", "--framing", "length"});
    a.run({}, RUN_BOUND_MS);

    EXPECT_EQ(a.exit_code(), 0);
    std::string log = a.log();
    std::string console = a.console();
    ASSERT_TRUE(has_record(records_of(log), UPDATED)) << log;
    // The places where it would show, masked.
    EXPECT_NE(log.find("\n   Password: ********\n"), std::string::npos) << log;
    // The record shows the line's first 70 bytes; the dump shows it whole.
    const std::string masked =
        "GET /dns?username=alice&password=********&hostname=alpha.velka.example HTTP/1.0\r\n";
    EXPECT_TRUE(has_record(records_of(log), "CREQ> " + masked.substr(0, LOG_COPY_WIDTH))) << log;
    std::string dumps = dump_bytes(log);
    EXPECT_NE(dumps.find(masked), std::string::npos);
    for (const std::string &secret : {password, encoded}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(dumps.find(secret), std::string::npos) << secret;
        EXPECT_EQ(console.find(secret), std::string::npos) << secret;
    }
    a.wait_requests(1);
    EXPECT_NE(a.requests().find("&password=" + encoded + "&"), std::string::npos) << a.requests();
}

// While the agent sleeps the console shows bare "Tick" lines and nothing
// else; they never reach the log.
TEST(Agent, TicksWhileSleeping)
{
    AgentRun a;
    a.ini(valid_ini("PERIOD: 6\n"));
    a.serve({"--count", "1", "--result", "1"});
    a.start();
    ASSERT_TRUE(a.wait_asleep(UPDATED, 3)) << a.console();
    std::string console = a.console();
    a.signal(SIGTERM);
    ASSERT_TRUE(a.wait_exit(STOP_BOUND_MS));

    // Up to the banner nothing ticks; after it each line is a record or "Tick".
    std::vector<std::string> lines = split_lines(console);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().substr(LOG_STAMP_WIDTH + 1), BANNER);
    for (const std::string &line : lines)
        EXPECT_TRUE(line == "Tick" || has_stamp(line)) << line;
    EXPECT_EQ(records_of(console), (std::vector<std::string>{BANNER, UPDATED}));
    EXPECT_EQ(a.log().find("Tick"), std::string::npos);
}

// On a console the watchdog ticks on while the agent sleeps, as it always
// has: a Tick line each whole second.
TEST(Agent, TicksComeOnceASecondOnAConsole)
{
    AgentRun a;
    a.ini(valid_ini("PERIOD: 6\n"));
    a.serve({"--count", "1", "--result", "1"});
    a.start();
    ASSERT_TRUE(a.wait_asleep(UPDATED, 1)) << a.console();
    int first = ticks_after(a.console(), UPDATED);
    auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    int last = ticks_after(a.console(), UPDATED);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::steady_clock::now() - from)
                    .count();
    // One a second, give or take the one that the two readings fall beside.
    EXPECT_GE(last - first, secs - 1) << a.console();
    EXPECT_LE(last - first, secs + 1) << a.console();
    a.signal(SIGTERM);
    ASSERT_TRUE(a.wait_exit(STOP_BOUND_MS));
    EXPECT_EQ(a.exit_code(), 8);
}

// --- The watchdog ---------------------------------------------------------------

// Bounds a wait for the real agent's watchdog: its 30 seconds and some.
const int REAL_WATCHDOG_BOUND_MS = 45000;

// The one test that waits out the agent's own 30 seconds (the others use
// velka-quick): a server that takes the request and says nothing. The
// Monitor Thread counts the read's 30 seconds down, second by second, then
// cancels it; the exchange fails, the agent sleeps until its retry, and a
// stop signal ends it there.
TEST(Agent, SilentServerIsCutOffAfterThirtySeconds)
{
    AgentRun a;
    a.ini(valid_ini("VERBOSE: 1\n"));
    write_file(a.out_path("reply"), "hold 60000\nclose\n");
    a.serve({"--count", "1", a.out_path("reply")});
    a.start();
    auto cut_record = [&] {
        for (const std::string &r : records_of(a.log()))
            if (r.rfind(TIMED_OUT_ON_SOCKET, 0) == 0)
                return r;
        return std::string();
    };
    ASSERT_TRUE(wait_until([&] { return !cut_record().empty(); }, REAL_WATCHDOG_BOUND_MS))
        << a.log();
    std::string cut = cut_record();
    ASSERT_TRUE(a.wait_asleep(cut, 1)) << a.log();
    a.signal(SIGTERM);
    ASSERT_TRUE(a.wait_exit(STOP_BOUND_MS));
    EXPECT_EQ(a.exit_code(), 8);

    std::vector<std::string> recs = records_of(a.log());
    int s = std::atoi(cut.c_str() + std::strlen(TIMED_OUT_ON_SOCKET));
    ASSERT_EQ(cut, timed_out(s));
    // Right before the cut, nothing but the countdown, 29 down to 0. The
    // time-out and the cancelled read are written by two threads, in either
    // order.
    auto at = std::find_if(recs.begin(), recs.end(), [&](const std::string &r) {
        return r == cut || r == read_cancelled(s);
    });
    // The agent's own 30 seconds, as a user sees them: a literal, so that a
    // change of the bound fails here.
    const long secs = 30;
    ASSERT_GE(at - recs.begin(), secs) << a.log();
    std::vector<std::string> steps(at - secs, at), expected;
    for (int left = static_cast<int>(secs) - 1; left >= 0; left--)
        expected.push_back(countdown(left, s));
    EXPECT_EQ(steps, expected);
    EXPECT_FALSE(has_record(recs, UPDATED));
    ASSERT_GE(recs.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(recs.end() - 2, recs.end()), STOPPED);
    EXPECT_EQ(a.errors(), "");
}

// --- A console that nobody reads ----------------------------------------------

// How the test holds the agent's standard output.
enum class Console {
    ReaderLeaves, // a pipe whose reader goes away once the banner is in
    NeverRead,    // a pipe that is full before the agent starts and never read
    SocketNeverRead, // the same with a stream socket, as a service manager gives
    PipeRead,     // a pipe that is read all along
    Terminal,     // a pseudo-terminal that is read all along
    TerminalNeverRead, // a pseudo-terminal that is full before the agent starts
                       // and never read, the agent's controlling terminal
    Closed,       // no standard output at all: the agent starts with it closed
};

// Far more console lines than a full pipe or terminal would take.
const int FILLER_LINES = 300;
const char FILLER_PREFIX[] = "SHDR> X-Filler-";
// The watchdog cancels a silent server's connection after 3 seconds in
// velka-quick; the bound is the real agent's 30 and some.
const int WATCHDOG_BOUND_MS = 45000;
// A stop signal ends the agent within a second of its delivery.
const int PROMPT_STOP_MS = 1000;

// A reply of some hundred header lines, each a record at VERBOSE 1 and so a
// console line, then the service's result, after a pause of pause_ms.
std::string long_reply(int pause_ms)
{
    std::string s = "pause " + std::to_string(pause_ms) + "\n";
    s += "send \"HTTP/1.0 200 OK\\r\\nContent-Type: text/plain\\r\\n\"\n";
    for (int i = 0; i < FILLER_LINES; i++) {
        char line[96];
        std::snprintf(line, sizeof line,
                      "send \"X-Filler-%03d: one of the many lines of a long reply\\r\\n\"\n", i);
        s += line;
    }
    return s + "send \"\\r\\nalpha.velka.example:1\\r\\n\"\nclose\n";
}

// The test's end of the agent's standard output for each kind.
ConsoleEnd console_end(Console kind)
{
    switch (kind) {
    case Console::ReaderLeaves:
        return ConsoleEnd(Output::Pipe, Reading::UntilBanner);
    case Console::NeverRead:
        return ConsoleEnd(Output::Pipe, Reading::Never);
    case Console::SocketNeverRead:
        return ConsoleEnd(Output::Socket, Reading::Never);
    case Console::PipeRead:
        return ConsoleEnd(Output::Pipe, Reading::All);
    case Console::Terminal:
        return ConsoleEnd(Output::Terminal, Reading::All);
    case Console::TerminalNeverRead:
        return ConsoleEnd(Output::Terminal, Reading::Never);
    case Console::Closed:
        break;
    }
    return ConsoleEnd(Output::Closed, Reading::Never);
}

struct ConsoleCase {
    const char *name;
    Console console;
    std::string settings;   // added to the valid ones
    std::string script;     // the stand-in's answer
    std::string stop_after; // SIGINT once a record that begins so is in; empty: none
    int code;
    std::vector<std::string> last; // the last records of VELKA.LOG
    bool updated;                  // the update's result is in VELKA.LOG
    int fillers;                   // records of the long reply in VELKA.LOG
    bool as_nobody = false;        // as another user than the console's owner
    bool quick_watchdog = false;   // velka-quick, whose watchdog gives a call 3 s
};

void PrintTo(const ConsoleCase &c, std::ostream *os) { *os << c.name; }

class ConsoleNeverHolds : public testing::TestWithParam<ConsoleCase> {};

bool has_record_beginning(const std::vector<std::string> &recs, const std::string &prefix)
{
    for (const std::string &r : recs)
        if (r.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// Whatever becomes of the console, the agent goes on as usual: VELKA.LOG gets
// every record, the watchdog fires, a stop signal ends the run at once, a
// normal run ends with exit code 0; a console that is read gets every line.
TEST_P(ConsoleNeverHolds, TheRunGoesOnAndTheLogIsWhole)
{
    const ConsoleCase &c = GetParam();
    AgentRun a;
    Launch how;
    if (c.as_nobody) {
        if (!can_drop_privileges())
            GTEST_SKIP() << "this test cannot switch users";
        ASSERT_EQ(chmod(a.path("").c_str(), 0777), 0);
        how.as_nobody = true;
    }
    a.ini(valid_ini(c.settings));
    write_file(a.out_path("reply"), c.script);
    a.serve({"--count", "1", a.out_path("reply")});
    ConsoleEnd console = console_end(c.console);
    ASSERT_TRUE(console.made()) << std::strerror(errno);
    how.console = &console;
    how.terminal_session = c.console == Console::TerminalNeverRead;
    how.exe = c.quick_watchdog ? VELKA_QUICK_EXE : VELKA_EXE;
    a.start(how);

    if (!c.stop_after.empty()) {
        ASSERT_TRUE(wait_until(
            [&] { return has_record_beginning(records_of(a.log()), c.stop_after); },
            WATCHDOG_BOUND_MS))
            << a.log();
        ASSERT_TRUE(a.alive());
        a.signal(SIGINT);
        ASSERT_TRUE(a.wait_exit(PROMPT_STOP_MS));
    } else {
        ASSERT_TRUE(a.wait_exit(RUN_BOUND_MS));
    }
    EXPECT_EQ(a.killed_by(), 0);
    EXPECT_EQ(a.exit_code(), c.code);
    EXPECT_EQ(a.errors(), "");

    std::vector<std::string> recs = records_of(a.log());
    ASSERT_GE(recs.size(), c.last.size() + 1);
    EXPECT_EQ(recs.front(), BANNER);
    EXPECT_EQ(std::vector<std::string>(recs.end() - static_cast<long>(c.last.size()), recs.end()),
              c.last);
    EXPECT_EQ(has_record(recs, UPDATED), c.updated);
    EXPECT_EQ(static_cast<int>(std::count_if(recs.begin(), recs.end(),
                                             [](const std::string &r) {
                                                 return r.rfind(FILLER_PREFIX, 0) == 0;
                                             })),
              c.fillers);

    std::string shown = console.all();
    if (c.console == Console::ReaderLeaves) {
        EXPECT_EQ(split_lines(shown).front().substr(LOG_STAMP_WIDTH + 1), BANNER);
    }
    if (c.console == Console::PipeRead || c.console == Console::Terminal) {
        // Every record, cut; the Monitor Thread's records may come in
        // another order on the console than in the file.
        std::vector<std::string> want = cut_to_console(recs);
        std::vector<std::string> got = records_of(shown);
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
        for (const std::string &line : split_lines(shown))
            EXPECT_TRUE(line == "Tick" || has_stamp(line)) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Agent, ConsoleNeverHolds,
    testing::Values(
        // The run goes on past the console's end, to its own.
        ConsoleCase{"ReaderGoneAfterBanner", Console::ReaderLeaves, "VERBOSE: 1\n",
                    long_reply(1500), "", 0, {NORMAL_END}, true, FILLER_LINES},
        ConsoleCase{"NeverReadWholeUpdate", Console::NeverRead, "VERBOSE: 1\n", long_reply(0),
                    "", 0, {NORMAL_END}, true, FILLER_LINES},
        ConsoleCase{"NeverReadSigintInSleep", Console::NeverRead, "VERBOSE: 1\nPERIOD: 6\n",
                    long_reply(0), UPDATED, 8, STOPPED, true, FILLER_LINES},
        ConsoleCase{"SocketNeverReadSigintInSleep", Console::SocketNeverRead,
                    "VERBOSE: 1\nPERIOD: 6\n", long_reply(0), UPDATED, 8, STOPPED, true,
                    FILLER_LINES},
        // Another user cannot open the pipe again for a descriptor of its
        // own, so the agent writes to standard output itself.
        ConsoleCase{"NeverReadByAnotherUser", Console::NeverRead, "VERBOSE: 1\nPERIOD: 6\n",
                    long_reply(0), UPDATED, 8, STOPPED, true, FILLER_LINES, true},
        // A terminal that nobody reads; another user cannot open it again by
        // its name, but can as its controlling terminal.
        ConsoleCase{"TerminalNeverReadWholeUpdate", Console::TerminalNeverRead, "VERBOSE: 1\n",
                    long_reply(0), "", 0, {NORMAL_END}, true, FILLER_LINES},
        ConsoleCase{"TerminalNeverReadByAnotherUser", Console::TerminalNeverRead,
                    "VERBOSE: 1\nPERIOD: 6\n", long_reply(0), UPDATED, 8, STOPPED, true,
                    FILLER_LINES, true},
        // A server that says nothing: the Monitor Thread ticks into the full
        // pipe until the watchdog's time is up and then cancels the call.
        ConsoleCase{"NeverReadSilentServer", Console::NeverRead, "", "hold 60000\nclose\n",
                    TIMED_OUT_ON_SOCKET, 8, STOPPED, false, 0, false,
                    true},
        // Started with standard output closed, the agent must not take its
        // number for VELKA.LOG and write its console lines into the file.
        ConsoleCase{"ClosedFromTheStart", Console::Closed, "VERBOSE: 1\n", long_reply(0), "",
                    0, {NORMAL_END}, true, FILLER_LINES},
        ConsoleCase{"PipeReadGetsEveryLine", Console::PipeRead, "VERBOSE: 1\n", long_reply(0),
                    "", 0, {NORMAL_END}, true, FILLER_LINES},
        ConsoleCase{"TerminalGetsEveryLine", Console::Terminal, "VERBOSE: 1\n", long_reply(0),
                    "", 0, {NORMAL_END}, true, FILLER_LINES}),
    [](const testing::TestParamInfo<ConsoleCase> &i) { return i.param.name; });

class LogCannotOpenFullConsole : public testing::TestWithParam<Console> {};

const char *full_console_name(Console c)
{
    return c == Console::NeverRead ? "FullPipe" : "FullSocket";
}

void PrintTo(Console c, std::ostream *os) { *os << full_console_name(c); }

// A start-up that fails ends within a second, without a signal.
const int PROMPT_EXIT_MS = 1000;

// Before the stop signals are routed, a pipe or a socket that takes nothing
// must not hold up the log-open failure: its line is dropped, not written
// in part, and the agent ends with exit code 8 at once by itself. (A full
// terminal is no such fixture: it makes room again by itself.)
TEST_P(LogCannotOpenFullConsole, LineDroppedAndExit8AtOnce)
{
    AgentRun a;
    a.ini(valid_ini());
    ASSERT_EQ(mkdir(a.path("VELKA.LOG").c_str(), 0755), 0);
    ConsoleEnd console = console_end(GetParam());
    ASSERT_TRUE(console.made()) << std::strerror(errno);
    Launch how;
    how.console = &console;
    a.start(how);
    ASSERT_TRUE(a.wait_exit(PROMPT_EXIT_MS));
    EXPECT_EQ(a.killed_by(), 0);
    EXPECT_EQ(a.exit_code(), 8);
    EXPECT_EQ(a.errors(), "");
    std::string held = console.held();
    EXPECT_FALSE(held.empty());
    size_t other = held.find_first_not_of('x');
    EXPECT_EQ(other, std::string::npos) << held.substr(other);
}

INSTANTIATE_TEST_SUITE_P(Agent, LogCannotOpenFullConsole,
                         testing::Values(Console::NeverRead, Console::SocketNeverRead),
                         [](const testing::TestParamInfo<Console> &i) {
                             return std::string(full_console_name(i.param));
                         });

} // namespace
