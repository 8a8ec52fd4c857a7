/*
 * Drives TProgressModel on a clock moved by hand and checks percent, rate, time left, stalls and
 * the status text without sleeping. start() opens a run with its total, update() reports the bytes
 * done so far, and the getters answer for the clock's current time, so a stall shows even when no
 * update comes. The formatters at the end are static and need no model.
 */
#include "transfer/ProgressModel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr std::int64_t MiB = 1024 * 1024;

// A model whose clock moves only when the test says so.
class ProgressModelTest : public ::testing::Test {
protected:
    // Declared before model, so that it is already initialised if building the model reads the
    // clock.
    TimePoint now{std::chrono::hours(1)};
    TProgressModel model{[this] { return now; }};

    // Runs at bytesPerSecond for the span, sampled four times a second as the window does.
    std::int64_t run(std::int64_t from, std::int64_t bytesPerSecond, std::chrono::milliseconds span,
                     std::int64_t total) {
        std::int64_t done = from;
        // Works in whole steps of 250 ms, so a span of 100 ms still moves the clock by 250 ms and
        // adds a quarter of the rate. The returned count is where a following run goes on from.
        for (auto passed = 0ms; passed < span; passed += 250ms) {
            now += 250ms;
            done += bytesPerSecond / 4;
            model.update(done, total);
        }
        return done;
    }
};

TEST_F(ProgressModelTest, PercentRateAndTimeLeftOfASteadyUpload) {
    model.start(200 * MiB);
    EXPECT_EQ(model.percent(), 0);
    EXPECT_EQ(model.bytesPerSecond(), std::nullopt) << "no rate before any time has passed";
    EXPECT_EQ(model.timeLeft(), std::nullopt);

    const std::int64_t done = run(0, 5 * MiB, 10s, 200 * MiB);
    // 40 steps of 1.25 MiB. The 150 MiB left take 30 s at 5 MiB/s.
    EXPECT_EQ(done, 50 * MiB);
    EXPECT_EQ(model.percent(), 25);
    ASSERT_TRUE(model.bytesPerSecond());
    EXPECT_NEAR(*model.bytesPerSecond(), 5.0 * MiB, 1.0);
    EXPECT_EQ(model.timeLeft(), 30s);
    EXPECT_EQ(model.text(), "25 %, 50.0 MiB of 200.0 MiB, 5.0 MiB/s, 30 s left");
}

TEST_F(ProgressModelTest, TheRateFollowsTheLastSecondsNotTheWholeRun) {
    model.start(1000 * MiB);
    std::int64_t done = run(0, 10 * MiB, 20s, 1000 * MiB);
    // Five slow seconds have to push the fast ones out of the rate completely: the tolerance below
    // is one byte per second.
    done = run(done, 2 * MiB, 5s, 1000 * MiB);
    ASSERT_TRUE(model.bytesPerSecond());
    // The average of the whole run would be about 8.6 MiB/s.
    EXPECT_NEAR(*model.bytesPerSecond(), 2.0 * MiB, 1.0);
    // Rounded up: adding the divisor less one makes a started second a whole one. Here 790 MiB at
    // 2 MiB/s give 395 s.
    EXPECT_EQ(model.timeLeft(), std::chrono::seconds((1000 * MiB - done + 2 * MiB - 1) / (2 * MiB)));
}

TEST_F(ProgressModelTest, AnUnknownTotalShowsBytesAndRateOnly) {
    // A total of -1 stands for unknown, which leaves percent and time left without a value.
    model.start(-1);
    run(0, 4 * MiB, 4s, -1);
    EXPECT_EQ(model.percent(), std::nullopt);
    EXPECT_EQ(model.timeLeft(), std::nullopt);
    ASSERT_TRUE(model.bytesPerSecond());
    EXPECT_EQ(model.text(), "16.0 MiB, 4.0 MiB/s");

    // The total that becomes known later (a download's Content-Length) counts from then on.
    model.update(16 * MiB, 64 * MiB);
    // 16 of 64 MiB, and the remaining 48 MiB at 4 MiB/s take 12 s. The clock has not moved, so the
    // rate still holds.
    EXPECT_EQ(model.percent(), 25);
    EXPECT_EQ(model.timeLeft(), 12s);
}

