/*
 * Runs scripted handlers against real sockets, plain or TLS. One accept thread gives each
 * connection an index and a thread, which does the TLS handshake if there is one, calls the
 * handler and then counts itself as finished. Sockets are non-blocking and blocking is done in
 * poll, which also watches m_stopFd, so one write in stop() wakes every waiting thread. The mutex
 * guards the records, server names, thread list and finished count, which the test thread reads
 * while connections are still running.
 */
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

// MSG_NOSIGNAL covers only the plain send; OpenSSL writes to the socket itself, so each server
// thread has to block the signal too. The mask is per thread, which leaves the test's own threads
// as they were.
void blockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool iequalsPrefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(prefix[i]);
        if (std::tolower(a) != std::tolower(b))
            return false;
    }
    return true;
}

// The Content-Length of a header block, 0 when it has none.
std::size_t contentLength(std::string_view head) {
    // Goes line by line and takes the first match in any letter case. Only digits count in the
    // value, so the space and the trailing '\r' of "Content-Length: 12\r" drop out and 12 remains.
    std::size_t pos = 0;
    while (pos < head.size()) {
        std::size_t end = head.find('\n', pos);
        if (end == std::string_view::npos)
            end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        if (iequalsPrefix(line, "content-length:")) {
            std::size_t value = 0;
            for (char c : line.substr(15)) {
                if (c >= '0' && c <= '9')
                    value = value * 10 + static_cast<std::size_t>(c - '0');
            }
            return value;
        }
        pos = end + 1;
    }
    return 0;
}

} // namespace

ScriptedServer::Connection::Connection(ScriptedServer& server, std::size_t index, int fd, ssl_st* ssl)
    : m_server(server), m_index(index), m_fd(fd), m_ssl(ssl) {}

ScriptedServer::Connection::~Connection() {
    close();
}

bool ScriptedServer::Connection::stopping() const {
    return m_server.m_stopping.load();
}

// Waits for the events or for the server's stop, whichever comes first; a timeout of -1 waits
// without limit. Ready is also the result when the timeout runs out or the socket reports an error
// or hang-up, so the caller's next read or write has to find out which it was.
ScriptedServer::Connection::Wait ScriptedServer::Connection::waitFor(short events, int timeoutMs) {
    pollfd fds[2] = {{m_server.m_stopFd, POLLIN, 0}, {m_fd, events, 0}};
    // No events: just a pause that the server's stop cuts short.
    const nfds_t count = events == 0 ? 1 : 2;
    for (;;) {
        const int ready = ::poll(fds, count, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Wait::Closed;
        // Stop is checked before the socket, so a client that keeps sending cannot hold up the
        // shutdown.
        if (fds[0].revents != 0 || stopping())
            return Wait::Stopped;
        return Wait::Ready;
    }
}

// Goes through the index under the lock, because the accept thread may grow m_records and move its
// strings at the same time.
void ScriptedServer::Connection::record(const char* data, std::size_t size) {
    std::lock_guard lock(m_server.m_mutex);
    m_server.m_records[m_index].append(data, size);
}

// The one place that takes bytes from the socket: they go to m_pending for the handler and to the
// record for the test. The record can therefore hold more than the handler has been given so far.
bool ScriptedServer::Connection::readMore() {
    if (m_fd < 0)
        return false;
    char buffer[16384];
    for (;;) {
        if (m_ssl == nullptr) {
            if (waitFor(POLLIN, -1) != Wait::Ready)
                return false;
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                m_pending.append(buffer, static_cast<std::size_t>(got));
                record(buffer, static_cast<std::size_t>(got));
                return true;
            }
            // Readiness is only a hint on a non-blocking socket, so a read that finds nothing goes
            // back to waiting.
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            return false;
        }
        // TLS reads first and polls afterwards: OpenSSL may already hold decrypted bytes that poll
        // on the socket would not report.
        const int got = SSL_read(m_ssl, buffer, static_cast<int>(sizeof buffer));
        if (got > 0) {
            m_pending.append(buffer, static_cast<std::size_t>(got));
            record(buffer, static_cast<std::size_t>(got));
            return true;
        }
        const int error = SSL_get_error(m_ssl, got);
        Wait wait = Wait::Closed;
        // A TLS read may need to write first, and a write may need to read, so the wait follows
        // what OpenSSL asks for and not the direction of the call.
        if (error == SSL_ERROR_WANT_READ)
            wait = waitFor(POLLIN, -1);
        else if (error == SSL_ERROR_WANT_WRITE)
            wait = waitFor(POLLOUT, -1);
        if (wait != Wait::Ready) {
            // The OpenSSL error queue belongs to the thread and SSL_get_error consults it, so old
            // entries could spoil the result of a later call.
            ERR_clear_error();
            return false;
        }
    }
}

