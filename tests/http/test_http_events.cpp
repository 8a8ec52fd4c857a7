/*
 * Runs HTTP exchanges against a scripted server on this machine and checks which status events the
 * client's socket raises, in what order and with what values. A test attaches the log's hook
 * before it starts the exchange, because events raised earlier would be missed. It then compares
 * the log with the bytes the server sent or recorded, so the counts are checked against a second
 * witness. The log is declared ahead of the client or socket and so outlives it, which lets events
 * raised during destruction still reach it.
 */
#include "EventLog.h"
#include "http/BlockSocket.h"
#include "http/HTTPSend.h"
#include "support/ScriptedServer.h"
#include "support/TlsFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Checks the order of a plain exchange: resolve, create, connect, then
// write-ready/count pairs, then read counts, each after a read-ready unless its
// bytes had already arrived, and one close at the end.
void expectExchangeShape(const std::vector<EventLog::Event>& events) {
    // Nine is the shortest complete exchange: four opening events, one write-ready with its count,
    // one read-ready with its count, and the close. A failed ASSERT here leaves this helper only;
    // the calling test goes on.
    ASSERT_GE(events.size(), 9u);
    EXPECT_EQ(events[0].reason, HR_ResolvingBegin);
    EXPECT_EQ(events[1].reason, HR_ResolvingEnd);
    EXPECT_EQ(events[2].reason, HR_SocketCreate);
    EXPECT_EQ(events[3].reason, HR_Connect);
    EXPECT_EQ(events.back().reason, HR_SocketClose);
    EXPECT_EQ(events.back().value, "");
    bool reading = false;
    // The four opening events and the final close are checked above, so the loop covers what lies
    // between. Starting at 4 also keeps events[i - 1] in range.
    for (std::size_t i = 4; i + 1 < events.size(); ++i) {
        const THookSocketReason reason = events[i].reason;
        if (reason == HR_WriteCount) {
            EXPECT_FALSE(reading) << "a write after the response began, at " << i;
            EXPECT_EQ(events[i - 1].reason, HR_CanWrite) << i;
            EXPECT_GT(std::stoll(events[i].value), 0);
        } else if (reason == HR_ReadCount) {
            reading = true;
            const THookSocketReason before = events[i - 1].reason;
            // A read count may directly follow a write count: the answer can already be there when
            // the last write ends, and then there is no wait to report.
            EXPECT_TRUE(before == HR_CanRead || before == HR_ReadCount || before == HR_WriteCount) << i;
            EXPECT_GT(std::stoll(events[i].value), 0);
        } else {
            EXPECT_TRUE(reason == HR_CanWrite || reason == HR_CanRead) << "unexpected reason " << reason << " at " << i;
        }
    }
    // Without this, a log with nothing but writes between connect and close would pass the loop.
    EXPECT_TRUE(reading);
}

TEST(HttpEvents, SimpleExchangeInOrderAndCountsAddUp) {
    // The answer is 50 bytes long and leaves in pieces of 16, 16, 16 and 2, so the client may see
    // it in several reads. The test therefore compares totals and not the number of events.
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world";
    ScriptedServer server([&](ScriptedServer::Connection& connection) {
        connection.readRequest();
        connection.sendInPieces(response, 16, std::chrono::milliseconds(2));
        connection.holdUntilClientGone();
    });
    EventLog log;
    THTTPSend http;
    http.Sock().SetOnStatus(log.hook());
    http.Document = std::string(300'000, 'd');
    ASSERT_TRUE(http.HTTPMethod("PUT", server.url("http", "/b/o")));
    // The exchange can end on the client's side before the server has finished with the
    // connection, so the wait comes before the recorded request is looked at.
    ASSERT_TRUE(server.waitForFinished(1, std::chrono::seconds(10)));

    const std::vector<EventLog::Event> events = log.events();
    expectExchangeShape(events);
    EXPECT_EQ(events[0].value, "127.0.0.1:" + std::to_string(server.port()));
    // The recorded request holds the head as well as the 300,000 body bytes, so the write counts
    // must cover both.
    EXPECT_EQ(log.total(HR_WriteCount), static_cast<long long>(server.requests().at(0).size()));
    EXPECT_EQ(log.total(HR_ReadCount), static_cast<long long>(response.size()));
    EXPECT_EQ(log.count(HR_SocketClose), 1u);
    EXPECT_EQ(log.count(HR_Error), 0u);
    for (const EventLog::Event& event : events) {
        // The hook gets the socket itself as sender, not the THTTPSend that owns it, and runs on
        // the thread that called HTTPMethod.
        EXPECT_EQ(event.sender, &http.Sock());
        EXPECT_EQ(event.thread, std::this_thread::get_id());
    }
}

// Bytes that are already there are taken at once: no wait, so no ready event
// for the window to show, only the count.
TEST(HttpEvents, AReceiveWaitsOnlyWhenNothingHasArrivedYet) {
    const std::string reply(1000, 'r');
    ScriptedServer server([&](ScriptedServer::Connection& connection) {
        connection.send(reply); // one segment: all of it is queued at once
        connection.holdUntilClientGone();
    });
    EventLog log;
    TBlockSocket socket;
    socket.SetOnStatus(log.hook());
    ASSERT_TRUE(socket.Connect("127.0.0.1", "127.0.0.1", server.port(), false, 10000));
    char first = 0;
    std::size_t got = 0;
    // Reading one byte waits until the reply has arrived. The other 999 bytes are then queued,
    // which sets up the second receive.
    ASSERT_EQ(socket.ReceiveInto(&first, 1, got, 10000), TReadResult::Data);
    const std::size_t before = log.events().size();
    // The buffer is larger than what is left, so the call has to return with the 999 bytes there
    // are instead of waiting to fill all 2000.
    std::string rest(2000, '\0');
    ASSERT_EQ(socket.ReceiveInto(rest.data(), rest.size(), got, 10000), TReadResult::Data);
    EXPECT_EQ(got, reply.size() - 1);
    const std::vector<EventLog::Event> events = log.events();
    // Exactly one new event: a read-ready before the count would make it two.
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().reason, HR_ReadCount);
    EXPECT_EQ(events.back().value, "999");
    socket.Close();
}

