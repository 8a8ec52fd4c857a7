#pragma once

#include "transfer/ProgressMessage.h"
#include "transfer/S3ThreadHost.h"
#include "transfer/SetPlan.h"
#include "transfer/Thread.h"

#include "http/SocketStatus.h"
#include "storage/TransferState.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TS3Storage;

// Several files up or down as one background operation. Files below the storage
// client's multipart threshold go several at a time, one on each of up to
// Connections twins of the client (TS3Storage::Twin), each its own lane; the larger
// ones follow one at a time on the client itself, which sends their parts or ranges
// in parallel. Each key is sent percent-escaped, byte for byte as given.
// A download writes each file as a single one is written: into a temporary file
// beside it, checked, renamed over the target; a key whose place on the disk is not
// safe (unsafeTarget) is refused, never written. A file that fails does not stop the
// others. Constructed suspended and marked FreeOnTerminate, like TS3Thread; the
// storage client is borrowed.
class TTransferSet : public TThread {
public:
    enum class TDirection { Upload, Download };

    // root: the chosen folder of a download (the items' relativePath is below it).
    // Throws std::runtime_error("Multiple thread instances not allowed") when
    // host.NoThreadActive() is false.
    TTransferSet(TDirection direction, std::string bucket, std::vector<TSetItem> items, std::string root,
                 TS3Storage& storage, IS3ThreadHost& host);
    ~TTransferSet() override;

    TDirection Direction() const { return m_direction; }
    std::size_t FilesTotal() const { return m_items.size(); }
    // Safe from any thread.
    std::size_t FilesDone() const { return m_filesDone; }
    // The whole set as a display follows it: Sending or Receiving from the start, the
    // bytes of the files done and of those in flight, never going back, and the sum of
    // the sizes (-1 when one is not known). Safe from any thread.
    TTransferState State() const;

    // From the main thread: no further file starts, the requests in flight are
    // aborted (an unfinished multipart upload is then aborted on the server).
    void Cancel();

    // Read once the thread has finished. Succeeded: every file went. ResultText is
    // one word, "Succeeded" or "Error" (some failed), or "Cancelled after N of M files".
    bool Succeeded() const { return m_succeeded; }
    const std::string& ResultText() const { return m_resultText; }
    // The files that failed and why, ordered by key.
    const std::vector<TSkipped>& Failures() const { return m_failures; }
    // The keys refused when it came to writing them (their place was not safe).
    const std::vector<TSkipped>& Refused() const { return m_refused; }

protected:
    void Execute() override;

private:
    void runItem(TS3Storage& storage, const TSetItem& item);
    void upload(TS3Storage& storage, const TSetItem& item);
    void download(TS3Storage& storage, const TSetItem& item);
    // A file done: its bytes join the total and storage's count starts again, in one step for State.
    void finished(TS3Storage& storage, const TSetItem& item);
    void failed(const TSetItem& item, std::string why);
    void socketStatus(THookSocketReason reason, const std::string& value);

    TDirection m_direction;
    std::string m_bucket;
    std::vector<TSetItem> m_items;
    std::string m_root;
    TS3Storage& m_storage;
    IS3ThreadHost& m_host;
    // A storage client for each lane of small files, made before any cancel can come.
    std::vector<std::unique_ptr<TS3Storage>> m_lanes;
    std::int64_t m_totalBytes = -1;

    std::atomic<std::size_t> m_filesDone{0};
    // Guards the counts State reads together, the lists and the socket totals.
    mutable std::mutex m_mutex;
    std::int64_t m_bytesDone = 0;
    mutable std::int64_t m_lastShown = 0;
    // Whether the client itself carries a large file now.
    bool m_largeInFlight = false;
    std::vector<TSkipped> m_failures;
    std::vector<TSkipped> m_refused;
    TProgressTotals m_totals;

    bool m_succeeded = false;
    std::string m_resultText;
};
