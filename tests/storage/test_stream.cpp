#include "storage/Stream.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <latch>
#include <linux/magic.h>
#include <new>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {
// The size of the one allocation the next request of exactly that size is refused; 0 for none.
std::atomic<std::size_t> refusedAllocation{0};
// While set, every allocation is refused but on the threads that are marked as spared.
std::atomic<bool> refuseUnspared{false};
thread_local bool spared = false;
} // namespace

// Lets a test take the memory away from one allocation, as a full machine would.
// Never inlined, so that the compiler sees only new and delete, not malloc and free.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (size != 0 && refusedAllocation.load(std::memory_order_relaxed) == size && refusedAllocation.exchange(0) == size)
        throw std::bad_alloc();
    if (refuseUnspared.load(std::memory_order_relaxed) && !spared)
        throw std::bad_alloc();
    if (void* block = std::malloc(size != 0 ? size : 1))
        return block;
    throw std::bad_alloc();
}
// The other plain forms go the same way, so that every block is freed as it was
// taken (the sanitizers check); the aligned forms are left as they are, in pairs.
[[gnu::noinline]] void* operator new[](std::size_t size) {
    return ::operator new(size);
}
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return ::operator new(size, std::nothrow);
}
[[gnu::noinline]] void operator delete(void* block) noexcept {
    std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block) noexcept {
    std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}

namespace {

enum class Special { Fifo, Folder, Socket, DevZero, SymlinkToFifo };

struct SpecialCase {
    const char* title;
    Special kind;
    const char* shown; // what the refusal calls it
};

const SpecialCase kSpecials[] = {
    {"NamedPipe", Special::Fifo, "it is a named pipe, not a regular file"},
    {"Folder", Special::Folder, "it is a folder, not a regular file"},
    {"Socket", Special::Socket, "it is a socket, not a regular file"},
    {"DevZero", Special::DevZero, "it is a device, not a regular file"},
    {"LinkToANamedPipe", Special::SymlinkToFifo, "it is a named pipe, not a regular file"},
};

// Makes the special file and returns its path.
std::string makeSpecial(const TempDir& dir, Special kind) {
    const fs::path path = dir.path() / "special";
    switch (kind) {
    case Special::Fifo:
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case Special::Folder:
        fs::create_directory(path);
        break;
    case Special::Socket: {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        EXPECT_LT(path.string().size(), sizeof address.sun_path);
        path.string().copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd); // the socket file stays
        break;
    }
    case Special::DevZero:
        return "/dev/zero";
    case Special::SymlinkToFifo: {
        const fs::path fifo = dir.path() / "pipe";
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        fs::create_symlink(fifo, path);
        break;
    }
    }
    return path.string();
}

class SpecialFileTest : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(SpecialFileTest, IsRefusedForReadingWithoutWaiting) {
    const TempDir dir;
    const std::string path = makeSpecial(dir, GetParam().kind);
    // A named pipe without a writer would hold a blocking open for good, so
    // returning at all is half of what is checked here.
    try {
        TFileStream stream(path, TFileStream::Mode::OpenRead);
        FAIL() << "opened " << path;
    } catch (const std::system_error& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot open file \"" + path + "\": " + GetParam().shown);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpecialFileTest, ::testing::ValuesIn(kSpecials),
                         [](const ::testing::TestParamInfo<SpecialCase>& param) {
                             return std::string(param.param.title);
                         });

TEST(FileStream, RegularFileAndLinkToOneAreRead) {
    const TempDir dir;
    const fs::path file = dir.write("plain.bin", std::string("a\0b", 3));
    fs::create_symlink(file, dir.path() / "link");
    for (const fs::path& path : {file, dir.path() / "link"}) {
        TFileStream stream(path.string(), TFileStream::Mode::OpenRead);
        EXPECT_EQ(stream.Size(), 3);
        EXPECT_EQ(stream.ReadAll(), std::string("a\0b", 3)) << path;
    }
}

TEST(FileStream, MissingFileNamesTheSystemsReason) {
    const TempDir dir;
    const std::string path = (dir.path() / "none").string();
    try {
        TFileStream stream(path, TFileStream::Mode::OpenRead);
        FAIL() << "opened " << path;
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_EQ(std::string(error.what()).rfind("Cannot open file \"" + path + "\"", 0), 0u) << error.what();
    }
}

