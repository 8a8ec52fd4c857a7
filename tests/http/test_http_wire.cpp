/*
 * Runs THTTPSend against a ScriptedServer in the same process, so a test sees both the exact bytes
 * that went out and what the client made of the answer. The request table runs over IPv4 and again
 * over IPv6, and the response table feeds one prepared answer per case, whole or in small pieces.
 * The remaining tests cover requests that got no usable answer, where ResultCode and Document tell
 * whether the request went out. Handlers run on the server's side, so a test calls waitForFinished
 * before it reads the recorded requests or anything a handler wrote.
 */
#include "http/HTTPSend.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The declared length of 2 matches the body "ok", and expectWire compares status, headers and body
// with these very values, so a change here has to be made there too.
const std::string okResponse = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// One request to make and the bytes it must become. Each case is used twice, once for each address
// family.
struct WireCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    const char* verb;
    const char* target;
    // A std::string rather than a char pointer, because putBody holds a NUL byte: it is built with
    // the explicit length 12 (4 + 1 + 2 + 5), where a plain literal would end after "body".
    std::string body;
    // A null pointer leaves the client's own type in place, which the cases with a body then
    // expect as text/html.
    const char* mimeType;
    // Matters only for an empty body: true sends Content-Type and Content-Length: 0, false sends
    // neither. With a body both lines go out either way, as putBodyWithHeadersFlag shows.
    bool emptyBodyHeaders;
    // {HOST} stands for the server's host and port.
    std::string expected;
};

// The order of lines is part of the contract: request line, Host, User-Agent, the content lines if
// there are some, then the caller's own headers. The verb is put in upper case, but the target
// goes out byte for byte, even with the malformed escape %zz, since changing it would no longer
// fit what the caller signed.
const WireCase wireCases[] = {
    {"get", "GET", "/bucket/item", "", nullptr, false,
     "GET /bucket/item HTTP/1.0\r\nHost: {HOST}\r\nUser-Agent: Mozilla/4.0 (compatible; Synapse)\r\n"
     "Date: Tue, 27 Mar 2007 19:36:42 +0000\r\nAuthorization: AWS id:sig\r\n\r\n"},
    {"getRoot", "GET", "/", "", nullptr, false,
     "GET / HTTP/1.0\r\nHost: {HOST}\r\nUser-Agent: Mozilla/4.0 (compatible; Synapse)\r\n"
     "Date: Tue, 27 Mar 2007 19:36:42 +0000\r\nAuthorization: AWS id:sig\r\n\r\n"},
    {"lowerCaseVerb", "get", "/b", "", nullptr, false,
     "GET /b HTTP/1.0\r\nHost: {HOST}\r\nUser-Agent: Mozilla/4.0 (compatible; Synapse)\r\n"
     "Date: Tue, 27 Mar 2007 19:36:42 +0000\r\nAuthorization: AWS id:sig\r\n\r\n"},
    {"targetUntouched", "GET", "/b/a%20b+c%2F%zz?acl", "", nullptr, false,
     "GET /b/a%20b+c%2F%zz?acl HTTP/1.0\r\nHost: {HOST}\r\nUser-Agent: Mozilla/4.0 (compatible; Synapse)\r\n"
     "Date: Tue, 27 Mar 2007 19:36:42 +0000\r\nAuthorization: AWS id:sig\r\n\r\n"},
    {"putBody", "PUT", "/b/o", std::string("body\0\r\nbytes", 12), "binary/octet-stream", false,
     "PUT /b/o HTTP/1.0\r\nHost: {HOST}\r\nUser-Agent: Mozilla/4.0 (compatible; Synapse)\r\n"
     "Content-Type: binary/octet-stream\r\nContent-Length: 12\r\n"
     "Date: Tue, 27 Mar 2007 19:36:42 +0000\r\nAuthorization: AWS id:sig\r\n\r\n" +
         std::string("body\0\r\nbytes", 12)},
    {"putDefaultType", "PUT", "/b/o", "x", nullptr, false,
     "PUT /b/o HTTP/1.0\r\nHost: {HOST}\r\nUser-Agent: Mozilla/4.0 (compatible; Synapse)\r\n"
     "Content-Type: text/html\r\nContent-Length: 1\r\n"
     "Date: Tue, 27 Mar 2007 19:36:42 +0000\r\nAuthorization: AWS id:sig\r\n\r\nx"},
    {"putEmpty", "PUT", "/b", "", "binary/octet-stream", false,
     "PUT /b HTTP/1.0\r\nHost: {HOST}\r\nUser-Agent: Mozilla/4.0 (compatible; Synapse)\r\n"
     "Date: Tue, 27 Mar 2007 19:36:42 +0000\r\nAuthorization: AWS id:sig\r\n\r\n"},
    {"putEmptyWithHeaders", "PUT", "/b/o", "", "binary/octet-stream", true,
     "PUT /b/o HTTP/1.0\r\nHost: {HOST}\r\nUser-Agent: Mozilla/4.0 (compatible; Synapse)\r\n"
     "Content-Type: binary/octet-stream\r\nContent-Length: 0\r\n"
     "Date: Tue, 27 Mar 2007 19:36:42 +0000\r\nAuthorization: AWS id:sig\r\n\r\n"},
    {"putBodyWithHeadersFlag", "PUT", "/b/o", "abc", "text/html", true,
     "PUT /b/o HTTP/1.0\r\nHost: {HOST}\r\nUser-Agent: Mozilla/4.0 (compatible; Synapse)\r\n"
     "Content-Type: text/html\r\nContent-Length: 3\r\n"
     "Date: Tue, 27 Mar 2007 19:36:42 +0000\r\nAuthorization: AWS id:sig\r\n\r\nabc"},
    {"delete", "DELETE", "/b/o", "", nullptr, false,
     "DELETE /b/o HTTP/1.0\r\nHost: {HOST}\r\nUser-Agent: Mozilla/4.0 (compatible; Synapse)\r\n"
     "Date: Tue, 27 Mar 2007 19:36:42 +0000\r\nAuthorization: AWS id:sig\r\n\r\n"},
    {"deleteBody", "DELETE", "/b", "zz", nullptr, false,
     "DELETE /b HTTP/1.0\r\nHost: {HOST}\r\nUser-Agent: Mozilla/4.0 (compatible; Synapse)\r\n"
     "Content-Type: text/html\r\nContent-Length: 2\r\n"
     "Date: Tue, 27 Mar 2007 19:36:42 +0000\r\nAuthorization: AWS id:sig\r\n\r\nzz"},
};

