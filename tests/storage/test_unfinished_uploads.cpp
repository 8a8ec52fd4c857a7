// Unfinished multipart uploads: their listing page by page, the bytes their parts
// hold, and their abort, as the requests go on the wire and as the answers read.
#include "FixedRequest.h"
#include "RequestCheck.h"
#include "support/ScopedTimeZone.h"
#include "storage/Multipart.h"
#include "storage/S3Names.h"
#include "storage/uS3Storage.h"
#include "support/RawRequest.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

// Both page builders put this default namespace on their document element, so the readers have to
// match element names with a namespace in force. The item listing in the refusal cases comes
// without it.
const std::string Namespace = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";

// The key goes into the XML as it stands, so a caller must escape it first: " c &amp; d " here is
// read back as " c & d ". The start time is the same for each upload.
std::string uploadXml(const std::string& key, const std::string& id) {
    return "<Upload><Key>" + key + "</Key><UploadId>" + id +
           "</UploadId><Initiated>2027-01-02T10:00:00.000Z</Initiated></Upload>";
}

// Left out, the two markers still appear as empty elements, which is how the last page of a
// listing looks here. A key marker needs the same XML escaping as a key.
std::string uploadsPage(const std::string& uploads, bool truncated, const std::string& nextKey = {},
                        const std::string& nextId = {}) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListMultipartUploadsResult" + Namespace +
           "><Bucket>bkt</Bucket><IsTruncated>" + (truncated ? "true" : "false") + "</IsTruncated><NextKeyMarker>" +
           nextKey + "</NextKeyMarker><NextUploadIdMarker>" + nextId + "</NextUploadIdMarker>" + uploads +
           "</ListMultipartUploadsResult>";
}

// The size is text rather than a number so that a test can also write what no integer could hold,
// such as "12kB" or twenty nines.
std::string partXml(int number, const std::string& size) {
    return "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>\"e\"</ETag><Size>" + size +
           "</Size></Part>";
}

std::string partsPage(const std::string& parts, bool truncated, const std::string& next = {}) {
    return "<ListPartsResult" + Namespace + "><IsTruncated>" + (truncated ? "true" : "false") +
           "</IsTruncated><NextPartNumberMarker>" + next + "</NextPartNumberMarker>" + parts + "</ListPartsResult>";
}

// Content-Length is counted from the body, so a case can change its XML without breaking the
// framing. "Connection: close" announces what serverAnswering does after each answer.
std::string answer(int code, const std::string& reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Answers connection i with answers[i] (the last again once they run out).
std::unique_ptr<ScriptedServer> serverAnswering(std::vector<std::string> answers) {
    // An atomic cannot be copied, but a closure holding a shared_ptr to one can, and its copies go
    // on counting together.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    return std::make_unique<ScriptedServer>([answers = std::move(answers), next](ScriptedServer::Connection& c) {
        // fetch_add gives the count before the increment: with two answers, connections 0, 1 and 2
        // get answers 0, 1 and 1. The list must hold at least one answer, since size() - 1 wraps
        // round for an empty one.
        const std::size_t at = std::min(next->fetch_add(1), answers.size() - 1);
        c.readRequest();
        c.send(answers[at]);
        c.close();
    });
}

// Keeps the server's order, so that requests[0] and requests[1] can be read as the first and
// second page asked for.
std::vector<RawRequest> received(const ScriptedServer& server) {
    std::vector<RawRequest> requests;
    for (const std::string& raw : server.requests())
        requests.push_back(parsedRequest(raw));
    return requests;
}

// The V2 Authorization a store expects for a body-less request that signs resource.
std::string v2Authorization(const std::string& verb, const std::string& resource) {
    // After the verb come two empty lines, for the Content-MD5 and the Content-Type that a request
    // without a body does not send, then the date and the resource.
    return std::string("AWS ") + KeyId + ":" +
           referenceSignature(Secret, verb + "\n\n\n" + FixedDate + "\n" + resource);
}

// Holds one server and one client talking to it, both made by open(). Members are destroyed in
// reverse order, so the client goes before its server and the time zone is restored last.
class UnfinishedUploadsWire : public ::testing::Test {
protected:
    // The server comes first because the client's endpoint needs its port. A test may call this
    // again: both are then replaced, and the new server's requests start from none. The fixed
    // clock makes the Date, and with it the signature, predictable.
    void open(std::vector<std::string> answers) {
        server = serverAnswering(std::move(answers));
        storage = std::make_unique<TS3Storage>(KeyId, Secret, "127.0.0.1:" + std::to_string(server->port()));
        storage->SetClock(fixedClock);
    }
    // The Date line is written in local time with its offset, so the zone is pinned for it to
    // equal FixedDate on a machine in any zone.
    const ScopedTimeZone zone{CentralEurope};
    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<TS3Storage> storage;
};

