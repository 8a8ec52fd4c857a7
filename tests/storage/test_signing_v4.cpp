#include "support/ScopedTimeZone.h"
#include "storage/SigningV4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr const char* EmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The Signature Version 4 examples of the S3 documentation ("Signature
// Calculations for the Authorization Header: Transferring Payload in a Single
// Chunk"): their example keys, time and region, and their published values.
const TSigV4Key S3ExampleKey{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3"};
constexpr const char* S3ExampleHost = "examplebucket.s3.amazonaws.com";

std::time_t s3ExampleTime() {
    return utcTime(2013, 5, 24, 0, 0, 0);
}

struct S3ExampleCase {
    const char* name;
    TSigV4Request request; // before the x-amz headers are added
    std::string canonicalRequest;
    std::string canonicalRequestHash;
    std::string signedHeaders;
    std::string signature;
};

// Test names in listings instead of a byte dump.
void PrintTo(const S3ExampleCase& c, std::ostream* os) {
    *os << c.name;
}

const S3ExampleCase S3ExampleCases[] = {
    {"GetObjectWithRange",
     {"GET", "/test.txt", {}, {{"Host", S3ExampleHost}, {"Range", "bytes=0-9"}}, EmptyHash},
     "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
     "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
     "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
     "host;range;x-amz-content-sha256;x-amz-date",
     "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
    {"PutObjectWithDollarInTheName",
     {"PUT",
      "/test$file.text",
      {},
      {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
       {"Host", S3ExampleHost},
       {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
      sha256Hex("Welcome to Amazon S3.")},
     "PUT\n/test%24file.text\n\ndate:Fri, 24 May 2013 00:00:00 GMT\nhost:examplebucket.s3.amazonaws.com\n"
     "x-amz-content-sha256:44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072\n"
     "x-amz-date:20130524T000000Z\nx-amz-storage-class:REDUCED_REDUNDANCY\n\n"
     "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class\n"
     "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
     "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
     "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
     "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
    {"GetBucketLifecycle",
     {"GET", "/", {{"lifecycle", ""}}, {{"Host", S3ExampleHost}}, EmptyHash},
     "GET\n/\nlifecycle=\nhost:examplebucket.s3.amazonaws.com\n"
     "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
     "x-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
     "host;x-amz-content-sha256;x-amz-date",
     "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
    // The query given out of order: the canonical one is sorted.
    {"ListObjects",
     {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {{"Host", S3ExampleHost}}, EmptyHash},
     "GET\n/\nmax-keys=2&prefix=J\nhost:examplebucket.s3.amazonaws.com\n"
     "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
     "x-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
     "host;x-amz-content-sha256;x-amz-date",
     "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
};

class S3Examples : public ::testing::TestWithParam<S3ExampleCase> {};

TEST_P(S3Examples, MatchThePublishedValues) {
    const S3ExampleCase& c = GetParam();
    const std::vector<std::string> lines = s3SignatureLines(c.request, S3ExampleKey, s3ExampleTime());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "x-amz-content-sha256: " + c.request.payloadHash);
    EXPECT_EQ(lines[1], "x-amz-date: 20130524T000000Z");
    EXPECT_EQ(lines[2], "Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                        "aws4_request, SignedHeaders=" +
                            c.signedHeaders + ", Signature=" + c.signature);

    // The steps on the way, each against its published value.
    TSigV4Request withAmzHeaders = c.request;
    withAmzHeaders.headers.emplace_back("x-amz-content-sha256", c.request.payloadHash);
    withAmzHeaders.headers.emplace_back("x-amz-date", "20130524T000000Z");
    const std::string canonical = canonicalRequest(withAmzHeaders);
    EXPECT_EQ(canonical, c.canonicalRequest);
    EXPECT_EQ(sha256Hex(canonical), c.canonicalRequestHash);
    EXPECT_EQ(stringToSignV4("20130524T000000Z", S3ExampleKey, canonical),
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n" + c.canonicalRequestHash);
}

INSTANTIATE_TEST_SUITE_P(Documented, S3Examples, ::testing::ValuesIn(S3ExampleCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Cases of the public Signature Version 4 test suite: service "service",
// region us-east-1, 20150830T123600Z, the suite's example keys.
const TSigV4Key SuiteKey{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service"};
constexpr const char* SuiteDate = "20150830T123600Z";

struct SuiteCase {
    const char* name;
    TSigV4Request request; // as its .req file has it
    std::string canonicalRequest;
    std::string authorization; // its .authz file
};

// Test names in listings instead of a byte dump.
void PrintTo(const SuiteCase& c, std::ostream* os) {
    *os << c.name;
}

const SuiteCase SuiteCases[] = {
    {"get_vanilla",
     {"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", SuiteDate}}, EmptyHash},
     "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=host;x-amz-date, "
     "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
    {"get_vanilla_query_order_key_case",
     {"GET",
      "/",
      {{"Param2", "value2"}, {"Param1", "value1"}},
      {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", SuiteDate}},
      EmptyHash},
     "GET\n/\nParam1=value1&Param2=value2\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
     "host;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=host;x-amz-date, "
     "Signature=b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
    {"post_x_www_form_urlencoded",
     {"POST",
      "/",
      {},
      {{"Content-Type", "application/x-www-form-urlencoded"},
       {"Host", "example.amazonaws.com"},
       {"X-Amz-Date", SuiteDate}},
      sha256Hex("Param1=value1")},
     "POST\n/\n\ncontent-type:application/x-www-form-urlencoded\nhost:example.amazonaws.com\n"
     "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
     "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e",
     "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
     "SignedHeaders=content-type;host;x-amz-date, "
     "Signature=ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
};

class SigV4Suite : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(SigV4Suite, MatchesTheSuitesFiles) {
    const SuiteCase& c = GetParam();
    EXPECT_EQ(canonicalRequest(c.request), c.canonicalRequest);
    EXPECT_EQ(authorizationV4(c.request, SuiteKey, SuiteDate), c.authorization);
}

INSTANTIATE_TEST_SUITE_P(Published, SigV4Suite, ::testing::ValuesIn(SuiteCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The signing key by another route: OpenSSL's own HMAC through EVP_MAC, one
// link of the chain at a time.
std::string referenceHmac(const std::string& key, const std::string& message) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    EXPECT_EQ(EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()), 1);
    EXPECT_EQ(EVP_MAC_final(ctx, out, &length, sizeof out), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return std::string(reinterpret_cast<const char*>(out), length);
}

TEST(SigningKeyV4, ChainsFromAws4AndTheSecretOverDateRegionServiceAndRequest) {
    const std::string expected = referenceHmac(
        referenceHmac(referenceHmac(referenceHmac("AWS4" + S3ExampleKey.secretKey, "20130524"), "us-east-1"), "s3"),
        "aws4_request");
    EXPECT_EQ(signingKeyV4(S3ExampleKey, "20130524T000000Z"), expected);
    // Another region, another key: the region really takes part.
    TSigV4Key elsewhere = S3ExampleKey;
    elsewhere.region = "eu-west-1";
    EXPECT_NE(signingKeyV4(elsewhere, "20130524T000000Z"), expected);
}

TEST(AmzDateTime, IsUtcWhateverTheZone) {
    const ScopedTimeZone zone(CentralEurope);
    EXPECT_EQ(amzDateTime(utcTime(2013, 5, 24, 0, 0, 0)), "20130524T000000Z");
    EXPECT_EQ(amzDateTime(utcTime(2008, 3, 4, 23, 59, 59)), "20080304T235959Z");
}

struct UriCase {
    const char* path;
    const char* canonical;
};

// Test names in listings instead of a byte dump.
void PrintTo(const UriCase& c, std::ostream* os) {
    *os << c.path;
}

// Names reach the path already escaped (the encode box) or as typed: either way
// they are signed encoded exactly once.
const UriCase UriCases[] = {
    {"", "/"},
    {"/", "/"},
    {"/bucket", "/bucket"},
    {"/b/a%20b", "/b/a%20b"},
    {"/b/a b", "/b/a%20b"},
    {"/b/100%25%2B1", "/b/100%25%2B1"},
    {"/b/1+1=2", "/b/1%2B1%3D2"},
    {"/b/dir%2Ffile", "/b/dir/file"},
    {"/b/~_-.", "/b/~_-."},
    {"/b/%C3%A9t%C3%A9", "/b/%C3%A9t%C3%A9"},
    {"/b/\xC3\xA9", "/b/%C3%A9"},
    {"/b/50%", "/b/50%25"},
    {"/b/%zz", "/b/%25zz"},
    {"/b/%e9", "/b/%E9"},
};

class CanonicalUri : public ::testing::TestWithParam<UriCase> {};

TEST_P(CanonicalUri, EncodesOnce) {
    EXPECT_EQ(canonicalUri(GetParam().path), GetParam().canonical);
}

INSTANTIATE_TEST_SUITE_P(Paths, CanonicalUri, ::testing::ValuesIn(UriCases));

TEST(CanonicalQuery, EncodesEveryReservedByteAndSorts) {
    const TNameValues query{{"marker", "a b+c%d/\xC3\xA9&="}, {"A", ""}, {"max-keys", "2"}};
    EXPECT_EQ(canonicalQuery(query), "A=&marker=a%20b%2Bc%25d%2F%C3%A9%26%3D&max-keys=2");
    EXPECT_EQ(canonicalQuery({}), "");
}

struct WireQueryCase {
    const char* name;
    TNameValues query;
    std::string text;
};

// Test names in listings instead of a byte dump.
void PrintTo(const WireQueryCase& c, std::ostream* os) {
    *os << c.name;
}

const WireQueryCase WireQueryCases[] = {
    {"NoPairs", {}, ""},
    {"BareSubResource", {{"uploads", ""}}, "uploads"},
    {"EmptyValueAmongOthers", {{"delete", ""}, {"x", "1"}}, "delete&x=1"},
    {"GivenOrderKept", {{"uploadId", "u"}, {"partNumber", "3"}}, "uploadId=u&partNumber=3"},
    {"RepeatedNamesKept", {{"a", "1"}, {"a", "2"}}, "a=1&a=2"},
    {"ReservedBytesOfValuesEncoded",
     {{"marker", "a b+c%d/\xC3\xA9&="}, {"A", ""}, {"max-keys", "2"}},
     "marker=a%20b%2Bc%25d%2F%C3%A9%26%3D&A&max-keys=2"},
    {"SlashEncodedInValues", {{"prefix", "dir/sub/"}, {"delimiter", "/"}}, "prefix=dir%2Fsub%2F&delimiter=%2F"},
    {"UnreservedBytesAsTheyAre", {{"k", "AZaz09-._~"}}, "k=AZaz09-._~"},
    {"NamesEncodedToo", {{"a b&c=", "1"}}, "a%20b%26c%3D=1"},
    // The request lines of S3's Signature Version 2 "Fetch" and "List" examples.
    {"DocumentedFetch", {{"acl", ""}}, "acl"},
    {"DocumentedList",
     {{"prefix", "photos"}, {"max-keys", "50"}, {"marker", "puppy"}},
     "prefix=photos&max-keys=50&marker=puppy"},
};

class WireQueryText : public ::testing::TestWithParam<WireQueryCase> {};

TEST_P(WireQueryText, EncodesInTheGivenOrder) {
    EXPECT_EQ(wireQueryText(GetParam().query), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Queries, WireQueryText, ::testing::ValuesIn(WireQueryCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(CanonicalHeaders, LowerCaseSortedTrimmedAndJoined) {
    const TNameValues headers{{"X-B", "  two   words  "}, {"host", "h:9000"}, {"x-b", "more"}, {"Content-Type", "t"}};
    EXPECT_EQ(canonicalHeaders(headers), "content-type:t\nhost:h:9000\nx-b:two words,more\n");
    EXPECT_EQ(signedHeaders(headers), "content-type;host;x-b");
}

} // namespace
