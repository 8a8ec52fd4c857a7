/*
 * Runs TS3Thread transfers against local scripted servers and checks results, byte counts, status
 * captions, cancelling and the commit and discard callbacks. TransferRun starts a transfer and
 * copies its results in the termination callback, because the thread frees itself afterwards. The
 * worker does the request, while captions and the termination callback arrive on the main thread,
 * so a test has to process events to see a transfer end. FakeThreadHost carries the shared state:
 * the idle flag that permits a new thread, the SSL setting and the recorded captions.
 */
#include "transfer/us3thread.h"

#include "EventWait.h"
#include "FakeThreadHost.h"
#include "support/ScriptedServer.h"

#include "storage/uS3Storage.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Content-Length comes from the body, so \"bytes\" is announced as 5. The headers take part in the
// byte counts too: an empty body still makes a response of 38 bytes.
std::string okResponse(const std::string& body) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string endpointOf(const ScriptedServer& server) {
    return server.host() + ":" + std::to_string(server.port());
}

// What the end-of-thread notification saw; the thread is gone afterwards.
struct TransferOutcome {
    bool notified = false;
    std::thread::id notifyThread;
    bool succeeded = false;
    std::string resultText;
    // The -1 tells a notification that never came from a transfer that moved nothing, which
    // reports 0.
    std::int64_t bytesRead = -1;
    std::int64_t bytesWritten = -1;
    std::string statusText;
    std::exception_ptr commitFailure;
    std::string failureText;
};

// Launches one transfer the way the window does: construct, record as active,
// set the notification, start; the notification returns the host to idle.
class TransferRun {
public:
    TransferRun(const std::string& operation, TStream* stream, TS3Storage& storage, bool binary, FakeThreadHost& host)
        : m_host(host) {
        // Held as a raw pointer because the thread deletes itself when it ends (FreeOnTerminate).
        // The stream, storage and host are borrowed and must outlive the transfer.
        m_thread = new TS3Thread(operation, "bucket", "object.bin", stream, &storage, binary, host);
        // Must follow the construction: the TS3Thread constructor throws when the host is not
        // idle.
        m_host.setIdle(false);
        // Runs on the main thread while the worker object still exists, the last chance to read
        // its results. The callback holds this, so the TransferRun has to stay alive until it has
        // been notified.
        m_thread->SetOnTerminate([this](TThread* sender) {
            auto* thread = static_cast<TS3Thread*>(sender);
            m_outcome.notified = true;
            m_outcome.notifyThread = std::this_thread::get_id();
            m_outcome.succeeded = thread->Succeeded();
            m_outcome.resultText = thread->ResultText();
            m_outcome.bytesRead = thread->BytesRead();
            m_outcome.bytesWritten = thread->BytesWritten();
            m_outcome.statusText = thread->StatusText();
            m_outcome.commitFailure = thread->CommitFailure();
            m_outcome.failureText = thread->FailureText();
            // Cleared so that thread() and cancel() cannot reach the object once it has been
            // freed.
            m_thread = nullptr;
            m_host.setIdle(true);
        });
    }

    // Valid until the notification has run.
    TS3Thread* thread() const { return m_thread; }
    void start() { m_thread->Start(); }
    // The cancel button: abort the request, then set the terminate request.
    void cancel(TS3Storage& storage) {
        // The abort goes to the storage, so it can be sent even when the thread has already ended;
        // the terminate request needs the thread and is skipped then.
        storage.AbortRequest();
        if (m_thread != nullptr)
            m_thread->Terminate();
    }
    bool waitUntilDone() {
        // Waiting without processing events would never end, because the notification itself is
        // delivered through the main thread's event loop. Gives up and returns false after the
        // default 20000 ms.
        return waitForEvents([this] { return m_outcome.notified; });
    }
    const TransferOutcome& outcome() const { return m_outcome; }

private:
    FakeThreadHost& m_host;
    TS3Thread* m_thread = nullptr;
    TransferOutcome m_outcome;
};

std::string lastCaptionStartingWith(const std::vector<std::string>& captions, const std::string& prefix) {
    // Searches from the newest caption backwards, so for a running counter it finds the final
    // total. rfind with position 0 tests only the start of the text. An empty string means that no
    // caption matched.
    for (auto it = captions.rbegin(); it != captions.rend(); ++it)
        if (it->rfind(prefix, 0) == 0)
            return *it;
    return {};
}