// A TLS send writes as many records as the socket takes at once, and one count
// event covers them all: a record each would make the window update its status
// line once per 16 KiB.
TEST(HttpEvents, ATlsSendCountsAllTheRecordsItWroteInOneEvent) {
    const std::string response = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    ScriptedServer server(
        [&](ScriptedServer::Connection& connection) {
            connection.readRequest();
            connection.send(response);
        },
        tlsFiles().serverOptions(Cert::Good));
    EventLog log;
    THTTPSend http;
    http.Sock().SetOnStatus(log.hook());
    const std::size_t bodySize = 8 << 20;
    http.Document = std::string(bodySize, 'r');
    ASSERT_TRUE(http.HTTPMethod("PUT", server.url("https", "/b/o")));
    ASSERT_TRUE(server.waitForFinished(1, std::chrono::seconds(10)));
    EXPECT_EQ(http.ResultCode, 200);
    // The server records the request after decryption, so equal totals mean that the counts are of
    // plain bytes, without what TLS adds to them.
    EXPECT_EQ(log.total(HR_WriteCount), static_cast<long long>(server.requests().at(0).size()));
    constexpr std::size_t RecordBytes = 16 << 10;
    // 8 MiB in records of 16 KiB makes 512 records, so one event for each would give at least 512
    // counts.
    EXPECT_LT(log.count(HR_WriteCount), bodySize / RecordBytes);
    long long largest = 0;
    for (const EventLog::Event& event : log.events())
        if (event.reason == HR_WriteCount)
            largest = std::max(largest, std::stoll(event.value));
    // At least one event has to cover more than a single full record; a low number of events alone
    // would not show that directly.
    EXPECT_GT(largest, static_cast<long long>(RecordBytes));
}

TEST(HttpEvents, NoLaterEventsOnceTheExchangeIsOver) {
    auto server = ScriptedServer::fixedResponse("HTTP/1.1 204 No Content\r\n\r\n");
    EventLog log;
    {
        THTTPSend http;
        http.Sock().SetOnStatus(log.hook());
        ASSERT_TRUE(http.HTTPMethod("DELETE", server->url("http", "/b")));
        const std::size_t afterExchange = log.events().size();
        // The exchange has already closed the socket, so an abort now has nothing to report.
        http.Sock().Abort();
        EXPECT_EQ(log.events().size(), afterExchange);
    }
    // Checked after the client is destroyed, so a second close event from its destructor would be
    // caught too.
    EXPECT_EQ(log.count(HR_SocketClose), 1u);
    EXPECT_EQ(log.reasons().back(), HR_SocketClose);
}

TEST(HttpEvents, RefusedConnectRaisesErrorThenConnect) {
    // Finds a port that refuses connections: binding with port 0 lets the system choose a free
    // one, getsockname tells which, and closing the socket leaves nobody listening there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);

    EventLog log;
    THTTPSend http;
    http.Sock().SetOnStatus(log.hook());
    EXPECT_FALSE(http.HTTPMethod("GET", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"));
    // The connect event comes even though the attempt failed, after the error, and the socket is
    // still closed at the end.
    EXPECT_EQ(log.reasons(), (std::vector<THookSocketReason>{HR_ResolvingBegin, HR_ResolvingEnd, HR_SocketCreate,
                                                             HR_Error, HR_Connect, HR_SocketClose}));
}

TEST(HttpEvents, TimeOutRaisesError) {
    ScriptedServer server([](ScriptedServer::Connection& connection) {
        connection.readRequest();
        connection.holdUntilClientGone();
    });
    EventLog log;
    // The time-out is 100 ms. The server takes the request and then stays silent, so the wait for
    // the answer is what runs out.
    THTTPSend http(100);
    http.Sock().SetOnStatus(log.hook());
    EXPECT_FALSE(http.HTTPMethod("GET", server.url("http", "/")));
    const std::vector<THookSocketReason> reasons = log.reasons();
    ASSERT_GE(reasons.size(), 2u);
    // Only the end of the log is compared, since the number of write events before it is not
    // fixed.
    EXPECT_EQ(reasons[reasons.size() - 2], HR_Error);
    EXPECT_EQ(reasons.back(), HR_SocketClose);
    EXPECT_EQ(log.count(HR_ReadCount), 0u);
}

} // namespace
