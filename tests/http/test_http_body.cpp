// Bodies that do not live in memory: a request body read from a source while
// it is sent, and a response body handed to a sink as it arrives.
#include "EventLog.h"
#include "http/HTTPSend.h"
#include "support/ScriptedServer.h"
#include "support/TlsFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The zero length lets the client end the exchange without waiting for body bytes.
const std::string OkEmpty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Byte i is (i * 131 + seed) % 251: seed 3 gives 3, 134, 14 and so on. The sequence repeats after
// 251 bytes, out of step with power-of-two piece sizes, so a lost, doubled or shifted piece shows
// in a comparison. A byte depends on its index and the seed alone, so a short pattern is a prefix
// of a longer one with the same seed.
std::string patterned(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed) % 251);
    return bytes;
}

// Announces one size and then hands out the bytes it holds, which may be more or
// fewer, in pieces of varying length.
class ScriptedSource final : public IBodySource {
public:
    ScriptedSource(std::int64_t announced, std::string bytes) : m_announced(announced), m_bytes(std::move(bytes)) {}
    std::int64_t size() override { return m_announced; }
    std::size_t read(char* buffer, std::size_t count) override {
        // Never more than asked, often less: the client must keep reading.
        const std::size_t n = std::min({count, m_bytes.size() - m_pos, m_pieces[m_reads++ % 3]});
        // Once the bytes are used up, n is 0 and the source reports its end, whatever size()
        // announced.
        std::copy_n(m_bytes.data() + m_pos, n, buffer);
        m_pos += n;
        return n;
    }

private:
    // Kept apart from m_bytes.size(), because the tests need the two to disagree.
    std::int64_t m_announced;
    std::string m_bytes;
    std::size_t m_pos = 0;
    std::size_t m_reads = 0;
    // Used in turn by read(): a large limit, then 7 bytes, then a middling one, so short reads
    // fall between long ones.
    const std::size_t m_pieces[3] = {1 << 20, 7, 300'000};
};

// Gives one fixed answer to accepts() and records what it is told. Both accepts() and expects()
// append to asked, so comparing that list checks the order of the calls as well as their values.
class RecordingSink final : public IBodySink {
public:
    explicit RecordingSink(bool accept) : m_accept(accept) {}
    bool accepts(int code, const std::string& reason, const std::vector<std::string>& headerLines) override {
        asked.push_back(std::to_string(code) + " " + reason);
        headers = headerLines;
        return m_accept;
    }
    void write(const char* data, std::size_t size) override {
        ++writes;
        bytes.append(data, size);
    }
    void expects(std::int64_t size) override {
        // A non-fatal check made inside the client's call: a late call fails the test but lets the
        // exchange run on.
        EXPECT_EQ(writes, 0) << "told the length after the body began";
        asked.push_back("expect " + std::to_string(size));
    }
    std::vector<std::string> asked;
    std::vector<std::string> headers;
    std::string bytes;
    int writes = 0;

private:
    bool m_accept;
};

// The request as the server got it, split at the end of its header block.
struct Arrived {
    std::string head;
    std::string body;
    long long contentLength = -1;
};

// Cuts after the blank line, which stays with the head. Without a blank line the whole text is
// head and the body is empty; without a Content-Length line the length stays -1, which tells it
// apart from an announced 0.
Arrived split(const std::string& raw) {
    Arrived arrived;
    const std::size_t end = raw.find("\r\n\r\n");
    arrived.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 4);
    arrived.body = end == std::string::npos ? std::string() : raw.substr(end + 4);
    // The leading line break ties the match to the start of a header line, and the case must match
    // too. The 18 added below is the length of this search text, so the number starts there; atoll
    // stops at the line's end.
    const std::size_t at = arrived.head.find("\r\nContent-Length: ");
    if (at != std::string::npos)
        arrived.contentLength = std::atoll(arrived.head.c_str() + at + 18);
    return arrived;
}

struct SameWireCase {
    const char* name;
    std::size_t size;
};

