/*
 * Runs TS3Storage operations against a scripted local server and compares what arrived, down to
 * the byte, with requests put together here. Tables of cases feed the parameterized tests: the
 * operations run over HTTP and HTTPS with version 2 and version 4 signatures, the listing queries
 * with both versions. A signature is recomputed from the received request, and in the version 2
 * table tests also from the string that should have been signed. Where a test reads the requests,
 * it first waits for the server to finish or stops it, because the client can return earlier.
 * Single tests cover regions, refused certificates, IPv6, the clock and unescaped names.
 */
#include "FixedRequest.h"
#include "RequestCheck.h"
#include "support/ScopedTimeZone.h"
#include "storage/uS3Storage.h"
#include "support/ScriptedServer.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/TlsFiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace {

// Sent with both signature versions and compared literally, so a change to the client's User-Agent
// must be made here too.
constexpr const char* UserAgentLine = "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n";

// One operation with the answer it gets and the request it must cause. The same table serves both
// signature versions, so a case must not depend on either.
struct WireCase {
    const char* name;
    // Runs the operation on a storage the test has already set up and returns whether it
    // succeeded.
    std::function<bool(TS3Storage&)> run;
    std::string response;
    bool succeeds;
    // The request as it must arrive: verb and target, the upload's content type
    // ("" for none) and body.
    std::string verb;
    // No case here has a query, so the target is also the resource that version 2 signs.
    std::string target;
    // Besides the header itself, this decides whether a Content-Length is expected and, for
    // version 4 over TLS, whether the body's hash is signed.
    std::string contentType;
    std::string body;
};

// Test names in listings instead of a byte dump.
void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string Ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
// Has no Content-Length because a 204 answer never has a body; the client must not wait for one.
const std::string NoContent = "HTTP/1.1 204 No Content\r\n\r\n";

// The flag picks the content type: true sends binary/octet-stream, false text/html. The stream is
// handed over straight after writing, without a seek to its start, and the cases still expect all
// of its bytes as the body.
bool putBytes(TS3Storage& storage, const std::string& object, const std::string& bytes, bool binary) {
    TMemoryStream source;
    source.Write(bytes);
    return storage.PutObject("demokey-b", object, source, binary);
}

// Names become part of test names, so they must be unique and made of letters and digits. Object
// names are passed already escaped and must arrive unchanged, as dir%2Ffile does. The bytes with a
// NUL inside need the explicit length 13, since a string built from the bare literal would end
// after "hello".
const WireCase WireCases[] = {
    {"CreateBucket", [](TS3Storage& s) { return s.CreateBucket("demokey-b"); }, Ok, true, "PUT", "/demokey-b", "", ""},
    {"CreateBucketEmptyName", [](TS3Storage& s) { return s.CreateBucket(""); }, Ok, true, "PUT", "/", "", ""},
    {"DeleteBucket", [](TS3Storage& s) { return s.DeleteBucket("demokey-b"); }, NoContent, true, "DELETE", "/demokey-b",
     "", ""},
    {"DeleteObject", [](TS3Storage& s) { return s.DeleteObject("demokey-b", "a%20b"); }, NoContent, true, "DELETE",
     "/demokey-b/a%20b", "", ""},
    {"DeleteObjectEmptyName", [](TS3Storage& s) { return s.DeleteObject("demokey-b", ""); }, NoContent, true, "DELETE",
     "/demokey-b", "", ""},
    {"PutObjectBinary", [](TS3Storage& s) { return putBytes(s, "f.bin", std::string("hello\0world\r\n", 13), true); },
     Ok, true, "PUT", "/demokey-b/f.bin", "binary/octet-stream", std::string("hello\0world\r\n", 13)},
    {"PutObjectDocument", [](TS3Storage& s) { return putBytes(s, "doc", "{\\rtf1 hi}", false); }, Ok, true, "PUT",
     "/demokey-b/doc", "text/html", "{\\rtf1 hi}"},
    {"PutObjectEmpty", [](TS3Storage& s) { return putBytes(s, "empty", "", true); }, Ok, true, "PUT",
     "/demokey-b/empty", "binary/octet-stream", ""},
    {"GetObject",
     [](TS3Storage& s) {
         TMemoryStream target;
         return s.GetObject("demokey-b", "dir%2Ffile", target);
     },
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, "GET", "/demokey-b/dir%2Ffile", "", ""},
    {"ListBuckets",
     [](TS3Storage& s) {
         TMemoryStream target;
         return s.ListBuckets(target);
     },
     "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n<a/>", true, "GET", "/", "", ""},
    {"ListBucket",
     [](TS3Storage& s) {
         TMemoryStream target;
         return s.ListBucket("demokey-b", target);
     },
     "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n<b/>", true, "GET", "/demokey-b", "", ""},
    {"HeadObject",
     [](TS3Storage& s) {
         TObjectProperties properties;
         // A HEAD answer has headers but no body, so the size of 3 can only come from
         // Content-Length. Waiting for three body bytes would be wrong here.
         return s.HeadObject("demokey-b", "dir%2Fa%20b", properties) && properties.size == 3;
     },
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain\r\n\r\n", true, "HEAD", "/demokey-b/dir%2Fa%20b",
     "", ""},
    // The success test is the status code, never the reason phrase (and 204 for deletes).
    {"OkTextWithOtherCode", [](TS3Storage& s) { return s.CreateBucket("x"); }, "HTTP/1.1 409 OK\r\n\r\n", false, "PUT",
     "/x", "", ""},
    {"SuccessCodeWithoutReason", [](TS3Storage& s) { return s.CreateBucket("x"); }, "HTTP/1.1 200\r\n\r\n", true, "PUT",
     "/x", "", ""},
    {"DeleteAnsweredWith200", [](TS3Storage& s) { return s.DeleteBucket("x"); }, Ok, false, "DELETE", "/x", "", ""},
};

