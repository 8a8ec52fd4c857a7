#include "transfer/ListingThread.h"

#include "http/TlsTransport.h"

#include <pthread.h>

#include <utility>

TListingThread::TListingThread(TListingRun& run, TPrepare prepare)
    : m_run(run), m_prepare(std::move(prepare)), m_queue(PagesAhead) {}

TListingThread::~TListingThread() = default;

void TListingThread::Cancel() {
    Terminate();
    m_run.cancel();
}

bool TListingThread::handOver(TListingPage& page) {
    std::function<void()> piece = m_prepare(page);
    // A page read while the cancel came is not shown: the listing stops where the user saw it.
    if (Terminated())
        return false;
    return m_queue.put(std::move(piece)) && !Terminated();
}

void TListingThread::Execute() {
    // The end reaches the window while this thread is on its way out: what OpenSSL
    // keeps for the thread is given back first, however the listing ends.
    const TThreadTlsRelease tlsStateRelease;
    pthread_setname_np(pthread_self(), "S3Listing");
    try {
        TListingPage page;
        bool going = m_run.start(page);
        while (going) {
            if (!handOver(page)) {
                // The window stopped showing (a cancel, or a piece that failed there): so does the listing.
                m_run.cancel();
            }
            going = m_run.nextPage(page);
        }
    } catch (...) {
        m_failure = std::current_exception();
        m_run.cancel();
    }
}

std::exception_ptr TListingThread::Failure() const {
    return m_failure ? m_failure : m_queue.failure();
}
