// Tests: the velka executable under a service manager, as systemd runs it.
// Its standard output is then the journal's stream, named in JOURNAL_STREAM,
// which takes each record whole with its priority; and NOTIFY_SOCKET names a
// datagram socket that hears when the service is ready, how its last update
// went and when the next is due, and when it stops. The test plays the
// service manager's part: a stream socket pair for the journal, a datagram
// socket of its own for the notifications.
#include "agent_run.h"
#include "files.h"
#include "log_reader.h"
#include "peers.h"
#include "process.h"
#include "records.h"
#include "stamp.h"
#include "threads.h"

#include "log/log.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

const int RUN_BOUND_MS = 15000;
const int STOP_BOUND_MS = 2000;
const int READY_BOUND_MS = 10000;

const std::string HOST = "alpha.velka.example";
const std::string UPDATED_HOST = updated_record(HOST);

std::string valid_ini(const std::string &more = "")
{
    return "USERNAME: alice\nPASSWORD: s3cret\nHOSTNAME: " + HOST + "\nPERIOD: 0\n" + more;
}

// The service's answer to any request: a status line and one result line,
// then the close.
standin::Script result_script(const std::string &code)
{
    return {standin::send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + HOST + ":" +
                          code + "\r\n"),
            standin::close()};
}

// "device:inode" of the file fd is, as systemd names the journal's stream.
std::string stream_name(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "";
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// --- The journal ---------------------------------------------------------------

// The journal's end of the agent's standard output: a stream socket pair
// that the test reads all along, or one that is full before the agent
// starts and never read, as a journal that takes nothing.
ConsoleEnd journal_end(bool read)
{
    return ConsoleEnd(Output::Socket, read ? Reading::All : Reading::Never);
}

// The journal's end of the agent's standard output and the variable that
// names it, for a run whose output the test reads.
Launch journal_launch(ConsoleEnd &journal)
{
    Launch how;
    how.console = &journal;
    how.env = {"JOURNAL_STREAM=" + stream_name(journal.agents())};
    return how;
}

// The records without the Monitor Thread's countdown.
std::vector<std::string> main_thread_records(const std::vector<std::string> &records)
{
    std::vector<std::string> out;
    for (const std::string &r : records)
        if (r.find(" seconds remaining for socket ") == std::string::npos)
            out.push_back(r);
    return out;
}

struct JournalCase {
    const char *name;
    std::string settings;   // added to the valid ones
    std::string code;       // the service's result code
    bool stop;              // SIGTERM once the result's record is in
    std::string result;     // that record
    std::vector<std::string> lines; // journal lines that must be there
};

void PrintTo(const JournalCase &c, std::ostream *os) { *os << c.name; }

class Journal : public testing::TestWithParam<JournalCase> {};

// To the journal every record goes whole, without its stamp, after the
// priority that its kind has, one line each; there is no Tick line.
TEST_P(Journal, EachRecordWholeWithItsPriority)
{
    const JournalCase &c = GetParam();
    AgentRun r;
    r.ini(valid_ini(c.settings));
    SerialPeer service(1, [&](int, const std::string &) { return result_script(c.code); });
    ConsoleEnd journal = journal_end(true);
    ASSERT_TRUE(journal.made()) << std::strerror(errno);
    r.start(journal_launch(journal));
    if (c.stop) {
        ASSERT_TRUE(wait_until([&] { return has_record(records_of(r.log()), c.result); },
                               READY_BOUND_MS))
            << r.log();
        // Asleep after the exchange; the console has had time for its Ticks.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        r.signal(SIGTERM);
        ASSERT_TRUE(r.wait_exit(STOP_BOUND_MS));
        EXPECT_EQ(r.exit_code(), 8);
    } else {
        ASSERT_TRUE(r.wait_exit(RUN_BOUND_MS));
        EXPECT_EQ(r.exit_code(), 0);
    }

    std::vector<std::string> shown = split_lines(journal.all());
    std::vector<std::string> texts;
    for (const std::string &line : shown) {
        ASSERT_GE(line.size(), 3u) << line;
        EXPECT_TRUE(line.compare(0, 3, "<3>") == 0 || line.compare(0, 3, "<4>") == 0 ||
                    line.compare(0, 3, "<6>") == 0 || line.compare(0, 3, "<7>") == 0)
            << line;
        texts.push_back(line.substr(3));
    }
    // Every record of the log and nothing else: no Tick, no stamp. The
    // Monitor Thread's countdown may come between the main thread's records
    // in another place in the file than in the journal; the main thread's
    // come in their order.
    std::vector<std::string> logged = records_of(r.log());
    EXPECT_EQ(main_thread_records(texts), main_thread_records(logged));
    std::sort(texts.begin(), texts.end());
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(texts, logged);
    for (const std::string &line : c.lines)
        EXPECT_TRUE(has_record(shown, line)) << line << "\nin the journal:\n" << journal.all();
    EXPECT_EQ(r.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Agent, Journal,
    testing::Values(
        JournalCase{"UpdateAtVerbose1", "VERBOSE: 1\n", "1", false, UPDATED_HOST,
                    {std::string("<6>") + BANNER, "<7>SRSP> HTTP/1.0 200 OK",
                     "<7>SBDY> " + HOST + ":1", "<6>" + UPDATED_HOST,
                     std::string("<6>") + NORMAL_END}},
        // Longer than the console's 53 characters, and whole here.
        JournalCase{"WrongPassword", "", "3", false, "",
                    {"<3>*** ERROR - Incorrect password for \"alice\".",
                     std::string("<3>") + CORRECT, std::string("<6>") + NORMAL_END}},
        JournalCase{"ThrottledThenStopped", "PERIOD: 6\n", "5", true, THROTTLED,
                    {std::string("<4>") + THROTTLED, std::string("<6>") + CTRL_C_TYPED,
                     std::string("<6>") + PROGRAM_SHUTDOWN}},
        JournalCase{"WebRedirect", "", "9", false, "",
                    {"<4>*** WARNING - Host name \"" + HOST +
                         "\" is configured as a web redirect; no update performed.",
                     "<4>*** WARNING - Please change the host name or its redirect status then "
                     "restart the program."}}),
    [](const testing::TestParamInfo<JournalCase> &i) { return std::string(i.param.name); });

struct OtherStreamCase {
    const char *name;
    int which; // 0: the test's own end of the pair; 1: text as it stands
    const char *text;
};

void PrintTo(const OtherStreamCase &c, std::ostream *os) { *os << c.name; }

class NotTheJournal : public testing::TestWithParam<OtherStreamCase> {};

// A JOURNAL_STREAM that names another file than standard output, or
// nothing that can be read, leaves the console as a console: stamped
// records cut to 53 characters, and the Tick lines.
TEST_P(NotTheJournal, ConsoleAsEver)
{
    const OtherStreamCase &c = GetParam();
    AgentRun r;
    r.ini(valid_ini("PERIOD: 6\n"));
    SerialPeer service(1, [&](int, const std::string &) { return result_script("3"); });
    ConsoleEnd journal = journal_end(true);
    ASSERT_TRUE(journal.made()) << std::strerror(errno);
    Launch how;
    how.console = &journal;
    how.env = {"JOURNAL_STREAM=" + (c.which == 0 ? stream_name(journal.ours()) : c.text)};
    r.start(how);
    ASSERT_TRUE(r.wait_exit(RUN_BOUND_MS));
    EXPECT_EQ(r.exit_code(), 0);
    std::vector<std::string> expected;
    for (const std::string &rec : records_of(r.log()))
        expected.push_back(rec.substr(0, CONSOLE_TEXT_WIDTH));
    std::string shown = journal.all();
    EXPECT_EQ(records_of(shown), expected);
    EXPECT_TRUE(has_record(records_of(shown),
                           "*** ERROR - Please correct the \"VELKA.INI\" file and r"));
    for (const std::string &line : split_lines(shown))
        EXPECT_TRUE(line == "Tick" || has_stamp(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Agent, NotTheJournal,
    testing::Values(OtherStreamCase{"AnotherSocket", 0, ""},
                    OtherStreamCase{"NoNumbers", 1, "journal"},
                    OtherStreamCase{"Empty", 1, ""},
                    OtherStreamCase{"TrailingBytes", 1, "1:2x"}),
    [](const testing::TestParamInfo<OtherStreamCase> &i) { return std::string(i.param.name); });

// A log that cannot be opened says so to the journal as an error.
TEST(Agent, JournalGetsTheLogOpenFailureAsAnError)
{
    AgentRun r;
    r.ini(valid_ini());
    ASSERT_EQ(mkdir(r.path("VELKA.LOG").c_str(), 0755), 0);
    ConsoleEnd journal = journal_end(true);
    ASSERT_TRUE(journal.made());
    r.start(journal_launch(journal));
    ASSERT_TRUE(r.wait_exit(RUN_BOUND_MS));
    EXPECT_EQ(r.exit_code(), 8);
    EXPECT_EQ(journal.all(), "<3>*** ERROR " + std::to_string(EISDIR) + " opening VELKA.LOG.\n");
}

// Before the stop signals are routed, a journal that takes nothing must not
// hold up the log-open failure: the line is dropped, not sent in part, and
// the agent ends with exit code 8 within a second by itself.
TEST(Agent, JournalThatTakesNothingGetsNoLogOpenFailure)
{
    AgentRun r;
    r.ini(valid_ini());
    ASSERT_EQ(mkdir(r.path("VELKA.LOG").c_str(), 0755), 0);
    ConsoleEnd journal = journal_end(false);
    ASSERT_TRUE(journal.made());
    r.start(journal_launch(journal));
    ASSERT_TRUE(r.wait_exit(1000));
    EXPECT_EQ(r.exit_code(), 8);
    std::string held = journal.held();
    EXPECT_FALSE(held.empty());
    size_t other = held.find_first_not_of('x');
    EXPECT_EQ(other, std::string::npos) << held.substr(other);
}

// A journal that takes nothing holds nothing up: the update is made, the run
// ends as usual, and VELKA.LOG has every record.
TEST(Agent, JournalThatTakesNothingHoldsNothingUp)
{
    AgentRun r;
    r.ini(valid_ini("VERBOSE: 1\n"));
    SerialPeer service(1, [&](int, const std::string &) { return result_script("1"); });
    ConsoleEnd journal = journal_end(false);
    ASSERT_TRUE(journal.made());
    r.start(journal_launch(journal));
    ASSERT_TRUE(r.wait_exit(RUN_BOUND_MS));
    EXPECT_EQ(r.exit_code(), 0);
    std::vector<std::string> recs = records_of(r.log());
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.front(), BANNER);
    EXPECT_TRUE(has_record(recs, "SRSP> HTTP/1.0 200 OK"));
    EXPECT_TRUE(has_record(recs, UPDATED_HOST));
    EXPECT_EQ(recs.back(), NORMAL_END);
}

bool journal_has(ConsoleEnd &journal, const std::string &line)
{
    return has_record(split_lines(journal.text()), line);
}

// Asleep between updates under a service manager the agent does not wake
// at all: its threads together go to sleep again at most twice in four
// seconds, where a watchdog that ticked would wake four times. A stop
// signal still ends it within a second, with its two records.
TEST(Agent, AsleepUnderTheJournalItWakesForNothing)
{
    AgentRun r;
    r.ini(valid_ini("PERIOD: 6\n"));
    SerialPeer service(1, [&](int, const std::string &) { return result_script("1"); });
    ConsoleEnd journal = journal_end(true);
    ASSERT_TRUE(journal.made()) << std::strerror(errno);
    r.start(journal_launch(journal));
    ASSERT_TRUE(wait_until([&] { return journal_has(journal, "<6>" + UPDATED_HOST); },
                           READY_BOUND_MS))
        << r.log();
    // The exchange's last tick ends within a second of its end.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Switches before = voluntary_switches(r.pid());
    ASSERT_GE(before.size(), 3u) << "the agent's threads cannot be read";
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    Switches after = voluntary_switches(r.pid());
    EXPECT_LE(switches_between(before, after), 2);

    r.signal(SIGTERM);
    ASSERT_TRUE(r.wait_exit(1000));
    EXPECT_EQ(r.exit_code(), 8);
    EXPECT_EQ(records_of(r.log()),
              (std::vector<std::string>{BANNER, UPDATED_HOST, CTRL_C_TYPED, PROGRAM_SHUTDOWN}));
    std::vector<std::string> shown = split_lines(journal.all());
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(shown.end() - 2, shown.end()),
              (std::vector<std::string>{std::string("<6>") + CTRL_C_TYPED,
                                        std::string("<6>") + PROGRAM_SHUTDOWN}));
}

// The update done with PERIOD 0, the agent ends at once: the Monitor Thread,
// asleep, is woken to end, not waited for until its second is up.
TEST(Agent, PeriodZeroUnderTheJournalEndsAtOnce)
{
    AgentRun r;
    r.ini(valid_ini());
    SerialPeer service(1, [&](int, const std::string &) { return result_script("1"); });
    ConsoleEnd journal = journal_end(true);
    ASSERT_TRUE(journal.made()) << std::strerror(errno);
    r.start(journal_launch(journal));
    ASSERT_TRUE(wait_until([&] { return journal_has(journal, "<6>" + UPDATED_HOST); },
                           RUN_BOUND_MS))
        << r.log();
    ASSERT_TRUE(r.wait_exit(200));
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(split_lines(journal.all()),
              (std::vector<std::string>{std::string("<6>") + BANNER, "<6>" + UPDATED_HOST,
                                        std::string("<6>") + NORMAL_END}));
}

// Under a service manager the watchdog sleeps between exchanges, yet a call
// that stalls inside one is counted down second by second and cut off after
// the agent's own 30 seconds, as on a console.
TEST(Agent, JournalWatchdogCutsAStalledCallAfterThirtySeconds)
{
    AgentRun r;
    r.ini(valid_ini("VERBOSE: 1\n"));
    SerialPeer service(1, [&](int, const std::string &) {
        return standin::Script{standin::hold(60000), standin::close()};
    });
    ConsoleEnd journal = journal_end(true);
    ASSERT_TRUE(journal.made()) << std::strerror(errno);
    r.start(journal_launch(journal));
    auto cut_record = [&] {
        for (const std::string &rec : records_of(r.log()))
            if (rec.rfind(TIMED_OUT_ON_SOCKET, 0) == 0)
                return rec;
        return std::string();
    };
    // The agent's 30 seconds and some.
    ASSERT_TRUE(wait_until([&] { return !cut_record().empty(); }, 45000)) << r.log();
    std::string cut = cut_record();
    int s = std::atoi(cut.c_str() + std::strlen(TIMED_OUT_ON_SOCKET));
    ASSERT_EQ(cut, timed_out(s));
    ASSERT_TRUE(wait_until([&] { return journal_has(journal, "<3>" + cut); }, READY_BOUND_MS));
    r.signal(SIGTERM);
    ASSERT_TRUE(r.wait_exit(STOP_BOUND_MS));
    EXPECT_EQ(r.exit_code(), 8);

    // Right before the cut, the countdown from 29 to 0, and nothing else;
    // the time-out and the cancelled read come from two threads, in either
    // order.
    std::string log = r.log();
    std::vector<std::string> recs = records_of(log);
    auto at = std::find_if(recs.begin(), recs.end(), [&](const std::string &rec) {
        return rec == cut || rec == read_cancelled(s);
    });
    const long secs = 30;
    ASSERT_GE(at - recs.begin(), secs) << log;
    std::vector<std::string> steps(at - secs, at), expected;
    for (int left = static_cast<int>(secs) - 1; left >= 0; left--)
        expected.push_back(countdown(left, s));
    EXPECT_EQ(steps, expected);
    // Each step a whole second after the one before: the stamps of the first
    // step and of the cut are 29 seconds apart, give or take the second
    // that a stamp rounds to.
    time_t first = stamp_of(log, countdown(29, s)), end = stamp_of(log, cut);
    ASSERT_NE(first, -1);
    EXPECT_GE(end - first, 28) << log;
    EXPECT_LE(end - first, 31) << log;
    // The journal has them too, each with its priority.
    std::vector<std::string> shown = split_lines(journal.all());
    EXPECT_TRUE(has_record(shown, "<7>" + countdown(29, s))) << journal.all();
    EXPECT_TRUE(has_record(shown, "<7>" + countdown(0, s))) << journal.all();
    EXPECT_TRUE(has_record(shown, "<3>" + read_cancelled(s))) << journal.all();
}

// --- The service manager's notifications ---------------------------------------

// The service manager's datagram socket, bound by the test at a path or an
// abstract name.
class NotifySocket {
  public:
    NotifySocket(bool abstract, const std::string &dir)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0)
            return;
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        std::string name;
        if (abstract)
            name = "@velka-test-notify-" + std::to_string(getpid()) + "-" +
                   std::to_string(reinterpret_cast<uintptr_t>(this) & 0xFFFF);
        else
            name = dir + "/notify";
        if (name.size() >= sizeof a.sun_path)
            return;
        std::memcpy(a.sun_path, name.data(), name.size());
        if (abstract)
            a.sun_path[0] = '\0';
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0)
            return;
        name_ = name;
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool made() const { return !name_.empty(); }
    std::string variable() const { return "NOTIFY_SOCKET=" + name_; }
    // The datagrams that are in, each as one text, added to what came before.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> hold(lock_);
        char buf[1024];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, 0)) > 0)
            got_.emplace_back(buf, static_cast<size_t>(n));
        return got_;
    }
    bool has(const std::string &state)
    {
        for (const std::string &s : take())
            if (s == state)
                return true;
        return false;
    }

  private:
    int fd_ = -1;
    std::string name_;
    std::mutex lock_;
    std::vector<std::string> got_;
};

