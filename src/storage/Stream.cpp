#include "storage/Stream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Written bytes are handed to the disk in steps of this size while a file grows,
// so that the flush at its end has little left to wait for.
constexpr std::int64_t WriteBackStep = 4 << 20;
// How far behind the written end the bytes are waited for on their way to the disk.
// Short, so that the pages dropped behind it soon serve the bytes ahead: fresh
// pages are dear where a virtual machine's host has taken them back, and with a
// longer reach a file of tens of MiB would take nothing but fresh ones.
constexpr std::int64_t WriteBehind = 16 << 20;
// How far the written end may run ahead of the bytes known to be on the disk.
constexpr std::int64_t MaxUnsettled = WriteBehind + 4 * WriteBackStep;

// Whether a write-back call's error says the bytes did not reach the disk,
// rather than that the call is not to be had here (a sandbox may refuse it):
// the final flush still stands then.
bool isWriteBackFailure(int error) {
    return error != 0 && error != ENOSYS && error != EPERM && error != EINVAL && error != EOPNOTSUPP && error != ESPIPE;
}

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A refusal whose text is the whole sentence, without an errno text after it.
class TFileKindError final : public std::system_error {
public:
    TFileKindError(int code, std::string message)
        : std::system_error(code, std::generic_category()), m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// Only a regular file has an end that comes for sure and an open that never
// waits: a named pipe blocks the open until a writer comes, a device such as
// /dev/zero never ends, and a folder has no bytes to send.
void requireRegularFile(const struct stat& st, const std::string& path) {
    if (S_ISREG(st.st_mode))
        return;
    const char* kind = "a special file";
    if (S_ISDIR(st.st_mode))
        kind = "a folder";
    else if (S_ISFIFO(st.st_mode))
        kind = "a named pipe";
    else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        kind = "a device";
    else if (S_ISSOCK(st.st_mode))
        kind = "a socket";
    throw TFileKindError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                         "Cannot open file \"" + path + "\": it is " + kind + ", not a regular file");
}

} // namespace

// A file written front to back, handed to the disk by a thread of its own while it
// grows. Once the written end is far enough ahead, the bytes that far behind it
// have had time to reach the disk: waiting for them keeps the file's unwritten
// data within a few steps whatever its size, so the final flush finds little left,
// and dropping them from the page cache keeps the memory the file takes just as
// small: the same few pages are used again, where a file as large as the memory
// would push out everything else, and fresh pages are dear (a virtual machine's
// host may have taken them back). The thread does the waiting, the starting of
// the write-back and the dropping, so the writer only copies; the writer waits
// only when the disk falls behind.
class TWriteBehind {
public:
    explicit TWriteBehind(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
    ~TWriteBehind() { stop(); }
    TWriteBehind(const TWriteBehind&) = delete;
    TWriteBehind& operator=(const TWriteBehind&) = delete;

    // Bytes [0, end) are written; returns once few enough of them are still to reach the disk.
    void written(std::int64_t end) {
        std::unique_lock lock(m_mutex);
        m_writtenEnd = end;
        m_wake.notify_one();
        m_settled.wait(lock, [this] { return m_stopped || m_writtenEnd - m_settledEnd <= MaxUnsettled; });
    }

    // Ends the thread; what it has not handed on is left to the final flush.
    // Returns the error of the first write-back that failed, 0 for none.
    int stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            m_wake.notify_one();
            m_settled.notify_all();
        }
        if (m_thread.joinable())
            m_thread.join();
        return m_error;
    }

private:
    void run() {
        std::int64_t started = 0;
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stopped || m_writtenEnd - started >= WriteBackStep; });
            if (m_stopped)
                return;
            const std::int64_t end = m_writtenEnd;
            const std::int64_t settled = m_settledEnd;
            lock.unlock();
            std::int64_t nowSettled = settled;
#ifdef __linux__
            // A wait reports a failed write-back once, and the final flush then no
            // longer does: the error has to be kept here.
            int error = 0;
            if (::sync_file_range(m_fd, started, end - started, SYNC_FILE_RANGE_WRITE) != 0)
                error = errno;
            if (end - settled > WriteBehind) {
                nowSettled = end - WriteBehind;
                if (::sync_file_range(m_fd, settled, nowSettled - settled,
                                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                          SYNC_FILE_RANGE_WAIT_AFTER) != 0 &&
                    error == 0)
                    error = errno;
                ::posix_fadvise(m_fd, settled, nowSettled - settled, POSIX_FADV_DONTNEED);
            }
            if (m_error == 0 && isWriteBackFailure(error))
                m_error = error;
