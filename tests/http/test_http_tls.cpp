/*
 * Tests HTTPS at two levels. Most tests send whole requests through THTTPSend to a scripted TLS
 * server and check certificate verification, failure results, chunked answers and large uploads.
 * One test drives TTlsTransport directly over a socket pair, where it can decide when the peer
 * starts to read and so force a full socket. The test certificates come from tlsFiles, which has
 * to run before a client looks for its CA.
 */
#include "http/HTTPSend.h"
#include "http/TlsTransport.h"
#include "support/ScriptedServer.h"
#include "support/TestCa.h"
#include "support/TlsFiles.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string okResponse = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret";

// One certificate and one way of naming the server, with the verdict expected for that pair. The
// same certificate can be right for a name and wrong for an address.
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
    // The server may fail to start, for instance with the IPv6 option on a machine without IPv6.
    // The case is then skipped, not failed.
    try {
        server = ScriptedServer::fixedResponse(okResponse, options);
    } catch (const std::exception& error) {
        GTEST_SKIP() << error.what();
    }
    const std::string host = *c.host != '\0' ? std::string(c.host) : server->host();
    const std::string authority = host + ":" + std::to_string(server->port());

    THTTPSend http;
    // Document carries the request body out and the answer's body back, so its content afterwards
    // shows whether an answer replaced it.
    http.Document = "upload";
    const bool answered = http.HTTPMethod("PUT", "https://" + authority + "/b/o");
    // Waited for in the refused cases too: the server's entry for the connection has to be there
    // before at(0) reads it.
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
        // With no answer from the server the code is 500 and the text is empty. An accepted case
        // gives the server's own 200 and OK.
        EXPECT_EQ(http.ResultCode, 500);
        EXPECT_EQ(http.ResultText, "");
        EXPECT_EQ(http.Document, "upload");
        // An empty request shows that the client sent no part of it, head or body, to a server it
        // did not accept.
        EXPECT_EQ(server->requests().at(0), "");
    }
}

// The DnsOnly pair shows the two kinds of match apart: the certificate is accepted for localhost
// but refused for the address, because a DNS entry does not vouch for an IP address.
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
    // Called for its effect alone: the files have to be there before the client looks for its CA.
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
            // In steps of 5 bytes the 67-byte answer ends with a piece of 2: the empty line after
            // the zero chunk arrives by itself. The client has to wait for it and still join abc
            // and de.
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

