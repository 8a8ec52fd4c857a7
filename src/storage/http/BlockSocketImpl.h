#pragma once

#include "ByteSource.h"
#include "HttpSend.h"
#include "TlsClient.h"
#include "UniqueFd.h"

#include <cstdint>
#include <mutex>
#include <string>

// The connection behind a TBlockSocket. One worker thread drives it (connect,
// send, receive, close); abort() may come from any thread at any moment.
// Every wait polls the socket together with a wake-up descriptor that abort
// signals, and abort also shuts the socket down, so no call stays blocked.
struct TBlockSocket::Impl {
    explicit Impl(TBlockSocket& owner);
    ~Impl();

    void setHook(THookSocketStatus hook);
    // Raises one status event on the calling thread; never under m_mutex.
    void raise(THookSocketReason reason, const std::string& value = {});

    // Resolves host (hostForEvents is what HR_ResolvingBegin shows), connects to
    // the first address that accepts, then makes the TLS handshake when tls.
    bool connect(const std::string& hostName, const std::string& hostForEvents, std::uint16_t port, bool tls,
                 int timeoutMs);
    bool sendAll(const char* data, std::size_t size, int timeoutMs);
    TReadResult receive(std::string& buffer, int timeoutMs);
    // Closes the socket if open; raises HR_SocketClose unless already reported.
    void close();
    void abort();

    // The response bytes of the connected socket, each read limited by the time-out.
    class Source final : public TByteSource {
    public:
        Source(Impl& socket, int timeoutMs) : m_socket(socket), m_timeoutMs(timeoutMs) {}
        TReadResult readSome(std::string& buffer) override { return m_socket.receive(buffer, m_timeoutMs); }

    private:
        Impl& m_socket;
        int m_timeoutMs;
    };

private:
    enum class TWait { Ready, TimedOut, Aborted, Failed };
    // Waits for events on the socket (and the wake-up descriptor); timeoutMs < 0 waits forever.
    TWait wait(short events, int timeoutMs);
    // Waits for the direction a TLS call asked for (SSL_ERROR_WANT_READ / _WRITE) and reports it.
    TWait waitForTls(int sslError, int timeoutMs);
    bool aborted() const { return m_owner.m_aborted.load(); }
    // Makes fd the socket abort reaches; false (fd closed) when abort came first.
    bool publish(TUniqueFd fd);
    bool connectTo(const void* address, unsigned addressLength, int family, int timeoutMs);
    bool handshake(const std::string& hostName, int timeoutMs);
    // Raises HR_Error for a wait that did not end ready and maps it to a read result.
    TReadResult waitFailed(TWait wait);

    TBlockSocket& m_owner;
    TUniqueFd m_wake; // eventfd, signalled once by abort and never drained

    // Guards m_fd's lifetime against abort, the abort flag's setting, the
    // close report and the hook.
    std::mutex m_mutex;
    int m_fd = -1; // written by the worker under m_mutex only
    THookSocketStatus m_hook;
    // Whether the close of the current socket has been reported (by close or abort).
    bool m_closeReported = false;

    TSslPtr m_ssl; // worker only
};