// A file written front to back is handed to the disk as it grows and its older
// part leaves the page cache, so a large download neither leaves the final
// flush much to do nor takes the memory of its size; the bytes are all there.
TEST(FileStream, AFileWrittenInOrderKeepsOnlyItsNewestPartInMemory) {
    const TempDir dir;
    struct statfs fsInfo {};
    ASSERT_EQ(::statfs(dir.path().c_str(), &fsInfo), 0);
    if (fsInfo.f_type == TMPFS_MAGIC)
        GTEST_SKIP() << "the test folder lies in memory (tmpfs): there is no disk to hand the bytes to";
    const fs::path path = dir.path() / "grown.bin";
    constexpr std::size_t Piece = 1 << 20;
    constexpr std::size_t Pieces = 96;
    std::string piece(Piece, '\0');
    {
        TFileStream stream(path.string(), TFileStream::Mode::CreateNew);
        stream.Reserve(static_cast<std::int64_t>(Piece * Pieces));
        EXPECT_EQ(stream.Size(), 0) << "a reservation is no content";
        for (std::size_t i = 0; i < Pieces; ++i) {
            std::fill(piece.begin(), piece.end(), static_cast<char>('a' + i % 26));
            stream.Write(piece.data(), piece.size());
        }
        stream.Sync();
        EXPECT_EQ(stream.Size(), static_cast<std::int64_t>(Piece * Pieces));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* mapped = ::mmap(nullptr, Piece * Pieces, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const std::size_t pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident(Piece * Pieces / pageSize);
    ASSERT_EQ(::mincore(mapped, Piece * Pieces, resident.data()), 0);
    const std::size_t frontPages = 16 * Piece / pageSize;
    const auto frontResident = static_cast<std::size_t>(
        std::count_if(resident.begin(), resident.begin() + static_cast<std::ptrdiff_t>(frontPages),
                      [](unsigned char page) { return (page & 1) != 0; }));
    EXPECT_LT(frontResident, frontPages / 4) << "of the first 16 MiB, pages still in memory";
    ::munmap(mapped, Piece * Pieces);
    ::close(fd);
    const std::string bytes = contentOf(path);
    ASSERT_EQ(bytes.size(), Piece * Pieces);
    for (std::size_t i = 0; i < Pieces; ++i)
        ASSERT_EQ(bytes.find_first_not_of(static_cast<char>('a' + i % 26), i * Piece),
                  (i + 1) * Piece == bytes.size() ? std::string::npos : (i + 1) * Piece)
            << "piece " << i;
}

// Bytes written in order past the first few MiB are put into the file by a
// thread; whatever the stream is asked afterwards must see every one of them.
TEST(FileStream, BytesWrittenAheadOfTheFileAreSeenByEveryLaterCall) {
    const TempDir dir;
    const fs::path path = dir.path() / "ahead.bin";
    std::string expected;
    auto pattern = [](std::size_t size, char seed) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(seed + static_cast<char>(i % 251));
        return bytes;
    };
    TFileStream stream(path.string(), TFileStream::Mode::CreateNew);
    // Pieces that do not line up with any block, and one larger than a block.
    for (const std::size_t size : {std::size_t{3 << 20} + 7, std::size_t{5 << 20} + 1, std::size_t{9 << 20},
                                   std::size_t{1}, std::size_t{2 << 20} - 3}) {
        const std::string piece = pattern(size, static_cast<char>('a' + expected.size() % 7));
        stream.Write(piece.data(), piece.size());
        expected += piece;
    }
    EXPECT_EQ(stream.Size(), static_cast<std::int64_t>(expected.size()));
    std::string middle(1000, '\0');
    ASSERT_EQ(stream.ReadAt(12 << 20, middle.data(), middle.size()), middle.size());
    EXPECT_EQ(middle, expected.substr(12 << 20, 1000));

    // Back into the middle, then on in order again past the end.
    const std::string patch = pattern(10 << 20, 'x');
    stream.Seek(4 << 20);
    stream.Write(patch.data(), patch.size());
    expected.replace(4 << 20, patch.size(), patch);
    const std::string tail = pattern(12 << 20, 'q');
    stream.Seek(stream.Size());
    stream.Write(tail.data(), tail.size());
    expected += tail;
    stream.Sync();
    EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(expected.size()));
    const std::string bytes = contentOf(path);
    ASSERT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(bytes == expected) << "first difference at "
                                   << std::mismatch(bytes.begin(), bytes.end(), expected.begin()).first - bytes.begin();
}

