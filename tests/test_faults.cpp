// Tests: one HTTP exchange against a server that misbehaves: a response cut
// off by a close or a reset at every byte, stalls that only the watchdog
// ends, a slow drip, over-long lines, NUL and 0xFF bytes.
// Every case runs at VERBOSE 2 with a password that holds a space and "&",
// which must reach the server encoded and never show in the log or on the
// console.
#include "agent_state.h"
#include "console_capture.h"
#include "descriptors.h"
#include "figures.h"
#include "guard.h"
#include "log_reader.h"
#include "monitor.h"
#include "peers.h"
#include "records.h"
#include "test_limits.h"

#include "agent/agent.h"
#include "log/log.h"
#include "net/net.h"
#include "net/watchdog.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "settings/settings.h"
#include "velka_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

using standin::Script;

namespace {

const char PASSWORD[] = "pa ss&wd";
const char PASSWORD_ENCODED[] = "pa%20ss%26wd";

// How the records of a refused status and of a text without a code begin.
const char REFUSED[] = "*** ERROR - Update server answered \"";
const char NO_CODE[] = "*** ERROR - No result code from Velka for host \"";

// ---- three responses, and what a cut of each of them may give -------------

const char STATUS[] = "HTTP/1.1 200 OK\r\n";
const char BLANK[] = "\r\n";
const char ALPHA[] = "alpha:1\r\n";
const char BETA[] = "beta:5\r\n";

// The same two results in each framing: "alpha:1" (updated), then "beta:5"
// (throttled). The chunked body comes in two chunks, the first with an
// extension, and splits the first result between them.
const std::string UNTIL_CLOSE =
    std::string(STATUS) + "Content-Type: text/plain\r\n" + BLANK + ALPHA + BETA;
const std::string COUNTED = std::string(STATUS) + "Content-Length: 17\r\n" + BLANK + ALPHA + BETA;
const std::string CHUNKED = std::string(STATUS) + "Transfer-Encoding: chunked\r\n" + BLANK +
                            "6;ext\r\n" "alpha:" "\r\n" "b\r\n" "1\r\nbeta:5\r\n" "\r\n" "0\r\n" +
                            BLANK;

// The offset just past the first text in a response.
size_t past(const std::string &response, const std::string &text)
{
    size_t at = response.find(text);
    return at == std::string::npos ? std::string::npos : at + text.size();
}

// The bytes of a response up to and including the first text in it.
std::string through(const std::string &response, const std::string &text)
{
    return response.substr(0, past(response, text));
}

// The record an exchange ends with.
enum class Last {
    End,       // the close or reset of the stream
    NoResult,  // "No result from the update server"
    Refused,   // "Update server answered ..."
    NoCode,    // "No result code from Velka for host ..."
    Updated,
    Throttled,
    CutOff,    // "Reply from the update server cut off after ..." with the span's numbers
    CutLine,   // the body record of the line the end cut, not interpreted
};

// What the body records may hold.
enum class Body {
    Unread,        // nothing is read as the body: no body line, no chunk
    Uninterpreted, // chunks, but no record of a result
    Read,
};

// What every cut k with from <= k < to gives.
struct Span {
    size_t from, to;
    int outcome;
    Last last;
    Body body;
    // The agent read up to the cut, so the end of the stream is logged,
    // once; a body complete by its framing is not read past.
    bool end_logged;
    // For Last::CutOff: the Content-Length the record names; it counts the
    // body bytes from the end of the head.
    int length = 0;
};

// The head is the same in every framing. Before "HTTP/" the line is no
// HTTP status line and reads as the number 0; from there to its whole
// "200" it is an HTTP status without a 2xx code; after that the head may be
// cut anywhere: no body follows in any of these.
std::vector<Span> head_spans(const std::string &r)
{
    size_t name = past(r, "HTTP/");
    size_t code = past(r, "HTTP/1.1 200");
    size_t head = past(r, "\r\n\r\n");
    return {{0, name, OUTCOME_RETRY, Last::NoResult, Body::Unread, true},
            {name, code, OUTCOME_RETRY, Last::Refused, Body::Unread, true},
            {code, head, OUTCOME_RETRY, Last::NoResult, Body::Unread, true}};
}

// A body of lines read up to the server's close. A line cut short is
// handed out after the end of the stream is logged. After a close each
// line is interpreted: the lowest outcome wins, so a second line cut before
// its code turns the update into a retry. A reset may have cut the line
// anywhere: it is not interpreted, and the exchange is retried.
std::vector<Span> until_close_spans(bool reset)
{
    const std::string &r = UNTIL_CLOSE;
    std::vector<Span> spans = head_spans(r);
    size_t head = past(r, "\r\n\r\n");
    size_t alpha = past(r, "alpha:1");
    size_t second = past(r, ALPHA);
    size_t beta = past(r, "beta:5");
    size_t end = r.size();
    spans.push_back({head, head + 1, OUTCOME_RETRY, Last::NoResult, Body::Read, true});
    if (reset)
        spans.insert(spans.end(),
                     {{head + 1, second, OUTCOME_RETRY, Last::NoResult, Body::Uninterpreted, true},
                      {second, second + 1, OUTCOME_OK, Last::End, Body::Read, true},
                      {second + 1, end, OUTCOME_RETRY, Last::CutLine, Body::Read, true}});
    else
        spans.insert(spans.end(),
                     {{head + 1, alpha, OUTCOME_RETRY, Last::NoCode, Body::Read, true},
                      {alpha, second, OUTCOME_OK, Last::Updated, Body::Read, true},
                      {second, second + 1, OUTCOME_OK, Last::End, Body::Read, true},
                      {second + 1, beta, OUTCOME_RETRY, Last::NoCode, Body::Read, true},
                      {beta, end, OUTCOME_THROTTLED, Last::Throttled, Body::Read, true}});
    spans.push_back({end, end + 1, OUTCOME_THROTTLED, Last::End, Body::Read, true});
    return spans;
}

std::vector<Span> until_close_closed_spans() { return until_close_spans(false); }
std::vector<Span> until_close_reset_spans() { return until_close_spans(true); }

// A counted body that the end of the stream, close or reset alike, cuts
// before its count: the line it cut is not interpreted, the record names
// the body bytes read and the count, and the whole lines before the cut
// stand beside a retry. From the count's first digit the framing is
// counted, whether or not the head ends. The whole body is read to its
// count and no further.
std::vector<Span> counted_spans()
{
    const std::string &r = COUNTED;
    std::vector<Span> spans = head_spans(r);
    size_t count_begins = past(r, "Length: 1");
    size_t count_ends = past(r, "Length: 17");
    size_t head = past(r, "\r\n\r\n");
    size_t second = past(r, ALPHA);
    size_t end = r.size();
    // The head's last span ends inside the head.
    spans.back().to = count_begins;
    spans.insert(spans.end(),
                 {{count_begins, count_ends, OUTCOME_RETRY, Last::CutOff, Body::Unread, true, 1},
                  {count_ends, head + 1, OUTCOME_RETRY, Last::CutOff, Body::Unread, true, 17},
                  {head + 1, second, OUTCOME_RETRY, Last::CutOff, Body::Uninterpreted, true, 17},
                  {second, end, OUTCOME_RETRY, Last::CutOff, Body::Read, true, 17},
                  {end, end + 1, OUTCOME_THROTTLED, Last::Throttled, Body::Read, false}});
    return spans;
}

// A chunked body is interpreted once, when its last chunk's size line has
// come whole: a cut anywhere before that, inside a chunk, inside a size
// line or between two chunks, leaves it uninterpreted, although the first
// result stands whole with the second chunk. Of a whole body only the
// first result counts. Nothing is read after the last chunk's size line.
std::vector<Span> chunked_spans()
{
    const std::string &r = CHUNKED;
    std::vector<Span> spans = head_spans(r);
    size_t head = past(r, "\r\n\r\n");
    size_t last_size = past(r, "\r\n0\r\n");
    size_t end = r.size();
    spans.insert(spans.end(),
                 {{head, last_size, OUTCOME_RETRY, Last::NoResult, Body::Uninterpreted, true},
                  {last_size, end + 1, OUTCOME_OK, Last::Updated, Body::Read, false}});
    return spans;
}

struct Matrix {
    const char *name;
    const std::string *response;
    std::vector<Span> (*spans)();
    bool reset;
};

void PrintTo(const Matrix &m, std::ostream *os) { *os << m.name; }

const Matrix matrices[] = {
    {"until_close_closed", &UNTIL_CLOSE, until_close_closed_spans, false},
    {"until_close_reset", &UNTIL_CLOSE, until_close_reset_spans, true},
    {"counted_closed", &COUNTED, counted_spans, false},
    {"counted_reset", &COUNTED, counted_spans, true},
    {"chunked_closed", &CHUNKED, chunked_spans, false},
    {"chunked_reset", &CHUNKED, chunked_spans, true},
};

// ---- the fixture ----------------------------------------------------------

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
        ASSERT_LT(build_request_path(settings, target_), TARGET_SIZE);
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
        TimeGuard guard(bound_secs * 1000, cancel_connection_call,
                        "the exchange hung and was cancelled");
        e.outcome = transact(UPDATE_HOST, target_);
        e.hung = guard.finish();
        e.sock_after = sock.load();
        // A connection left open would keep a holding peer waiting.
        if (e.sock_after != -1)
            close_connection();
        peer.join();
        EXPECT_TRUE(peer.served());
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

