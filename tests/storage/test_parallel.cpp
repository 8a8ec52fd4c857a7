// Transfers on several connections at once: the parts of an upload, the ranges
// of a download, what is sent again when one of them fails, and a cancel that
// has to reach every connection.
#include "MultipartServer.h"
#include "storage/Stream.h"
#include "storage/uS3Storage.h"
#include "support/ETagAnswers.h"
#include "support/RawRequest.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Trouble = MultipartServer::Trouble;

constexpr const char* AbortedLine = "The upload was aborted on the server: none of its parts are kept there.";
constexpr const char* Path = "/b/f.bin";

// Ranges of 4 KiB; ten of them, the last one shorter.
constexpr std::int64_t Piece = 4096;
constexpr std::int64_t Size = 9 * Piece + 1234;
// Parts larger than the test server reads at once, so that a part cut off
// leaves bytes unread and its connection is reset.
constexpr std::int64_t PartBytes = 64 * 1024;
constexpr std::int64_t UploadSize = 9 * PartBytes + 1234;

std::string patterned(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed) % 251);
    return bytes;
}

std::string pieceOf(const std::string& bytes, int number, std::int64_t pieceSize = Piece) {
    return bytes.substr(static_cast<std::size_t>((number - 1) * pieceSize), static_cast<std::size_t>(pieceSize));
}

// The multipart ETag of bytes cut into parts of partSize, quoted.
std::string multipartETagOf(const std::string& bytes, std::int64_t partSize) {
    std::string md5s;
    int count = 0;
    for (std::size_t at = 0; at < bytes.size(); at += static_cast<std::size_t>(partSize), ++count)
        md5s += MultipartServer::md5Raw(bytes.substr(at, static_cast<std::size_t>(partSize)));
    return quotedETag(MultipartServer::md5Hex(md5s) + "-" + std::to_string(count));
}

// Parts or ranges of pieceSize bytes for any file of at least threshold bytes.
void useConnections(TS3Storage& storage, int connections, std::int64_t threshold = Piece,
                    std::int64_t pieceSize = Piece) {
    storage.SetLeastPartSize(1);
    storage.SetMultipart(threshold, pieceSize);
    storage.SetConnections(connections);
}

bool isPart(const RawRequest& request) {
    return request.verb == "PUT" && request.target.find("partNumber=") != std::string::npos;
}

// The first and the last byte of "bytes=a-b".
std::pair<std::int64_t, std::int64_t> bytesOf(const std::string& range) {
    const std::size_t dash = range.find('-');
    return {std::stoll(range.substr(6, dash - 6)), std::stoll(range.substr(dash + 1))};
}

// The lines of the error page after "Attempts:", up to the last line.
std::vector<std::string> attemptLines(const TStringList& lines) {
    const auto start = std::find(lines.begin(), lines.end(), "Attempts:");
    if (start == lines.end() || lines.size() < 2)
        return {};
    return {start + 1, lines.end() - 1};
}

// A download into a new file; its bytes once the stream is closed.
struct Download {
    TempDir dir;
    std::string path = (dir.path() / "got.bin").string();
    bool succeeded = false;
    std::string bytes;

    void run(TS3Storage& storage) {
        {
            TFileStream target(path, TFileStream::Mode::CreateNew);
            succeeded = storage.GetObject("b", "f.bin", target);
        }
        bytes = contentOf(path);
    }
};

// ---- Uploads -----------------------------------------------------------------

struct UploadFile {
    TempDir dir;
    std::string bytes = patterned(UploadSize, 7);
    std::string path = dir.write("f.bin", bytes).string();

    bool put(TS3Storage& storage) const {
        TFileStream source(path, TFileStream::Mode::OpenRead);
        return storage.PutObject("b", "f.bin", source, true);
    }
};