// Replaces the first occurrence only, which is enough because each expected text holds {HOST}
// once. A text without it comes back unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Sends one case and checks both directions. It returns void because the ASSERT and SKIP macros
// leave the function with a plain return.
void expectWire(const WireCase& c, ScriptedServer::Options options) {
    std::unique_ptr<ScriptedServer> server;
    // An exception while the server is set up, as on a machine without IPv6, skips the test
    // instead of failing it.
    try {
        server = ScriptedServer::fixedResponse(okResponse, options);
    } catch (const std::exception& error) {
        GTEST_SKIP() << error.what();
    }
    THTTPSend http;
    // These are the caller's lines and must show up last in the request, in this order. After the
    // call the same field holds the response's header lines.
    http.Headers = {"Date: Tue, 27 Mar 2007 19:36:42 +0000", "Authorization: AWS id:sig"};
    http.Document = c.body;
    if (c.mimeType != nullptr)
        http.MimeType = c.mimeType;
    http.SendEmptyBodyHeaders = c.emptyBodyHeaders;

    EXPECT_TRUE(http.HTTPMethod(c.verb, server->url("http", c.target)));
    // The request is compared only after the server is done with the connection, so that
    // requests() holds all of it.
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    // The port is known only at run time, which is why the table carries a placeholder.
    const std::string host = server->host() + ":" + std::to_string(server->port());
    // Comparing with a list of one also proves that no second request was made.
    EXPECT_EQ(server->requests(), std::vector<std::string>{replaced(c.expected, "{HOST}", host)});
    EXPECT_EQ(http.ResultCode, 200);
    EXPECT_EQ(http.ResultText, "OK");
    EXPECT_EQ(http.Document, "ok");
    // The status line stays in the list as its first element, ahead of the real headers.
    EXPECT_EQ(http.Headers, (std::vector<std::string>{"HTTP/1.1 200 OK", "Content-Length: 2"}));
}

class HttpWireTest : public ::testing::TestWithParam<WireCase> {};

TEST_P(HttpWireTest, ExactRequestOverIpv4) {
    expectWire(GetParam(), {});
}

