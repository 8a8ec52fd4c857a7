/*
 * Runs a loopback HTTP server on one background thread, taking one connection at a time and one
 * request per connection. The body of a PUT is compared byte by byte with the byteAt() pattern and
 * the outcome kept for puts(); other requests are answered with generated bytes of the same
 * pattern. m_mutex guards the results shared with the caller's thread, and m_stopFd ends the loop.
 */
#include "BulkServer.h"

#include "support/SocketSend.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t Piece = 1 << 20;

} // namespace

BulkServer::BulkServer() {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_stopFd = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 in the zeroed address lets the system pick a free port, which getsockname() then
    // reads back. Listening starts before the thread, so clients can connect as soon as the
    // constructor returns.
    if (m_listenFd < 0 || m_stopFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_listenFd, 8) != 0 || ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("BulkServer: cannot listen");
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

BulkServer::~BulkServer() {
    // Makes m_stopFd readable, which wakes the poll() that has no timeout. The join precedes the
    // closes because serve() still uses both descriptors.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_stopFd, &one, sizeof one);
    m_thread.join();
    ::close(m_listenFd);
    ::close(m_stopFd);
}

std::vector<BulkServer::TPut> BulkServer::puts() const {
    std::lock_guard lock(m_mutex);
    return m_puts;
}

void BulkServer::serve() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0)
            return;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serveOne(fd);
        ::close(fd);
    }
}

void BulkServer::serveOne(int fd) {
    std::vector<char> buffer(Piece);
    std::string head;
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0)
            return;
        head.append(buffer.data(), static_cast<std::size_t>(got));
        end = head.find("\r\n\r\n");
    }
    // Bytes received past the blank line already belong to the body and must be checked first.
    const std::string early = head.substr(end + 4);
    head.resize(end + 2);
    if (head.rfind("PUT ", 0) == 0) {
        const std::size_t at = head.find("\r\nContent-Length: ");
        // 18 is the length of the searched text, so parsing starts at the first digit.
        const std::int64_t announced = at == std::string::npos ? 0 : std::atoll(head.c_str() + at + 18);
        std::int64_t received = 0;
        bool matched = true;
        auto check = [&](const char* data, std::size_t size) {
            for (std::size_t i = 0; i < size; ++i)
                matched = matched && data[i] == byteAt(received + static_cast<std::int64_t>(i));
            received += static_cast<std::int64_t>(size);
        };
        check(early.data(), early.size());
        while (received < announced) {
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                break;
            check(buffer.data(), static_cast<std::size_t>(got));
        }
        {
            // Recorded before the answer is sent, so a client that has seen the 200 finds its PUT
            // in puts().
            std::lock_guard lock(m_mutex);
            m_puts.push_back({announced, received, matched});
        }
        if (received == announced) {
            const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            sendAll(fd, ok.data(), ok.size());
        }
        return;
    }
    // The number after the second slash is the body size: "GET /b/1000 HTTP/1.1" gives 1000, since
    // atoll() stops at the space.
    const std::size_t slash = head.find('/', head.find('/') + 1);
    const std::int64_t size = slash == std::string::npos ? 0 : std::atoll(head.c_str() + slash + 1);
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    if (!sendAll(fd, ok.data(), ok.size()))
        return;
    for (std::int64_t sent = 0; sent < size;) {
        const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(size - sent, Piece));
        for (std::size_t i = 0; i < piece; ++i)
            buffer[i] = byteAt(sent + static_cast<std::int64_t>(i));
        if (!sendAll(fd, buffer.data(), piece))
            return;
        sent += static_cast<std::int64_t>(piece);
    }
}
