#include "storage/ListingRun.h"

#include "listing/TextLines.h"

#include <utility>

TListingRun::TListingRun(TS3Storage& storage) : m_storage(storage), m_buckets(true) {}

TListingRun::TListingRun(TS3Storage& storage, std::string bucket, TListingQuery query)
    : m_storage(storage), m_buckets(false), m_bucket(std::move(bucket)), m_query(std::move(query)) {}

TListingRun::~TListingRun() {
    finish();
}

void TListingRun::finish() {
    if (m_finished)
        return;
    m_finished = true;
    m_storage.KeepListingConnection(false);
    m_storage.SetCancelCheck({});
}

bool TListingRun::ended(TListingEnd::TKind kind, std::string why) {
    if (m_ended)
        return false;
    m_ended = true;
    // A cancel turns any failure it caused into what it is, a stop the user asked
    // for, and so does one that came while the last page was still being shown.
    m_end.kind = m_cancelled.load() ? TListingEnd::TKind::Cancelled : kind;
    m_end.why = std::move(why);
    m_end.count = m_count;
    finish();
    return false;
}

bool TListingRun::readPage(TListingPage& page, const TMemoryStream& stream, bool first) {
    page = {};
    page.first = first;
    page.text = bodyAsCrLfText(stream.Bytes());
    page.result = parseListing(page.text, m_buckets ? TListingKind::Buckets : TListingKind::Items);
    if (!page.result.ok)
        return false;
    if (m_buckets) {
        m_count = page.result.names.size();
    } else {
        m_step = m_pages.afterPage(page.result);
        m_count = m_pages.itemCount();
    }
    page.itemCount = m_count;
    page.more = m_step == TListingPages::TStep::Next;
    return true;
}

bool TListingRun::start(TListingPage& page) {
    m_finished = false;
    // A cancel that comes before a request has its client still reaches that request.
    m_storage.SetCancelCheck([this] { return m_cancelled.load(); });
    if (m_cancelled.load())
        return ended(TListingEnd::TKind::Cancelled);
    TMemoryStream stream;
    const bool ok = m_buckets ? m_storage.ListBuckets(stream) : m_storage.ListBucket(m_bucket, m_query, stream);
    if (!ok)
        return ended(TListingEnd::TKind::RequestFailed);
    if (!readPage(page, stream, true)) {
        m_end.parseError = page.result.error;
        m_end.body = stream.Bytes();
        return ended(TListingEnd::TKind::NotXml);
    }
    // The later pages share one connection, closed again however the listing ends.
    if (page.more)
        m_storage.KeepListingConnection(true);
    return true;
}

bool TListingRun::nextPage(TListingPage& page) {
    if (m_ended)
        return false;
    if (m_step == TListingPages::TStep::Done)
        return ended(TListingEnd::TKind::Done);
    if (m_step == TListingPages::TStep::Stuck)
        return ended(TListingEnd::TKind::Stopped, m_pages.error());
    if (m_cancelled.load())
        return ended(TListingEnd::TKind::Cancelled);
    TListingQuery query = m_query;
    query.marker = m_pages.nextMarker();
    TMemoryStream stream;
    if (!m_storage.ListBucket(m_bucket, query, stream)) {
        m_end.pageRequestFailed = true;
        return ended(TListingEnd::TKind::Stopped, m_storage.ErrorText());
    }
    if (!readPage(page, stream, false))
        return ended(TListingEnd::TKind::Stopped, "The response is not a valid XML document: " + page.result.error);
    return true;
}

void TListingRun::cancel() {
    // Set first: the abort wakes the request, whose end then reads as a cancel.
    m_cancelled.store(true);
    m_storage.AbortRequest();
}
