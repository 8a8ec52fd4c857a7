#include "support/ScopedTimeZone.h"
#include "storage/Signing.h"
#include "storage/uS3Storage.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <ostream>
#include <string>

namespace {

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string toHex(const std::string& bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        hex.push_back(Digits[b >> 4]);
        hex.push_back(Digits[b & 0x0F]);
    }
    return hex;
}

std::string sha1(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr), 1);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// The public Signature Version 2 example of the S3 documentation.
constexpr const char* ExampleKeyId = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* ExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* ExampleStringToSign = "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/photos/puppy.jpg";
constexpr const char* ExampleSignature = "bWq2s1WEIj+Ydj0vQ697zp+IXMU=";

TEST(Signing, DocumentedSignatureVersion2Example) {
    EXPECT_EQ(signatureOf(ExampleSecret, ExampleStringToSign), ExampleSignature);

    const TS3Storage storage(ExampleKeyId, ExampleSecret, "s3.amazonaws.com");
    EXPECT_EQ(
        storage.MakeAuthorization("GET", "", "", "Tue, 27 Mar 2007 19:36:42 +0000", "/johnsmith/photos/puppy.jpg"),
        std::string("Authorization: AWS ") + ExampleKeyId + ":" + ExampleSignature);
}

TEST(Signing, KeyLongerThanBlockActsAsItsDigest) {
    const std::string longKey(65, 'k');
    const std::string message = "PUT\n\ntext/html\nTue, 4 Mar 2008 09:05:03 +0100\n/b/o";
    EXPECT_EQ(signatureOf(longKey, message), signatureOf(sha1(longKey), message));
    // A key of exactly one block is used as it is, so it must differ from its digest.
    const std::string blockKey(64, 'k');
    EXPECT_NE(signatureOf(blockKey, message), signatureOf(sha1(blockKey), message));
}

TEST(Signing, SignatureIsAlways28CharactersEndingInOnePad) {
    for (const std::string& key : {std::string(), std::string("k"), std::string("demosecret"), std::string(200, 'x')}) {
        for (const std::string& message :
             {std::string(), std::string("GET\n\n\n\n/"), std::string(ExampleStringToSign)}) {
            const std::string signature = signatureOf(key, message);
            EXPECT_EQ(signature.size(), 28u) << key << " / " << message;
            EXPECT_EQ(signature.back(), '=');
            EXPECT_NE(signature[26], '=');
        }
    }
}

TEST(Signing, Base64FollowsRfc4648) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {fromHex("fbff"), "+/8="},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(base64Encode(bytes), text) << toHex(bytes);
}

TEST(Signing, StringToSignKeepsEmptyFieldsAndNoOuterLineFeeds) {
    const std::string date = "Tue, 4 Mar 2008 09:05:03 +0100";
    EXPECT_EQ(stringToSign("GET", "", "", date, "/"), "GET\n\n\n" + date + "\n/");
    EXPECT_EQ(stringToSign("PUT", "", "", date, "/demokey-b"), "PUT\n\n\n" + date + "\n/demokey-b");
    EXPECT_EQ(stringToSign("PUT", "", "binary/octet-stream", date, "/b/a%20b"),
              "PUT\n\nbinary/octet-stream\n" + date + "\n/b/a%20b");
    EXPECT_EQ(stringToSign("", "", "", "", ""), "\n\n\n\n");
}

TEST(Signing, EmptyKeysAreNotRefused) {
    const TS3Storage storage("", "", "s3.amazonaws.com");
    const std::string line = storage.MakeAuthorization("GET", "", "", "d", "/");
    EXPECT_EQ(line, "Authorization: AWS :" + signatureOf("", "GET\n\n\nd\n/"));
    // Base64 of the published HMAC-SHA1 under the empty key of the empty message.
    EXPECT_EQ(signatureOf("", ""), base64Encode(fromHex("fbdb1d1b18aa6c08324b7d64b71fb76370690e1d")));
}

struct SubResourceCase {
    const char* name;
    TNameValues query;
    std::string suffix;
};

// Test names in listings instead of a byte dump.
void PrintTo(const SubResourceCase& c, std::ostream* os) {
    *os << c.name;
}