// Bytes beyond the request stay in m_pending, so a second request sent in the same packet is
// returned by the next call. If the stream ends early, the incomplete text is returned and
// m_pending is left empty.
std::string ScriptedServer::Connection::readRequest() {
    std::size_t headEnd = std::string::npos;
    while ((headEnd = m_pending.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore())
            return std::exchange(m_pending, {});
    }
    // With the empty line's "\r\n\r\n" found at 40 and a Content-Length of 5, total is 40 + 4 + 5
    // = 49. The + 2 keeps the line end of the last header in the searched part.
    const std::size_t total = headEnd + 4 + contentLength(std::string_view(m_pending).substr(0, headEnd + 2));
    while (m_pending.size() < total) {
        if (!readMore())
            return std::exchange(m_pending, {});
    }
    std::string request = m_pending.substr(0, total);
    m_pending.erase(0, total);
    return request;
}

std::string ScriptedServer::Connection::readHead() {
    std::size_t headEnd = std::string::npos;
    while ((headEnd = m_pending.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore())
            return std::exchange(m_pending, {});
    }
    std::string head = m_pending.substr(0, headEnd + 4);
    m_pending.erase(0, headEnd + 4);
    return head;
}

std::string ScriptedServer::Connection::readBytes(std::size_t count) {
    while (m_pending.size() < count) {
        if (!readMore())
            return std::exchange(m_pending, {});
    }
    std::string bytes = m_pending.substr(0, count);
    m_pending.erase(0, count);
    return bytes;
}

std::string ScriptedServer::Connection::readUntilClosed() {
    while (readMore()) {
    }
    return std::exchange(m_pending, {});
}

// Tries to write first and waits only when the socket buffer is full. Each partial write moves
// offset on, and the stop flag is checked every round, so a long send ends early on stop.
bool ScriptedServer::Connection::send(std::string_view bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        if (m_fd < 0 || stopping())
            return false;
        const std::size_t left = bytes.size() - offset;
        if (m_ssl == nullptr) {
            const ssize_t sent = ::send(m_fd, bytes.data() + offset, left, MSG_NOSIGNAL);
            if (sent > 0) {
                offset += static_cast<std::size_t>(sent);
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (waitFor(POLLOUT, -1) != Wait::Ready)
                    return false;
                continue;
            }
            return false;
        }
        // SSL_write takes an int length, so a large body goes out in chunks of at most 1048576
        // bytes.
        const int chunk = static_cast<int>(std::min<std::size_t>(left, 1 << 20));
        const int sent = SSL_write(m_ssl, bytes.data() + offset, chunk);
        if (sent > 0) {
            offset += static_cast<std::size_t>(sent);
            continue;
        }
        const int error = SSL_get_error(m_ssl, sent);
        Wait wait = Wait::Closed;
        if (error == SSL_ERROR_WANT_WRITE)
            wait = waitFor(POLLOUT, -1);
        else if (error == SSL_ERROR_WANT_READ)
            wait = waitFor(POLLIN, -1);
        if (wait != Wait::Ready) {
            ERR_clear_error();
            return false;
        }
    }
    return true;
}

