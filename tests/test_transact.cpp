// Tests: one HTTP exchange with a scripted update server on loopback port 80:
// the request bytes, the three body framings with their records and
// outcomes, the failures before the status line, and the dumps.
#include "agent_state.h"
#include "console_capture.h"
#include "log_reader.h"
#include "peers.h"
#include "records.h"
#include "request_lines.h"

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
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

using standin::Script;

namespace {

const char TARGET[] = "/dns?username=alice&password=s3cret&hostname=alpha";
// Long enough to tell a prompt return from one that waited for the close.
const int HOLD_MS = 5000;

enum class End { Close, Reset, Hold };

struct Exchange {
    int outcome;
    int sock_after;
    long long ms;
    std::string request;
    std::vector<std::string> lines;
};

size_t index_of(const std::vector<std::string> &lines, const std::string &line)
{
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i] == line)
            return i;
    ADD_FAILURE() << "no line \"" << line << "\"";
    return lines.size();
}

class Transact : public testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(plat::sock_init(), 0); }

    void SetUp() override
    {
        set_account("s3cret");
        running.store(1);
        open_test_log(1);
    }

    void TearDown() override
    {
        if (sock.load() != -1)
            close_connection();
        log_close();
    }

    Exchange run(Script script)
    {
        Exchange e;
        Peer peer(std::move(script));
        auto start = std::chrono::steady_clock::now();
        e.outcome = transact(UPDATE_HOST, TARGET);
        e.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count();
        e.sock_after = sock.load();
        // A connection left open would keep a holding peer waiting.
        if (e.sock_after != -1)
            close_connection();
        peer.join();
        EXPECT_TRUE(peer.served());
        e.request = peer.request();
        e.lines = unstamped_lines(log_text());
        return e;
    }

    static Script respond(const std::string &response, End end)
    {
        Script s = {standin::send(response)};
        if (end == End::Hold)
            s.push_back(standin::hold(HOLD_MS));
        else
            s.push_back(end == End::Reset ? standin::reset() : standin::close());
        return s;
    }
};

// ---- the request ----------------------------------------------------------

TEST_F(Transact, SendsTheEightRequestTextsAndLogsThemInOrder)
{
    Exchange e = run(respond("HTTP/1.0 200 OK\r\n\r\nalpha:1\r\n", End::Close));

    EXPECT_EQ(e.request,
              request_text(UPDATE_HOST, "/dns?username=alice&password=s3cret&hostname=alpha"));

    std::string host = UPDATE_HOST;
    ASSERT_GE(e.lines.size(), 12u);
    // The socket number varies; the rest of the connection records do not.
    EXPECT_EQ(e.lines[2].rfind("Socket number ", 0), 0u) << e.lines[2];
    e.lines[2] = "Socket number";
    std::vector<std::string> expected = {
        "Attempting to connect with \"" + host + "\" using port 0.",
        "Host name \"" + host + "\" translated to \"127.0.0.1\".",
        "Socket number",
        "Connected to \"" + host + "\" port 80.",
    };
    // Each line sent, the password masked, without its line end: the
    // request line as "CREQ> ", every other as "CHDR> ".
    for (const std::string &line :
         request_lines(host, "/dns?username=alice&password=********&hostname=alpha"))
        expected.push_back((expected.size() == 4 ? "CREQ> " : "CHDR> ") +
                           line.substr(0, line.size() - 2));
    EXPECT_EQ(std::vector<std::string>(e.lines.begin(), e.lines.begin() + 12), expected);
}

// ---- framings -------------------------------------------------------------

struct Framing {
    const char *name;
    std::string response;
    End end;
    int outcome;
    std::vector<std::string> records;
};

void PrintTo(const Framing &f, std::ostream *os) { *os << f.name; }

const char ONE_CHUNK[] = "9\r\nalpha:1\r\n\r\n0\r\n\r\n";