// The local time a record stamp shows, or -1.
time_t stamp_time(const std::string &stamp)
{
    std::tm tm = {};
    const char *end = strptime(stamp.c_str(), "%a %b %e %H:%M:%S %Y", &tm);
    if (end == nullptr || *end != '\0' || stamp.size() != LOG_STAMP_WIDTH)
        return -1;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Splits "STATUS=<record> Next update attempt: <stamp>." into its record and
// the time its stamp shows; false when the text is not of that form.
bool read_status(const std::string &state, std::string *record, time_t *when)
{
    static const std::string head = "STATUS=", next = " Next update attempt: ";
    size_t at = state.rfind(next);
    if (state.compare(0, head.size(), head) != 0 || at == std::string::npos ||
        state.size() != at + next.size() + LOG_STAMP_WIDTH + 1 || state.back() != '.')
        return false;
    *record = state.substr(head.size(), at - head.size());
    *when = stamp_time(state.substr(at + next.size(), LOG_STAMP_WIDTH));
    return *when != -1;
}

struct NotifyCase {
    const char *name;
    bool abstract;
    std::string settings;
    standin::Script script; // the service's answer
    std::string record;     // the exchange's first record the status names
    long next_secs;         // the sleep that follows it
    bool logged = true;     // that record is in VELKA.LOG too
};

void PrintTo(const NotifyCase &c, std::ostream *os) { *os << c.name; }

class Notify : public testing::TestWithParam<NotifyCase> {};

// READY=1 before the request reaches the server; after the exchange the
// status names its first record and when the next attempt is due; a stop
// signal says STOPPING=1, and then that the program was shut down, so that
// no status promises an attempt that will not come. Nothing else is sent.
TEST_P(Notify, ReadyStatusStopping)
{
    const NotifyCase &c = GetParam();
    AgentRun r;
    r.ini(valid_ini(c.settings));
    NotifySocket manager(c.abstract, r.path(""));
    ASSERT_TRUE(manager.made()) << std::strerror(errno);
    std::atomic<bool> ready_first{false};
    SerialPeer service(1, [&](int, const std::string &) {
        // The request is in: READY=1 must be there already.
        ready_first.store(manager.has("READY=1"));
        return c.script;
    });
    Launch how;
    how.env = {manager.variable()};
    r.start(how);
    ASSERT_TRUE(wait_until([&] { return manager.take().size() >= 2; }, READY_BOUND_MS))
        << r.log();
    time_t after = time(nullptr);
    r.signal(SIGTERM);
    ASSERT_TRUE(r.wait_exit(STOP_BOUND_MS));
    EXPECT_EQ(r.exit_code(), 8);
    ASSERT_TRUE(wait_until([&] { return manager.take().size() >= 4; }, STOP_BOUND_MS));

    EXPECT_TRUE(ready_first.load());
    std::vector<std::string> got = manager.take();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "READY=1");
    std::string record;
    time_t when = 0;
    ASSERT_TRUE(read_status(got[1], &record, &when)) << got[1];
    EXPECT_EQ(record, c.record);
    EXPECT_EQ(has_record(records_of(r.log()), c.record), c.logged) << r.log();
    // The stamp is the sleep's end, to the second (and a little for this
    // test's own steps).
    EXPECT_GE(when, after - 5 + c.next_secs) << got[1];
    EXPECT_LE(when, after + 5 + c.next_secs) << got[1];
    EXPECT_EQ(got[2], "STOPPING=1");
    EXPECT_EQ(got[3], "STATUS=Program Shutdown");
}