TEST(UploadsPage, ReadsEveryUploadAndTheMarkersOfTheNextPage) {
    const TUploadsPage page = readUploadsPage(
        uploadsPage(uploadXml("a b/big.bin", "2~x") + uploadXml(" c &amp; d ", "3~y"), true, " c &amp; d ", "3~y"));
    ASSERT_TRUE(page.ok) << page.problem;
    ASSERT_EQ(page.uploads.size(), 2u);
    EXPECT_EQ(page.uploads[0].key, "a b/big.bin");
    EXPECT_EQ(page.uploads[0].uploadId, "2~x");
    EXPECT_EQ(page.uploads[0].initiated, "2027-01-02T10:00:00.000Z");
    // Keys and the key marker exactly, blanks at either end included: the aborts and the next page name them.
    EXPECT_EQ(page.uploads[1].key, " c & d ");
    EXPECT_TRUE(page.truncated);
    EXPECT_EQ(page.nextKeyMarker, " c & d ");
    EXPECT_EQ(page.nextUploadIdMarker, "3~y");

    // The blanks stand before the XML declaration, which strict XML forbids; the reader has to
    // accept such a page all the same.
    const TUploadsPage last = readUploadsPage("  " + uploadsPage("", false));
    ASSERT_TRUE(last.ok) << last.problem;
    EXPECT_TRUE(last.uploads.empty());
    EXPECT_FALSE(last.truncated);
}

// The empty problem of the last case is a mark for the loop: the rest of that message is the XML
// parser's own wording, so only its beginning is compared.
TEST(UploadsPage, AnythingButSuchAListingIsNotOne) {
    const struct {
        const char* title;
        std::string body;
        std::string problem;
    } cases[] = {
        {"empty", "", "it is empty"},
        {"a bucket's item listing, as a store that ignores ?uploads sends",
         "<ListBucketResult><Contents><Key>k</Key></Contents></ListBucketResult>",
         "its document element is <ListBucketResult>, not <ListMultipartUploadsResult>"},
        {"no XML", "uploads: none", ""},
    };
    for (const auto& c : cases) {
        const TUploadsPage page = readUploadsPage(c.body);
        EXPECT_FALSE(page.ok) << c.title;
        if (!c.problem.empty())
            EXPECT_EQ(page.problem, c.problem) << c.title;
        else
            EXPECT_EQ(page.problem.rfind("it is no XML document: ", 0), 0u) << c.title << ": " << page.problem;
    }
}

TEST(PartsPage, SumsThePartSizesAndRefusesASizeThatIsNoNumber) {
    // The sum is 5242880 + 17 = 5242897, for this page alone; adding up several pages is left to
    // UploadedBytes.
    const TPartsPage page = readPartsPage(partsPage(partXml(1, "5242880") + partXml(2, "17"), true, "2"));
    ASSERT_TRUE(page.ok) << page.problem;
    EXPECT_EQ(page.bytes, 5242897);
    EXPECT_EQ(page.partCount, 2);
    EXPECT_TRUE(page.truncated);
    EXPECT_EQ(page.nextPartNumberMarker, "2");

    // Each size fails in its own way: nothing there, a sign, letters after the digits, and a
    // number beyond 64 bits. A refused size fails the whole page, so no sum that is too small gets
    // reported.
    for (const char* size : {"", "-1", "12kB", "99999999999999999999"}) {
        const TPartsPage bad = readPartsPage(partsPage(partXml(3, size), false));
        EXPECT_FALSE(bad.ok) << size;
        EXPECT_EQ(bad.problem, "part 3 has no size in bytes (\"" + std::string(size) + "\")");
    }
    // A well-formed page of the other listing is refused too, so an answer of the wrong kind does
    // not pass as an upload without parts.
    EXPECT_FALSE(readPartsPage(uploadsPage("", false)).ok);
}

TEST(KeyPath, EscapesEachSegmentAndKeepsTheSlashes) {
    // Slashes stay even when leading, doubled or trailing, because they belong to the key. A "?"
    // left as it is would begin the query.
    const struct {
        const char* key;
        const char* path;
    } cases[] = {
        {"plain.bin", "plain.bin"},
        {"dir/sub/a b.bin", "dir/sub/a%20b.bin"},
        {"/lead//twice/", "/lead//twice/"},
        {"a+b&c?d", "a%2Bb%26c%3Fd"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keyPath(c.key), c.path) << c.key;
}

TEST_F(UnfinishedUploadsWire, ListsEveryPageAfterTheMarkersAndSignsOnlyTheUploadsSubResource) {
    // The markers of the first page, c and 3~y, must come back in the query of the second request.
    // The second page is not truncated, which ends the listing.
    open({answer(200, "OK", uploadsPage(uploadXml("a b", "2~x") + uploadXml("c", "3~y"), true, "c", "3~y")),
          answer(200, "OK", uploadsPage(uploadXml("d/e", "4~z"), false))});
    std::vector<TUnfinishedUpload> uploads;
    ASSERT_TRUE(storage->ListMultipartUploads("bkt", uploads)) << storage->ErrorText();
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[0].key, "a b");
    EXPECT_EQ(uploads[2].key, "d/e");
    EXPECT_EQ(uploads[2].uploadId, "4~z");

    const std::vector<RawRequest> requests = received(*server);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].verb, "GET");
    EXPECT_EQ(requests[0].target, "/bkt?uploads");
    EXPECT_EQ(requests[1].target, "/bkt?uploads&key-marker=c&upload-id-marker=3~y");
    // Both requests carry the same signature: the clock stands still and the markers are left out
    // of the signed resource.
    for (const RawRequest& request : requests) {
        EXPECT_EQ(request.header("Date"), FixedDate);
        EXPECT_EQ(request.header("Authorization"), v2Authorization("GET", "/bkt?uploads")) << request.target;
    }
}