// The same table as above; only the Host line differs, and it is filled in from the server.
TEST_P(HttpWireTest, ExactRequestOverIpv6) {
    ScriptedServer::Options options;
    options.ipv6 = true;
    expectWire(GetParam(), options);
}

INSTANTIATE_TEST_SUITE_P(Requests, HttpWireTest, ::testing::ValuesIn(wireCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Waiting for two finished connections is what proves the point: a client that reused its
// connection would finish only one, and the wait would run out.
TEST(HttpWire, EveryRequestUsesItsOwnConnection) {
    auto server = ScriptedServer::fixedResponse(okResponse);
    THTTPSend http;
    EXPECT_TRUE(http.HTTPMethod("GET", server->url("http", "/one")));
    EXPECT_TRUE(http.HTTPMethod("GET", server->url("http", "/two")));
    ASSERT_TRUE(server->waitForFinished(2, std::chrono::seconds(10)));
    const std::vector<std::string> requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first 20 characters are the request line (17), its CR LF (2) and the H that starts the
    // next line.
    EXPECT_EQ(requests[0].substr(0, 20), "GET /one HTTP/1.0\r\nH");
    // Headers now hold the first response; they go out again as request lines.
    EXPECT_NE(requests[1].find("\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"), std::string::npos);
}

// The TCP_NODELAY flag of each of this process's sockets connected to port, as
// the kernel holds it; found through /proc/self/fd, since client and server
// share the process.
std::vector<int> noDelayOfSocketsTo(std::uint16_t port) {
    // Stays empty when /proc cannot be opened, which makes the comparison in the caller fail
    // rather than pass unseen.
    std::vector<int> flags;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return flags;
    while (const dirent* entry = ::readdir(dir)) {
        // The entries "." and ".." turn into 0 and so drop out below together with the standard
        // streams.
        const int fd = std::atoi(entry->d_name);
        // The directory being read has a descriptor of its own in the list.
        if (fd <= 2 || fd == ::dirfd(dir))
            continue;
        // Large enough for an address of either family; the family field then decides how it is
        // read.
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // Fails for descriptors that are no sockets and for sockets without a peer, such as the
        // listening one.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            continue;
        std::uint16_t peerPort = 0;
        if (peer.ss_family == AF_INET)
            peerPort = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
        else if (peer.ss_family == AF_INET6)
            peerPort = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
        // The accepted end of the same connection has the client's port as its peer, so only the
        // client's end passes.
        if (peerPort != port)
            continue;
        int flag = -1;
        socklen_t flagLength = sizeof flag;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, &flagLength) == 0)
            flags.push_back(flag);
    }
    ::closedir(dir);
    return flags;
}

// A request's head and body go in writes of their own; with Nagle's rule on,
// a short body would wait a round trip for the head's acknowledgement.
TEST(HttpWire, TheConnectionSendsEachWriteAtOnce) {
    for (const bool ipv6 : {false, true}) {
        std::vector<int> seen;
        // Declared ahead of its construction because the handler asks it for its port. The handler
        // needs a connection to run, and the client connects only after the assignment.
        std::unique_ptr<ScriptedServer> server;
        ScriptedServer::Options options;
        options.ipv6 = ipv6;
        server = std::make_unique<ScriptedServer>(
            [&](ScriptedServer::Connection& connection) {
                connection.readRequest();
                // Taken after the request was read and before the answer is sent, while the client
                // must still have its socket open.
                seen = noDelayOfSocketsTo(server->port());
                connection.send(okResponse);
                connection.close();
            },
            options);
        THTTPSend http;
        http.Document = "a short body";
        ASSERT_TRUE(http.HTTPMethod("PUT", server->url("http", "/bucket/item"))) << http.FailureText();
        ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
        // One element means exactly one client socket was found, and the 1 means the option is on.
        EXPECT_EQ(seen, std::vector<int>{1}) << (ipv6 ? "IPv6" : "IPv4");
    }
}

// One answer and what the client must make of it. The server sends it after reading the whole
// request.
struct ResponseCase {
    const char* name;
    std::string response;
    std::size_t pieceSize; // 0: all at once
    // With true, the client has to find the end by the length, the chunks or the status code, or
    // else run into its time-out.
    bool holdAfterSending; // keep the connection open instead of closing it
    int code;
    std::string text;
    std::string document;
    // False when the end of the body was never properly reached; the part that did arrive is still
    // kept in document.
    bool complete;
    // Counts bytes of the body as delivered, without chunk framing: "Wikipedia" in two chunks
    // counts 9.
    std::int64_t received;
    // The announced length, or -1 where none applies: chunked bodies, bodies ended by the close,
    // and a 304, whose Content-Length of 7 is ignored along with the bytes after it.
    std::int64_t expected;
};