// A source whose reads fail, as a file on a vanished disk would.
class FailingStream final : public TStream {
public:
    // A size above zero with the position at 0 promises data, so an upload has a reason to call
    // Read and meet the error.
    std::int64_t Size() const override { return 10; }
    std::int64_t Position() const override { return 0; }
    void Seek(std::int64_t) override {}
    std::size_t Read(char*, std::size_t) override { throw std::system_error(EIO, std::generic_category(), "read"); }
    using TStream::Write;
    void Write(const char*, std::size_t) override {}
};

TEST(S3Thread, RefusesASecondThreadWhileOneIsActive) {
    FakeThreadHost host;
    host.setIdle(false);
    TS3Storage storage("key", "secret", "127.0.0.1:9");
    TMemoryStream stream;
    try {
        TS3Thread thread("GET", "bucket", "object", &stream, &storage, false, host);
        FAIL() << "constructed while another thread is active";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Multiple thread instances not allowed");
    }
    // The refused constructor must leave the host as it was: still busy, and without a caption.
    EXPECT_FALSE(host.NoThreadActive());
    EXPECT_EQ(host.captionCount(), 0u);
}

TEST(S3Thread, ConstructorStoresItsArgumentsAndStartsSuspended) {
    FakeThreadHost host;
    TS3Storage storage("key", "secret", "127.0.0.1:9");
    TMemoryStream stream;
    auto* thread = new TS3Thread("PUTFILE", "my-bucket", "a%20b", &stream, &storage, true, host);
    EXPECT_EQ(thread->Operation(), "PUTFILE");
    EXPECT_EQ(thread->BucketName(), "my-bucket");
    EXPECT_EQ(thread->ObjectName(), "a%20b");
    EXPECT_EQ(thread->Stream(), &stream);
    EXPECT_TRUE(thread->Binary());
    EXPECT_TRUE(thread->FreeOnTerminate());
    EXPECT_FALSE(thread->Succeeded());
    EXPECT_EQ(thread->ResultText(), "");
    EXPECT_EQ(thread->StatusText(), "");
    EXPECT_EQ(thread->BytesRead(), 0);
    EXPECT_EQ(thread->BytesWritten(), 0);
    // FreeOnTerminate acts at the end of a run, and this thread never runs, so the test has to
    // delete it.
    delete thread; // never started: released without running anything
    // The empty name shows that the SSL setting was not read during construction.
    EXPECT_EQ(host.sslReaderName(), "");
    EXPECT_EQ(host.captionCount(), 0u);
}

TEST(S3Thread, GetDeliversTheObjectAndReportsEveryStepOnTheMainThread) {
    const std::string body(5000, 'x');
    const std::string response = okResponse(body);
    auto server = ScriptedServer::fixedResponse(response);
    FakeThreadHost host;
    TS3Storage storage("key", "secret", endpointOf(*server));
    TMemoryStream stream;

    TransferRun run("GET", &stream, storage, false, host);
    run.start();
    ASSERT_TRUE(run.waitUntilDone());
    // The server works on threads of its own; its record of the request is read only after it has
    // finished with the connection.
    ASSERT_TRUE(server->waitForFinished(1, 5s));

    const TransferOutcome& outcome = run.outcome();
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(outcome.resultText, "Succeeded");
    EXPECT_EQ(outcome.notifyThread, std::this_thread::get_id());
    EXPECT_EQ(stream.Bytes(), body);
    // Counts the whole response and not just the object: 41 bytes of status line and headers plus
    // 5000 of body make 5041.
    EXPECT_EQ(outcome.bytesRead, static_cast<std::int64_t>(response.size()));
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(outcome.bytesWritten, static_cast<std::int64_t>(server->requests()[0].size()));

    // The worker is a thread of its own, named for debuggers.
    EXPECT_NE(host.sslReaderThread(), std::this_thread::get_id());
    EXPECT_EQ(host.sslReaderName(), "S3Thread");

    const auto captions = host.captions();
    ASSERT_FALSE(captions.empty());
    // The worker produces these events, yet each caption has to be set on the main thread, where
    // window controls may be touched.
    for (const auto& caption : captions)
        EXPECT_EQ(caption.thread, std::this_thread::get_id()) << caption.text;
    const auto texts = host.captionTexts();
    EXPECT_EQ(texts.front(), "Resolving...");
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Socket connected"), texts.end());
    // The last counter caption has to equal the final total, so no bytes may go unreported at the
    // end.
    EXPECT_EQ(lastCaptionStartingWith(texts, "Bytes read: "), "Bytes read: " + std::to_string(response.size()));
    EXPECT_EQ(lastCaptionStartingWith(texts, "Bytes written: "),
              "Bytes written: " + std::to_string(outcome.bytesWritten));
    // The release of the client is the last event of the transfer.
    EXPECT_EQ(texts.back(), "Socket closed");
    EXPECT_EQ(outcome.statusText, "Socket closed");
}