const Framing framings[] = {
    // Until the close: every line interpreted, the lowest result wins.
    {"until_close_lowest_wins",
     "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nalpha:1\r\nbeta:5\r\ngamma:0\r\n",
     End::Close,
     OUTCOME_THROTTLED,
     {"SRSP> HTTP/1.0 200 OK", "SHDR> Content-Type: text/plain", "SHDR> ", "SBDY> alpha:1",
      UPDATED, "SBDY> beta:5", THROTTLED, "SBDY> gamma:0",
      "IP address for host \"gamma\" is current; no update performed.", ZERO}},
    {"until_reset_fatal_stays",
     "HTTP/1.0 200 OK\r\n\r\nalpha:1\r\nbeta:2\r\ngamma:5\r\n",
     End::Reset,
     OUTCOME_FATAL,
     {"SRSP> HTTP/1.0 200 OK", "SHDR> ", "SBDY> alpha:1", UPDATED, "SBDY> beta:2",
      "*** ERROR - Host name \"beta\" does not exist.",
      CORRECT,
      "SBDY> gamma:5", THROTTLED, RESET}},

    // Counted: the server keeps the connection open, transact ends the body
    // at the count and closes it itself (no "Zero bytes" record).
    {"counted_kept_open",
     "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\nalpha:1\r\nbeta:5\r\n",
     End::Hold,
     OUTCOME_THROTTLED,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Content-Length: 17", "SHDR> ", "SBDY> alpha:1", UPDATED,
      "SBDY> beta:5", THROTTLED}},
    // The count ends the last line, line feed or not: nothing past it is
    // waited for.
    {"counted_line_cut_at_count",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nalpha:1\r\nbeta:3\r\n",
     End::Hold,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Content-Length: 5", "SHDR> ", "SBDY> alpha",
      no_result_code("alpha")}},
    {"counted_last_line_without_line_feed",
     "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\nbeta:5\r\nalpha:1",
     End::Hold,
     OUTCOME_THROTTLED,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Content-Length: 15", "SHDR> ", "SBDY> beta:5", THROTTLED,
      "SBDY> alpha:1", UPDATED}},
    {"counted_zero_reads_none",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nalpha:1\r\n",
     End::Hold,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Content-Length: 0", "SHDR> ", NO_RESULT_FROM_SERVER}},
    {"counted_later_header_wins",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Length: 9\r\n\r\nalpha:1\r\nbeta:3\r\n",
     End::Hold,
     OUTCOME_OK,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Content-Length: 0", "SHDR> Content-Length: 9", "SHDR> ",
      "SBDY> alpha:1", UPDATED}},
    {"counted_capitals_recognised",
     "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 9\r\n\r\nalpha:1\r\nbeta:3\r\n",
     End::Hold,
     OUTCOME_OK,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> CONTENT-LENGTH: 9", "SHDR> ", "SBDY> alpha:1", UPDATED}},
    {"counted_without_space_not_recognised",
     "HTTP/1.1 200 OK\r\nContent-Length:9\r\n\r\nalpha:1\r\nbeta:5\r\n",
     End::Close,
     OUTCOME_THROTTLED,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Content-Length:9", "SHDR> ", "SBDY> alpha:1", UPDATED,
      "SBDY> beta:5", THROTTLED, ZERO}},
    {"counted_negative_counts_as_none",
     "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nalpha:1\r\nbeta:5\r\n",
     End::Close,
     OUTCOME_THROTTLED,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Content-Length: -5", "SHDR> ", "SBDY> alpha:1", UPDATED,
      "SBDY> beta:5", THROTTLED, ZERO}},

    // Chunked: the body collected whole and interpreted once; transact
    // closes the connection after the last chunk.
    {"chunked_one_chunk",
     std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + ONE_CHUNK,
     End::Hold,
     OUTCOME_OK,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 9.",
      "Chunk Size = 0.", UPDATED}},
    // Split as "alpha:" and "5\r\nbeta:1\r\n": only the whole body has a result,
    // and only its first one counts.
    {"chunked_two_chunks_with_extension",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     "6;ext=1\r\nalpha:\r\nb\r\n5\r\nbeta:1\r\n\r\n0\r\n\r\n",
     End::Hold,
     OUTCOME_THROTTLED,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 6.",
      "Chunk Size = 11.", "Chunk Size = 0.", THROTTLED}},
    {"chunked_in_capitals",
     std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n") + ONE_CHUNK,
     End::Hold,
     OUTCOME_OK,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: CHUNKED", "SHDR> ", "Chunk Size = 9.",
      "Chunk Size = 0.", UPDATED}},
    {"chunked_after_gzip",
     std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n") + ONE_CHUNK,
     End::Hold,
     OUTCOME_OK,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: gzip, chunked", "SHDR> ",
      "Chunk Size = 9.", "Chunk Size = 0.", UPDATED}},
    // The chunked result replaces the status-line number.
    {"chunked_replaces_status_number",
     std::string("5\r\nTransfer-Encoding: chunked\r\n\r\n") + ONE_CHUNK,
     End::Hold,
     OUTCOME_OK,
     {"SRSP> 5", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 9.",
      "Chunk Size = 0.", UPDATED}},
    {"chunked_first_size_zero",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     End::Hold,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 0.",
      NO_RESULT_FROM_SERVER}},
    {"chunked_broken_off_inside_chunk",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nalpha:1",
     End::Close,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 16.",
      ZERO, NO_RESULT_FROM_SERVER}},
    {"chunked_broken_off_keeps_status_number",
     "-2\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nalpha:1",
     End::Close,
     OUTCOME_THROTTLED,
     {"SRSP> -2", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 16.", ZERO,
      answered("-2")}},
    // A negative size ends the body like 0: the chunk after it is never read.
    {"chunked_negative_size_ends_body",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     "9\r\nalpha:1\r\n\r\n-5\r\n3\r\nxyz\r\n0\r\n\r\n",
     End::Hold,
     OUTCOME_OK,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 9.",
      "Chunk Size = -5.", UPDATED}},
    // Read into an int the way "%x" does, FFFFFFFF is -1.
    {"chunked_ffffffff_is_minus_one",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     "9\r\nalpha:1\r\n\r\nFFFFFFFF\r\n3\r\nxyz\r\n0\r\n\r\n",
     End::Hold,
     OUTCOME_OK,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 9.",
      "Chunk Size = -1.", UPDATED}},
    // A size that would take the reply past 64 KiB is refused before
    // anything is allocated for it; the first chunk is not interpreted.
    {"chunked_size_past_the_bound",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     "9\r\nalpha:1\r\n\r\n7FFFFFF0\r\nbeta:3\r\n",
     End::Hold,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ", "Chunk Size = 9.",
      "Chunk Size = 2147483632.", TOO_LONG}},
    // The bytes so far count: 53 of the head and the size line, and a size
    // of 65484 make one byte too many.
    {"chunked_size_one_past_the_bound",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFCC\r\n",
     End::Hold,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ",
      "Chunk Size = 65484.", TOO_LONG}},

    // Status lines.
    {"status_line_only", "HTTP/1.0 200 OK\r\n", End::Close, OUTCOME_RETRY,
     {"SRSP> HTTP/1.0 200 OK", ZERO, NO_RESULT_FROM_SERVER}},
    {"status_and_empty_line", "HTTP/1.0 200 OK\r\n\r\n", End::Close, OUTCOME_RETRY,
     {"SRSP> HTTP/1.0 200 OK", "SHDR> ", ZERO, NO_RESULT_FROM_SERVER}},
    {"body_without_graphic_bytes", "HTTP/1.0 200 OK\r\n\r\n \t\r\n\r\n", End::Close,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.0 200 OK", "SHDR> ", "SBDY>  ", "SBDY> ", ZERO, NO_RESULT_FROM_SERVER}},
    // A bare number below -1 stops the agent or puts it off for an hour:
    // never without a word.
    {"numeric_status_alone", "-2\r\n", End::Close, OUTCOME_THROTTLED,
     {"SRSP> -2", ZERO, answered("-2")}},
    {"numeric_status_fatal_and_empty_body", "-3\r\nContent-Length: 0\r\n\r\n", End::Hold,
     OUTCOME_FATAL, {"SRSP> -3", "SHDR> Content-Length: 0", "SHDR> ", answered("-3")}},
    {"numeric_status_below_fatal_alone", "-7\r\n\r\n", End::Close, -7,
     {"SRSP> -7", "SHDR> ", ZERO, answered("-7")}},
    {"numeric_status_merged", "5\r\n\r\nalpha:1\r\n", End::Close, OUTCOME_OK,
     {"SRSP> 5", "SHDR> ", "SBDY> alpha:1", UPDATED, ZERO}},
    // Below -3 only a fatal result replaces it.
    {"status_below_fatal_stays", "-7\r\n\r\nalpha:1\r\n", End::Close, -7,
     {"SRSP> -7", "SHDR> ", "SBDY> alpha:1", UPDATED, ZERO}},
    {"status_below_fatal_then_fatal", "-7\r\n\r\nbeta:4\r\n", End::Close, OUTCOME_FATAL,
     {"SRSP> -7", "SHDR> ", "SBDY> beta:4", "*** ERROR - Unknown user name, \"alice\".",
      CORRECT, ZERO}},
    // An error status: the head is logged, the page is neither read nor
    // taken for a result, and the service is asked again later.
    {"error_status_page_not_read",
     "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<h1>Not Found: 3</h1>\r\n",
     End::Hold,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.0 404 Not Found", "SHDR> Content-Type: text/html", "SHDR> ",
      "*** ERROR - Update server answered \"HTTP/1.0 404 Not Found\"."}},
    {"error_status_chunked_page_not_read",
     std::string("HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n") +
         ONE_CHUNK,
     End::Hold,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.1 500 Internal Server Error", "SHDR> Transfer-Encoding: chunked", "SHDR> ",
      "*** ERROR - Update server answered \"HTTP/1.1 500 Internal Server Error\"."}},
    {"redirect_status",
     "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 26\r\n\r\n<a href=\"x\">moved: 1</a>",
     End::Hold,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.1 301 Moved Permanently", "SHDR> Content-Length: 26", "SHDR> ",
      "*** ERROR - Update server answered \"HTTP/1.1 301 Moved Permanently\"."}},
    // The server closes inside the head: its record comes first.
    {"error_status_closed_in_head", "HTTP/1.0 503 Busy\r\nRetry-After: 60\r\n", End::Close,
     OUTCOME_RETRY,
     {"SRSP> HTTP/1.0 503 Busy", "SHDR> Retry-After: 60", ZERO,
      "*** ERROR - Update server answered \"HTTP/1.0 503 Busy\"."}},
    // Without three digits after the first space there is no 2xx code.
    {"status_code_cut_short", "HTTP/1.0 20 OK\r\n\r\nalpha:1\r\n", End::Hold, OUTCOME_RETRY,
     {"SRSP> HTTP/1.0 20 OK", "SHDR> ",
      "*** ERROR - Update server answered \"HTTP/1.0 20 OK\"."}},
    {"status_without_code", "HTTP/1.0\r\n\r\nalpha:1\r\n", End::Hold, OUTCOME_RETRY,
     {"SRSP> HTTP/1.0", "SHDR> ", "*** ERROR - Update server answered \"HTTP/1.0\"."}},
    {"status_204_is_read",
     "HTTP/1.1 204 No Content\r\n\r\nalpha:1\r\n", End::Close, OUTCOME_OK,
     {"SRSP> HTTP/1.1 204 No Content", "SHDR> ", "SBDY> alpha:1", UPDATED, ZERO}},

    // Nothing before the status line.
    {"closed_at_once", "", End::Close, OUTCOME_RETRY, {ZERO, NO_RESULT_FROM_SERVER}},
    {"reset_at_once", "", End::Reset, OUTCOME_RETRY, {RESET, NO_RESULT_FROM_SERVER}},
};