bool ScriptedServer::Connection::sendInPieces(std::string_view bytes, std::size_t pieceSize,
                                              std::chrono::milliseconds pause) {
    // A piece size of 0 would never advance the loop, so it becomes 1. Ten bytes in pieces of 4 go
    // out as 4, 4 and 2 with two pauses.
    pieceSize = std::max<std::size_t>(pieceSize, 1);
    for (std::size_t offset = 0; offset < bytes.size(); offset += pieceSize) {
        if (offset > 0 && waitFor(0, static_cast<int>(pause.count())) == Wait::Stopped)
            return false;
        if (!send(bytes.substr(offset, pieceSize)))
            return false;
    }
    return true;
}

void ScriptedServer::Connection::holdUntilClientGone() {
    while (m_fd >= 0) {
        // POLLIN is left out on purpose for the client's socket: unread data must not end the
        // wait. POLLRDHUP reports that the client has shut down its sending side even while such
        // data is queued.
        pollfd fds[2] = {{m_server.m_stopFd, POLLIN, 0}, {m_fd, POLLRDHUP, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || fds[0].revents != 0 || fds[1].revents != 0)
            return;
    }
}

// May be called repeatedly, by the handler and again by the destructor. Afterwards m_fd is -1,
// which makes reads and sends fail at once.
void ScriptedServer::Connection::close() {
    if (m_ssl != nullptr) {
        if (m_fd >= 0)
            SSL_shutdown(m_ssl);
        // SSL_free leaves a descriptor given through SSL_set_fd open, so the socket is closed
        // separately, after the close_notify has been written.
        SSL_free(m_ssl);
        m_ssl = nullptr;
        ERR_clear_error();
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// Everything that the threads use is set up before the accept thread starts on the last line. A
// throw from this body skips the destructor, so each failure path releases by hand what it has
// opened.
ScriptedServer::ScriptedServer(Handler handler, Options options)
    : m_handler(std::move(handler)), m_options(std::move(options)) {
    if (!m_options.certFile.empty() && !m_options.keyFile.empty()) {
        m_sslCtx = SSL_CTX_new(TLS_server_method());
        if (m_sslCtx == nullptr || SSL_CTX_use_certificate_chain_file(m_sslCtx, m_options.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_sslCtx, m_options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(m_sslCtx);
            ERR_clear_error();
            throw std::runtime_error("ScriptedServer: cannot load " + m_options.certFile + " / " + m_options.keyFile);
        }
        // Partial writes let SSL_write report progress before the whole chunk is out, which the
        // offset in send() relies on.
        SSL_CTX_set_mode(m_sslCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }

    const int family = m_options.ipv6 ? AF_INET6 : AF_INET;
    m_listenFd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Nothing reads this eventfd, so after the single write in stop() it stays readable and wakes
    // every later poll as well.
    m_stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int on = 1;
    bool ok =
        m_listenFd >= 0 && m_stopFd >= 0 && ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
    // The zeroed address carries port 0, so bind picks a free port and getsockname writes the
    // chosen one back here.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (m_options.ipv6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    }
    ok = ok && ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
         ::listen(m_listenFd, 64) == 0 &&
         ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (!ok) {
        // Taken before the close calls, which may overwrite errno.
        const std::string error = std::strerror(errno);
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        if (m_stopFd >= 0)
            ::close(m_stopFd);
        SSL_CTX_free(m_sslCtx);
        throw std::runtime_error("ScriptedServer: cannot listen: " + error);
    }
    m_port = ntohs(m_options.ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
    stop();
    ::close(m_listenFd);
    ::close(m_stopFd);
    SSL_CTX_free(m_sslCtx);
}

std::unique_ptr<ScriptedServer> ScriptedServer::fixedResponse(std::string response, Options options) {
    // All connection threads share this one handler, which only reads the captured response.
    return std::make_unique<ScriptedServer>(
        [response = std::move(response)](Connection& connection) {
            connection.readRequest();
            connection.send(response);
            connection.close();
        },
        std::move(options));
}

std::string ScriptedServer::host() const {
    return m_options.ipv6 ? "[::1]" : "127.0.0.1";
}

std::string ScriptedServer::url(std::string_view scheme, std::string_view target) const {
    return std::string(scheme) + "://" + host() + ":" + std::to_string(m_port) + std::string(target);
}

// Returns a copy, since running connections may append to the records as soon as the lock is
// released.
std::vector<std::string> ScriptedServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_records;
}

std::vector<std::string> ScriptedServer::serverNames() const {
    std::lock_guard lock(m_mutex);
    return m_serverNames;
}

std::size_t ScriptedServer::acceptedCount() const {
    std::lock_guard lock(m_mutex);
    return m_records.size();
}

// The count runs from the server's start and includes connections whose TLS handshake failed,
// although no handler ran for them.
bool ScriptedServer::waitForFinished(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_finishedChanged.wait_for(lock, timeout, [&] { return m_finished >= count; });
}

// The first call does the work and later ones return at once. A handler must not call this,
// because it would wait for its own thread.
void ScriptedServer::stop() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
        m_stopped = true;
    }
    // The flag is set before the write, so a thread woken by the eventfd already sees it.
    m_stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_stopFd, &one, sizeof one);
    // The accept thread goes first; after that no new connection thread can be added to the list
    // taken below.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        threads.swap(m_connectionThreads);
    }
    // Joined without the mutex, because each connection thread needs it to count itself as
    // finished.
    for (std::thread& thread : threads)
        thread.join();
}

void ScriptedServer::acceptLoop() {
    blockSigpipe();
    for (;;) {
        pollfd fds[2] = {{m_stopFd, POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || fds[0].revents != 0 || m_stopping)
            return;
        // The client may have gone between poll and accept; the listening socket is non-blocking,
        // so this fails instead of hanging.
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(m_mutex);
        // The same index serves both lists, so both grow together, before the thread that uses
        // them starts.
        const std::size_t index = m_records.size();
        m_records.emplace_back();
        m_serverNames.emplace_back();
        m_connectionThreads.emplace_back([this, index, fd] { serve(index, fd); });
    }
}

void ScriptedServer::serve(std::size_t index, int fd) {
    blockSigpipe();
    ssl_st* ssl = nullptr;
    if (m_sslCtx != nullptr) {
        ssl = SSL_new(m_sslCtx);
        if (ssl != nullptr)
            SSL_set_fd(ssl, fd);
    }
    {
        // The connection lives in an inner scope so that its socket is closed before the finished
        // count goes up. A test that returns from waitForFinished can rely on that.
        Connection connection(*this, index, fd, ssl);
        bool ready = m_sslCtx == nullptr || ssl != nullptr;
        // The handshake waits through waitFor like any read, so a client that connects and stays
        // silent does not block stop().
        while (ssl != nullptr) {
            const int result = SSL_accept(ssl);
            if (result == 1) {
                const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                std::lock_guard lock(m_mutex);
                m_serverNames[index] = name != nullptr ? name : "";
                break;
            }
            const int error = SSL_get_error(ssl, result);
            Connection::Wait wait = Connection::Wait::Closed;
            if (error == SSL_ERROR_WANT_READ)
                wait = connection.waitFor(POLLIN, -1);
            else if (error == SSL_ERROR_WANT_WRITE)
                wait = connection.waitFor(POLLOUT, -1);
            if (wait != Connection::Wait::Ready) {
                ERR_clear_error();
                ready = false;
                break;
            }
        }
        if (ready) {
            try {
                m_handler(connection);
            } catch (const std::exception& error) {
                // An exception that left the thread would end the whole test process, so it is
                // turned into a test failure.
                ADD_FAILURE() << "ScriptedServer handler threw: " << error.what();
            }
        }
    }
    std::lock_guard lock(m_mutex);
    ++m_finished;
    m_finishedChanged.notify_all();
}
