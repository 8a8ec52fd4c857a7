/*
 * Works through a list of uploads or downloads in two passes: lane threads draw small files from a
 * shared counter until it runs out, and once they are joined the worker sends the large ones
 * itself, in list order. Both passes go through runItem, which turns whatever is thrown into a
 * failure of that one file. The outcomes are written under m_mutex, the lock State takes to add
 * the bytes in flight to those done. The result text and the sorted lists are settled after the
 * last file.
 */
#include "transfer/TransferSet.h"

#include "base/ByteText.h"
#include "http/TlsTransport.h"
#include "storage/S3Names.h"
#include "storage/TempDownload.h"
#include "storage/uS3Storage.h"
#include "transfer/StorageHooks.h"
#include "transfer/us3thread.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

// Picks out the states whose byte count belongs to a request under way; State adds no others to
// its sum.
bool moving(const TTransferState& state) {
    return state.phase == TTransferState::TPhase::Sending || state.phase == TTransferState::TPhase::Receiving;
}

// Replaces breaks one for one, so "a\r\nb" becomes "a", two spaces and "b".
std::string oneLine(const std::string& text) {
    std::string line;
    for (const char c : text)
        line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    return line;
}

} // namespace

TTransferSet::TTransferSet(TDirection direction, std::string bucket, std::vector<TSetItem> items, std::string root,
                           TS3Storage& storage, IS3ThreadHost& host)
    : m_direction(direction), m_bucket(std::move(bucket)), m_items(std::move(items)), m_root(std::move(root)),
      m_storage(storage), m_host(host) {
    if (!host.NoThreadActive())
        throw std::runtime_error("Multiple thread instances not allowed");
    // Counts in m_items, as the items parameter has been moved from. An unknown size is negative
    // and so falls below any positive threshold: it counts as small, here and in Execute.
    const auto small = static_cast<std::size_t>(std::count_if(
        m_items.begin(), m_items.end(), [&](const TSetItem& i) { return i.size < storage.MultipartThreshold(); }));
    // The twins are made here, before any cancel can come, so that Cancel reads a
    // list that never changes.
    const std::size_t lanes = std::min(small, static_cast<std::size_t>(storage.Connections()));
    for (std::size_t i = 0; i < lanes; ++i) {
        m_lanes.push_back(storage.Twin());
        // A lane's files go one after the other on its connection, each saving a
        // round trip (and TLS handshake) of its own; one connection sends each
        // file as a single file goes.
        if (storage.Connections() > 1)
            m_lanes.back()->KeepTransferConnection(true);
    }
    // One unknown size makes the whole sum unknown: sizes 10, -1 and 5 give -1, not 14.
    m_totalBytes = 0;
    for (const TSetItem& item : m_items) {
        if (item.size < 0) {
            m_totalBytes = -1;
            break;
        }
        m_totalBytes += item.size;
    }
    SetFreeOnTerminate(true);
}

TTransferSet::~TTransferSet() = default;

TTransferState TTransferSet::State() const {
    TTransferState state;
    state.phase =
        m_direction == TDirection::Upload ? TTransferState::TPhase::Sending : TTransferState::TPhase::Receiving;
    state.total = m_totalBytes;
    std::lock_guard lock(m_mutex);
    std::int64_t done = m_bytesDone;
    for (const std::unique_ptr<TS3Storage>& lane : m_lanes)
        if (const TTransferState inFlight = lane->TransferState(); moving(inFlight))
            done += inFlight.done;
    // The borrowed client is asked only while Execute has a large file on it, so a count left
    // there by other work stays out of the sum.
    if (m_largeInFlight)
        if (const TTransferState inFlight = m_storage.TransferState(); moving(inFlight))
            done += inFlight.done;
    // A request sent again starts its count again; the set as a whole does not go back.
    if (m_totalBytes >= 0)
        done = std::min(done, m_totalBytes);
    // The highest value shown so far is kept, which is why the field is mutable. If 150 was shown
    // and a repeated request brings the sum down to 120, 150 is shown again.
    m_lastShown = std::max(m_lastShown, done);
    state.done = m_lastShown;
    return state;
}

void TTransferSet::Cancel() {
    // Terminate comes before the aborts: a lane whose request breaks off then finds Terminated()
    // set, so it neither records a failure nor takes another file.
    Terminate();
    for (const std::unique_ptr<TS3Storage>& lane : m_lanes)
        lane->AbortRequest();
    m_storage.AbortRequest();
}

// Reached from several lanes at once. They share m_totals, so the message counts the traffic of
// the whole set.
void TTransferSet::socketStatus(THookSocketReason reason, const std::string& value) {
    std::string message;
    {
        std::lock_guard lock(m_mutex);
        message = progressMessage(reason, value, m_totals);
    }
    // The lock is released first: Synchronize waits for the main thread, which may itself be
    // waiting for m_mutex in State. That wait also keeps the captured reference to message valid.
    Synchronize([this, &message] { m_host.SetMessageCaption(message); });
}

