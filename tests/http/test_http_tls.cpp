#include "http/HTTPSend.h"
#include "support/ScriptedServer.h"
#include "support/TestCa.h"
#include "support/TlsFiles.h"

#include <gtest/gtest.h>

namespace {

const std::string okResponse = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret";

struct TlsCase {
    const char* name;
    Cert cert;
    const char* host; // what the URL names; empty: the server's address literal
    bool ipv6;
    bool accepted;
};

class HttpTlsTest : public ::testing::TestWithParam<TlsCase> {};

TEST_P(HttpTlsTest, VerifiesTheServer) {
    const TlsCase& c = GetParam();
    ScriptedServer::Options options = tlsFiles().serverOptions(c.cert);
    options.ipv6 = c.ipv6;
    std::unique_ptr<ScriptedServer> server;
    try {
        server = ScriptedServer::fixedResponse(okResponse, options);
    } catch (const std::exception& error) {
        GTEST_SKIP() << error.what();
    }
    const std::string host = *c.host != '\0' ? std::string(c.host) : server->host();
    const std::string authority = host + ":" + std::to_string(server->port());

    THTTPSend http;
    http.Document = "upload";
    const bool answered = http.HTTPMethod("PUT", "https://" + authority + "/b/o");
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    if (c.accepted) {
        EXPECT_TRUE(answered);
        EXPECT_EQ(http.ResultCode, 200);
        EXPECT_EQ(http.ResultText, "OK");
        EXPECT_EQ(http.Document, "secret");
        EXPECT_EQ(server->requests().at(0), "PUT /b/o HTTP/1.0\r\nHost: " + authority +
                                                "\r\nUser-Agent: Mozilla/4.0 (compatible; Synapse)\r\n"
                                                "Content-Type: text/html\r\nContent-Length: 6\r\n\r\nupload");
        // SNI carries a host name, never an address literal.
        EXPECT_EQ(server->serverNames().at(0), *c.host != '\0' ? std::string(c.host) : std::string());
    } else {
        EXPECT_FALSE(answered);
        EXPECT_EQ(http.ResultCode, 500);
        EXPECT_EQ(http.ResultText, "");
        EXPECT_EQ(http.Document, "upload");
        EXPECT_EQ(server->requests().at(0), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Certificates, HttpTlsTest,
                         ::testing::Values(TlsCase{"trustedByName", Cert::Good, "localhost", false, true},
                                           TlsCase{"trustedByIpAddress", Cert::Good, "", false, true},
                                           TlsCase{"trustedByIpv6Address", Cert::Good, "", true, true},
                                           TlsCase{"ipAddressNeedsIpEntry", Cert::DnsOnly, "", false, false},
                                           TlsCase{"nameStillMatchesWithoutIpEntry", Cert::DnsOnly, "localhost", false,
                                                   true},
                                           TlsCase{"wrongHostName", Cert::WrongName, "localhost", false, false},
                                           TlsCase{"wrongIpAddress", Cert::WrongName, "", false, false},
                                           TlsCase{"untrustedCa", Cert::Untrusted, "localhost", false, false},
                                           TlsCase{"untrustedCaByIpAddress", Cert::Untrusted, "", false, false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(HttpTls, PlainServerIsAConnectionFailure) {
    // Answers the client hello with plain text.
    ScriptedServer server([](ScriptedServer::Connection& connection) {
        connection.send("HTTP/1.1 200 OK\r\n\r\n");
        connection.holdUntilClientGone();
    });
    tlsFiles();
    THTTPSend http;
    http.Document = "kept";
    EXPECT_FALSE(http.HTTPMethod("GET", server.url("https", "/")));
    EXPECT_EQ(http.ResultCode, 500);
    EXPECT_EQ(http.Document, "kept");
}

TEST(HttpTls, ChunkedBodyOverTls) {
    const ScriptedServer::Options options = tlsFiles().serverOptions(Cert::Good);
    ScriptedServer server(
        [](ScriptedServer::Connection& connection) {
            connection.readRequest();
            connection.sendInPieces(
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 5,
                std::chrono::milliseconds(2));
        },
        options);
    THTTPSend http;
    EXPECT_TRUE(http.HTTPMethod("GET", server.url("https", "/")));
    EXPECT_EQ(http.Document, "abcde");
    EXPECT_TRUE(http.BodyComplete());
}

} // namespace
