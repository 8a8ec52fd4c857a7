#pragma once

#include "http/SocketStatus.h"

#include <cstdint>
#include <string>

// Running byte totals of one transfer's sockets; 64-bit so that transfers past
// 2 GiB keep counting.
struct TProgressTotals {
    std::int64_t BytesRead = 0;
    std::int64_t BytesWritten = 0;
};

// The status line text for one socket event. HR_ReadCount / HR_WriteCount add
// value (a decimal byte count; text that is not one counts as 0) to the matching
// total and report the new total; HR_Wait reports value as received; reason
// numbers outside the enumeration give "Unknown status". Other totals are untouched.
std::string progressMessage(THookSocketReason reason, const std::string& value, TProgressTotals& totals);