// Waits up to 10 seconds for the descriptor. A failed ASSERT ends this helper and marks the test
// as failed, but does not stop the caller's loop.
void waitFor(int fd, short events) {
    pollfd ready{fd, events, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
}

// The transport over one end of a socket pair whose other end a TLS server
// thread holds, reading nothing until it is let go and then everything.
TEST(HttpTls, ASendKeepsBackWhatAFullSocketCannotTakeAndAFlushPutsItOutInOrder) {
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const int client = ends[0];
    const int server = ends[1];
    // A small send buffer against 4 MiB of data makes sure that the socket fills while the peer is
    // not reading.
    const int small = 64 << 10;
    ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    // Only the client's end is made non-blocking, so the transport returns instead of waiting. The
    // server's end stays blocking, and its thread can call SSL_accept and SSL_read without
    // polling.
    ASSERT_EQ(::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK), 0);

    constexpr std::size_t Size = 4 << 20;
    std::string data(Size, '\0');
    // The bytes depend on their position, so a lost, repeated or swapped record shows up in the
    // comparison at the end.
    for (std::size_t i = 0; i < Size; ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    // Made here, before the client looks for the CA the files name.
    const TestCa::ServerFiles& files = tlsFiles().of(Cert::Good);
    std::atomic<bool> read{false};
    std::string received;
    std::thread peer([&] {
        // OpenSSL's socket BIO writes with write(): a client gone early must not kill the test.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context, files.certFile.c_str());
        SSL_CTX_use_PrivateKey_file(context, files.keyFile.c_str(), SSL_FILETYPE_PEM);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, server);
        if (SSL_accept(ssl) == 1) {
            // The handshake is complete by now, but no data is taken until the flag is set. This
            // is what lets the client's socket fill up.
            while (!read.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            char buffer[64 << 10];
            int got = 0;
            // Stops at the expected size without waiting for the client to close, which it does
            // only after joining this thread.
            while (received.size() < Size && (got = SSL_read(ssl, buffer, sizeof buffer)) > 0)
                received.append(buffer, static_cast<std::size_t>(got));
        }
        SSL_free(ssl);
        SSL_CTX_free(context);
    });
    // Lets the peer go however the test ends.
    struct TRelease {
        std::thread& peer;
        std::atomic<bool>& read;
        int client, server;
        ~TRelease() {
            // The order matters: the flag ends the waiting loop, the shutdown wakes a peer blocked
            // in accept or read, and only then can the join return. The descriptors are closed
            // last, when the thread no longer uses them. Without the join, an early return from
            // the test would destroy a running std::thread and end the program.
            read = true;
            ::shutdown(client, SHUT_RDWR);
            if (peer.joinable())
                peer.join();
            ::close(client);
            ::close(server);
        }
    } release{peer, read, client, server};

    // The transport is declared after the release object and so is destroyed before it, while its
    // descriptor is still open.
    std::string error;
    const std::unique_ptr<TTlsTransport> tls = TTlsTransport::open(client, "127.0.0.1", error);
    ASSERT_NE(tls, nullptr) << error;
    // A non-blocking handshake takes several calls. Each one that is not done names the direction
    // it waits for, and polling for the other could use up the whole time-out.
    for (TIoStep step = tls->handshake(); step.kind != TIoStep::Kind::Done; step = tls->handshake()) {
        ASSERT_NE(step.kind, TIoStep::Kind::Failed) << step.error;
        waitFor(client, step.kind == TIoStep::Kind::WantRead ? POLLIN : POLLOUT);
    }
    // Nothing is read: the sends take bytes until the socket is full, and the
    // records made of the last of them wait in the transport.
    std::size_t taken = 0;
    TIoStep step = tls->send(data.data(), Size);
    for (; step.kind == TIoStep::Kind::Done; step = tls->send(data.data() + taken, Size - taken)) {
        ASSERT_GT(step.bytes, 0u);
        taken += step.bytes;
        // Taking all 4 MiB here would mean that the socket never filled, and the test would prove
        // nothing about bytes held back.
        ASSERT_LT(taken, Size);
    }
    EXPECT_EQ(step.kind, TIoStep::Kind::WantWrite);
    EXPECT_GT(taken, 0u);
    // A flush cannot finish either while the peer reads nothing, which shows that records are
    // still waiting.
    EXPECT_EQ(tls->flush().kind, TIoStep::Kind::WantWrite);

    read = true;
    // A send that wants to wait has taken nothing, so taken stays as it is and the same bytes are
    // offered again.
    while (taken < Size) {
        waitFor(client, POLLOUT);
        step = tls->send(data.data() + taken, Size - taken);
        ASSERT_NE(step.kind, TIoStep::Kind::Failed) << step.error;
        if (step.kind == TIoStep::Kind::Done)
            taken += step.bytes;
    }
    // Reaching Size means that the transport has accepted the bytes, not that they have left it.
    // Without this flush the peer could wait for the last records while the join below waits for
    // the peer.
    for (step = tls->flush(); step.kind == TIoStep::Kind::WantWrite; step = tls->flush())
        waitFor(client, POLLOUT);
    EXPECT_EQ(step.kind, TIoStep::Kind::Done);
    // The peer's thread writes received without a lock, so the string may be read only after the
    // join.
    peer.join();
    // Compared as a plain bool, so that a failure prints the length and not 4 MiB of bytes.
    EXPECT_TRUE(received == data) << received.size() << " bytes arrived";
}

// A server that takes the body slowly keeps the client's socket full, so that
// records gathered for it wait in the client, the request's last ones among them.
// They all have to arrive, in order, before the client waits for the answer: a
// client that waited with bytes still held back would wait for ever.
TEST(HttpTls, AnUploadTheServerReadsSlowlyArrivesWholeBeforeTheAnswerIsAwaited) {
    constexpr std::size_t BodySize = 16 << 20;
    std::string body(BodySize, '\0');
    for (std::size_t i = 0; i < BodySize; ++i)
        body[i] = static_cast<char>((i * 2654435761u) >> 11);
    ScriptedServer server(
        [](ScriptedServer::Connection& connection) {
            // Reads the head alone, which leaves the body for the paced loop below.
            connection.readHead();
            std::size_t got = 0;
            while (got < BodySize) {
                // At most 128 KiB are taken before each pause of 1 ms, so 16 MiB needs at least
                // 128 rounds.
                const std::string piece = connection.readBytes(std::min<std::size_t>(BodySize - got, 128 << 10));
                // An empty piece means that no more will come. The server then leaves without an
                // answer and the client's request fails.
                if (piece.empty())
                    return;
                got += piece.size();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            connection.send(okResponse);
        },
        tlsFiles().serverOptions(Cert::Good));
    // The 5-second time-out turns an upload that gets stuck into a failure with a text, instead of
    // a test that hangs.
    THTTPSend http(5000);
    http.Document = body;
    ASSERT_TRUE(http.HTTPMethod("PUT", server.url("https", "/b/o"))) << http.FailureText();
    EXPECT_EQ(http.ResultCode, 200);
    EXPECT_EQ(http.Document, "secret");
    ASSERT_TRUE(server.waitForFinished(1, std::chrono::seconds(10)));
    const std::string request = server.requests().at(0);
    // Guards the subtraction below, which would wrap around if the request were shorter than the
    // body.
    ASSERT_GE(request.size(), BodySize);
    // The body is compared with the end of the request, so the length of the head need not be
    // known.
    EXPECT_TRUE(request.compare(request.size() - BodySize, BodySize, body) == 0);
}

} // namespace
