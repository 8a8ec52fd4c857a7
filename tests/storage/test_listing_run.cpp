/*
 * Drives a listing run page by page against loopback servers and checks what it delivers, how it
 * ends and what a cancel does to it. The run is read on a worker thread: start() fetches the first
 * page and nextPage() each further one until either returns false, and only then is end() asked
 * for the outcome. Cancels come from the test's own thread, before the run starts, while a page is
 * held back by the server, or at varying moments. Every test joins the worker before it compares
 * results, since the logs have no lock of their own.
 */
#include "storage/ListingRun.h"
#include "storage/uS3Storage.h"
#include "support/FolderBucket.h"
#include "support/RawRequest.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A bucket on a loopback server; the requests numbered holdFrom (from 0) and
// later are read and then held, never answered, until the client goes away.
class BucketServer {
public:
    // With the default no request is ever held. With holdFrom 2, requests 0 and 1 are answered and
    // the third is kept waiting.
    explicit BucketServer(FolderBucket bucket, std::size_t holdFrom = SIZE_MAX)
        : m_bucket(std::move(bucket)), m_server([this, holdFrom](ScriptedServer::Connection& connection) {
              const std::string raw = connection.readRequest();
              // A connection that brought no request is neither counted nor answered, so m_read
              // and m_targets speak of real requests only.
              if (raw.empty())
                  return;
              std::size_t number = 0;
              {
                  // Number and target are recorded under one lock, so the count and the list
                  // agree. The lock ends before the request is held; otherwise waitForRequests
                  // could not look at the count until the client had gone.
                  std::lock_guard lock(m_mutex);
                  number = m_read++;
                  m_targets.push_back(parsedRequest(raw).target);
              }
              // Has to come before the hold below: the test waits for exactly the request that
              // will never be answered, and cancels once it has been read.
              m_readChanged.notify_all();
              if (number >= holdFrom) {
                  connection.holdUntilClientGone();
                  return;
              }
              connection.send(xmlResponse(m_bucket.pageFor(parsedRequest(raw).target)));
              connection.close();
          }) {}

    std::string endpoint() const { return "127.0.0.1:" + std::to_string(m_server.port()); }
    // Waits until count requests have been read.
    bool waitForRequests(std::size_t count) {
        // The condition is tested before waiting too, so requests read earlier count. After 20
        // seconds without enough of them the result is false rather than a test that hangs.
        std::unique_lock lock(m_mutex);
        return m_readChanged.wait_for(lock, std::chrono::seconds(20), [&] { return m_read >= count; });
    }
    std::vector<std::string> targets() {
        // Returns a copy made under the lock, because a handler may still be appending.
        std::lock_guard lock(m_mutex);
        return m_targets;
    }
    ScriptedServer& server() { return m_server; }

private:
    FolderBucket m_bucket;
    std::mutex m_mutex;
    std::condition_variable m_readChanged;
    std::size_t m_read = 0;
    std::vector<std::string> m_targets;
    // Declared last, so that it is built after the bucket, the mutex and the counters and
    // destroyed before them: its handler uses them all through this.
    ScriptedServer m_server;
};

// Counting from 1000 keeps the numbers at four digits up to 9000 keys, so the order of the keys as
// text is also their order by number: k1000, k1001 and so on.
FolderBucket numberedKeys(int count, std::size_t pageSize) {
    FolderBucket bucket;
    bucket.pageSize = pageSize;
    for (int i = 0; i < count; ++i)
        bucket.keys.push_back(std::string("k").append(std::to_string(1000 + i)));
    return bucket;
}

// Every page of a run, read on a thread of its own.
struct RunLog {
    // Names and prefixes are strung together over all pages, while more and counts get one entry
    // for each page; their size is therefore the number of pages delivered.
    std::vector<std::string> names;
    std::vector<std::string> prefixes;
    std::vector<bool> more;
    std::vector<std::size_t> counts;
};

// Blocks until the run has ended, so a test that wants to cancel in the middle has to call this
// from a thread of its own.
RunLog runOnAThread(TListingRun& run) {
    RunLog log;
    std::thread worker([&] {
        TListingPage page;
        // The call that returns false ends the loop before its page is logged, and nextPage is not
        // called again after it.
        for (bool going = run.start(page); going; going = run.nextPage(page)) {
            log.names.insert(log.names.end(), page.result.names.begin(), page.result.names.end());
            log.prefixes.insert(log.prefixes.end(), page.result.prefixes.begin(), page.result.prefixes.end());
            log.more.push_back(page.more);
            log.counts.push_back(page.itemCount);
        }
    });
    // After the join the log, and run.end() in the callers, can be read without a lock.
    worker.join();
    return log;
}