// What each request the program sends signs after its path: only S3's own
// sub-resources, never paging or filtering parameters.
const SubResourceCase SubResourceCases[] = {
    {"NoQuery", {}, ""},
    {"ListPartsKeepsOnlyTheUploadId",
     {{"uploadId", "2~Xy_z"}, {"max-parts", "100"}, {"part-number-marker", "7"}},
     "?uploadId=2~Xy_z"},
    {"ListMultipartUploadsIsBareUploads",
     {{"uploads", ""}, {"key-marker", "a/b"}, {"upload-id-marker", "xyz"}, {"prefix", "a/"}},
     "?uploads"},
    {"UploadPartSortsByName", {{"uploadId", "x"}, {"partNumber", "3"}}, "?partNumber=3&uploadId=x"},
    {"UploadPartAlreadySorted", {{"partNumber", "3"}, {"uploadId", "x"}}, "?partNumber=3&uploadId=x"},
    {"MultiObjectDelete", {{"delete", ""}}, "?delete"},
    {"ResponseOverrideValueAsGiven",
     {{"response-content-type", "text/plain; charset=utf-8"}},
     "?response-content-type=text/plain; charset=utf-8"},
    {"UploadIdValueNotEncoded", {{"uploadId", "a b/c+d"}}, "?uploadId=a b/c+d"},
    {"EmptyMarkerAloneIsNothing", {{"marker", ""}}, ""},
    {"ListingParametersAreNothing",
     {{"list-type", "2"}, {"continuation-token", "t=="}, {"delimiter", "/"}, {"max-keys", "1000"}},
     ""},
    {"UnknownNameAloneIsNothing", {{"x-id", "PutObject"}}, ""},
    {"UnknownNameLeftOutBesideAKnownOne", {{"x-id", "GetObjectAcl"}, {"acl", ""}, {"foo", "bar"}}, "?acl"},
    {"NamesMatchInTheirLetterCase", {{"ACL", ""}, {"UploadId", "x"}, {"Uploads", ""}}, ""},
    {"ByteOrderOfNames",
     {{"versions", ""}, {"versioning", ""}, {"versionId", "1"}, {"uploads", ""}, {"uploadId", "u"}},
     "?uploadId=u&uploads&versionId=1&versioning&versions"},
    {"RepeatedNameKeepsItsGivenOrder",
     {{"versionId", "2"}, {"acl", ""}, {"versionId", "1"}},
     "?acl&versionId=2&versionId=1"},
    {"OverridesSortedAmongThemselves",
     {{"response-expires", "e"}, {"response-cache-control", "no-cache"}, {"response-content-disposition", "d"}},
     "?response-cache-control=no-cache&response-content-disposition=d&response-expires=e"},
};

class V2SubResources : public ::testing::TestWithParam<SubResourceCase> {};

TEST_P(V2SubResources, SignsOnlyTheTable) {
    EXPECT_EQ(v2SubResourceSuffix(GetParam().query), GetParam().suffix);
}

