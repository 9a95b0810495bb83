// Tests: one HTTP exchange against a server that misbehaves: a response cut
// off by a close or a reset at every byte, stalls that only the watchdog
// ends, a drip of one byte a second, over-long lines, NUL and 0xFF bytes.
// Every case runs at VERBOSE 2 with a password that holds a space and "&",
// which must reach the server encoded and never show in the log or on the
// console.
#include "harness.h"

#include "agent/agent.h"
#include "log/log.h"
#include "net/net.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "settings/settings.h"
#include "velka_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using standin::Script;

namespace {

const char PASSWORD[] = "pa ss&wd";
const char PASSWORD_ENCODED[] = "pa%20ss%26wd";

const char ZERO[] = "Zero bytes received in sogetc().";
const char RESET[] = "Connection closed by server.";
const char UPDATED[] = "IP address for host \"alpha\" updated.";
const char THROTTLED[] = "** WARNING - Too many updates sent; updates will resume in one hour.";
const char NO_RESULT[] = "*** ERROR - No result from the update server.";

std::string no_result(const std::string &host)
{
    return "*** ERROR - No result code from Velka for host \"" + host + "\".";
}

// The text a traffic record shows for a line: trailing control bytes
// removed, at most 70 bytes.
std::string shown(std::string line)
{
    line = line.substr(0, line.find('\0'));
    while (!line.empty() && static_cast<unsigned char>(line.back()) < 0x20)
        line.pop_back();
    return line.substr(0, 70);
}

struct Expect {
    int outcome;
    std::vector<std::string> records;
};

// An exchange that ends in a retry without a level-0 record of its own says
// so in one last record. Of the records these tests expect, the traffic
// records and the close or reset of the stream are the level-1 ones.
Expect said_something(Expect e)
{
    if (e.outcome != OUTCOME_RETRY)
        return e;
    for (const std::string &r : e.records) {
        bool level1 = r == ZERO || r == RESET;
        for (const char *prefix : {"SRSP> ", "SHDR> ", "SBDY> ", "Chunk Size = "})
            level1 = level1 || r.rfind(prefix, 0) == 0;
        if (!level1)
            return e;
    }
    e.records.push_back(NO_RESULT);
    return e;
}

// What the service's text yields, for the texts these tests send: the first
// "host:code" in it, where the host ends at a colon or a line end and the
// code is the run of digits right after the colon.
Expect result_of(const std::string &text)
{
    if (text.empty())
        return {OUTCOME_RETRY, {}};
    size_t end = text.find_first_of(":\r\n");
    std::string host = text.substr(0, end);
    if (end == std::string::npos || text[end] != ':')
        return {OUTCOME_RETRY, {no_result(host)}};
    size_t digits = end + 1;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        digits++;
    if (digits == end + 1)
        return {OUTCOME_RETRY, {no_result(host)}};
    int code = std::atoi(text.substr(end + 1, digits - end - 1).c_str());
    if (code == 1)
        return {OUTCOME_OK, {"IP address for host \"" + host + "\" updated."}};
    if (code == 5)
        return {OUTCOME_THROTTLED, {THROTTLED}};
    ADD_FAILURE() << "no expectation for code " << code;
    return {OUTCOME_FATAL, {}};
}

// The first k bytes of a response as the agent's reader meets them, piece
// by piece (a line, or the data of a chunk): a piece arrives whole or cut
// short, and the first read that reaches past the k bytes logs how the
// stream ended; after that, nothing more arrives.
class Cut {
  public:
    Cut(size_t k, const char *end_record, std::vector<std::string> *records)
        : k_(k), end_record_(end_record), records_(records)
    {
    }

    std::string take(const std::string &piece)
    {
        if (ended_)
            return {};
        if (k_ - pos_ >= piece.size()) {
            pos_ += piece.size();
            return piece;
        }
        std::string got = piece.substr(0, k_ - pos_);
        end();
        return got;
    }

    // A read after the last byte of the response.
    void read_past_end()
    {
        if (!ended_)
            end();
    }

  private:
    void end()
    {
        ended_ = true;
        pos_ = k_;
        records_->push_back(end_record_);
    }

