/*
 * Calls AbortRequest on a TS3Storage from one thread while a transfer runs on another, against
 * in-process servers whose timing the tests control. Where the moment matters, the operation runs
 * through std::async, the test thread sleeps or waits for a signal, aborts, and then waits for the
 * future with a bound. The outcome must be whole: a success delivers the complete body and no
 * error lines, a failure leaves the target stream as it was and explains itself. Both threads
 * share the storage object, so ErrorLines is read only once the operation it belongs to has
 * returned.
 */
#include "storage/Stream.h"
#include "storage/uS3Storage.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Longest wait for one operation or for one signal from a server. It turns an abort that ends
// nothing into a failed assertion at the wait.
constexpr auto OperationDeadline = 20s;

// Repeats the alphabet, so a lost or swapped piece shows in the comparison: 16384 mod 26 is 4, and
// each 16 KiB piece therefore starts four letters further on.
const std::string DownloadBody = [] {
    std::string body(256 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    return body;
}();
// Large, so that sending takes a while and an abort can land in the middle of it.
const std::string UploadBody(4 * 1024 * 1024, 'u');

// Answers downloads and listings slowly, piece by piece, and uploads at once,
// so that an abort can land before, during and after every phase.
std::unique_ptr<ScriptedServer> slowServer() {
    // One request per connection: the handler reads it, answers and closes.
    return std::make_unique<ScriptedServer>([](ScriptedServer::Connection& connection) {
        const std::string request = connection.readRequest();
        if (request.rfind("PUT ", 0) == 0) {
            connection.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        } else {
            const std::string response =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(DownloadBody.size()) + "\r\n\r\n" + DownloadBody;
            // The 256 KiB body makes 16 pieces and the head spills into a 17th; at 2 ms between
            // pieces the answer takes somewhat over 30 ms.
            connection.sendInPieces(response, 16 * 1024, 2ms);
        }
        connection.close();
    });
}

// Tests the prefix only, because at a random moment the reason phrase may or may not have arrived.
// The check for an empty list comes first, as lines[0] must not be read without it.
bool startsWithResultLine(const TStringList& lines) {
    return !lines.empty() && lines[0].rfind("Http Result: ", 0) == 0;
}

// Runs 120 rounds, 40 each of download, upload and listing, on one storage object, so an abort
// left over from one round would show up in the next. An abort that comes before the request
// begins or after it ends may leave the call to succeed, which is why either outcome is accepted
// as long as it is consistent.
TEST(Abort, AtRandomMomentsEndsPromptlyAndNeverDeliversPartialData) {
    auto server = slowServer();
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    const unsigned seed = std::random_device{}();
    // Prints the seed with a failure, so the same series of delays can be drawn again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Up to 40 ms, a little longer than the slow answer takes, so aborts fall before, within and
    // after it.
    std::uniform_int_distribution<int> delayMicros(0, 40000);

    int succeeded = 0;
    int failed = 0;
    for (int round = 0; round < 120; ++round) {
        const int kind = round % 3;
        TMemoryStream target;
        TMemoryStream source;
        source.Write(UploadBody);
        // The lambda holds target and source by reference. The future is declared after them, so
        // on an early return its destructor waits for the thread before the streams are destroyed.
        auto operation = std::async(std::launch::async, [&] {
            switch (kind) {
            case 0:
                return storage.GetObject("b", "o", target);
            case 1:
                return storage.PutObject("b", "o", source, true);
            default:
                return storage.ListBuckets(target);
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
        storage.AbortRequest();
        // An ASSERT, since get() below would block for as long as the operation runs.
        ASSERT_EQ(operation.wait_for(OperationDeadline), std::future_status::ready) << "round " << round;
        const bool ok = operation.get();
        if (ok) {
            ++succeeded;
            EXPECT_TRUE(storage.ErrorLines().empty());
            // An upload never touches target, so there is nothing to compare for kind 1.
            if (kind != 1) {
                EXPECT_EQ(target.Bytes(), DownloadBody) << "round " << round;
            }
        } else {
            ++failed;
            EXPECT_TRUE(startsWithResultLine(storage.ErrorLines())) << "round " << round;
            // Bytes may well have arrived before the abort, but none of them may be seen by the
            // caller.
            EXPECT_TRUE(target.Bytes().empty()) << "round " << round;
        }
    }
    // With delays up to the length of a transfer, both outcomes occur.
    EXPECT_GT(failed, 0);
    RecordProperty("succeeded", succeeded);
}

// Aborts in a tight loop while 300 short listings start and end, so that aborts also hit the
// moments when a request is set up and torn down.
TEST(Abort, HammeredAcrossWholeOperationsIncludingTheRelease) {
    auto server = ScriptedServer::fixedResponse("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    std::atomic<bool> done{false};
    std::atomic<long> aborts{0};
    std::thread hammer([&] {
        while (!done.load()) {
            storage.AbortRequest();
            aborts.fetch_add(1);
        }
    });
    auto worker = std::async(std::launch::async, [&] {
        int consistent = 0;
        for (int i = 0; i < 300; ++i) {
            TMemoryStream target;
            const bool ok = storage.ListBucket("b", target);
            // A success needs the whole body and no error lines, a failure an empty target and a
            // result line; a mixture of the two is not counted and makes the total fall short of
            // 300.
            if (ok ? (target.Bytes() == "hi" && storage.ErrorLines().empty())
                   : (target.Bytes().empty() && startsWithResultLine(storage.ErrorLines())))
                ++consistent;
        }
        return consistent;
    });
    // The result is kept and asserted only after the join: returning from the test with a joinable
    // std::thread would terminate the process.
    const bool finished = worker.wait_for(60s) == std::future_status::ready;
    done.store(true);
    hammer.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(worker.get(), 300);
    EXPECT_GT(aborts.load(), 0);
}

TEST(Abort, WhileWaitingForTheResponseRaisesSocketCloseOnTheAbortingThread) {
    // Fulfilled by the server once it has read the request, so the abort falls into the wait for
    // the answer. A promise takes one value, so this handler suits a single connection.
    std::promise<void> requestArrived;
    auto arrived = requestArrived.get_future();
    ScriptedServer server([&requestArrived](ScriptedServer::Connection& connection) {
        connection.readRequest();
        requestArrived.set_value();
        connection.holdUntilClientGone();
    });
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server.port()));

    struct Event {
        std::thread::id thread;
        THookSocketReason reason;
        std::string value;
    };
    std::mutex eventsMutex;
    std::vector<Event> events;
    // Called on the operation's thread as well as on the aborting one, hence the mutex around
    // events.
    storage.SetOnStatus([&](void* sender, THookSocketReason reason, const std::string& value) {
        EXPECT_NE(sender, nullptr);
        std::lock_guard lock(eventsMutex);
        events.push_back({std::this_thread::get_id(), reason, value});
    });

    TMemoryStream target;
    auto operation = std::async(std::launch::async, [&] { return storage.GetObject("b", "o", target); });
    ASSERT_EQ(arrived.wait_for(OperationDeadline), std::future_status::ready);
    storage.AbortRequest();
    ASSERT_EQ(operation.wait_for(OperationDeadline), std::future_status::ready);
    EXPECT_FALSE(operation.get());
    // Aborted while waiting, as if no line had come; or, when the abort caught the
    // end of the send, as a request not sent.
    const TStringList silent{"Http Result: ", ""};
    // One line fewer than silent: the empty second line stands for an answer that never came,
    // which does not apply to a request not sent.
    const TStringList notSent{"Http Result: "};
    EXPECT_TRUE(storage.ErrorLines() == silent || storage.ErrorLines() == notSent) << storage.ErrorText();
    EXPECT_TRUE(target.Bytes().empty());

    std::lock_guard lock(eventsMutex);
    const auto self = std::this_thread::get_id();
    bool closeHere = false;
    for (const Event& event : events)
        closeHere = closeHere || (event.thread == self && event.reason == HR_SocketClose && event.value.empty());
    EXPECT_TRUE(closeHere);
}

// An answer that stops short of its own end, so only the abort can finish the download.
struct CancelCase {
    const char* name;
    std::string response;   // sent at once; the connection then stays open
    TStringList errorLines; // after the abort
};

// Lets GoogleTest print the case by its name instead of dumping its bytes.
void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.name;
}

// The total is named only where a Content-Length gave one. The count covers body bytes alone: of
// the chunked "5\r\nab" only "ab" counts, so the line says 2.
const CancelCase CancelCases[] = {
    {"LengthAnnounced",
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab",
     {"Http Result: OK", "Cancelled after 2 of 10 bytes"}},
    {"NothingOfTheBodyYet",
     "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n",
     {"Http Result: OK", "Cancelled after 0 of 7 bytes"}},
    {"UntilTheClose", "HTTP/1.0 200 OK\r\n\r\nabc", {"Http Result: OK", "Cancelled after 3 bytes"}},
    {"Chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
     {"Http Result: OK", "Cancelled after 2 bytes"}},
    {"ErrorBody",
     "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nden",
     {"Http Result: Forbidden", "Cancelled after 3 of 9 bytes"}},
};

class AbortInTheBody : public ::testing::TestWithParam<CancelCase> {};

TEST_P(AbortInTheBody, IsNeverASuccessAndSaysItWasCancelled) {
    const CancelCase& c = GetParam();
    ScriptedServer server([&c](ScriptedServer::Connection& connection) {
        connection.readRequest();
        connection.send(c.response);
        connection.holdUntilClientGone();
    });
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server.port()));
    // Aborted once every byte sent has been read, so the count in the line is known.
    std::promise<void> allRead;
    std::size_t read = 0;
    storage.SetOnStatus([&](void*, THookSocketReason reason, const std::string& value) {
        // The second condition keeps later reports from calling set_value again, which would
        // throw. The count includes the head: the first case is complete at 17 + 20 + 2 + 2 = 41
        // bytes.
        if (reason != HR_ReadCount || read >= c.response.size())
            return;
        read += std::stoul(value);
        if (read >= c.response.size())
            allRead.set_value();
    });
    auto everythingRead = allRead.get_future();

    TMemoryStream target;
    // Content from before the download, to show that a cancelled one neither appends to the target
    // nor clears it.
    target.Write(std::string("kept"));
    auto operation = std::async(std::launch::async, [&] { return storage.GetObject("b", "o", target); });
    ASSERT_EQ(everythingRead.wait_for(OperationDeadline), std::future_status::ready);
    storage.AbortRequest();
    ASSERT_EQ(operation.wait_for(OperationDeadline), std::future_status::ready);
    EXPECT_FALSE(operation.get());
    EXPECT_EQ(target.Bytes(), "kept");
    EXPECT_EQ(storage.ErrorLines(), c.errorLines) << storage.ErrorText();
}