TEST(ListingRunThread, PagesOfAFolderComeInOrderWithTheirPrefixesAndMarkers) {
    FolderBucket bucket;
    bucket.pageSize = 2;
    // Two items to a page, a common prefix counting as one: p/a and p/b/, then p/c and p/d/, then
    // p/e. The key q lies outside the prefix.
    bucket.keys = {"p/a", "p/b/1", "p/b/2", "p/c", "p/d/1", "p/e", "q"};
    BucketServer server(bucket);
    TS3Storage storage("key", "secret", server.endpoint());
    TListingRun run(storage, "b", {.prefix = "p/", .delimiter = "/"});
    const RunLog log = runOnAThread(run);
    EXPECT_EQ(log.names, (std::vector<std::string>{"p/a", "p/c", "p/e"}));
    EXPECT_EQ(log.prefixes, (std::vector<std::string>{"p/b/", "p/d/"}));
    EXPECT_EQ(log.more, (std::vector<bool>{true, true, false}));
    // A running total of names and prefixes together, not the size of each page: 2, 2 and 1 items
    // add up to 2, 4 and 5.
    EXPECT_EQ(log.counts, (std::vector<std::size_t>{2, 4, 5}));
    EXPECT_EQ(run.end().kind, TListingEnd::TKind::Done);
    EXPECT_EQ(run.end().count, 5u);
    // Each marker is the last item of the page before. Here that is a common prefix both times, so
    // p/b/1 and p/b/2 are passed over together and p/b/ is not listed twice.
    EXPECT_EQ(server.targets(),
              (std::vector<std::string>{"/b?delimiter=%2F&prefix=p%2F", "/b?delimiter=%2F&marker=p%2Fb%2F&prefix=p%2F",
                                        "/b?delimiter=%2F&marker=p%2Fd%2F&prefix=p%2F"}));
}