    size_t k_;
    size_t pos_ = 0;
    bool ended_ = false;
    const char *end_record_;
    std::vector<std::string> *records_;
};

// ---- the three responses and what each cut of them gives -----------------

const char STATUS[] = "HTTP/1.1 200 OK\r\n";
const char BLANK[] = "\r\n";
const char ALPHA[] = "alpha:1\r\n";
const char BETA[] = "beta:5\r\n";

// The status line and the header block, recorded as they arrive. Every
// prefix of the status line reads as the number 0, and one that is cut
// before its "200" is complete is an HTTP status without a 2xx code: its
// head is read, then answered with a record, and no body is read. True when
// the body is to be read.
bool expect_head(Cut &cut, const std::vector<std::string> &headers, Expect *e, bool *got_status)
{
    std::string status = cut.take(STATUS);
    *got_status = !status.empty();
    if (!*got_status)
        return false;
    e->records.push_back("SRSP> " + shown(status));
    bool refused = status.rfind("HTTP/", 0) == 0 && status.size() < std::string("HTTP/1.1 200").size();
    for (const std::string &header : headers) {
        std::string got = cut.take(header);
        if (got.empty() || (e->records.push_back("SHDR> " + shown(got)), shown(got).empty()))
            break;
    }
    if (refused) {
        e->records.push_back("*** ERROR - Update server answered \"" + shown(status) + "\".");
        e->outcome = OUTCOME_RETRY;
    }
    return !refused;
}

void expect_body_line(const std::string &line, Expect *e)
{
    e->records.push_back("SBDY> " + shown(line));
    Expect r = result_of(line);
    e->records.insert(e->records.end(), r.records.begin(), r.records.end());
    e->outcome = std::min(e->outcome, r.outcome);
}

// Read up to the server's close; every line interpreted, the lowest wins.
Expect until_close_cut(size_t k, const char *end)
{
    Expect e{OUTCOME_OK, {}};
    Cut cut(k, end, &e.records);
    bool got_status;
    if (!expect_head(cut, {"Content-Type: text/plain\r\n", BLANK}, &e, &got_status) && got_status)
        return e;
    bool any_line = false;
    for (const char *line : {ALPHA, BETA}) {
        std::string got = cut.take(line);
        if (got.empty())
            break;
        expect_body_line(got, &e);
        any_line = true;
    }
    cut.read_past_end();
    if (!any_line)
        e.outcome = OUTCOME_RETRY;
    return e;
}

// Counted: the body ends when the 17 bytes are used up, and the agent
// closes the connection itself then, without another read.
Expect counted_cut(size_t k, const char *end)
{
    Expect e{OUTCOME_OK, {}};
    Cut cut(k, end, &e.records);
    bool got_status;
    if (!expect_head(cut, {"Content-Length: 17\r\n", BLANK}, &e, &got_status) && got_status)
        return e;
    int remaining = 17;
    bool any_line = false;
    for (const char *line : {ALPHA, BETA}) {
        if (remaining <= 0)
            break;
        std::string got = cut.take(line);
        if (got.empty())
            break;
        remaining -= static_cast<int>(got.size());
        expect_body_line(got, &e);
        any_line = true;
    }
    if (!any_line)
        e.outcome = OUTCOME_RETRY;
    return e;
}

struct Chunk {
    std::string size_line;
    std::string data;
};

// "alpha:1\r\nbeta:5\r\n" in two chunks, the first with an extension.
const Chunk CHUNKS[] = {{"6;ext\r\n", "alpha:"}, {"b\r\n", "1\r\nbeta:5\r\n"}, {"0\r\n", ""}};

// Chunked: the body is interpreted once, whole, when the last chunk or the
// end of the stream comes between chunks; a body cut off inside a chunk's
// data is not interpreted at all. Nothing is read after the last chunk.
Expect chunked_cut(size_t k, const char *end)
{
    Expect e{OUTCOME_OK, {}};
    Cut cut(k, end, &e.records);
    bool got_status;
    bool read_body = expect_head(cut, {"Transfer-Encoding: chunked\r\n", BLANK}, &e, &got_status);
    if (!got_status)
        return {OUTCOME_RETRY, e.records};
    if (!read_body)
        return e;
    std::string body;
    for (const Chunk &chunk : CHUNKS) {
        std::string line = cut.take(chunk.size_line);
        if (line.empty())
            break;
        long size = std::strtol(line.c_str(), nullptr, 16);
        e.records.push_back("Chunk Size = " + std::to_string(size) + ".");
        if (size == 0)
            break;
        std::string data = cut.take(chunk.data);
        if (data.size() < chunk.data.size())
            return {OUTCOME_RETRY, e.records};
        body += data;
        if (cut.take(BLANK).empty())
            break;
    }
    Expect r = result_of(body);
    e.records.insert(e.records.end(), r.records.begin(), r.records.end());
    e.outcome = r.outcome;
    return e;
}

std::string chunked_response()
{
    std::string r = std::string(STATUS) + "Transfer-Encoding: chunked\r\n" + BLANK;
    for (const Chunk &chunk : CHUNKS)
        r += chunk.size_line + chunk.data + (chunk.data.empty() ? "" : BLANK);
    return r + BLANK;
}

struct Matrix {
    const char *name;
    std::string response;
    Expect (*expect)(size_t k, const char *end);
    bool reset;
};

void PrintTo(const Matrix &m, std::ostream *os) { *os << m.name; }

const std::string UNTIL_CLOSE =
    std::string(STATUS) + "Content-Type: text/plain\r\n" + BLANK + ALPHA + BETA;
const std::string COUNTED = std::string(STATUS) + "Content-Length: 17\r\n" + BLANK + ALPHA + BETA;
const std::string CHUNKED = chunked_response();

const Matrix matrices[] = {
    {"until_close_closed", UNTIL_CLOSE, until_close_cut, false},
    {"until_close_reset", UNTIL_CLOSE, until_close_cut, true},
    {"counted_closed", COUNTED, counted_cut, false},
    {"counted_reset", COUNTED, counted_cut, true},
    {"chunked_closed", CHUNKED, chunked_cut, false},
    {"chunked_reset", CHUNKED, chunked_cut, true},
};

// ---- the fixture ----------------------------------------------------------

// Ends a transaction that hangs: after the given time the call blocked on
// the connection is cancelled, as the watchdog would, and the hang noted.
class HangGuard {
  public:
    explicit HangGuard(int seconds)
        : thread_([this, seconds] {
              std::unique_lock<std::mutex> hold(lock_);
              if (!woken_.wait_for(hold, std::chrono::seconds(seconds), [this] { return done_; })) {
                  hung_ = true;
                  plat::so_cancel(sock.load());
              }
          })
    {
    }
    ~HangGuard() { finish(); }

