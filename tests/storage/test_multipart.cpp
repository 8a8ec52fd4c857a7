// Multipart uploads: how a file is cut, what each request says and signs, and
// that no failure or cancel leaves an upload open on the server.
#include "FixedRequest.h"
#include "MultipartServer.h"
#include "RequestCheck.h"
#include "support/ScopedTimeZone.h"
#include "storage/Multipart.h"
#include "storage/uS3Storage.h"
#include "support/ETagAnswers.h"
#include "support/TempDir.h"
#include "support/TlsFiles.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Compared as a whole line: it ends the error lines when the abort succeeded, after the lines that
// tell the cause.
constexpr const char* AbortedLine = "The upload was aborted on the server: none of its parts are kept there.";

// Repeatable bytes without random input. The pattern repeats after 251 bytes, which divides none
// of the part sizes used here, so swapped or shifted neighbouring parts show up. With seed 5 it
// starts 5, 136, 16, the last from (2 * 131 + 5) % 251.
std::string patterned(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed) % 251);
    return bytes;
}

// ---- How a file is cut -------------------------------------------------------

struct PlanCase {
    const char* name;
    std::int64_t size;
    // The part size asked for. The plan may raise it to stay within the limit on parts but does
    // not lower it, even for a file of one byte.
    std::int64_t wanted;
    std::int64_t partSize; // 0: refused
    // Also 0 when the plan is refused.
    std::int64_t partCount;
};

void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

// Sixty-four bits wide, because products such as 10000 * 5 * GiB do not fit into 32.
constexpr std::int64_t MiB = std::int64_t{1} << 20;
constexpr std::int64_t GiB = std::int64_t{1} << 30;

// A size that is raised goes up to a whole MiB. One byte above 10000 * 5 MiB would need 10001
// parts, so parts become 6 MiB and 8334 are enough. A tebibyte in parts of 64 MiB would need
// 16384; 1048576 MiB / 10000 is 104.9, so 105 MiB is taken and gives 9987. One byte above 10000 *
// 5 GiB would need parts larger than 5 GiB and is refused.
const PlanCase PlanCases[] = {
    {"ExactMultiple", 20 * MiB, 5 * MiB, 5 * MiB, 4},
    {"RestInALastShorterPart", 100 * MiB + 1, 5 * MiB, 5 * MiB, 21},
    {"SmallerThanOnePart", 1, 64 * MiB, 64 * MiB, 1},
    {"TenThousandPartsExactly", 10000 * 5 * MiB, 5 * MiB, 5 * MiB, 10000},
    {"OneByteMoreRaisesToTheNextMiB", 10000 * 5 * MiB + 1, 5 * MiB, 6 * MiB, 8334},
    {"OneTebibyteAtTheDefault", 1024 * GiB, 64 * MiB, 105 * MiB, 9987},
    {"LargestThatFits", 10000 * 5 * GiB, 64 * MiB, 5 * GiB, 10000},
    {"OneByteTooLarge", 10000 * 5 * GiB + 1, 64 * MiB, 0, 0},
};

class PartPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PartPlan, KeepsWithinTenThousandPartsOfAtMostFiveGiB) {
    const PlanCase& c = GetParam();
    const TPartPlan plan = planParts(c.size, c.wanted);
    EXPECT_EQ(plan.partSize, c.partSize);
    EXPECT_EQ(plan.partCount, c.partCount);
    // A refusal text and a part size of 0 go together; callers may test either.
    EXPECT_EQ(plan.refusal.empty(), c.partSize != 0) << plan.refusal;
    if (c.partSize != 0) {
        EXPECT_LE(plan.partCount, 10000);
        // Together with the next check this says that the parts cover the file and that the last
        // one is not empty. For 100 MiB + 1 in 21 parts of 5 MiB: 105 MiB is enough, while 20
        // parts, 100 MiB, fall one byte short.
        EXPECT_GE(plan.partSize * plan.partCount, c.size);
        EXPECT_LT(plan.partSize * (plan.partCount - 1), c.size);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PartPlan, ::testing::ValuesIn(PlanCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- S3's documents ----------------------------------------------------------

TEST(MultipartDocuments, CompleteBodyNamesEveryPartInOrderWithItsETag) {
    // Part numbers come from the position in the list, starting at 1, so the ETags must be passed
    // in part order. Their quotes are kept as part of the value, and markup in them is escaped.
    EXPECT_EQ(completeMultipartBody({"\"a1\"", "\"b&2\""}),
              "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
              "<Part><PartNumber>1</PartNumber><ETag>\"a1\"</ETag></Part>"
              "<Part><PartNumber>2</PartNumber><ETag>\"b&amp;2\"</ETag></Part>"
              "</CompleteMultipartUpload>");
}

TEST(MultipartDocuments, AnswersAreReadWithTheXmlDocument) {
    EXPECT_EQ(
        uploadIdOf("<?xml version=\"1.0\"?><InitiateMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/"
                   "2006-03-01/\"><Bucket>b</Bucket><UploadId> 2~xyz </UploadId></InitiateMultipartUploadResult>"),
        "2~xyz");
    // The id is returned decoded, as "a&b", and blanks around it are trimmed, as the case above
    // shows.
    EXPECT_EQ(uploadIdOf("<InitiateMultipartUploadResult><UploadId>a&amp;b</UploadId>"
                         "</InitiateMultipartUploadResult>"),
              "a&b");
    // An <UploadId> counts only below the right root element. Anything else, broken XML and an
    // empty answer included, gives an empty id, which callers take as "no upload was started".
    EXPECT_EQ(uploadIdOf("<Error><UploadId>x</UploadId></Error>"), "");
    EXPECT_EQ(uploadIdOf("<UploadId>x</UploadId> and text"), "");
    EXPECT_EQ(uploadIdOf(""), "");

    // Blanks that kept the connection alive come before the document.
    const TCompleteAnswer done = readCompleteAnswer(
        "   \n  <?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUploadResult xmlns=\"http://"
        "s3.amazonaws.com/doc/2006-03-01/\"><ETag>&quot;abc-2&quot;</ETag></CompleteMultipartUploadResult>");
    EXPECT_EQ(done.kind, TCompleteAnswer::TKind::Completed);
    // The entities are decoded but the quotes stay, the same form an ETag header has.
    EXPECT_EQ(done.etag, "\"abc-2\"");
    // An empty ETag is passed on as empty and is no reading error; the upload then asks the object
    // itself for it.
    EXPECT_EQ(readCompleteAnswer("<CompleteMultipartUploadResult><ETag></ETag></CompleteMultipartUploadResult>").etag,
              "");
    // Kept apart from Unreadable, because the server can answer 200 and still report a failed
    // completion in the body.
    EXPECT_EQ(readCompleteAnswer("<Error><Code>InternalError</Code></Error>").kind, TCompleteAnswer::TKind::Error);
    const TCompleteAnswer other = readCompleteAnswer("<Other/>");
    EXPECT_EQ(other.kind, TCompleteAnswer::TKind::Unreadable);
    // The text has to name the element that was found, since it ends up in the error lines a user
    // sees.
    EXPECT_NE(other.problem.find("<Other>"), std::string::npos) << other.problem;
    EXPECT_EQ(readCompleteAnswer("not xml").kind, TCompleteAnswer::TKind::Unreadable);
    EXPECT_EQ(readCompleteAnswer("").problem, "it is empty");
    EXPECT_EQ(errorCodeOf("<Error><Code>NoSuchUpload</Code></Error>"), "NoSuchUpload");
    EXPECT_EQ(errorCodeOf("<Fine/>"), "");
}

// ---- Uploads against the multipart server ------------------------------------

// A file of three parts of 8 bytes and one of 3, sent with parts of 8 bytes.
struct Upload {
    // The order of these members matters: path is initialised by writing bytes into dir, so both
    // must exist before it.
    TempDir dir;
    // 27 bytes are 3 * 8 + 3, so the last part is a short one.
    std::string bytes = patterned(27, 5);
    std::string path = dir.write("f.bin", bytes).string();
    static constexpr std::int64_t PartBytes = 8;

    // Numbers start at 1, as S3's do. substr stops at the end of the data: part 4 starts at 24 and
    // yields the 3 remaining bytes.
    std::string part(int number) const {
        return bytes.substr(static_cast<std::size_t>((number - 1) * PartBytes), PartBytes);
    }
};

// Settings shared by the tests that look at requests. It must be called before PutObject; without
// it the small file would not go up in parts of 8 bytes.
void useParts(TS3Storage& storage) {
    storage.SetClock(fixedClock);
    // Lowers the smallest part size the storage accepts, so that parts of 8 bytes are not raised.
    storage.SetLeastPartSize(1);
    // With a first argument of 0 even a file of 27 bytes is uploaded in parts.
    storage.SetMultipart(0, Upload::PartBytes);
    // One request at a time, in order, as the requests below are read.
    storage.SetConnections(1);
}

TEST(MultipartWire, Version2SignsEveryRequestWithItsSubResources) {
    const ScopedTimeZone zone(CentralEurope);
    const Upload file;
    MultipartServer server;
    TS3Storage storage(KeyId, Secret, server.endpoint());
    useParts(storage);
    std::int64_t written = 0;
    // Adds up the reported write counts, to be compared at the end with the bytes the server
    // received.
    storage.SetOnStatus([&written](void*, THookSocketReason reason, const std::string& value) {
        if (reason == HR_WriteCount)
            written += std::stoll(value);
    });
    {
        // The inner block closes the file before the checks begin.
        TFileStream source(file.path, TFileStream::Mode::OpenRead);
        ASSERT_TRUE(storage.PutObject("demokey-b", "f.bin", source, true)) << storage.ErrorText();
    }
    EXPECT_TRUE(storage.ErrorLines().empty());
    EXPECT_EQ(server.objectBytes("/demokey-b/f.bin"), file.bytes);
    // The completion has to close the upload on the server; an open one would keep its parts
    // stored.
    EXPECT_TRUE(server.openUploads().empty());

    const auto raw = server.server().requests();
    // The start, four parts and the completion, in this order because just one connection is used.
    ASSERT_EQ(raw.size(), 6u);
    const std::string port = std::to_string(server.server().port());
    // The start: the content type a single PUT would send, and no body.
    EXPECT_EQ(raw[0], "POST /demokey-b/f.bin?uploads HTTP/1.0\r\nHost: 127.0.0.1:" + port +
                          "\r\nUser-Agent: Mozilla/4.0 (compatible; Synapse)\r\nContent-Type: "
                          "binary/octet-stream\r\nContent-Length: 0\r\nDate: " +
                          FixedDate + "\r\nAuthorization: AWS demokey:" +
                          referenceSignature(Secret, std::string("POST\n\nbinary/octet-stream\n") + FixedDate +
                                                         "\n/demokey-b/f.bin?uploads") +
                          "\r\n\r\n");
    // The expected completion is built while the parts are checked, so it names them in the order
    // they were sent.
    std::string completeBody = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    // Counts the size of each raw request, headers included.
    std::int64_t total = static_cast<std::int64_t>(raw[0].size());
    for (int number = 1; number <= 4; ++number) {
        const RawRequest part = parsedRequest(raw[static_cast<std::size_t>(number)]);
        // The digest goes out in two forms: base64 of the raw bytes in Content-MD5, and hex
        // between quotes as the ETag that the completion hands back.
        const std::string md5 = base64(MultipartServer::md5Raw(file.part(number)));
        EXPECT_EQ(part.verb, "PUT");
        // The id from the answer to the start goes into the query of each part; its "~" is left
        // unencoded.
        EXPECT_EQ(part.target, "/demokey-b/f.bin?partNumber=" + std::to_string(number) + "&uploadId=upload~1");
        EXPECT_EQ(part.body, file.part(number));
        EXPECT_EQ(part.header("Content-MD5"), md5);
        EXPECT_EQ(part.header("Content-Type"), "binary/octet-stream");
        // Version 2 signs partNumber and uploadId as part of the resource, in the same order as in
        // the target, so a part cannot be moved to another number under the same signature.
        EXPECT_EQ(part.header("Authorization"),
                  "AWS demokey:" + referenceSignature(Secret, "PUT\n" + md5 + "\nbinary/octet-stream\n" + FixedDate +
                                                                  "\n/demokey-b/f.bin?partNumber=" +
                                                                  std::to_string(number) + "&uploadId=upload~1"));
        completeBody += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>\"" +
                        MultipartServer::md5Hex(file.part(number)) + "\"</ETag></Part>";
        total += static_cast<std::int64_t>(raw[static_cast<std::size_t>(number)].size());
    }
    completeBody += "</CompleteMultipartUpload>";
    const RawRequest complete = parsedRequest(raw[5]);
    EXPECT_EQ(complete.verb, "POST");
    EXPECT_EQ(complete.target, "/demokey-b/f.bin?uploadId=upload~1");
    EXPECT_EQ(complete.body, completeBody);
    // The empty line after POST is the place of Content-MD5, which the completion does not send,
    // unlike the parts.
    EXPECT_EQ(complete.header("Authorization"),
              "AWS demokey:" + referenceSignature(Secret, std::string("POST\n\napplication/xml\n") + FixedDate +
                                                              "\n/demokey-b/f.bin?uploadId=upload~1"));
    total += static_cast<std::int64_t>(raw[5].size());
    // The byte counts run over the whole upload.
    EXPECT_EQ(written, total);
}

class MultipartWireV4 : public ::testing::TestWithParam<bool> {};

TEST_P(MultipartWireV4, SignsTheQueryTheContentMd5AndEachPartsPayload) {
    const bool https = GetParam();
    const Upload file;
    // The empty first argument means no fault: the server handles the requests itself.
    MultipartServer server({}, https ? tlsFiles().serverOptions(Cert::Good) : ScriptedServer::Options{});
    TS3Storage storage(KeyId, Secret, server.endpoint());
    useParts(storage);
    storage.SetUseSSL(https);
    storage.SetSignature(TSignatureVersion::V4);
    {
        TFileStream source(file.path, TFileStream::Mode::OpenRead);
        ASSERT_TRUE(storage.PutObject("demokey-b", "f.bin", source, true)) << storage.ErrorText();
    }
    EXPECT_EQ(server.objectBytes("/demokey-b/f.bin"), file.bytes);
    const auto raw = server.server().requests();
    ASSERT_EQ(raw.size(), 6u);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const RawRequest request = parsedRequest(raw[i]);
        // Recomputed from the received request, so a header or query changed after signing would
        // show here, whichever of the six requests it concerns.
        EXPECT_EQ(request.header("Authorization"), recomputedAuthorizationV4(request, KeyId, Secret, "us-east-1"))
            << request.target;
        // Version 4 requests go out without a Date header, unlike those of version 2.
        EXPECT_TRUE(request.header("Date").empty());
        // Indices 1 to 4 are the parts; 0 is the start and 5 the completion.
        if (i >= 1 && i <= 4) {
            EXPECT_NE(request.header("Authorization").find("SignedHeaders=content-md5;content-type;host;"),
                      std::string::npos);
            // Over TLS a file's bytes go unsigned, as a single PUT's do; over plain HTTP each part is hashed.
            EXPECT_EQ(request.header("x-amz-content-sha256"),
                      https ? "UNSIGNED-PAYLOAD" : referenceSha256Hex(file.part(static_cast<int>(i))));
        } else {
            // The start and the completion carry no file data, so their bodies are hashed over TLS
            // too.
            EXPECT_EQ(request.header("x-amz-content-sha256"), referenceSha256Hex(request.body));
        }
    }
    // Signed once more for another query, the start would not verify: the query is signed.
    RawRequest start = parsedRequest(raw[0]);
    const std::string sent = start.header("Authorization");
    start.target = "/demokey-b/f.bin?uploadz";
    EXPECT_NE(recomputedAuthorizationV4(start, KeyId, Secret, "us-east-1"), sent);
}

INSTANTIATE_TEST_SUITE_P(Schemes, MultipartWireV4, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Https" : "Http"; });

// ---- Failures after the start: the upload is aborted, the cause is kept ------

struct FailureCase {
    const char* name;
    // Called with each request. It returns true when it has dealt with the request itself, and
    // false to leave it to the server's normal handling.
    MultipartServer::Fault fault;
    // False leaves a part's body unread on the connection, which the reset case needs.
    bool readPartBodies;
    // Compared from the first line on. More lines may follow before the last one, such as a socket
    // error whose text the test does not fix.
    std::vector<std::string> firstLines; // what the error lines start with
    std::string lastLine;                // the line that ends them
    // Counts aborts carried out by the server itself; it stays 0 where the fault answers the
    // DELETE instead.
    std::size_t aborted;                 // aborts the server saw
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

// The "&" after the number keeps part 1 from matching part 10. It relies on uploadId following
// partNumber in the query.
bool isPart(const RawRequest& request, int number) {
    return request.verb == "PUT" &&
           request.target.find("partNumber=" + std::to_string(number) + "&") != std::string::npos;
}

// The "?" directly before uploadId excludes the parts, where it follows an "&", and the start asks
// for "?uploads". The verb excludes the abort, which has the same target as the completion.
bool isComplete(const RawRequest& request) {
    return request.verb == "POST" && request.target.find("?uploadId=") != std::string::npos;
}

const std::string Refusal = "<Error><Code>AccessDenied</Code><Message>no</Message></Error>";

// Each case breaks another step: a part, the connection, the completion or the abort itself. The
// first error lines must tell the original cause and the last one the state of the upload on the
// server, so a failing abort does not hide why the upload stopped.
const FailureCase FailureCases[] = {
    {"PartRefused",
     [](const RawRequest& r, ScriptedServer::Connection& c) {
         // Part 2 rather than part 1, so the upload already holds a stored part when it fails.
         if (!isPart(r, 2))
             return false;
         c.send(MultipartServer::answer(403, "Forbidden", Refusal));
         return true;
     },
     true,
     {"Http Result: Forbidden", Refusal},
     AbortedLine,
     1},
    {"ConnectionResetMidPart",
     [](const RawRequest& r, ScriptedServer::Connection& c) {
         if (!isPart(r, 3))
             return false;
         // Takes 3 of the 8 body bytes, so the client is cut off while its part is being sent. No
         // status ever arrives, which is why the expected "Http Result: " ends there.
         c.readBytes(3);
         c.close(); // bytes left unread: the close resets the connection
         return true;
     },
     false,
     {"Http Result: "},
     AbortedLine,
     1},
    {"CompleteAnswered200WithAnError",
     [](const RawRequest& r, ScriptedServer::Connection& c) {
         if (!isComplete(r))
             return false;
         // The line feed before the document splits the body into two error lines, an empty one
         // and the one with <Error>; both are expected below.
         c.send(MultipartServer::answer(200, "OK", "\n   <Error><Code>InternalError</Code></Error>"));
         return true;
     },
     true,
     {"Http Result: OK", "The server failed to complete the multipart upload after it answered OK:", "",
      "   <Error><Code>InternalError</Code></Error>"},
     AbortedLine,
     1},
    {"CompleteNotUnderstood",
     [](const RawRequest& r, ScriptedServer::Connection& c) {
         if (!isComplete(r))
             return false;
         c.send(MultipartServer::answer(200, "OK", "<Nothing/>"));
         return true;
     },
     true,
     {"Http Result: OK",
      "The answer to the completion of the multipart upload is not understood: its document element is <Nothing>, "
      "not <CompleteMultipartUploadResult>"},
     AbortedLine,
     1},
    {"PartWithoutETag",
     [](const RawRequest& r, ScriptedServer::Connection& c) {
         if (!isPart(r, 1))
             return false;
         // A success without an ETag is useless for a part: the completion must name one for each,
         // so the upload ends here.
         c.send(MultipartServer::answer(200, "OK", ""));
         return true;
     },
     true,
     {"Http Result: OK", "The answer to part 1 names no ETag"},
     AbortedLine,
     1},
    {"AbortRefusedToo",
     [](const RawRequest& r, ScriptedServer::Connection& c) {
         // Refuses the abort as well as part 2. The last line then has to name the upload's id and
         // key, because somebody may have to remove it by hand.
         if (!isPart(r, 2) && r.verb != "DELETE")
             return false;
         c.send(MultipartServer::answer(403, "Forbidden", Refusal));
         return true;
     },
     true,
     {"Http Result: Forbidden", Refusal},
     "The server still holds upload upload~1 of f.bin: aborting it failed: the server answered 403 Forbidden "
     "(AccessDenied)",
     0},
    {"AbortFindsNoUpload",
     [](const RawRequest& r, ScriptedServer::Connection& c) {
         if (!isPart(r, 2) && r.verb != "DELETE")
             return false;
         // The part fails with a 500 and the abort is told that no such upload exists. That is no
         // failed abort: nothing is left to remove, and the last line says so.
         c.send(r.verb == "DELETE"
                    ? MultipartServer::answer(404, "Not Found", "<Error><Code>NoSuchUpload</Code></Error>")
                    : MultipartServer::answer(500, "Internal Server Error", ""));
         return true;
     },
     true,
     {"Http Result: Internal Server Error"},
     "The server holds no upload upload~1 of f.bin any more (NoSuchUpload): it has been completed or aborted "
     "already.",
     0},
};

class MultipartFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MultipartFailure, AbortsTheUploadAndKeepsWhatWentWrong) {
    const FailureCase& c = GetParam();
    const Upload file;
    MultipartServer server(c.fault);
    server.setReadPartBodies(c.readPartBodies);
    TS3Storage storage(KeyId, Secret, server.endpoint());
    useParts(storage);
    {
        TFileStream source(file.path, TFileStream::Mode::OpenRead);
        EXPECT_FALSE(storage.PutObject("demokey-b", "f.bin", source, true));
    }
    const TStringList& lines = storage.ErrorLines();
    // Makes sure that the indexed reads below stay in range: the expected first lines plus at
    // least the closing one.
    ASSERT_GE(lines.size(), c.firstLines.size() + 1) << storage.ErrorText();
    for (std::size_t i = 0; i < c.firstLines.size(); ++i)
        EXPECT_EQ(lines[i], c.firstLines[i]) << storage.ErrorText();
    EXPECT_EQ(lines.back(), c.lastLine) << storage.ErrorText();
    EXPECT_EQ(server.abortedUploads(), c.aborted);
    // The abort is the last request and names the id that the start returned.
    EXPECT_EQ(server.requestLines().back(), "DELETE /demokey-b/f.bin?uploadId=upload~1");
    // No object may appear under the key when its upload failed.
    EXPECT_TRUE(server.objectBytes("/demokey-b/f.bin").empty());
    // The abort is signed for its sub-resource like every other request.
    const RawRequest abort = parsedRequest(server.server().requests().back());
    // The two empty lines after DELETE stand for MD5 and content type, which an abort does not
    // send. The date is read from the request itself.
    EXPECT_EQ(abort.header("Authorization"),
              "AWS demokey:" + referenceSignature(Secret, "DELETE\n\n\n" + abort.header("Date") +
                                                              "\n/demokey-b/f.bin?uploadId=upload~1"));
}

INSTANTIATE_TEST_SUITE_P(Faults, MultipartFailure, ::testing::ValuesIn(FailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(MultipartFailure, AFileThatShrinksMidUploadFailsAndIsAborted) {
    Upload file;
    // Returning false leaves the part to the server, so the failure arises purely from what the
    // client finds when it goes on reading its file.
    MultipartServer server([&file](const RawRequest& r, ScriptedServer::Connection&) {
        // The new length of 12 ends inside part 2, which covers bytes 8 to 15; part 3 would start
        // at 16 and finds nothing to read.
        if (isPart(r, 2))
            std::filesystem::resize_file(file.path, 12);
        return false;
    });
    TS3Storage storage(KeyId, Secret, server.endpoint());
    useParts(storage);
    TFileStream source(file.path, TFileStream::Mode::OpenRead);
    EXPECT_FALSE(storage.PutObject("demokey-b", "f.bin", source, true));
    // There is no status text because no answer caused the failure; the reason is found locally,
    // and the upload is still aborted.
    EXPECT_EQ(storage.ErrorLines(),
              (TStringList{"Http Result: ", "the file changed while it was uploaded", AbortedLine}));
    EXPECT_TRUE(server.openUploads().empty());
    EXPECT_EQ(server.abortedUploads(), 1u);
}

TEST(MultipartFailure, AStartThatFailsLeavesNothingToAbort) {
    // Two ways for the start to fail: refused outright, and answered 200 without an id.
    for (const std::string& answer : {MultipartServer::answer(403, "Forbidden", Refusal),
                                      MultipartServer::answer(200, "OK", "<InitiateMultipartUploadResult/>")}) {
        MultipartServer server([&answer](const RawRequest&, ScriptedServer::Connection& c) {
            c.send(answer);
            return true;
        });
        const Upload file;
        TS3Storage storage(KeyId, Secret, server.endpoint());
        useParts(storage);
        TFileStream source(file.path, TFileStream::Mode::OpenRead);
        EXPECT_FALSE(storage.PutObject("demokey-b", "f.bin", source, true));
        // Exactly one request: without an id there are no parts to send, and an abort would have
        // nothing to name.
        EXPECT_EQ(server.requestLines(), std::vector<std::string>{"POST /demokey-b/f.bin?uploads"});
        // A 200 explains nothing by itself, so there the missing UploadId must be stated; the 403
        // carries its own reason.
        if (answer.find("200 OK") != std::string::npos) {
            EXPECT_EQ(storage.ErrorLines().at(1), "The answer to the start of the multipart upload names no UploadId");
        }
    }
}

// An abort that gets no answer is given up on at its own bound, and says so.
TEST(MultipartFailure, AnUnansweredAbortEndsAtItsBound) {
    MultipartServer server([](const RawRequest& r, ScriptedServer::Connection& c) {
        // The refused part is just the trigger that makes the client send its abort.
        if (isPart(r, 1)) {
            c.send(MultipartServer::answer(403, "Forbidden", Refusal));
            return true;
        }
        if (r.verb != "DELETE")
            return false;
        // Keeps the connection open without a word until the client gives up, so the client's own
        // limit has to end the wait.
        c.holdUntilClientGone();
        return true;
    });
    const Upload file;
    TS3Storage storage(KeyId, Secret, server.endpoint());
    useParts(storage);
    // Far longer than the abort's bound of 300 ms. If the abort waited by this timeout, it would
    // take 10 s and miss the limit of 8 s below.
    storage.SetReceiveTimeout(10000);
    storage.SetAbortUploadDeadline(300);
    TFileStream source(file.path, TFileStream::Mode::OpenRead);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(storage.PutObject("demokey-b", "f.bin", source, true));
    // Well above 0.3 s to allow for a slow machine, yet under the 10 s of the receive timeout, so
    // it tells which of the two ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_EQ(storage.ErrorLines().back(), "The server still holds upload upload~1 of f.bin: aborting it failed: No "
                                           "complete answer from " +
                                               server.endpoint() + " within 0.3 s");
}

// A file that would need parts above 5 GiB is refused before anything is sent.
TEST(MultipartFailure, AFileTooLargeForTenThousandPartsIsNotSent) {
    // A stream that claims a size without holding any data: the refusal has to come from Size()
    // alone, before a byte is read.
    class Huge final : public TStream {
    public:
        // 10000 parts of 5 GiB are 53687091200000 bytes; the one more is what makes it too large.
        std::int64_t Size() const override { return std::int64_t{10000} * (std::int64_t{5} << 30) + 1; }
        std::int64_t Position() const override { return 0; }
        void Seek(std::int64_t) override {}
        std::size_t Read(char*, std::size_t) override { return 0; }
        using TStream::Write;
        void Write(const char*, std::size_t) override {}
    } huge;
    MultipartServer server;
    TS3Storage storage(KeyId, Secret, server.endpoint());
    EXPECT_FALSE(storage.PutObject("b", "huge", huge, true));
    EXPECT_EQ(storage.ErrorLines(), (TStringList{"Http Result: ", "Request not sent: the file holds 53687091200001 "
                                                                  "bytes, more than 10000 parts of at most 5 GiB "
                                                                  "each can carry"}));
    // Stopped before counting, so that the number of accepted connections is final.
    server.server().stop();
    EXPECT_EQ(server.server().acceptedCount(), 0u);
}

// ---- The checks of the ETag --------------------------------------------------

struct ETagCase {
    const char* name;
    // The answer to the completion (multipart) or to the PUT (single); "" keeps the server's own.
    std::function<std::string(const std::string& trueETag)> answer;
    // What PutObject must return for this answer.
    bool succeeds;
};

void PrintTo(const ETagCase& c, std::ostream* os) {
    *os << c.name;
}

// The ETag is put in as given, quotes included and without escaping. Extra headers must each end
// with CR LF, or the response would be malformed.
std::string completion(const std::string& etag, const std::string& headers = {}) {
    return MultipartServer::answer(
        200, "OK", "<CompleteMultipartUploadResult><ETag>" + etag + "</ETag></CompleteMultipartUploadResult>", headers);
}

// The ETag may come in the body or just in the header, and hex digits may be upper case. A wrong
// digest or part count fails: for a tag ending in -4", the last two characters are replaced by 5".
// Under KMS encryption an ETag is no MD5, so a strange one must pass.
const ETagCase MultipartETagCases[] = {
    {"TheServersOwn", {}, true},
    {"InTheHeaderOnly", [](const std::string& e) { return completion("", "ETag: " + e + "\r\n"); }, true},
    {"WrongInTheElement", [](const std::string&) { return completion("\"0123456789abcdef0123456789abcdef-4\""); },
     false},
    {"WrongCount", [](const std::string& e) { return completion(e.substr(0, e.size() - 2) + "5\""); }, false},
    {"UpperCaseHex",
     [](const std::string& e) {
         std::string upper = e;
         // The cast matters because std::toupper is undefined for negative values. Quotes, digits
         // and the dash pass through unchanged.
         for (char& c : upper)
             c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return completion(upper);
     },
     true},
    {"WrongButUnderKms",
     [](const std::string&) { return completion("\"feed-4\"", "x-amz-server-side-encryption: aws:kms\r\n"); }, true},
};

class MultipartETag : public ::testing::TestWithParam<ETagCase> {};

TEST_P(MultipartETag, IsTheMd5OfThePartsMd5sOrTheUploadFailsAndTheObjectStays) {
    const ETagCase& c = GetParam();
    const Upload file;
    std::string parts;
    // S3's multipart ETag is the MD5 of the parts' raw digests put together, here 4 * 16 = 64
    // bytes, followed by a dash and the number of parts.
    for (int number = 1; number <= 4; ++number)
        parts += MultipartServer::md5Raw(file.part(number));
    const std::string trueETag = quotedETag(MultipartServer::md5Hex(parts) + "-4");
    MultipartServer server([&c, &trueETag](const RawRequest& r, ScriptedServer::Connection& connection) {
        // An empty answer has to be ruled out before the call below, since calling an empty
        // std::function throws.
        if (!c.answer || !isComplete(r))
            return false;
        connection.send(c.answer(trueETag));
        return true;
    });
    TS3Storage storage(KeyId, Secret, server.endpoint());
    useParts(storage);
    TFileStream source(file.path, TFileStream::Mode::OpenRead);
    EXPECT_EQ(storage.PutObject("demokey-b", "f.bin", source, true), c.succeeds) << storage.ErrorText();
    if (!c.succeeds) {
        ASSERT_EQ(storage.ErrorLines().size(), 2u) << storage.ErrorText();
        EXPECT_EQ(storage.ErrorLines()[0], "Http Result: OK");
        const std::string& line = storage.ErrorLines()[1];
        // Strips the quotes at both ends, so the line has to name the bare value that was
        // expected.
        EXPECT_NE(line.find(trueETag.substr(1, trueETag.size() - 2)), std::string::npos) << line;
        EXPECT_NE(line.find("the object f.bin stays on the server as it was stored."), std::string::npos) << line;
    }
    // Completed either way: nothing to abort.
    EXPECT_EQ(server.abortedUploads(), 0u);
    // Starts with "POST ", so the completion was the last request: a mismatch causes no DELETE,
    // and an ETag found in the header needs no HEAD.
    EXPECT_EQ(server.requestLines().back().rfind("POST ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, MultipartETag, ::testing::ValuesIn(MultipartETagCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Ceph RGW 16 completes with an empty ETag; the object's own, from one HEAD, is checked.
TEST(MultipartETag, AnEmptyOneIsAskedOfTheObject) {
    // Right leaves the HEAD to the server, which knows the object's true ETag; Wrong and Missing
    // answer it in the server's place.
    enum class Head { Right, Wrong, Missing };
    for (const Head head : {Head::Right, Head::Wrong, Head::Missing}) {
        const Upload file;
        MultipartServer server([head](const RawRequest& r, ScriptedServer::Connection& connection) {
            if (head == Head::Right || r.verb != "HEAD")
                return false;
            // Both answers give the object's length without a body, as an answer to HEAD does.
            connection.send(head == Head::Wrong ? "HTTP/1.1 200 OK\r\nETag: \"00000000000000000000000000000000-4\"\r\n"
                                                  "Content-Length: 27\r\n\r\n"
                                                : "HTTP/1.1 404 Not Found\r\nContent-Length: 27\r\n\r\n");
            return true;
        });
        // Makes the server complete the upload normally but leave the ETag in its answer empty.
        server.setEmptyCompletionETag(true);
        TS3Storage storage(KeyId, Secret, server.endpoint());
        useParts(storage);
        TFileStream source(file.path, TFileStream::Mode::OpenRead);
        // An ETag that cannot be read counts as a failure too, because the upload was then not
        // verified.
        EXPECT_EQ(storage.PutObject("demokey-b", "f.bin", source, true), head == Head::Right) << storage.ErrorText();
        // Nothing follows the HEAD: even after a mismatch the object is not deleted.
        EXPECT_EQ(server.requestLines().back(), "HEAD /demokey-b/f.bin");
        if (head == Head::Wrong) {
            EXPECT_NE(storage.ErrorText().find("00000000000000000000000000000000-4"), std::string::npos)
                << storage.ErrorText();
        }
        if (head == Head::Missing) {
            EXPECT_EQ(storage.ErrorLines().back(), "The object f.bin was stored, but its ETag could not be read to "
                                                   "check it against the parts sent.");
        }
        // The upload was completed before the check, so there is none left to abort, whatever the
        // HEAD says.
        EXPECT_EQ(server.abortedUploads(), 0u);
        EXPECT_TRUE(server.openUploads().empty());
    }
}

// The ETag is compared just where it can be the MD5 of the body. Under KMS or a customer's key it
// is not, a value such as "...-3" belongs to a multipart object, and without an ETag there is
// nothing to compare; these cases succeed. Under AES256 the ETag is still the MD5, so a wrong one
// fails.
const ETagCase SinglePutETagCases[] = {
    {"TheMd5", {}, true},
    {"QuotesAndUpperCase",
     [](const std::string& e) {
         std::string upper = e;
         for (char& c : upper)
             c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return MultipartServer::answer(200, "OK", "", "ETag: " + upper + "\r\n");
     },
     true},
    {"Wrong",
     [](const std::string&) {
         return MultipartServer::answer(200, "OK", "", "ETag: \"0123456789abcdef0123456789abcdef\"\r\n");
     },
     false},
    {"WrongUnderKms",
     [](const std::string&) {
         return MultipartServer::answer(
             200, "OK", "", "ETag: \"0123456789abcdef0123456789abcdef\"\r\nx-amz-server-side-encryption: aws:kms\r\n");
     },
     true},
    {"WrongUnderACustomersKey",
     [](const std::string&) {
         return MultipartServer::answer(200, "OK", "",
                                        "ETag: \"0123456789abcdef0123456789abcdef\"\r\n"
                                        "x-amz-server-side-encryption-customer-algorithm: AES256\r\n");
     },
     true},
    {"WrongUnderAes256",
     [](const std::string&) {
         return MultipartServer::answer(
             200, "OK", "", "ETag: \"0123456789abcdef0123456789abcdef\"\r\nx-amz-server-side-encryption: AES256\r\n");
     },
     false},
    {"AMultipartOne",
     [](const std::string&) {
         return MultipartServer::answer(200, "OK", "", "ETag: \"0123456789abcdef0123456789abcdef-3\"\r\n");
     },
     true},
    {"None", [](const std::string&) { return MultipartServer::answer(200, "OK", ""); }, true},
};

// The case and whether the body comes from a file (true) or from memory (false).
class SinglePutETag : public ::testing::TestWithParam<std::tuple<ETagCase, bool>> {};

TEST_P(SinglePutETag, AnMd5ETagMustBeTheOneOfTheBytesSent) {
    const auto& [c, file] = GetParam();
    const std::string bytes = patterned(100000, 9);
    // c is a structured binding, which C++17 does not let a lambda capture by its plain name,
    // hence the "&c = c".
    MultipartServer server([&c = c, &bytes](const RawRequest& r, ScriptedServer::Connection& connection) {
        if (!c.answer)
            return false;
        // Compared in the handler before it answers, so a wrong ETag result cannot be blamed on
        // bytes damaged on the way.
        EXPECT_EQ(r.body, bytes);
        connection.send(c.answer(quotedETag(MultipartServer::md5Hex(bytes))));
        return true;
    });
    TS3Storage storage(KeyId, Secret, server.endpoint());
    TempDir dir;
    const std::string path = dir.write("one.bin", bytes).string();
    TMemoryStream document;
    document.Write(bytes);
    TFileStream stream(path, TFileStream::Mode::OpenRead);
    // Both kinds of stream have to lead to the same check. The last argument changes with them:
    // true with the file, false with the document.
    const bool ok = file ? storage.PutObject("b", "one%20file", stream, true)
                         : storage.PutObject("b", "one%20file", document, false);
    EXPECT_EQ(ok, c.succeeds) << storage.ErrorText();
    // PutObject takes a key that is already encoded and sends it as it is; encoding it again would
    // give "one%2520file". DeleteObjects, by contrast, takes raw keys.
    EXPECT_EQ(server.requestLines(), std::vector<std::string>{"PUT /b/one%20file"});
    if (!c.succeeds) {
        // The message shows the key decoded, as "one file". One text serves both failing cases
        // because they send the same wrong ETag.
        EXPECT_EQ(storage.ErrorLines(),
                  (TStringList{"Http Result: OK", "The server's ETag \"0123456789abcdef0123456789abcdef\" is not " +
                                                      MultipartServer::md5Hex(bytes) +
                                                      ", the MD5 of the bytes sent: the object one file stays on the "
                                                      "server as it arrived."}));
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, SinglePutETag,
                         ::testing::Combine(::testing::ValuesIn(SinglePutETagCases), ::testing::Bool()),
                         [](const auto& p) {
                             // Eight cases times two sources give 16 tests; the suffix keeps the
                             // two runs of a case apart, as in "WrongFile" and "WrongDocument".
                             return std::string(std::get<0>(p.param).name) +
                                    (std::get<1>(p.param) ? "File" : "Document");
                         });

// ---- Cancels -----------------------------------------------------------------

// The window's way: the terminate request is set, then the request aborted, at
// any moment; the cancel button may be pressed again and again. Whatever the
// moment, the server keeps no open upload, and an upload that was started was
// either aborted or completed.
TEST(MultipartCancel, AtRandomMomentsLeavesNoUploadOpen) {
    // The millisecond for each request stretches the upload, so that the random cancels have a
    // chance to fall inside it.
    MultipartServer server([](const RawRequest&, ScriptedServer::Connection&) {
        std::this_thread::sleep_for(1ms);
        return false;
    });
    // 65543 bytes in parts of 8192 make nine parts, the last of 7 bytes. The number of connections
    // is left at its default here, unlike in useParts.
    const std::string bytes = patterned(64 * 1024 + 7, 3);
    TempDir dir;
    const std::string path = dir.write("c.bin", bytes).string();
    // One storage serves all rounds, so a cancel that left something behind would disturb the
    // round after it.
    TS3Storage storage(KeyId, Secret, server.endpoint());
    storage.SetLeastPartSize(1);
    storage.SetMultipart(0, 8 * 1024);
    std::atomic<bool> cancelled{false};
    storage.SetCancelCheck([&cancelled] { return cancelled.load(); });
    const unsigned seed = std::random_device{}();
    // Printed with a failure, so the same delays can be used again. The timing of the threads
    // still varies from run to run.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMicros(0, 30000);

    int cancelledRounds = 0;
    for (int round = 0; round < 60; ++round) {
        // Reset before the upload starts; left set, the flag would cancel the new round at once.
        cancelled = false;
        TFileStream source(path, TFileStream::Mode::OpenRead);
        // The launch policy is needed: a deferred task would not start by itself, wait_for would
        // not report it ready, and the loop below would run for ever. The source outlives the task
        // because get() is called before the round ends.
        auto upload = std::async(std::launch::async, [&] { return storage.PutObject("b", "c.bin", source, true); });
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
        // Set before the first AbortRequest, so that code woken by a broken request already sees
        // that the user cancelled.
        cancelled = true;
        // Repeats the abort every millisecond until the upload returns. Some of these calls can
        // fall into the storage's own request that aborts the upload, which must get through all
        // the same.
        while (upload.wait_for(1ms) != std::future_status::ready)
            storage.AbortRequest();
        const bool ok = upload.get();
        // Checked for finished uploads as well: a cancel that comes too late must not leave one
        // open either.
        EXPECT_TRUE(server.openUploads().empty()) << "round " << round << ": " << storage.ErrorText();
        if (!ok) {
            ++cancelledRounds;
            const std::string& last = storage.ErrorLines().back();
            // Nothing started, or it was aborted; a completion cut off by the cancel
            // may have been done by the server all the same, and then there is
            // nothing left to abort.
            EXPECT_TRUE(last == AbortedLine || last.rfind("Http Result: ", 0) == 0 || last.empty() ||
                        last.rfind("Cancelled", 0) == 0 || last.find("(NoSuchUpload)") != std::string::npos)
                << "round " << round << ": " << storage.ErrorText();
        }
    }
    // Guards against a test that proves nothing: if each upload had finished before its cancel,
    // the checks above would not have run.
    EXPECT_GT(cancelledRounds, 0);
    // At least one cancel has to come after the start, so that a real abort was among the rounds.
    EXPECT_GT(server.abortedUploads(), 0u);
}

} // namespace