// A stream that has only the primitives, so that WriteAt is the fallback's.
class PlainStream final : public TStream {
public:
    std::int64_t Size() const override { return m_inner.Size(); }
    std::int64_t Position() const override { return m_inner.Position(); }
    void Seek(std::int64_t position) override { m_inner.Seek(position); }
    std::size_t Read(char* buffer, std::size_t count) override { return m_inner.Read(buffer, count); }
    using TStream::Write;
    void Write(const char* buffer, std::size_t count) override { m_inner.Write(buffer, count); }

private:
    TMemoryStream m_inner;
};

enum class Kind { Memory, File, Fallback };

struct WriteAtCase {
    const char* title;
    const char* before;
    std::int64_t position; // where the position is when WriteAt is called
    std::int64_t offset;
    std::string bytes;
    std::string after; // the whole stream afterwards
    int refusal = 0;   // the error WriteAt throws, 0 for none
};

const WriteAtCase kWriteAtCases[] = {
    {"Inside", "abcdef", 1, 2, "XY", "abXYef"},
    {"OverTheEnd", "abcdef", 6, 4, "XYZ", "abcdXYZ"},
    {"AtTheEnd", "abc", 0, 3, "de", "abcde"},
    {"PastTheEndLeavesZeros", "abc", 2, 10, "xy", std::string("abc\0\0\0\0\0\0\0xy", 12)},
    {"IntoAnEmptyStream", "", 0, 4, "z", std::string("\0\0\0\0z", 5)},
    {"NothingPastTheEndGrowsNothing", "abc", 1, 10, "", "abc"},
    {"ANegativeOffsetIsRefused", "abc", 1, -1, "x", "abc", EINVAL},
};

void PrintTo(const WriteAtCase& entry, std::ostream* os) {
    *os << entry.title;
}

void PrintTo(Kind kind, std::ostream* os) {
    *os << (kind == Kind::Memory ? "Memory" : kind == Kind::File ? "File" : "Fallback");
}

class WriteAtTest : public ::testing::TestWithParam<std::tuple<Kind, WriteAtCase>> {
protected:
    std::unique_ptr<TStream> make(Kind kind) {
        switch (kind) {
        case Kind::Memory:
            return std::make_unique<TMemoryStream>();
        case Kind::File:
            return std::make_unique<TFileStream>((m_dir.path() / "at.bin").string(), TFileStream::Mode::CreateNew);
        case Kind::Fallback:
            return std::make_unique<PlainStream>();
        }
        return nullptr;
    }
    TempDir m_dir;
};

