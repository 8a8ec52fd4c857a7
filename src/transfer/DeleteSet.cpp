/*
 * Deletes a set of keys from one bucket on a worker thread and words the result for the window.
 * Execute hooks the cancel check into the storage client, has ListKeys fill m_keys when a prefix
 * was set, then runs DeleteKeys over them in batches. Under a prefix, no key is deleted until the
 * whole listing has succeeded and been confirmed. Both steps leave their result in the outcome and
 * text members, which are to be read after the thread has ended.
 */
#include "transfer/DeleteSet.h"

#include "base/ByteText.h"
#include "http/TlsTransport.h"
#include "listing/Listing.h"
#include "storage/uS3Storage.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

// Clears what Execute gave the storage client however it ends, so that no later
// operation meets this set's cancel check.
class TCancelCheckGuard {
public:
    explicit TCancelCheckGuard(TS3Storage& storage) : m_storage(storage) {}
    // Also switches off the kept listing connection, because a listing that stops early returns
    // before ListKeys does so itself.
    ~TCancelCheckGuard() {
        m_storage.SetCancelCheck({});
        m_storage.KeepListingConnection(false);
    }
    TCancelCheckGuard(const TCancelCheckGuard&) = delete;
    TCancelCheckGuard& operator=(const TCancelCheckGuard&) = delete;

private:
    TS3Storage& m_storage;
};

} // namespace

std::string itemCountText(std::size_t count) {
    // Only a count of exactly 1 takes the singular; 0 gives "0 items".
    return groupedDigits(static_cast<long long>(count)) + (count == 1 ? " item" : " items");
}

std::string deleteSetResultText(bool cancelled, std::size_t handled, std::size_t total) {
    // Without a cancel, handled is ignored and the text reports the total, so the caller must
    // first rule out failed keys.
    if (cancelled)
        return "Cancelled after " + groupedDigits(static_cast<long long>(handled)) + " of " + itemCountText(total);
    return "Deleted " + itemCountText(total);
}

std::vector<std::string> deleteFailureLines(const std::vector<TDeleteFailure>& failures) {
    // Without this return, the list would open with "0 items could not be deleted:".
    if (failures.empty())
        return {};
    std::vector<std::string> lines{itemCountText(failures.size()) + " could not be deleted:"};
    for (const TDeleteFailure& failure : failures)
        lines.push_back(failure.key + ": " + failure.code + (failure.message.empty() ? "" : ": " + failure.message));
    return lines;
}

TDeleteSet::TDeleteSet(std::string bucket, std::vector<std::string> keys, TS3Storage* storage, IS3ThreadHost& host)
    : m_storage(storage), m_host(host) {
    if (!host.NoThreadActive())
        throw std::runtime_error("Multiple thread instances not allowed");
    m_bucket = std::move(bucket);
    m_keys = std::move(keys);
    SetFreeOnTerminate(true);
}

TDeleteSet::~TDeleteSet() = default;

void TDeleteSet::SetPrefix(std::string prefix, std::function<bool(std::size_t)> confirm) {
    m_prefix = std::move(prefix);
    m_confirm = std::move(confirm);
    // A flag of its own selects the listing, so an empty prefix lists too instead of falling back
    // to the constructor's keys.
    m_listed = true;
    m_keys.clear();
}

void TDeleteSet::ShowProgress(const std::string& text) {
    // Capturing text by reference relies on Synchronize returning only after the call has run.
    Synchronize([this, &text] { m_host.SetMessageCaption(text); });
}

void TDeleteSet::Execute() {
    // Declared first so that it is destroyed last, after unhook has used the client.
    const TThreadTlsRelease tlsStateRelease;
    if (m_storage == nullptr)
        throw std::invalid_argument("deletion without a storage client");
    // The window sets the terminate request before it aborts, so a cancel that
    // lands between two requests still stops the next one.
    m_storage->SetCancelCheck([this] { return Terminated(); });
    // The check captures this, so it must be gone from the client before the set is freed.
    TCancelCheckGuard unhook(*m_storage);
    m_storage->SetUseSSL(m_host.UseSSLChecked());
    // Memory running out ends the set as a failure that says why.
    try {
        // On false, ListKeys has already set the outcome and its text.
        if (m_listed && !ListKeys())
            return;
        DeleteKeys();
    } catch (const std::exception& error) {
        // m_deleted and m_failures keep what earlier batches recorded.
        m_outcome = TOutcome::Failed;
        m_resultText = "Error";
        m_problemText = error.what();
    }
}