    // True when the transaction had to be cancelled.
    bool finish()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        woken_.notify_one();
        if (thread_.joinable())
            thread_.join();
        return hung_;
    }

  private:
    std::mutex lock_;
    std::condition_variable woken_;
    bool done_ = false;
    bool hung_ = false;
    std::thread thread_;
};

// The real Monitor Thread, as the agent starts and stops it.
class Monitor {
  public:
    Monitor()
    {
        running.store(1);
        tid_ = plat::_beginthread(monitor_thread, nullptr, 32678, nullptr);
        EXPECT_NE(tid_, -1);
    }
    ~Monitor() { stop(); }
    void stop()
    {
        if (tid_ == -1)
            return;
        running.store(0);
        EXPECT_EQ(plat::DosWaitThread(&tid_, plat::DCWW_WAIT), 0u);
        tid_ = -1;
    }

  private:
    int tid_ = -1;
};

struct Exchange {
    int outcome;
    int sock_after;
    bool hung;
    std::string request;
    std::vector<std::string> records; // of the response
    int socket_number;                // as the connection records name it
};

class Faults : public testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(plat::sock_init(), 0); }

    void SetUp() override
    {
        set_account(PASSWORD);
        settings.period = 1;
        running.store(1);
        ASSERT_LT(build_request_path(settings, target_), 256);
        open_test_log(2);
        capture_console();
    }

    // Whatever the case, the password showed nowhere.
    void TearDown() override
    {
        if (sock.load() != -1)
            close_connection();
        std::fflush(stdout);
        std::string console = console_text();
        std::string log = log_text();
        log_close();
        std::string dumped = dump_bytes(log);
        for (const char *form : {PASSWORD, PASSWORD_ENCODED}) {
            EXPECT_EQ(log.find(form), std::string::npos) << form << " in the log";
            EXPECT_EQ(dumped.find(form), std::string::npos) << form << " in a dump";
            EXPECT_EQ(console.find(form), std::string::npos) << form << " on the console";
        }
        EXPECT_NE(log.find("password=********"), std::string::npos);
    }

    Exchange run(Script script, int bound_secs = 10)
    {
        Exchange e;
        size_t from = log_text().size();
        Peer peer(std::move(script));
        HangGuard guard(bound_secs);
        e.outcome = transact(UPDATE_HOST, target_);
        e.hung = guard.finish();
        e.sock_after = sock.load();
        // A connection left open would keep a holding peer waiting.
        if (e.sock_after != -1)
            close_connection();
        peer.join();
        EXPECT_TRUE(peer.served());
        EXPECT_FALSE(e.hung) << "the exchange hung and was cancelled";
        e.request = peer.request();
        EXPECT_NE(e.request.find(std::string("password=") + PASSWORD_ENCODED), std::string::npos)
            << e.request;
        std::vector<std::string> records = records_of(log_text().substr(from));
        e.socket_number = -1;
        for (const std::string &r : records)
            if (std::sscanf(r.c_str(), "Socket number %d allocated.", &e.socket_number) == 1)
                break;
        e.records = response_records(records);
        return e;
    }

    char target_[256];
};