// Every kind of stream puts the bytes at the offset, grows as a file does and
// leaves the position where it was; a refused write changes nothing.
TEST_P(WriteAtTest, WritesAtTheOffsetAndKeepsThePosition) {
    const auto& [kind, c] = GetParam();
    const std::unique_ptr<TStream> stream = make(kind);
    stream->Write(std::string(c.before));
    stream->Seek(c.position);
    try {
        stream->WriteAt(c.offset, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(c.refusal, 0) << "not refused";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), c.refusal) << error.what();
    }
    EXPECT_EQ(stream->Position(), c.position);
    EXPECT_EQ(stream->Size(), std::ssize(c.after));
    std::string bytes(c.after.size() + 4, '?');
    EXPECT_EQ(stream->ReadAt(0, bytes.data(), bytes.size()), c.after.size());
    bytes.resize(c.after.size());
    EXPECT_EQ(bytes, c.after);
    if (kind == Kind::File) {
        dynamic_cast<TFileStream&>(*stream).Sync();
        EXPECT_EQ(contentOf(m_dir.path() / "at.bin"), c.after);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriteAtTest,
                         ::testing::Combine(::testing::Values(Kind::Memory, Kind::File, Kind::Fallback),
                                            ::testing::ValuesIn(kWriteAtCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Kind, WriteAtCase>>& param) {
                             const Kind kind = std::get<0>(param.param);
                             return std::string(kind == Kind::Memory ? "Memory_"
                                                : kind == Kind::File ? "File_"
                                                                     : "Fallback_") +
                                    std::get<1>(param.param).title;
                         });

struct ParallelCase {
    const char* title;
    std::size_t inOrderBytes; // written with Write from offset 0, beside the ranges
    std::size_t rangeBytes;   // after them, in disjoint ranges of random sizes, one writer each
    std::size_t reserveExtra; // reserved past the end that is written; none: no reservation
    std::uint32_t seed;
};

// 20 MiB in order outgrow the stream's direct writes, so its queue and write-behind
// run beside the ranges; 3 MiB do not.
const ParallelCase kParallelCases[] = {
    {"QueuedInOrderWriterBesideEightRanges", 20 << 20, 28 << 20, 0, 11},
    {"DirectInOrderWriterBesideEightRanges", 3 << 20, 13 << 20, 0, 12},
    {"EightRangesIntoAReservedFile", 0, 30 << 20, 8 << 20, 13},
    {"QueuedInOrderWriterIntoAReservedFile", 12 << 20, 20 << 20, 6 << 20, 14},
};

void PrintTo(const ParallelCase& entry, std::ostream* os) {
    *os << entry.title;
}

class FileStreamParallelWrites : public ::testing::TestWithParam<ParallelCase> {};

// Eight threads write disjoint ranges at once, each in pieces of random sizes
// (front to back or back to front), beside the in-order writer at offset 0,
// while a reader checks with ReadAt whatever has been written: every read sees
// the bytes of the writes that have returned, and the file ends up whole.
TEST_P(FileStreamParallelWrites, EveryRangeLandsAndIsReadBackWhileOthersAreWritten) {
    const ParallelCase& c = GetParam();
    constexpr std::size_t Writers = 8;
    const TempDir dir;
    const fs::path path = dir.path() / "parallel.bin";
    std::mt19937 random(c.seed);
    const std::size_t total = c.inOrderBytes + c.rangeBytes;
    std::string expected(total, '\0');
    for (char& byte : expected)
        byte = static_cast<char>(random());

    // Cut points at random, so that ranges start and end anywhere, across blocks and steps.
    std::vector<std::size_t> cuts{c.inOrderBytes, total};
    while (cuts.size() < Writers + 1) {
        const std::size_t cut = c.inOrderBytes + 1 + random() % (c.rangeBytes - 1);
        if (std::find(cuts.begin(), cuts.end(), cut) == cuts.end())
            cuts.push_back(cut);
    }
    std::sort(cuts.begin(), cuts.end());
    // The pieces each writer writes, in its order; now and then one of several MiB.
    auto piecesOf = [&](std::size_t begin, std::size_t end, bool backwards, std::size_t largest) {
        std::vector<std::pair<std::size_t, std::size_t>> pieces;
        for (std::size_t at = begin; at < end;) {
            const std::size_t size = std::min(end - at, 1 + random() % (random() % 16 == 0 ? 5 << 20 : largest));
            pieces.emplace_back(at, size);
            at += size;
        }
        if (backwards)
            std::reverse(pieces.begin(), pieces.end());
        return pieces;
    };
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> rangePieces;
    for (std::size_t i = 0; i < Writers; ++i)
        rangePieces.push_back(piecesOf(cuts[i], cuts[i + 1], i % 2 == 1, 1 << 20));
    const auto inOrderPieces = piecesOf(0, c.inOrderBytes, false, 700 << 10);

    TFileStream stream(path.string(), TFileStream::Mode::CreateNew);
    if (c.reserveExtra > 0) {
        stream.Reserve(static_cast<std::int64_t>(total + c.reserveExtra));
        EXPECT_EQ(stream.Size(), 0) << "a reservation is no content";
    }

    std::latch go(Writers + 2);
    std::atomic<std::size_t> inOrderEnd{0}; // where the in-order writes that returned end
    std::vector<std::atomic<bool>> rangeDone(Writers);
    std::atomic<std::size_t> writing{Writers + 1};
    std::vector<std::thread> threads;
    std::vector<std::string> failures(Writers + 2);
    for (std::size_t i = 0; i < Writers; ++i)
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            try {
                for (const auto& [at, size] : rangePieces[i])
                    stream.WriteAt(static_cast<std::int64_t>(at), expected.data() + at, size);
            } catch (const std::exception& error) {
                failures[i] = error.what();
            }
            rangeDone[i] = true;
            --writing;
        });
    threads.emplace_back([&] {
        go.arrive_and_wait();
        try {
            for (const auto& [at, size] : inOrderPieces) {
                stream.Write(expected.data() + at, size);
                inOrderEnd = at + size;
            }
        } catch (const std::exception& error) {
            failures[Writers] = error.what();
        }
        --writing;
    });
    int checks = 0;
    std::size_t mismatches = 0;
    threads.emplace_back([&] {
        std::mt19937 pick(c.seed + 1);
        std::string got;
        auto check = [&](std::size_t begin, std::size_t end) {
            if (begin >= end)
                return;
            const std::size_t at = begin + pick() % (end - begin);
            const std::size_t size = std::min<std::size_t>(end - at, 1 + pick() % (256 << 10));
            got.assign(size, '?');
            ++checks;
            if (stream.ReadAt(static_cast<std::int64_t>(at), got.data(), size) != size ||
                got.compare(0, size, expected, at, size) != 0)
                ++mismatches;
        };
        go.arrive_and_wait();
        try {
            for (bool last = false; !last;) {
                last = writing == 0; // once all are done, one more round sees every range
                check(0, inOrderEnd);
                for (std::size_t i = 0; i < Writers; ++i)
                    if (rangeDone[i])
                        check(cuts[i], cuts[i + 1]);
            }
        } catch (const std::exception& error) {
            failures[Writers + 1] = error.what();
        }
    });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& failure : failures)
        EXPECT_EQ(failure, "");
    EXPECT_EQ(mismatches, 0u) << "of " << checks << " reads beside the writers";
    EXPECT_GE(checks, static_cast<int>(Writers));

    EXPECT_EQ(stream.Size(), static_cast<std::int64_t>(total));
    EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(c.inOrderBytes));
    std::string whole(total, '?');
    EXPECT_EQ(stream.ReadAt(0, whole.data(), whole.size()), total);
    EXPECT_TRUE(whole == expected) << "first difference at "
                                   << std::mismatch(whole.begin(), whole.end(), expected.begin()).first - whole.begin();
    stream.Sync();
    EXPECT_EQ(fs::file_size(path), total);
    EXPECT_TRUE(contentOf(path) == expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FileStreamParallelWrites, ::testing::ValuesIn(kParallelCases),
                         [](const ::testing::TestParamInfo<ParallelCase>& param) {
                             return std::string(param.param.title);
                         });