// The last size is 9 MiB and 5 bytes, so it takes several pieces of a few MiB and ends in an
// uneven one.
const SameWireCase sameWireCases[] = {
    {"empty", 0},
    {"oneByte", 1},
    {"small", 100'000},
    {"severalPieces", (9 << 20) + 5},
};

class BodySourceWire : public ::testing::TestWithParam<SameWireCase> {};

// A body from a source puts on the wire exactly what the same body in memory does.
TEST_P(BodySourceWire, SendsTheSameBytesAsTheBodyInMemory) {
    const std::string body = patterned(GetParam().size, 3);
    auto server = ScriptedServer::fixedResponse(OkEmpty);
    // The logs are declared outside the clients' scopes, so they are still there if a socket
    // reports while its client is destroyed.
    EventLog memoryLog;
    EventLog sourceLog;
    {
        THTTPSend http;
        http.Sock().SetOnStatus(memoryLog.hook());
        // Set for both clients, as the raw requests are compared. The empty case also expects an
        // announced length of 0, where split() would give -1 for a missing header.
        http.SendEmptyBodyHeaders = true;
        http.Headers = {"Date: x"};
        http.Document = body;
        ASSERT_TRUE(http.HTTPMethod("PUT", server->url("http", "/b/o")));
    }
    {
        THTTPSend http;
        http.Sock().SetOnStatus(sourceLog.hook());
        http.SendEmptyBodyHeaders = true;
        http.Headers = {"Date: x"};
        ScriptedSource source(static_cast<std::int64_t>(body.size()), body);
        http.BodySource = &source;
        ASSERT_TRUE(http.HTTPMethod("PUT", server->url("http", "/b/o")));
        EXPECT_FALSE(http.BodySourceChanged());
        EXPECT_EQ(http.ResultText, "OK");
    }
    // Both connections must be finished on the server's side before their recorded requests are
    // compared.
    ASSERT_TRUE(server->waitForFinished(2, 10s));
    const std::vector<std::string> requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both requests on a failure, and
    // they can exceed 9 MiB.
    EXPECT_TRUE(requests[0] == requests[1]);
    EXPECT_EQ(split(requests[1]).contentLength, static_cast<long long>(body.size()));
    // The reported write counts must add up to the whole request, head included.
    EXPECT_EQ(sourceLog.total(HR_WriteCount), static_cast<long long>(requests[1].size()));
    EXPECT_EQ(sourceLog.count(HR_SocketClose), 1u);
    EXPECT_EQ(sourceLog.count(HR_Error), 0u);
}

// The case name becomes part of the test name, so names must be unique and hold no spaces or
// dashes.
INSTANTIATE_TEST_SUITE_P(Sizes, BodySourceWire, ::testing::ValuesIn(sameWireCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A source whose announced size differs from what it holds. Where connects is false, the first
// piece already shows the difference, so the server must see no connection.
struct ChangedCase {
    const char* name;
    std::int64_t announced;
    std::size_t actual;
    // Bytes of the body that go out before the change shows. Pieces are read a
    // few MiB at a time, the first one before connecting.
    std::size_t sentBefore;
    bool connects;
};

// The sizes fit pieces of 4 MiB. With 10 MiB announced and 6 held, the first 4 go out and the next
// piece comes up short. With 9 MiB announced and one byte more held, 8 go out and the last piece
// is held back, so the server never gets a body that looks complete.
const ChangedCase changedCases[] = {
    {"shrinksMidBody", 10 << 20, 6 << 20, 4 << 20, true},
    {"growsMidBody", 9 << 20, (9 << 20) + 1, 8 << 20, true},
    {"growsFarMidBody", 9 << 20, 12 << 20, 8 << 20, true},
    {"shrinksToNothing", 5 << 20, 0, 0, false},
    {"shrinksSmall", 3, 2, 0, false},
    {"growsSmall", 3, 4, 0, false},
    {"emptyGrows", 0, 1, 0, false},
};

class BodySourceChanged : public ::testing::TestWithParam<ChangedCase> {};

// Runs a mismatched source, then an exact one against the same server. The second request serves
// as a marker: it must be the last one recorded, and the only one if the first client was not to
// connect.
TEST_P(BodySourceChanged, CutsTheRequestOffBeforeItsBodyIsComplete) {
    const ChangedCase& c = GetParam();
    auto server = ScriptedServer::fixedResponse(OkEmpty);
    EventLog log;
    {
        THTTPSend http;
        http.Sock().SetOnStatus(log.hook());
        http.SendEmptyBodyHeaders = true;
        // The source supplies the body here, so this text must neither be sent nor replaced by the
        // failure.
        http.Document = "untouched";
        ScriptedSource source(c.announced, patterned(c.actual, 5));
        http.BodySource = &source;
        EXPECT_FALSE(http.HTTPMethod("PUT", server->url("http", "/b/o")));
        EXPECT_TRUE(http.BodySourceChanged());
        EXPECT_EQ(http.ResultCode, 500);
        EXPECT_EQ(http.ResultText, "");
        EXPECT_EQ(http.Document, "untouched");
    }
    // Another exchange after it: by its end the server has accepted every connection.
    {
        THTTPSend next;
        ScriptedSource exact(4, "abcd");
        next.BodySource = &exact;
        EXPECT_TRUE(next.HTTPMethod("PUT", server->url("http", "/b/o")));
        EXPECT_FALSE(next.BodySourceChanged());
    }
    // acceptedCount() is read after the second exchange, so the wait covers one or two
    // connections, as the case has it.
    ASSERT_TRUE(server->waitForFinished(server->acceptedCount(), 10s));
    std::vector<std::string> requests = server->requests();
    ASSERT_EQ(requests.size(), c.connects ? 2u : 1u);
    EXPECT_EQ(split(requests.back()).body, "abcd");
    if (c.connects) {
        const Arrived arrived = split(requests[0]);
        // The head went out with the announced size before the change showed, so the body falls
        // short of it.
        EXPECT_EQ(arrived.contentLength, c.announced);
        EXPECT_EQ(arrived.body.size(), c.sentBefore);
        // The shorter pattern is a prefix of the source's bytes, so this checks content and not
        // just length.
        EXPECT_TRUE(arrived.body == patterned(c.sentBefore, 5));
        EXPECT_EQ(log.count(HR_SocketClose), 1u);
    } else {
        // Not even a socket event may be reported when the first piece gives the change away.
        EXPECT_TRUE(log.events().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, BodySourceChanged, ::testing::ValuesIn(changedCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// An exception from read() must pass out of HTTPMethod, unlike a changed size, which makes it
// return false.
TEST(BodySource, AFailingSourceEndsTheExchangeWithItsError) {
    class Failing final : public IBodySource {
    public:
        std::int64_t size() override { return 10; }
        std::size_t read(char*, std::size_t) override { throw std::runtime_error("disk gone"); }
    } failing;
    auto server = ScriptedServer::fixedResponse(OkEmpty);
    THTTPSend http;
    http.BodySource = &failing;
    EXPECT_THROW(http.HTTPMethod("PUT", server->url("http", "/b/o")), std::runtime_error);
    // The first piece is read before connecting.
    EXPECT_EQ(server->acceptedCount(), 0u);
}

struct SinkCase {
    const char* name;
    std::string response;
    bool accept;
    // What the sink was asked, "code reason", and the announced length it was told, "expect N".
    std::vector<std::string> asked;
    std::string sunk;     // bytes the sink got
    std::string document; // what Document holds afterwards
    bool complete;
};

// In each case the body ends up in the sink or in Document, not in both. A length is passed on
// only where the response announces one: the chunked body "abc" and "de" arrives as "abcde" with
// no "expect" entry. A body that runs to the close counts as complete, but 4 bytes of an announced
// 10 do not.
const SinkCase sinkCases[] = {
    {"accepted",
     "HTTP/1.1 200 OK\r\nETag: \"5d41402abc4b2a76b9719d911017c592\"\r\nContent-Length: 5\r\n\r\nhello",
     true,
     {"200 OK", "expect 5"},
     "hello",
     "",
     true},
    {"refused", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnone", false, {"404 Not Found"}, "", "none", true},
    {"acceptedChunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
     true,
     {"200 OK"},
     "abcde",
     "",
     true},
    {"acceptedToTheClose", "HTTP/1.0 200 OK\r\n\r\nuntil the end", true, {"200 OK"}, "until the end", "", true},
    {"acceptedCutShort",
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd",
     true,
     {"200 OK", "expect 10"},
     "abcd",
     "",
     false},
    {"noStatusLineIsNotOffered", "garbage\r\nmore", true, {}, "", "garbage\r\nmore", true},
    {"noContentIsNotOffered", "HTTP/1.1 204 No Content\r\n\r\n", true, {}, "", "", true},
};

class BodySinkTest : public ::testing::TestWithParam<SinkCase> {};

TEST_P(BodySinkTest, TakesTheBodyOfAnAcceptedResponseOnly) {
    const SinkCase& c = GetParam();
    auto server = ScriptedServer::fixedResponse(c.response);
    THTTPSend http;
    RecordingSink sink(c.accept);
    http.BodySink = &sink;
    // True even for the body cut short, so a caller must look at BodyComplete() as well.
    EXPECT_TRUE(http.HTTPMethod("GET", server->url("http", "/b/o")));
    EXPECT_EQ(sink.asked, c.asked);
    // Asked with the header lines the exchange ends with, so it can judge the body by them.
    EXPECT_EQ(sink.headers, c.asked.empty() ? std::vector<std::string>() : http.Headers);
    EXPECT_EQ(sink.bytes, c.sunk);
    EXPECT_EQ(http.Document, c.document);
    EXPECT_EQ(http.BodySunk(), !c.sunk.empty());
    EXPECT_EQ(http.BodyComplete(), c.complete);
    // One of the two strings is empty in each case, so the sum is the body's length: 4 + 0 for the
    // one cut short, 0 + 4 for the refused one.
    EXPECT_EQ(http.BodyReceived(), static_cast<std::int64_t>(c.sunk.size() + c.document.size()));
}

INSTANTIATE_TEST_SUITE_P(Responses, BodySinkTest, ::testing::ValuesIn(sinkCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

class LargeBodySink : public ::testing::TestWithParam<bool> {};

TEST_P(LargeBodySink, ArrivesWholeInFewLargePieces) {
    const bool tls = GetParam();
    // At 24 MiB, the limit on reads checked below comes to 24 MiB / 64 KiB = 384.
    const std::string body = patterned(24 << 20, 9);
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ScriptedServer::Options options;
    if (tls) {
        // The first tlsFiles() call also sets the environment that names the trusted CA, so it has
        // to come before the client's request.
        options = tlsFiles().serverOptions(Cert::Good);
    }
    auto server = ScriptedServer::fixedResponse(response, options);
    THTTPSend http;
    EventLog log;
    http.Sock().SetOnStatus(log.hook());
    RecordingSink sink(true);
    http.BodySink = &sink;
    EXPECT_TRUE(http.HTTPMethod("GET", server->url(tls ? "https" : "http", "/b/o")));
    EXPECT_TRUE(http.BodyComplete());
    EXPECT_EQ(http.BodyReceived(), static_cast<std::int64_t>(body.size()));
    EXPECT_TRUE(sink.bytes == body);
    // Read counts cover the response head too, hence the size of the whole response and not of the
    // body.
    EXPECT_EQ(log.total(HR_ReadCount), static_cast<long long>(response.size()));
    // Each read takes what has arrived, up to a few MiB (with TLS: more than one
    // record), so there are far fewer reads than 64 KiB pieces would need.
    EXPECT_LT(log.count(HR_ReadCount), body.size() / (64 << 10));
    EXPECT_EQ(log.count(HR_Error), 0u);
}

INSTANTIATE_TEST_SUITE_P(Schemes, LargeBodySink, ::testing::Bool(),
                         [](const auto& testInfo) { return std::string(testInfo.param ? "https" : "http"); });

// The 5000 bytes past the limit must still be read and counted, though Document drops them. The
// 500 is the server's own status here: HTTPMethod returns true, while a failed exchange returns
// false.
TEST(BodySink, ARefusedBodyIsKeptOnlyUpToItsLimit) {
    const std::string body = patterned(THTTPSend::RefusedBodyKept + 5000, 2);
    auto server = ScriptedServer::fixedResponse("HTTP/1.1 500 Bad\r\nContent-Length: " + std::to_string(body.size()) +
                                                "\r\n\r\n" + body);
    THTTPSend http;
    RecordingSink sink(false);
    http.BodySink = &sink;
    EXPECT_TRUE(http.HTTPMethod("GET", server->url("http", "/b/o")));
    EXPECT_TRUE(http.BodyComplete());
    EXPECT_EQ(http.BodyReceived(), static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(http.Document.size(), THTTPSend::RefusedBodyKept);
    EXPECT_TRUE(http.Document == body.substr(0, THTTPSend::RefusedBodyKept));
    EXPECT_TRUE(sink.bytes.empty());
}

// Accepting the response is what leads to write(), whose exception must reach the caller of
// HTTPMethod.
TEST(BodySink, AFailingSinkEndsTheExchangeWithItsError) {
    class Failing final : public IBodySink {
    public:
        bool accepts(int, const std::string&, const std::vector<std::string>&) override { return true; }
        void write(const char*, std::size_t) override { throw std::runtime_error("disk full"); }
    } failing;
    auto server = ScriptedServer::fixedResponse("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    THTTPSend http;
    http.BodySink = &failing;
    EXPECT_THROW(http.HTTPMethod("GET", server->url("http", "/b/o")), std::runtime_error);
}

} // namespace
