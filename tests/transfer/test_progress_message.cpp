/*
 * Checks progressMessage(), which turns a socket event and its text value into a status line and
 * adds read and write counts to the caller's totals. A table covers the reasons with a fixed text,
 * and single tests cover the counts and the wait, whose text carries a number. The function keeps
 * its sums in the totals passed in, so each test builds its own and looks at them after the calls.
 */
#include "transfer/ProgressMessage.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

struct FixedMessageCase {
    int reason;
    const char* value;
    const char* message;
};

// Every reason whose message does not depend on its value, plus numbers past the enumeration.
const FixedMessageCase FixedMessages[] = {
    {0, "", "Resolving..."},
    {1, "127.0.0.1", "Resolved"},
    {2, "", "Socket created"},
    {3, "", "Socket closed"},
    {4, "", "Socket bound"},
    {5, "127.0.0.1:80", "Socket connected"},
    {6, "", "Read OK"},
    {7, "", "Write OK"},
    {8, "", "Listening"},
    {9, "", "Accepting connection"},
    {13, "connection refused", "Error"},
    {14, "", "Unknown status"},
    {15, "7", "Unknown status"},
    {255, "", "Unknown status"},
    {-1, "", "Unknown status"},
};

class FixedMessageTest : public ::testing::TestWithParam<FixedMessageCase> {};

TEST_P(FixedMessageTest, GivesTheMessageAndLeavesTheTotals) {
    const FixedMessageCase& c = GetParam();
    // Two different values other than zero, so that a reset or a swap would show.
    TProgressTotals totals{12, 34};
    EXPECT_EQ(progressMessage(static_cast<THookSocketReason>(c.reason), c.value, totals), c.message);
    EXPECT_EQ(totals.BytesRead, 12);
    EXPECT_EQ(totals.BytesWritten, 34);
}

INSTANTIATE_TEST_SUITE_P(Reasons, FixedMessageTest, ::testing::ValuesIn(FixedMessages));

TEST(ProgressMessage, ReadCountsAccumulateAcrossReceives) {
    TProgressTotals totals;
    EXPECT_EQ(progressMessage(HR_ReadCount, "1000", totals), "Bytes read: 1000");
    // 1000 + 460: the line shows the running total, not the size of the latest receive.
    EXPECT_EQ(progressMessage(HR_ReadCount, "460", totals), "Bytes read: 1460");
    EXPECT_EQ(totals.BytesRead, 1460);
    EXPECT_EQ(totals.BytesWritten, 0);
}

TEST(ProgressMessage, WriteCountsAccumulateApartFromReads) {
    TProgressTotals totals;
    EXPECT_EQ(progressMessage(HR_WriteCount, "180", totals), "Bytes written: 180");
    EXPECT_EQ(progressMessage(HR_ReadCount, "5", totals), "Bytes read: 5");
    // 180 + 20: the 5 bytes read in between do not count here.
    EXPECT_EQ(progressMessage(HR_WriteCount, "20", totals), "Bytes written: 200");
    EXPECT_EQ(totals.BytesRead, 5);
    EXPECT_EQ(totals.BytesWritten, 200);
}

TEST(ProgressMessage, WaitingShowsTheValueAndLeavesTheTotals) {
    TProgressTotals totals{1460, 200};
    EXPECT_EQ(progressMessage(HR_Wait, "250", totals), "Waiting: 250");
    EXPECT_EQ(totals.BytesRead, 1460);
    EXPECT_EQ(totals.BytesWritten, 200);
}

TEST(ProgressMessage, TotalsKeepCountingPastTwoGibibytes) {
    const std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();
    // Both start at 2^31 - 1. One byte more gives 2147483648, too large for a signed 32-bit total,
    // and 65536 more gives 2147549183.
    TProgressTotals totals{int32Max, int32Max};
    EXPECT_EQ(progressMessage(HR_ReadCount, "1", totals), "Bytes read: 2147483648");
    EXPECT_EQ(progressMessage(HR_WriteCount, "65536", totals), "Bytes written: 2147549183");
    EXPECT_EQ(totals.BytesRead, int32Max + 1);
}

} // namespace