    char target_[TARGET_SIZE];
};

// ---- a response cut off at every byte -------------------------------------

// True when text begins with prefix.
bool begins(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// True when the record tells of a result, or of a text without a result code.
bool is_result_record(const std::string &r)
{
    return r == UPDATED || r == THROTTLED || begins(r, NO_CODE);
}

void expect_last(const std::vector<std::string> &records, Last last, const char *end,
                 const std::string &cut)
{
    ASSERT_FALSE(records.empty());
    const std::string &r = records.back();
    switch (last) {
    case Last::End:
        EXPECT_EQ(r, end);
        break;
    case Last::NoResult:
        EXPECT_EQ(r, NO_RESULT_FROM_SERVER);
        break;
    case Last::Refused:
        EXPECT_TRUE(begins(r, REFUSED)) << r;
        break;
    case Last::NoCode:
        EXPECT_TRUE(begins(r, NO_CODE)) << r;
        break;
    case Last::Updated:
        EXPECT_EQ(r, UPDATED);
        break;
    case Last::Throttled:
        EXPECT_EQ(r, THROTTLED);
        break;
    case Last::CutOff:
        EXPECT_EQ(r, cut);
        break;
    case Last::CutLine:
        EXPECT_TRUE(begins(r, "SBDY> ")) << r;
        break;
    }
}

class CutAtEveryByte : public Faults, public testing::WithParamInterface<Matrix> {};

// At every cut: the outcome the bytes so far allow, the record the exchange
// must end with, the stream's end logged as it came (and only when the
// agent read up to it), nothing read as a body before the head ended, no
// result taken from a chunk cut short, and the connection closed.
TEST_P(CutAtEveryByte, OutcomeLastRecordAndNothingLeftOpen)
{
    const Matrix &m = GetParam();
    const std::string &response = *m.response;
    const std::vector<Span> spans = m.spans();
    const char *end = m.reset ? RESET : ZERO;
    const char *other_end = m.reset ? ZERO : RESET;
    // The spans follow each other from the first cut to the whole response.
    ASSERT_FALSE(spans.empty());
    for (size_t i = 0; i < spans.size(); i++)
        ASSERT_EQ(spans[i].from, i == 0 ? 0 : spans[i - 1].to) << "span " << i;
    ASSERT_EQ(spans.back().to, response.size() + 1);
    int fds_before = open_descriptors();
    ASSERT_GE(fds_before, 0) << "/proc/self/fd could not be read";
    long cases = 0;
    for (size_t k = 0; k <= response.size(); k++) {
        SCOPED_TRACE("the server sent " + std::to_string(k) + " of " +
                     std::to_string(response.size()) + " bytes");
        auto span = std::find_if(spans.begin(), spans.end(),
                                 [k](const Span &s) { return s.from <= k && k < s.to; });
        ASSERT_NE(span, spans.end()) << "no span holds the cut";

        Exchange e = run({standin::send(response.substr(0, k)),
                          m.reset ? standin::reset() : standin::close()});
        EXPECT_EQ(e.outcome, span->outcome);
        EXPECT_EQ(e.sock_after, -1);
        size_t head = past(response, "\r\n\r\n");
        int read = k > head ? static_cast<int>(k - head) : 0;
        expect_last(e.records, span->last, end, cut_off(read, span->length));
        if (e.outcome == OUTCOME_OK) {
            EXPECT_TRUE(has_record(e.records, UPDATED));
        }
        if (e.outcome == OUTCOME_THROTTLED) {
            EXPECT_TRUE(has_record(e.records, THROTTLED));
        }
        EXPECT_EQ(std::count(e.records.begin(), e.records.end(), end), span->end_logged ? 1 : 0);
        EXPECT_FALSE(has_record(e.records, other_end));
        for (const std::string &r : e.records) {
            bool body = begins(r, "SBDY> ") || begins(r, "Chunk Size = ");
            EXPECT_FALSE(span->body == Body::Unread && body) << r;
            EXPECT_FALSE(span->body == Body::Uninterpreted && is_result_record(r)) << r;
        }
        cases++;
    }
    EXPECT_EQ(open_descriptors(), fds_before);
    add_figure("fault-matrix.txt", "fault matrix", "cases", cases);
}

INSTANTIATE_TEST_SUITE_P(Responses, CutAtEveryByte, testing::ValuesIn(matrices),
                         [](const testing::TestParamInfo<Matrix> &info) {
                             return std::string(info.param.name);
                         });

// The records in full where a cut tells the framings apart, as the reader
// writes them: a line cut short is handed out after the end of the stream;
// a whole line is interpreted before the next read meets the end.
struct Telling {
    const char *name;
    std::string sent;
    bool reset;
    int outcome;
    std::vector<std::string> records;
};

void PrintTo(const Telling &t, std::ostream *os) { *os << t.name; }

const char SRSP[] = "SRSP> HTTP/1.1 200 OK";
const char TEXT_PLAIN[] = "SHDR> Content-Type: text/plain";
const char LENGTH_17[] = "SHDR> Content-Length: 17";
const char CHUNKED_TE[] = "SHDR> Transfer-Encoding: chunked";
const char HEAD_END[] = "SHDR> ";

const Telling tellings[] = {
    {"nothing", "", false, OUTCOME_RETRY, {ZERO, NO_RESULT_FROM_SERVER}},
    {"nothing_reset", "", true, OUTCOME_RETRY, {RESET, NO_RESULT_FROM_SERVER}},
    {"inside_the_http_name", through(COUNTED, "HTT"), false, OUTCOME_RETRY,
     {ZERO, "SRSP> HTT", NO_RESULT_FROM_SERVER}},
    {"inside_the_status_code", through(COUNTED, "HTTP/1.1 2"), false, OUTCOME_RETRY,
     {ZERO, "SRSP> HTTP/1.1 2", "*** ERROR - Update server answered \"HTTP/1.1 2\"."}},
    {"status_code_whole_line_not", through(COUNTED, "HTTP/1.1 200"), false, OUTCOME_RETRY,
     {ZERO, "SRSP> HTTP/1.1 200", NO_RESULT_FROM_SERVER}},
    {"status_line_ends", through(COUNTED, STATUS), true, OUTCOME_RETRY,
     {SRSP, RESET, NO_RESULT_FROM_SERVER}},
    {"inside_the_count", through(COUNTED, "Length: 1"), false, OUTCOME_RETRY,
     {SRSP, ZERO, "SHDR> Content-Length: 1", cut_off(0, 1)}},
    {"head_ends", through(UNTIL_CLOSE, "\r\n\r\n"), false, OUTCOME_RETRY,
     {SRSP, TEXT_PLAIN, HEAD_END, ZERO, NO_RESULT_FROM_SERVER}},
    {"counted_inside_the_first_line", through(COUNTED, "alpha:1"), false, OUTCOME_RETRY,
     {SRSP, LENGTH_17, HEAD_END, ZERO, "SBDY> alpha:1", cut_off(7, 17)}},
    {"counted_one_line_short", through(COUNTED, ALPHA), true, OUTCOME_RETRY,
     {SRSP, LENGTH_17, HEAD_END, "SBDY> alpha:1", UPDATED, RESET, cut_off(9, 17)}},
    // A whole line's fatal result stands, whatever the cut after it.
    {"counted_fatal_line_then_cut",
     through(std::string(STATUS) + "Content-Length: 17\r\n" + BLANK + "beta:2\r\n" + ALPHA, "alp"),
     false, OUTCOME_FATAL,
     {SRSP, LENGTH_17, HEAD_END, "SBDY> beta:2", "*** ERROR - Host name \"beta\" does not exist.",
      CORRECT, ZERO, "SBDY> alp", cut_off(11, 17)}},
    {"counted_whole", COUNTED, false, OUTCOME_THROTTLED,
     {SRSP, LENGTH_17, HEAD_END, "SBDY> alpha:1", UPDATED, "SBDY> beta:5", THROTTLED}},
    {"until_close_inside_the_last_line", through(UNTIL_CLOSE, "beta"), false, OUTCOME_RETRY,
     {SRSP, TEXT_PLAIN, HEAD_END, "SBDY> alpha:1", UPDATED, ZERO, "SBDY> beta",
      no_result_code("beta")}},
    // The same cut by a reset: not interpreted.
    {"until_close_reset_inside_the_last_line", through(UNTIL_CLOSE, "beta:5"), true,
     OUTCOME_RETRY,
     {SRSP, TEXT_PLAIN, HEAD_END, "SBDY> alpha:1", UPDATED, RESET, "SBDY> beta:5"}},
    {"until_close_whole", UNTIL_CLOSE, false, OUTCOME_THROTTLED,
     {SRSP, TEXT_PLAIN, HEAD_END, "SBDY> alpha:1", UPDATED, "SBDY> beta:5", THROTTLED, ZERO}},
    {"inside_the_first_size_line", through(CHUNKED, "6;e"), false, OUTCOME_RETRY,
     {SRSP, CHUNKED_TE, HEAD_END, ZERO, "Chunk Size = 6.", NO_RESULT_FROM_SERVER}},
    {"inside_the_first_chunk", through(CHUNKED, "alpha"), false, OUTCOME_RETRY,
     {SRSP, CHUNKED_TE, HEAD_END, "Chunk Size = 6.", ZERO, NO_RESULT_FROM_SERVER}},
    // A chunked body counts only once its last size line has come whole.
    {"between_the_chunks", through(CHUNKED, "alpha:\r\n"), false, OUTCOME_RETRY,
     {SRSP, CHUNKED_TE, HEAD_END, "Chunk Size = 6.", ZERO, NO_RESULT_FROM_SERVER}},
    {"inside_the_second_chunk", through(CHUNKED, "1\r\nbe"), true, OUTCOME_RETRY,
     {SRSP, CHUNKED_TE, HEAD_END, "Chunk Size = 6.", "Chunk Size = 11.", RESET,
      NO_RESULT_FROM_SERVER}},
    {"inside_the_last_size_line", through(CHUNKED, "\r\n0"), false, OUTCOME_RETRY,
     {SRSP, CHUNKED_TE, HEAD_END, "Chunk Size = 6.", "Chunk Size = 11.", ZERO, "Chunk Size = 0.",
      NO_RESULT_FROM_SERVER}},
    {"last_size_line_whole", through(CHUNKED, "\r\n0\r\n"), false, OUTCOME_OK,
     {SRSP, CHUNKED_TE, HEAD_END, "Chunk Size = 6.", "Chunk Size = 11.", "Chunk Size = 0.",
      UPDATED}},
    {"chunked_whole", CHUNKED, false, OUTCOME_OK,
     {SRSP, CHUNKED_TE, HEAD_END, "Chunk Size = 6.", "Chunk Size = 11.", "Chunk Size = 0.",
      UPDATED}},
};

class CutExpectations : public Faults, public testing::WithParamInterface<Telling> {};

TEST_P(CutExpectations, RecordsAtTheTellingOffsets)
{
    const Telling &t = GetParam();
    int fds_before = open_descriptors();
    ASSERT_GE(fds_before, 0) << "/proc/self/fd could not be read";
    Exchange e = run({standin::send(t.sent), t.reset ? standin::reset() : standin::close()});
    EXPECT_EQ(e.outcome, t.outcome);
    EXPECT_EQ(e.records, t.records);
    EXPECT_EQ(e.sock_after, -1);
    EXPECT_EQ(open_descriptors(), fds_before);
    add_figure("fault-matrix.txt", "fault matrix", "cases", 1);
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutExpectations, testing::ValuesIn(tellings),
                         [](const testing::TestParamInfo<Telling> &info) {
                             return std::string(info.param.name);
                         });

// ---- the watchdog: stalls and a slow drip ----------------------------------

// The seconds the watchdog gives one call in these tests: the stalls end
// after these instead of the agent's 30, which one end-to-end test of the
// executable waits out.
constexpr int WATCHDOG_SECS = 3;

// After the record at marker: the countdown of the blocked read from
// WATCHDOG_SECS - 1 to 0, then the time-out and the failed read, written by
// two threads in either order. Countdown records of an earlier, quick call
// may come first.
void expect_watchdog_ended(const std::vector<std::string> &records, const std::string &marker,
                           int s)
{
    auto at = std::find(records.begin(), records.end(), marker);
    ASSERT_NE(at, records.end()) << "no \"" << marker << "\"";
    std::vector<std::string> after(at + 1, records.end());
    const size_t n_tail = WATCHDOG_SECS + 2;
    ASSERT_GE(after.size(), n_tail);
    std::vector<std::string> tail(after.end() - n_tail, after.end());
    for (int i = 0; i < WATCHDOG_SECS; i++)
        EXPECT_EQ(tail[static_cast<size_t>(i)], countdown(WATCHDOG_SECS - 1 - i, s));
    std::vector<std::string> errors = {tail[n_tail - 2], tail[n_tail - 1]};
    std::vector<std::string> want = {timed_out(s), read_cancelled(s)};
    std::sort(errors.begin(), errors.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(errors, want);
    int n;
    for (size_t i = 0; i + n_tail < after.size(); i++)
        EXPECT_TRUE(is_countdown(after[i], &n)) << after[i];
}

// The stalls and the drip, with the watchdog's shorter bound.
class Watchdog : public Faults {
  protected:
    void SetUp() override
    {
        Faults::SetUp();
        set_watchdog_limit(WATCHDOG_SECS);
    }
    void TearDown() override
    {
        set_watchdog_limit(WATCHDOG_LIMIT_SECS);
        Faults::TearDown();
    }
};

// The server sends its head and then nothing while it keeps the connection:
// only the watchdog ends the read of the body, which it has cut before its
// count. The cut's record follows the cancelled read's; the Monitor
// Thread's time-out may come before or after either.
TEST_F(Watchdog, StallAfterTheHeadersEndsByTheWatchdog)
{
    Monitor monitor;
    Exchange e = run({standin::send(std::string(STATUS) + "Content-Length: 17\r\n" + BLANK),
                      standin::hold(60000)},
                     30);
    monitor.stop();

    EXPECT_EQ(e.outcome, OUTCOME_RETRY);
    EXPECT_EQ(e.sock_after, -1);
    auto cut = std::find(e.records.begin(), e.records.end(), cut_off(0, 17));
    ASSERT_NE(cut, e.records.end());
    auto cancelled = std::find(e.records.begin(), e.records.end(), read_cancelled(e.socket_number));
    EXPECT_LT(cancelled, cut);
    e.records.erase(cut);
    expect_watchdog_ended(e.records, "SHDR> ", e.socket_number);
    add_figure("fault-matrix.txt", "fault matrix", "cases", 1);
}

// A stall inside a chunk's data: the body is given up uninterpreted.
TEST_F(Watchdog, StallInsideAChunkEndsByTheWatchdog)
{
    Monitor monitor;
    Exchange e = run({standin::send(std::string(STATUS) + "Transfer-Encoding: chunked\r\n" +
                                    BLANK + "9\r\nalp"),
                      standin::hold(60000)},
                     30);
    monitor.stop();

    EXPECT_EQ(e.outcome, OUTCOME_RETRY);
    EXPECT_EQ(e.sock_after, -1);
    expect_watchdog_ended(e.records, "Chunk Size = 9.", e.socket_number);
    for (const std::string &r : e.records)
        EXPECT_EQ(r.find("No result code"), std::string::npos) << r;
    add_figure("fault-matrix.txt", "fault matrix", "cases", 1);
}

// A byte every quarter second, for more than twice the watchdog's bound in
// all: every read gets its byte long before its own bound runs out, so the
// exchange completes as if the response had come at once.
TEST_F(Watchdog, DripOfOneByteAQuarterSecondCompletes)
{
    Monitor monitor;
    Exchange e = run({standin::drip("HTTP/1.0 200 OK\r\n\r\nalpha:1\r\n", 250), standin::close()},
                     30);
    monitor.stop();

    EXPECT_EQ(e.outcome, OUTCOME_OK);
    std::vector<std::string> traffic;
    int ticks = 0;
    for (const std::string &r : e.records) {
        int n;
        if (is_countdown(r, &n)) {
            EXPECT_GE(n, 1) << r;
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
     EXCHANGE_LIMIT_SECS,
     {UPDATED, TOO_LONG}},
    {"endless_header_lines",
     {standin::send(STATUS), standin::repeat("X-Filler: aaaaaaaaaaaaaaaaaaaa\r\n", 100000)},
     EXCHANGE_LIMIT_SECS,
     {"SHDR> X-Filler: aaaaaaaaaaaaaaaaaaaa", TOO_LONG}},
    {"huge_chunk",
     {standin::send(std::string(STATUS) + "Transfer-Encoding: chunked\r\n\r\n7FFFFFF0\r\n"),
      standin::repeat("alpha:1\r\n", 100000)},
     EXCHANGE_LIMIT_SECS,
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
    ASSERT_GE(fds_before, 0) << "/proc/self/fd could not be read";
    set_exchange_limit(h.limit_secs);
    Exchange e;
    {
        Monitor monitor;
        e = run(h.script);
    }
    set_exchange_limit(EXCHANGE_LIMIT_SECS);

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
    if (h.limit_secs < EXCHANGE_LIMIT_SECS) {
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
// A line is cut after REPLY_LINE_SIZE - 1 bytes (2047); the byte after the
// cut begins the next line. These lines fill those bytes exactly with what
// comes before the interesting part; PAD_OVER is one byte longer.
const size_t LINE_CUT = REPLY_LINE_SIZE - 1;
const std::string STATUS_FULL = "HTTP/1.0 200 OK" + std::string(LINE_CUT - 15, 'x');
const std::string STATUS_FULL_CR = "HTTP/1.0 200 OK" + std::string(LINE_CUT - 1 - 15, 'x') + "\r";
const std::string PAD_FULL = "X-Pad: " + std::string(LINE_CUT - 7 - 2, 'y') + "\r\n";
const std::string PAD_OVER = "X-Pad: " + std::string(LINE_CUT + 1 - 7 - 2, 'y') + "\r\n";
const std::string LENGTH_FULL = "Content-Length: " + std::string(LINE_CUT - 16, '0');
std::string gzips(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "gzip, ";
    return s;
}
// "gzip, " over and over, up to the cut.
const std::string TE_FULL =
    ("Transfer-Encoding: " + gzips(REPLY_LINE_SIZE / 6)).substr(0, LINE_CUT);
const std::string TE_300 = "Transfer-Encoding: " + gzips(50) + "chunked\r\n";
const std::string ONE_CHUNK = "9\r\nalpha:1\r\n\r\n0\r\n\r\n";
// ONE_CHUNK read as lines until the close.
const std::vector<std::string> ONE_CHUNK_AS_LINES = {
    "SBDY> 9", no_result_code("9"), "SBDY> alpha:1", UPDATED, "SBDY> ", "SBDY> 0",
    no_result_code("0"), "SBDY> ", ZERO};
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
     STATUS_FULL + "Content-Length: 0\r\n\r\nalpha:1\r\n",
     End::Hold,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.0 200 OK" + X55, "SHDR> Content-Length: 0", "SHDR> ", NO_RESULT_FROM_SERVER}},
    // The line feed after a full buffer is an empty line of its own: it ends
    // the header block, and the headers after it are read as the body.
    {"status_line_lf_after_the_cut_ends_the_headers",
     STATUS_FULL_CR + "\nContent-Type: text/plain\r\n\r\nalpha:1\r\n",
     End::Close,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.0 200 OK" + X55, "SHDR> ", "SBDY> Content-Type: text/plain",
      no_result_code("Content-Type"), "SBDY> ", "SBDY> alpha:1", UPDATED, ZERO}},
    {"header_of_2047_bytes_fits",
     std::string(STATUS) + PAD_FULL + "Content-Length: 9\r\n\r\nalpha:1\r\n",
     End::Hold,
     OUTCOME_OK,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> " + PAD_FULL.substr(0, LOG_COPY_WIDTH),
      "SHDR> Content-Length: 9", "SHDR> ", "SBDY> alpha:1", UPDATED}},
    {"header_of_2048_bytes_ends_the_headers_early",
     std::string(STATUS) + PAD_OVER + "Content-Length: 9\r\n\r\nalpha:1\r\n",
     End::Close,
     OUTCOME_FATAL,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> " + PAD_OVER.substr(0, LOG_COPY_WIDTH), "SHDR> ",
      "SBDY> Content-Length: 9", REDIRECT_9, REDIRECT_ADVICE, "SBDY> ", "SBDY> alpha:1", UPDATED,
      ZERO}},
    // The count's last digit falls past the cut: the header reads 0.
    {"content_length_value_past_the_cut",
     std::string(STATUS) + LENGTH_FULL + "9\r\n\r\nalpha:1\r\n",
     End::Hold,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> " + LENGTH_FULL.substr(0, LOG_COPY_WIDTH), "SHDR> 9",
      "SHDR> ", NO_RESULT_FROM_SERVER}},
    {"transfer_encoding_chunked_past_the_cut",
     std::string(STATUS) + TE_FULL + "chunked\r\n\r\n" + ONE_CHUNK,
     End::Close,
     OUTCOME_RETRY,
     plus({"SRSP> HTTP/1.1 200 OK", "SHDR> " + TE_FULL.substr(0, LOG_COPY_WIDTH),
           "SHDR> chunked", "SHDR> "},
          ONE_CHUNK_AS_LINES)},
    // Only the first 255 bytes of the value are looked at.
    {"transfer_encoding_chunked_past_255_bytes",
     std::string(STATUS) + TE_300 + "\r\n" + ONE_CHUNK,
     End::Close,
     OUTCOME_RETRY,
     plus({"SRSP> HTTP/1.1 200 OK", "SHDR> " + TE_300.substr(0, LOG_COPY_WIDTH), "SHDR> "},
          ONE_CHUNK_AS_LINES)},
    {"body_result_split_by_the_cut",
     "HTTP/1.0 200 OK\r\n\r\nalpha:" + std::string(LINE_CUT - 6, ' ') + "1\r\n",
     End::Close,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.0 200 OK", "SHDR> ", "SBDY> alpha:" + std::string(64, ' '),
      no_result_code("alpha"), "SBDY> 1", no_result_code("1"), ZERO}},
    {"body_lf_after_the_cut_is_an_empty_line",
     "HTTP/1.0 200 OK\r\n\r\nalpha:1" + std::string(LINE_CUT - 1 - 7, ' ') + "\r\n",
     End::Close,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.0 200 OK", "SHDR> ", "SBDY> alpha:1" + std::string(63, ' '), UPDATED,
      "SBDY> ", ZERO}},

    // Control bytes: a record shows each as ".", so that no escape sequence
    // or bell reaches a terminal; the dump shows them as they came.
    {"error_status_with_terminal_escapes",
     "HTTP/1.1 404 \x1B]0;owned\x07\x1B[2J\r\n\r\n",
     End::Hold,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.1 404 .]0;owned..[2J", "SHDR> ",
      "*** ERROR - Update server answered \"HTTP/1.1 404 .]0;owned..[2J\"."}},
    {"header_and_body_with_control_bytes",
     "HTTP/1.0 200 OK\r\nX-Title: \x1B]2;t\x07\tz\r\n\r\nalpha:1\rx\x1B[2J\r\n",
     End::Close,
     OUTCOME_OK,
     {"SRSP> HTTP/1.0 200 OK", "SHDR> X-Title: .]2;t..z", "SHDR> ", "SBDY> alpha:1.x.[2J",
      UPDATED, ZERO}},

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
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Content-Length: 1", "SHDR> ", "SBDY> a",
      no_result_code("a")}},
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
     {"SRSP> HTTP/1.0 200 OK", "SHDR> ", "SBDY> al", no_result_code("al"), ZERO}},
    {"chunk_data_beginning_with_nul",
     std::string(STATUS) + "Transfer-Encoding: chunked\r\n\r\n" +
         raw("a\r\n\0alpha:1\r\n\r\n0\r\n\r\n"),
     End::Hold,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 10.",
      "Chunk Size = 0.", NO_RESULT_FROM_SERVER}},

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
      NO_RESULT_FROM_SERVER}},
};

class OddBytes : public Faults, public testing::WithParamInterface<Odd> {};

TEST_P(OddBytes, OutcomeAndRecords)
{
    const Odd &o = GetParam();
    int fds_before = open_descriptors();
    ASSERT_GE(fds_before, 0) << "/proc/self/fd could not be read";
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
