#include "FixedRequest.h"
#include "storage/Presign.h"
#include "storage/uS3Storage.h"

#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <string>

namespace {

// The example keys of AWS's documentation.
constexpr const char* ExampleKeyId = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* ExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

struct PresignCase {
    const char* name;
    bool v4;
    // V2: the resource signed; V4: the path, with host.
    std::string resource;
    std::string host;
    std::time_t when;   // V2: the Expires moment; V4: the signing moment
    int seconds;        // V4 only
    std::string region; // V4 only
    std::string query;  // as published
};

void PrintTo(const PresignCase& c, std::ostream* os) {
    *os << c.name;
}

// The published examples: the S3 developer guide's query-string authentication of
// photos/puppy.jpg in johnsmith (Version 2), and the Signature Version 4 reference's
// pre-signed GET of test.txt in examplebucket (virtual-hosted, so the bucket is in
// the host, not the path).
const PresignCase PresignCases[] = {
    {"V2PuppyOfJohnsmith", false, "/johnsmith/photos/puppy.jpg", "", 1175139620, 0, "",
     "AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&Expires=1175139620&Signature=NpgCjnDzrM%2BWFzoENXmpNDUsSn8%3D"},
    {"V4TestTxtOfExamplebucket", true, "/test.txt", "examplebucket.s3.amazonaws.com", utcTime(2013, 5, 24, 0, 0, 0),
     86400, "us-east-1",
     "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_"
     "request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
     "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404"},
};

class PublishedExamples : public ::testing::TestWithParam<PresignCase> {};

TEST_P(PublishedExamples, QueryMatchesTheDocumentedOne) {
    const PresignCase& c = GetParam();
    const std::string query =
        c.v4 ? presignedQueryV4({ExampleKeyId, ExampleSecret, c.region, "s3"}, c.host, c.resource, c.when, c.seconds)
             : presignedQueryV2(ExampleKeyId, ExampleSecret, c.resource, c.when);
    EXPECT_EQ(query, c.query);
    EXPECT_EQ(query.find(ExampleSecret), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Presign, PublishedExamples, ::testing::ValuesIn(PresignCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Every signed part changes the signature: a link for another host, path, moment or
// span, or signed by another secret, is another link.
TEST(PresignV4, EachSignedPartChangesTheSignature) {
    const TSigV4Key key{ExampleKeyId, ExampleSecret, "us-east-1", "s3"};
    const std::time_t when = utcTime(2013, 5, 24, 0, 0, 0);
    const std::string base = presignedQueryV4(key, "h", "/b/k", when, 60);
    TSigV4Key otherSecret = key;
    otherSecret.secretKey = "other";
    TSigV4Key otherRegion = key;
    otherRegion.region = "eu-west-1";
    for (const std::string& other :
         {presignedQueryV4(key, "h2", "/b/k", when, 60), presignedQueryV4(key, "h", "/b/k2", when, 60),
          presignedQueryV4(key, "h", "/b/k", when + 1, 60), presignedQueryV4(key, "h", "/b/k", when, 61),
          presignedQueryV4(otherSecret, "h", "/b/k", when, 60), presignedQueryV4(otherRegion, "h", "/b/k", when, 60)})
        EXPECT_NE(other.substr(other.find("X-Amz-Signature=")), base.substr(base.find("X-Amz-Signature=")));
}

struct LinkCase {
    const char* name;
    bool v4;
    bool https;
    std::string endpoint;
    std::string object; // as requests send it
    int seconds;
    std::string prefix; // the URL up to its query
    int validFor;       // the span the link gets
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

const LinkCase LinkCases[] = {
    {"V2Http", false, false, "127.0.0.1:9000", "a%20b", 3600, "http://127.0.0.1:9000/bkt/a%20b?AWSAccessKeyId=", 3600},
    {"V2HttpsDropsPort443", false, true, "s3.example.test:443", "k", 60, "https://s3.example.test/bkt/k?AWS", 60},
    {"V4HttpDropsPort80", true, false, "s3.example.test:80", "dir/f.txt", 60,
     "http://s3.example.test/bkt/dir/f.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=demokey%2F20080304%2F",
     60},
    {"V4KeepsOtherPorts", true, true, "[::1]:8443", "k", 60, "https://[::1]:8443/bkt/k?X-Amz-", 60},
    // S3 takes no Version 4 link of more than seven days.
    {"V4AtMostAWeek", true, false, "h:1", "k", 8 * 24 * 3600, "http://h:1/bkt/k?", 7 * 24 * 3600},
    {"AtLeastASecond", false, false, "h:1", "k", 0, "http://h:1/bkt/k?", 1},
};

class ShareLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ShareLinks, FollowSchemeEndpointAndPathAndCarryNoSecret) {
    const LinkCase& c = GetParam();
    TS3Storage storage(KeyId, Secret, c.endpoint);
    storage.SetClock(fixedClock);
    storage.SetUseSSL(c.https);
    if (c.v4)
        storage.SetSignature(TSignatureVersion::V4);
    const TS3Storage::TShareLink link = storage.PresignedGetUrl("bkt", c.object, c.seconds);
    EXPECT_EQ(link.url.rfind(c.prefix, 0), 0u) << link.url;
    EXPECT_EQ(link.url.find(Secret), std::string::npos) << link.url;
    EXPECT_EQ(link.expires, fixedClock() + c.validFor);
    const std::string query = link.url.substr(link.url.find('?') + 1);
    const std::string path = "/bkt/" + c.object;
    // The query is exactly what the pure functions give for that path and span.
    if (c.v4) {
        std::string host = link.url.substr(link.url.find("//") + 2);
        host = host.substr(0, host.find('/'));
        EXPECT_EQ(query, presignedQueryV4({KeyId, Secret, "us-east-1", "s3"}, host, path, fixedClock(), c.validFor));
    } else {
        EXPECT_EQ(query, presignedQueryV2(KeyId, Secret, path, fixedClock() + c.validFor));
    }
}

INSTANTIATE_TEST_SUITE_P(Presign, ShareLinks, ::testing::ValuesIn(LinkCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ShareLinks, ANameThatWouldBreakARequestGivesNoLink) {
    TS3Storage storage(KeyId, Secret, "127.0.0.1:9000");
    const TS3Storage::TShareLink link = storage.PresignedGetUrl("bkt", "a\r\nb", 60);
    EXPECT_EQ(link.url, "");
    ASSERT_EQ(storage.ErrorLines().size(), 2u);
    EXPECT_EQ(storage.ErrorLines()[1].rfind("Request not sent: the name contains ", 0), 0u);
}

} // namespace
