// Downloads checked against the object's ETag: a body that is not what the
// store holds is no success, and never reaches the chosen file or the caller.
#include "BulkServer.h"
#include "storage/BackgroundHash.h"
#include "storage/Hash.h"
#include "storage/SigningV4.h"
#include "storage/TempDownload.h"
#include "storage/uS3Storage.h"
#include "support/ETagAnswers.h"
#include "support/ScriptedServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// THash::hash returns the raw digest bytes, and an ETag holds them as lower-case hex, so the
// digest goes through lowerHex before it serves as a promised ETag or is looked for in an error
// line.
std::string md5Hex(const std::string& bytes) {
    return lowerHex(THash::hash(bytes, THashAlgorithm::Md5));
}

// Larger than the bytes the hash keeps waiting, so the download has to wait for it.
std::string fileBody() {
    // One mebibyte and seven bytes more than all the hash's blocks hold together. A body shrunk
    // below BlockSize * Blocks would no longer make the transfer wait for blocks to come back.
    std::string body(TBackgroundHash::BlockSize * TBackgroundHash::Blocks + (1 << 20) + 7, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = BulkServer::byteAt(static_cast<std::int64_t>(i));
    return body;
}

// What the client received, and what the error lines say of a mismatch.
struct Expected {
    // The bytes as they arrive, with the flip already applied where the case has one. The MD5
    // quoted in the error line is taken over these.
    std::string received;
    // Stays empty for a case that succeeds, so comparing it with ErrorLines() also proves that a
    // good download reports nothing.
    Lines errorLines;
};

// Works out the outcome from the case alone. The two MD5s in the message have different sources:
// the first is over the received bytes, the second is the ETag that etagOf derives from the MD5 of
// the unflipped body.
Expected expectedOf(const ETagAnswerCase& c, const std::string& body) {
    Expected expected;
    expected.received = c.flipped ? flippedAt(body, flipOffset(body)) : body;
    if (!c.succeeds) {
        const std::string promised = etagOf(c, md5Hex(body));
        expected.errorLines = {"Http Result: OK", "The download does not match the object: the MD5 of the bytes "
                                                  "received is " +
                                                      md5Hex(expected.received) + ", the object's ETag is " + promised};
    }
    return expected;
}

class DownloadCheck : public ::testing::TestWithParam<ETagAnswerCase> {};

// The chosen file starts out as "precious", so a failed download shows as that text still being
// there, and a good one as the body in its place. The file is replaced only through commit(),
// which is called after GetObject reports success.
TEST_P(DownloadCheck, IntoAFileReplacesTheChosenFileOnlyWithTheObjectsBytes) {
    const ETagAnswerCase& c = GetParam();
    const std::string body = fileBody();
    auto server = ScriptedServer::fixedResponse(etagAnswer(c, body, md5Hex(body)));
    const TempDir dir;
    const fs::path chosen = dir.write("chosen.bin", "precious");
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    const Expected expected = expectedOf(c, body);
    {
        // The inner scope ends the temporary download before the folder is looked at. A download
        // that was not committed has to have cleaned up after itself by then.
        TTempDownload download(chosen.string());
        const bool succeeded = storage.GetObject("b", "chosen.bin", download.stream());
        EXPECT_EQ(succeeded, c.succeeds) << storage.ErrorText();
        if (succeeded)
            download.commit();
    }
    EXPECT_EQ(storage.ErrorLines(), expected.errorLines);
    // Compared inside EXPECT_TRUE, because a failing EXPECT_EQ would print two bodies of more than
    // a mebibyte each.
    EXPECT_TRUE(contentOf(chosen) == (c.succeeds ? expected.received : "precious"));
    // The chosen file has to be the only entry, so neither outcome may leave a temporary file
    // beside it.
    EXPECT_EQ(folderEntries(dir.path()), Lines{"chosen.bin"});
}

// A memory target has no commit step, so GetObject itself has to hold back the bytes: after a
// mismatch the stream must be empty, not filled with the wrong document.
TEST_P(DownloadCheck, IntoMemoryDeliversOnlyTheObjectsBytes) {
    const ETagAnswerCase& c = GetParam();
    const std::string body = "{\\rtf1 a document of a few words, one of them changed on the way\\par}";
    auto server = ScriptedServer::fixedResponse(etagAnswer(c, body, md5Hex(body)));
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    const Expected expected = expectedOf(c, body);
    TMemoryStream target;
    EXPECT_EQ(storage.GetObject("b", "doc.rtf", target), c.succeeds) << storage.ErrorText();
    EXPECT_EQ(storage.ErrorLines(), expected.errorLines);
    EXPECT_EQ(target.ReadAll(), c.succeeds ? expected.received : std::string());
}

INSTANTIATE_TEST_SUITE_P(Answers, DownloadCheck, ::testing::ValuesIn(etagAnswerCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A body that does not say its length (chunked, or up to the close) comes as one
// stream and is checked all the same; only what arrived whole is a success.
TEST(DownloadCheckUnknownLength, IsCheckedAndTakenOnlyWhole) {
    const std::string body = fileBody();
    // Chunked coding: the size in hex, CRLF, the bytes, CRLF, and a chunk of size zero at the end.
    // A full chunk of 300000 bytes is announced as 493e0.
    const auto chunked = [](const std::string& bytes) {
        std::string coded;
        constexpr std::size_t Chunk = 300000;
        for (std::size_t at = 0; at < bytes.size(); at += Chunk) {
            // substr stops at the end of the body, so the last chunk may be shorter; its header
            // takes the size from the piece, not from Chunk.
            const std::string piece = bytes.substr(at, Chunk);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            coded += size + piece + "\r\n";
        }
        return coded + "0\r\n\r\n";
    };
    const std::string good = quotedETag(md5Hex(body));
    // A well-formed MD5 of other bytes, so these cases fail on the comparison and not on an ETag
    // that cannot be read.
    const std::string bad = quotedETag(md5Hex(body + "x"));
    // ChunkedCutShort carries the right ETag but ends after half as many bytes as the body has,
    // with no zero chunk, so it has to fail for being incomplete. The HTTP/1.0 answers name no
    // length: there the close of the connection marks the end.
    const struct {
        const char* name;
        std::string answer;
        bool succeeds;
    } cases[] = {
        {"Chunked", "HTTP/1.1 200 OK\r\nETag: " + good + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body),
         true},
        {"ChunkedOtherMd5",
         "HTTP/1.1 200 OK\r\nETag: " + bad + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body), false},
        {"ChunkedCutShort",
         "HTTP/1.1 200 OK\r\nETag: " + good + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(body).substr(0, body.size() / 2),
         false},
        {"UpToTheClose", "HTTP/1.0 200 OK\r\nETag: " + good + "\r\n\r\n" + body, true},
        {"UpToTheCloseOtherMd5", "HTTP/1.0 200 OK\r\nETag: " + bad + "\r\n\r\n" + body, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = ScriptedServer::fixedResponse(c.answer);
        const TempDir dir;
        const fs::path chosen = dir.write("chosen.bin", "precious");
        TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
        {
            TTempDownload download(chosen.string());
            const bool succeeded = storage.GetObject("b", "chosen.bin", download.stream());
            EXPECT_EQ(succeeded, c.succeeds) << storage.ErrorText();
            if (succeeded)
                download.commit();
        }
        EXPECT_TRUE(contentOf(chosen) == (c.succeeds ? body : "precious"));
        // Only the presence of error lines is checked, since a cut-off body and a wrong MD5 are
        // different failures.
        EXPECT_EQ(storage.ErrorLines().empty(), c.succeeds) << storage.ErrorText();
    }
}

} // namespace
