#pragma once

#include "storage/ListingRun.h"
#include "transfer/MainThreadQueue.h"
#include "transfer/Thread.h"

#include <exception>
#include <functional>

// Runs one listing (a TListingRun) on a worker thread of its own and hands each of
// its pages to the main thread, where the window shows them while the worker asks
// for the next. Created suspended like every TThread; the owner starts it, waits
// for its end-of-thread notification (which comes after every page was shown),
// and then destroys it, which joins the worker.
class TListingThread final : public TThread {
public:
    // On the worker, once per page: makes of the page what is to run on the main
    // thread to show it (heavy work such as compressing the page belongs here).
    using TPrepare = std::function<std::function<void()>(TListingPage& page)>;
    // Pages waiting for the main thread at most; the worker waits for room beyond that.
    static constexpr std::size_t PagesAhead = 4;

    // run and prepare outlive the thread.
    TListingThread(TListingRun& run, TPrepare prepare);
    ~TListingThread() override;

    // From any thread at any moment: no later page is asked for, the request in
    // flight is aborted and no page after it is handed over; the pages already
    // handed over are still shown.
    void Cancel();
    // Within or after the end-of-thread notification, which comes once every page
    // handed over has run: what failed on the way, on the worker (in prepare) or on
    // the main thread (in a page's piece, which ends the listing there); null when
    // nothing did.
    std::exception_ptr Failure() const;

protected:
    void Execute() override;

private:
    // Hands the page over; false once it should stop.
    bool handOver(TListingPage& page);

    TListingRun& m_run;
    TPrepare m_prepare;
    TMainThreadQueue m_queue;
    std::exception_ptr m_failure;
};
