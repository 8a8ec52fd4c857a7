#include "storage/ParallelRun.h"

#include "base/ByteText.h"
#include "storage/BackgroundHash.h"
#include "storage/ETag.h"
#include "storage/Hash.h"
#include "storage/Multipart.h"
#include "storage/StorageText.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace {

// Thrown by a sink once its range is whole while the answer goes on: the rest
// of that body is not wanted, and the connection goes with it.
struct TRangeWhole {};

// The first byte a Content-Range of "bytes a-b/total" names; -1 for anything else.
std::int64_t rangeStartOf(std::string_view contentRange) {
    if (contentRange.rfind("bytes ", 0) != 0)
        return -1;
    contentRange.remove_prefix(6);
    return wholeNumber(contentRange.substr(0, contentRange.find('-'))).value_or(-1);
}

// Takes the bytes [next, end) of the object from an answer, wherever that answer
// starts: a 206 at the byte its Content-Range names, any other success at the
// object's start (a store that ignores Range sends the whole object; it is
// never appended, only what the range lacks is taken of it). Each byte taken
// goes to write at its offset and is counted.
class TRangeSink final : public IBodySink {
public:
    using TWrite = std::function<void(std::int64_t offset, const char* data, std::size_t size)>;
    // Asked for the first answer only: the end of the range, once its headers are there.
    using TPlan = std::function<std::int64_t(const std::vector<std::string>& headers)>;

    TRangeSink(std::int64_t next, std::int64_t end, TWrite write, TBodyCount& counted)
        : m_next(next), m_end(end), m_write(std::move(write)), m_counted(counted) {}
    void SetPlan(TPlan plan) { m_plan = std::move(plan); }
    void SetReserve(TStream* target) { m_reserve = target; }

    bool accepts(int code, const std::string& /*reason*/, const std::vector<std::string>& headers) override {
        if (code == 206) {
            m_position = rangeStartOf(headerValue(headers, "Content-Range"));
            if (m_position < 0 || m_position > m_next) {
                m_otherRange = true;
                return false;
            }
        } else if (code >= 200 && code <= 299) {
            m_position = 0;
        } else {
            return false;
        }
        if (m_plan) {
            m_end = m_plan(headers);
            m_plan = {};
        }
        m_accepted = true;
        return true;
    }
    void expects(std::int64_t length) override {
        if (m_reserve != nullptr)
            m_reserve->Reserve(length);
    }
    void write(const char* data, std::size_t size) override {
        const std::int64_t at = m_position;
        m_position += static_cast<std::int64_t>(size);
        if (m_next >= m_end)
            throw TRangeWhole{};
        if (m_position <= m_next)
            return;
        const std::int64_t skip = std::max<std::int64_t>(0, m_next - at);
        const std::int64_t take = std::min<std::int64_t>(static_cast<std::int64_t>(size) - skip, m_end - m_next);
        m_write(m_next, data + skip, static_cast<std::size_t>(take));
        m_next += take;
        m_counted.add(take);
        if (m_next >= m_end && skip + take < static_cast<std::int64_t>(size))
            throw TRangeWhole{};
    }

    // The answer ended where its framing says: the range ends here.
    void EndHere() { m_end = m_next; }
    bool Accepted() const { return m_accepted; }
    bool Whole() const { return m_next >= m_end; }
    bool OtherRange() const { return m_otherRange; }
    std::int64_t Next() const { return m_next; }
    std::int64_t End() const { return m_end; }

private:
    std::int64_t m_next;
    std::int64_t m_end;
    TWrite m_write;
    TBodyCount& m_counted;
    TPlan m_plan;
    TStream* m_reserve = nullptr;
    std::int64_t m_position = 0;
    bool m_accepted = false;
    bool m_otherRange = false;
};

