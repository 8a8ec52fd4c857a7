// Files through the storage client: read while they are sent, written while
// they arrive, in memory that does not grow with their size.
#include "BulkServer.h"
#include "http/HTTPSend.h"
#include "storage/TempDownload.h"
#include "storage/uS3Storage.h"
#include "support/ScriptedServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Content-Length: 0 ends this answer at its blank line, so a client needs no body and no close of
// the connection to know it is complete.
const std::string OkEmpty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// The length is counted from body, so the announced size is right for whatever a case passes in:
// "abc" gives Content-Length: 3. statusLine comes without its line ending.
std::string sized(const std::string& statusLine, const std::string& body) {
    return statusLine + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Writes size bytes of BulkServer::byteAt into path.
void writeBulkFile(const fs::path& path, std::int64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // One buffer of 1 MiB is reused for the whole file, so making a 64 MiB file does not take 64
    // MiB of memory.
    std::vector<char> piece(1 << 20);
    for (std::int64_t at = 0; at < size;) {
        // The last piece may be shorter: a size of 2.5 MiB goes out as 1, 1 and 0.5 MiB. A size of
        // 0 skips the loop and leaves an empty file.
        const auto n =
            static_cast<std::size_t>(std::min<std::int64_t>(size - at, static_cast<std::int64_t>(piece.size())));
        for (std::size_t i = 0; i < n; ++i)
            piece[i] = BulkServer::byteAt(at + static_cast<std::int64_t>(i));
        out.write(piece.data(), static_cast<std::streamsize>(n));
        at += static_cast<std::int64_t>(n);
    }
}

// Compares content and length piece by piece. A file that cannot be opened skips the loop with at
// still 0, so it fails for any size above 0.
bool holdsBulkBytes(const fs::path& path, std::int64_t size) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> piece(1 << 20);
    std::int64_t at = 0;
    while (in) {
        // A read that meets the end of the file marks the stream as failed but still delivers
        // bytes, so gcount and not the stream's state says how many to compare. The loop then
        // ends.
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        for (std::size_t i = 0; i < got; ++i)
            if (piece[i] != BulkServer::byteAt(at + static_cast<std::int64_t>(i)))
                return false;
        at += static_cast<std::int64_t>(got);
    }
    // The loop alone would accept a file that is too short but right so far, or one with extra
    // bytes that continue the pattern.
    return at == size;
}

// The request as the server got it, split at the end of its header block.
struct Arrived {
    // Keeps the closing blank line, so a search for a header followed by "\r\n" also finds the
    // last header.
    std::string head;
    std::string body;
};

Arrived split(const std::string& raw) {
    const std::size_t end = raw.find("\r\n\r\n");
    // Without a blank line the header block never ended, so everything counts as head and the body
    // is empty.
    if (end == std::string::npos)
        return {raw, {}};
    return {raw.substr(0, end + 4), raw.substr(end + 4)};
}

// A file that another program changes while it is read: once the reads pass
// changeAt, change runs on the file's path.
class ChangingFile final : public TStream {
public:
    // The path is used twice: m_file keeps the file open for reading, while change gets the path
    // and alters the same file from outside that stream.
    ChangingFile(const fs::path& path, std::int64_t changeAt, std::function<void(const fs::path&)> change)
        : m_file(path.string(), TFileStream::Mode::OpenRead), m_path(path), m_changeAt(changeAt),
          m_change(std::move(change)) {}
    std::int64_t Size() const override { return m_file.Size(); }
    std::int64_t Position() const override { return m_file.Position(); }
    void Seek(std::int64_t position) override { m_file.Seek(position); }
    std::size_t Read(char* buffer, std::size_t count) override {
        // The read comes before the change, so the piece that crosses changeAt still holds the old
        // bytes and the reader meets the change on a later call.
        const std::size_t got = m_file.Read(buffer, count);
        // Tests the position reached, not the bytes of one read, so any piece size works. With
        // changeAt at 5 MiB, the first read ending at or after 5 MiB triggers it.
        if (!m_changed && m_file.Position() >= m_changeAt) {
            // Set once and not reset, so a change such as "grows" appends its four bytes a single
            // time.
            m_changed = true;
            m_change(m_path);
        }
        return got;
    }
    using TStream::Write;
    // Drops the bytes, so the file is altered through m_change alone. The using line above keeps
    // the base class's other Write overloads visible, which this override would hide.
    void Write(const char*, std::size_t) override {}

private:
    TFileStream m_file;
    fs::path m_path;
    std::int64_t m_changeAt;
    std::function<void(const fs::path&)> m_change;
    bool m_changed = false;
};