TEST(S3Thread, FailedGetIsAnErrorWithTheResponseKept) {
    auto server = ScriptedServer::fixedResponse("HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nNoSuchKey");
    FakeThreadHost host;
    TS3Storage storage("key", "secret", endpointOf(*server));
    TMemoryStream stream;

    TransferRun run("GETFILE", &stream, storage, true, host);
    run.start();
    ASSERT_TRUE(run.waitUntilDone());
    EXPECT_FALSE(run.outcome().succeeded);
    EXPECT_EQ(run.outcome().resultText, "Error");
    ASSERT_FALSE(storage.ErrorLines().empty());
    EXPECT_EQ(storage.ErrorLines()[0], "Http Result: Not Found");
    // The body of the 404 answer must not land in the stream, or the caller would take the error
    // text for the object.
    EXPECT_EQ(stream.Size(), 0);
}

// One upload operation with its binary flag and the Content-Type header that the server must see
// for it.
struct PutCase {
    const char* operation;
    bool binary;
    const char* contentType;
};

class S3ThreadPutTest : public ::testing::TestWithParam<PutCase> {};

TEST_P(S3ThreadPutTest, UploadsTheStreamAndCountsTheBytesOnTheWire) {
    const PutCase& c = GetParam();
    auto server = ScriptedServer::fixedResponse(okResponse(""));
    FakeThreadHost host;
    TS3Storage storage("key", "secret", endpointOf(*server));
    TMemoryStream stream;
    std::string payload;
    // A repeating alphabet instead of one letter, so that lost, repeated or swapped parts of the
    // upload show up in the comparison.
    for (int i = 0; i < 20000; ++i)
        payload.push_back(static_cast<char>('a' + i % 26));
    stream.Assign(payload);

    TransferRun run(c.operation, &stream, storage, c.binary, host);
    run.start();
    ASSERT_TRUE(run.waitUntilDone());
    ASSERT_TRUE(server->waitForFinished(1, 5s));
    EXPECT_TRUE(run.outcome().succeeded);
    EXPECT_EQ(run.outcome().resultText, "Succeeded");

    const std::string request = server->requests().at(0);
    EXPECT_EQ(request.rfind("PUT /bucket/object.bin ", 0), 0u) << request.substr(0, 80);
    EXPECT_NE(request.find(std::string("Content-Type: ") + c.contentType + "\r\n"), std::string::npos);
    // The payload must be the very end of the request, with nothing sent after it.
    EXPECT_EQ(request.substr(request.size() - payload.size()), payload);
    // The request line and headers count as written bytes, so the total is larger than the 20000
    // bytes of payload.
    EXPECT_EQ(run.outcome().bytesWritten, static_cast<std::int64_t>(request.size()));
    EXPECT_EQ(run.outcome().bytesRead, static_cast<std::int64_t>(okResponse("").size()));
}

const PutCase PutCases[] = {
    {"PUT", false, "text/html"},
    {"PUTFILE", true, "binary/octet-stream"},
};

// The operation becomes the test's name suffix. GoogleTest needs suffixes that are unique and made
// of letters, digits and underscores, which a new row must respect.
INSTANTIATE_TEST_SUITE_P(Operations, S3ThreadPutTest, ::testing::ValuesIn(PutCases),
                         [](const ::testing::TestParamInfo<PutCase>& testInfo) { return testInfo.param.operation; });

