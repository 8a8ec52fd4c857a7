#include "storage/ETag.h"
#include "storage/Multipart.h"
#include "storage/Retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = THttpFailure::Kind;

struct VerdictCase {
    const char* name;
    TAttempt attempt;
    TAttemptVerdict verdict;
};

void PrintTo(const VerdictCase& c, std::ostream* os) {
    *os << c.name;
}

const VerdictCase VerdictCases[] = {
    {"ResetWhileSending", {.failure = Kind::Send}, TAttemptVerdict::Retry},
    {"ResetWhileReceiving", {.failure = Kind::Receive}, TAttemptVerdict::Retry},
    {"ClosedBeforeAnAnswer", {.failure = Kind::Closed}, TAttemptVerdict::Retry},
    {"TimedOut", {.failure = Kind::TimedOut}, TAttemptVerdict::Retry},
    {"BodyEndedEarly", {.httpCode = 200, .bodyComplete = false}, TAttemptVerdict::Retry},
    {"PartialBodyEndedEarly", {.httpCode = 206, .bodyComplete = false}, TAttemptVerdict::Retry},
    {"InternalError", {.httpCode = 500}, TAttemptVerdict::Retry},
    {"Unavailable", {.httpCode = 503}, TAttemptVerdict::Retry},
    {"SlowDownUnderAnyCode", {.httpCode = 400, .s3Code = "SlowDown"}, TAttemptVerdict::Retry},
    {"RequestTimeout", {.httpCode = 408}, TAttemptVerdict::Retry},
    {"TooManyRequests", {.httpCode = 429}, TAttemptVerdict::Retry},
    {"Refused", {.failure = Kind::Connect}, TAttemptVerdict::Final},
    {"NoSuchHost", {.failure = Kind::Resolve}, TAttemptVerdict::Final},
    {"CertificateRefused", {.failure = Kind::Certificate}, TAttemptVerdict::Final},
    {"HandshakeFailed", {.failure = Kind::Handshake}, TAttemptVerdict::Final},
    {"Forbidden", {.httpCode = 403, .s3Code = "AccessDenied"}, TAttemptVerdict::Final},
    {"NotFound", {.httpCode = 404}, TAttemptVerdict::Final},
    {"ObjectChanged", {.httpCode = 412}, TAttemptVerdict::Final},
    {"NotImplemented", {.httpCode = 501}, TAttemptVerdict::Final},
    {"CancelledMidBody", {.cancelled = true, .failure = Kind::Receive}, TAttemptVerdict::Final},
    {"CancelledBusyStore", {.cancelled = true, .httpCode = 503}, TAttemptVerdict::Final},
    {"WholeAnswer", {.httpCode = 200}, TAttemptVerdict::Final},
};

class AttemptVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(AttemptVerdict, RetriesOnlyWhatMayPassNextTime) {
    EXPECT_EQ(judgeAttempt(GetParam().attempt), GetParam().verdict);
}

INSTANTIATE_TEST_SUITE_P(Cases, AttemptVerdict, ::testing::ValuesIn(VerdictCases),
                         [](const ::testing::TestParamInfo<VerdictCase>& param) { return param.param.name; });

TEST(RetryDelay, DoublesFrom200MsUpTo10SecondsAndSpreadsOverTheWholeSpan) {
    const struct {
        int retry;
        long long ceilingMs;
    } cases[] = {{1, 200}, {2, 400}, {3, 800}, {4, 1600}, {6, 6400}, {7, 10000}, {40, 10000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry);
        EXPECT_EQ(retryDelay(c.retry, 0.0).count(), 0);
        EXPECT_EQ(retryDelay(c.retry, 0.5).count(), c.ceilingMs / 2);
        EXPECT_LT(retryDelay(c.retry, 0.999999).count(), c.ceilingMs);
        EXPECT_GE(retryDelay(c.retry, 0.999999).count(), c.ceilingMs - 1);
    }
}

TEST(AttemptLine, NamesWhatWhichTryWhyAndHowFar) {
    EXPECT_EQ(attemptLine("part 3", 2, "the connection broke", 4194304),
              "part 3, attempt 2: the connection broke after 4194304 bytes");
    EXPECT_EQ(attemptLine("range 1 (bytes 0-9)", 1, "no answer came", 1),
              "range 1 (bytes 0-9), attempt 1: no answer came after 1 byte");
}

TEST(PartCountOfETag, OnlyTheMd5OfMd5sFormNamesParts) {
    const struct {
        const char* etag;
        int parts;
    } cases[] = {
        {"\"9b2cf535f27731c974343645a3985328-64\"", 64},       {"9B2CF535F27731C974343645A3985328-3", 3},
        {"\"9b2cf535f27731c974343645a3985328-10000\"", 10000}, {"\"9b2cf535f27731c974343645a3985328\"", 0}, // one PUT
        {"\"9b2cf535f27731c974343645a3985328-0\"", 0},                                                      // no parts
        {"\"9b2cf535f27731c974343645a3985328-010\"", 0},                       // not a count as S3 writes it
        {"\"9b2cf535f27731c974343645a3985328-10001\"", 0},                     // more than S3 allows
        {"\"9b2cf535f27731c974343645a3985328-\"", 0},          {"\"x-1\"", 0}, // opaque, as some stores give
        {"\"zz2cf535f27731c974343645a3985328-2\"", 0},         {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(partCountOfETag(c.etag), c.parts) << c.etag;
}

TEST(PartSizeCandidates, AreTheWholeMiBSizesThatGiveThePartCount) {
    constexpr std::int64_t MiB = OneMiB;
    const struct {
        std::int64_t size;
        std::int64_t parts;
        std::vector<std::int64_t> sizes;
    } cases[] = {
        {1024 * MiB, 64, {16 * MiB}},   // 16 MiB exactly
        {100 * MiB, 20, {5 * MiB}},     // 5 MiB: 5.26 would give 19
        {100 * MiB + 1, 13, {8 * MiB}}, // 8 MiB parts, the last of 4 MiB and a byte
        {100 * MiB,
         3,
         {34 * MiB, 35 * MiB, 36 * MiB, 37 * MiB, 38 * MiB, 39 * MiB, 40 * MiB, 41 * MiB, 42 * MiB, 43 * MiB, 44 * MiB,
          45 * MiB, 46 * MiB, 47 * MiB, 48 * MiB, 49 * MiB}},
        {10 * MiB + 5, 1, {11 * MiB}}, // one part: the whole object
        {3 * MiB, 7, {}},              // no whole MiB cuts it into 7
        {0, 1, {}},
        {5, 0, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(partSizeCandidates(c.size, c.parts), c.sizes) << c.size << " in " << c.parts;
}

TEST(CutIntoRanges, CoversTheObjectOnceInOrder) {
    const std::vector<TByteRange> ranges = cutIntoRanges(25, 10);
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0].offset, 0);
    EXPECT_EQ(ranges[1].offset, 10);
    EXPECT_EQ(ranges[2].offset, 20);
    EXPECT_EQ(ranges[2].length, 5);
    EXPECT_TRUE(cutIntoRanges(0, 10).empty());
    EXPECT_EQ(cutIntoRanges(10, 10).size(), 1u);
}

} // namespace