// The flag in the tuple says whether the case runs over TLS.
class StorageWire : public ::testing::TestWithParam<std::tuple<WireCase, bool>> {};

TEST_P(StorageWire, RequestArrivesByteForByteAndSignatureVerifies) {
    const auto& [c, https] = GetParam();
    // Version 2 sends the Date in local time, so the zone has to be fixed along with the clock for
    // the line to equal FixedDate.
    const ScopedTimeZone zone(CentralEurope);
    auto server = ScriptedServer::fixedResponse(c.response, https ? tlsFiles().serverOptions(Cert::Good)
                                                                  : ScriptedServer::Options{});
    TS3Storage storage(KeyId, Secret, server->host() + ":" + std::to_string(server->port()));
    storage.SetClock(fixedClock);
    storage.SetUseSSL(https);

    EXPECT_EQ(c.run(storage), c.succeeds) << storage.ErrorText();
    // The client may be done before the server has finished with the connection, so the requests
    // are read only after this wait. It asserts, because without a finished connection the checks
    // below have nothing to look at.
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    const auto requests = server->requests();
    // Exactly one, also for the cases that fail: a refused operation is not sent a second time.
    ASSERT_EQ(requests.size(), 1u);
    const std::string& raw = requests[0];

    RawRequest received;
    ASSERT_TRUE(parseRequest(raw, received)) << raw;
    // Computed from what arrived, so it proves that the signature fits the request, but not that
    // the request is the right one. The comparison with the expected text and the last check of
    // this test cover that.
    const std::string authorization = recomputedAuthorization(received, KeyId, Secret);
    EXPECT_EQ(received.header("Authorization"), authorization);

    std::string expected = c.verb + " " + c.target + " HTTP/1.0\r\n";
    expected += "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
    expected += UserAgentLine;
    // Creating a bucket is a PUT as well but has neither line, so the verb alone does not decide.
    // An empty upload has both, with "Content-Length: 0".
    if (c.verb == "PUT" && !c.contentType.empty()) {
        expected += "Content-Type: " + c.contentType + "\r\n";
        expected += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    }
    expected += std::string("Date: ") + FixedDate + "\r\n";
    expected += "Authorization: " + authorization + "\r\n\r\n";
    expected += c.body;
    EXPECT_EQ(raw, expected);

    // The signature also matches the string the request should have been signed with.
    EXPECT_EQ(authorization,
              std::string("AWS ") + KeyId + ":" +
                  referenceSignature(Secret, c.verb + "\n\n" + c.contentType + "\n" + FixedDate + "\n" + c.target));
}

