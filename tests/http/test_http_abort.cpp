#include "EventLog.h"
#include "http/BodySink.h"
#include "http/HTTPSend.h"
#include "support/Loopback.h"
#include "support/ScriptedServer.h"
#include "support/TlsFiles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Generous: only a hang can exceed it.
constexpr auto HangGuard = 20s;
// Long enough that only the abort can end a test's request in time.
constexpr int LongTimeoutMs = 60000;

// A one-shot signal from a worker or server thread to the test thread.
class Flag {
public:
    void set() {
        std::lock_guard lock(m_mutex);
        m_set = true;
        m_changed.notify_all();
    }
    bool waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this] { return m_set; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_set = false;
};

// One request on a worker thread, aborted from the test thread once the
// worker raised armReason (or the server set armed).
struct AbortRun {
    THTTPSend http{LongTimeoutMs};
    EventLog log;
    Flag armed;
    std::thread::id worker;

    void start(THookSocketReason armReason, const std::string& verb, const std::string& url, std::future<void>& done) {
        THookSocketStatus logHook = log.hook();
        http.Sock().SetOnStatus(
            [this, logHook, armReason](void* sender, THookSocketReason reason, const std::string& value) {
                logHook(sender, reason, value);
                if (reason == armReason)
                    armed.set();
            });
        done = std::async(std::launch::async, [this, verb, url] {
            worker = std::this_thread::get_id();
            http.HTTPMethod(verb, url);
        });
    }

    // Aborts and checks that the worker came back and that the abort reported
    // the close on this thread.
    void abortAndFinish(std::future<void>& done) {
        http.Sock().Abort();
        ASSERT_EQ(done.wait_for(HangGuard), std::future_status::ready) << "the request did not return";
        done.get();
        std::size_t closes = 0;
        for (const EventLog::Event& event : log.events()) {
            if (event.reason == HR_SocketClose) {
                ++closes;
                EXPECT_EQ(event.thread, std::this_thread::get_id());
                EXPECT_EQ(event.value, "");
                EXPECT_EQ(event.sender, &http.Sock());
            }
        }
        EXPECT_EQ(closes, 1u);
    }
};

// Listens with a full backlog and never accepts, so connects stay pending.
class FullBacklogListener {
public:
    FullBacklogListener() {
        m_fd = listenOnLoopback(0, m_port);
        const sockaddr_in address = loopbackAddress(m_port);
        for (int i = 0; i < 3; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            m_fillers.push_back(filler);
        }
    }
    ~FullBacklogListener() {
        for (int filler : m_fillers)
            ::close(filler);
        ::close(m_fd);
    }
    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::vector<int> m_fillers;
};

TEST(HttpAbort, BeforeTheRequestStarts) {
    auto server = ScriptedServer::fixedResponse("HTTP/1.1 200 OK\r\n\r\n");
    EventLog log;
    THTTPSend http;
    http.Sock().SetOnStatus(log.hook());
    http.Document = "kept";
    http.Sock().Abort();
    EXPECT_TRUE(http.Sock().Aborted());
    EXPECT_EQ(log.reasons(), std::vector<THookSocketReason>{HR_SocketClose});

    EXPECT_FALSE(http.HTTPMethod("PUT", server->url("http", "/b/o")));
    EXPECT_EQ(http.ResultCode, 500);
    EXPECT_EQ(http.Document, "kept");
    // Nothing was resolved, created or reported after the abort.
    EXPECT_EQ(log.reasons(), std::vector<THookSocketReason>{HR_SocketClose});
    http.Sock().Abort();
    EXPECT_EQ(log.reasons().size(), 1u);
}

TEST(HttpAbort, DuringConnect) {
    FullBacklogListener listener;
    AbortRun run;
    std::future<void> done;
    run.start(HR_SocketCreate, "GET", "http://127.0.0.1:" + std::to_string(listener.port()) + "/", done);
    ASSERT_TRUE(run.armed.waitFor(HangGuard));
    run.abortAndFinish(done);
    EXPECT_EQ(run.http.ResultCode, 500);
    const std::vector<THookSocketReason> reasons = run.log.reasons();
    // The only connect attempt failed: the error comes right before its end.
    const auto connect = std::find(reasons.begin(), reasons.end(), HR_Connect);
    ASSERT_NE(connect, reasons.end());
    EXPECT_EQ(*(connect - 1), HR_Error);
    EXPECT_EQ(run.log.count(HR_WriteCount), 0u);
}

