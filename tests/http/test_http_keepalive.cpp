// A client that asks to keep its connection: which answers let it, and what a kept
// connection that the server closes costs the next exchange.
#include "http/HTTPSend.h"
#include "support/RawRequest.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct KeepCase {
    const char* title;
    const char* answer; // sent for every request
    bool serverCloses;  // after each answer
    bool kept;          // the client keeps the connection for the next exchange
};

const KeepCase kKeepCases[] = {
    {"Http11Sized", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, true},
    {"Http11Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, true},
    {"Http11SaysClose", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", true, false},
    {"Http11SaysCloseAmongOthers", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nconnection: TE, Close\r\n\r\nok", true,
     false},
    {"Http10Plain", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, false},
    {"Http10KeepAlive", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n\r\nok", false, true},
    {"BodyUpToTheClose", "HTTP/1.1 200 OK\r\n\r\nok", true, false},
    {"BytesAfterTheBody", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", true, false},
    {"SaysKeptButCloses", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, true},
};

class KeepAliveTest : public ::testing::TestWithParam<KeepCase> {};

TEST_P(KeepAliveTest, TheAnswerDecidesWhetherTheNextExchangeSharesTheConnection) {
    const KeepCase& c = GetParam();
    ScriptedServer server([&c](ScriptedServer::Connection& connection) {
        while (!connection.readRequest().empty()) {
            connection.send(c.answer);
            if (c.serverCloses) {
                connection.close();
                return;
            }
        }
    });
    THTTPSend http(5000);
    http.KeepAlive = true;
    for (int exchange = 0; exchange < 3; ++exchange) {
        http.Clear();
        ASSERT_TRUE(http.HTTPMethod("GET", server.url("http", "/b?marker=" + std::to_string(exchange))))
            << exchange << ": " << http.FailureText();
        EXPECT_EQ(http.ResultCode, 200) << exchange;
        EXPECT_TRUE(http.BodyComplete()) << exchange;
        EXPECT_EQ(http.Document.substr(0, 2), "ok") << exchange;
        EXPECT_EQ(http.ConnectionKept(), c.kept) << exchange;
    }
    // Whatever the server did, each request arrived once, in order, as HTTP/1.1.
    std::vector<std::string> lines;
    for (const std::string& bytes : server.requests())
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t end = bytes.find("\r\n\r\n", at);
            if (end == std::string::npos)
                break;
            const RawRequest request = parsedRequest(bytes.substr(at, end + 4 - at));
            lines.push_back(request.verb + " " + request.target + " " + request.version);
            at = end + 4;
        }
    EXPECT_EQ(lines, (std::vector<std::string>{"GET /b?marker=0 HTTP/1.1", "GET /b?marker=1 HTTP/1.1",
                                               "GET /b?marker=2 HTTP/1.1"}));
    EXPECT_EQ(server.acceptedCount(), c.kept && !c.serverCloses ? 1u : 3u);
}

INSTANTIATE_TEST_SUITE_P(Answers, KeepAliveTest, ::testing::ValuesIn(kKeepCases),
                         [](const ::testing::TestParamInfo<KeepCase>& param) { return param.param.title; });

// A request with a body never asks to keep the connection: it could not simply be sent again.
TEST(KeepAlive, ARequestWithABodyGoesOutAsBefore) {
    auto server = ScriptedServer::fixedResponse("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    THTTPSend http(5000);
    http.KeepAlive = true;
    http.Document = "body";
    ASSERT_TRUE(http.HTTPMethod("PUT", server->url("http", "/b/o")));
    EXPECT_FALSE(http.ConnectionKept());
    ASSERT_TRUE(server->waitForFinished(1, 10s));
    EXPECT_EQ(parsedRequest(server->requests().at(0)).version, "HTTP/1.0");
}

// Asked for, a request with a body keeps the connection too; one that the server
// closed after its answer (seen before the body goes out, or only when sending on
// it fails while the body is still all in hand) takes a new connection instead
// of failing.
TEST(KeepAlive, WithBodiesTheConnectionCarriesUploadsWhileTheServerKeepsIt) {
    const struct {
        const char* name;
        bool serverCloses;
        bool closeSeenFirst; // the client takes up the connection only once the close has come
    } cases[] = {{"the server keeps the connection", false, false},
                 {"the server closes after each answer, seen first", true, true},
                 {"the server closes after each answer, at once", true, false}};
    for (const auto& c : cases) {
        const bool serverCloses = c.serverCloses;
        SCOPED_TRACE(c.name);
        ScriptedServer server([serverCloses](ScriptedServer::Connection& connection) {
            while (!connection.readRequest().empty()) {
                connection.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
                if (serverCloses) {
                    connection.close();
                    return;
                }
            }
        });
        THTTPSend http(5000);
        http.KeepAlive = true;
        http.KeepAliveWithBody = true;
        for (int exchange = 0; exchange < 3; ++exchange) {
            http.Clear();
            http.Document = "part " + std::to_string(exchange);
            ASSERT_TRUE(http.HTTPMethod("PUT", server.url("http", "/b/o?partNumber=" + std::to_string(exchange))))
                << exchange << ": " << http.FailureText();
            EXPECT_EQ(http.ResultCode, 200) << exchange;
            // Give the server's close the moment it needs to arrive.
            if (c.closeSeenFirst) {
                ASSERT_TRUE(server.waitForFinished(static_cast<std::size_t>(exchange) + 1, 10s));
            }
        }
        EXPECT_EQ(server.acceptedCount(), serverCloses ? 3u : 1u);
        const auto requests = server.requests();
        std::string all;
        for (const std::string& request : requests)
            all += request;
        for (int exchange = 0; exchange < 3; ++exchange)
            EXPECT_NE(all.find("partNumber=" + std::to_string(exchange) + " HTTP/1.1\r\n"), std::string::npos);
        EXPECT_NE(all.find("part 2"), std::string::npos);
    }
}

// A kept connection on which the server stays silent is no closed one: the time-out
// is the exchange's failure, not a reason to send the request again.
TEST(KeepAlive, ASilentKeptConnectionTimesOutWithoutASecondTry) {
    ScriptedServer server([](ScriptedServer::Connection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        connection.readRequest();
        connection.holdUntilClientGone();
    });
    THTTPSend http(300);
    http.KeepAlive = true;
    ASSERT_TRUE(http.HTTPMethod("GET", server.url("http", "/b")));
    ASSERT_TRUE(http.ConnectionKept());
    http.Clear();
    EXPECT_FALSE(http.HTTPMethod("GET", server.url("http", "/b?marker=a")));
    EXPECT_EQ(http.Failure().kind, THttpFailure::Kind::TimedOut);
    EXPECT_EQ(server.acceptedCount(), 1u);
}

// A connection opened ahead of any request carries the first exchange as a new
// one would: a server that closed it meanwhile costs a new connection, one that
// refuses the upload early is heard, and a cut is the exchange's own failure,
// not a reason for the client to send the body again.
TEST(OpenedConnection, CarriesTheFirstExchangeAsANewOneWould) {
    const std::string body(6 << 20, 'b'); // more than the client reads of a source at once
    enum class Server { Answers, ClosesBeforeTheRequest, RefusesEarly, CutsMidBody };
    const struct {
        const char* name;
        Server server;
        bool answered;
        int code;
        std::size_t connections;
    } cases[] = {
        {"the server answers", Server::Answers, true, 200, 1},
        {"the server closed it before the request", Server::ClosesBeforeTheRequest, true, 200, 2},
        {"the server refuses the upload before its body", Server::RefusesEarly, true, 403, 1},
        {"the server cuts the body off", Server::CutsMidBody, false, 500, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> accepted{0};
        ScriptedServer server([&c, &body, &accepted](ScriptedServer::Connection& connection) {
            const bool first = accepted.fetch_add(1) == 0;
            if (c.server == Server::ClosesBeforeTheRequest && first) {
                connection.close();
                return;
            }
            if (c.server == Server::RefusesEarly) {
                connection.readHead();
                connection.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                connection.close();
                return;
            }
            if (c.server == Server::CutsMidBody) {
                connection.readHead();
                connection.readBytes(body.size() / 4);
                connection.close();
                return;
            }
            connection.readRequest();
            connection.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
            connection.holdUntilClientGone();
        });
        THTTPSend http(5000);
        ASSERT_TRUE(http.Open(server.url("http", "/")));
        ASSERT_TRUE(http.ConnectionKept());
        if (c.server == Server::ClosesBeforeTheRequest) {
            ASSERT_TRUE(server.waitForFinished(1, 10s));
        }
        http.KeepAlive = true;
        http.KeepAliveWithBody = true;
        http.Document = body;
        EXPECT_EQ(http.HTTPMethod("PUT", server.url("http", "/b/o?partNumber=1")), c.answered) << http.FailureText();
        EXPECT_EQ(http.ResultCode, c.code);
        EXPECT_EQ(server.acceptedCount(), c.connections);
    }
}

// Nothing is kept when the endpoint can't be reached.
TEST(OpenedConnection, AnUnreachableEndpointLeavesNothingKept) {
    std::uint16_t port = 0;
    {
        ScriptedServer gone([](ScriptedServer::Connection&) {});
        port = gone.port();
    }
    THTTPSend http(2000);
    EXPECT_FALSE(http.Open("http://127.0.0.1:" + std::to_string(port) + "/"));
    EXPECT_FALSE(http.ConnectionKept());
    EXPECT_EQ(http.Failure().kind, THttpFailure::Kind::Connect);
}

} // namespace