bool TDeleteSet::ListKeys() {
    TListingPages pages;
    TListingQuery query{.prefix = m_prefix};
    // Ends the listing from any point and returns false for the caller to pass on. Dropping the
    // keys keeps a partial listing from being deleted. An empty why ends the sentence with a full
    // stop, as when the client's own error lines tell the reason.
    const auto stopped = [this, &pages](std::string why, bool requestFailed) {
        m_outcome = Terminated() ? TOutcome::Cancelled : TOutcome::Failed;
        m_resultText = Terminated() ? "Cancelled" : "Error";
        m_requestFailed = requestFailed && !Terminated();
        m_problemText = "The listing of the items under " + m_prefix + " stopped after " +
                        itemCountText(pages.itemCount()) + ", so nothing was deleted" +
                        (why.empty() ? std::string(".") : ": " + why);
        m_keys.clear();
        return false;
    };
    for (;;) {
        TMemoryStream page;
        if (!m_storage->ListBucket(m_bucket, query, page))
            return stopped({}, true);
        // The keys exactly as the answer holds them: line ends are the parser's to read.
        TListingResult listed = parseListing(page.Bytes(), TListingKind::Items);
        if (!listed.ok)
            return stopped("the response is not a valid XML document: " + listed.error, false);
        // Must come before the names are moved out of listed, which leaves them unusable.
        const TListingPages::TStep step = pages.afterPage(listed);
        m_keys.insert(m_keys.end(), std::make_move_iterator(listed.names.begin()),
                      std::make_move_iterator(listed.names.end()));
        if (step == TListingPages::TStep::Stuck)
            return stopped(pages.error(), false);
        if (step == TListingPages::TStep::Done)
            break;
        // Tested only when another page follows; after the last page, DeleteKeys tests again
        // before its first batch.
        if (Terminated())
            return stopped({}, false);
        ShowProgress(itemCountText(pages.itemCount()) + " listed so far");
        // The later pages share one connection where the server keeps it open.
        m_storage->KeepListingConnection(true);
        query.marker = pages.nextMarker();
    }
    // Switched off here rather than left to the guard, so it does not stay on during the question
    // and the deletion.
    m_storage->KeepListingConnection(false);
    if (m_keys.empty()) {
        m_outcome = TOutcome::Declined;
        m_resultText = "No items under " + m_prefix;
        return false;
    }
    bool confirmed = false;
    const std::size_t count = m_keys.size();
    // A missing confirm counts as a no. The worker reads confirmed right after, so this too needs
    // Synchronize to wait.
    Synchronize([this, count, &confirmed] { confirmed = m_confirm && m_confirm(count); });
    if (!confirmed) {
        m_outcome = TOutcome::Declined;
        m_resultText.clear();
        return false;
    }
    return true;
}

void TDeleteSet::DeleteKeys() {
    const std::size_t total = m_keys.size();
    // The keys dealt with, each deleted or named among the failures.
    const auto handled = [this] { return m_failures.size() + m_deleted.size(); };
    // If MaxDeleteBatch were 1,000, 2,500 keys would go as 0-999, 1,000-1,999 and 2,000-2,499; min
    // cuts the last batch short.
    for (std::size_t first = 0; first < total; first += MaxDeleteBatch) {
        if (Terminated()) {
            m_outcome = TOutcome::Cancelled;
            break;
        }
        const std::vector<std::string> batch(m_keys.begin() + static_cast<std::ptrdiff_t>(first),
                                             m_keys.begin() +
                                                 static_cast<std::ptrdiff_t>(std::min(total, first + MaxDeleteBatch)));
        // False means the request failed as a whole; keys refused one by one land in m_failures
        // and the loop goes on.
        const bool whole = m_storage->DeleteObjects(m_bucket, batch, m_failures, &m_deleted);
        if (!whole) {
            // A batch that a cancel stopped is a cancel, not a failure of the store's.
            if (Terminated()) {
                m_outcome = TOutcome::Cancelled;
            } else {
                m_outcome = TOutcome::Failed;
                m_requestFailed = true;
                m_problemText = "The deletion stopped after " + groupedDigits(static_cast<long long>(handled())) +
                                " of " + itemCountText(total) + ":";
            }
            break;
        }
        // Skipped once all are handled, since the result text follows.
        if (handled() < total)
            ShowProgress("Deleted " + groupedDigits(static_cast<long long>(handled())) + " of " + itemCountText(total));
    }
    // Refused keys turn the text into "Error" while the outcome stays Done. A cancelled set keeps
    // its "Cancelled after" text even with refused keys.
    if (m_outcome == TOutcome::Failed || (m_outcome == TOutcome::Done && !m_failures.empty()))
        m_resultText = "Error";
    else
        m_resultText = deleteSetResultText(m_outcome == TOutcome::Cancelled, handled(), total);
}