TEST(S3Thread, EachTransferCountsFromZero) {
    // The response is 1501 bytes long. Both rounds share one storage, so a counter carried over
    // would make the second round report 3002.
    const std::string response = okResponse(std::string(1460, 'y'));
    auto server = ScriptedServer::fixedResponse(response);
    FakeThreadHost host;
    TS3Storage storage("key", "secret", endpointOf(*server));

    for (int round = 0; round < 2; ++round) {
        TMemoryStream stream;
        TransferRun run("GET", &stream, storage, false, host);
        run.start();
        ASSERT_TRUE(run.waitUntilDone());
        // The server lives through both rounds and its finished count adds up, so round 0 waits
        // for 1 and round 1 for 2.
        ASSERT_TRUE(server->waitForFinished(static_cast<std::size_t>(round + 1), 5s));
        EXPECT_EQ(run.outcome().resultText, "Succeeded");
        EXPECT_EQ(run.outcome().bytesRead, static_cast<std::int64_t>(response.size())) << "round " << round;
        EXPECT_EQ(run.outcome().bytesWritten,
                  static_cast<std::int64_t>(server->requests().at(static_cast<std::size_t>(round)).size()))
            << "round " << round;
    }
}

TEST(S3Thread, NoEventsAreShownWhileNoTransferIsHooked) {
    auto server = ScriptedServer::fixedResponse(okResponse("<ListAllMyBucketsResult/>"));
    FakeThreadHost host;
    TS3Storage storage("key", "secret", endpointOf(*server));
    TMemoryStream listing;

    // A direct call on the storage, made before any thread has attached itself to its events.
    ASSERT_TRUE(storage.ListBuckets(listing));
    EXPECT_EQ(host.captionCount(), 0u);

    TMemoryStream stream;
    TransferRun run("GET", &stream, storage, false, host);
    run.start();
    ASSERT_TRUE(run.waitUntilDone());
    const std::size_t shown = host.captionCount();
    EXPECT_GT(shown, 0u);

    // An immediate command after the transfer: the hook is gone with it.
    ASSERT_TRUE(storage.ListBuckets(listing));
    // Delivers captions that might still be queued; without this the unchanged count would prove
    // nothing.
    QCoreApplication::processEvents();
    EXPECT_EQ(host.captionCount(), shown);
}

TEST(S3Thread, UseSslIsReadWhenTheTransferRuns) {
    // Hangs up at once, so a TLS handshake fails without waiting for a time-out.
    ScriptedServer server([](ScriptedServer::Connection& connection) { connection.close(); });
    FakeThreadHost host;
    TS3Storage storage("key", "secret", endpointOf(server));
    storage.SetReceiveTimeout(5000);
    TMemoryStream stream;

    TransferRun run("GET", &stream, storage, false, host);
    // The constructor has already run, so the https scheme below can only come from a read made
    // during the run.
    host.setUseSSL(true); // ticked after the launch, before the thread runs
    run.start();
    ASSERT_TRUE(run.waitUntilDone());
    EXPECT_EQ(storage.UrlScheme(), "https://");
    EXPECT_EQ(run.outcome().resultText, "Error");
    // The failed handshake is not retried, neither over TLS nor in plain HTTP: the server saw a
    // single connection.
    EXPECT_EQ(server.acceptedCount(), 1u);
}

TEST(S3Thread, TerminateBeforeStartMakesNoRequest) {
    auto server = ScriptedServer::fixedResponse(okResponse("never"));
    FakeThreadHost host;
    TS3Storage storage("key", "secret", endpointOf(*server));
    TMemoryStream stream;

    TransferRun run("GET", &stream, storage, false, host);
    // Start still has to follow, since the notification comes from the thread's run. The run then
    // ends without a request and leaves the result text empty, not \"Cancelled\".
    run.thread()->Terminate();
    run.start();
    ASSERT_TRUE(run.waitUntilDone());
    EXPECT_FALSE(run.outcome().succeeded);
    EXPECT_EQ(run.outcome().resultText, "");
    EXPECT_EQ(host.captionCount(), 0u);
    EXPECT_EQ(server->acceptedCount(), 0u);
    EXPECT_TRUE(host.NoThreadActive());
}