void TTransferSet::Execute() {
    const TThreadTlsRelease tlsStateRelease;
    TS3Thread::SetThreadName();
    const bool useSsl = m_host.UseSSLChecked();
    const auto hook = [this](void*, THookSocketReason reason, const std::string& value) {
        socketStatus(reason, value);
    };
    const auto cancelled = [this] { return Terminated(); };

    // The pointers stay valid because m_items does not change after construction.
    std::vector<const TSetItem*> small;
    std::vector<const TSetItem*> large;
    for (const TSetItem& item : m_items)
        (item.size < m_storage.MultipartThreshold() ? small : large).push_back(&item);

    {
        // Declared before the threads and destroyed after their join, so no lane runs without its
        // hooks.
        std::vector<std::unique_ptr<TStorageHooks>> hooks;
        for (const std::unique_ptr<TS3Storage>& lane : m_lanes) {
            lane->SetUseSSL(useSsl);
            hooks.push_back(std::make_unique<TStorageHooks>(*lane, hook, cancelled));
            lane->ResetTransferState();
        }
        std::vector<std::thread> lanes;
        // The next small file a lane takes up.
        std::atomic<std::size_t> next{0};
        for (const std::unique_ptr<TS3Storage>& lane : m_lanes) {
            lanes.emplace_back([this, &small, &next, &storage = *lane] {
                // OpenSSL keeps its state per thread, so each lane gives back its own; the release
                // in Execute covers the worker alone.
                const TThreadTlsRelease laneTlsRelease;
                for (;;) {
                    // The atomic increment gives each index to one lane. With 5 files and 2 lanes,
                    // indexes 5 and 6 end the lanes. After a cancel the file just drawn is left
                    // unsent and enters no list.
                    const std::size_t index = next++;
                    if (index >= small.size() || Terminated())
                        return;
                    runItem(storage, *small[index]);
                }
            });
        }
        // The threads hold references to small and next, so they must end before this block does.
        for (std::thread& lane : lanes)
            lane.join();
    }

    {
        m_storage.SetUseSSL(useSsl);
        const TStorageHooks hooks(m_storage, hook, cancelled);
        for (const TSetItem* item : large) {
            if (Terminated())
                break;
            {
                // Reset and flag change under one lock, so State can't count the client's old
                // bytes as part of this file. The lock is released before runItem, because
                // finished and failed take the same non-recursive mutex.
                std::lock_guard lock(m_mutex);
                m_storage.ResetTransferState();
                m_largeInFlight = true;
            }
            runItem(m_storage, *item);
            std::lock_guard lock(m_mutex);
            m_largeInFlight = false;
        }
    }

    // Lanes finish in no fixed order, so sorting gives the lists a stable one. No lock is needed,
    // as the lanes that wrote to them are joined.
    std::sort(m_failures.begin(), m_failures.end(),
              [](const TSkipped& a, const TSkipped& b) { return a.name < b.name; });
    std::sort(m_refused.begin(), m_refused.end(), [](const TSkipped& a, const TSkipped& b) { return a.name < b.name; });
    m_succeeded = m_failures.empty() && !Terminated();
    // A cancel outranks the other outcomes: with 3 of 10 files done the text is "Cancelled after 3
    // of 10 files", whether or not some failed before.
    if (Terminated())
        m_resultText = "Cancelled after " + groupedDigits(static_cast<long long>(m_filesDone.load())) + " of " +
                       groupedDigits(static_cast<long long>(m_items.size())) + " files";
    else
        m_resultText = m_failures.empty() ? "Succeeded" : "Error";
}

// An exception leaving a lane's std::thread would end the program through std::terminate, so
// nothing may get past here.
void TTransferSet::runItem(TS3Storage& storage, const TSetItem& item) {
    // A file that can't be read or written fails alone; the set goes on.
    try {
        if (m_direction == TDirection::Upload)
            upload(storage, item);
        else
            download(storage, item);
    } catch (const std::exception& error) {
        failed(item, error.what());
    } catch (...) {
        failed(item, "Unknown error");
    }
}

void TTransferSet::upload(TS3Storage& storage, const TSetItem& item) {
    TFileStream source(item.localPath, TFileStream::Mode::OpenRead);
    // A false return is reported with the client's own error text; anything thrown is left to
    // runItem.
    if (storage.PutObject(m_bucket, PercentEscape(item.key), source, true))
        finished(storage, item);
    else
        failed(item, oneLine(storage.ErrorText()));
}

void TTransferSet::download(TS3Storage& storage, const TSetItem& item) {
    namespace fs = std::filesystem;
    // Checked before any folder or file is made. A refused key adds neither to the files done nor
    // to the failures.
    if (const std::string why = unsafeTarget(m_root, item.relativePath); !why.empty()) {
        std::lock_guard lock(m_mutex);
        m_refused.push_back({item.key, why});
        return;
    }
    const fs::path target(item.localPath);
    std::error_code error;
    // A folder that already exists is no error here, so lanes writing to the same folder don't
    // disturb each other.
    fs::create_directories(target.parent_path(), error);
    if (error)
        throw std::system_error(error, "Cannot make the folder " + target.parent_path().string());
    TTempDownload file(item.localPath);
    if (!storage.GetObject(m_bucket, PercentEscape(item.key), file.stream())) {
        file.discard();
        failed(item, oneLine(storage.ErrorText()));
        return;
    }
    // A file that came whole is put in place even when a cancel came meanwhile: what
    // is finished stays.
    file.commit();
    // Counted only after the commit: should that throw, runItem records a failure and the file is
    // not among those done.
    finished(storage, item);
}

void TTransferSet::finished(TS3Storage& storage, const TSetItem& item) {
    std::lock_guard lock(m_mutex);
    // Read before the reset below, since a file of unknown size adds the bytes the client counted:
    // size -1 with 4096 done adds 4096. Without the shared lock, State could count a file twice or
    // miss it.
    const TTransferState state = storage.TransferState();
    m_bytesDone += item.size >= 0 ? item.size : std::max<std::int64_t>(state.done, 0);
    storage.ResetTransferState();
    ++m_filesDone;
}

void TTransferSet::failed(const TSetItem& item, std::string why) {
    // What a cancel cut short is not a failure of its own.
    if (Terminated())
        return;
    // Callers must not hold m_mutex here.
    std::lock_guard lock(m_mutex);
    m_failures.push_back({item.key, why.empty() ? std::string("Unknown error") : std::move(why)});
}