INSTANTIATE_TEST_SUITE_P(
    Agent, Notify,
    testing::Values(
        NotifyCase{"UpdatedByPath", false, "PERIOD: 6\n", result_script("1"), UPDATED_HOST,
                   6 * 3600},
        NotifyCase{"UpdatedByAbstractName", true, "PERIOD: 2\n", result_script("1"),
                   UPDATED_HOST, 2 * 3600},
        NotifyCase{"ThrottledByPath", false, "", result_script("5"), THROTTLED, 3600},
        // At VERBOSE -1 nothing is written, yet the status says what happened.
        NotifyCase{"NoResultSilenced", true, "VERBOSE: -1\n", {standin::close()},
                   NO_RESULT_FROM_SERVER, 600, false},
        NotifyCase{"UpdatedSilenced", false, "VERBOSE: -1\nPERIOD: 6\n", result_script("1"),
                   UPDATED_HOST, 6 * 3600, false},
        NotifyCase{"ErrorStatusSilenced", true, "VERBOSE: -1\n",
                   {standin::send("HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n"
                                  "<p>" + HOST + ":1</p>\r\n"),
                    standin::close()},
                   answered("HTTP/1.0 404 Not Found"), 600, false}),
    [](const testing::TestParamInfo<NotifyCase> &i) { return std::string(i.param.name); });