TEST(HttpAbort, DuringTlsHandshake) {
    // Accepts, but never answers the client hello.
    ScriptedServer server([](ScriptedServer::Connection& connection) { connection.holdUntilClientGone(); });
    AbortRun run;
    run.http.Document = "kept";
    std::future<void> done;
    run.start(HR_Connect, "PUT", server.url("https", "/b/o"), done);
    ASSERT_TRUE(run.armed.waitFor(HangGuard));
    run.abortAndFinish(done);
    EXPECT_EQ(run.http.ResultCode, 500);
    EXPECT_EQ(run.http.Document, "kept");
}

TEST(HttpAbort, MidSendToAServerThatDoesNotRead) {
    ScriptedServer server([](ScriptedServer::Connection& connection) { connection.holdUntilClientGone(); });
    AbortRun run;
    const std::string body(64 << 20, 'b');
    run.http.Document = body;
    std::future<void> done;
    run.start(HR_WriteCount, "PUT", server.url("http", "/b/o"), done);
    ASSERT_TRUE(run.armed.waitFor(HangGuard));
    run.abortAndFinish(done);
    EXPECT_EQ(run.http.ResultCode, 500);
    EXPECT_TRUE(run.http.Document == body);
    EXPECT_LT(run.log.total(HR_WriteCount), static_cast<long long>(body.size()));
}

TEST(HttpAbort, MidSendOverTls) {
    const ScriptedServer::Options options = tlsFiles().serverOptions(Cert::Good);
    ScriptedServer server([](ScriptedServer::Connection& connection) { connection.holdUntilClientGone(); }, options);
    AbortRun run;
    run.http.Document = std::string(32 << 20, 't');
    std::future<void> done;
    run.start(HR_WriteCount, "PUT", server.url("https", "/b/o"), done);
    ASSERT_TRUE(run.armed.waitFor(HangGuard));
    run.abortAndFinish(done);
    EXPECT_EQ(run.http.ResultCode, 500);
    EXPECT_EQ(run.http.Document.size(), std::size_t(32 << 20));
}

TEST(HttpAbort, WhileWaitingForTheResponse) {
    Flag requestRead;
    ScriptedServer server([&](ScriptedServer::Connection& connection) {
        connection.readRequest();
        requestRead.set();
        connection.holdUntilClientGone();
    });
    AbortRun run;
    run.http.Document = "payload";
    std::future<void> done;
    run.start(HR_SocketCreate, "PUT", server.url("http", "/b/o"), done);
    ASSERT_TRUE(requestRead.waitFor(HangGuard));
    run.abortAndFinish(done);
    EXPECT_EQ(run.http.ResultCode, 0);
    EXPECT_EQ(run.http.ResultText, "");
    EXPECT_EQ(run.http.Document, "\r\n");
}