class TransactFraming : public Transact, public testing::WithParamInterface<Framing> {};

TEST_P(TransactFraming, RecordsOutcomeAndClose)
{
    const Framing &f = GetParam();
    Exchange e = run(respond(f.response, f.end));

    EXPECT_EQ(e.outcome, f.outcome);
    EXPECT_EQ(response_records(e.lines), f.records);
    EXPECT_EQ(e.sock_after, -1);
    if (f.end == End::Hold) {
        EXPECT_LT(e.ms, HOLD_MS) << "transact waited for the server's close";
    }
}

INSTANTIATE_TEST_SUITE_P(Responses, TransactFraming, testing::ValuesIn(framings),
                         [](const testing::TestParamInfo<Framing> &info) {
                             return std::string(info.param.name);
                         });

// A reply of 65,536 bytes is read whole; with one byte more, the line that
// holds byte 65,537 is neither logged nor interpreted, and nothing after it.
TEST_F(Transact, ReplyIsBoundedAt64KiB)
{
    const size_t max = REPLY_MAX;
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    const std::string line = "alpha:1\r\n";
    std::string body;
    while (head.size() + body.size() + line.size() <= max - 7)
        body += line;
    std::string last = "beta:5";
    body += std::string(max - head.size() - body.size() - last.size(), ' ') + last;
    ASSERT_EQ(head.size() + body.size(), max);

    Exchange whole = run(respond(head + body, End::Close));
    EXPECT_EQ(whole.outcome, OUTCOME_THROTTLED);
    std::vector<std::string> records = response_records(whole.lines);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), THROTTLED);

    open_test_log(1);
    Exchange over = run(respond(head + body + "\r\n", End::Hold));
    EXPECT_EQ(over.outcome, OUTCOME_RETRY);
    EXPECT_EQ(over.sock_after, -1);
    EXPECT_LT(over.ms, HOLD_MS);
    records = response_records(over.lines);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2], UPDATED);
    EXPECT_EQ(records.back(), TOO_LONG);
    for (const std::string &r : records)
        EXPECT_EQ(r.find("beta"), std::string::npos) << r;
}