// Combine pairs each case with false and true, so a case added to the table runs over HTTP and
// HTTPS without further work.
INSTANTIATE_TEST_SUITE_P(Operations, StorageWire, ::testing::Combine(::testing::ValuesIn(WireCases), ::testing::Bool()),
                         [](const auto& p) {
                             // Without the suffix both runs of a case would have the same name,
                             // which GoogleTest does not accept. GetObject becomes GetObjectHttp
                             // and GetObjectHttps.
                             return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "Https" : "Http");
                         });

// A class of its own because TEST_P ties its tests to a fixture, and these expect other header
// lines from the same table.
class StorageWireV4 : public ::testing::TestWithParam<std::tuple<WireCase, bool>> {};

TEST_P(StorageWireV4, RequestArrivesSignedWithVersion4) {
    const auto& [c, https] = GetParam();
    const ScopedTimeZone zone(CentralEurope);
    auto server = ScriptedServer::fixedResponse(c.response, https ? tlsFiles().serverOptions(Cert::Good)
                                                                  : ScriptedServer::Options{});
    TS3Storage storage(KeyId, Secret, server->host() + ":" + std::to_string(server->port()));
    storage.SetClock(fixedClock);
    storage.SetUseSSL(https);
    // No region is given, so the scope below is us-east-1, the default.
    storage.SetSignature(TSignatureVersion::V4);

    EXPECT_EQ(c.run(storage), c.succeeds) << storage.ErrorText();
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& raw = requests[0];
    RawRequest received;
    ASSERT_TRUE(parseRequest(raw, received)) << raw;

    // The content type is signed only when it is sent, so this one condition rules both the
    // SignedHeaders list and the header lines expected below.
    const bool hasContentType = c.verb == "PUT" && !c.contentType.empty();
    // A file upload over TLS vouches for no body bytes; everything else signs its body's hash.
    const std::string payloadHash =
        https && c.contentType == "binary/octet-stream" ? "UNSIGNED-PAYLOAD" : referenceSha256Hex(c.body);
    const std::string authorization = recomputedAuthorizationV4(received, KeyId, Secret, "us-east-1");
    // rfind with position 0 can only match at the start, so this checks a prefix and leaves out
    // the signature value. The signed headers are in alphabetical order, which puts content-type
    // before host when it is there.
    EXPECT_EQ(authorization.rfind(std::string("AWS4-HMAC-SHA256 Credential=demokey/20080304/us-east-1/s3/"
                                              "aws4_request, SignedHeaders=") +
                                      (hasContentType ? "content-type;" : "") +
                                      "host;x-amz-content-sha256;x-amz-date, Signature=",
                                  0),
              0u)
        << authorization;

    std::string expected = c.verb + " " + c.target + " HTTP/1.0\r\n";
    expected += "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
    expected += UserAgentLine;
    if (hasContentType) {
        expected += "Content-Type: " + c.contentType + "\r\n";
        expected += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    }
    // No Date: x-amz-date alone says when, so nothing can contradict it.
    expected += "x-amz-content-sha256: " + payloadHash + "\r\n";
    // Version 4 states the time in UTC, as the Z says, so the time zone set above must leave no
    // trace here.
    expected += "x-amz-date: 20080304T080503Z\r\n";
    // Stands last of the headers, after the hash and the time it vouches for.
    expected += "Authorization: " + authorization + "\r\n\r\n";
    expected += c.body;
    EXPECT_EQ(raw, expected);
}

INSTANTIATE_TEST_SUITE_P(Operations, StorageWireV4,
                         ::testing::Combine(::testing::ValuesIn(WireCases), ::testing::Bool()), [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "Https" : "Http");
                         });

