#include "http/BlockSocket.h"

#include "http/Resolver.h"
#include "http/TlsTransport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

// The most one send or receive asks for: the socket buffer decides how much
// moves at once, and every call costs one or two status events.
constexpr std::size_t MaxIo = 4 << 20;
// What a read into a growing string makes room for each time.
constexpr std::size_t StringReadChunk = 64 * 1024;

std::string errorText(int error) {
    return std::strerror(error);
}

// The reason part of an OpenSSL error text ("error:0A00010B:SSL routines::wrong
// version number" gives "wrong version number").
std::string tlsReasonOf(const std::string& error) {
    const std::size_t colon = error.rfind(':');
    return colon == std::string::npos ? error : error.substr(colon + 1);
}

std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

} // namespace

TBlockSocket::TBlockSocket() : m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TBlockSocket::~TBlockSocket() {
    Close();
}

void TBlockSocket::SetOnStatus(THookSocketStatus hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

void TBlockSocket::raise(THookSocketReason reason, const std::string& value) {
    THookSocketStatus hook;
    {
        std::lock_guard lock(m_mutex);
        hook = m_hook;
    }
    if (hook)
        hook(this, reason, value);
}

void TBlockSocket::Abort() {
    bool report = false;
    {
        // Flag and report decided in one step: a worker that fails because of
        // the flag closes under the same lock afterwards and finds the close
        // already reported, so the report always lands on this thread.
        std::lock_guard lock(m_mutex);
        m_aborted.store(true);
        report = !std::exchange(m_closeReported, true);
        if (m_fd >= 0) {
            // A cancel drops what is still queued: the close that follows resets the
            // connection instead of sending the rest and an orderly end, which would
            // hand a server the whole of an upload that was meant to stop. Only the
            // reading side is shut down here, since shutting down the writing side
            // would queue that orderly end behind the unsent bytes.
            const linger noLinger{1, 0};
            ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
            ::shutdown(m_fd, SHUT_RD);
        }
        if (m_wake.valid()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof one);
        }
    }
    if (report)
        raise(HR_SocketClose);
}