INSTANTIATE_TEST_SUITE_P(Bodies, AbortInTheBody, ::testing::ValuesIn(CancelCases),
                         [](const ::testing::TestParamInfo<CancelCase>& param) {
                             return std::string(param.param.name);
                         });

TEST(Abort, WithNothingInFlightChangesNothingAndRaisesNothing) {
    TS3Storage storage("key", "secret", "127.0.0.1:1");
    EXPECT_FALSE(storage.CreateBucket("b")); // refused: nothing listens on port 1
    const TStringList before = storage.ErrorLines();
    int events = 0;
    // Installed after the failed request, so it can count only events that the two aborts raise.
    storage.SetOnStatus([&events](void*, THookSocketReason, const std::string&) { ++events; });
    storage.AbortRequest();
    storage.AbortRequest();
    EXPECT_EQ(events, 0);
    EXPECT_EQ(storage.ErrorLines(), before);
}

// A cancel that came before the request had a client: the check says so and the
// request goes out aborted, so nothing reaches the server.
TEST(Abort, ACancelBeforeTheClientExistsStopsTheRequest) {
    auto server = ScriptedServer::fixedResponse("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    storage.SetCancelCheck([] { return true; });
    TMemoryStream document;
    EXPECT_FALSE(storage.GetObject("b", "o", document));
    EXPECT_EQ(storage.ErrorLines(), TStringList{"Http Result: "});
    EXPECT_EQ(server->acceptedCount(), 0u);

    // An empty function removes the check, and the same object works again: the cancel does not
    // outlast its request.
    storage.SetCancelCheck({});
    EXPECT_TRUE(storage.GetObject("b", "o", document)) << storage.ErrorText();
}

} // namespace