// A plain TEST may share the name of the parameterized suite, because the instantiated tests are
// registered with their prefix, as Operations/StorageWireV4.
TEST(StorageWireV4, TheRegionNamesTheSigningScope) {
    auto server = ScriptedServer::fixedResponse(Ok);
    TS3Storage storage(KeyId, Secret, "127.0.0.1:" + std::to_string(server->port()));
    storage.SetClock(fixedClock);
    // The region is used for signing alone here: the request still goes to the endpoint given to
    // the constructor.
    storage.SetSignature(TSignatureVersion::V4, "eu-central-1");
    EXPECT_EQ(storage.Region(), "eu-central-1");
    EXPECT_TRUE(storage.CreateBucket("b")) << storage.ErrorText();
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    RawRequest received;
    ASSERT_TRUE(parseRequest(server->requests().at(0), received));
    const std::string sent = received.header("Authorization");
    EXPECT_EQ(sent, recomputedAuthorizationV4(received, KeyId, Secret, "eu-central-1"));
    // The scope reads day, region, service and a fixed ending, so the region must show up in the
    // Credential as well as in the signature.
    EXPECT_NE(sent.find("Credential=demokey/20080304/eu-central-1/s3/aws4_request, "), std::string::npos) << sent;
    // Signed for one region, the request does not verify for another.
    EXPECT_NE(sent, recomputedAuthorizationV4(received, KeyId, Secret, "us-east-1"));

    // An empty region is the default one.
    storage.SetSignature(TSignatureVersion::V4, "");
    EXPECT_EQ(storage.Region(), "us-east-1");
}

TEST(StorageWireV4, BackToVersion2SendsTheVersion2Request) {
    const ScopedTimeZone zone(CentralEurope);
    auto server = ScriptedServer::fixedResponse(Ok);
    TS3Storage storage(KeyId, Secret, "127.0.0.1:" + std::to_string(server->port()));
    storage.SetClock(fixedClock);
    // Version 4 is switched on first so that anything it leaves behind would show: the comparison
    // below is with the whole request and has no room for an x-amz line.
    storage.SetSignature(TSignatureVersion::V4);
    storage.SetSignature(TSignatureVersion::V2);
    EXPECT_TRUE(storage.CreateBucket("b"));
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    RawRequest received;
    ASSERT_TRUE(parseRequest(server->requests().at(0), received));
    EXPECT_EQ(server->requests().at(0), "PUT /b HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                                            "\r\n" + UserAgentLine + "Date: " + FixedDate + "\r\nAuthorization: " +
                                            recomputedAuthorization(received, KeyId, Secret) + "\r\n\r\n");
}

// A file is hashed in a first pass over plain HTTP and then sent whole from its start.
TEST(StorageWireV4, AFileUploadOverHttpSignsTheFilesHash) {
    TempDir dir;
    // The 204800 bytes follow a pattern that repeats every 251 bytes. As 251 is prime, blocks of a
    // usual buffer size do not start alike: the second block of 4096 begins 80 places further into
    // the pattern. A block that was lost, doubled or swapped would therefore change the body.
    std::string bytes(200 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 % 251);
    const std::string path = dir.write("upload.bin", bytes).string();
    auto server = ScriptedServer::fixedResponse(Ok);
    TS3Storage storage(KeyId, Secret, "127.0.0.1:" + std::to_string(server->port()));
    // No clock is set: the signature is recomputed from the request that arrived, so the test
    // needs no known date.
    storage.SetSignature(TSignatureVersion::V4);
    {
        // The stream lives only in this block, so it is gone before the request is examined.
        TFileStream file(path, TFileStream::Mode::OpenRead);
        file.Seek(1000); // wherever the caller left it
        EXPECT_TRUE(storage.PutObject("b", "upload.bin", file, true)) << storage.ErrorText();
    }
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    RawRequest received;
    ASSERT_TRUE(parseRequest(server->requests().at(0), received));
    // All 204800 bytes must be there, the first 1000 included, although the stream stood behind
    // them when it was handed over.
    EXPECT_EQ(received.body, bytes);
    EXPECT_EQ(received.header("x-amz-content-sha256"), referenceSha256Hex(bytes));
    EXPECT_EQ(received.header("Authorization"), recomputedAuthorizationV4(received, KeyId, Secret, "us-east-1"));
}

// One listing query and the request target it must turn into, for either signature version.
struct MarkerCase {
    const char* name;
    TListingQuery query;
    std::string target; // as it must arrive
};

// Test names in listings instead of a byte dump.
void PrintTo(const MarkerCase& c, std::ostream* os) {
    *os << c.name;
}