#else
            nowSettled = end;
#endif
            started = end;
            lock.lock();
            m_settledEnd = nowSettled;
            m_settled.notify_all();
        }
    }

    const int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_wake;    // to the thread: more was written, or stop
    std::condition_variable m_settled; // to the writer: more is on the disk, or stopped
    std::int64_t m_writtenEnd = 0;
    std::int64_t m_settledEnd = 0;
    bool m_stopped = false;
    int m_error = 0;      // the thread's until it is joined
    std::thread m_thread; // last: starts once the rest is set up
};

// Bytes of a file written front to back, copied to the file by a thread of its
// own: the writer only copies them into memory and goes on (to the network's
// next bytes, say) while the thread waits for the file system. One block is
// filled while the other is written, and the thread takes the next as soon as it
// is done with one; a writer that fills its block before then waits. A failed
// write is kept and thrown to the writer at its next write or drain, so no
// failure goes unseen and nothing after it is taken.
class TWriteQueue {
public:
    // behind is told, on the thread, the end of the bytes written so far; the
    // first bytes queued go to offset from.
    TWriteQueue(int fd, std::string path, TWriteBehind& behind, std::int64_t from)
        : m_fd(fd), m_path(std::move(path)), m_behind(behind), m_filling(block()), m_writing(block()),
          m_queuedEnd(from), m_doneEnd(from), m_thread([this] { run(); }) {}
    // Whatever was queued still goes to the file, unless dropped; a failure can no longer be told.
    ~TWriteQueue() {
        try {
            drain();
        } catch (const std::exception&) {
        }
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            m_work.notify_one();
        }
        m_thread.join();
    }
    TWriteQueue(const TWriteQueue&) = delete;
    TWriteQueue& operator=(const TWriteQueue&) = delete;

    // Queues count bytes for offset at, which is where the bytes queued before end.
    void write(std::int64_t at, const char* data, std::size_t count) {
        std::unique_lock lock(m_mutex);
        while (count > 0) {
            m_written.wait(lock, [this] { return m_failure || m_dropped || m_filling.size() < BlockSize || !m_busy; });
            throwFailure();
            if (m_dropped)
                return;
            if (m_filling.size() == BlockSize)
                handOver();
            if (m_filling.empty())
                m_fillingAt = at;
            const std::size_t take = std::min(count, BlockSize - m_filling.size());
            m_filling.insert(m_filling.end(), data, data + take);
            data += take;
            count -= take;
            at += static_cast<std::int64_t>(take);
            m_queuedEnd = at;
        }
        throwFailure();
        // An idle thread starts at once; a busy one takes the block when it is done.
        if (!m_busy && !m_filling.empty())
            handOver();
    }

    // Returns once every byte queued so far for [begin, end) is in the file, and at
    // once when they were dropped; throws the failure that stopped it. Waits for
    // no byte queued after the call, so a reader beside a busy writer gets its turn.
    void drain(std::int64_t begin = 0, std::int64_t end = std::numeric_limits<std::int64_t>::max()) {
        std::unique_lock lock(m_mutex);
        throwFailure();
        const std::int64_t until = std::min(end, m_queuedEnd);
        if (m_dropped || begin >= until || until <= m_doneEnd)
            return;
        if (!m_busy && !m_filling.empty())
            handOver();
        m_written.wait(lock, [&] { return m_failure || m_dropped || m_doneEnd >= until; });
        throwFailure();
    }

    // Forgets every byte not yet in the file and ends the thread without writing
    // more than the block it may be writing right now.
    void drop() {
        std::lock_guard lock(m_mutex);
        m_dropped = true;
        m_filling.clear();
        m_stopped = true;
        m_work.notify_one();
        m_written.notify_all();
    }