TEST(S3Thread, FailureInsideTheTransferIsReportedWithItsReasonAndUnhooks) {
    auto server = ScriptedServer::fixedResponse(okResponse(""));
    FakeThreadHost host;
    TS3Storage storage("key", "secret", endpointOf(*server));
    FailingStream stream;

    TransferRun run("PUTFILE", &stream, storage, true, host);
    run.start();
    ASSERT_TRUE(run.waitUntilDone());
    EXPECT_FALSE(run.outcome().succeeded);
    EXPECT_EQ(run.outcome().resultText, "Error");
    // The expected text is built from the same error code, because its wording depends on the
    // platform.
    EXPECT_EQ(run.outcome().failureText, std::system_error(EIO, std::generic_category(), "read").what());

    // The same storage is used again after the failure. A hook left behind would add captions for
    // this listing, or call into a thread that is gone.
    const std::size_t shown = host.captionCount();
    TMemoryStream listing;
    ASSERT_TRUE(storage.ListBuckets(listing));
    QCoreApplication::processEvents();
    EXPECT_EQ(host.captionCount(), shown);
}

TEST(S3Thread, CancelAfterASuccessfulRequestKeepsSucceeded) {
    const std::string body = "complete body";
    auto server = ScriptedServer::fixedResponse(okResponse(body));
    FakeThreadHost host;
    TS3Storage storage("key", "secret", endpointOf(*server));
    TMemoryStream stream;

    TransferRun run("GET", &stream, storage, false, host);
    // The client's release, after the response was judged, is the last event
    // inside the request: a cancel during its hand-off comes before the
    // terminate request is read.
    host.setOnCaption([&](const std::string& text) {
        if (text == "Socket closed" && run.thread() != nullptr)
            run.cancel(storage);
    });
    run.start();
    ASSERT_TRUE(run.waitUntilDone());
    // The two results answer different questions: Succeeded() keeps the outcome of the request,
    // while the text reports the cancel. The stream holds the complete body as well.
    EXPECT_TRUE(run.outcome().succeeded);
    EXPECT_EQ(run.outcome().resultText, "Cancelled");
    EXPECT_EQ(stream.Bytes(), body);
}

// Answers with the start of a long body, then stalls until the client goes.
// The answer a stalling download gets before the server stops sending.
const std::string StallingHead = "HTTP/1.0 200 OK\r\nContent-Length: 1000000\r\n\r\n";
// Far below the announced 1000000 bytes, so the client goes on expecting data and the transfer
// cannot complete by itself.
constexpr std::size_t StallingBodyPart = 4000;

std::unique_ptr<ScriptedServer> stallingDownloadServer() {
    return std::make_unique<ScriptedServer>([](ScriptedServer::Connection& connection) {
        connection.readRequest();
        if (connection.send(StallingHead))
            connection.sendInPieces(std::string(StallingBodyPart, 'z'), 100, 1ms);
        connection.holdUntilClientGone();
    });
}

// Takes the whole upload, then never answers.
std::unique_ptr<ScriptedServer> silentUploadServer() {
    // The request is read to its end first, so the client can send everything and is then left
    // waiting for the response.
    return std::make_unique<ScriptedServer>([](ScriptedServer::Connection& connection) {
        connection.readRequest();
        connection.holdUntilClientGone();
    });
}

TEST(S3Thread, CancelShowsSocketClosedAtOnceAndEndsCancelled) {
    auto server = stallingDownloadServer();
    FakeThreadHost host;
    TS3Storage storage("key", "secret", endpointOf(*server));
    // Larger than the 20000 of waitForEvents, so a cancel that fails to wake the blocked read
    // makes the test fail, instead of being hidden by a receive time-out.
    storage.SetReceiveTimeout(30000);
    TMemoryStream stream;

    TransferRun run("GET", &stream, storage, false, host);
    run.start();
    // Cancelling only after the first counted bytes makes sure that the response is already being
    // read.
    ASSERT_TRUE(waitForEvents([&] { return !lastCaptionStartingWith(host.captionTexts(), "Bytes read: ").empty(); }));

    run.cancel(storage);
    // No event was processed since the abort: the close was shown directly.
    const auto captions = host.captions();
    // The captions are examined before waitUntilDone processes events again; a close that was
    // merely queued would not be among them yet.
    ASSERT_FALSE(captions.empty());
    EXPECT_EQ(captions.back().text, "Socket closed");
    EXPECT_EQ(captions.back().thread, std::this_thread::get_id());

    ASSERT_TRUE(run.waitUntilDone());
    EXPECT_EQ(run.outcome().resultText, "Cancelled");
    EXPECT_TRUE(host.NoThreadActive());
}