// ---- an exchange without a result says so ---------------------------------

struct Silent {
    const char *name;
    std::string response;
    End end;
    std::vector<std::string> records; // at VERBOSE 0
};

void PrintTo(const Silent &s, std::ostream *os) { *os << s.name; }

const Silent silents[] = {
    {"closed_before_the_reply", "", End::Close, {NO_RESULT_FROM_SERVER}},
    {"reset_before_the_reply", "", End::Reset, {NO_RESULT_FROM_SERVER}},
    {"bare_status_line", "HTTP/1.0 200 OK\r\n", End::Close, {NO_RESULT_FROM_SERVER}},
    {"empty_until_close_body", "HTTP/1.0 200 OK\r\n\r\n", End::Close, {NO_RESULT_FROM_SERVER}},
    {"empty_counted_body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", End::Hold,
     {NO_RESULT_FROM_SERVER}},
    {"counted_body_cut_short", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n", End::Reset,
     {cut_off(0, 40)}},
    {"empty_chunked_body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     End::Hold, {NO_RESULT_FROM_SERVER}},
    {"cut_chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nalp", End::Close,
     {NO_RESULT_FROM_SERVER}},
    {"body_lines_without_graphic_bytes", "HTTP/1.0 200 OK\r\n\r\n   \r\n\x7F\xA0\r\n\r\n",
     End::Close, {NO_RESULT_FROM_SERVER}},
    // A record of its own already tells the user: nothing more is added.
    {"no_result_code", "HTTP/1.0 200 OK\r\n\r\nalpha\r\n", End::Close,
     {no_result_code("alpha")}},
    {"error_status", "HTTP/1.0 502 Bad Gateway\r\n\r\n", End::Close,
     {"*** ERROR - Update server answered \"HTTP/1.0 502 Bad Gateway\"."}},
    // A numeric status line other than the four outcomes is retried too.
    {"numeric_status_alone", "7\r\n", End::Close, {NO_RESULT_FROM_SERVER}},
};

class TransactSilent : public Transact, public testing::WithParamInterface<Silent> {};

TEST_P(TransactSilent, SaysThatNoResultCame)
{
    const Silent &c = GetParam();
    open_test_log(0);
    Exchange e = run(respond(c.response, c.end));

    EXPECT_NE(e.outcome, OUTCOME_OK);
    EXPECT_NE(e.outcome, OUTCOME_THROTTLED);
    EXPECT_NE(e.outcome, OUTCOME_FATAL);
    EXPECT_EQ(records_of(log_text()), c.records);
    EXPECT_EQ(e.sock_after, -1);
}

INSTANTIATE_TEST_SUITE_P(Responses, TransactSilent, testing::ValuesIn(silents),
                         [](const testing::TestParamInfo<Silent> &info) {
                             return std::string(info.param.name);
                         });

// ---- the password echoed back ---------------------------------------------

// Its bytes "=" and "!" are percent-encoded in the request; a server may
// echo them in either case of hexadecimal digits.
const char ECHOED[] = "pa ss=w!";
const char *const ECHOED_FORMS[] = {"pa ss=w!", "pa%20ss%3Dw%21", "pa%20ss%3dw%21"};

struct Echo {
    const char *name;
    std::string response; // "@" stands for a form of the password
    End end;
};

void PrintTo(const Echo &c, std::ostream *os) { *os << c.name; }

const Echo echoes[] = {
    {"location_header",
     "HTTP/1.1 302 Found\r\nLocation: http://portal.example/?password=@&x=1\r\n\r\n", End::Close},
    {"status_line", "HTTP/1.1 403 Forbidden @\r\n\r\n", End::Close},
    {"body_line", "HTTP/1.0 200 OK\r\n\r\nwrong password @:3\r\n@:1\r\n", End::Close},
    {"counted_body", "HTTP/1.1 200 OK\r\nContent-Length: 999\r\n\r\n@\r\n", End::Close},
    {"chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n#\r\n@:1\r\n\r\n0\r\n\r\n",
     End::Hold},
    // A chunk extension is the server's text too, and is dumped.
    {"chunk_extension",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n#;x=@\r\n@:1\r\n\r\n0\r\n\r\n",
     End::Hold},
};

class TransactEcho : public Transact, public testing::WithParamInterface<Echo> {};

TEST_P(TransactEcho, PasswordNeverShows)
{
    for (const char *form : ECHOED_FORMS) {
        SCOPED_TRACE(form);
        set_account(ECHOED);
        open_test_log(2);
        std::string response = GetParam().response;
        std::string echoed = form;
        std::string chunk = echoed + ":1\r\n";
        char size[16];
        std::snprintf(size, sizeof size, "%zx", chunk.size());
        for (size_t at; (at = response.find('#')) != std::string::npos;)
            response.replace(at, 1, size);
        for (size_t at; (at = response.find('@')) != std::string::npos;)
            response.replace(at, 1, echoed);

        capture_console();
        Exchange e = run(respond(response, GetParam().end));
        std::fflush(stdout);
        std::string console = console_text();
        std::string log = log_text();
        std::string dumped = dump_bytes(log);
        for (const char *shown : ECHOED_FORMS) {
            EXPECT_EQ(log.find(shown), std::string::npos) << shown << " in the log";
            EXPECT_EQ(dumped.find(shown), std::string::npos) << shown << " in a dump";
            EXPECT_EQ(console.find(shown), std::string::npos) << shown << " on the console";
        }
        // What stands in its place, in the records and in the dumps.
        EXPECT_NE(log.find("********"), std::string::npos);
        EXPECT_NE(dumped.find("********"), std::string::npos);
        EXPECT_EQ(e.sock_after, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Responses, TransactEcho, testing::ValuesIn(echoes),
                         [](const testing::TestParamInfo<Echo> &info) {
                             return std::string(info.param.name);
                         });

// ---- failures -------------------------------------------------------------

TEST_F(Transact, ConnectionRefusedIsRetry)
{
    // Nothing listens on port 80 in this namespace.
    int outcome = transact(UPDATE_HOST, TARGET);

    EXPECT_EQ(outcome, OUTCOME_RETRY);
    EXPECT_EQ(sock.load(), -1);
    std::vector<std::string> lines = unstamped_lines(log_text());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string("*** ERROR in connect_socket() - \"") + UPDATE_HOST +
                                "\" is not accepting connections at this time.");
    for (const std::string &line : lines)
        EXPECT_NE(line.rfind("CREQ> ", 0), 0u) << "a request was sent: " << line;
}

// ---- running cleared ------------------------------------------------------

struct Stopping {
    const char *name;
    std::string response;
    int outcome;
    bool left_open;
    std::vector<std::string> records;
};

const Stopping stoppings[] = {
    // Until the close: running is tested before the first line, and the
    // connection stays as it is while the agent stops.
    {"until_close_left_open",
     "HTTP/1.0 200 OK\r\n\r\nalpha:1\r\n",
     OUTCOME_RETRY,
     true,
     {"SRSP> HTTP/1.0 200 OK", "SHDR> ", NO_RESULT_FROM_SERVER}},
    // Chunked: tested before the first size line; closed by transact.
    {"chunked_closed",
     std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + ONE_CHUNK,
     OUTCOME_RETRY,
     false,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Transfer-Encoding: chunked", "SHDR> ",
      NO_RESULT_FROM_SERVER}},
    // Counted: not tested at all; the count is read and the connection closed.
    {"counted_closed",
     "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nalpha:1\r\n",
     OUTCOME_OK,
     false,
     {"SRSP> HTTP/1.1 200 OK", "SHDR> Content-Length: 9", "SHDR> ", "SBDY> alpha:1", UPDATED}},
};

void PrintTo(const Stopping &s, std::ostream *os) { *os << s.name; }

class TransactStopping : public Transact, public testing::WithParamInterface<Stopping> {};

TEST_P(TransactStopping, BodyReadingWithRunningCleared)
{
    const Stopping &s = GetParam();
    running.store(0);
    Exchange e = run(respond(s.response, End::Hold));

    EXPECT_EQ(e.outcome, s.outcome);
    EXPECT_EQ(response_records(e.lines), s.records);
    EXPECT_EQ(e.sock_after != -1, s.left_open);
    EXPECT_LT(e.ms, HOLD_MS);
}

INSTANTIATE_TEST_SUITE_P(Responses, TransactStopping, testing::ValuesIn(stoppings),
                         [](const testing::TestParamInfo<Stopping> &info) {
                             return std::string(info.param.name);
                         });

// ---- dumps ----------------------------------------------------------------

TEST_F(Transact, EachReceivedLineIsDumpedAfterItsRecord)
{
    open_test_log(2);
    std::string longer = "X-Padding: " + std::string(80, 'p') + "\r\n";
    Exchange e = run(respond("HTTP/1.0 200 OK\r\n" + longer + "\r\nalpha:1\r\n", End::Close));
    ASSERT_EQ(e.outcome, OUTCOME_OK);

    size_t at = index_of(e.lines, "SRSP> HTTP/1.0 200 OK") + 1;
    std::vector<std::string> status_dump = {
        "-------------------------------------------------------------------------",
        "000000  48 54 54 50 2F 31 2E 30-20 32 30 30 20 4F 4B 0D  HTTP/1.0 200 OK.  |",
        "000010  0A                                               .                 |",
        "-------------------------------------------------------------------------",
        "",
    };
    ASSERT_LE(at + status_dump.size(), e.lines.size());
    EXPECT_EQ(std::vector<std::string>(e.lines.begin() + static_cast<long>(at),
                                       e.lines.begin() + static_cast<long>(at + 5)),
              status_dump);

    // The record shows the first 70 bytes, the dump the whole line.
    std::vector<Logged> log = logged(log_text());
    EXPECT_EQ(dumps_after(log, "SHDR> " + longer.substr(0, LOG_COPY_WIDTH)),
              std::vector<std::string>{longer});
    EXPECT_EQ(dumps_after(log, "SHDR> "), std::vector<std::string>{"\r\n"});
    EXPECT_EQ(dumps_after(log, "SBDY> alpha:1"), std::vector<std::string>{"alpha:1\r\n"});
    // The body line's result comes right after its dump.
    auto body = std::find_if(log.begin(), log.end(),
                             [](const Logged &l) { return l.record == "SBDY> alpha:1"; });
    ASSERT_NE(body, log.end());
    ASSERT_NE(body + 1, log.end());
    EXPECT_EQ(body[1], (Logged{UPDATED, {}}));
}

TEST_F(Transact, ChunkSizeLinesAndTheWholeBodyAreDumped)
{
    open_test_log(2);
    Exchange e = run(respond("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "6;ext=1\r\nalpha:\r\nb\r\n5\r\nbeta:1\r\n\r\n0\r\n\r\n",
                             End::Hold));
    ASSERT_EQ(e.outcome, OUTCOME_THROTTLED);

    std::vector<Logged> log = logged(log_text());
    EXPECT_EQ(dumps_after(log, "Chunk Size = 6."), std::vector<std::string>{"6;ext=1\r\n"});
    EXPECT_EQ(dumps_after(log, "Chunk Size = 11."), std::vector<std::string>{"b\r\n"});
    // The last size line, then the collected body, then its result.
    EXPECT_EQ(dumps_after(log, "Chunk Size = 0."),
              (std::vector<std::string>{"0\r\n", "alpha:5\r\nbeta:1\r\n"}));
    ASSERT_FALSE(e.lines.empty());
    EXPECT_EQ(e.lines.back(), THROTTLED);
    for (const std::string &line : e.lines)
        EXPECT_NE(line.rfind("SBDY> ", 0), 0u) << line;
}

// The line that ends the header block: nothing but bytes 0x01-0x1F up to the
// line's end or its first NUL, within the bytes a record's copy takes.
TEST(IsBlankLine, OnlyControlBytesAsARecordCopyReadsThem)
{
    const size_t seen = LOG_COPY_SIZE - 1;
    const struct {
        std::string line;
        bool blank;
    } cases[] = {
        {"", true},
        {"\r\n", true},
        {"\n", true},
        {"\r", true},
        {"\t\r\n", true},
        {"\x01\x1F\r\n", true},
        {std::string("\r\n\0X-Note: y\r\n", 15), true},
        {std::string("\0X-Note: y\r\n", 13), true},
        {" \r\n", false},
        {"\r\nx", false},
        {"\x7F\r\n", false},
        {"\x80\r\n", false},
        {"\xFF", false},
        {std::string(seen - 1, '\r') + "x", false},
        // A byte past those the copy takes is not looked at.
        {std::string(seen, '\r') + "x", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        EXPECT_EQ(is_blank_line(c.line.c_str()), c.blank);
    }
}

} // namespace