private:
    // Small enough that a block is still in the processor's cache when the thread
    // copies it on into the page cache, and that little fresh memory is taken.
    static constexpr std::size_t BlockSize = 1 << 20;

    // Taken before the thread starts, so that a lack of memory fails the
    // constructor and nothing else.
    static std::vector<char> block() {
        std::vector<char> bytes;
        bytes.reserve(BlockSize);
        return bytes;
    }

    void throwFailure() {
        if (m_failure) {
            m_filling.clear();
            std::rethrow_exception(m_failure);
        }
    }

    // With the lock held, by the writer while the thread is idle or by the thread
    // itself when it has finished a block.
    void handOver() {
        std::swap(m_filling, m_writing);
        m_filling.clear();
        m_writingAt = m_fillingAt;
        m_busy = true;
        m_work.notify_one();
    }

    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_work.wait(lock, [this] { return m_busy || m_stopped; });
            if (!m_busy || m_dropped) {
                m_busy = false;
                m_written.notify_all();
                return;
            }
            lock.unlock();
            std::exception_ptr failure;
            try {
                failure = writeBlock();
            } catch (...) {
                // Even the failure's text could not be had: the writer gets that instead.
                failure = std::current_exception();
            }
            lock.lock();
            if (!failure)
                m_doneEnd = m_writingAt + static_cast<std::int64_t>(m_writing.size());
            if (m_dropped)
                m_filling.clear();
            if (failure) {
                m_failure = failure;
                m_busy = false;
            } else if (!m_filling.empty()) {
                // Whatever the writer has gathered meanwhile goes next, without waiting
                // for the writer to come back for it.
                handOver();
            } else {
                m_busy = false;
            }
            m_written.notify_all();
        }
    }

    // The thread's block into the file, without the lock; the failure, if any.
    std::exception_ptr writeBlock() {
        const char* data = m_writing.data();
        std::size_t left = m_writing.size();
        std::int64_t at = m_writingAt;
        while (left > 0) {
            const ssize_t put = ::pwrite(m_fd, data, left, at);
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                const int error = errno;
                return std::make_exception_ptr(
                    std::system_error(error, std::generic_category(), "Cannot write \"" + m_path + "\""));
            }
            data += put;
            left -= static_cast<std::size_t>(put);
            at += put;
        }
        m_behind.written(at);
        return nullptr;
    }

    const int m_fd;
    const std::string m_path;
    TWriteBehind& m_behind;
    std::mutex m_mutex;
    std::condition_variable m_work;    // to the thread: a block to write, or stop
    std::condition_variable m_written; // to the writer: the thread is idle again
    std::vector<char> m_filling;       // the writer's
    std::int64_t m_fillingAt = 0;
    std::vector<char> m_writing; // the thread's while busy
    std::int64_t m_writingAt = 0;
    // Where the bytes queued so far end, and where those already in the file do.
    std::int64_t m_queuedEnd;
    std::int64_t m_doneEnd;
    bool m_busy = false;
    bool m_stopped = false;
    bool m_dropped = false;
    std::exception_ptr m_failure;
    std::thread m_thread; // last: starts once the rest is set up
};

// Starts the disk's write-back of the bytes WriteAt writes. A caller fills a range
// front to back, piece by piece, so a piece that begins where an earlier one
// ended continues that run, and a run is handed to the disk whenever a step has
// gathered since its last start; the final flush waits for the rest. A few runs
// are followed at a time, enough for each of a handful of writers.
class TRangeWriteBack {
public:
    // Bytes [begin, end) of fd are written.
    void written(int fd, std::int64_t begin, std::int64_t end) {
        Span start;
        Span evicted;
        {
            std::lock_guard lock(m_mutex);
            Run* run = nullptr;
            for (Run& candidate : m_runs)
                if (candidate.used && candidate.end == begin) {
                    run = &candidate;
                    break;
                }
            if (run != nullptr) {
                run->end = end;
            } else {
                run = &m_runs[m_next];
                m_next = (m_next + 1) % m_runs.size();
                if (run->used)
                    evicted = {run->unstarted, run->end};
                *run = {true, begin, end};
            }
            if (run->end - run->unstarted >= WriteBackStep) {
                start = {run->unstarted, run->end};
                run->unstarted = run->end;
            }
        }
        startWriteBack(fd, start);
        startWriteBack(fd, evicted);
    }

    // The error of the first write-back that could not be started, 0 for none.
    int error() const { return m_error.load(); }

private:
    struct Span {
        std::int64_t begin = 0;
        std::int64_t end = 0;
    };
    struct Run {
        bool used = false;
        std::int64_t unstarted = 0; // where the bytes whose write-back has not started begin
        std::int64_t end = 0;
    };

    void startWriteBack([[maybe_unused]] int fd, Span span) {
        if (span.begin >= span.end)
            return;
#ifdef __linux__
        // A failure is kept for the final flush, as the write-behind thread keeps its own.
        if (::sync_file_range(fd, span.begin, span.end - span.begin, SYNC_FILE_RANGE_WRITE) != 0) {
            const int error = errno;
            int none = 0;
            if (isWriteBackFailure(error))
                m_error.compare_exchange_strong(none, error);
        }
#endif
    }