TEST_F(UnfinishedUploadsWire, APageThatLeadsBackStopsTheListingWithWhatCame) {
    // The page names its own upload as the next marker, and the server repeats its only answer.
    // The first request has no markers, the second asks after a and 1 and is given a and 1 again,
    // so a third would loop.
    const std::string looping = uploadsPage(uploadXml("a", "1"), true, "a", "1");
    open({answer(200, "OK", looping)});
    std::vector<TUnfinishedUpload> uploads;
    EXPECT_FALSE(storage->ListMultipartUploads("bkt", uploads));
    EXPECT_EQ(uploads.size(), 2u) << "the first page, then the one that repeats its markers";
    ASSERT_EQ(storage->ErrorLines().size(), 2u);
    EXPECT_EQ(storage->ErrorLines()[1], "The listing of unfinished uploads stopped after 2: a page said more follow, "
                                        "but named no markers after those asked for already.");
    EXPECT_EQ(server->requests().size(), 2u);
}

TEST_F(UnfinishedUploadsWire, AStoreThatAnswersWithAnItemListingHasNoneToTell) {
    open({answer(200, "OK", "<ListBucketResult><Name>bkt</Name></ListBucketResult>")});
    std::vector<TUnfinishedUpload> uploads;
    EXPECT_FALSE(storage->ListMultipartUploads("bkt", uploads));
    ASSERT_GE(storage->ErrorLines().size(), 2u);
    EXPECT_EQ(storage->ErrorLines()[1], "The answer to the listing of unfinished uploads is not understood: its "
                                        "document element is <ListBucketResult>, not <ListMultipartUploadsResult>");
}

TEST_F(UnfinishedUploadsWire, TheBytesOfAnUploadAreItsPartsOnEveryPage) {
    open({answer(200, "OK", partsPage(partXml(1, "100") + partXml(2, "50"), true, "2")),
          answer(200, "OK", partsPage(partXml(3, "7"), false))});
    // Starts at -1 so that a call which never sets it cannot pass for a sum. The expected 157 is
    // 100 + 50 from the first page and 7 from the second.
    std::int64_t bytes = -1;
    ASSERT_TRUE(storage->UploadedBytes("bkt", keyPath("dir/a b"), "2~x", bytes)) << storage->ErrorText();
    EXPECT_EQ(bytes, 157);
    const std::vector<RawRequest> requests = received(*server);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/bkt/dir/a%20b?uploadId=2~x");
    EXPECT_EQ(requests[1].target, "/bkt/dir/a%20b?uploadId=2~x&part-number-marker=2");
    // The uploadId is part of the signed resource, the part-number-marker is not, so both pages
    // are signed alike.
    for (const RawRequest& request : requests)
        EXPECT_EQ(request.header("Authorization"), v2Authorization("GET", "/bkt/dir/a%20b?uploadId=2~x"));
}

TEST_F(UnfinishedUploadsWire, AnAbortSaysHowItWent) {
    // An upload that is already gone returns false like a refusal does; only the outcome text
    // tells the two apart. It names the key unescaped, dir/a b, although the call is given
    // dir/a%20b.
    const struct {
        const char* title;
        std::string answer;
        bool aborted;
        std::string outcome;
    } cases[] = {
        {"aborted", answer(204, "No Content", ""), true,
         "The upload was aborted on the server: none of its parts are kept there."},
        {"gone already", answer(404, "Not Found", "<Error><Code>NoSuchUpload</Code></Error>"), false,
         "The server holds no upload 2~x of dir/a b any more (NoSuchUpload): it has been completed or aborted "
         "already."},
        {"refused", answer(403, "Forbidden", "<Error><Code>AccessDenied</Code></Error>"), false,
         "The server still holds upload 2~x of dir/a b: aborting it failed: the server answered 403 Forbidden "
         "(AccessDenied)"},
    };
    for (const auto& c : cases) {
        // A new server for each case, so the single request checked below is this case's own.
        open({c.answer});
        std::string outcome;
        EXPECT_EQ(storage->AbortMultipartUpload("bkt", keyPath("dir/a b"), "2~x", outcome), c.aborted) << c.title;
        EXPECT_EQ(outcome, c.outcome) << c.title;
        const std::vector<RawRequest> requests = received(*server);
        ASSERT_EQ(requests.size(), 1u) << c.title;
        EXPECT_EQ(requests[0].verb, "DELETE");
        EXPECT_EQ(requests[0].target, "/bkt/dir/a%20b?uploadId=2~x");
        EXPECT_EQ(requests[0].header("Authorization"), v2Authorization("DELETE", "/bkt/dir/a%20b?uploadId=2~x"));
    }
}

} // namespace
