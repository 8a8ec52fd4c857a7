#include "http/HTTPSend.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A loopback listener that takes one connection and leaves what happens on it to the test.
class OneConnection {
public:
    OneConnection() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(m_listen, 1), 0);
        EXPECT_EQ(::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length), 0);
        m_port = ntohs(address.sin_port);
    }
    ~OneConnection() {
        if (m_fd >= 0)
            ::close(m_fd);
        ::close(m_listen);
    }
    std::uint16_t port() const { return m_port; }
    int accept() {
        m_fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        return m_fd;
    }
    // Closes the connection with a reset instead of an orderly end.
    void reset() {
        const linger noLinger{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
        ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_listen = -1;
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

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
