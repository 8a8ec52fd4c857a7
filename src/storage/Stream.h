#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

// Byte streams handed between the window, the transfer thread and the storage client.
// Failures (a file that cannot be read or written) are thrown as std::system_error.
class TStream {
public:
    virtual ~TStream() = default;
    virtual std::int64_t Size() const = 0;
    virtual std::int64_t Position() const = 0;
    virtual void Seek(std::int64_t position) = 0;
    // Reads up to count bytes at the current position; returns how many were read (0 at the end).
    virtual std::size_t Read(char* buffer, std::size_t count) = 0;
    // Writes all bytes at the current position, growing the stream as needed.
    virtual void Write(const char* buffer, std::size_t count) = 0;
    // Reads up to count bytes at offset without moving the position; 0 at or past
    // the end. Files and memory streams may be read this way from several
    // threads at once while nothing writes them; this fallback (Seek, then Read)
    // may not.
    virtual std::size_t ReadAt(std::int64_t offset, char* buffer, std::size_t count);
    // Writes all count bytes at offset without moving the position, growing the stream as needed.
    // Files may be written this way from several threads at once, for ranges that do not overlap,
    // and beside Write at the position, for ranges Write does not reach; this fallback (Seek,
    // Write, Seek back) may not.
    virtual void WriteAt(std::int64_t offset, const char* buffer, std::size_t count);
    // Told that count bytes are about to be written at the current position: a
    // stream may make room for them at once. Only a hint; the size is unchanged.
    virtual void Reserve(std::int64_t /*count*/) {}

    // Whole-stream helpers built on the primitives above.
    std::string ReadAll(); // from the start to the end; leaves the position at the end
    void Write(const std::string& bytes) { Write(bytes.data(), bytes.size()); }
};

class TMemoryStream final : public TStream {
public:
    std::int64_t Size() const override { return static_cast<std::int64_t>(m_data.size()); }
    std::int64_t Position() const override { return static_cast<std::int64_t>(m_position); }
    void Seek(std::int64_t position) override;
    std::size_t Read(char* buffer, std::size_t count) override;
    std::size_t ReadAt(std::int64_t offset, char* buffer, std::size_t count) override;
    using TStream::Write;
    void Write(const char* buffer, std::size_t count) override;
    // One thread at a time, as every other call here; a gap before offset reads as zeros.
    void WriteAt(std::int64_t offset, const char* buffer, std::size_t count) override;

    const std::string& Bytes() const { return m_data; }
    // Replaces the whole content and moves to the start.
    void Assign(std::string bytes);
    void Clear() { Assign({}); }

private:
    std::string m_data;
    std::size_t m_position = 0;
};

class TRangeWriteBack;
class TWriteBehind;
class TWriteQueue;

// A file held open with an exclusive advisory lock (flock), so that no other
// holder of such a lock can use the file while the stream exists.
class TFileStream final : public TStream {
public:
    enum class Mode {
        OpenRead,  // an existing regular file, read only; anything else is refused before it can block
        CreateNew, // a new file that must not exist yet, read and write
    };
    TFileStream(const std::string& path, Mode mode);
    // A new file without a name in folder (O_TMPFILE), read and write, held with the
    // lock; shownAs names it in error texts. Null where the file system cannot make
    // one (or cannot give it a name later); other failures throw.
    static std::unique_ptr<TFileStream> CreateUnnamed(const std::string& folder, const std::string& shownAs);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    std::int64_t Size() const override;
    std::int64_t Position() const override { return m_position; }
    void Seek(std::int64_t position) override;
    std::size_t Read(char* buffer, std::size_t count) override;
    // Safe beside Write and WriteAt on other threads: it sees every byte of a Write
    // or WriteAt that has returned, waiting only for queued bytes in its range.
    std::size_t ReadAt(std::int64_t offset, char* buffer, std::size_t count) override;
    using TStream::Write;
    // Write, Seek, Read, Reserve and Sync belong to one thread, the in-order writer;
    // Size and ReadAt may be called from any.
    void Write(const char* buffer, std::size_t count) override;
    // Straight into the file (pwrite), beside the in-order writer's queue, which it
    // never waits for; each range's write-back is started as it grows. Throws
    // std::system_error ("Cannot write \"path\": No space left on device").
    void WriteAt(std::int64_t offset, const char* buffer, std::size_t count) override;
    // Takes the disk space at once, so the file lies in one piece and the writes
    // do not allocate as they go; a file system that can't do so skips it.
    void Reserve(std::int64_t count) override;

    const std::string& Path() const { return m_path; }
    // Gives a file made by CreateUnnamed the name path; fails with EEXIST when that
    // name is taken. Throws std::system_error.
    void LinkAs(const std::string& path);
    // Flushes written data to the disk; throws on failure. Writes start the disk's
    // write-back every few MiB on their own, so this waits for little more than
    // the last few.
    void Sync();
    // For a file about to be removed: drops the bytes queued for it but not yet in
    // it and ends the stream's threads without flushing anything, so that giving
    // the file up does not wait for the disk. Every write (and Sync) throws from
    // then on; reads see what reached the file. Not beside Write or Sync on
    // another thread; WriteAt calls still in flight end either way.
    void Discard();

private:
    // Takes over fd and locks it.
    TFileStream(int fd, std::string path);
    void lockExclusive();
    // Notes bytes [begin, end) as written and starts their write-back once
    // enough have gathered.
    void startWriteBack(std::int64_t begin, std::int64_t end);
    // From here on, bytes written in order are copied to the file by a thread.
    void startQueue();
    // Waits until every queued byte in [begin, end) is in the file; throws a failure to write them.
    void drainWrites(std::int64_t begin, std::int64_t end) const;
    void drainWrites() const;
    // Only the in-order writer changes m_writeQueue, and it does so under this
    // lock held exclusively; other threads drain the queue under it held shared.
    void replaceQueue(std::unique_ptr<TWriteQueue> queue);
    [[noreturn]] void throwDiscarded() const;
    // Ends the write-back thread, keeping the error of a write-back it saw fail.
    void dropWriteBehind();

    std::string m_path;
    int m_fd = -1;
    std::int64_t m_position = 0;
    // Written bytes whose write-back has not started yet; begin -1 when none.
    std::int64_t m_unstartedBegin = -1;
    std::int64_t m_unstartedEnd = 0;
    // Whether every write so far began where the one before ended, and where that was.
    bool m_inOrder = true;
    std::int64_t m_inOrderEnd = 0;
    // Hands a file written in order to the disk while it grows; none for a small
    // file or one written out of order.
    std::unique_ptr<TWriteBehind> m_writeBehind;
    // A failed write-back the thread saw: the final flush reports it, since the
    // system tells it only once.
    int m_writeBackError = 0;
    // The write-back of the ranges WriteAt writes, and the errors it saw.
    std::unique_ptr<TRangeWriteBack> m_rangeWriteBack;
    std::atomic<bool> m_discarded{false};
    mutable std::shared_mutex m_queueMutex;
    // Bytes written in order but not yet in the file, with the thread that puts
    // them there; declared after m_writeBehind, so it ends first.
    std::unique_ptr<TWriteQueue> m_writeQueue;
};