    std::mutex m_mutex;
    std::array<Run, 32> m_runs{};
    std::size_t m_next = 0; // the run replaced when a new one begins
    std::atomic<int> m_error{0};
};

std::string TStream::ReadAll() {
    std::string bytes;
    Seek(0);
    const auto size = Size();
    if (size > 0)
        bytes.reserve(static_cast<std::size_t>(size));
    char buffer[65536];
    for (;;) {
        const std::size_t got = Read(buffer, sizeof buffer);
        if (got == 0)
            break;
        bytes.append(buffer, got);
    }
    return bytes;
}

std::size_t TStream::ReadAt(std::int64_t offset, char* buffer, std::size_t count) {
    const std::int64_t kept = Position();
    Seek(offset);
    const std::size_t got = Position() == offset ? Read(buffer, count) : 0;
    Seek(kept);
    return got;
}

void TStream::WriteAt(std::int64_t offset, const char* buffer, std::size_t count) {
    if (offset < 0)
        throw std::system_error(EINVAL, std::generic_category(), "Cannot write at offset " + std::to_string(offset));
    // As a file does: nothing written, nothing grown.
    if (count == 0)
        return;
    const std::int64_t kept = Position();
    const std::int64_t size = Size();
    if (offset > size) {
        // Seek stops at the end: the gap up to offset is written as zeros first.
        Seek(size);
        const std::string zeros(static_cast<std::size_t>(std::min<std::int64_t>(offset - size, 1 << 16)), '\0');
        for (std::int64_t left = offset - size; left > 0;) {
            const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(left, std::ssize(zeros)));
            Write(zeros.data(), piece);
            left -= static_cast<std::int64_t>(piece);
        }
    } else {
        Seek(offset);
    }
    Write(buffer, count);
    Seek(kept);
}

void TMemoryStream::Seek(std::int64_t position) {
    m_position = static_cast<std::size_t>(std::clamp<std::int64_t>(position, 0, Size()));
}

std::size_t TMemoryStream::Read(char* buffer, std::size_t count) {
    const std::size_t n = std::min(count, m_data.size() - m_position);
    std::memcpy(buffer, m_data.data() + m_position, n);
    m_position += n;
    return n;
}

std::size_t TMemoryStream::ReadAt(std::int64_t offset, char* buffer, std::size_t count) {
    if (offset < 0 || static_cast<std::uint64_t>(offset) >= m_data.size())
        return 0;
    const auto at = static_cast<std::size_t>(offset);
    const std::size_t n = std::min(count, m_data.size() - at);
    std::memcpy(buffer, m_data.data() + at, n);
    return n;
}

void TMemoryStream::Write(const char* buffer, std::size_t count) {
    if (m_position + count > m_data.size())
        m_data.resize(m_position + count);
    std::memcpy(m_data.data() + m_position, buffer, count);
    m_position += count;
}

void TMemoryStream::WriteAt(std::int64_t offset, const char* buffer, std::size_t count) {
    if (offset < 0)
        throw std::system_error(EINVAL, std::generic_category(), "Cannot write at offset " + std::to_string(offset));
    if (static_cast<std::uint64_t>(offset) > m_data.max_size() ||
        count > m_data.max_size() - static_cast<std::size_t>(offset))
        throw std::system_error(EFBIG, std::generic_category(), "Cannot write at offset " + std::to_string(offset));
    if (count == 0)
        return;
    const auto at = static_cast<std::size_t>(offset);
    if (at + count > m_data.size())
        m_data.resize(at + count);
    std::memcpy(m_data.data() + at, buffer, count);
}

void TMemoryStream::Assign(std::string bytes) {
    m_data = std::move(bytes);
    m_position = 0;
}

TFileStream::TFileStream(const std::string& path, Mode mode)
    : m_path(path), m_rangeWriteBack(std::make_unique<TRangeWriteBack>()) {
    const bool reading = mode == Mode::OpenRead;
    if (reading) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            throwErrno("Cannot open file \"" + path + "\"");
        requireRegularFile(st, path);
    }
    // The path may have been replaced by a pipe since the check: a nonblocking
    // open returns at once whatever it finds, and fstat says what it was.
    const int flags = reading ? (O_RDONLY | O_NONBLOCK) : (O_RDWR | O_CREAT | O_EXCL);
    m_fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (m_fd < 0)
        throwErrno("Cannot open file \"" + path + "\"");
    if (reading) {
        struct stat st {};
        try {
            if (::fstat(m_fd, &st) != 0)
                throwErrno("Cannot open file \"" + path + "\"");
            requireRegularFile(st, path);
            if (::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK) != 0)
                throwErrno("Cannot open file \"" + path + "\"");
        } catch (...) {
            ::close(m_fd);
            m_fd = -1;
            throw;
        }
    }
    lockExclusive();
    // Read front to back: the kernel may read far ahead. Only a hint.
    if (mode == Mode::OpenRead)
        ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