TEST(HttpAbort, MidBodyOfASlowResponse) {
    const std::string body(100000, 's');
    ScriptedServer server([&](ScriptedServer::Connection& connection) {
        connection.readRequest();
        connection.sendInPieces("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body, 100, 5ms);
    });
    AbortRun run;
    std::future<void> done;
    run.start(HR_ReadCount, "GET", server.url("http", "/b/o"), done);
    ASSERT_TRUE(run.armed.waitFor(HangGuard));
    run.abortAndFinish(done);
    // The status line stays in force; the body is reported cut short.
    EXPECT_EQ(run.http.ResultCode, 200);
    EXPECT_EQ(run.http.ResultText, "OK");
    EXPECT_FALSE(run.http.BodyComplete());
    EXPECT_EQ(run.http.BodyExpected(), 100000);
    EXPECT_LT(run.http.BodyReceived(), 100000);
    EXPECT_EQ(run.http.Document, body.substr(0, run.http.Document.size()));
}

// Takes every body it is offered.
struct StringSink final : IBodySink {
    bool accepts(int, const std::string&, const std::vector<std::string>&) override { return true; }
    void write(const char* data, std::size_t size) override { bytes.append(data, size); }
    std::string bytes;
};

// A long TLS body is received on a thread of the connection's own; the worker
// then waits on that thread, not on the socket. Bytes that come after a pause,
// on a connection the server keeps open, still have to reach it, and an abort
// must still end the wait.
TEST(HttpAbort, MidBodyOverTlsOnceItIsReceivedAhead) {
    const std::string body(2 << 20, 'a');
    const std::string tail = "tail!";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n";
    Flag bodyArrived;
    ScriptedServer server(
        [&](ScriptedServer::Connection& connection) {
            connection.readRequest();
            connection.send(head + body);
            if (bodyArrived.waitFor(HangGuard))
                connection.send(tail);
            connection.holdUntilClientGone();
        },
        tlsFiles().serverOptions(Cert::Good));
    AbortRun run;
    StringSink sink;
    run.http.BodySink = &sink;
    std::future<void> done;
    run.start(HR_ReadCount, "GET", server.url("https", "/b/o"), done);
    const auto arrived = [&run](std::size_t bytes) {
        const auto deadline = std::chrono::steady_clock::now() + HangGuard;
        while (run.log.total(HR_ReadCount) < static_cast<long long>(bytes) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return run.log.total(HR_ReadCount) == static_cast<long long>(bytes);
    };
    ASSERT_TRUE(arrived(head.size() + body.size()));
    bodyArrived.set();
    EXPECT_TRUE(arrived(head.size() + body.size() + tail.size()));
    run.abortAndFinish(done);
    EXPECT_EQ(run.http.ResultCode, 200);
    EXPECT_FALSE(run.http.BodyComplete());
    EXPECT_EQ(run.http.BodyReceived(), static_cast<std::int64_t>(body.size() + tail.size()));
    EXPECT_TRUE(sink.bytes == body + tail);
}

// Aborts at random moments of whole exchanges against a slow server: the
// request always returns, exactly one close is reported per socket, and
// whatever came back is consistent with the moment.
TEST(HttpAbort, AtRandomMoments) {
    const std::string body(2000, 'r');
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + body;
    ScriptedServer server([&](ScriptedServer::Connection& connection) {
        connection.readRequest();
        connection.sendInPieces(response, 200, 1ms);
        connection.holdUntilClientGone();
    });
    std::mt19937 random(20240607u);
    std::uniform_int_distribution<int> delayUs(0, 20000);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EventLog log;
        auto http = std::make_unique<THTTPSend>(LongTimeoutMs);
        http->Sock().SetOnStatus(log.hook());
        http->Document = "upload";
        const std::string host = round % 2 == 0 ? "127.0.0.1" : "localhost";
        const std::string url = "http://" + host + ":" + std::to_string(server.port()) + "/b/o";
        std::future<void> done = std::async(std::launch::async, [&] { http->HTTPMethod("PUT", url); });
        // The jitter is the point here: it spreads the aborts over the exchange.
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        http->Sock().Abort();
        ASSERT_EQ(done.wait_for(HangGuard), std::future_status::ready);
        done.get();

        const THTTPSend& result = *http;
        const bool finished = result.ResultCode == 200 && result.BodyComplete();
        if (result.ResultCode == 500) {
            EXPECT_EQ(result.Document, "upload");
        } else if (result.ResultCode == 0) {
            EXPECT_EQ(result.Document, "\r\n");
        } else {
            EXPECT_EQ(result.ResultCode, 200);
            EXPECT_EQ(result.Document, body.substr(0, result.Document.size()));
        }
        http.reset();
        const std::size_t creates = log.count(HR_SocketCreate);
        EXPECT_EQ(log.count(HR_SocketClose), std::max<std::size_t>(creates, 1));
        if (!finished) {
            // Cut short by the abort, so the abort reported the last close, here.
            const std::vector<EventLog::Event> events = log.events();
            const auto last = std::find_if(events.rbegin(), events.rend(),
                                           [](const EventLog::Event& e) { return e.reason == HR_SocketClose; });
            ASSERT_NE(last, events.rend());
            EXPECT_EQ(last->thread, std::this_thread::get_id());
        }
    }
}

TEST(HttpAbort, FromManyThreadsAtOnce) {
    ScriptedServer server([](ScriptedServer::Connection& connection) {
        connection.readRequest();
        connection.holdUntilClientGone();
    });
    AbortRun run;
    std::future<void> done;
    run.start(HR_WriteCount, "GET", server.url("http", "/"), done);
    ASSERT_TRUE(run.armed.waitFor(HangGuard));
    std::vector<std::thread> aborters;
    for (int i = 0; i < 4; ++i)
        aborters.emplace_back([&] { run.http.Sock().Abort(); });
    for (std::thread& aborter : aborters)
        aborter.join();
    ASSERT_EQ(done.wait_for(HangGuard), std::future_status::ready);
    EXPECT_EQ(run.log.count(HR_SocketClose), 1u);
    EXPECT_EQ(run.http.ResultCode, 0);
}

} // namespace