bool TBlockSocket::QuietAndOpen() const {
    if (m_fd < 0 || m_aborted.load())
        return false;
    pollfd entry{m_fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

void TBlockSocket::AckAtOnce() {
    // A store that writes an answer's head and body apart with Nagle's rule on
    // holds a short body until its head is acknowledged; on a connection kept
    // from an exchange before, the kernel would wait up to 40 ms to do that.
#ifdef TCP_QUICKACK
    if (m_fd < 0)
        return;
    const int quickAck = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_QUICKACK, &quickAck, sizeof quickAck);
#endif
}

void TBlockSocket::Close() {
    int fd = -1;
    bool report = false;
    {
        std::lock_guard lock(m_mutex);
        fd = m_fd;
        m_fd = -1;
        report = fd >= 0 && !std::exchange(m_closeReported, true);
    }
    m_transport.reset();
    if (fd < 0)
        return;
    ::close(fd);
    if (report)
        raise(HR_SocketClose);
}

bool TBlockSocket::publish(TUniqueFd fd) {
    std::lock_guard lock(m_mutex);
    if (Aborted())
        return false;
    m_fd = fd.release();
    return true;
}

void TBlockSocket::SetDeadline(int milliseconds) {
    m_deadlinePassed = false;
    if (milliseconds > 0)
        m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    else
        m_deadline.reset();
}

TBlockSocket::Wait TBlockSocket::wait(short events, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool limited = timeoutMs >= 0;
    // The exchange's deadline, when it comes first, is the one this wait ends at.
    const bool bindingDeadline = m_deadline && (!limited || *m_deadline < deadline);
    if (bindingDeadline) {
        deadline = *m_deadline;
        limited = true;
    }
    // Bytes received on a thread of the transport's own are waited for where it says.
    const int readable = events == POLLIN && m_transport ? m_transport->readableFd() : -1;
    pollfd fds[2] = {{readable >= 0 ? readable : m_fd, events, 0}, {m_wake.get(), POLLIN, 0}};
    const nfds_t count = m_wake.valid() ? 2 : 1;
    for (;;) {
        if (Aborted())
            return Wait::Aborted;
        int remaining = -1;
        if (limited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            remaining = static_cast<int>(std::max<decltype(left)>(left, 0));
        }
        const int ready = ::poll(fds, count, remaining);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Wait::Failed;
        if (Aborted() || (count == 2 && fds[1].revents != 0))
            return Wait::Aborted;
        if (ready == 0) {
            m_deadlinePassed = bindingDeadline;
            return Wait::TimedOut;
        }
        if ((fds[0].revents & POLLNVAL) != 0)
            return Wait::Failed;
        return Wait::Ready;
    }
}

TReadResult TBlockSocket::waitFailed(Wait wait, THttpFailure::Kind failedKind) {
    switch (wait) {
    case Wait::TimedOut:
        fail(THttpFailure::Kind::TimedOut);
        raise(HR_Error, "timed out");
        return TReadResult::TimedOut;
    case Wait::Aborted:
        fail(THttpFailure::Kind::Aborted);
        raise(HR_Error, "aborted");
        return TReadResult::Aborted;
    default: {
        const std::string error = errorText(errno);
        fail(failedKind, error);
        raise(HR_Error, error);
        return TReadResult::Failed;
    }
    }
}

void TBlockSocket::fail(THttpFailure::Kind kind, const std::string& detail) {
    m_failure.kind = Aborted() ? THttpFailure::Kind::Aborted : kind;
    m_failure.detail = m_failure.kind == THttpFailure::Kind::Aborted ? std::string() : detail;
    m_failure.nameMismatch = false;
    m_failure.deadline = m_failure.kind == THttpFailure::Kind::TimedOut && m_deadlinePassed;
}

bool TBlockSocket::Connect(const std::string& hostName, const std::string& hostForEvents, std::uint16_t port, bool tls,
                           int timeoutMs) {
    m_failure = {};
    if (Aborted()) {
        fail(THttpFailure::Kind::Aborted);
        return false;
    }
    raise(HR_ResolvingBegin, hostForEvents + ":" + std::to_string(port));
    std::string error;
    const TAddrInfoPtr addresses = resolveHost(hostName, port, m_wake.get(), error);
    raise(HR_ResolvingEnd, addresses ? addressText(addresses->ai_addr) : std::string());
    if (!addresses || Aborted()) {
        fail(THttpFailure::Kind::Resolve, error);
        raise(HR_Error, Aborted() ? std::string("aborted") : error);
        return false;
    }

    bool connected = false;
    for (const addrinfo* address = addresses.get(); address != nullptr && !connected && !Aborted();
         address = address->ai_next)
        connected = connectTo(address->ai_addr, address->ai_addrlen, address->ai_family, timeoutMs);
    if (!connected) {
        if (Aborted())
            fail(THttpFailure::Kind::Aborted);
        return false;
    }
    m_transport = newPlainTransport(m_fd);
    if (tls && !handshake(hostName, timeoutMs))
        return false;
    // An earlier address may have failed before this one answered.
    m_failure = {};
    return true;
}

bool TBlockSocket::connectTo(const void* address, unsigned addressLength, int family, int timeoutMs) {
    {
        std::lock_guard lock(m_mutex);
        if (Aborted())
            return false;
        // A new socket: its close is still to be reported, by close or by abort.
        m_closeReported = false;
    }
    TUniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        const std::string error = errorText(errno);
        fail(THttpFailure::Kind::Connect, error);
        raise(HR_Error, error);
        return false;
    }
    // A request goes out as its head and then its body, in writes of their own.
    // Nagle's rule would hold a body's last small segment until the head is
    // acknowledged, one round trip more for every request with a short body (a
    // small file, a completion, a delete of many keys); the writes are large
    // enough that sending each at once costs nothing.
    const int noDelay = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    if (!publish(std::move(fd))) {
        fail(THttpFailure::Kind::Aborted);
        return false;
    }
    raise(HR_SocketCreate);

    const auto* socketAddress = static_cast<const sockaddr*>(address);
    bool ok = ::connect(m_fd, socketAddress, addressLength) == 0;
    std::string error;
    THttpFailure::Kind failedKind = THttpFailure::Kind::Connect;
    if (!ok && errno == EINPROGRESS) {
        const Wait waited = wait(POLLOUT, timeoutMs);
        if (waited == Wait::Ready) {
            int soError = 0;
            socklen_t length = sizeof soError;
            ok = ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &soError, &length) == 0 && soError == 0;
            error = errorText(soError != 0 ? soError : errno);
            if (ok && Aborted()) {
                ok = false;
                error = "aborted";
            }
        } else {
            error = waited == Wait::TimedOut ? "timed out" : waited == Wait::Aborted ? "aborted" : errorText(errno);
            if (waited == Wait::TimedOut)
                failedKind = THttpFailure::Kind::TimedOut;
        }
    } else if (!ok) {
        error = errorText(errno);
    }
    if (!ok) {
        fail(failedKind, failedKind == THttpFailure::Kind::TimedOut ? std::string() : error);
        raise(HR_Error, error);
        raise(HR_Connect);
        Close();
        return false;
    }
    raise(HR_Connect, addressText(socketAddress));
    return true;
}

bool TBlockSocket::handshake(const std::string& hostName, int timeoutMs) {
    std::string error;
    std::unique_ptr<TTlsTransport> tls = TTlsTransport::open(m_fd, hostName, error);
    if (!tls) {
        fail(THttpFailure::Kind::TlsUnavailable, error);
        raise(HR_Error, error);
        return false;
    }
    TTlsTransport& session = *tls;
    m_transport = std::move(tls);
    for (;;) {
        const TIoStep step = session.handshake();
        if (step.kind == TIoStep::Kind::Done)
            return true;
        if (step.kind == TIoStep::Kind::WantRead || step.kind == TIoStep::Kind::WantWrite) {
            const Wait waited = waitUntilReady(step.kind == TIoStep::Kind::WantRead, timeoutMs);
            if (waited != Wait::Ready) {
                waitFailed(waited, THttpFailure::Kind::Handshake);
                return false;
            }
            continue;
        }
        if (session.verifyResult() != 0) {
            fail(THttpFailure::Kind::Certificate, step.error);
            m_failure.nameMismatch = session.verifyFailedOnName();
        } else {
            fail(THttpFailure::Kind::Handshake, tlsReasonOf(step.error));
        }
        raise(HR_Error, Aborted() ? std::string("aborted") : step.error);
        return false;
    }
}