TEST(ListingRunThread, BucketsAreOnePage) {
    // The answer claims to be truncated, yet a listing of buckets must not go on: one page, no
    // more to come, and a single connection.
    const std::string body = "<ListAllMyBucketsResult xmlns=\"urn:x\"><Buckets><Bucket><Name>one</Name></Bucket>"
                             "<Bucket><Name>two</Name></Bucket></Buckets><IsTruncated>true</IsTruncated>"
                             "</ListAllMyBucketsResult>";
    auto server = ScriptedServer::fixedResponse(xmlResponse(body));
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    TListingRun run(storage);
    const RunLog log = runOnAThread(run);
    EXPECT_EQ(log.names, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(log.more, std::vector<bool>{false});
    EXPECT_EQ(run.end().kind, TListingEnd::TKind::Done);
    EXPECT_EQ(run.end().count, 2u);
    EXPECT_EQ(server->acceptedCount(), 1u);
}

struct EndCase {
    const char* name;
    // Answers in the order of the requests; the last one is repeated for any further request.
    // There has to be at least one.
    std::vector<std::string> responses;
    TListingEnd::TKind kind;
    // Pages handed over before the end, and below it the items in them. A first request that fails
    // gives neither.
    std::size_t pages;
    std::size_t count;
};

std::string page(bool truncated, const std::string& keys) {
    return xmlResponse(std::string("<ListBucketResult xmlns=\"urn:x\"><IsTruncated>") + (truncated ? "true" : "false") +
                       "</IsTruncated>" + keys + "</ListBucketResult>");
}

// StuckOnTheFirst is truncated but has no key to go on from, so it stops after one empty page.
// Repeats answers the second request with the same key a: that page is still delivered and
// counted, making two pages and two items, and then the run stops.
const EndCase kEnds[] = {
    {"FirstRefused", {"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, TListingEnd::TKind::RequestFailed, 0, 0},
    {"FirstNotXml", {xmlResponse("<html>")}, TListingEnd::TKind::NotXml, 0, 0},
    {"LaterRefused",
     {page(true, "<Contents><Key>a</Key></Contents>"), "HTTP/1.0 503 Slow Down\r\nContent-Length: 0\r\n\r\n"},
     TListingEnd::TKind::Stopped,
     1,
     1},
    {"StuckOnTheFirst", {page(true, "")}, TListingEnd::TKind::Stopped, 1, 0},
    {"Repeats", {page(true, "<Contents><Key>a</Key></Contents>")}, TListingEnd::TKind::Stopped, 2, 2},
};

TEST(ListingRunThread, EndsAsTheServerMakesIt) {
    for (const EndCase& c : kEnds) {
        auto counter = std::make_shared<std::atomic<std::size_t>>(0);
        ScriptedServer server([&c, counter](ScriptedServer::Connection& connection) {
            // With two responses the requests get entries 0, 1, 1 and so on. The counter is atomic
            // so that handlers on different threads could not draw the same number.
            const std::size_t index = std::min((*counter)++, c.responses.size() - 1);
            connection.readRequest();
            connection.send(c.responses[index]);
            connection.close();
        });
        TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server.port()));
        TListingRun run(storage, "b", {});
        const RunLog log = runOnAThread(run);
        EXPECT_EQ(run.end().kind, c.kind) << c.name;
        EXPECT_EQ(log.more.size(), c.pages) << c.name;
        EXPECT_EQ(run.end().count, c.count) << c.name;
    }
}

TEST(ListingRunCancel, FromAnotherThreadAbortsThePageInFlight) {
    // Pages of 10 keys with the third request held: two pages arrive, which makes the 20 names
    // expected below.
    BucketServer server(numberedKeys(50, 10), 2);
    TS3Storage storage("key", "secret", server.endpoint());
    TListingRun run(storage, "b", {});
    RunLog log;
    std::thread worker([&] { log = runOnAThread(run); });
    // Without this wait the cancel could come before the third page was asked for, and no request
    // in flight would be tested.
    ASSERT_TRUE(server.waitForRequests(3));
    run.cancel();
    worker.join();
    EXPECT_EQ(run.end().kind, TListingEnd::TKind::Cancelled);
    // The aborted page adds nothing; what was delivered before it stays counted.
    EXPECT_EQ(run.end().count, 20u);
    EXPECT_EQ(log.names.size(), 20u);
    // The abort closed the held connection: the server's handler is done.
    EXPECT_TRUE(server.server().waitForFinished(3, std::chrono::seconds(10)));
}

TEST(ListingRunCancel, BeforeStartSendsNothingAndLeavesTheClientAsItWas) {
    BucketServer server(numberedKeys(5, 10));
    TS3Storage storage("key", "secret", server.endpoint());
    {
        TListingRun run(storage, "b", {});
        run.cancel();
        TListingPage page;
        // A cancel given before the start is remembered: start() returns false at once and no
        // connection is opened.
        EXPECT_FALSE(run.start(page));
        EXPECT_EQ(run.end().kind, TListingEnd::TKind::Cancelled);
    }
    EXPECT_EQ(server.server().acceptedCount(), 0u);
    // The cancel belonged to the run alone: the next request goes out.
    TMemoryStream body;
    EXPECT_TRUE(storage.ListBucket("b", body)) << storage.ErrorText();
}

// Cancels at random moments of a listing of many small pages: each run ends as
// Cancelled or Done, never hangs, and the storage client serves the next run.
TEST(ListingRunCancel, AtRandomMomentsEveryRunEndsAndTheNextGoesOut) {
    BucketServer server(numberedKeys(200, 5));
    TS3Storage storage("key", "secret", server.endpoint());
    // The seed is fixed, so the spin counts are the same each time; where a cancel strikes still
    // depends on how the threads are scheduled.
    std::mt19937 random(20270103);
    std::uniform_int_distribution<int> spin(0, 20000);
    for (int round = 0; round < 40; ++round) {
        TListingRun run(storage, "b", {});
        std::size_t listed = 0;
        std::thread worker([&] {
            TListingPage page;
            for (bool going = run.start(page); going; going = run.nextPage(page))
                listed += page.result.names.size();
        });
        const int spins = spin(random);
        // The loop only lets time pass, so that the cancel falls at a different point in each
        // round.
        for (int i = 0; i < spins; ++i)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        run.cancel();
        worker.join();
        const TListingEnd::TKind kind = run.end().kind;
        // Done is allowed as well, since all 40 pages may have arrived before the cancel.
        EXPECT_TRUE(kind == TListingEnd::TKind::Cancelled || kind == TListingEnd::TKind::Done) << round;
        // No delimiter is given, so there are no prefixes and the names alone make up the count. A
        // page counted but not delivered, or the reverse, would show here.
        EXPECT_EQ(run.end().count, listed) << round;
    }
    // The same client after 40 rounds of cancels: it has to list all 200 keys, so no earlier
    // cancel may linger in it.
    TListingRun last(storage, "b", {});
    const RunLog log = runOnAThread(last);
    EXPECT_EQ(last.end().kind, TListingEnd::TKind::Done);
    EXPECT_EQ(log.names.size(), 200u);
}

} // namespace
