#include "storage/uS3Storage.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string Ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

TEST(Status, EveryEventOfTheRequestReachesTheHook) {
    auto server = ScriptedServer::fixedResponse(Ok);
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    std::map<THookSocketReason, int> counts;
    long written = 0;
    long read = 0;
    std::vector<void*> senders;
    storage.SetOnStatus([&](void* sender, THookSocketReason reason, const std::string& value) {
        ++counts[reason];
        senders.push_back(sender);
        if (reason == HR_WriteCount)
            written += std::stol(value);
        if (reason == HR_ReadCount)
            read += std::stol(value);
    });
    TMemoryStream source;
    source.Write(std::string(10000, 'x'));
    EXPECT_TRUE(storage.PutObject("b", "o", source, true));
    ASSERT_TRUE(server->waitForFinished(1, 10s));

    EXPECT_GT(counts[HR_Connect], 0);
    EXPECT_GT(counts[HR_WriteCount], 0);
    EXPECT_GT(counts[HR_ReadCount], 0);
    // The written counts add up to the request exactly as it arrived.
    EXPECT_EQ(written, static_cast<long>(server->requests().at(0).size()));
    EXPECT_EQ(read, static_cast<long>(Ok.size()));
    ASSERT_FALSE(senders.empty());
    for (void* sender : senders)
        EXPECT_EQ(sender, senders.front()); // the socket of the one client
}

TEST(Status, ClearedHookReceivesNothing) {
    auto server = ScriptedServer::fixedResponse(Ok);
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    int events = 0;
    storage.SetOnStatus([&events](void*, THookSocketReason, const std::string&) { ++events; });
    TMemoryStream target;
    EXPECT_TRUE(storage.ListBuckets(target));
    const int firstRun = events;
    EXPECT_GT(firstRun, 0);
    storage.SetOnStatus({});
    EXPECT_TRUE(storage.ListBuckets(target));
    EXPECT_EQ(events, firstRun);
}

// In the window a worker's event waits for the main thread, which may be
// waiting in AbortRequest at that moment. So no event may be raised on the
// worker while the abort lock is held: here every worker event waits for an
// abort made on another thread, and each of those aborts must get through.
TEST(Status, WorkerEventsAreRaisedOutsideTheAbortLock) {
    auto server = ScriptedServer::fixedResponse(Ok);
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    const auto worker = std::make_shared<std::thread::id>();
    std::mutex helpersMutex;
    std::vector<std::thread> helpers;
    int workerEvents = 0;
    int stuckAborts = 0;
    storage.SetOnStatus([&](void*, THookSocketReason, const std::string&) {
        if (std::this_thread::get_id() != *worker)
            return; // the helper's own socket-close event
        ++workerEvents;
        auto finished = std::make_shared<std::promise<void>>();
        auto done = finished->get_future();
        {
            std::lock_guard lock(helpersMutex);
            helpers.emplace_back([&storage, finished] {
                storage.AbortRequest();
                finished->set_value();
            });
        }
        if (done.wait_for(10s) != std::future_status::ready)
            ++stuckAborts;
    });

    auto operation = std::async(std::launch::async, [&] {
        *worker = std::this_thread::get_id();
        TMemoryStream target;
        return storage.GetObject("b", "o", target);
    });
    ASSERT_EQ(operation.wait_for(60s), std::future_status::ready);
    operation.get();
    for (std::thread& helper : helpers)
        helper.join();
    EXPECT_GT(workerEvents, 0);
    EXPECT_EQ(stuckAborts, 0);
}

// The pages of a listing over one kept connection: the first of them connects as
// any request does, the others only write and read on it, every event from the
// one socket, and the connection's close is reported once, when the keeping ends.
TEST(Status, KeptListingConnectionReportsItsConnectOnceAndItsCloseAtTheEnd) {
    const std::string page = "<ListBucketResult/>";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
    ScriptedServer server([&answer](ScriptedServer::Connection& connection) {
        while (!connection.readRequest().empty())
            connection.send(answer);
    });
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server.port()));
    std::vector<std::map<THookSocketReason, int>> perRequest(1);
    long written = 0;
    long read = 0;
    std::vector<void*> senders;
    storage.SetOnStatus([&](void* sender, THookSocketReason reason, const std::string& value) {
        ++perRequest.back()[reason];
        senders.push_back(sender);
        if (reason == HR_WriteCount)
            written += std::stol(value);
        if (reason == HR_ReadCount)
            read += std::stol(value);
    });
    storage.KeepListingConnection(true);
    for (const char* marker : {"a", "b", "c"}) {
        TMemoryStream target;
        EXPECT_TRUE(storage.ListBucket("bucket", marker, target)) << storage.ErrorText();
        EXPECT_EQ(target.ReadAll(), page);
        perRequest.emplace_back();
    }
    storage.KeepListingConnection(false);
    ASSERT_TRUE(server.waitForFinished(1, 10s));

    EXPECT_EQ(server.acceptedCount(), 1u);
    EXPECT_EQ(perRequest[0][HR_ResolvingBegin], 1);
    EXPECT_EQ(perRequest[0][HR_Connect], 1);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_GT(perRequest[i][HR_WriteCount], 0) << i;
        EXPECT_GT(perRequest[i][HR_ReadCount], 0) << i;
        EXPECT_EQ(perRequest[i][HR_SocketClose], 0) << i;
        EXPECT_EQ(perRequest[i][HR_Error], 0) << i;
        if (i > 0) {
            EXPECT_EQ(perRequest[i][HR_ResolvingBegin], 0) << i;
            EXPECT_EQ(perRequest[i][HR_Connect], 0) << i;
        }
    }
    EXPECT_EQ(perRequest[3][HR_SocketClose], 1);
    // The counts add up to what travelled on the one connection.
    EXPECT_EQ(written, static_cast<long>(server.requests().at(0).size()));
    EXPECT_EQ(read, static_cast<long>(3 * answer.size()));
    ASSERT_FALSE(senders.empty());
    for (void* sender : senders)
        EXPECT_EQ(sender, senders.front());
}

} // namespace