// How a download is checked, as the first answer's ETag tells.
enum class TCheck {
    None,      // no ETag that names the bytes: as with every store's encrypted objects
    WholeMd5,  // the MD5 of the whole body, hashed in order
    OnePart,   // a multipart ETag of one part: the MD5 of the MD5 of the whole body, hashed in order
    PartMd5s,  // a multipart ETag: each part hashed on its own, then the MD5 of their MD5s
    Unchecked, // a multipart ETag whose part size cannot be told
};

// The part sizes to try for a multipart object, the likeliest first: the one
// this program cuts with, then those of the common tools.
std::vector<std::int64_t> likelyPartSizes(std::int64_t size, int parts, std::int64_t ownPartSize) {
    std::vector<std::int64_t> sizes = partSizeCandidates(size, parts);
    const std::int64_t preferred[] = {ownPartSize, 8 * OneMiB, 16 * OneMiB, 5 * OneMiB, 64 * OneMiB};
    std::stable_partition(sizes.begin(), sizes.end(), [&preferred](std::int64_t candidate) {
        return std::find(std::begin(preferred), std::end(preferred), candidate) != std::end(preferred);
    });
    return sizes;
}

// How far each range has come into the file from its start, for the thread that
// hashes them in order: it follows a range as its bytes land rather than waiting
// for the whole of it, so hashing and receiving overlap.
class TRangesInFile {
public:
    explicit TRangesInFile(std::size_t count) : m_inFile(count, 0) {}
    // The first bytes of range index, up to bytes, are in the file.
    void Reached(std::size_t index, std::int64_t bytes) {
        {
            std::lock_guard lock(m_mutex);
            m_inFile[index] = std::max(m_inFile[index], bytes);
        }
        m_changed.notify_all();
    }
    // Waits until more than already bytes of range index are in the file, or
    // giveUp says so; how many there are then, or -1.
    std::int64_t WaitBeyond(std::size_t index, std::int64_t already, const std::function<bool()>& giveUp) {
        std::unique_lock lock(m_mutex);
        while (m_inFile[index] <= already) {
            if (giveUp())
                return -1;
            m_changed.wait_for(lock, std::chrono::milliseconds(20));
        }
        return m_inFile[index];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::int64_t> m_inFile;
};

// The bytes of one lane's ranges gathered into writes of a MiB, one lane's write
// at a time. The file system takes the file's lock for every write and holds it
// while it makes room for the bytes; threads that meet there spin in the kernel
// for as long as it is held, so eight lanes writing at once burned several cores
// for no more bytes. Waiting here, a lane sleeps instead.
class TGatheredWrites {
public:
    static constexpr std::size_t Gathered = std::size_t{1} << 20;

