#include "http/HTTPSend.h"
#include "support/OneConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// What a peer reads until the connection ends, and how it ended.
struct TReadToEnd {
    std::size_t bytes = 0;
    int endError = 0; // 0: an orderly end
};

TReadToEnd readToEnd(int fd) {
    TReadToEnd result;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            result.bytes += static_cast<std::size_t>(got);
            continue;
        }
        result.endError = got == 0 ? 0 : errno;
        return result;
    }
}

TEST(HttpReset, AnAbortedUploadResetsTheConnectionAndCountsWhatTheSocketTook) {
    OneConnection server;
    std::future<int> accepted = std::async(std::launch::async, [&server] { return server.accept(); });
    THTTPSend http(60000);
    TBodyCount counted;
    http.RequestBodyCount = &counted;
    const std::size_t bodySize = 64 << 20;
    http.Document = std::string(bodySize, 'u');
    std::atomic<bool> sending{false};
    http.Sock().SetOnStatus([&sending](void*, THookSocketReason reason, const std::string&) {
        if (reason == HR_WriteCount)
            sending = true;
    });
    std::future<bool> done = std::async(std::launch::async, [&http, &server] {
        return http.HTTPMethod("PUT", "http://127.0.0.1:" + std::to_string(server.port()) + "/b/o");
    });
    ASSERT_EQ(accepted.wait_for(20s), std::future_status::ready);
    const int peer = accepted.get();
    ASSERT_GE(peer, 0);
    // The peer reads nothing yet: the sender's buffers fill and the body stalls.
    while (!sending || counted.done.load() == 0)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    http.Sock().Abort();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(done.get());
    EXPECT_EQ(counted.total.load(), static_cast<std::int64_t>(bodySize));
    EXPECT_GT(counted.done.load(), 0);
    EXPECT_LT(counted.done.load(), static_cast<std::int64_t>(bodySize));

    // The peer finds a reset, not the end of a request it might take as whole, and
    // never more than the socket took.
    const TReadToEnd end = readToEnd(peer);
    EXPECT_EQ(end.endError, ECONNRESET);
    EXPECT_LT(end.bytes, bodySize);
}

TEST(HttpReset, AResetDuringTheTlsHandshakeIsNamed) {
    OneConnection server;
    std::thread peer([&server] {
        const int fd = server.accept();
        char hello[512];
        // Takes the client hello, then resets the connection instead of answering it.
        (void)::recv(fd, hello, sizeof hello, 0);
        server.reset();
    });
    THTTPSend http(20000);
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_FALSE(http.HTTPMethod("GET", "https://" + hostPort + "/"));
    peer.join();
    EXPECT_EQ(http.Failure().kind, THttpFailure::Kind::Handshake);
    EXPECT_EQ(http.FailureText(), "TLS: the handshake with " + hostPort + " failed: connection reset by peer");
}

} // namespace