// ---- a response cut off at every byte -------------------------------------

class CutAtEveryByte : public Faults, public testing::WithParamInterface<Matrix> {};

TEST_P(CutAtEveryByte, OutcomeRecordsAndNothingLeftOpen)
{
    const Matrix &m = GetParam();
    int fds_before = open_descriptors();
    long cases = 0;
    for (size_t k = 0; k <= m.response.size(); k++) {
        SCOPED_TRACE("the server sent " + std::to_string(k) + " of " +
                     std::to_string(m.response.size()) + " bytes");
        Expect want = said_something(m.expect(k, m.reset ? RESET : ZERO));
        Exchange e = run({standin::send(m.response.substr(0, k)),
                          m.reset ? standin::reset() : standin::close()});
        EXPECT_EQ(e.outcome, want.outcome);
        EXPECT_EQ(e.records, want.records);
        EXPECT_EQ(e.sock_after, -1);
        cases++;
    }
    EXPECT_EQ(open_descriptors(), fds_before);
    add_figure("fault-matrix.txt", "fault matrix", "cases", cases);
}

INSTANTIATE_TEST_SUITE_P(Responses, CutAtEveryByte, testing::ValuesIn(matrices),
                         [](const testing::TestParamInfo<Matrix> &info) {
                             return std::string(info.param.name);
                         });

// The derivation above, checked by hand at the cuts that tell the framings
// apart: where the end record falls, and what an interpreted part gives.
TEST(CutExpectations, AtTheTellingOffsets)
{
    const size_t head = std::string(STATUS).size();
    Expect none = until_close_cut(0, ZERO);
    EXPECT_EQ(none.outcome, OUTCOME_RETRY);
    EXPECT_EQ(none.records, std::vector<std::string>{ZERO});

    // Inside the status line the end comes first; after it, the line first.
    EXPECT_EQ(counted_cut(3, ZERO).records, (std::vector<std::string>{ZERO, "SRSP> HTT"}));
    EXPECT_EQ(counted_cut(head, ZERO).records,
              (std::vector<std::string>{"SRSP> HTTP/1.1 200 OK", ZERO}));

    Expect whole = counted_cut(COUNTED.size(), ZERO);
    EXPECT_EQ(whole.outcome, OUTCOME_THROTTLED);
    EXPECT_EQ(whole.records.back(), THROTTLED);
    Expect one_line = counted_cut(COUNTED.size() - 8, RESET);
    EXPECT_EQ(one_line.outcome, OUTCOME_OK);
    EXPECT_EQ(one_line.records.back(), RESET);
    Expect cut_line = until_close_cut(UNTIL_CLOSE.size() - 4, ZERO);
    EXPECT_EQ(cut_line.outcome, OUTCOME_RETRY);
    EXPECT_EQ(std::vector<std::string>(cut_line.records.end() - 3, cut_line.records.end()),
              (std::vector<std::string>{ZERO, "SBDY> beta", no_result("beta")}));

    // Between the chunks the body so far is interpreted; inside one, not.
    size_t first_chunk = CHUNKED.find("alpha:") + 6;
    Expect between = chunked_cut(first_chunk + 2, ZERO);
    EXPECT_EQ(between.outcome, OUTCOME_RETRY);
    EXPECT_EQ(between.records.back(), no_result("alpha"));
    Expect inside = chunked_cut(first_chunk - 1, ZERO);
    EXPECT_EQ(inside.outcome, OUTCOME_RETRY);
    EXPECT_EQ(inside.records.back(), ZERO);
    Expect last_size_cut = chunked_cut(CHUNKED.size() - 4, ZERO);
    EXPECT_EQ(last_size_cut.outcome, OUTCOME_OK);
    EXPECT_EQ(last_size_cut.records.back(), UPDATED);
    EXPECT_EQ(chunked_cut(CHUNKED.size() - 2, ZERO).records,
              chunked_cut(CHUNKED.size(), ZERO).records);
}