TEST_F(ProgressModelTest, AStallShowsThatNothingMovesInsteadOfTheLastRate) {
    model.start(100 * MiB);
    const std::int64_t done = run(0, 8 * MiB, 5s, 100 * MiB);
    EXPECT_FALSE(model.stalled());
    // Still sampled, but nothing moves.
    now += 1s;
    model.update(done, 100 * MiB);
    EXPECT_FALSE(model.stalled()) << "one second without bytes is no stall yet";
    ASSERT_TRUE(model.bytesPerSecond());
    EXPECT_LT(*model.bytesPerSecond(), 8.0 * MiB) << "the quiet second lowers the rate";

    // Not even sampled: the clock alone makes it a stall.
    now += 6s;
    EXPECT_TRUE(model.stalled());
    EXPECT_EQ(model.bytesPerSecond(), std::nullopt);
    EXPECT_EQ(model.timeLeft(), std::nullopt);
    // 1 s + 6 s: counted from the last time bytes moved, not from the last update.
    EXPECT_EQ(model.stalledFor(), 7s);
    EXPECT_EQ(model.text(), "40 %, 40.0 MiB of 100.0 MiB, nothing moved for 7 s");

    // Moving again ends it.
    run(done, 8 * MiB, 1s, 100 * MiB);
    EXPECT_FALSE(model.stalled());
    EXPECT_TRUE(model.bytesPerSecond());
}

TEST_F(ProgressModelTest, AnEmptyFileIsCompleteAndNeverStalls) {
    model.start(0);
    // 0 of 0 bytes counts as complete, where a plain division would have a zero divisor.
    EXPECT_EQ(model.percent(), 100);
    EXPECT_EQ(model.timeLeft(), 0s);
    now += 30s;
    EXPECT_FALSE(model.stalled()) << "waiting for the answer after an empty body is no stall";
    EXPECT_EQ(model.bytesPerSecond(), std::nullopt);
    EXPECT_EQ(model.text(), "100 %, 0 B of 0 B");
}

TEST_F(ProgressModelTest, ARunThatBeginsAgainFromZeroStartsItsRateAfresh) {
    // The hashing pass, then the same file sent: the second run starts at 0.
    model.start(10 * MiB);
    // The short span makes one step of 25 MiB, past the total; the next update puts the count at
    // exactly 10 MiB.
    run(0, 100 * MiB, 100ms, 10 * MiB);
    model.update(10 * MiB, 10 * MiB);
    EXPECT_EQ(model.percent(), 100);

    now += 250ms;
    // A count below the previous one is what marks the new run, as start() is not called again.
    model.update(0, 10 * MiB);
    EXPECT_EQ(model.percent(), 0);
    EXPECT_EQ(model.bytesPerSecond(), std::nullopt) << "no rate carried over from the run before";
    run(0, 1 * MiB, 2s, 10 * MiB);
    ASSERT_TRUE(model.bytesPerSecond());
    EXPECT_NEAR(*model.bytesPerSecond(), 1.0 * MiB, 1.0);
    // Eight steps of 0.25 MiB make 2 of 10 MiB.
    EXPECT_EQ(model.percent(), 20);
}

TEST_F(ProgressModelTest, PercentIsRoundedDownAndReachesHundredOnlyAtTheEnd) {
    model.start(1000);
    model.update(999, 1000);
    EXPECT_EQ(model.percent(), 99);
    model.update(1000, 1000);
    EXPECT_EQ(model.percent(), 100);
    // Sizes past 2^53 / 100 keep their percent.
    const std::int64_t huge = std::int64_t{1} << 60;
    model.start(huge);
    // 2^59 times 100 is beyond a signed 64-bit integer, so computing done * 100 / total directly
    // would overflow here.
    model.update(huge / 2, huge);
    EXPECT_EQ(model.percent(), 50);
}

TEST(ProgressModelText, BytesAndDurations) {
    // One byte below 1024 MiB gives "1023.9 MiB": the decimal is cut off, since rounding would
    // show 1024.0 of the smaller unit.
    const struct {
        std::int64_t bytes;
        const char* text;
    } bytes[] = {{0, "0 B"},
                 {1023, "1023 B"},
                 {1024, "1.0 KiB"},
                 {1536, "1.5 KiB"},
                 {200 * MiB, "200.0 MiB"},
                 {1024 * MiB - 1, "1023.9 MiB"},
                 {5632 * MiB, "5.5 GiB"}};
    for (const auto& c : bytes)
        EXPECT_EQ(TProgressModel::bytesText(c.bytes), c.text) << c.bytes;
    // 250 s is 4 * 60 + 10. From an hour on, the minutes have two digits and the seconds are
    // dropped: 3900 s is 1 h and 5 min.
    const struct {
        std::chrono::seconds duration;
        const char* text;
    } durations[] = {{0s, "0 s"}, {59s, "59 s"}, {60s, "1 min 0 s"}, {250s, "4 min 10 s"}, {3900s, "1 h 05 min"}};
    for (const auto& c : durations)
        EXPECT_EQ(TProgressModel::durationText(c.duration), c.text) << c.duration.count();
}

} // namespace
