/*
 * Turns one socket event into a line of display text; the caller owns the totals, which carry the
 * byte counts from one call to the next.
 */
#include "transfer/ProgressMessage.h"

#include <charconv>

namespace {

// Reads leading decimal digits; empty, non-numeric or out-of-range text counts as 0, so a bad
// value leaves the total unchanged.
std::int64_t byteCount(const std::string& value) {
    std::int64_t count = 0;
    const auto result = std::from_chars(value.data(), value.data() + value.size(), count);
    return result.ec == std::errc() ? count : 0;
}

} // namespace

std::string progressMessage(THookSocketReason reason, const std::string& value, TProgressTotals& totals) {
    switch (reason) {
    case HR_ResolvingBegin:
        return "Resolving...";
    case HR_ResolvingEnd:
        return "Resolved";
    case HR_SocketCreate:
        return "Socket created";
    case HR_SocketClose:
        return "Socket closed";
    case HR_Bind:
        return "Socket bound";
    case HR_Connect:
        return "Socket connected";
    case HR_CanRead:
        return "Read OK";
    case HR_CanWrite:
        return "Write OK";
    case HR_Listen:
        return "Listening";
    case HR_Accept:
        return "Accepting connection";
    case HR_ReadCount:
        // The value is this event's increment, not a running total: 100 then 50 shows "Bytes read:
        // 150".
        totals.BytesRead += byteCount(value);
        return "Bytes read: " + std::to_string(totals.BytesRead);
    case HR_WriteCount:
        totals.BytesWritten += byteCount(value);
        return "Bytes written: " + std::to_string(totals.BytesWritten);
    case HR_Wait:
        return "Waiting: " + value;
    case HR_Error:
        return "Error";
    }
    // Reached only by a reason without a case above.
    return "Unknown status";
}
