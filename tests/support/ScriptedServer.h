#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

struct ScriptedServerOptions {
    bool ipv6 = false;    // bind ::1 instead of 127.0.0.1
    std::string certFile; // both set: every connection is TLS (handshake before the handler runs)
    std::string keyFile;
};

// A loopback server for tests. It listens on 127.0.0.1 (or ::1) at a port the
// system picks, accepts on a thread of its own and runs the handler for each
// connection on one more thread, so a handler may block as long as it likes.
// Every byte a handler reads is recorded per connection, in accept order.
// The destructor (or stop()) wakes every blocked handler call and joins all
// threads. SIGPIPE is blocked on the server's threads, so a client that goes
// away mid-send never kills the test process from here.
class ScriptedServer {
public:
    using Options = ScriptedServerOptions;

    // The handler's view of one accepted connection. Calls return early (false
    // or what was read so far) when the client closes or the server stops.
    class Connection {
    public:
        Connection(ScriptedServer& server, std::size_t index, int fd, ssl_st* ssl);
        ~Connection();
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        // One request: the header block up to the empty line, then as many body
        // bytes as its Content-Length says. Returns its raw bytes.
        std::string readRequest();
        // Only the header block up to and with the empty line; a body stays unread.
        std::string readHead();
        // The next count bytes (fewer when the client closes first).
        std::string readBytes(std::size_t count);
        // Everything until the client closes its side.
        std::string readUntilClosed();
        // Sends all bytes; false when the client went away or the server stops.
        bool send(std::string_view bytes);
        // Sends in pieces of pieceSize with a pause before each piece after the first.
        bool sendInPieces(std::string_view bytes, std::size_t pieceSize, std::chrono::milliseconds pause);
        // Neither reads nor writes; returns once the client has closed (or the server stops).
        void holdUntilClientGone();
        // Closes the connection now (TLS: after a close_notify).
        void close();
        bool stopping() const;

    private:
        friend class ScriptedServer;
        enum class Wait { Ready, Closed, Stopped };
        Wait waitFor(short events, int timeoutMs);
        // Appends what one read got to m_pending; false at the end of the stream.
        bool readMore();
        void record(const char* data, std::size_t size);

        ScriptedServer& m_server;
        std::size_t m_index;
        int m_fd;
        ssl_st* m_ssl;
        std::string m_pending;
    };

    using Handler = std::function<void(Connection&)>;

    explicit ScriptedServer(Handler handler, Options options = {});
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // A server that reads one request per connection, answers it with response and closes.
    static std::unique_ptr<ScriptedServer> fixedResponse(std::string response, Options options = {});

    std::uint16_t port() const { return m_port; }
    // "127.0.0.1" or "[::1]", ready for a URL.
    std::string host() const;
    // scheme + "://" + host + ":" + port + target
    std::string url(std::string_view scheme, std::string_view target) const;

    // The bytes read on each connection so far, in accept order.
    std::vector<std::string> requests() const;
    std::size_t acceptedCount() const;
    // TLS: the server name (SNI) each connection's client sent, empty when none.
    std::vector<std::string> serverNames() const;
    // Waits until count handlers have returned; false when the deadline passed first.
    bool waitForFinished(std::size_t count, std::chrono::milliseconds timeout) const;

    // Wakes every handler and joins all threads; idempotent.
    void stop();

private:
    void acceptLoop();
    void serve(std::size_t index, int fd);

    Handler m_handler;
    Options m_options;
    int m_listenFd = -1;
    int m_stopFd = -1;
    std::uint16_t m_port = 0;
    ssl_ctx_st* m_sslCtx = nullptr;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_finishedChanged;
    std::vector<std::thread> m_connectionThreads;
    std::vector<std::string> m_records;
    std::vector<std::string> m_serverNames;
    std::size_t m_finished = 0;
    bool m_stopped = false;
};
