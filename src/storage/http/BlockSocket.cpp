/*
 * Opens a TCP connection, optionally with TLS over it, and moves bytes through it on a
 * non-blocking socket while behaving like a blocking one. The public class forwards to Impl, where
 * connect resolves the name, tries the addresses in turn and runs the handshake; sendAll and
 * receive then work on the connected socket. Socket and TLS calls that cannot proceed go through
 * wait, which ends on readiness, time-out or abort. One worker drives all this, while abort from
 * another thread shares the mutex, the flag, the descriptor and the close report with it. Progress
 * and errors go to the status hook on the thread that met them.
 */
#include "BlockSocketImpl.h"

#include "Resolver.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

// Upper bound for one send or read, so the abort flag is looked at and a count event raised at
// least once per 64 KiB.
constexpr std::size_t IoChunk = 64 * 1024;

// These errors mean "nothing moved, try again": even after poll reports a socket ready, the call
// on it can find nothing to do or be interrupted by a signal.
bool retryable(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

std::string errorText(int error) {
    return std::strerror(error);
}

// Gives the numeric form of an IPv4 or IPv6 address; another family leaves the zeroed buffer
// untouched and yields an empty string.
std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

} // namespace

TBlockSocket::TBlockSocket() : m_impl(std::make_unique<Impl>(*this)) {}

TBlockSocket::~TBlockSocket() {
    // Closed here and not only in ~Impl, because the close may raise HR_SocketClose with a pointer
    // to this object. The close in ~Impl then finds m_fd at -1 and reports nothing more.
    m_impl->close();
}

void TBlockSocket::SetOnStatus(THookSocketStatus hook) {
    m_impl->setHook(std::move(hook));
}

void TBlockSocket::Abort() {
    m_impl->abort();
}

TBlockSocket::Impl::Impl(TBlockSocket& owner) : m_owner(owner), m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TBlockSocket::Impl::~Impl() {
    close();
}

void TBlockSocket::Impl::setHook(THookSocketStatus hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

void TBlockSocket::Impl::raise(THookSocketReason reason, const std::string& value) {
    THookSocketStatus hook;
    {
        std::lock_guard lock(m_mutex);
        // The hook is copied under the lock and called outside it, so a hook may itself call Abort
        // or SetOnStatus, which take the same non-recursive mutex. A hook just replaced can
        // therefore still be running on another thread when setHook returns.
        hook = m_hook;
    }
    if (hook)
        hook(&m_owner, reason, value);
}

void TBlockSocket::Impl::abort() {
    bool report = false;
    {
        // Flag and report decided in one step: a worker that fails because of
        // the flag closes under the same lock afterwards and finds the close
        // already reported, so the report always lands on this thread.
        std::lock_guard lock(m_mutex);
        m_owner.m_aborted.store(true);
        report = !std::exchange(m_closeReported, true);
        // Only shut down, not closed: the worker may be inside a call on this descriptor, and
        // closing it here would let the system give its number to something else. The worker's
        // close() releases it.
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
        if (m_wake.valid()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof one);
        }
    }
    if (report)
        raise(HR_SocketClose);
}

void TBlockSocket::Impl::close() {
    int fd = -1;
    bool report = false;
    {
        std::lock_guard lock(m_mutex);
        fd = m_fd;
        // Cleared under the lock before the descriptor is closed, so abort sees either a socket
        // that is still open or -1, and cannot shut down a reused number.
        m_fd = -1;
        report = fd >= 0 && !std::exchange(m_closeReported, true);
    }
    // The TLS session works on the descriptor, so it is freed before that is closed.
    m_ssl.reset();
    if (fd < 0)
        return;
    ::close(fd);
    if (report)
        raise(HR_SocketClose);
}

bool TBlockSocket::Impl::publish(TUniqueFd fd) {
    std::lock_guard lock(m_mutex);
    // The flag is tested under the mutex abort sets it under. Either abort finds m_fd and shuts it
    // down, or this sees the flag and the socket is never used.
    if (aborted())
        return false;
    m_fd = fd.release();
    return true;
}

TBlockSocket::Impl::TWait TBlockSocket::Impl::wait(short events, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so interrupted polls do not extend the wait: with 5000 ms and a signal after
    // 2000 ms, the next poll gets 3000. A negative time-out ignores it and polls with -1.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{m_fd, events, 0}, {m_wake.get(), POLLIN, 0}};
    const nfds_t count = m_wake.valid() ? 2 : 1;
    for (;;) {
        if (aborted())
            return TWait::Aborted;
        int remaining = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            remaining = static_cast<int>(std::max<decltype(left)>(left, 0));
        }
        const int ready = ::poll(fds, count, remaining);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return TWait::Failed;
        // Tested before the time-out, so an abort that coincides with it is reported as an abort.
        if (aborted() || (count == 2 && fds[1].revents != 0))
            return TWait::Aborted;
        if (ready == 0)
            return TWait::TimedOut;
        if ((fds[0].revents & POLLNVAL) != 0)
            return TWait::Failed;
        // Also reached for POLLERR and POLLHUP; the caller's next call on the socket then finds
        // the actual error or end.
        return TWait::Ready;
    }
}