TBlockSocket::Wait TBlockSocket::waitUntilReady(bool reading, int timeoutMs) {
    const Wait waited = wait(reading ? POLLIN : POLLOUT, timeoutMs);
    if (waited == Wait::Ready)
        raise(reading ? HR_CanRead : HR_CanWrite);
    return waited;
}

bool TBlockSocket::waitedAfter(const TIoStep& step, int timeoutMs) {
    if (step.kind == TIoStep::Kind::WantRead || step.kind == TIoStep::Kind::WantWrite) {
        // The TLS layer may need to read even while we send.
        const Wait waited = waitUntilReady(step.kind == TIoStep::Kind::WantRead, timeoutMs);
        if (waited == Wait::Ready)
            return true;
        waitFailed(waited, THttpFailure::Kind::Send);
        return false;
    }
    fail(THttpFailure::Kind::Send, step.error);
    raise(HR_Error, step.error);
    return false;
}

bool TBlockSocket::SendAll(const char* data, std::size_t size, int timeoutMs, TBodyCount* sent) {
    std::size_t offset = 0;
    bool waitFirst = !m_transport->triesBeforeWaiting();
    while (offset < size) {
        if (waitFirst) {
            const Wait waited = waitUntilReady(false, timeoutMs);
            if (waited != Wait::Ready) {
                waitFailed(waited, THttpFailure::Kind::Send);
                return false;
            }
        } else if (Aborted()) {
            waitFailed(Wait::Aborted, THttpFailure::Kind::Send);
            return false;
        }
        waitFirst = !m_transport->triesBeforeWaiting();
        const TIoStep step = m_transport->send(data + offset, std::min(size - offset, MaxIo));
        if (Aborted())
            break;
        if (step.kind == TIoStep::Kind::Done) {
            offset += step.bytes;
            if (sent != nullptr)
                sent->add(static_cast<std::int64_t>(step.bytes));
            raise(HR_WriteCount, std::to_string(step.bytes));
            continue;
        }
        if (!waitedAfter(step, timeoutMs))
            return false;
        waitFirst = false;
    }
    // What the transport kept back has to be on the socket before anyone waits
    // for the peer to answer these bytes.
    while (offset == size) {
        const TIoStep step = m_transport->flush();
        if (Aborted())
            break;
        if (step.kind == TIoStep::Kind::Done)
            return true;
        if (!waitedAfter(step, timeoutMs))
            return false;
    }
    fail(THttpFailure::Kind::Aborted);
    raise(HR_Error, "aborted");
    return false;
}

void TBlockSocket::ReceiveAhead() {
    if (m_transport)
        m_transport->receiveAhead();
}

TReadResult TBlockSocket::Receive(std::string& buffer, int timeoutMs) {
    const std::size_t before = buffer.size();
    buffer.resize(before + StringReadChunk);
    std::size_t got = 0;
    const TReadResult result = ReceiveInto(buffer.data() + before, StringReadChunk, got, timeoutMs);
    buffer.resize(before + got);
    return result;
}

TReadResult TBlockSocket::ReceiveInto(char* data, std::size_t capacity, std::size_t& got, int timeoutMs) {
    got = 0;
    // A receive tries before it waits: in a long body the next bytes have mostly
    // arrived while the last ones were handled, and then there is nothing to wait
    // for, nor a ready event to hand to the window. The socket never blocks, so an
    // attempt with nothing there costs one call.
    for (;;) {
        if (Aborted())
            return waitFailed(Wait::Aborted, THttpFailure::Kind::Receive);
        const TIoStep step = m_transport->receive(data, std::min(capacity, MaxIo));
        // After an abort the shutdown makes reads end as if the peer closed.
        if (Aborted())
            return waitFailed(Wait::Aborted, THttpFailure::Kind::Receive);
        switch (step.kind) {
        case TIoStep::Kind::Done:
            got = step.bytes;
            raise(HR_ReadCount, std::to_string(step.bytes));
            return TReadResult::Data;
        case TIoStep::Kind::Closed:
            return TReadResult::Closed;
        case TIoStep::Kind::WantRead:
        case TIoStep::Kind::WantWrite: {
            const Wait waited = waitUntilReady(step.kind == TIoStep::Kind::WantRead, timeoutMs);
            if (waited != Wait::Ready)
                return waitFailed(waited, THttpFailure::Kind::Receive);
            continue;
        }
        case TIoStep::Kind::Failed:
            break;
        }
        fail(THttpFailure::Kind::Receive, step.error);
        raise(HR_Error, step.error);
        return TReadResult::Failed;
    }
}