struct EndCase {
    const char *name;
    std::string ini;
    std::string code;  // the service's result code; empty: no request comes
    int exit_code;
    std::vector<std::string> states; // every notification, in order
    // VELKA.LOG's records, which the exit code does not change: the
    // status's record among them unless VERBOSE keeps it out.
    std::vector<std::string> records;
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class NotifyEnd : public testing::TestWithParam<EndCase> {};

// The run's own end under a service manager: the status names the record
// that says why, even where VERBOSE keeps it out of the log. A VELKA.INI to
// correct, or a result that needs the user, ends it with exit code 6, which
// the unit never restarts; a start-up that fails is never ready.
TEST_P(NotifyEnd, StatusAndExitCode)
{
    const EndCase &c = GetParam();
    AgentRun r;
    r.ini(c.ini);
    NotifySocket manager(false, r.path(""));
    ASSERT_TRUE(manager.made());
    std::unique_ptr<IdleListener> idle;
    std::unique_ptr<SerialPeer> service;
    if (c.code.empty())
        idle = std::make_unique<IdleListener>();
    else
        service = std::make_unique<SerialPeer>(
            1, [&](int, const std::string &) { return result_script(c.code); });
    Launch how;
    how.env = {manager.variable()};
    r.start(how);
    ASSERT_TRUE(r.wait_exit(RUN_BOUND_MS));
    EXPECT_EQ(r.exit_code(), c.exit_code);
    ASSERT_TRUE(wait_until([&] { return manager.take().size() >= c.states.size(); },
                           STOP_BOUND_MS));
    EXPECT_EQ(manager.take(), c.states);
    EXPECT_EQ(records_of(r.log()), c.records);
    if (idle) {
        EXPECT_FALSE(idle->connection_came());
    }
    EXPECT_EQ(r.errors(), "");
}

const std::string WRONG_PASSWORD = "*** ERROR - Incorrect password for \"alice\".";
const std::string NO_USERNAME = "*** ERROR - No \"username\" in \"VELKA.INI\" file.";
const std::string WEB_REDIRECT =
    "*** WARNING - Host name \"" + HOST + "\" is configured as a web redirect; no update performed.";
const std::string REQUEST_TOO_LONG =
    "*** ERROR - Settings in \"VELKA.INI\" make the update request too long.";

INSTANTIATE_TEST_SUITE_P(
    Agent, NotifyEnd,
    testing::Values(
        // PERIOD 0 done: the update's record, no promise of another.
        EndCase{"UpdatedWithPeriodZero", valid_ini(), "1", 0,
                {"READY=1", "STATUS=" + UPDATED_HOST, "STOPPING=1"},
                {BANNER, UPDATED_HOST, NORMAL_END}},
        EndCase{"WrongPassword", valid_ini("PERIOD: 6\n"), "3", 6,
                {"READY=1", "STATUS=" + WRONG_PASSWORD, "STOPPING=1"},
                {BANNER, WRONG_PASSWORD, CORRECT, NORMAL_END}},
        EndCase{"WrongPasswordSilenced", valid_ini("VERBOSE: -1\n"), "3", 6,
                {"READY=1", "STATUS=" + WRONG_PASSWORD, "STOPPING=1"}, {BANNER}},
        // Both records are warnings, and still it needs the administrator.
        EndCase{"WebRedirect", valid_ini("PERIOD: 6\n"), "9", 6,
                {"READY=1", "STATUS=" + WEB_REDIRECT, "STOPPING=1"},
                {BANNER, WEB_REDIRECT,
                 "*** WARNING - Please change the host name or its redirect status then restart "
                 "the program.",
                 NORMAL_END}},
        EndCase{"NoUsername", "PASSWORD: s3cret\nHOSTNAME: alpha\n", "", 6,
                {"STATUS=" + NO_USERNAME}, {BANNER, NO_USERNAME}},
        EndCase{"NoUsernameSilenced", "PASSWORD: s3cret\nHOSTNAME: alpha\nVERBOSE: -1\n", "", 6,
                {"STATUS=" + NO_USERNAME}, {BANNER}},
        EndCase{"RequestTooLong", valid_ini("PASSWORD: " + std::string(70, '&') + "\n"), "", 6,
                {"STATUS=" + REQUEST_TOO_LONG}, {BANNER, REQUEST_TOO_LONG}}),
    [](const testing::TestParamInfo<EndCase> &i) { return std::string(i.param.name); });

struct PingCase {
    const char *name;
    const char *pid; // WATCHDOG_PID: unset, "self" (the agent's) or another's
    bool pings;
};

void PrintTo(const PingCase &c, std::ostream *os) { *os << c.name; }

class WatchdogPings : public testing::TestWithParam<PingCase> {};

// With WATCHDOG_USEC for the agent, the main thread says WATCHDOG=1 after
// the exchange and then, asleep, well within each WATCHDOG_USEC; a stop
// signal still ends the sleep at once. For another process it says nothing.
TEST_P(WatchdogPings, WhileAsleep)
{
    const PingCase &c = GetParam();
    // The agent's pings come every half of this; the service manager would
    // end it after this much silence.
    const int WATCHDOG_MS = 1000;
    const int WATCHED_MS = 3000;
    AgentRun r;
    r.ini(valid_ini("PERIOD: 6\n"));
    NotifySocket manager(false, r.path(""));
    ASSERT_TRUE(manager.made());
    SerialPeer service(1, [&](int, const std::string &) { return result_script("1"); });
    Launch how;
    how.env = {manager.variable(), "WATCHDOG_USEC=" + std::to_string(WATCHDOG_MS * 1000)};
    if (c.pid != nullptr && std::string(c.pid) == "self")
        // As the service manager sets it: in the child, for the child.
        how.wrapper = {"/bin/sh", "-c", "WATCHDOG_PID=$$ exec \"$0\""};
    else if (c.pid != nullptr)
        how.env.push_back(std::string("WATCHDOG_PID=") + c.pid);
    r.start(how);

    // Each notification with the time it came.
    std::vector<std::string> states;
    std::vector<std::chrono::steady_clock::time_point> came;
    auto collect = [&] {
        std::vector<std::string> got = manager.take();
        for (size_t i = states.size(); i < got.size(); i++) {
            states.push_back(got[i]);
            came.push_back(std::chrono::steady_clock::now());
        }
    };
    auto has_status = [&] {
        collect();
        return std::any_of(states.begin(), states.end(),
                           [](const std::string &st) { return st.rfind("STATUS=", 0) == 0; });
    };
    ASSERT_TRUE(wait_until(has_status, READY_BOUND_MS)) << r.log();
    size_t asleep = states.size();
    wait_until([&] { collect(); return false; }, WATCHED_MS);
    r.signal(SIGTERM);
    ASSERT_TRUE(r.wait_exit(STOP_BOUND_MS));
    EXPECT_EQ(r.exit_code(), 8);
    EXPECT_EQ(records_of(r.log()), (std::vector<std::string>{BANNER, UPDATED_HOST, CTRL_C_TYPED,
                                                            PROGRAM_SHUTDOWN}));

    if (!c.pings) {
        EXPECT_EQ(std::count(states.begin(), states.end(), "WATCHDOG=1"), 0);
        return;
    }
    // READY=1, the ping after the exchange, the status; then nothing but
    // pings while the agent sleeps.
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[0], "READY=1");
    EXPECT_EQ(states[1], "WATCHDOG=1");
    EXPECT_EQ(states[2].rfind("STATUS=" + UPDATED_HOST + " Next update attempt: ", 0), 0u)
        << states[2];
    for (size_t i = asleep; i < states.size(); i++)
        EXPECT_EQ(states[i], "WATCHDOG=1") << i;
    EXPECT_GE(states.size() - asleep, static_cast<size_t>(WATCHED_MS / WATCHDOG_MS * 2 - 2));
    for (size_t i = asleep; i < states.size(); i++) {
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(came[i] - came[i - 1]);
        EXPECT_LT(gap.count(), WATCHDOG_MS) << "ping " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Agent, WatchdogPings,
    testing::Values(PingCase{"ForAnyProcess", nullptr, true},
                    PingCase{"ForTheAgent", "self", true},
                    PingCase{"ForAnotherProcess", "1", false}),
    [](const testing::TestParamInfo<PingCase> &i) { return std::string(i.param.name); });

class NotifyNamesNothing : public testing::TestWithParam<std::string> {};

// A NOTIFY_SOCKET that names nothing the agent can reach changes nothing
// else: the same records, the same console, the same end.
TEST_P(NotifyNamesNothing, TheRunIsAsWithout)
{
    AgentRun r;
    r.ini(valid_ini());
    SerialPeer service(1, [&](int, const std::string &) { return result_script("1"); });
    Launch how;
    how.env = {"NOTIFY_SOCKET=" + GetParam()};
    r.start(how);
    ASSERT_TRUE(r.wait_exit(RUN_BOUND_MS));
    EXPECT_EQ(r.exit_code(), 0);
    std::vector<std::string> expected = {BANNER, UPDATED_HOST, NORMAL_END};
    EXPECT_EQ(records_of(r.log()), expected);
    std::vector<std::string> console;
    for (const std::string &rec : expected)
        console.push_back(rec.substr(0, CONSOLE_TEXT_WIDTH));
    EXPECT_EQ(records_of(r.console()), console);
    EXPECT_EQ(r.errors(), "");
}

// Nor does it make a result that needs the user a service's failure: exit
// code 0, as without it, after the same records.
TEST_P(NotifyNamesNothing, AResultThatNeedsTheUserEndsAsWithout)
{
    AgentRun r;
    r.ini(valid_ini());
    SerialPeer service(1, [&](int, const std::string &) { return result_script("3"); });
    Launch how;
    how.env = {"NOTIFY_SOCKET=" + GetParam()};
    r.start(how);
    ASSERT_TRUE(r.wait_exit(RUN_BOUND_MS));
    EXPECT_EQ(r.exit_code(), 0);
    std::vector<std::string> expected = {BANNER, "*** ERROR - Incorrect password for \"alice\".",
                                         CORRECT, NORMAL_END};
    EXPECT_EQ(records_of(r.log()), expected);
    EXPECT_EQ(r.errors(), "");
}

const char *const NOWHERE[][2] = {
    {"NoSuchPath", "/nonexistent/notify"},
    {"NotASocket", "/dev/null"},
    {"BareAt", "@"},
    {"Relative", "relative/notify"},
    {"Empty", ""},
};

std::string nowhere_name(const testing::TestParamInfo<std::string> &i)
{
    return i.index < std::size(NOWHERE) ? NOWHERE[i.index][0] : "TooLong";
}

INSTANTIATE_TEST_SUITE_P(Agent, NotifyNamesNothing,
                         testing::Values(NOWHERE[0][1], NOWHERE[1][1], NOWHERE[2][1],
                                         NOWHERE[3][1], NOWHERE[4][1], "/" + std::string(200, 'n')),
                         nowhere_name);

} // namespace