TFileStream::TFileStream(int fd, std::string path) : m_path(std::move(path)), m_fd(fd) {
    try {
        m_rangeWriteBack = std::make_unique<TRangeWriteBack>();
    } catch (...) {
        ::close(m_fd);
        throw;
    }
    lockExclusive();
}

void TFileStream::lockExclusive() {
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(m_fd);
        m_fd = -1;
        if (err == EWOULDBLOCK)
            throw std::system_error(err, std::generic_category(),
                                    "Cannot open file \"" + m_path + "\": it is in use by another program");
        throw std::system_error(err, std::generic_category(), "Cannot lock file \"" + m_path + "\"");
    }
}

std::unique_ptr<TFileStream> TFileStream::CreateUnnamed(const std::string& folder, const std::string& shownAs) {
#ifdef O_TMPFILE
    // Without /proc the file could never be given a name, so it is not made at all.
    if (::access("/proc/self/fd", X_OK) != 0)
        return nullptr;
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    // Any refusal, whether the file system cannot (EOPNOTSUPP, an old kernel's EISDIR)
    // or the folder is missing or read-only, leaves the choice to a named file,
    // whose own attempt reports what is wrong with the folder.
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<TFileStream>(new TFileStream(fd, shownAs));
#else
    (void)folder;
    (void)shownAs;
    return nullptr;
#endif
}

void TFileStream::LinkAs(const std::string& path) {
    // Through /proc, as any user may; linking the descriptor itself (AT_EMPTY_PATH)
    // wants a privilege on many kernels.
    const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
        throwErrno("Cannot name \"" + path + "\"");
}

TFileStream::~TFileStream() {
    m_writeQueue.reset();
    m_writeBehind.reset();
    if (m_fd >= 0)
        ::close(m_fd); // closing also drops the lock
}

std::int64_t TFileStream::Size() const {
    drainWrites();
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        throwErrno("Cannot read the size of \"" + m_path + "\"");
    return st.st_size;
}

void TFileStream::Seek(std::int64_t position) {
    m_position = std::clamp<std::int64_t>(position, 0, Size());
}

std::size_t TFileStream::Read(char* buffer, std::size_t count) {
    const std::size_t got = ReadAt(m_position, buffer, count);
    m_position += static_cast<std::int64_t>(got);
    return got;
}

std::size_t TFileStream::ReadAt(std::int64_t offset, char* buffer, std::size_t count) {
    if (offset < 0)
        return 0;
    drainWrites(offset, count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - offset)
                            ? std::numeric_limits<std::int64_t>::max()
                            : offset + static_cast<std::int64_t>(count));
    for (;;) {
        const ssize_t got = ::pread(m_fd, buffer, count, offset);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("Cannot read \"" + m_path + "\"");
        }
        return static_cast<std::size_t>(got);
    }
}

void TFileStream::Write(const char* buffer, std::size_t count) {
    if (m_discarded.load())
        throwDiscarded();
    const std::int64_t start = m_position;
    if (m_writeQueue && m_inOrder && start == m_inOrderEnd) {
        m_writeQueue->write(start, buffer, count);
        m_position += static_cast<std::int64_t>(count);
        m_inOrderEnd = m_position;
        return;
    }
    // Out of order: what is queued goes first, then the stream writes for itself.
    if (m_writeQueue) {
        m_writeQueue->drain();
        replaceQueue(nullptr);
    }
    while (count > 0) {
        const ssize_t put = ::pwrite(m_fd, buffer, count, m_position);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("Cannot write \"" + m_path + "\"");
        }
        m_position += put;
        buffer += put;
        count -= static_cast<std::size_t>(put);
    }
    m_inOrder = m_inOrder && start == m_inOrderEnd;
    m_inOrderEnd = m_position;
    if (m_inOrder && m_position >= WriteBackStep) {
        if (!m_writeBehind) {
            try {
                m_writeBehind = std::make_unique<TWriteBehind>(m_fd);
            } catch (const std::exception&) {
                // No thread (or memory) to be had: the write-back is started from here instead.
                m_inOrder = false;
            }
        }
        if (m_writeBehind) {
            m_writeBehind->written(m_position);
            startQueue();
            return;
        }
    }
    // Written out of order (or too little to bother): the stream drops its thread.
    dropWriteBehind();
    startWriteBack(start, m_position);
}