// The lanes' connections are made while the start of the upload is on its way,
// not a round trip after its answer; one connection makes its own per part as
// it always did, and a refused start leaves nothing sent.
TEST(ThreadParallelUpload, LanesConnectWhileTheStartIsOnItsWay) {
    const struct {
        const char* name;
        int connections;
        bool refused;
        std::size_t atTheStart; // connections the server has accepted when the start comes in
    } cases[] = {{"four connections", 4, false, 5}, {"one connection", 1, false, 1}, {"the start refused", 4, true, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UploadFile file;
        std::atomic<std::size_t> atTheStart{0};
        std::unique_ptr<MultipartServer> server;
        server =
            std::make_unique<MultipartServer>([&](const RawRequest& request, ScriptedServer::Connection& connection) {
                if (request.verb != "POST" || request.target != "/b/f.bin?uploads")
                    return false;
                // As many as are to come, or what came within a while.
                const auto end =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(c.atTheStart > 1 ? 5000 : 300);
                while (server->server().acceptedCount() < c.atTheStart && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                atTheStart = server->server().acceptedCount();
                if (!c.refused)
                    return false;
                connection.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                connection.close();
                return true;
            });
        TS3Storage storage("key", "secret", server->endpoint());
        useConnections(storage, c.connections, 0, PartBytes);
        EXPECT_EQ(file.put(storage), !c.refused) << storage.ErrorText();
        EXPECT_EQ(atTheStart.load(), c.atTheStart);
        if (c.refused) {
            EXPECT_EQ(server->startedUploads(), 0u);
            for (int number = 1; number <= 10; ++number)
                EXPECT_EQ(server->partAttempts(number), 0) << "part " << number;
        } else {
            EXPECT_EQ(server->objectBytes(Path), file.bytes);
        }
    }
}

// Where the store keeps connections, the lanes' carry every part and the
// completion goes on one of them: the start's connection and the lanes' are all.
TEST(ThreadParallelUpload, TheCompletionGoesOnALanesKeptConnection) {
    const UploadFile file;
    MultipartServer server;
    server.setKeepConnections(true);
    TS3Storage storage("key", "secret", server.endpoint());
    useConnections(storage, 4, 0, PartBytes);
    ASSERT_TRUE(file.put(storage)) << storage.ErrorText();
    EXPECT_TRUE(storage.ErrorLines().empty()) << storage.ErrorText();
    EXPECT_EQ(server.objectBytes(Path), file.bytes);
    EXPECT_EQ(server.server().acceptedCount(), 5u);
    std::size_t completions = 0;
    for (const std::string& raw : server.server().requests()) {
        // Each connection's requests one after the other; the completion is among a lane's parts.
        if (raw.find("POST /b/f.bin?uploadId=upload~1 HTTP/1.1\r\n") != std::string::npos) {
            ++completions;
            EXPECT_NE(raw.find("partNumber="), std::string::npos);
        }
    }
    EXPECT_EQ(completions, 1u);
    EXPECT_TRUE(server.openUploads().empty());
}

TEST(ThreadParallelUpload, SendsUpToConnectionsPartsAtOnceAndCompletesThemInOrder) {
    const UploadFile file;
    MultipartServer server;
    server.setGate(4);
    TS3Storage storage("key", "secret", server.endpoint());
    useConnections(storage, 4, 0, PartBytes);
    ASSERT_TRUE(file.put(storage)) << storage.ErrorText();
    EXPECT_TRUE(storage.ErrorLines().empty());
    EXPECT_EQ(server.objectBytes(Path), file.bytes);
    EXPECT_EQ(server.mostPartsAtOnce(), 4u);
    EXPECT_EQ(server.startedUploads(), 1u);
    EXPECT_TRUE(server.openUploads().empty());

    std::string expected = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    for (int number = 1; number <= 10; ++number) {
        EXPECT_EQ(server.partAttempts(number), 1) << "part " << number;
        expected += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>\"" +
                    MultipartServer::md5Hex(pieceOf(file.bytes, number, PartBytes)) + "\"</ETag></Part>";
    }
    expected += "</CompleteMultipartUpload>";
    const std::vector<std::string> raw = server.server().requests();
    ASSERT_EQ(raw.size(), 12u);
    const RawRequest completion = parsedRequest(raw.back());
    EXPECT_EQ(completion.target, "/b/f.bin?uploadId=upload~1");
    EXPECT_EQ(completion.body, expected);
    // Every part was one request on a connection of its own, with the Content-MD5
    // of its slice. The lanes open their first connections while the start is on
    // its way, so the start's connection may come among theirs.
    int starts = 0;
    for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
        const RawRequest request = parsedRequest(raw[i]);
        if (request.verb == "POST" && request.target == "/b/f.bin?uploads") {
            ++starts;
            continue;
        }
        ASSERT_TRUE(isPart(request)) << request.target;
        const int number = std::stoi(request.target.substr(request.target.find("partNumber=") + 11));
        EXPECT_EQ(request.body, pieceOf(file.bytes, number, PartBytes));
    }
    EXPECT_EQ(starts, 1);
}

// The completion's ETag is still checked against the parts, however they went.
TEST(ThreadParallelUpload, ACompletionETagOfOtherPartsFails) {
    const UploadFile file;
    MultipartServer server([](const RawRequest& r, ScriptedServer::Connection& c) {
        if (r.verb != "POST" || r.target.find("uploadId=") == std::string::npos)
            return false;
        c.send(MultipartServer::answer(200, "OK",
                                       "<CompleteMultipartUploadResult><ETag>\"0123456789abcdef0123456789abcdef-10\""
                                       "</ETag></CompleteMultipartUploadResult>"));
        return true;
    });
    TS3Storage storage("key", "secret", server.endpoint());
    useConnections(storage, 4, 0, PartBytes);
    EXPECT_FALSE(file.put(storage));
    EXPECT_NE(storage.ErrorText().find("is not " + multipartETagOf(file.bytes, PartBytes).substr(1, 32) + "-10"),
              std::string::npos)
        << storage.ErrorText();
}

struct PartTroubleCase {
    const char* name;
    Trouble trouble;
    int times;
    bool succeeds;
    int attempts;            // of the troubled part
    std::string attemptLine; // what each attempt line of it says, after "part 3, attempt N: "
};

void PrintTo(const PartTroubleCase& c, std::ostream* os) {
    *os << c.name;
}

const PartTroubleCase PartTroubleCases[] = {
    {"ResetMidBodyOnce", Trouble::CutMidBody, 1, true, 2, ""},
    {"SlowDownOnce", Trouble::SlowDown, 1, true, 2, ""},
    {"InternalErrorOnce", Trouble::Status500, 1, true, 2, ""},
    {"RequestTimeoutOnce", Trouble::Status408, 1, true, 2, ""},
    {"ForbiddenIsFinal", Trouble::Status403, 1, false, 1, "the server answered 403 Forbidden (AccessDenied)"},
    {"NotFoundIsFinal", Trouble::Status404, 1, false, 1, "the server answered 404 Not Found (NoSuchKey)"},
    {"ResetEveryTime", Trouble::CutMidBody, MultipartServer::Always, false, 5, ""},
    {"SlowDownEveryTime", Trouble::SlowDown, MultipartServer::Always, false, 5,
     "the server answered 503 Slow Down (SlowDown)"},
};

class ThreadPartRetry : public ::testing::TestWithParam<PartTroubleCase> {};

TEST_P(ThreadPartRetry, SendsAFailedPartAgainOnlyWhenItMayStillSucceed) {
    const PartTroubleCase& c = GetParam();
    const UploadFile file;
    MultipartServer server;
    server.troublePart(3, c.trouble, c.times);
    TS3Storage storage("key", "secret", server.endpoint());
    useConnections(storage, 4, 0, PartBytes);
    EXPECT_EQ(file.put(storage), c.succeeds) << storage.ErrorText();
    EXPECT_EQ(server.partAttempts(3), c.attempts);
    EXPECT_TRUE(server.openUploads().empty());
    if (c.succeeds) {
        EXPECT_TRUE(storage.ErrorLines().empty()) << storage.ErrorText();
        EXPECT_EQ(server.objectBytes(Path), file.bytes);
        for (int number = 1; number <= 10; ++number) {
            if (number != 3) {
                EXPECT_EQ(server.partAttempts(number), 1) << "part " << number;
            }
        }
        EXPECT_EQ(server.abortedUploads(), 0u);
        return;
    }
    EXPECT_EQ(server.abortedUploads(), 1u);
    // The last connection made; the heads of parts cut off by the failure may be
    // read by the server after it, so the order of the request lines tells nothing.
    const RawRequest last = parsedRequest(server.server().requests().back());
    EXPECT_EQ(last.verb + " " + last.target, "DELETE /b/f.bin?uploadId=upload~1");
    EXPECT_TRUE(server.objectBytes(Path).empty());
    const TStringList& lines = storage.ErrorLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), AbortedLine) << storage.ErrorText();
    // The attempts of part 3, and no other part's, one line each in order.
    const std::vector<std::string> attempts = attemptLines(lines);
    ASSERT_EQ(attempts.size(), static_cast<std::size_t>(c.attempts)) << storage.ErrorText();
    for (int attempt = 1; attempt <= c.attempts; ++attempt) {
        const std::string& line = attempts[static_cast<std::size_t>(attempt - 1)];
        const std::string start = "part 3, attempt " + std::to_string(attempt) + ": " + c.attemptLine;
        EXPECT_EQ(line.rfind(start, 0), 0u) << line;
        EXPECT_NE(line.find(" after "), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Troubles, ThreadPartRetry, ::testing::ValuesIn(PartTroubleCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Downloads in ranges -----------------------------------------------------

// The object of Size bytes under its MD5 ETag.
struct StoredObject {
    std::string bytes = patterned(Size, 11);
    std::string etag = quotedETag(MultipartServer::md5Hex(bytes));
};

// The ranges asked for after the first GET, each [first, last], in order of their first byte.
std::vector<std::pair<std::int64_t, std::int64_t>> askedRanges(const MultipartServer& server) {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (const MultipartServer::Get& get : server.gets()) {
        if (!get.range.empty())
            ranges.push_back(bytesOf(get.range));
    }
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

TEST(ThreadRangedDownload, FetchesTheRestAsRangesPinnedToTheFirstAnswersETag) {
    const StoredObject object;
    MultipartServer server;
    server.storeObject(Path, object.bytes);
    server.setGate(4);
    TS3Storage storage("key", "secret", server.endpoint());
    useConnections(storage, 4);
    Download download;
    download.run(storage);
    ASSERT_TRUE(download.succeeded) << storage.ErrorText();
    EXPECT_TRUE(download.bytes == object.bytes);
    EXPECT_TRUE(storage.TransferNotes().empty());
    // The first GET is the plain one; the ranges come on all four connections at once beside it.
    const std::vector<MultipartServer::Get> gets = server.gets();
    ASSERT_EQ(gets.size(), 10u);
    EXPECT_EQ(gets[0].range, "");
    EXPECT_EQ(gets[0].ifMatch, "");
    for (std::size_t i = 1; i < gets.size(); ++i)
        EXPECT_EQ(gets[i].ifMatch, object.etag) << gets[i].range;
    EXPECT_EQ(server.mostRangesAtOnce(), 4u);
    // Ranges of a part size each, covering what the first range does not, once.
    const auto ranges = askedRanges(server);
    std::int64_t next = Piece;
    for (const auto& [first, last] : ranges) {
        EXPECT_EQ(first, next);
        EXPECT_EQ(last, std::min(first + Piece, Size) - 1);
        next = last + 1;
    }
    EXPECT_EQ(next, Size);
}

struct ChangedCase {
    const char* name;
    int connections;
    std::int64_t threshold;
    // The first GET is cut after these bytes (none: -1); the GET at changedAt finds the object changed.
    std::int64_t firstCut;
    std::int64_t changedAt;
};

void PrintTo(const ChangedCase& c, std::ostream* os) {
    *os << c.name;
}

const ChangedCase ChangedCases[] = {
    {"ALaterRange", 4, Piece, -1, 6 * Piece},
    {"TheResumeOfTheFirstRange", 4, Piece, 1000, 1000},
    {"TheResumeOfAWholeDownload", 1, Piece, Size / 2, Size / 2},
    {"TheResumeOfADownloadBelowTheThreshold", 4, Size + 1, Size / 2, Size / 2},
};

class ThreadRangedDownloadChanged : public ::testing::TestWithParam<ChangedCase> {};

TEST_P(ThreadRangedDownloadChanged, FailsAndSaysTheObjectChanged) {
    const ChangedCase& c = GetParam();
    const StoredObject object;
    MultipartServer server;
    server.storeObject(Path, object.bytes);
    if (c.firstCut >= 0)
        server.troubleGet(0, Trouble::CutMidBody, 1, c.firstCut);
    server.troubleGet(c.changedAt, Trouble::ChangeObject);
    TS3Storage storage("key", "secret", server.endpoint());
    useConnections(storage, c.connections, c.threshold);
    Download download;
    download.run(storage);
    EXPECT_FALSE(download.succeeded);
    const std::string text = storage.ErrorText();
    EXPECT_NE(text.find("The object changed while it was downloaded: its ETag is no longer " + object.etag +
                        " (412 Precondition Failed)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Cancelled"), std::string::npos) << text;
    // A 412 is not sent again.
    int asked = 0;
    for (const MultipartServer::Get& get : server.gets())
        asked += !get.range.empty() && bytesOf(get.range).first == c.changedAt ? 1 : 0;
    EXPECT_EQ(asked, 1);
}

INSTANTIATE_TEST_SUITE_P(Moments, ThreadRangedDownloadChanged, ::testing::ValuesIn(ChangedCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct GetTrouble {
    std::int64_t firstByte;
    Trouble trouble;
    std::int64_t cutAfter = -1;
};

struct ResumeCase {
    const char* name;
    int connections;
    std::int64_t threshold;
    std::vector<GetTrouble> troubles;
    std::string resumedRange; // a GET asked for this Range once, with If-Match
    std::size_t gets;         // GETs in all
};

void PrintTo(const ResumeCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string Half = std::to_string(Size / 2);
const std::string Last = std::to_string(Size - 1);

const ResumeCase ResumeCases[] = {
    {"ARangeCutMidBody", 4, Piece, {{4 * Piece, Trouble::CutMidBody}}, "bytes=18432-20479", 11},
    {"ARangeCutThenAnsweredWhole",
     4,
     Piece,
     {{4 * Piece, Trouble::CutMidBody}, {4 * Piece + Piece / 2, Trouble::IgnoreRange}},
     "bytes=18432-20479",
     11},
    {"ARangeAnsweredWhole", 4, Piece, {{4 * Piece, Trouble::IgnoreRange}}, "bytes=16384-20479", 10},
    {"TheFirstRangeCut", 4, Piece, {{0, Trouble::CutMidBody, 1000}}, "bytes=1000-4095", 11},
    {"TheFirstRangeCutThenAnsweredWhole",
     4,
     Piece,
     {{0, Trouble::CutMidBody, 1000}, {1000, Trouble::IgnoreRange}},
     "bytes=1000-4095",
     11},
    {"OneConnectionCut", 1, Piece, {{0, Trouble::CutMidBody}}, "bytes=" + Half + "-" + Last, 2},
    {"BelowTheThresholdCut", 4, Size + 1, {{0, Trouble::CutMidBody}}, "bytes=" + Half + "-" + Last, 2},
    {"BelowTheThresholdCutThenAnsweredWhole",
     4,
     Size + 1,
     {{0, Trouble::CutMidBody}, {Size / 2, Trouble::IgnoreRange}},
     "bytes=" + Half + "-" + Last,
     2},
};

class ThreadRangeResume : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(ThreadRangeResume, GoesOnFromTheByteWhereItStopped) {
    const ResumeCase& c = GetParam();
    const StoredObject object;
    MultipartServer server;
    server.storeObject(Path, object.bytes);
    for (const GetTrouble& trouble : c.troubles)
        server.troubleGet(trouble.firstByte, trouble.trouble, 1, trouble.cutAfter);
    TS3Storage storage("key", "secret", server.endpoint());
    useConnections(storage, c.connections, c.threshold);
    Download download;
    download.run(storage);
    ASSERT_TRUE(download.succeeded) << storage.ErrorText();
    EXPECT_TRUE(download.bytes == object.bytes) << download.bytes.size() << " bytes";
    const std::vector<MultipartServer::Get> gets = server.gets();
    EXPECT_EQ(gets.size(), c.gets);
    int resumed = 0;
    for (const MultipartServer::Get& get : gets) {
        if (get.range == c.resumedRange) {
            ++resumed;
            EXPECT_EQ(get.ifMatch, object.etag);
        }
    }
    EXPECT_EQ(resumed, 1);
}

INSTANTIATE_TEST_SUITE_P(Breaks, ThreadRangeResume, ::testing::ValuesIn(ResumeCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- The check of a multipart object -----------------------------------------

constexpr std::int64_t MiB = std::int64_t{1} << 20;

TEST(ThreadMultipartDownload, IsCheckedPartByPartInTheSizeItsETagTells) {
    const std::string bytes = patterned(static_cast<std::size_t>(4 * MiB + MiB / 2), 3);
    const std::string etag = multipartETagOf(bytes, MiB);
    ASSERT_EQ(etag.substr(etag.size() - 3), "-5\"");
    MultipartServer server;
    server.storeObject(Path, bytes, etag);
    TS3Storage storage("key", "secret", server.endpoint());
    useConnections(storage, 4);
    Download download;
    download.run(storage);
    ASSERT_TRUE(download.succeeded) << storage.ErrorText();
    EXPECT_TRUE(download.bytes == bytes);
    EXPECT_EQ(storage.TransferNotes(), TStringList{});
    // Ranges of the part size, not of the part size set for uploads.
    const auto ranges = askedRanges(server);
    ASSERT_EQ(ranges.size(), 4u);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_EQ(ranges[i].first, static_cast<std::int64_t>(i + 1) * MiB);
        EXPECT_EQ(ranges[i].second, std::min<std::int64_t>(static_cast<std::int64_t>(i + 2) * MiB,
                                                           static_cast<std::int64_t>(bytes.size())) -
                                        1);
    }
}

// An object stored as a multipart upload of one part has the MD5 of its body's
// MD5 as ETag: it is checked in order, whether it comes in ranges or in one GET.
TEST(ThreadMultipartDownload, OfOnePartIsCheckedInOrder) {
    const std::string bytes = patterned(static_cast<std::size_t>(Size), 7);
    const std::string etag = multipartETagOf(bytes, Size);
    ASSERT_EQ(etag.substr(etag.size() - 3), "-1\"");
    const struct {
        const char* name;
        int connections;
        bool flipped;
    } cases[] = {{"InRanges", 4, false},
                 {"InRangesAByteChanged", 4, true},
                 {"OneGet", 1, false},
                 {"OneGetAByteChanged", 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MultipartServer server;
        server.storeObject(Path, bytes, etag);
        if (c.flipped)
            server.troubleGet(c.connections > 1 ? 3 * Piece : 0, Trouble::FlipByte);
        TS3Storage storage("key", "secret", server.endpoint());
        useConnections(storage, c.connections);
        Download download;
        download.run(storage);
        EXPECT_EQ(download.succeeded, !c.flipped) << storage.ErrorText();
        EXPECT_EQ(storage.TransferNotes(), TStringList{});
        EXPECT_EQ(askedRanges(server).empty(), c.connections == 1);
        if (c.flipped)
            EXPECT_EQ(storage.ErrorLines().back().rfind("The download does not match the object: the MD5 of its one "
                                                        "part gives ",
                                                        0),
                      0u)
                << storage.ErrorText();
        else
            EXPECT_TRUE(download.bytes == bytes);
    }
}

// Where the store tells the size of part 1 (AWS's HEAD ?partNumber=1), parts
// of any size are checked, and a body that does not give the ETag fails.
TEST(ThreadMultipartDownload, IsCheckedInThePartSizeTheStoreTells) {
    constexpr std::int64_t ToldPartBytes = MiB + MiB / 2; // no whole MiB: found from nothing else
    const std::string bytes = patterned(static_cast<std::size_t>(4 * MiB + 7), 3);
    const std::string etag = multipartETagOf(bytes, ToldPartBytes);
    for (const bool flipped : {false, true}) {
        SCOPED_TRACE(flipped ? "a byte changed on the way" : "intact");
        MultipartServer server;
        server.storeObject(Path, bytes, etag);
        server.setPartSizeTold(ToldPartBytes);
        if (flipped)
            server.troubleGet(2 * ToldPartBytes, Trouble::FlipByte);
        TS3Storage storage("key", "secret", server.endpoint());
        useConnections(storage, 4);
        Download download;
        download.run(storage);
        EXPECT_EQ(download.succeeded, !flipped) << storage.ErrorText();
        EXPECT_EQ(storage.TransferNotes(), TStringList{});
        if (flipped)
            EXPECT_EQ(storage.ErrorLines().back().rfind("The download does not match the object: the MD5 of its 3 "
                                                        "parts of 1572864 bytes is ",
                                                        0),
                      0u)
                << storage.ErrorText();
        else
            EXPECT_TRUE(download.bytes == bytes);
        const auto ranges = askedRanges(server);
        ASSERT_EQ(ranges.size(), 2u);
        EXPECT_EQ(ranges[0].first, ToldPartBytes);
        EXPECT_EQ(ranges[1].first, 2 * ToldPartBytes);
    }
}

// When no part size that fits the ETag gives it, the download is taken as it
// came and a note says it was not checked.
struct UncheckedCase {
    const char* name;
    std::int64_t size;
    std::function<std::string(const std::string& bytes)> etag;
    std::int64_t flippedRange; // the range whose middle byte arrives changed; -1: none
    std::string noteSays;
};

void PrintTo(const UncheckedCase& c, std::ostream* os) {
    *os << c.name;
}

const UncheckedCase UncheckedCases[] = {
    {"AByteChangedOnTheWay", 4 * MiB + MiB / 2, [](const std::string& b) { return multipartETagOf(b, MiB); }, 2 * MiB,
     " names 5 parts, and parts of 1 MiB do not give it, so the size its parts were uploaded in is not known."},
    {"NoWholeMebibyteGivesItsCount", Size,
     [](const std::string& b) { return quotedETag(MultipartServer::md5Hex(b) + "-10"); }, -1,
     " names 10 parts, and no part size in whole MiB cuts its 38098 bytes into that many."},
};

class ThreadMultipartDownloadUnchecked : public ::testing::TestWithParam<UncheckedCase> {};

TEST_P(ThreadMultipartDownloadUnchecked, SucceedsWithANoteNamingTheETag) {
    const UncheckedCase& c = GetParam();
    const std::string bytes = patterned(static_cast<std::size_t>(c.size), 5);
    const std::string etag = c.etag(bytes);
    MultipartServer server;
    server.storeObject(Path, bytes, etag);
    if (c.flippedRange >= 0)
        server.troubleGet(c.flippedRange, Trouble::FlipByte);
    TS3Storage storage("key", "secret", server.endpoint());
    useConnections(storage, 4);
    Download download;
    download.run(storage);
    ASSERT_TRUE(download.succeeded) << storage.ErrorText();
    EXPECT_EQ(storage.TransferNotes(),
              TStringList{"The download was not checked: the object's ETag " + etag + c.noteSays});
    EXPECT_EQ(download.bytes.size(), bytes.size());
    EXPECT_EQ(download.bytes == bytes, c.flippedRange < 0);
    EXPECT_GT(server.gets().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(ETags, ThreadMultipartDownloadUnchecked, ::testing::ValuesIn(UncheckedCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The notes are about the last download: one into memory that follows leaves none.
TEST(ThreadMultipartDownloadUnchecked, ANoteGoesWithTheNextDownloadIntoMemory) {
    const std::string bytes = patterned(static_cast<std::size_t>(Size), 5);
    MultipartServer server;
    server.storeObject(Path, bytes, quotedETag(MultipartServer::md5Hex(bytes) + "-10"));
    TS3Storage storage("key", "secret", server.endpoint());
    useConnections(storage, 4);
    Download download;
    download.run(storage);
    ASSERT_TRUE(download.succeeded) << storage.ErrorText();
    ASSERT_EQ(storage.TransferNotes().size(), 1u);
    TMemoryStream document;
    ASSERT_TRUE(storage.GetObject("b", "f.bin", document)) << storage.ErrorText();
    EXPECT_EQ(storage.TransferNotes(), TStringList{});
}

// ---- One connection, or a file below the threshold ---------------------------

struct SingleCase {
    const char* name;
    int connections;
    std::int64_t threshold;
};

void PrintTo(const SingleCase& c, std::ostream* os) {
    *os << c.name;
}

const SingleCase SingleCases[] = {
    {"OneConnectionBelowTheThreshold", 1, UploadSize + 1},
    {"SeveralConnectionsBelowTheThreshold", 8, UploadSize + 1},
};

class SingleRequest : public ::testing::TestWithParam<SingleCase> {};

TEST_P(SingleRequest, PutsAndGetsAFileInOneRequestEach) {
    const SingleCase& c = GetParam();
    const UploadFile file;
    MultipartServer server;
    TS3Storage storage("key", "secret", server.endpoint());
    useConnections(storage, c.connections, c.threshold);
    ASSERT_TRUE(file.put(storage)) << storage.ErrorText();
    Download download;
    download.run(storage);
    ASSERT_TRUE(download.succeeded) << storage.ErrorText();
    EXPECT_TRUE(download.bytes == file.bytes);
    EXPECT_EQ(server.requestLines(), (std::vector<std::string>{"PUT /b/f.bin", "GET /b/f.bin"}));
    ASSERT_EQ(server.gets().size(), 1u);
    EXPECT_EQ(server.gets()[0].range, "");
    EXPECT_EQ(server.gets()[0].ifMatch, "");
}

INSTANTIATE_TEST_SUITE_P(Settings, SingleRequest, ::testing::ValuesIn(SingleCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A download at or above the threshold on one connection is one GET too.
TEST(SingleRequest, OneConnectionGetsALargeFileInOneRequest) {
    const StoredObject object;
    MultipartServer server;
    server.storeObject(Path, object.bytes);
    TS3Storage storage("key", "secret", server.endpoint());
    useConnections(storage, 1);
    Download download;
    download.run(storage);
    ASSERT_TRUE(download.succeeded) << storage.ErrorText();
    EXPECT_TRUE(download.bytes == object.bytes);
    ASSERT_EQ(server.gets().size(), 1u);
    EXPECT_EQ(server.gets()[0].range, "");
}

// Without an ETag to pin the ranges to, a large object comes in one GET.
TEST(SingleRequest, ALargeObjectWithoutETagComesInOneRequest) {
    const StoredObject object;
    MultipartServer server([&object](const RawRequest& r, ScriptedServer::Connection& c) {
        if (r.verb != "GET")
            return false;
        c.send(MultipartServer::answer(200, "OK", object.bytes));
        return true;
    });
    TS3Storage storage("key", "secret", server.endpoint());
    useConnections(storage, 4);
    Download download;
    download.run(storage);
    ASSERT_TRUE(download.succeeded) << storage.ErrorText();
    EXPECT_TRUE(download.bytes == object.bytes);
    EXPECT_EQ(server.requestLines(), std::vector<std::string>{"GET /b/f.bin"});
}

// ---- Cancels -----------------------------------------------------------------

// Cancels the transfer once `inFlight` parts or ranges are held by the server,
// the window's way: the cancel check says so, then the request is aborted.
// Returns what the transfer returned.
bool cancelWhenHeld(TS3Storage& storage, MultipartServer& server, std::size_t inFlight,
                    const std::function<bool()>& transfer) {
    std::atomic<bool> cancelled{false};
    storage.SetCancelCheck([&cancelled] { return cancelled.load(); });
    auto running = std::async(std::launch::async, transfer);
    EXPECT_TRUE(server.waitForInFlight(inFlight, 20s));
    cancelled = true;
    storage.AbortRequest();
    // Bounded only so that a transfer the cancel misses fails the test instead of hanging it.
    const bool returned = running.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the transfer did not return after the cancel";
    while (running.wait_for(100ms) != std::future_status::ready)
        storage.AbortRequest();
    const bool result = running.get();
    storage.SetCancelCheck({});
    return result;
}

TEST(ParallelCancel, MidUploadStopsEveryPartAndAbortsTheUpload) {
    const UploadFile file;
    MultipartServer server;
    server.troublePart(0, Trouble::Hold, MultipartServer::Always);
    TS3Storage storage("key", "secret", server.endpoint());
    useConnections(storage, 4, 0, PartBytes);
    EXPECT_FALSE(cancelWhenHeld(storage, server, 4, [&] { return file.put(storage); }));
    const TStringList& lines = storage.ErrorLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("Cancelled after ", 0), 0u) << storage.ErrorText();
    EXPECT_EQ(lines.back(), AbortedLine);
    EXPECT_EQ(server.abortedUploads(), 1u);
    EXPECT_TRUE(server.openUploads().empty());
    EXPECT_TRUE(server.objectBytes(Path).empty());
    // Every connection was closed: each handler saw its client go.
    EXPECT_TRUE(server.server().waitForFinished(server.server().acceptedCount(), 10s));
    for (int number = 1; number <= 10; ++number)
        EXPECT_LE(server.partAttempts(number), 1) << "a cancelled part was sent again: " << number;
}

TEST(ParallelCancel, MidRangedDownloadStopsEveryConnection) {
    const StoredObject object;
    MultipartServer server;
    server.storeObject(Path, object.bytes);
    server.troubleGet(-1, Trouble::Hold, MultipartServer::Always, 1000);
    TS3Storage storage("key", "secret", server.endpoint());
    useConnections(storage, 4);
    Download download;
    EXPECT_FALSE(cancelWhenHeld(storage, server, 4, [&] {
        download.run(storage);
        return download.succeeded;
    }));
    const TStringList& lines = storage.ErrorLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("Cancelled after ", 0), 0u) << storage.ErrorText();
    EXPECT_TRUE(server.server().waitForFinished(server.server().acceptedCount(), 10s));
    // The first GET and a range on each of the four connections, none of them sent again.
    EXPECT_EQ(server.gets().size(), 5u);
}

// Whatever the moment of the cancel, the download ends, says it was cancelled
// when it did not finish, and leaves no connection open.
TEST(ParallelCancel, RangedDownloadsAtRandomMomentsCloseEveryConnection) {
    const StoredObject object;
    MultipartServer server([](const RawRequest&, ScriptedServer::Connection&) {
        std::this_thread::sleep_for(1ms);
        return false;
    });
    server.storeObject(Path, object.bytes);
    TS3Storage storage("key", "secret", server.endpoint());
    useConnections(storage, 4);
    std::atomic<bool> cancelled{false};
    storage.SetCancelCheck([&cancelled] { return cancelled.load(); });
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMicros(0, 8000);
    int cancelledRounds = 0;
    for (int round = 0; round < 40; ++round) {
        cancelled = false;
        Download download;
        auto running = std::async(std::launch::async, [&] { download.run(storage); });
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
        cancelled = true;
        while (running.wait_for(1ms) != std::future_status::ready)
            storage.AbortRequest();
        running.get();
        if (download.succeeded) {
            EXPECT_TRUE(download.bytes == object.bytes) << "round " << round;
        } else {
            ++cancelledRounds;
            // Before the first answer came, a cancelled GET says no more than any
            // unanswered request (see test_abort.cpp); once it came, how far it got.
            const TStringList& lines = storage.ErrorLines();
            const bool unanswered = lines == TStringList{"Http Result: "} || lines == TStringList{"Http Result: ", ""};
            EXPECT_TRUE(unanswered || (lines.size() == 2 && lines[1].rfind("Cancelled after ", 0) == 0))
                << "round " << round << ": " << storage.ErrorText();
        }
        EXPECT_TRUE(server.server().waitForFinished(server.server().acceptedCount(), 10s)) << "round " << round;
    }
    EXPECT_GT(cancelledRounds, 0);
}

} // namespace