// ---- the watchdog: stalls and a slow drip ----------------------------------

std::string countdown(int n, int s)
{
    return std::to_string(n) + " seconds remaining for socket " + std::to_string(s) + ".";
}

bool is_countdown(const std::string &record, int *n)
{
    int s;
    return std::sscanf(record.c_str(), "%d seconds remaining for socket %d.", n, &s) == 2;
}

// After the record at marker: the countdown of the blocked read from 29 to
// 0, then the time-out and the failed read, written by two threads in
// either order. Countdown records of an earlier, quick call may come first.
void expect_watchdog_ended(const std::vector<std::string> &records, const std::string &marker,
                           int s)
{
    auto at = std::find(records.begin(), records.end(), marker);
    ASSERT_NE(at, records.end()) << "no \"" << marker << "\"";
    std::vector<std::string> after(at + 1, records.end());
    ASSERT_GE(after.size(), 32u);
    std::vector<std::string> tail(after.end() - 32, after.end());
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(tail[static_cast<size_t>(i)], countdown(29 - i, s));
    std::vector<std::string> errors = {tail[30], tail[31]};
    std::vector<std::string> want = {
        "*** ERROR - Timed out operation on socket " + std::to_string(s) + ".",
        "*** ERROR 10004 in sogetc() reading socket " + std::to_string(s) + ".",
    };
    std::sort(errors.begin(), errors.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(errors, want);
    int n;
    for (size_t i = 0; i + 32 < after.size(); i++)
        EXPECT_TRUE(is_countdown(after[i], &n)) << after[i];
}

// The server sends its head and then nothing while it keeps the connection:
// only the watchdog ends the read of the body, and without a body line the
// exchange brought no result.
TEST_F(Faults, StallAfterTheHeadersEndsByTheWatchdog)
{
    Monitor monitor;
    Exchange e = run({standin::send(std::string(STATUS) + "Content-Length: 17\r\n" + BLANK),
                      standin::hold(60000)},
                     60);
    monitor.stop();

    EXPECT_EQ(e.outcome, OUTCOME_RETRY);
    EXPECT_EQ(e.sock_after, -1);
    expect_watchdog_ended(e.records, "SHDR> ", e.socket_number);
    add_figure("fault-matrix.txt", "fault matrix", "cases", 1);
}

// A stall inside a chunk's data: the body is given up uninterpreted.
TEST_F(Faults, StallInsideAChunkEndsByTheWatchdog)
{
    Monitor monitor;
    Exchange e = run({standin::send(std::string(STATUS) + "Transfer-Encoding: chunked\r\n" +
                                    BLANK + "9\r\nalp"),
                      standin::hold(60000)},
                     60);
    monitor.stop();

    EXPECT_EQ(e.outcome, OUTCOME_RETRY);
    EXPECT_EQ(e.sock_after, -1);
    expect_watchdog_ended(e.records, "Chunk Size = 9.", e.socket_number);
    for (const std::string &r : e.records)
        EXPECT_EQ(r.find("No result code"), std::string::npos) << r;
    add_figure("fault-matrix.txt", "fault matrix", "cases", 1);
}

// One byte a second: every read gets its byte long before the watchdog
// runs out, so the exchange completes as if the response had come at once.
TEST_F(Faults, DripOfOneByteASecondCompletes)
{
    Monitor monitor;
    Exchange e = run({standin::drip("HTTP/1.0 200 OK\r\n\r\nalpha:1\r\n", 1000), standin::close()},
                     60);
    monitor.stop();

    EXPECT_EQ(e.outcome, OUTCOME_OK);
    std::vector<std::string> traffic;
    int ticks = 0;
    for (const std::string &r : e.records) {
        int n;
        if (is_countdown(r, &n)) {
            EXPECT_GE(n, 25) << r;
            ticks++;
        } else {
            traffic.push_back(r);
        }
    }
    EXPECT_EQ(traffic, (std::vector<std::string>{"SRSP> HTTP/1.0 200 OK", "SHDR> ",
                                                 "SBDY> alpha:1", UPDATED, ZERO}));
    // The reads did wait: the monitor saw them armed.
    EXPECT_GT(ticks, 0);
    add_figure("fault-matrix.txt", "fault matrix", "cases", 1);
}

// ---- replies without end --------------------------------------------------

const char TOO_LONG[] = "*** ERROR - Reply from the update server longer than 65536 bytes.";
const char TOO_SLOW[] = "*** ERROR - No complete reply from the update server within 120 seconds.";

struct Hostile {
    const char *name;
    Script script;
    unsigned limit_secs; // the bound on the whole exchange
    std::vector<std::string> last; // the exchange's last records, in any order
};

void PrintTo(const Hostile &h, std::ostream *os) { *os << h.name; }

const Hostile hostiles[] = {
    {"endless_body_lines",
     {standin::send("HTTP/1.0 200 OK\r\n\r\n"), standin::repeat("alpha:1\r\n", 100000)},
     120,
     {UPDATED, TOO_LONG}},
    {"endless_header_lines",
     {standin::send(STATUS), standin::repeat("X-Filler: aaaaaaaaaaaaaaaaaaaa\r\n", 100000)},
     120,
     {"SHDR> X-Filler: aaaaaaaaaaaaaaaaaaaa", TOO_LONG}},
    {"huge_chunk",
     {standin::send(std::string(STATUS) + "Transfer-Encoding: chunked\r\n\r\n7FFFFFF0\r\n"),
      standin::repeat("alpha:1\r\n", 100000)},
     120,
     {"Chunk Size = 2147483632.", TOO_LONG}},
    // Each byte comes long before the read's own 30 seconds run out; only
    // the bound on the whole exchange ends it.
    {"drip",
     {standin::drip("HTTP/1.0 200 OK\r\n\r\nalpha:1\r\n", 250), standin::close()},
     2,
     {TOO_SLOW, "*** ERROR 10004 in sogetc() reading socket %d."}},
};

class Hostiles : public Faults, public testing::WithParamInterface<Hostile> {};

TEST_P(Hostiles, EndWithTheirRecordClosedAndRetry)
{
    const Hostile &h = GetParam();
    int fds_before = open_descriptors();
    set_exchange_limit(h.limit_secs);
    Exchange e;
    {
        Monitor monitor;
        e = run(h.script);
    }
    set_exchange_limit(120);

    EXPECT_EQ(e.outcome, OUTCOME_RETRY);
    EXPECT_EQ(e.sock_after, -1);
    EXPECT_EQ(open_descriptors(), fds_before);
    std::vector<std::string> records;
    int n;
    for (const std::string &r : e.records)
        if (!is_countdown(r, &n))
            records.push_back(r);
    std::vector<std::string> want;
    for (const std::string &w : h.last) {
        char text[256];
        std::snprintf(text, sizeof text, w.c_str(), e.socket_number);
        want.push_back(text);
    }
    ASSERT_GE(records.size(), want.size());
    std::vector<std::string> last(records.end() - static_cast<long>(want.size()), records.end());
    if (h.limit_secs < 120) {
        std::sort(last.begin(), last.end());
        std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(last, want);
    add_figure("fault-matrix.txt", "fault matrix", "cases", 1);
}

INSTANTIATE_TEST_SUITE_P(Responses, Hostiles, testing::ValuesIn(hostiles),
                         [](const testing::TestParamInfo<Hostile> &info) {
                             return std::string(info.param.name);
                         });

// ---- over-long lines, NUL and 0xFF bytes ----------------------------------

enum class End { Close, Hold };

struct Odd {
    const char *name;
    std::string response;
    End end;
    int outcome;
    std::vector<std::string> records;
};

void PrintTo(const Odd &o, std::ostream *os) { *os << o.name; }

const std::string X55(55, 'x');
// A line is cut after 2047 bytes; the byte after the cut begins the next
// line. These lines fill the 2047 bytes exactly with what comes before the
// interesting part.
const std::string STATUS_2047 = "HTTP/1.0 200 OK" + std::string(2047 - 15, 'x');
const std::string STATUS_2047_CR = "HTTP/1.0 200 OK" + std::string(2046 - 15, 'x') + "\r";
const std::string PAD_2047 = "X-Pad: " + std::string(2047 - 7 - 2, 'y') + "\r\n";
const std::string PAD_2048 = "X-Pad: " + std::string(2048 - 7 - 2, 'y') + "\r\n";
const std::string LENGTH_2047 = "Content-Length: " + std::string(2047 - 16, '0');
std::string gzips(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "gzip, ";
    return s;
}
const std::string TE_2047 = "Transfer-Encoding: " + gzips(338); // 19 + 2028
const std::string TE_300 = "Transfer-Encoding: " + gzips(50) + "chunked\r\n";
const std::string ONE_CHUNK = "9\r\nalpha:1\r\n\r\n0\r\n\r\n";
// ONE_CHUNK read as lines until the close.
const std::vector<std::string> ONE_CHUNK_AS_LINES = {
    "SBDY> 9", no_result("9"), "SBDY> alpha:1", UPDATED, "SBDY> ", "SBDY> 0", no_result("0"),
    "SBDY> ", ZERO};
const std::string REDIRECT_9 = "*** WARNING - Host name \"Content-Length\" is configured as a web "
                               "redirect; no update performed.";
const std::string REDIRECT_ADVICE =
    "*** WARNING - Please change the host name or its redirect status then restart the program.";

// The bytes of a literal, NUL bytes inside it included.
template <size_t N> std::string raw(const char (&text)[N])
{
    return std::string(text, N - 1);
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Odd odds[] = {
    // Over-long lines.
    {"status_line_rest_reads_as_a_header",
     STATUS_2047 + "Content-Length: 0\r\n\r\nalpha:1\r\n",
     End::Hold,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.0 200 OK" + X55, "SHDR> Content-Length: 0", "SHDR> ", NO_RESULT}},
    // The line feed after a full buffer is an empty line of its own: it ends
    // the header block, and the headers after it are read as the body.
    {"status_line_lf_after_the_cut_ends_the_headers",
     STATUS_2047_CR + "\nContent-Type: text/plain\r\n\r\nalpha:1\r\n",
     End::Close,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.0 200 OK" + X55, "SHDR> ", "SBDY> Content-Type: text/plain",
      no_result("Content-Type"), "SBDY> ", "SBDY> alpha:1", UPDATED, ZERO}},
    {"header_of_2047_bytes_fits",
     std::string(STATUS) + PAD_2047 + "Content-Length: 9\r\n\r\nalpha:1\r\n",
     End::Hold,
     OUTCOME_OK,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> " + PAD_2047.substr(0, 70), "SHDR> Content-Length: 9",
      "SHDR> ", "SBDY> alpha:1", UPDATED}},
    {"header_of_2048_bytes_ends_the_headers_early",
     std::string(STATUS) + PAD_2048 + "Content-Length: 9\r\n\r\nalpha:1\r\n",
     End::Close,
     OUTCOME_FATAL,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> " + PAD_2048.substr(0, 70), "SHDR> ",
      "SBDY> Content-Length: 9", REDIRECT_9, REDIRECT_ADVICE, "SBDY> ", "SBDY> alpha:1", UPDATED,
      ZERO}},
    // The count's last digit falls past the cut: the header reads 0.
    {"content_length_value_past_the_cut",
     std::string(STATUS) + LENGTH_2047 + "9\r\n\r\nalpha:1\r\n",
     End::Hold,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> " + LENGTH_2047.substr(0, 70), "SHDR> 9", "SHDR> ",
      NO_RESULT}},
    {"transfer_encoding_chunked_past_the_cut",
     std::string(STATUS) + TE_2047 + "chunked\r\n\r\n" + ONE_CHUNK,
     End::Close,
     OUTCOME_RETRY,
     plus({"SRSP> HTTP/1.1 200 OK", "SHDR> " + TE_2047.substr(0, 70), "SHDR> chunked", "SHDR> "},
          ONE_CHUNK_AS_LINES)},
    // Only the first 255 bytes of the value are looked at.
    {"transfer_encoding_chunked_past_255_bytes",
     std::string(STATUS) + TE_300 + "\r\n" + ONE_CHUNK,
     End::Close,
     OUTCOME_RETRY,
     plus({"SRSP> HTTP/1.1 200 OK", "SHDR> " + TE_300.substr(0, 70), "SHDR> "},
          ONE_CHUNK_AS_LINES)},
    {"body_result_split_by_the_cut",
     "HTTP/1.0 200 OK\r\n\r\nalpha:" + std::string(2047 - 6, ' ') + "1\r\n",
     End::Close,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.0 200 OK", "SHDR> ", "SBDY> alpha:" + std::string(64, ' '), no_result("alpha"),
      "SBDY> 1", no_result("1"), ZERO}},
    {"body_lf_after_the_cut_is_an_empty_line",
     "HTTP/1.0 200 OK\r\n\r\nalpha:1" + std::string(2046 - 7, ' ') + "\r\n",
     End::Close,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.0 200 OK", "SHDR> ", "SBDY> alpha:1" + std::string(63, ' '), UPDATED,
      "SBDY> ", ZERO}},

    // NUL bytes: a line is text up to its first NUL.
    {"status_line_with_nul",
     raw("HTTP/1.0 200\0 OK\r\n\r\nalpha:1\r\n"),
     End::Close,
     OUTCOME_OK,
     {"SRSP> HTTP/1.0 200", "SHDR> ", "SBDY> alpha:1", UPDATED, ZERO}},
    {"content_length_value_ends_at_nul",
     std::string(STATUS) + raw("Content-Length: 1\0" "7\r\n") + BLANK + ALPHA + BETA,
     End::Hold,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Content-Length: 1", "SHDR> ", "SBDY> a", no_result("a")}},
    {"header_beginning_with_nul_ends_the_headers",
     std::string(STATUS) + raw("\0X-Note: y\r\n") + BLANK + ALPHA,
     End::Close,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> ", "SBDY> ", "SBDY> alpha:1", UPDATED, ZERO}},
    // The value is empty up to the NUL: not chunked, and the header block
    // ends there.
    {"transfer_encoding_value_beginning_with_nul",
     std::string(STATUS) + raw("Transfer-Encoding: \0chunked\r\n") + BLANK + ONE_CHUNK,
     End::Close,
     OUTCOME_RETRY,
     plus({"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: ", "SBDY> "}, ONE_CHUNK_AS_LINES)},
    {"body_line_with_nul",
     "HTTP/1.0 200 OK\r\n\r\n" + raw("al\0pha:1\r\n"),
     End::Close,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.0 200 OK", "SHDR> ", "SBDY> al", no_result("al"), ZERO}},
    {"chunk_data_beginning_with_nul",
     std::string(STATUS) + "Transfer-Encoding: chunked\r\n\r\n" +
         raw("a\r\n\0alpha:1\r\n\r\n0\r\n\r\n"),
     End::Hold,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 10.",
      "Chunk Size = 0.", NO_RESULT}},

    // 0xFF bytes: neither white space nor the end of the stream.
    {"status_line_ff_before_the_number",
     "\xFF-2\r\n\r\nalpha:1\r\n",
     End::Close,
     OUTCOME_OK,
     {"SRSP> \xFF-2", "SHDR> ", "SBDY> alpha:1", UPDATED, ZERO}},
    {"transfer_encoding_value_with_ff",
     std::string(STATUS) + "Transfer-Encoding: \xFF" "chunked\r\n\r\n" + ONE_CHUNK,
     End::Hold,
     OUTCOME_OK,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: \xFF" "chunked", "SHDR> ",
      "Chunk Size = 9.", "Chunk Size = 0.", UPDATED}},
    {"body_lines_with_ff",
     "HTTP/1.0 200 OK\r\n\r\n\xFF" "alpha:1\r\nbe\xFFta:5\r\n",
     End::Close,
     OUTCOME_THROTTLED,
     {"SRSP> HTTP/1.0 200 OK", "SHDR> ", "SBDY> \xFF" "alpha:1", UPDATED, "SBDY> be\xFFta:5",
      THROTTLED, ZERO}},
    {"chunk_data_with_ff",
     std::string(STATUS) + "Transfer-Encoding: chunked\r\n\r\nb\r\n\xFF\xFF" "alpha:1\r\n\r\n0\r\n\r\n",
     End::Hold,
     OUTCOME_OK,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 11.",
      "Chunk Size = 0.", UPDATED}},
    // No size can be read after 0xFF: the body ends as after a size of 0.
    {"chunk_size_line_beginning_with_ff",
     std::string(STATUS) + "Transfer-Encoding: chunked\r\n\r\n\xFF" + ONE_CHUNK,
     End::Hold,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 0.",
      NO_RESULT}},
};

class OddBytes : public Faults, public testing::WithParamInterface<Odd> {};

TEST_P(OddBytes, OutcomeAndRecords)
{
    const Odd &o = GetParam();
    int fds_before = open_descriptors();
    // A holding server never closes: the records show that the agent ended
    // the exchange itself, since a wait for the close would end in a
    // "Zero bytes" record after the hold.
    Exchange e = run({standin::send(o.response),
                      o.end == End::Hold ? standin::hold(5000) : standin::close()});

    EXPECT_EQ(e.outcome, o.outcome);
    EXPECT_EQ(e.records, o.records);
    EXPECT_EQ(e.sock_after, -1);
    EXPECT_EQ(open_descriptors(), fds_before);
    add_figure("fault-matrix.txt", "fault matrix", "cases", 1);
}

INSTANTIATE_TEST_SUITE_P(Responses, OddBytes, testing::ValuesIn(odds),
                         [](const testing::TestParamInfo<Odd> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