// A body without a length is complete when the peer closes, but not when the time-out ends it. A
// first line that is no status line counts as body with code 0, and its LF becomes CR LF: in
// notStatus 15 + 2 + 4 gives 21 bytes, though 20 were sent. In chunkedBroken the first chunk is
// kept and the "XX" in place of its line end stops the reading.
const ResponseCase responseCases[] = {
    {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, true, 200, "OK", "hello", true, 5, 5},
    {"sizedInPieces", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 3, true, 200, "OK", "hello", true, 5, 5},
    {"lowerCaseStatus", "http/1.0 403 Forbidden\r\n\r\n<Error/>", 0, false, 403, "Forbidden", "<Error/>", true, 8, -1},
    {"nonNumericCode", "HTTP/1.0 abc Fine\r\n\r\n", 0, false, 0, "Fine", "", true, 0, -1},
    {"reasonTrimmed", "HTTP/1.1 200    OK   \r\nContent-Length: 0\r\n\r\n", 0, true, 200, "OK", "", true, 0, 0},
    {"emptyReason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 0, true, 200, "", "", true, 0, 0},
    {"notStatus", "<html>hi</html>\nrest", 0, false, 0, "", "<html>hi</html>\r\nrest", true, 21, -1},
    {"leadingEmptyLines", "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n!", 0, true, 200, "OK", "!", true, 1, 1},
    {"chunkedInPieces", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", 4,
     true, 200, "OK", "Wikipedia", true, 9, -1},
    {"closeDelimited", "HTTP/1.0 200 OK\r\n\r\nall of it", 2, false, 200, "OK", "all of it", true, 9, -1},
    {"noContentIgnoresGarbage", "HTTP/1.1 204 No Content\r\n\r\ntrailing garbage", 0, true, 204, "No Content", "", true,
     0, -1},
    {"notModifiedIgnoresGarbage", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\ngarbage", 0, true, 304,
     "Not Modified", "", true, 0, -1},
    {"cutShortByClose", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345", 0, false, 200, "OK", "12345", false, 5,
     10},
    {"cutShortByTimeOut", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345", 0, true, 200, "OK", "12345", false, 5,
     10},
    {"chunkedBroken", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWikiXX\r\n", 0, false, 200, "OK",
     "Wiki", false, 4, -1},
    {"closeDelimitedEndedByTimeOut", "HTTP/1.0 200 OK\r\n\r\nsome", 0, true, 200, "OK", "some", false, 4, -1},
    {"headerCutOff", "HTTP/1.1 200 OK\r\nContent-Len", 0, false, 200, "OK", "", false, 0, -1},
};

class HttpResponseTest : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(HttpResponseTest, Reads) {
    const ResponseCase& c = GetParam();
    ScriptedServer server([&c](ScriptedServer::Connection& connection) {
        connection.readRequest();
        // Pieces of 2 to 4 bytes with a pause between them split lines, chunk sizes and bodies at
        // awkward places, so the reader must carry state from one receive to the next.
        if (c.pieceSize == 0)
            connection.send(c.response);
        else
            connection.sendInPieces(c.response, c.pieceSize, std::chrono::milliseconds(5));
        if (c.holdAfterSending)
            connection.holdUntilClientGone();
    });
    // Cases that hold the connection and expect a short body end by this time-out.
    THTTPSend http(300);
    // Gives Document a value that must be gone afterwards, even in the cases that expect an empty
    // body.
    http.Document = "request body";
    // The return value is left unchecked, since the table describes the outcome by the fields
    // below.
    http.HTTPMethod("PUT", server.url("http", "/b/o"));
    EXPECT_EQ(http.ResultCode, c.code);
    EXPECT_EQ(http.ResultText, c.text);
    EXPECT_EQ(http.Document, c.document);
    EXPECT_EQ(http.BodyComplete(), c.complete);
    EXPECT_EQ(http.BodyReceived(), c.received);
    EXPECT_EQ(http.BodyExpected(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Responses, HttpResponseTest, ::testing::ValuesIn(responseCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A port nobody listens on: bound, then released.
std::uint16_t closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel for a free one, which getsockname then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(HttpOutcome, RefusedConnectionIsNotSent) {
    THTTPSend http;
    http.Document = "kept body";
    http.Headers = {"Date: x"};
    EXPECT_FALSE(http.HTTPMethod("PUT", "http://127.0.0.1:" + std::to_string(closedPort()) + "/b/o"));
    // No server sent this 500: the client sets it when the request did not get out, and Document
    // keeps the caller's body.
    EXPECT_EQ(http.ResultCode, 500);
    EXPECT_EQ(http.ResultText, "");
    EXPECT_EQ(http.Document, "kept body");
}

TEST(HttpOutcome, MalformedUrlIsNotSent) {
    THTTPSend http;
    http.Document = "kept";
    // A leftover value, to show that a call which fails before connecting still overwrites the
    // code.
    http.ResultCode = 7;
    // The bracket around the IPv6 address is never closed.
    EXPECT_FALSE(http.HTTPMethod("GET", "http://[::1/b"));
    EXPECT_EQ(http.ResultCode, 500);
    EXPECT_EQ(http.Document, "kept");
}

struct SilentCase {
    const char* name;
    bool close; // the server closes; otherwise it says nothing until the client gives up
};

class HttpSilentTest : public ::testing::TestWithParam<SilentCase> {};

// The request got out but no answer came. That differs from a request not sent: the code is 0
// instead of 500, and Document no longer holds the payload but a lone CR LF. Closing and silence
// must give the same result.
TEST_P(HttpSilentTest, SentButNoLineCame) {
    const bool closeIt = GetParam().close;
    ScriptedServer server([closeIt](ScriptedServer::Connection& connection) {
        connection.readRequest();
        if (closeIt)
            connection.close();
        else
            connection.holdUntilClientGone();
    });
    THTTPSend http(200);
    http.Document = "payload";
    EXPECT_FALSE(http.HTTPMethod("PUT", server.url("http", "/b/o")));
    EXPECT_EQ(http.ResultCode, 0);
    EXPECT_EQ(http.ResultText, "");
    EXPECT_EQ(http.Document, "\r\n");
    EXPECT_TRUE(http.Headers.empty());
    ASSERT_TRUE(server.waitForFinished(1, std::chrono::seconds(10)));
    EXPECT_NE(server.requests().at(0).find("\r\n\r\npayload"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Silent, HttpSilentTest,
                         ::testing::Values(SilentCase{"closed", true}, SilentCase{"timedOut", false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(HttpOutcome, ServerThatStopsReadingMidUploadMeansNotSent) {
    ScriptedServer server([](ScriptedServer::Connection& connection) { connection.close(); });
    THTTPSend http;
    // 16 MiB is meant to exceed what the socket buffers take in, so the client is still sending
    // when the connection goes away.
    const std::string body(16 << 20, 'u');
    http.Document = body;
    EXPECT_FALSE(http.HTTPMethod("PUT", server.url("http", "/b/o")));
    EXPECT_EQ(http.ResultCode, 500);
    // The body is untouched after the partial upload, so the caller still has all of it for
    // another attempt.
    EXPECT_EQ(http.Document, body);
}

TEST(HttpOutcome, LargeBodyBothWays) {
    // The pattern repeats every 251 bytes, a prime, so a block of 4096 bytes lost or swapped shows
    // up as a mismatch. It also runs through the values 0 to 250, which include NUL, CR and LF.
    std::string body(5'000'000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 131 % 251);
    // Declared before the server, whose handler writes to it, so it outlives the server.
    std::string received;
    ScriptedServer server([&](ScriptedServer::Connection& connection) {
        received = connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        connection.holdUntilClientGone();
    });
    THTTPSend http;
    http.Document = body;
    EXPECT_TRUE(http.HTTPMethod("PUT", server.url("http", "/big")));
    EXPECT_TRUE(http.BodyComplete());
    // Compared with == inside EXPECT_TRUE, so that a failure does not print megabytes.
    EXPECT_TRUE(http.Document == body);
    ASSERT_TRUE(server.waitForFinished(1, std::chrono::seconds(10)));
    // The request ends with the body, so only its tail is compared; the size check keeps the
    // subtraction from wrapping.
    EXPECT_TRUE(received.size() > body.size() &&
                received.compare(received.size() - body.size(), body.size(), body) == 0);
}

} // namespace
