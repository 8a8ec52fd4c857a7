/*
 * Runs a TListingThread against a local scripted server and checks which thread each step runs on,
 * in what order, and how a listing ends. A page is prepared by a callback on the worker, which
 * returns a second callback that shows it on the main thread. runListing wires both up and gathers
 * what they saw; the tests then compare it with the run's end state, the stored exception and the
 * number of connections. The main thread must keep processing events until the termination
 * callback has run.
 */
#include "transfer/ListingThread.h"

#include "EventWait.h"
#include "storage/uS3Storage.h"
#include "support/FolderBucket.h"
#include "support/RawRequest.h"
#include "support/ScriptedServer.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Numbering from 10000 keeps the keys equally long, so their text order is their number order. The
// handler copies the bucket, which is gone once this function returns. It serves one request per
// connection, so acceptedCount bounds the pages asked for.
std::unique_ptr<ScriptedServer> bucketServer(int keyCount, std::size_t pageSize) {
    FolderBucket bucket;
    bucket.pageSize = pageSize;
    for (int i = 0; i < keyCount; ++i)
        bucket.keys.push_back(std::string("k").append(std::to_string(10000 + i)));
    return std::make_unique<ScriptedServer>([bucket](ScriptedServer::Connection& connection) {
        const std::string raw = connection.readRequest();
        if (raw.empty())
            return;
        connection.send(xmlResponse(bucket.pageFor(parsedRequest(raw).target)));
        connection.close();
    });
}

bool onMainThread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// One listing on a TListingThread, shown into names on the main thread; show
// gets each page's number (from 0) first and may act on the thread.
struct Shown {
    std::vector<std::string> names;
    // Raised after show returns, so a piece that throws is not counted.
    std::size_t pages = 0;
    bool preparedOffTheMainThread = true;
    bool shownOnTheMainThread = true;
    bool endAfterThePages = false;
    std::exception_ptr failure;
};

Shown runListing(TListingRun& run, const std::function<void(std::size_t, TListingThread&)>& show = {}) {
    Shown shown;
    std::atomic<std::size_t> prepared{0};
    // The piece needs the thread that is still being constructed here; the pointer is filled in
    // before Start, so no piece finds it null.
    TListingThread* self = nullptr;
    TListingThread thread(run, [&](TListingPage& page) -> std::function<void()> {
        if (onMainThread())
            shown.preparedOffTheMainThread = false;
        ++prepared;
        // Runs later, on the main thread, so it takes its own copy of the names instead of a
        // reference into the page.
        return [&, names = page.result.names] {
            if (!onMainThread())
                shown.shownOnTheMainThread = false;
            if (show)
                show(shown.pages, *self);
            ++shown.pages;
            shown.names.insert(shown.names.end(), names.begin(), names.end());
        };
    });
    self = &thread;
    bool ended = false;
    thread.SetOnTerminate([&](TThread*) {
        // Every page handed over has been shown by now.
        shown.endAfterThePages = shown.pages == prepared.load() || run.cancelled();
        shown.failure = thread.Failure();
        ended = true;
    });
    thread.Start();
    EXPECT_TRUE(waitForEvents([&] { return ended; }));
    return shown;
}

TEST(ListingThread, PagesArePreparedOnTheWorkerAndShownInOrderOnTheMainThreadBeforeTheEnd) {
    // 95 keys in pages of 10 make nine full pages and one of five, hence the 10 pages below.
    auto server = bucketServer(95, 10);
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    TListingRun run(storage, "b", {});
    const Shown shown = runListing(run);
    ASSERT_EQ(shown.names.size(), 95u);
    for (std::size_t i = 0; i < shown.names.size(); ++i)
        EXPECT_EQ(shown.names[i], std::string("k").append(std::to_string(10000 + i)));
    EXPECT_EQ(shown.pages, 10u);
    EXPECT_TRUE(shown.preparedOffTheMainThread);
    EXPECT_TRUE(shown.shownOnTheMainThread);
    EXPECT_TRUE(shown.endAfterThePages);
    EXPECT_FALSE(shown.failure);
    EXPECT_EQ(run.end().kind, TListingEnd::TKind::Done);
}

TEST(ListingThreadCancel, FromTheMainThreadStopsTheListingSoon) {
    // 200 pages are on offer, so the bounds below hold only if the cancel cuts the listing short.
    auto server = bucketServer(2000, 10);
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    TListingRun run(storage, "b", {});
    const Shown shown = runListing(run, [](std::size_t page, TListingThread& thread) {
        if (page == 1)
            thread.Cancel();
    });
    EXPECT_EQ(run.end().kind, TListingEnd::TKind::Cancelled);
    // The pages handed over before the cancel, and at most one on its way then.
    EXPECT_LE(shown.pages, 2 + TListingThread::PagesAhead + 1);
    // One more than the page bound, for a request whose page is never shown.
    EXPECT_LE(server->acceptedCount(), 2 + TListingThread::PagesAhead + 2);
    EXPECT_FALSE(shown.failure);
}

TEST(ListingThread, APieceThatThrowsEndsTheListingAsItsFailure) {
    auto server = bucketServer(2000, 10);
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    TListingRun run(storage, "b", {});
    const Shown shown = runListing(run, [](std::size_t page, TListingThread&) {
        if (page == 0)
            throw std::runtime_error("no room to show it");
    });
    // The first piece threw before the count was raised, and the exception came back through
    // Failure().
    EXPECT_EQ(shown.pages, 0u);
    ASSERT_TRUE(shown.failure);
    EXPECT_THROW(std::rethrow_exception(shown.failure), std::runtime_error);
    EXPECT_LE(server->acceptedCount(), TListingThread::PagesAhead + 3);
}

TEST(ListingThread, APreparationThatThrowsIsTheFailure) {
    auto server = bucketServer(30, 10);
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    TListingRun run(storage, "b", {});
    bool ended = false;
    std::exception_ptr failure;
    // The worker itself throws here, before there is a piece to hand over.
    TListingThread thread(run, [](TListingPage&) -> std::function<void()> { throw std::length_error("too long"); });
    thread.SetOnTerminate([&](TThread*) {
        failure = thread.Failure();
        ended = true;
    });
    thread.Start();
    ASSERT_TRUE(waitForEvents([&] { return ended; }));
    EXPECT_THROW(std::rethrow_exception(failure), std::length_error);
    // Three pages were available, but the listing stopped at the one whose preparation failed.
    EXPECT_EQ(server->acceptedCount(), 1u);
}

} // namespace