// Fields not named keep their defaults, and an empty one is left out of the query. Designated
// initializers must follow the order of declaration, prefix, delimiter, marker, while the target
// has the parameters sorted by name. A slash inside a value is escaped, unlike one in the path,
// and non-ASCII text is escaped byte by byte, so a two-byte character gives %C3%A9.
const MarkerCase MarkerCases[] = {
    {"FirstPage", {}, "/demokey-b"},
    {"PlainKey", {.marker = "photos/2024.jpg"}, "/demokey-b?marker=photos%2F2024.jpg"},
    {"BlanksPlusPercentAndNonAscii",
     {.marker = "a b+c%d \xC3\xA9\xE6\x97\xA5"},
     "/demokey-b?marker=a%20b%2Bc%25d%20%C3%A9%E6%97%A5"},
    {"QueryCharacters", {.marker = "x&y=z?#"}, "/demokey-b?marker=x%26y%3Dz%3F%23"},
    {"PrefixAlone", {.prefix = "photos/2026/"}, "/demokey-b?prefix=photos%2F2026%2F"},
    {"FolderPage",
     {.prefix = "a b/", .delimiter = "/", .marker = "a b/c&d/"},
     "/demokey-b?delimiter=%2F&marker=a%20b%2Fc%26d%2F&prefix=a%20b%2F"},
};

// Here the flag picks the signature version, not TLS; these requests all go over plain HTTP.
class ListingPages : public ::testing::TestWithParam<std::tuple<MarkerCase, bool>> {};

TEST_P(ListingPages, MarkerIsEncodedInTheQueryAndSignedAsEachVersionWants) {
    const auto& [c, v4] = GetParam();
    const ScopedTimeZone zone(CentralEurope);
    auto server = ScriptedServer::fixedResponse("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n<b/>");
    TS3Storage storage(KeyId, Secret, "127.0.0.1:" + std::to_string(server->port()));
    storage.SetClock(fixedClock);
    if (v4)
        storage.SetSignature(TSignatureVersion::V4);
    TMemoryStream target;
    EXPECT_TRUE(storage.ListBucket("demokey-b", c.query, target)) << storage.ErrorText();
    // The body of the answer has to land in the caller's stream unchanged.
    EXPECT_EQ(target.Bytes(), "<b/>");
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    RawRequest received;
    ASSERT_TRUE(parseRequest(server->requests().at(0), received));
    EXPECT_EQ(received.target, c.target);
    // The versions differ in what they sign: version 4 covers the query, so its signature is
    // recomputed from the whole received request, while version 2 gives the same one for each
    // page.
    if (v4) {
        EXPECT_EQ(received.header("Authorization"), recomputedAuthorizationV4(received, KeyId, Secret, "us-east-1"));
    } else {
        // The query is no sub-resource: the signed resource is the bucket alone.
        EXPECT_EQ(received.header("Authorization"),
                  std::string("AWS ") + KeyId + ":" +
                      referenceSignature(Secret, std::string("GET\n\n\n") + FixedDate + "\n/demokey-b"));
    }
}

INSTANTIATE_TEST_SUITE_P(Markers, ListingPages, ::testing::Combine(::testing::ValuesIn(MarkerCases), ::testing::Bool()),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "V4" : "V2");
                         });

// One refusal and the advice it should lead to. The configured region is the default, us-east-1,
// in each case.
struct RegionCase {
    const char* name;
    bool v4;
    std::string response;
    std::string hint; // the last error line expected; "" for none
};

// Test names in listings instead of a byte dump.
void PrintTo(const RegionCase& c, std::ostream* os) {
    *os << c.name;
}