    TGatheredWrites(TStream& target, std::mutex& oneAtATime) : m_target(target), m_oneAtATime(oneAtATime) {
        m_bytes.reserve(Gathered);
    }
    // Told the end of every write once it is in the file.
    void SetWritten(std::function<void(std::int64_t end)> written) { m_written = std::move(written); }
    void Write(std::int64_t offset, const char* data, std::size_t size) {
        if (!m_bytes.empty() && offset != m_offset + static_cast<std::int64_t>(m_bytes.size()))
            Flush();
        if (m_bytes.empty() && size >= Gathered) {
            {
                std::lock_guard lock(m_oneAtATime);
                m_target.WriteAt(offset, data, size);
            }
            if (m_written)
                m_written(offset + static_cast<std::int64_t>(size));
            return;
        }
        if (m_bytes.empty())
            m_offset = offset;
        m_bytes.insert(m_bytes.end(), data, data + size);
        if (m_bytes.size() >= Gathered)
            Flush();
    }
    // Puts what is gathered into the file.
    void Flush() {
        if (m_bytes.empty())
            return;
        {
            std::lock_guard lock(m_oneAtATime);
            m_target.WriteAt(m_offset, m_bytes.data(), m_bytes.size());
        }
        const std::int64_t end = m_offset + static_cast<std::int64_t>(m_bytes.size());
        m_bytes.clear();
        if (m_written)
            m_written(end);
    }

private:
    TStream& m_target;
    std::mutex& m_oneAtATime;
    std::function<void(std::int64_t end)> m_written;
    std::vector<char> m_bytes;
    std::int64_t m_offset = 0;
};

// The MD5 of a body taken in order. A single stream is hashed beside the
// socket, on a thread of its own, so that it runs at the lesser of the two
// rates; a download in ranges is hashed on the thread that takes its first
// range and then reads the later ones back from the file, where a thread of its
// own would only add a copy of every byte.
class TInOrderMd5 {
public:
    explicit TInOrderMd5(bool besideTheSocket) {
        if (besideTheSocket)
            m_beside.emplace(THashAlgorithm::Md5);
        else
            m_here.emplace(THashAlgorithm::Md5);
    }
    void addData(const char* data, std::size_t size) {
        if (m_beside)
            m_beside->addData(data, size);
        else
            m_here->addData(data, size);
    }
    std::string result() { return m_beside ? m_beside->result() : m_here->result(); }

private:
    std::optional<TBackgroundHash> m_beside;
    std::optional<THash> m_here;
};

// The MD5s of the parts the object would have had if it was cut in parts of partSize.
std::vector<std::string> partMd5sOf(TStream& file, std::int64_t size, std::int64_t partSize) {
    std::vector<std::string> md5s;
    std::vector<char> chunk(1 << 20);
    for (const TByteRange& part : cutIntoRanges(size, partSize)) {
        THash md5(THashAlgorithm::Md5);
        for (std::int64_t done = 0; done < part.length;) {
            const auto wanted = static_cast<std::size_t>(
                std::min<std::int64_t>(part.length - done, static_cast<std::int64_t>(chunk.size())));
            const std::size_t got = file.ReadAt(part.offset + done, chunk.data(), wanted);
            if (got == 0)
                return {};
            md5.addData(chunk.data(), got);
            done += static_cast<std::int64_t>(got);
        }
        md5s.push_back(md5.result());
    }
    return md5s;
}

std::string mebibytes(std::int64_t bytes) {
    return std::to_string(bytes / OneMiB) + " MiB";
}

} // namespace

