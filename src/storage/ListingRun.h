#pragma once

#include "listing/Listing.h"
#include "storage/uS3Storage.h"

#include <atomic>
#include <cstddef>
#include <string>

// One page of a listing, read and parsed.
struct TListingPage {
    // The body as the parser was given it (bodyAsCrLfText).
    std::string text;
    // The parsed page (ok): its keys (or buckets) in names, its sub-prefixes in prefixes.
    TListingResult result;
    bool first = false;
    // Another page follows.
    bool more = false;
    // The names and prefixes of this page and of every page before it.
    std::size_t itemCount = 0;
};

// How a listing ended.
struct TListingEnd {
    enum class TKind {
        Done,          // every page was read
        RequestFailed, // the first request failed: its lines stay in the storage client
        NotXml,        // the first page is not XML: parseError, and body as it came
        Stopped,       // a later page could not be had or would repeat: why, after count items
        Cancelled,     // cancel() came first, after count items
    };
    TKind kind = TKind::Done;
    std::string parseError;
    std::string body;
    std::string why;
    // The stop was a failed request, whose lines the storage client still holds.
    bool pageRequestFailed = false;
    std::size_t count = 0;
};

// One listing, page by page: the account's buckets (one page) or a bucket's keys
// under a prefix, going on from each page's marker as TListingPages says. start
// and nextPage run on one thread, which uses the storage client alone meanwhile;
// cancel may come from any thread at any moment. The later pages share the kept
// listing connection; each request keeps the storage client's deadline.
class TListingRun {
public:
    // The account's buckets.
    explicit TListingRun(TS3Storage& storage);
    // The keys of bucket that query asks for; its marker is where the first page starts.
    TListingRun(TS3Storage& storage, std::string bucket, TListingQuery query);
    // Closes the kept connection and takes the cancel check back, should the run
    // end without nextPage saying so; after the thread that ran it has finished.
    ~TListingRun();
    TListingRun(const TListingRun&) = delete;
    TListingRun& operator=(const TListingRun&) = delete;

    // Asks for the first page: true with page filled, false when there is none
    // (end() says why). Once only.
    bool start(TListingPage& page);
    // The page after the one before: true with page filled, false when the
    // listing has ended (end() says how); after a page that said no more follows,
    // always false. Called until it returns false.
    bool nextPage(TListingPage& page);
    // No page is asked for after this, and the request in flight is aborted; the
    // listing ends as Cancelled unless it had ended already.
    void cancel();
    bool cancelled() const { return m_cancelled.load(); }
    // How the listing ended, once start or nextPage returned false.
    const TListingEnd& end() const { return m_end; }

private:
    bool ended(TListingEnd::TKind kind, std::string why = {});
    // Parses the body of stream into page and looks at it as a page of this listing; false when it is not XML.
    bool readPage(TListingPage& page, const TMemoryStream& stream, bool first);
    // The storage client's kept connection and cancel check go back as they were.
    void finish();

    TS3Storage& m_storage;
    bool m_buckets;
    std::string m_bucket;
    TListingQuery m_query;
    TListingPages m_pages;
    TListingEnd m_end;
    // What comes after the last page read: a bucket list is one page.
    TListingPages::TStep m_step = TListingPages::TStep::Done;
    std::size_t m_count = 0;
    bool m_ended = false;
    bool m_finished = true;
    std::atomic<bool> m_cancelled{false};
};