INSTANTIATE_TEST_SUITE_P(Requests, V2SubResources, ::testing::ValuesIn(SubResourceCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(V2SubResources, EveryNameOfS3sTableIsSigned) {
    const char* const names[] = {"acl",
                                 "cors",
                                 "delete",
                                 "lifecycle",
                                 "location",
                                 "logging",
                                 "notification",
                                 "partNumber",
                                 "policy",
                                 "requestPayment",
                                 "tagging",
                                 "torrent",
                                 "uploadId",
                                 "uploads",
                                 "versionId",
                                 "versioning",
                                 "versions",
                                 "website",
                                 "response-cache-control",
                                 "response-content-disposition",
                                 "response-content-encoding",
                                 "response-content-language",
                                 "response-content-type",
                                 "response-expires"};
    for (const std::string name : names) {
        EXPECT_EQ(v2SubResourceSuffix({{name, ""}}), "?" + name);
        EXPECT_EQ(v2SubResourceSuffix({{name, "v"}, {"max-keys", "1"}}), "?" + name + "=v");
        // A near miss is not in the table.
        EXPECT_EQ(v2SubResourceSuffix({{name + "s", "v"}}), "") << name;
    }
}

struct DocumentedV2Case {
    const char* name;
    const char* date;
    TNameValues query;
    const char* stringToSign;
    const char* signature;
};

// Test names in listings instead of a byte dump.
void PrintTo(const DocumentedV2Case& c, std::ostream* os) {
    *os << c.name;
}

// The "Fetch" and "List" examples of S3's Signature Version 2 documentation: GET
// /?acl and GET /?prefix=photos&max-keys=50&marker=puppy on the bucket johnsmith.
const DocumentedV2Case DocumentedV2Cases[] = {
    {"FetchAcl",
     "Tue, 27 Mar 2007 19:44:46 +0000",
     {{"acl", ""}},
     "GET\n\n\nTue, 27 Mar 2007 19:44:46 +0000\n/johnsmith/?acl",
     "c2WLPFtWHVgbEmeEG93a4cG37dM="},
    {"ListWithPaging",
     "Tue, 27 Mar 2007 19:42:41 +0000",
     {{"prefix", "photos"}, {"max-keys", "50"}, {"marker", "puppy"}},
     "GET\n\n\nTue, 27 Mar 2007 19:42:41 +0000\n/johnsmith/",
     "htDYFYduRNen8P9ZfE/s9SuKy0U="},
};

class DocumentedV2SubResource : public ::testing::TestWithParam<DocumentedV2Case> {};

TEST_P(DocumentedV2SubResource, SignsAsPublished) {
    const DocumentedV2Case& c = GetParam();
    const std::string text = stringToSign("GET", "", "", c.date, "/johnsmith/" + v2SubResourceSuffix(c.query));
    EXPECT_EQ(text, c.stringToSign);
    EXPECT_EQ(signatureOf(ExampleSecret, text), c.signature);
}

INSTANTIATE_TEST_SUITE_P(Published, DocumentedV2SubResource, ::testing::ValuesIn(DocumentedV2Cases),
                         [](const auto& p) { return std::string(p.param.name); });

struct DateCase {
    const char* name;
    const char* zone;
    std::time_t when;
    const char* text;
};

// Test names in listings instead of a byte dump.
void PrintTo(const DateCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(RequestDate, FormatsLocalTimeWithZoneOffset) {
    const DateCase& c = GetParam();
    const ScopedTimeZone zone(c.zone);
    EXPECT_EQ(RequestDateText(c.when), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestDate,
    ::testing::Values(
        DateCase{"OneHourEast", CentralEurope, utcTime(2008, 3, 4, 8, 5, 3), "Tue, 4 Mar 2008 09:05:03 +0100"},
        DateCase{"DayFourteen", "UTC0", utcTime(2008, 3, 14, 9, 5, 3), "Fri, 14 Mar 2008 09:05:03 +0000"},
        DateCase{"JustAfterMidnight", "UTC0", utcTime(2021, 1, 1, 0, 0, 7), "Fri, 1 Jan 2021 00:00:07 +0000"},
        DateCase{"LateEvening", "UTC0", utcTime(1999, 12, 31, 23, 59, 59), "Fri, 31 Dec 1999 23:59:59 +0000"},
        DateCase{"Afternoon", "UTC0", utcTime(2010, 6, 7, 13, 0, 0), "Mon, 7 Jun 2010 13:00:00 +0000"},
        DateCase{"WestWinter", UsEastern, utcTime(2022, 1, 15, 17, 30, 0), "Sat, 15 Jan 2022 12:30:00 -0500"},
        DateCase{"WestSummer", UsEastern, utcTime(2022, 7, 15, 16, 30, 0), "Fri, 15 Jul 2022 12:30:00 -0400"},
        DateCase{"EastSummer", CentralEurope, utcTime(2023, 7, 1, 12, 0, 0), "Sat, 1 Jul 2023 14:00:00 +0200"},
        DateCase{"HalfHourEastAcrossMidnight", India, utcTime(2020, 2, 28, 20, 0, 0),
                 "Sat, 29 Feb 2020 01:30:00 +0530"},
        DateCase{"HalfHourWest", Newfoundland, utcTime(2020, 1, 10, 12, 0, 0), "Fri, 10 Jan 2020 08:30:00 -0330"},
        DateCase{"HalfHourWestSummer", Newfoundland, utcTime(2020, 7, 10, 12, 0, 0),
                 "Fri, 10 Jul 2020 09:30:00 -0230"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ZoneOffset, FormatsSignAndFourDigits) {
    const std::pair<long, const char*> cases[] = {
        {0, "+0000"},    {60, "+0100"}, {120, "+0200"}, {330, "+0530"},  {-210, "-0330"},
        {-300, "-0500"}, {-1, "-0001"}, {845, "+1405"}, {-720, "-1200"},
    };
    for (const auto& [minutes, text] : cases)
        EXPECT_EQ(formatZoneOffset(minutes), text) << minutes;
}

TEST(ZoneOffset, FollowsTheZoneRulesForTheMoment) {
    const ScopedTimeZone zone(CentralEurope);
    EXPECT_EQ(ZoneOffsetText(utcTime(2023, 1, 10, 12, 0, 0)), "+0100");
    EXPECT_EQ(ZoneOffsetText(utcTime(2023, 7, 10, 12, 0, 0)), "+0200");
    // The switch to summer time: 01:00 UTC on the last Sunday of March 2023.
    EXPECT_EQ(ZoneOffsetText(utcTime(2023, 3, 26, 0, 59, 59)), "+0100");
    EXPECT_EQ(ZoneOffsetText(utcTime(2023, 3, 26, 1, 0, 0)), "+0200");
}

TEST(ZoneOffset, IsAskedAnewOnEveryCall) {
    {
        const ScopedTimeZone zone(India);
        EXPECT_EQ(ZoneOffsetText(), "+0530");
    }
    {
        const ScopedTimeZone zone("UTC0");
        EXPECT_EQ(ZoneOffsetText(), "+0000");
    }
    {
        // A zone with no daylight rules is the same all year, whatever today is.
        const ScopedTimeZone zone("XYZ7");
        EXPECT_EQ(ZoneOffsetText(), "-0700");
    }
}

} // namespace