bool TS3Storage::GetFile(const std::string& bucket, const std::string& object, TStream& target) {
    if (TStringList refusal = Unsendable(bucket, object); !refusal.empty()) {
        m_errorLines = std::move(refusal);
        return false;
    }
    const std::string resource = "/" + bucket + "/" + object;

    // Filled in by the first answer.
    std::int64_t size = -1;
    std::string etag;
    TCheck check = TCheck::None;
    std::vector<TByteRange> ranges;
    std::vector<std::string> partMd5s;
    std::vector<std::int64_t> partSizes;
    bool partSizeTold = false;      // by the store, not found from the size
    std::optional<TInOrderMd5> md5; // of the first range, in order

    TParallelRun run(*this, m_connections);
    std::optional<TRangesInFile> rangesInFile;
    std::atomic<std::size_t> nextRange{1};
    std::mutex fileWrites; // see TGatheredWrites

    // The request for what a range still lacks, pinned to the object of the first answer.
    const auto rangeRequest = [&resource, &etag](TRangeSink& sink) {
        return TRequest{
            .verb = "GET",
            .resource = resource,
            .transfer = true,
            .extraHeaders = {"Range: bytes=" + std::to_string(sink.Next()) + "-" + std::to_string(sink.End() - 1),
                             "If-Match: " + etag},
            .sink = &sink};
    };
    const auto objectChanged = [&etag](const TResponse& answer) {
        return TStringList{ErrorResultPrefix + answer.resultText,
                           "The object changed while it was downloaded: its ETag is no longer " + etag +
                               " (412 Precondition Failed). Download it again."};
    };
    const auto rangeName = [](std::size_t index, const TByteRange& range) {
        return "range " + std::to_string(index + 1) + " (bytes " + std::to_string(range.offset) + "-" +
               std::to_string(range.offset + range.length - 1) + ")";
    };

    // The ranges after the first, each on a connection of its own, written at
    // their offsets; the parts of a multipart object are hashed as they arrive.
    const auto fetchRanges = [&](TBodyCount& /*counted*/) {
        TParallelRun::TKeptClient kept(run);
        TGatheredWrites gathered(target, fileWrites);
        for (;;) {
            const std::size_t index = nextRange.fetch_add(1);
            if (index >= ranges.size() || run.Stopped())
                return;
            const TByteRange range = ranges[index];
            std::optional<THash> partHash;
            if (check == TCheck::PartMd5s)
                partHash.emplace(THashAlgorithm::Md5);
            TRangeSink sink(
                range.offset, range.offset + range.length,
                [&gathered, &partHash](std::int64_t offset, const char* data, std::size_t count) {
                    if (partHash)
                        partHash->addData(data, count);
                    gathered.Write(offset, data, count);
                },
                m_transferCount);
            // The bytes of a range land in order, from its start or from where a
            // try before left off, so each write's end is how far it has come.
            gathered.SetWritten([&rangesInFile, index, offset = range.offset](std::int64_t end) {
                rangesInFile->Reached(index, end - offset);
            });
            const std::string what = rangeName(index, range);
            for (int attempt = 1;; ++attempt) {
                TResponse answer;
                try {
                    answer = kept.Exchange(rangeRequest(sink), m_slotCounts[0]);
                } catch (const TRangeWhole&) {
                    // The rest of that answer is still on its way: the connection can't carry another.
                    kept.Drop();
                }
                if (!sink.Whole() || !answer.succeeded)
                    kept.Drop();
                if (sink.Whole()) {
                    gathered.Flush();
                    if (partHash)
                        partMd5s[index] = partHash->result();
                    break;
                }
                if (run.Stopped())
                    return;
                if (answer.code == 412) {
                    run.Fail(objectChanged(answer));
                    return;
                }
                if (sink.OtherRange()) {
                    run.Fail({ErrorResultPrefix + answer.resultText,
                              "The answer to " + what + " holds another range than the one asked for."});
                    return;
                }
                if (!run.Retry(what, attempt, answer))
                    return;
            }
        }
    };

    // The first answer decides how the rest comes: a large object with an ETag
    // to pin it fetches its other ranges at once, beside the first.
    const auto plan = [&](const std::vector<std::string>& headers) -> std::int64_t {
        m_transferPhase.store(static_cast<int>(TTransferState::TPhase::Receiving), std::memory_order_relaxed);
        size = wholeNumber(headerValue(headers, "Content-Length")).value_or(-1);
        etag = headerValue(headers, "ETag");
        m_transferCount.total.store(size, std::memory_order_relaxed);
        const int parts = partCountOfETag(etag);
        if (etagHidesMd5(headers))
            check = TCheck::None;
        else if (!md5OfETag(etag).empty())
            check = TCheck::WholeMd5;
        else if (parts == 1)
            check = TCheck::OnePart;
        else if (parts > 0)
            check = TCheck::PartMd5s;
        // Ranges of PartSize, down to 8 MiB where that leaves too few to keep every
        // connection busy to the end (four rounds of them at least).
        const std::int64_t least = std::min<std::int64_t>(8 * OneMiB, m_partSize);
        const std::int64_t balanced = size > 0 ? (size / (4 * m_connections) + OneMiB - 1) / OneMiB * OneMiB : 0;
        std::int64_t rangeSize = std::clamp(balanced, least, m_partSize);
        if (check == TCheck::PartMd5s && size >= m_multipartThreshold && m_connections > 1) {
            // AWS tells the size of part 1 and the number of parts; a store that
            // ignores partNumber answers without the count, and the size is found below.
            const TResponse head =
                run.Exchange({.verb = "HEAD", .resource = resource, .query = {{"partNumber", "1"}}, .transfer = true},
                             m_slotCounts[0]);
            const std::int64_t first = wholeNumber(headerValue(head.headers, "Content-Length")).value_or(-1);
            if (head.succeeded &&
                wholeNumber(headerValue(head.headers, "x-amz-mp-parts-count")).value_or(-1) == parts && first > 0 &&
                (size + first - 1) / first == parts) {
                partSizes = {first};
                partSizeTold = true;
            }
        }
        if (check == TCheck::PartMd5s && size >= 0) {
            if (partSizes.empty())
                partSizes = likelyPartSizes(size, parts, m_partSize);
            if (partSizes.empty())
                check = TCheck::Unchecked;
            else
                rangeSize = partSizes.front();
        }
        // An answer of unknown length goes as one stream, checked as it always was.
        if (size < 0) {
            if (check == TCheck::WholeMd5 || check == TCheck::OnePart)
                md5.emplace(true);
            else
                check = TCheck::None;
            return std::numeric_limits<std::int64_t>::max();
        }
        const bool parallel =
            m_connections > 1 && size >= m_multipartThreshold && !etag.empty() && size > rangeSize && rangeSize > 0;
        // One stream can't be hashed part by part without knowing the parts:
        // such an object goes unchecked, as it always did.
        if (!parallel && (check == TCheck::PartMd5s || check == TCheck::Unchecked))
            check = TCheck::None;
        ranges = parallel ? cutIntoRanges(size, rangeSize) : std::vector<TByteRange>{{0, size}};
        if (check == TCheck::WholeMd5 || check == TCheck::OnePart || check == TCheck::PartMd5s)
            md5.emplace(ranges.size() == 1);
        partMd5s.assign(ranges.size(), std::string());
        rangesInFile.emplace(ranges.size());
        if (ranges.size() > 1)
            run.Start(fetchRanges);
        return ranges.front().length;
    };

    TRangeSink first(
        0, std::numeric_limits<std::int64_t>::max(),
        [&target, &md5](std::int64_t /*offset*/, const char* data, std::size_t count) {
            // Hashed first: the hash then has these bytes while the write waits for the disk.
            if (md5)
                md5->addData(data, count);
            target.Write(data, count);
        },
        m_transferCount);
    first.SetPlan(plan);
    first.SetReserve(&target);
    TResponse answer;
    try {
        answer = Send({.verb = "GET", .resource = resource, .transfer = true, .sink = &first}, bucket, object);
    } catch (const TRangeWhole&) {
    }
    // A body of unknown length that ended as its framing says is whole.
    if (size < 0 && answer.succeeded)
        first.EndHere();
    // Without an answer that is being taken, or with an answer that refuses, it
    // ends as it always did.
    if (!first.Accepted()) {
        run.Fail({});
        run.Finish();
        return false;
    }
    // The first range again from where it broke, pinned to the same object.
    const bool resumable = size >= 0 && !etag.empty();
    for (int attempt = 1; !first.Whole(); ++attempt) {
        if (!resumable || first.Next() == 0 || run.Stopped()) {
            if (!run.Stopped())
                run.Fail({});
            run.Finish();
            if (m_errorLines.empty() || CancelRequested())
                m_errorLines = {ErrorResultPrefix + answer.resultText,
                                incompleteBodyLine(CancelRequested(), m_transferCount.done.load(), size)};
            return false;
        }
        const std::string what = rangeName(0, {0, first.End()});
        if (!run.Retry(what, attempt, answer))
            break;
        try {
            answer = run.Exchange(rangeRequest(first), m_slotCounts[0]);
        } catch (const TRangeWhole&) {
        }
        if (answer.code == 412) {
            run.Fail(objectChanged(answer));
            break;
        }
    }
    if (first.Whole() && check == TCheck::PartMd5s)
        partMd5s[0] = md5->result();

    // The other ranges are hashed in order as they come in, read back from the file.
    if (first.Whole() && (check == TCheck::WholeMd5 || check == TCheck::OnePart)) {
        std::vector<char> chunk(1 << 20);
        for (std::size_t index = 1; index < ranges.size(); ++index) {
            const TByteRange range = ranges[index];
            for (std::int64_t hashed = 0; hashed < range.length;) {
                const std::int64_t inFile = rangesInFile->WaitBeyond(index, hashed, [&run] { return run.Stopped(); });
                if (inFile < 0)
                    break;
                while (hashed < inFile) {
                    const auto wanted = static_cast<std::size_t>(
                        std::min<std::int64_t>(inFile - hashed, static_cast<std::int64_t>(chunk.size())));
                    const std::size_t got = target.ReadAt(range.offset + hashed, chunk.data(), wanted);
                    if (got == 0)
                        throw std::runtime_error("The downloaded file ended before byte " +
                                                 std::to_string(range.offset + hashed));
                    md5->addData(chunk.data(), got);
                    hashed += static_cast<std::int64_t>(got);
                }
            }
            if (run.Stopped())
                break;
        }
    }
    run.Finish();

    if (CancelRequested()) {
        m_errorLines = {ErrorResultPrefix + answer.resultText,
                        incompleteBodyLine(true, m_transferCount.done.load(), size)};
        return false;
    }
    if (TStringList failure = run.Failure(); !failure.empty()) {
        m_errorLines = std::move(failure);
        return false;
    }
    if (!first.Whole()) {
        m_errorLines = {ErrorResultPrefix + answer.resultText,
                        incompleteBodyLine(false, m_transferCount.done.load(), size)};
        return false;
    }
    const std::string received = size >= 0 ? std::to_string(size) : std::to_string(m_transferCount.done.load());
    switch (check) {
    case TCheck::None:
        break;
    case TCheck::OnePart: {
        const std::string whole = multipartETag({md5->result()});
        if (whole != plainETag(etag)) {
            m_errorLines = {ErrorResultPrefix + answer.resultText,
                            "The download does not match the object: the MD5 of its one part gives " + whole +
                                ", the object's ETag is " + plainETag(etag)};
            return false;
        }
        break;
    }
    case TCheck::WholeMd5: {
        const std::string hex = lowerHex(md5->result());
        if (hex != md5OfETag(etag)) {
            m_errorLines = {ErrorResultPrefix + answer.resultText,
                            DownloadMismatchLine + hex + ", the object's ETag is " + md5OfETag(etag)};
            return false;
        }
        break;
    }
    case TCheck::PartMd5s: {
        bool matched = multipartETag(partMd5s) == plainETag(etag);
        // Each further size tried reads the whole file once more: a few at most.
        constexpr std::size_t SizesTried = 3;
        for (std::size_t index = 1; !matched && index < std::min(SizesTried, partSizes.size()); ++index)
            matched = multipartETag(partMd5sOf(target, size, partSizes[index])) == plainETag(etag);
        if (!matched && partSizeTold) {
            m_errorLines = {ErrorResultPrefix + answer.resultText,
                            "The download does not match the object: the MD5 of its " +
                                std::to_string(partMd5s.size()) + " parts of " + std::to_string(partSizes.front()) +
                                " bytes" + " is " + multipartETag(partMd5s) + ", the object's ETag is " +
                                plainETag(etag)};
            return false;
        }
        if (!matched) {
            std::string tried;
            for (std::size_t index = 0; index < std::min(SizesTried, partSizes.size()); ++index)
                tried += (tried.empty() ? "" : ", ") + mebibytes(partSizes[index]);
            m_transferNotes.push_back("The download was not checked: the object's ETag " + etag + " names " +
                                      std::to_string(partCountOfETag(etag)) + " parts, and parts of " + tried +
                                      " do not give it, so the size its parts "
                                      "were uploaded in is not known.");
        }
        break;
    }
    case TCheck::Unchecked:
        m_transferNotes.push_back("The download was not checked: the object's ETag " + etag + " names " +
                                  std::to_string(partCountOfETag(etag)) +
                                  " parts, and no part size in whole MiB "
                                  "cuts its " +
                                  received + " bytes into that many.");
        break;
    }
    m_errorLines.clear();
    return true;
}