// A discarded stream writes nothing more: the bytes still queued for it stay
// out of the file (a flush would put every one there), nothing reaches the file
// afterwards, and every later write is refused.
TEST(FileStreamDiscard, DropsTheQueuedBytesEndsItsThreadsAndRefusesWrites) {
    const TempDir dir;
    const std::string head(5 << 20, 'h'); // written directly; the queue starts after it
    const std::string block(1 << 20, 'b');
    const std::string tail(64 << 10, 't');
    const std::size_t total = head.size() + block.size() + tail.size();
    // The tail is queued while the queue's thread still writes the block, which
    // takes far longer than queueing it; a round in which the thread was quicker
    // flushes it, and the next round tries again.
    bool dropped = false;
    for (int round = 0; round < 20 && !dropped; ++round) {
        const fs::path path = dir.path() / ("dropped-" + std::to_string(round) + ".bin");
        TFileStream stream(path.string(), TFileStream::Mode::CreateNew);
        stream.Write(head);
        stream.Write(block);
        stream.Write(tail);
        stream.Discard();
        const std::uintmax_t size = fs::file_size(path);
        EXPECT_GE(size, head.size());
        EXPECT_LE(size, total);
        dropped = size < total;
        EXPECT_EQ(contentOf(path), (head + block + tail).substr(0, size)) << "only whole writes in order";

        for (const auto& [what, write] : std::initializer_list<std::pair<const char*, std::function<void()>>>{
                 {"Write", [&] { stream.Write(std::string("more")); }},
                 {"WriteAt", [&] { stream.WriteAt(0, "x", 1); }},
                 {"Sync", [&] { stream.Sync(); }}}) {
            try {
                write();
                ADD_FAILURE() << what << " after Discard went through";
            } catch (const std::system_error& error) {
                EXPECT_EQ(error.code(), std::errc::operation_canceled) << what;
                EXPECT_EQ(std::string(error.what()).rfind("Cannot write \"" + path.string() + "\"", 0), 0u)
                    << error.what();
            }
        }
        EXPECT_EQ(fs::file_size(path), size) << "nothing written after Discard";
        std::string first(4, '?');
        EXPECT_EQ(stream.ReadAt(0, first.data(), first.size()), 4u) << "what reached the file is still read";
        EXPECT_EQ(first, "hhhh");
    }
    EXPECT_TRUE(dropped) << "every round flushed the tail queued before Discard";
}

// Ends a death test's child, which runs no destructors, with its folder cleared.
[[noreturn]] void exitClearing(const fs::path& folder, int code) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    std::_Exit(code);
}