TEST(S3Thread, CancelsAtRandomMomentsEndCancelled) {
    auto download = stallingDownloadServer();
    auto upload = silentUploadServer();
    FakeThreadHost host;
    // The fixed seed repeats the same cancel points from run to run, so a failing round can be
    // reproduced.
    std::mt19937 random(20240607u);
    std::string payload(2 * 1024 * 1024, 'p');
    // The last message before the download stalls: all that the server sent has been read.
    const std::string downloadStalled = "Bytes read: " + std::to_string(StallingHead.size() + StallingBodyPart);

    for (int round = 0; round < 24; ++round) {
        // Even rounds download and odd rounds upload, 12 of each. The host and both servers are
        // shared by the rounds, while storage and stream are new each time.
        const bool isUpload = round % 2 == 1;
        TS3Storage storage("key", "secret", endpointOf(isUpload ? *upload : *download));
        storage.SetReceiveTimeout(30000);
        TMemoryStream stream;
        if (isUpload)
            stream.Assign(payload);
        // Captions pile up over the rounds, so this round's events are counted from here. It is
        // taken before the start, so none is missed.
        const std::size_t before = host.captionCount();
        const std::size_t uploadsBefore = upload->requests().size();
        const std::size_t cancelAfter = std::uniform_int_distribution<std::size_t>(1, 40)(random);
        // The upload stalls once the server has read the whole request and its last
        // byte has been counted: then it waits for an answer that never comes.
        const auto stalled = [&] {
            const std::vector<std::string> texts = host.captionTexts();
            // Without a caption from this round, the last text would belong to the round before,
            // or the list would be empty and back() invalid.
            if (texts.size() <= before)
                return false;
            if (!isUpload)
                return texts.back() == downloadStalled;
            const std::vector<std::string> requests = upload->requests();
            // The request count must have grown first; otherwise the size compared would be that
            // of an earlier upload.
            return requests.size() > uploadsBefore &&
                   texts.back() == "Bytes written: " + std::to_string(requests.back().size());
        };

        TransferRun run(isUpload ? "PUT" : "GET", &stream, storage, false, host);
        run.start();
        // The moment of the cancel: after some number of shown events, or while the
        // transfer stalls when it stalls earlier.
        ASSERT_TRUE(waitForEvents([&] { return host.captionCount() >= before + cancelAfter || stalled(); }))
            << "round " << round;
        // A transfer that has already ended cannot be cancelled, so the round would test nothing.
        ASSERT_FALSE(run.outcome().notified) << "round " << round;
        run.cancel(storage);
        ASSERT_TRUE(run.waitUntilDone()) << "round " << round;
        EXPECT_EQ(run.outcome().resultText, "Cancelled") << "round " << round << " after " << cancelAfter;
        // The next round depends on this: its constructor throws if the host is still busy.
        EXPECT_TRUE(host.NoThreadActive());
    }
}

// One ending of a transfer: the server's answer and the disturbances to cause, then the expected
// calls and results. commits and discards say whether each callback must run, once at most.
struct CommitCase {
    const char* name;
    std::string response;
    bool cancelAtClose; // cancel once the request is over, before its result is read
    bool commitThrows;
    bool commits;
    bool discards;      // the discard runs instead, or after a commit that threw
    bool discardThrows; // and what it throws changes nothing
    // The verdict on the request alone: it stays true after a cancel or a failed commit, although
    // resultText then says \"Cancelled\" or \"Error\".
    bool succeeded;
    const char* resultText;
};

// The fourth row is the one in which both callbacks run: the request succeeds, the commit throws,
// the discard follows, and the text turns to \"Error\". In the other rows exactly one of them
// runs.
const CommitCase CommitCases[] = {
    {"AfterASuccess", okResponse("bytes"), false, false, true, false, false, true, "Succeeded"},
    {"NotAfterAFailure", "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, false, false, true, false, false,
     "Error"},
    {"NotAfterACancel", okResponse("bytes"), true, false, false, true, false, true, "Cancelled"},
    {"ThatFailsMakesAnError", okResponse("bytes"), false, true, true, true, false, true, "Error"},
    {"NotAfterAFailureWhoseDiscardThrows", "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, false, false,
     true, true, false, "Error"},
};

