/*
 * Checks how the answer to a HEAD request becomes a TObjectProperties, at three levels.
 * httpDateSeconds runs over a table of texts, objectPropertiesOf gets header lines directly, and
 * TS3Storage::HeadObject asks a ScriptedServer on the loopback address that gives a canned answer.
 * The first two need no connection, so a failure there points at the parsing and not at the
 * transfer.
 */
#include "FixedRequest.h"
#include "storage/ObjectProperties.h"
#include "storage/uS3Storage.h"
#include "support/RawRequest.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct DateCase {
    const char* name;
    std::string text;
    // Seconds since 1970 in UTC, or nullopt where the text must be refused.
    std::optional<std::int64_t> seconds;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const DateCase& c, std::ostream* os) {
    *os << c.name;
}

// 12 Oct 2009 was a Monday, so BlanksAround also shows that the weekday is not held against the
// date. The day is held against its month and year: 29 Feb passes in 2024 and fails in 2023.
const DateCase DateCases[] = {
    {"Rfc9110Example", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
    {"BlanksAround", "  Wed, 12 Oct 2009 17:50:00 GMT ", 1255369800},
    {"LeapDay", "Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
    {"NoLeapDay", "Thu, 29 Feb 2023 00:00:00 GMT", std::nullopt},
    {"ThirtyFirstOfApril", "Thu, 31 Apr 2024 00:00:00 GMT", std::nullopt},
    {"UnknownMonth", "Sun, 06 Now 1994 08:49:37 GMT", std::nullopt},
    {"OtherZone", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
    {"HourOutOfRange", "Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
    {"Rfc850Form", "Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
    {"AsctimeForm", "Sun Nov  6 08:49:37 1994", std::nullopt},
    {"Empty", "", std::nullopt},
};

class HttpDates : public ::testing::TestWithParam<DateCase> {};

TEST_P(HttpDates, PreferredFormReadsAsUtcSecondsAndNothingElseDoes) {
    EXPECT_EQ(httpDateSeconds(GetParam().text), GetParam().seconds);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(ObjectProperties, HttpDates, ::testing::ValuesIn(DateCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ObjectProperties, ReadsEveryFieldOfAHeadAnswer) {
    const TObjectProperties properties = objectPropertiesOf({
        "HTTP/1.1 200 OK",
        "content-length: 5",
        "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT",
        "Content-Type: text/plain; charset=utf-8",
        "ETag: \"5d41402abc4b2a76b9719d911017c592\"",
        "X-Amz-Meta-Author:  Ada ",
        "x-amz-meta-: no name",
        "x-amz-request-id: tx1",
        "x-amz-meta-colour: a: b",
    });
    EXPECT_EQ(properties.size, 5);
    EXPECT_EQ(properties.lastModified, 784111777);
    EXPECT_EQ(properties.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(properties.etag, "5d41402abc4b2a76b9719d911017c592");
    // Names lose their prefix and come out in lower case, values lose outer blanks, and only the
    // first colon splits a line, so "a: b" stays whole. A bare prefix with no name after it gives
    // no entry.
    EXPECT_EQ(properties.metadata, (TNameValues{{"author", "Ada"}, {"colour", "a: b"}}));
}

TEST(ObjectProperties, MissingOrUnreadableFieldsAreNone) {
    // A parser that stops at the first non-digit would read "5x" as 5 and "1e3" as 1; the whole
    // value has to be a number.
    for (const char* length : {"", "-1", "5x", "1e3"}) {
        const TObjectProperties properties = objectPropertiesOf(
            {"HTTP/1.1 200 OK", std::string("Content-Length: ") + length, "Last-Modified: yesterday"});
        EXPECT_FALSE(properties.size) << length;
        EXPECT_FALSE(properties.lastModified);
        EXPECT_EQ(properties.contentType, "");
        EXPECT_EQ(properties.etag, "");
        EXPECT_TRUE(properties.metadata.empty());
    }
}

// HEAD over the wire: the typed result is the answer's, and a refusal leaves it alone.
TEST(HeadObject, ReadsTheAnswerIntoTheResultOrLeavesItOnARefusal) {
    // The length describes the object, and no body follows it: a client that waited for 11 bytes
    // would not finish.
    auto found = ScriptedServer::fixedResponse("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nContent-Type: image/png\r\n"
                                               "ETag: \"abc-2\"\r\nx-amz-meta-k: v\r\n\r\n");
    TS3Storage storage(KeyId, Secret, "127.0.0.1:" + std::to_string(found->port()));
    storage.SetClock(fixedClock);
    TObjectProperties properties;
    ASSERT_TRUE(storage.HeadObject("demokey-b", "a%20b", properties)) << storage.ErrorText();
    EXPECT_EQ(properties.size, 11);
    EXPECT_EQ(properties.contentType, "image/png");
    EXPECT_EQ(properties.etag, "abc-2");
    EXPECT_EQ(properties.metadata, (TNameValues{{"k", "v"}}));
    // The server records on its own side, so its connection must be finished before the request is
    // read.
    ASSERT_TRUE(found->waitForFinished(1, std::chrono::seconds(10)));
    // The key is passed already encoded; encoding it again would give a%2520b.
    EXPECT_EQ(parsedRequest(found->requests().at(0)).target, "/demokey-b/a%20b");

    auto missing = ScriptedServer::fixedResponse("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    TS3Storage other(KeyId, Secret, "127.0.0.1:" + std::to_string(missing->port()));
    TObjectProperties untouched;
    // A marker that a reset or a partly filled result would wipe out.
    untouched.contentType = "as before";
    EXPECT_FALSE(other.HeadObject("demokey-b", "gone", untouched));
    EXPECT_EQ(untouched.contentType, "as before");
    EXPECT_EQ(other.ErrorLines(), (TStringList{"Http Result: Not Found"}));
}

} // namespace