// Writes 32 MiB where the system refuses to grow a file past 20 MiB (EFBIG) and
// ends the process: 0 when the refusal was thrown, whether by a later write or by
// the flush, 1 when everything was reported written. Starved, the threads the
// stream starts get no memory, so that not even the refusal's text can be made
// there: any failure that reaches the writer will do then.
[[noreturn]] void writePastTheSizeLimit(const fs::path& folder, bool starved) {
    const std::string path = (folder / "refused.bin").string();
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 20 << 20;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string piece(1 << 20, 'z');
    if (starved) {
        spared = true;
        refuseUnspared = true;
    }
    try {
        TFileStream stream(path, TFileStream::Mode::CreateNew);
        for (int i = 0; i < 32; ++i)
            stream.Write(piece.data(), piece.size());
        stream.Sync();
        std::fprintf(stderr, "all written and flushed\n");
        exitClearing(folder, 1);
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        exitClearing(folder, starved || error.code().value() == EFBIG ? 0 : 2);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        exitClearing(folder, starved ? 0 : 2);
    }
    exitClearing(folder, 3);
}

// A file the system stops taking part of the way: the failure reaches the writer,
// never a flush that reports success.
TEST(FileStreamDeathTest, AWriteTheFileSystemRefusesFailsTheStream) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TempDir dir;
    EXPECT_EXIT(writePastTheSizeLimit(dir.path(), false), ::testing::ExitedWithCode(0),
                "Cannot write \".*refused.bin\": File too large");
}

// Writes with WriteAt where the system refuses to grow a file past 1 MiB, and ends
// the process: 0 when each write was refused with the reason and the bytes below
// the limit are in the file, 1 otherwise.
[[noreturn]] void writeAtPastTheSizeLimit(const fs::path& folder) {
    const std::string path = (folder / "refused.bin").string();
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 1 << 20;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int refusals = 0;
    try {
        TFileStream stream(path, TFileStream::Mode::CreateNew);
        // Past the limit, then across it: the part below it is written, the rest refused.
        for (const std::int64_t offset : {std::int64_t{2} << 20, (std::int64_t{1} << 20) - 10}) {
            try {
                stream.WriteAt(offset, std::string(100, 'w').data(), 100);
            } catch (const std::system_error& error) {
                std::fprintf(stderr, "%s\n", error.what());
                if (error.code().value() == EFBIG &&
                    std::string(error.what()) == "Cannot write \"" + path + "\": File too large")
                    ++refusals;
            }
        }
        if (stream.Size() != 1 << 20)
            exitClearing(folder, 1);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        exitClearing(folder, 2);
    }
    const std::string bytes = contentOf(path);
    exitClearing(folder,
                 refusals == 2 && bytes.size() == 1 << 20 && bytes.substr((1 << 20) - 10) == std::string(10, 'w') ? 0
                                                                                                                  : 1);
}

TEST(FileStreamDeathTest, AWriteAtTheFileSystemRefusesThrowsItsReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TempDir dir;
    EXPECT_EXIT(writeAtPastTheSizeLimit(dir.path()), ::testing::ExitedWithCode(0), "File too large");
}

// Writes 6 MiB in order while the first block of exactly 1 MiB cannot be had, the
// size of the blocks the stream queues its bytes in, and ends the process: 0 when
// the file holds every byte, 1 when it does not.
[[noreturn]] void writeWithoutMemoryForTheQueue(const fs::path& folder) {
    const std::string path = (folder / "unqueued.bin").string();
    std::string bytes(6 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    try {
        TFileStream stream(path, TFileStream::Mode::CreateNew);
        refusedAllocation = std::size_t{1} << 20;
        stream.Write(bytes.data(), 5 << 20);
        stream.Write(bytes.data() + (5 << 20), 1 << 20);
        stream.Sync();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        exitClearing(folder, 2);
    }
    exitClearing(folder, contentOf(path) == bytes ? 0 : 1);
}

// Without the memory for its queue the stream writes for itself, as it does
// without a thread: the writer neither fails nor loses the process.
TEST(FileStreamDeathTest, AStreamWithoutMemoryForItsQueueWritesForItself) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TempDir dir;
    EXPECT_EXIT(writeWithoutMemoryForTheQueue(dir.path()), ::testing::ExitedWithCode(0), "");
}

// A write that fails while memory is short still fails only the stream: its thread
// can't build the error's text, but that must not end the process.
TEST(FileStreamDeathTest, AWriteThatFailsWhileMemoryIsShortFailsTheStreamNotTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TempDir dir;
    EXPECT_EXIT(writePastTheSizeLimit(dir.path(), true), ::testing::ExitedWithCode(0), "");
}
} // namespace