void TFileStream::WriteAt(std::int64_t offset, const char* buffer, std::size_t count) {
    if (m_discarded.load())
        throwDiscarded();
    if (offset < 0 || count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - offset))
        throw std::system_error(offset < 0 ? EINVAL : EFBIG, std::generic_category(),
                                "Cannot write \"" + m_path + "\"");
    std::int64_t at = offset;
    while (count > 0) {
        const ssize_t put = ::pwrite(m_fd, buffer, count, at);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("Cannot write \"" + m_path + "\"");
        }
        at += put;
        buffer += put;
        count -= static_cast<std::size_t>(put);
    }
    m_rangeWriteBack->written(m_fd, offset, at);
}

void TFileStream::replaceQueue(std::unique_ptr<TWriteQueue> queue) {
    {
        std::unique_lock lock(m_queueMutex);
        std::swap(m_writeQueue, queue);
    }
    // The queue given up ends here, outside the lock: its end waits for its thread.
}

void TFileStream::throwDiscarded() const {
    throw std::system_error(ECANCELED, std::generic_category(), "Cannot write \"" + m_path + "\"");
}

void TFileStream::startQueue() {
    try {
        replaceQueue(std::make_unique<TWriteQueue>(m_fd, m_path, *m_writeBehind, m_position));
    } catch (const std::exception&) {
        // No thread or memory to be had: the bytes just written are in the file, and
        // the stream goes on writing for itself.
    }
}

void TFileStream::drainWrites(std::int64_t begin, std::int64_t end) const {
    std::shared_lock lock(m_queueMutex);
    if (m_writeQueue)
        m_writeQueue->drain(begin, end);
}

void TFileStream::drainWrites() const {
    drainWrites(0, std::numeric_limits<std::int64_t>::max());
}

void TFileStream::startWriteBack(std::int64_t begin, std::int64_t end) {
    if (begin >= end)
        return;
    if (m_unstartedBegin < 0) {
        m_unstartedBegin = begin;
        m_unstartedEnd = end;
    } else {
        m_unstartedBegin = std::min(m_unstartedBegin, begin);
        m_unstartedEnd = std::max(m_unstartedEnd, end);
    }
    if (m_unstartedEnd - m_unstartedBegin < WriteBackStep)
        return;
#ifdef __linux__
    // Starts the writing without waiting for it; errors show in the final flush.
    ::sync_file_range(m_fd, m_unstartedBegin, m_unstartedEnd - m_unstartedBegin, SYNC_FILE_RANGE_WRITE);
#endif
    m_unstartedBegin = -1;
}

void TFileStream::Reserve(std::int64_t count) {
#ifdef __linux__
    // Not posix_fallocate: where the file system can't reserve, the C library
    // would write zeros over the whole length first. The size stays as it is, so
    // a download cut short leaves no bytes it never received.
    if (count > 0)
        ::fallocate(m_fd, FALLOC_FL_KEEP_SIZE, m_position, count);
#else
    (void)count;
#endif
}

void TFileStream::Sync() {
    if (m_discarded.load())
        throwDiscarded();
    drainWrites();
    replaceQueue(nullptr);
    dropWriteBehind();
    int error = ::fsync(m_fd) != 0 ? errno : m_writeBackError;
    if (error == 0)
        error = m_rangeWriteBack->error();
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "Cannot write \"" + m_path + "\" to the disk");
}

void TFileStream::Discard() {
    m_discarded = true;
    // The queue first, so that its thread takes nothing more; then the write-behind
    // thread, which lets a queue thread waiting on it go.
    if (m_writeQueue)
        m_writeQueue->drop();
    if (m_writeBehind)
        m_writeBehind->stop();
    replaceQueue(nullptr);
    m_writeBehind.reset();
}

void TFileStream::dropWriteBehind() {
    if (!m_writeBehind)
        return;
    const int error = m_writeBehind->stop();
    if (m_writeBackError == 0)
        m_writeBackError = error;
    m_writeBehind.reset();
}
