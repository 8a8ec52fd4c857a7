#pragma once

#include "storage/MultiDelete.h"
#include "transfer/S3ThreadHost.h"
#include "transfer/Thread.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class TS3Storage;

// "1 item", "1,234 items": a count of keys as the window says it.
std::string itemCountText(std::size_t count);
// "Deleted 1,234 items", or "Cancelled after 812 of 1,234 items".
std::string deleteSetResultText(bool cancelled, std::size_t handled, std::size_t total);
// The lines the Error page lists for the keys that were not deleted: a count
// first, then one line per key, "key: Code: Message" (the message left out
// when there is none); empty when there are none.
std::vector<std::string> deleteFailureLines(const std::vector<TDeleteFailure>& failures);

// Many keys of one bucket deleted as one operation on a worker of its own: the
// keys given, or every key under a prefix, listed page by page first. They go
// in batches of MaxDeleteBatch, one Multi-Object Delete each, and the host's
// status line tells after each how far it has got. A cancel (Terminate, then the
// storage client's AbortRequest) stops it once the request in flight has been
// answered, so what it tells as done is done. Constructed suspended and marked
// FreeOnTerminate, as TS3Thread is; the caller sets the end-of-thread
// notification and starts it. The storage client is borrowed.
class TDeleteSet : public TThread {
public:
    enum class TOutcome {
        Done,      // every key dealt with; Failures names those the store kept
        Cancelled, // stopped by a cancel after Handled keys
        Declined,  // nothing was deleted: the confirmation said no, or the prefix holds no key
        Failed,    // a request failed as a whole (the storage client's ErrorLines say why)
                   // or the listing could not go on (ProblemText); Handled keys were dealt with
    };

    // Throws std::runtime_error("Multiple thread instances not allowed") when
    // host.NoThreadActive() is false; nothing is stored then.
    TDeleteSet(std::string bucket, std::vector<std::string> keys, TS3Storage* storage, IS3ThreadHost& host);
    ~TDeleteSet() override;

    // Set before Start: the set is every key under prefix instead (keys exactly as
    // listed), and once they are known confirm is asked on the main thread, given
    // their count; false deletes nothing. A prefix with no key asks nothing.
    void SetPrefix(std::string prefix, std::function<bool(std::size_t count)> confirm);

    // Read these once the thread has finished (in the notification).
    TOutcome Outcome() const { return m_outcome; }
    const std::vector<std::string>& DeletedKeys() const { return m_deleted; }
    const std::vector<TDeleteFailure>& Failures() const { return m_failures; }
    // What the status line reads at the end: deleteSetResultText, "Error" after a
    // failure of any kind, or "No items under <prefix>".
    const std::string& ResultText() const { return m_resultText; }
    // Why the listing or the worker itself gave up, when the storage client's
    // ErrorLines do not tell; "" otherwise.
    const std::string& ProblemText() const { return m_problemText; }
    // The storage client's ErrorLines tell why the set stopped.
    bool RequestFailed() const { return m_requestFailed; }

protected:
    void Execute() override;

private:
    // Lists the keys under the prefix into m_keys; false when the listing stopped.
    bool ListKeys();
    void DeleteKeys();
    void ShowProgress(const std::string& text);

    std::string m_bucket;
    std::vector<std::string> m_keys;
    TS3Storage* m_storage;
    IS3ThreadHost& m_host;
    std::string m_prefix;
    bool m_listed = false;
    std::function<bool(std::size_t)> m_confirm;

    TOutcome m_outcome = TOutcome::Done;
    std::vector<std::string> m_deleted;
    std::vector<TDeleteFailure> m_failures;
    std::string m_resultText;
    std::string m_problemText;
    bool m_requestFailed = false;
};
