#pragma once

#include "http/BodyCount.h"
#include "http/ByteSource.h"
#include "http/HttpFailure.h"
#include "http/SocketStatus.h"
#include "http/Transport.h"
#include "http/UniqueFd.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The socket of one HTTP exchange. One worker thread drives it (connect, send,
// receive, close); Abort may come from any thread at any moment. Every wait
// polls the socket together with a wake-up descriptor that Abort signals, and
// Abort also shuts the socket down, so no call stays blocked.
class TBlockSocket {
public:
    TBlockSocket();
    ~TBlockSocket(); // closes the socket if it is still open
    TBlockSocket(const TBlockSocket&) = delete;
    TBlockSocket& operator=(const TBlockSocket&) = delete;

    // Set before the exchange starts; events raised without a hook are dropped.
    void SetOnStatus(THookSocketStatus hook);

    // Immediately ends whatever the socket is doing or will do: a blocked
    // resolve/connect/send/receive returns with an error, and the socket stays
    // aborted (a later exchange on it fails as not sent). Raises HR_SocketClose
    // (empty value) on the calling thread, unless the close of the current
    // socket was already reported (a finished exchange, a second Abort). Safe
    // from any thread, also before the connection exists.
    void Abort();
    bool Aborted() const { return m_aborted.load(); }

    // Worker side. Resolves hostName (hostForEvents is what HR_ResolvingBegin
    // shows), connects to the first address that accepts, then makes the TLS
    // handshake when tls. Each wait lasts at most timeoutMs.
    bool Connect(const std::string& hostName, const std::string& hostForEvents, std::uint16_t port, bool tls,
                 int timeoutMs);
    // sent, when given, counts the bytes as the socket takes them.
    bool SendAll(const char* data, std::size_t size, int timeoutMs, TBodyCount* sent = nullptr);
    // Appends what arrives next to buffer.
    TReadResult Receive(std::string& buffer, int timeoutMs);
    // Puts what arrives next, at most capacity bytes (and at most a few MiB), into data.
    TReadResult ReceiveInto(char* data, std::size_t capacity, std::size_t& got, int timeoutMs);
    // From here on the connection may receive ahead of the reads, on a thread of
    // its own (TLS does, so that a long body's decryption has a core to itself).
    void ReceiveAhead();
    // Closes the socket if open; raises HR_SocketClose unless already reported.
    void Close();
    // Whether a connection kept open between exchanges is still quiet: open, and
    // nothing has arrived on it since (no close, no reset, no stray bytes), so
    // that a request can go out on it. Worker only.
    bool QuietAndOpen() const;
    // Asks the kernel to acknowledge what arrives next at once rather than after
    // the delayed-ACK pause. Worker only.
    void AckAtOnce();
    // Bounds every later wait by one moment milliseconds from now as well, so that
    // a server that trickles can't hold the exchange for longer; 0 lifts it.
    void SetDeadline(int milliseconds);

    // Why the last connect, send or receive failed; cleared by a connect that
    // succeeds. An orderly close by the peer is no failure here.
    const THttpFailure& Failure() const { return m_failure; }

    // The response bytes of the connected socket, each read limited by the time-out.
    class Source final : public TByteSource {
    public:
        Source(TBlockSocket& socket, int timeoutMs) : m_socket(socket), m_timeoutMs(timeoutMs) {}
        TReadResult readSome(std::string& buffer) override { return m_socket.Receive(buffer, m_timeoutMs); }
        TReadResult readInto(char* data, std::size_t capacity, std::size_t& got) override {
            return m_socket.ReceiveInto(data, capacity, got, m_timeoutMs);
        }
        void longBodyFollows() override { m_socket.ReceiveAhead(); }

    private:
        TBlockSocket& m_socket;
        int m_timeoutMs;
    };

private:
    enum class Wait { Ready, TimedOut, Aborted, Failed };
    // Waits for events on the socket (and the wake-up descriptor); timeoutMs < 0 waits forever.
    Wait wait(short events, int timeoutMs);
    // Waits for the direction a transport asked for and reports it as HR_CanRead / HR_CanWrite.
    Wait waitUntilReady(bool reading, int timeoutMs);
    // After a send step that moved no bytes: waits for what it asks for (true), or
    // records and raises why the send failed (false).
    bool waitedAfter(const TIoStep& step, int timeoutMs);
    // Raises HR_Error for a wait that did not end ready, records it (a failed wait
    // as failedKind) and maps it to a read result.
    TReadResult waitFailed(Wait wait, THttpFailure::Kind failedKind);
    // Records why the exchange cannot go on; an abort always reads as one.
    void fail(THttpFailure::Kind kind, const std::string& detail = {});
    // Raises one status event on the calling thread; never under m_mutex.
    void raise(THookSocketReason reason, const std::string& value = {});
    // Makes fd the socket Abort reaches; false (fd closed) when Abort came first.
    bool publish(TUniqueFd fd);
    bool connectTo(const void* address, unsigned addressLength, int family, int timeoutMs);
    bool handshake(const std::string& hostName, int timeoutMs);

    std::atomic<bool> m_aborted{false};
    TUniqueFd m_wake; // eventfd, signalled once by Abort and never drained

    // Guards m_fd's lifetime against Abort, the abort flag's setting, the
    // close report and the hook.
    std::mutex m_mutex;
    int m_fd = -1; // written by the worker under m_mutex only
    THookSocketStatus m_hook;
    // Whether the close of the current socket has been reported (by close or Abort).
    bool m_closeReported = false;

    std::unique_ptr<TTransport> m_transport; // worker only
    THttpFailure m_failure;
    std::optional<std::chrono::steady_clock::time_point> m_deadline; // worker only
    bool m_deadlinePassed = false;                                   // worker only
};
