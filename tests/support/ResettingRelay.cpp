#include "support/ResettingRelay.h"

#include "support/Loopback.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace {

// Short enough that the destructor never waits long for a thread to notice it.
constexpr int PollMs = 50;
constexpr std::size_t Chunk = 64 * 1024;
// A head larger than this is no request head of ours: the connection goes.
constexpr std::size_t MostHead = 64 * 1024;
// Bytes held for one direction before its source is read again, so that a slow
// reader on one side slows the writer on the other, as a real link does.
constexpr std::size_t MostPending = 1024 * 1024;

void resetSocket(int fd) {
    const linger noLinger{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    ::close(fd);
}

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The bytes of one direction that were read from `from` and wait to go to `to`.
struct Direction {
    int from;
    int to;
    std::string pending = {};
    bool ended = false; // `from` has closed its side: `to` is shut down once pending is gone
    bool shut = false;
};

} // namespace

ResettingRelay::ResettingRelay(std::uint16_t targetPort, Rule rule)
    : m_targetPort(targetPort), m_rule(std::move(rule)), m_resetsLeft(m_rule.times) {
    m_listen = listenOnLoopback(64, m_port);
    if (m_listen < 0)
        throw std::runtime_error("the relay could not listen");
    m_acceptor = std::thread([this] { acceptLoop(); });
}

ResettingRelay::~ResettingRelay() {
    m_stop.store(true);
    m_acceptor.join();
    for (std::thread& connection : m_connections)
        connection.join();
    ::close(m_listen);
}

std::string ResettingRelay::endpoint() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

std::vector<std::string> ResettingRelay::heads() const {
    std::lock_guard lock(m_mutex);
    return m_heads;
}

int ResettingRelay::headsWith(const std::string& text) const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(std::count_if(m_heads.begin(), m_heads.end(), [&text](const std::string& head) {
        return head.find(text) != std::string::npos;
    }));
}

bool ResettingRelay::claimReset(const std::string& head) {
    std::lock_guard lock(m_mutex);
    m_heads.push_back(head);
    if (m_rule.needle.empty() || head.find(m_rule.needle) == std::string::npos || m_resetsLeft == 0)
        return false;
    if (m_resetsLeft > 0)
        --m_resetsLeft;
    return true;
}

void ResettingRelay::acceptLoop() {
    while (!m_stop.load()) {
        pollfd listening{m_listen, POLLIN, 0};
        if (::poll(&listening, 1, PollMs) <= 0)
            continue;
        const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            m_connections.emplace_back([this, client] { relay(client); });
    }
}

void ResettingRelay::relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(m_targetPort);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (server >= 0)
            ::close(server);
        resetSocket(client);
        return;
    }
    const auto closeBoth = [client, server](bool reset) {
        if (reset) {
            resetSocket(client);
            resetSocket(server);
        } else {
            ::close(client);
            ::close(server);
        }
    };

    // The head of the request, and whatever of its body came with it.
    std::string received;
    std::size_t headEnd = std::string::npos;
    char buffer[Chunk];
    while (headEnd == std::string::npos) {
        if (m_stop.load() || received.size() > MostHead)
            return closeBoth(false);
        pollfd readable{client, POLLIN, 0};
        if (::poll(&readable, 1, PollMs) <= 0)
            continue;
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0)
            return closeBoth(got < 0);
        received.append(buffer, static_cast<std::size_t>(got));
        headEnd = received.find("\r\n\r\n");
    }
    const std::size_t headSize = headEnd + 4;
    const bool reset = claimReset(received.substr(0, headSize));
    std::int64_t passed = static_cast<std::int64_t>(received.size() - headSize);

    setNonBlocking(client);
    setNonBlocking(server);
    Direction up{client, server, std::move(received)};
    Direction down{server, client};
    for (;;) {
        if (reset && passed >= m_rule.afterBytes) {
            m_resets.fetch_add(1);
            return closeBoth(true);
        }
        if (m_stop.load())
            return closeBoth(false);
        if (up.ended && down.ended && up.pending.empty() && down.pending.empty())
            return closeBoth(false);

        // fds[0] is the client, fds[1] the server; a descriptor with nothing to wait for is left out.
        pollfd fds[2] = {{client, 0, 0}, {server, 0, 0}};
        for (Direction* direction : {&up, &down}) {
            pollfd& source = direction->from == client ? fds[0] : fds[1];
            pollfd& sink = direction->to == client ? fds[0] : fds[1];
            if (!direction->ended && direction->pending.size() < MostPending)
                source.events |= POLLIN;
            if (!direction->pending.empty())
                sink.events |= POLLOUT;
        }
        for (pollfd& fd : fds) {
            if (fd.events == 0)
                fd.fd = -1;
        }
        if (::poll(fds, 2, PollMs) <= 0)
            continue;

        for (Direction* direction : {&up, &down}) {
            const pollfd& source = direction->from == client ? fds[0] : fds[1];
            const pollfd& sink = direction->to == client ? fds[0] : fds[1];
            if ((source.events & POLLIN) != 0 && (source.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t got = ::recv(direction->from, buffer, sizeof buffer, 0);
                if (got > 0) {
                    direction->pending.append(buffer, static_cast<std::size_t>(got));
                    passed += got;
                } else if (got == 0) {
                    direction->ended = true;
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    return closeBoth(true); // a reset from one side goes on to the other
                }
            }
            if ((sink.events & POLLOUT) != 0 && (sink.revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
                const ssize_t sent =
                    ::send(direction->to, direction->pending.data(), direction->pending.size(), MSG_NOSIGNAL);
                if (sent > 0)
                    direction->pending.erase(0, static_cast<std::size_t>(sent));
                else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return closeBoth(true);
            }
            if (direction->ended && direction->pending.empty() && !direction->shut) {
                ::shutdown(direction->to, SHUT_WR);
                direction->shut = true;
            }
        }
    }
}