class S3ThreadCommitTest : public ::testing::TestWithParam<CommitCase> {};

// The commit (a download's file put in place), or else the discard (its file given
// up), runs on the worker, between the request and the end-of-thread
// notification, so that the main thread never waits for the disk.
TEST_P(S3ThreadCommitTest, RunsOnTheWorkerBeforeTheNotification) {
    const CommitCase& c = GetParam();
    auto server = ScriptedServer::fixedResponse(c.response);
    FakeThreadHost host;
    TS3Storage storage("key", "secret", endpointOf(*server));
    TMemoryStream stream;

    TransferRun run("GETFILE", &stream, storage, true, host);
    int commits = 0;
    std::thread::id commitThread;
    bool notifiedBeforeCommit = false;
    // Both callbacks are set before the start, so the worker cannot pass the point where it needs
    // them. They run on the worker and write plain locals, which the test reads after the
    // notification.
    run.thread()->SetCommit([&] {
        // Counted before the throw, so a commit that fails still counts as having run.
        ++commits;
        commitThread = std::this_thread::get_id();
        notifiedBeforeCommit = run.outcome().notified;
        if (c.commitThrows)
            throw std::system_error(ENOSPC, std::generic_category(), "Cannot replace the file");
    });
    int discards = 0;
    std::thread::id discardThread;
    bool notifiedBeforeDiscard = false;
    bool discardAfterCommit = true;
    run.thread()->SetDiscard([&] {
        ++discards;
        discardThread = std::this_thread::get_id();
        notifiedBeforeDiscard = run.outcome().notified;
        // Checks the order at the moment of the discard: in the row with the failing commit that
        // commit must already be counted, in the other discarding rows the count must still be 0.
        discardAfterCommit = commits == (c.commits ? 1 : 0);
        if (c.discardThrows)
            throw std::system_error(EIO, std::generic_category(), "Cannot close the file");
    });
    if (c.cancelAtClose) {
        // Cancels in the hand-off of the closing caption, when the answer has been judged a
        // success but the commit has not yet been chosen.
        host.setOnCaption([&](const std::string& text) {
            if (text == "Socket closed" && run.thread() != nullptr)
                run.cancel(storage);
        });
    }
    run.start();
    ASSERT_TRUE(run.waitUntilDone());
    EXPECT_EQ(commits, c.commits ? 1 : 0);
    // Guarded because a default thread id also differs from the main thread's, so the check would
    // pass without a commit.
    if (c.commits) {
        EXPECT_NE(commitThread, std::this_thread::get_id());
        EXPECT_FALSE(notifiedBeforeCommit);
    }
    EXPECT_EQ(discards, c.discards ? 1 : 0);
    if (c.discards) {
        EXPECT_NE(discardThread, std::this_thread::get_id());
        EXPECT_FALSE(notifiedBeforeDiscard);
        EXPECT_TRUE(discardAfterCommit);
    }
    EXPECT_EQ(run.outcome().succeeded, c.succeeded);
    EXPECT_EQ(run.outcome().resultText, c.resultText);
    // Holds the commit's exception and nothing else: in the last row the discard throws, and this
    // must still be empty.
    EXPECT_EQ(static_cast<bool>(run.outcome().commitFailure), c.commitThrows);
    if (c.commitThrows) {
        try {
            std::rethrow_exception(run.outcome().commitFailure);
        } catch (const std::system_error& error) {
            // Compares the code and not the message, which shows that the original exception
            // crossed from the worker intact.
            EXPECT_EQ(error.code(), std::errc::no_space_on_device);
        }
    }
}

// Case names complete the sentence begun by the suite, and must be unique and free of spaces to be
// valid test names.
INSTANTIATE_TEST_SUITE_P(Commits, S3ThreadCommitTest, ::testing::ValuesIn(CommitCases),
                         [](const ::testing::TestParamInfo<CommitCase>& testInfo) { return testInfo.param.name; });

} // namespace