struct ChangeCase {
    // Becomes the end of the test's name, where GoogleTest accepts letters, digits and underscores
    // but no spaces or dashes.
    const char* name;
    std::function<void(const fs::path&)> change;
};

// 10 MiB, twice the 5 MiB at which the change happens, so half of the file is still unread then.
const std::int64_t ChangingSize = 10 << 20;

// Shrinking to 6 MiB ends the file a little past the point of change, shrinking to 0 ends it
// behind the reader. Growing leaves the announced 10 MiB readable, by 4 bytes or up to 64 MiB, and
// must fail just the same.
const ChangeCase changeCases[] = {
    {"shrinks", [](const fs::path& path) { fs::resize_file(path, 6 << 20); }},
    {"shrinksToNothing", [](const fs::path& path) { fs::resize_file(path, 0); }},
    {"grows", [](const fs::path& path) { std::ofstream(path, std::ios::binary | std::ios::app) << "more"; }},
    {"growsALot", [](const fs::path& path) { fs::resize_file(path, 64 << 20); }},
};

class ChangingUpload : public ::testing::TestWithParam<ChangeCase> {};

// Starts an upload whose file changes halfway, then a second, plain upload through the same client
// and server. The server's records of both are compared at the end.
TEST_P(ChangingUpload, FailsClearlyAndNeverSendsABodyOfAnotherLength) {
    const TempDir dir;
    const fs::path path = dir.path() / "changing.bin";
    writeBulkFile(path, ChangingSize);
    BulkServer server;
    TS3Storage storage("key", "secret", server.endpoint());
    {
        // Once the first pieces have been read and sent.
        ChangingFile source(path, 5 << 20, GetParam().change);
        EXPECT_FALSE(storage.PutObject("b", "changing.bin", source, true));
    }
    // No reason phrase follows "Http Result: ", and the second line gives the cause found on the
    // client's side.
    EXPECT_EQ(storage.ErrorLines(), (Lines{"Http Result: ", "the file changed while it was uploaded"}));

    // The next upload is served after the server is done with this one.
    TMemoryStream next;
    // Three copies of the byte for offset 0. Of this upload, the server's record is checked for
    // its length alone.
    next.Write(std::string(3, BulkServer::byteAt(0)));
    EXPECT_TRUE(storage.PutObject("b", "next", next, true)) << storage.ErrorText();
    // The same storage object failed just before, so this also shows that a success leaves no
    // error lines of the earlier request.
    EXPECT_TRUE(storage.ErrorLines().empty());
    const std::vector<BulkServer::TPut> puts = server.puts();
    // Stops the test here if a record is missing, since the lines below index both of them.
    ASSERT_EQ(puts.size(), 2u);
    // The length announced was the file's when the upload started; fewer bytes
    // came, all of them the file's, so the server could not take it as complete.
    EXPECT_EQ(puts[0].announced, ChangingSize);
    EXPECT_GT(puts[0].received, 0);
    EXPECT_LT(puts[0].received, ChangingSize);
    EXPECT_TRUE(puts[0].matched);
    EXPECT_EQ(puts[1].announced, 3);
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangingUpload, ::testing::ValuesIn(changeCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct TinyCase {
    const char* name;
    std::string bytes;
};

// The single zero byte is built by count, because a string made from the literal "\0" would be
// empty. It catches code that treats file content as a C string.
const TinyCase tinyCases[] = {{"empty", ""}, {"oneByte", std::string(1, '\0')}};

class TinyFile : public ::testing::TestWithParam<TinyCase> {};

TEST_P(TinyFile, GoesUpWithItsExactLength) {
    const TempDir dir;
    const fs::path path = dir.write("tiny.bin", GetParam().bytes);
    auto server = ScriptedServer::fixedResponse(OkEmpty);
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    TFileStream source(path.string(), TFileStream::Mode::OpenRead);
    EXPECT_TRUE(storage.PutObject("b", "tiny.bin", source, true)) << storage.ErrorText();
    // The server runs beside the test, so its list of requests is read after it has finished one,
    // with 10 seconds as the limit.
    ASSERT_TRUE(server->waitForFinished(1, 10s));
    const Arrived arrived = split(server->requests().at(0));
    // Looks for the two headers as neighbours and with the line ending after the number, so an
    // expected length of 1 does not match a 10.
    EXPECT_NE(arrived.head.find("\r\nContent-Type: binary/octet-stream\r\nContent-Length: " +
                                std::to_string(GetParam().bytes.size()) + "\r\n"),
              std::string::npos)
        << arrived.head;
    EXPECT_EQ(arrived.body, GetParam().bytes);
    // The source was read to its end: position 0 of 0 for the empty file, 1 of 1 for the other.
    EXPECT_EQ(source.Position(), source.Size());
}

TEST_P(TinyFile, ComesDownWithItsExactLength) {
    const TempDir dir;
    // The old content has 16 bytes, more than either case brings, so a target overwritten in place
    // without being cut would show leftovers.
    const fs::path target = dir.write("tiny.bin", "older and longer");
    auto server = ScriptedServer::fixedResponse(sized("HTTP/1.1 200 OK", GetParam().bytes));
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    {
        // The inner block ends the download before the folder is listed, so a temporary file left
        // behind would appear in folderEntries.
        TTempDownload download(target.string());
        EXPECT_TRUE(storage.GetObject("b", "tiny.bin", download.stream())) << storage.ErrorText();
        download.commit();
    }
    EXPECT_EQ(contentOf(target), GetParam().bytes);
    EXPECT_EQ(folderEntries(dir.path()), Lines{"tiny.bin"});
}

INSTANTIATE_TEST_SUITE_P(Sizes, TinyFile, ::testing::ValuesIn(tinyCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(StreamedDownload, CutShortMidStreamLeavesTheChosenFileAsItWas) {
    // The server announces 8 MiB (8388608 bytes) and sends 3 MiB (3145728 bytes), so the transfer
    // breaks well inside the body.
    const std::string part(3 << 20, 'p');
    ScriptedServer server([&part](ScriptedServer::Connection& connection) {
        // The request is read before the close: closing a socket with unread input can reset the
        // connection and lose data already sent to the client.
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(8 << 20) + "\r\n\r\n");
        connection.send(part);
        connection.close();
    });
    const TempDir dir;
    const fs::path target = dir.write("chosen.bin", "precious");
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server.port()));
    {
        TTempDownload download(target.string());
        // The checks in this block run while the download is alive. Once it goes out of scope
        // without a commit, its stream can no longer be asked.
        EXPECT_FALSE(storage.GetObject("b", "chosen.bin", download.stream()));
        // The part that came was written as it arrived, into the temporary file only.
        EXPECT_EQ(download.stream().Size(), static_cast<std::int64_t>(part.size()));
        EXPECT_EQ(contentOf(target), "precious");
    }
    // The status line arrived intact, so the first line says OK although the call failed. The
    // second gives the received and announced sizes, 3145728 of 8388608.
    EXPECT_EQ(storage.ErrorLines(),
              (Lines{"Http Result: OK", "Response body incomplete: received " + std::to_string(part.size()) + " of " +
                                            std::to_string(8 << 20) + " bytes"}));
    EXPECT_EQ(contentOf(target), "precious");
    EXPECT_EQ(folderEntries(dir.path()), Lines{"chosen.bin"});
}

struct DownloadCase {
    const char* name;
    // The raw bytes the server sends, status line included, so a case can also send something that
    // is not HTTP.
    std::string response;
    bool succeeds;
    // Compared as a whole list, so an extra line fails the test too. Empty for a success.
    Lines errorLines;
    std::string written; // what the file holds afterwards
};

// One line that is 100 bytes longer than what is kept of a refused body, so the cut is visible in
// the expected text.
const std::string LongErrorLine(THTTPSend::RefusedBodyKept + 100, 'e');

// The ServiceError body ends one line with "\r\n" and the next with "\n". Both are expected to
// split the text, and neither ending stays in the error lines.
const DownloadCase downloadCases[] = {
    {"Succeeds", sized("HTTP/1.1 200 OK", "file bytes"), true, {}, "file bytes"},
    // The status code decides, not the reason phrase.
    {"ReasonOkWithOtherCode", sized("HTTP/1.1 404 OK", "abc"), false, {"Http Result: OK", "abc"}, ""},
    {"Code200WithOtherReason", sized("HTTP/1.1 200 Fine", "abc"), true, {}, "abc"},
    {"ServiceError",
     sized("HTTP/1.1 403 Forbidden", "<Error>\r\n<Code>AccessDenied</Code>\n</Error>"),
     false,
     {"Http Result: Forbidden", "<Error>", "<Code>AccessDenied</Code>", "</Error>"},
     ""},
    {"NoStatusLine", "garbage line\r\nmore\r\n", false, {"Http Result: ", "garbage line", "more"}, ""},
    // An error body is kept in memory for the error lines, but only its start.
    {"LongErrorBodyIsCut",
     sized("HTTP/1.1 500 Bad", LongErrorLine),
     false,
     {"Http Result: Bad", LongErrorLine.substr(0, THTTPSend::RefusedBodyKept)},
     ""},
};

class StreamedDownloadOutcome : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(StreamedDownloadOutcome, WritesOnlyTheBodyOfASuccess) {
    const DownloadCase& c = GetParam();
    auto server = ScriptedServer::fixedResponse(c.response);
    const TempDir dir;
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    const fs::path path = dir.path() / "into.bin";
    {
        TFileStream target(path.string(), TFileStream::Mode::CreateNew);
        EXPECT_EQ(storage.GetObject("b", "o", target), c.succeeds);
        // For a refused request this is 0: the error body did not pass through the target, not
        // even to be removed later.
        EXPECT_EQ(target.Position(), static_cast<std::int64_t>(c.written.size()));
    }
    EXPECT_EQ(storage.ErrorLines(), c.errorLines);
    EXPECT_EQ(contentOf(path), c.written);
}

INSTANTIATE_TEST_SUITE_P(Responses, StreamedDownloadOutcome, ::testing::ValuesIn(downloadCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct NotSentCase {
    const char* name;
    std::string file;
};

// The second case gives its length, 11, because the constructor without a length would stop at the
// zero byte and keep just "ab\ncd".
const NotSentCase notSentCases[] = {
    {"TextFile", "line one\r\nline two\n"},
    {"WithAZeroByte", std::string("ab\ncd\0ef\ngh", 11)},
    {"EmptyFile", ""},
};

class StreamedUploadNotSent : public ::testing::TestWithParam<NotSentCase> {};

// Whatever the file holds, the error lines say why it did not go out and show
// none of its bytes.
TEST_P(StreamedUploadNotSent, ShowsTheReasonNeverTheFile) {
    // The server is started to obtain a free port. Its number is copied into endpoint before the
    // reset, as the server object is gone afterwards.
    auto server = ScriptedServer::fixedResponse(OkEmpty);
    const std::string endpoint = "127.0.0.1:" + std::to_string(server->port());
    server.reset(); // nothing listens now
    const TempDir dir;
    TFileStream source(dir.write("up.txt", GetParam().file).string(), TFileStream::Mode::OpenRead);
    TS3Storage storage("key", "secret", endpoint);
    EXPECT_FALSE(storage.PutObject("b", "up.txt", source, false));
    // The whole list is compared, so any line taken from the file would make it differ.
    EXPECT_EQ(storage.ErrorLines(),
              (TStringList{"Http Result: ", "Could not connect to " + endpoint + ": connection refused"}));
}

INSTANTIATE_TEST_SUITE_P(Files, StreamedUploadNotSent, ::testing::ValuesIn(notSentCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Resident memory, in KiB, from /proc/self/status.
long statusKib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's shadow memory grows with every byte the program touches.
constexpr bool MemoryIsMeasurable = false;
#else
// Switches off the growth checks alone; the transfers and their other checks still run under a
// sanitizer.
constexpr bool MemoryIsMeasurable = true;
#endif

// How far the process's peak resident memory rose above its size before run, in bytes.
long long peakGrowth(const std::function<void()>& run) {
    // Sets the peak back to the present size, where the kernel allows it.
    std::ofstream("/proc/self/clear_refs") << "5";
    // The stream above is a temporary, closed at the end of its statement, so the peak is reset
    // before this reading. A missing field, -1, counts as 0.
    const long before = std::max(statusKib("VmRSS"), 0L);
    run();
    // Uses the peak, so memory freed again before run returns still counts. From 20000 to a peak
    // of 24000 KiB gives 4096000 bytes. If the reset was refused, an earlier peak can make the
    // result larger, not smaller.
    return (statusKib("VmHWM") - before) * 1024LL;
}

const std::int64_t BulkSize = 64 << 20;

// A client that moves a file of BulkSize in one request, whatever the default threshold.
void oneRequestForBulk(TS3Storage& storage) {
    // The threshold equals the file's size, and the upload test below expects exactly one request
    // for it.
    storage.SetMultipart(BulkSize, TS3Storage::DefaultPartSize);
}

TEST(StreamedMemory, A64MiBUploadTakesFarLessMemoryThanTheFile) {
    const TempDir dir;
    const fs::path path = dir.path() / "bulk.bin";
    writeBulkFile(path, BulkSize);
    BulkServer server;
    TS3Storage storage("key", "secret", server.endpoint());
    oneRequestForBulk(storage);
    bool ok = false;
    // The source is opened inside the measured function, so its own buffers count as well. The
    // file was written before, outside the measurement.
    const long long growth = peakGrowth([&] {
        TFileStream source(path.string(), TFileStream::Mode::OpenRead);
        ok = storage.PutObject("b", "bulk.bin", source, true);
    });
    EXPECT_TRUE(ok) << storage.ErrorText();
    const std::vector<BulkServer::TPut> puts = server.puts();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].announced, BulkSize);
    EXPECT_EQ(puts[0].received, BulkSize);
    EXPECT_TRUE(puts[0].matched);
    if (MemoryIsMeasurable) {
        // The limit is 16 MiB, a quarter of the file: room for buffers and noise, but not for a
        // copy of the content.
        EXPECT_LT(growth, BulkSize / 4) << growth / 1024 << " KiB";
    }
}

TEST(StreamedMemory, A64MiBDownloadTakesFarLessMemoryThanTheFile) {
    const TempDir dir;
    const fs::path target = dir.path() / "bulk.bin";
    BulkServer server;
    TS3Storage storage("key", "secret", server.endpoint());
    oneRequestForBulk(storage);
    bool ok = false;
    const long long growth = peakGrowth([&] {
        TTempDownload download(target.string());
        // The object's name is the size in digits, "67108864", and the file is checked for that
        // many bytes below.
        ok = storage.GetObject("b", std::to_string(BulkSize), download.stream());
        if (ok)
            download.commit();
    });
    EXPECT_TRUE(ok) << storage.ErrorText();
    // Runs after the measurement, so the 1 MiB buffer used for comparing is not part of growth.
    EXPECT_TRUE(holdsBulkBytes(target, BulkSize));
    if (MemoryIsMeasurable) {
        EXPECT_LT(growth, BulkSize / 4) << growth / 1024 << " KiB";
    }
}

} // namespace

namespace {

struct EarlyAnswerCase {
    const char* name;
    std::string answer;
    std::string firstLine;
};

// Both bodies are 40 bytes long, as announced, so the answer itself is complete and the failure
// comes from the upload.
const EarlyAnswerCase earlyAnswers[] = {
    {"Refusal", "HTTP/1.1 403 Forbidden\r\nContent-Length: 40\r\n\r\n<Error><Code>AccessDenied</Code></Error>",
     "Http Result: Forbidden"},
    // However it reads, an answer to a body that never arrived whole is no success.
    {"OkToABodyNotSent", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n<Error><Code>AccessDenied</Code></Error>",
     "Http Result: OK"},
};

class EarlyAnswer : public ::testing::TestWithParam<EarlyAnswerCase> {};

// A server that answers an upload at once and closes without reading its body:
// the send fails, and what the server said is what the error lines show, never
// the bytes of the upload.
TEST_P(EarlyAnswer, TheServersAnswerIsShownAndTheUploadFails) {
    const std::string answer = GetParam().answer;
    // The request is deliberately not read. answer is captured by reference and declared before
    // the server, so it outlives it.
    ScriptedServer server([&answer](ScriptedServer::Connection& connection) {
        connection.send(answer);
        connection.close();
    });
    const TempDir dir;
    // 48 MiB is far more than socket buffers normally hold, so the send cannot finish before the
    // server closes.
    TFileStream file(dir.write("up.bin", std::string(48 << 20, 'u')).string(), TFileStream::Mode::OpenRead);
    TMemoryStream document;
    document.Write(std::string(48 << 20, 'd'));
    // Runs the same check for a file and for a stream in memory. The casts give both list elements
    // the one type the loop needs.
    for (TStream* source : {static_cast<TStream*>(&file), static_cast<TStream*>(&document)}) {
        TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_FALSE(storage.PutObject("b", "up.bin", *source, true));
        // front and back need a filled list. Between the first and last line others may stand, so
        // the exact count is left open.
        ASSERT_GE(storage.ErrorLines().size(), 2u) << storage.ErrorText();
        EXPECT_EQ(storage.ErrorLines().front(), GetParam().firstLine);
        EXPECT_EQ(storage.ErrorLines().back(), "<Error><Code>AccessDenied</Code></Error>");
        // A run of four equal letters occurs in neither the answer nor the endpoint, so finding
        // one would mean upload bytes were shown.
        EXPECT_EQ(storage.ErrorText().find("uuuu"), std::string::npos);
        EXPECT_EQ(storage.ErrorText().find("dddd"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, EarlyAnswer, ::testing::ValuesIn(earlyAnswers),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