// Raises the one HR_Error for a failed wait, so callers return straight after it without raising
// their own.
TReadResult TBlockSocket::Impl::waitFailed(TWait wait) {
    switch (wait) {
    case TWait::TimedOut:
        raise(HR_Error, "timed out");
        return TReadResult::TimedOut;
    case TWait::Aborted:
        raise(HR_Error, "aborted");
        return TReadResult::Aborted;
    default:
        raise(HR_Error, errorText(errno));
        return TReadResult::Failed;
    }
}

bool TBlockSocket::Impl::connect(const std::string& hostName, const std::string& hostForEvents, std::uint16_t port,
                                 bool tls, int timeoutMs) {
    if (aborted())
        return false;
    raise(HR_ResolvingBegin, hostForEvents + ":" + std::to_string(port));
    std::string error;
    const TAddrInfoPtr addresses = resolveHost(hostName, port, m_wake.get(), error);
    raise(HR_ResolvingEnd, addresses ? addressText(addresses->ai_addr) : std::string());
    if (!addresses || aborted()) {
        raise(HR_Error, aborted() ? std::string("aborted") : error);
        return false;
    }

    bool connected = false;
    // Each address gets the full time-out: two silent ones at 5000 ms take about 10 seconds. A
    // failed attempt closes its own socket before the next begins.
    for (const addrinfo* address = addresses.get(); address != nullptr && !connected && !aborted();
         address = address->ai_next)
        connected = connectTo(address->ai_addr, address->ai_addrlen, address->ai_family, timeoutMs);
    if (!connected)
        return false;
    // A failed handshake leaves the socket open, so close() is still needed to release it.
    return !tls || handshake(hostName, timeoutMs);
}

bool TBlockSocket::Impl::connectTo(const void* address, unsigned addressLength, int family, int timeoutMs) {
    {
        std::lock_guard lock(m_mutex);
        // Checked together with the reset below: clearing the mark after an abort had set it would
        // let the same close be reported twice.
        if (aborted())
            return false;
        // A new socket: its close is still to be reported, by close or by abort.
        m_closeReported = false;
    }
    TUniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        raise(HR_Error, errorText(errno));
        return false;
    }
    if (!publish(std::move(fd)))
        return false;
    raise(HR_SocketCreate);

    const auto* socketAddress = static_cast<const sockaddr*>(address);
    bool ok = ::connect(m_fd, socketAddress, addressLength) == 0;
    std::string error;
    if (!ok && errno == EINPROGRESS) {
        const TWait waited = wait(POLLOUT, timeoutMs);
        if (waited == TWait::Ready) {
            int soError = 0;
            socklen_t length = sizeof soError;
            // Writability only says that the attempt has ended; SO_ERROR tells whether it
            // succeeded.
            ok = ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &soError, &length) == 0 && soError == 0;
            error = errorText(soError != 0 ? soError : errno);
            if (ok && aborted()) {
                ok = false;
                error = "aborted";
            }
        } else {
            error = waited == TWait::TimedOut ? "timed out" : waited == TWait::Aborted ? "aborted" : errorText(errno);
        }
    } else if (!ok) {
        error = errorText(errno);
    }
    if (!ok) {
        raise(HR_Error, error);
        // Raised after a failed attempt too, with an empty value; success carries the address.
        raise(HR_Connect);
        close();
        return false;
    }
    raise(HR_Connect, addressText(socketAddress));
    return true;
}

bool TBlockSocket::Impl::handshake(const std::string& hostName, int timeoutMs) {
    std::string error;
    m_ssl = newTlsClient(m_fd, hostName, error);
    if (!m_ssl) {
        raise(HR_Error, error);
        return false;
    }
    for (;;) {
        // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier
        // call could make this result look like a failure.
        ERR_clear_error();
        const int result = SSL_connect(m_ssl.get());
        if (result == 1)
            return true;
        const int sslError = SSL_get_error(m_ssl.get(), result);
        if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
            const TWait waited = waitForTls(sslError, timeoutMs);
            if (waited != TWait::Ready) {
                waitFailed(waited);
                return false;
            }
            continue;
        }
        // A rejected certificate is reported by its verification reason, which says more than the
        // general handshake error; an abort comes before both.
        const long verify = SSL_get_verify_result(m_ssl.get());
        raise(HR_Error, aborted()             ? std::string("aborted")
                        : verify != X509_V_OK ? std::string(X509_verify_cert_error_string(verify))
                                              : takeTlsError());
        ERR_clear_error();
        return false;
    }
}