// Each header passed in must end with its own line break, since Content-Length follows directly;
// an empty string adds none.
std::string answer(const std::string& statusLine, const std::string& headers, const std::string& body) {
    return statusLine + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The region may come from the header or from the Region element, but the element counts only with
// certain error codes: InvalidRequest names eu-west-1 and still gets no hint. Nor is there one
// when the named region is the configured one, or with version 2, whose signature has no region.
const RegionCase RegionCases[] = {
    {"RedirectWithRegionHeader", true,
     answer("HTTP/1.1 301 Moved Permanently", "x-amz-bucket-region: eu-west-1\r\n",
            "<Error><Code>PermanentRedirect</Code><Endpoint>s3.eu-west-1.amazonaws.com</Endpoint></Error>"),
     "The service expects region eu-west-1, not us-east-1: put Region=eu-west-1 into the [SERVICE] section of "
     "s3app.ini"},
    {"TemporaryRedirectWithRegionElement", true,
     answer("HTTP/1.1 307 Temporary Redirect", "",
            "<Error><Code>TemporaryRedirect</Code><Region>eu-west-2</Region></Error>"),
     "The service expects region eu-west-2, not us-east-1: put Region=eu-west-2 into the [SERVICE] section of "
     "s3app.ini"},
    {"MalformedAuthorizationNamesTheRegion", true,
     answer("HTTP/1.1 400 Bad Request", "",
            "<Error><Code>AuthorizationHeaderMalformed</Code><Message>the region 'us-east-1' is wrong; expecting "
            "'ap-south-1'</Message><Region>ap-south-1</Region></Error>"),
     "The service expects region ap-south-1, not us-east-1: put Region=ap-south-1 into the [SERVICE] section of "
     "s3app.ini"},
    {"OtherRefusalWithRegionElement", true,
     answer("HTTP/1.1 400 Bad Request", "", "<Error><Code>InvalidRequest</Code><Region>eu-west-1</Region></Error>"),
     ""},
    {"RegionHeaderNamingTheConfiguredRegion", true,
     answer("HTTP/1.1 403 Forbidden", "x-amz-bucket-region: us-east-1\r\n", "<Error><Code>AccessDenied</Code></Error>"),
     ""},
    {"Version2SaysNothingOfRegions", false,
     answer("HTTP/1.1 301 Moved Permanently", "x-amz-bucket-region: eu-west-1\r\n", "<Error/>"), ""},
};

class WrongRegion : public ::testing::TestWithParam<RegionCase> {};

TEST_P(WrongRegion, TheErrorLinesSayWhichRegionToConfigure) {
    const RegionCase& c = GetParam();
    auto server = ScriptedServer::fixedResponse(c.response);
    TS3Storage storage(KeyId, Secret, "127.0.0.1:" + std::to_string(server->port()));
    if (c.v4)
        storage.SetSignature(TSignatureVersion::V4);
    TMemoryStream target;
    EXPECT_FALSE(storage.ListBucket("b", target));
    const TStringList& lines = storage.ErrorLines();
    // Asserted, not just expected, because the next checks index into the list.
    ASSERT_GE(lines.size(), 2u);
    // The body begins after the first empty line; the 4 steps over the two line breaks that form
    // it.
    const std::string body = c.response.substr(c.response.find("\r\n\r\n") + 4);
    // The result line and the body come first, as ever; the hint, if any, last.
    EXPECT_EQ(lines[1], body);
    if (c.hint.empty()) {
        EXPECT_EQ(lines.size(), 2u) << storage.ErrorText();
    } else {
        ASSERT_EQ(lines.size(), 3u) << storage.ErrorText();
        EXPECT_EQ(lines[2], c.hint);
    }
    // Nothing was tried again elsewhere.
    server->stop();
    // Counted after the stop, when no further connection can come in. A count of 1 shows that the
    // redirects among the cases were reported, not followed.
    EXPECT_EQ(server->acceptedCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Answers, WrongRegion, ::testing::ValuesIn(RegionCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Certificates the client must refuse: issued for another name, or by a CA it
// does not trust. Either way the request is never sent.
TEST(StorageWire, RefusedCertificatesMeanTheRequestIsNotSent) {
    tlsFiles(); // trust the suite's CA
    struct Refusal {
        const char* name;
        ScriptedServer::Options options;
        std::string why; // the second error line
    };
    // The first certificate fails on its issuer, the second on its name, and each must give its
    // own reason.
    const Refusal refusals[] = {
        {"untrusted", tlsFiles().serverOptions(Cert::Untrusted),
         "TLS: the server's certificate is not trusted (unable to get local issuer certificate) for host 127.0.0.1"},
        {"other name", tlsFiles().serverOptions(Cert::WrongName),
         "TLS: the server's certificate does not match host 127.0.0.1 (IP address mismatch)"},
    };
    for (const Refusal& refusal : refusals) {
        auto server = ScriptedServer::fixedResponse(Ok, refusal.options);
        TS3Storage storage(KeyId, Secret, "127.0.0.1:" + std::to_string(server->port()));
        storage.SetUseSSL(true);
        EXPECT_FALSE(storage.CreateBucket("b")) << refusal.name;
        // The result line has nothing after its colon because no answer came; the reason follows,
        // and no third line does.
        EXPECT_EQ(storage.ErrorLines(), (TStringList{"Http Result: ", refusal.why})) << refusal.name;
        server->stop();
        // A connection whose handshake failed may still be listed, with an empty request, so the
        // entries are checked rather than their number.
        for (const std::string& request : server->requests())
            EXPECT_TRUE(request.empty()) << refusal.name << ": " << request;
    }
}

TEST(StorageWire, BracketedIpv6EndpointReachesTheHostLine) {
    // The two empty strings stand where the certificate and key files would go, so this server
    // speaks plain HTTP.
    auto server = ScriptedServer::fixedResponse(Ok, {true, "", ""});
    // The brackets keep the colons of the address apart from the one before the port.
    const std::string endpoint = "[::1]:" + std::to_string(server->port());
    TS3Storage storage(KeyId, Secret, endpoint);
    EXPECT_TRUE(storage.CreateBucket("b")) << storage.ErrorText();
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    RawRequest received;
    ASSERT_TRUE(parseRequest(server->requests().at(0), received));
    EXPECT_EQ(received.target, "/b");
    // Host must be the first header and must keep both the brackets and the port.
    EXPECT_EQ(received.headers.at(0), std::make_pair(std::string("Host"), endpoint));
    EXPECT_EQ(received.header("Authorization"), recomputedAuthorization(received, KeyId, Secret));
}

TEST(StorageWire, TwoOperationsUseTwoConnections) {
    auto server = ScriptedServer::fixedResponse(Ok);
    TS3Storage storage(KeyId, Secret, "127.0.0.1:" + std::to_string(server->port()));
    // Both calls use the same storage object, one after the other, so the order of the requests is
    // known and the second must not rely on the first connection.
    EXPECT_TRUE(storage.CreateBucket("one"));
    EXPECT_TRUE(storage.CreateBucket("two"));
    // Waits for two finished connections; a client that sent both requests over one would fail
    // here.
    ASSERT_TRUE(server->waitForFinished(2, std::chrono::seconds(10)));
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("PUT /one HTTP/1.0\r\n", 0), 0u);
    EXPECT_EQ(requests[1].rfind("PUT /two HTTP/1.0\r\n", 0), 0u);
}

TEST(StorageWire, DateIsReadFromTheClockForEachRequest) {
    const ScopedTimeZone zone(CentralEurope);
    auto server = ScriptedServer::fixedResponse(Ok);
    TS3Storage storage(KeyId, Secret, "127.0.0.1:" + std::to_string(server->port()));
    // One second before 01:00 UTC, the moment when Central Europe goes from 02:00 to 03:00 local
    // time.
    std::time_t now = utcTime(2023, 3, 26, 0, 59, 59);
    // Each call returns the current value and then moves on by a second, so the dates below fit
    // only if a request reads the clock once. The variable is captured by reference and must
    // outlive the requests.
    storage.SetClock([&now] { return now++; });
    EXPECT_TRUE(storage.CreateBucket("b"));
    EXPECT_TRUE(storage.CreateBucket("b"));
    ASSERT_TRUE(server->waitForFinished(2, std::chrono::seconds(10)));
    RawRequest first, second;
    ASSERT_TRUE(parseRequest(server->requests()[0], first));
    ASSERT_TRUE(parseRequest(server->requests()[1], second));
    // One second apart, across the switch to summer time.
    EXPECT_EQ(first.header("Date"), "Sun, 26 Mar 2023 01:59:59 +0100");
    EXPECT_EQ(second.header("Date"), "Sun, 26 Mar 2023 03:00:00 +0200");
}

// Escaping is the caller's task: the storage puts the name into the request line and the signed
// resource as given. The received target therefore contains a blank, and the signature must be the
// one for that unescaped name.
TEST(StorageWire, NameWithBlankGoesOutUnchangedWhenNotEncoded) {
    auto server = ScriptedServer::fixedResponse(NoContent);
    TS3Storage storage(KeyId, Secret, "127.0.0.1:" + std::to_string(server->port()));
    EXPECT_TRUE(storage.DeleteObject("b", "my file.txt"));
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    RawRequest received;
    ASSERT_TRUE(parseRequest(server->requests()[0], received));
    EXPECT_EQ(received.verb, "DELETE");
    EXPECT_EQ(received.target, "/b/my file.txt");
    EXPECT_EQ(received.header("Authorization"), recomputedAuthorization(received, KeyId, Secret));
}

} // namespace