TBlockSocket::Impl::TWait TBlockSocket::Impl::waitForTls(int sslError, int timeoutMs) {
    // The TLS layer may need to read even while we send, and the reverse.
    const bool reading = sslError == SSL_ERROR_WANT_READ;
    const TWait waited = wait(reading ? POLLIN : POLLOUT, timeoutMs);
    if (waited == TWait::Ready)
        raise(reading ? HR_CanRead : HR_CanWrite);
    return waited;
}

bool TBlockSocket::Impl::sendAll(const char* data, std::size_t size, int timeoutMs) {
    std::size_t offset = 0;
    while (offset < size) {
        const std::size_t chunk = std::min(size - offset, IoChunk);
        if (!m_ssl) {
            // The time-out limits each wait, not the whole send, so a slow peer that keeps
            // accepting bytes does not run into it.
            const TWait waited = wait(POLLOUT, timeoutMs);
            if (waited != TWait::Ready) {
                waitFailed(waited);
                return false;
            }
            raise(HR_CanWrite);
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
            // SIGPIPE that could end the process.
            const ssize_t sent = ::send(m_fd, data + offset, chunk, MSG_NOSIGNAL);
            if (sent > 0 && !aborted()) {
                offset += static_cast<std::size_t>(sent);
                raise(HR_WriteCount, std::to_string(sent));
                continue;
            }
            if (sent < 0 && retryable(errno) && !aborted())
                continue;
            raise(HR_Error, aborted() ? std::string("aborted") : errorText(errno));
            return false;
        }
        if (aborted()) {
            waitFailed(TWait::Aborted);
            return false;
        }
        ERR_clear_error();
        // After a WANT result OpenSSL expects the same write again. As offset has not moved, the
        // next round passes the same pointer and length.
        const int sent = SSL_write(m_ssl.get(), data + offset, static_cast<int>(chunk));
        if (sent > 0) {
            offset += static_cast<std::size_t>(sent);
            raise(HR_WriteCount, std::to_string(sent));
            continue;
        }
        const int sslError = SSL_get_error(m_ssl.get(), sent);
        if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
            const TWait waited = waitForTls(sslError, timeoutMs);
            if (waited != TWait::Ready) {
                waitFailed(waited);
                return false;
            }
            continue;
        }
        raise(HR_Error, aborted() ? std::string("aborted") : takeTlsError());
        ERR_clear_error();
        return false;
    }
    return true;
}

TReadResult TBlockSocket::Impl::receive(std::string& buffer, int timeoutMs) {
    const std::size_t before = buffer.size();
    for (;;) {
        // Only a plain socket is polled first. With TLS, decrypted bytes may already lie inside
        // the session where poll cannot see them, so SSL_read is tried first and waits only when
        // it asks to.
        if (!m_ssl) {
            const TWait waited = wait(POLLIN, timeoutMs);
            if (waited != TWait::Ready)
                return waitFailed(waited);
            raise(HR_CanRead);
        } else if (aborted()) {
            return waitFailed(TWait::Aborted);
        }
        // New bytes are appended behind what the caller already holds. With 100 bytes present the
        // buffer grows to 65636, and after reading 1500 it is cut to 1600; a failed read cuts it
        // back to 100.
        buffer.resize(before + IoChunk);
        ssize_t got = 0;
        int sslError = SSL_ERROR_NONE;
        int sysError = 0;
        if (!m_ssl) {
            got = ::recv(m_fd, buffer.data() + before, IoChunk, 0);
            // Saved at once, since later calls may overwrite errno before it is examined.
            sysError = errno;
        } else {
            ERR_clear_error();
            got = SSL_read(m_ssl.get(), buffer.data() + before, static_cast<int>(IoChunk));
            sslError = got > 0 ? SSL_ERROR_NONE : SSL_get_error(m_ssl.get(), static_cast<int>(got));
        }
        buffer.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        // After an abort the shutdown makes reads end as if the peer closed.
        if (aborted())
            return waitFailed(TWait::Aborted);
        if (got > 0) {
            raise(HR_ReadCount, std::to_string(got));
            return TReadResult::Data;
        }
        if (!m_ssl) {
            // An orderly end by the peer is a result, not an error, so no HR_Error is raised.
            if (got == 0)
                return TReadResult::Closed;
            if (retryable(sysError))
                continue;
            raise(HR_Error, errorText(sysError));
            return TReadResult::Failed;
        }
        // The TLS counterpart of a zero-byte recv: the peer has sent its closing alert.
        if (sslError == SSL_ERROR_ZERO_RETURN)
            return TReadResult::Closed;
        if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
            const TWait waited = waitForTls(sslError, timeoutMs);
            if (waited != TWait::Ready)
                return waitFailed(waited);
            continue;
        }
        raise(HR_Error, takeTlsError());
        return TReadResult::Failed;
    }
}
