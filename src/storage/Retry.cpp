#include "storage/Retry.h"

#include <algorithm>
#include <cmath>

TAttemptVerdict judgeAttempt(const TAttempt& attempt) {
    using Kind = THttpFailure::Kind;
    if (attempt.cancelled)
        return TAttemptVerdict::Final;
    switch (attempt.failure) {
    case Kind::None:
        break;
    case Kind::TimedOut:
    case Kind::Send:
    case Kind::Receive:
    case Kind::Closed:
        return TAttemptVerdict::Retry;
    case Kind::BadAddress:
    case Kind::Resolve:
    case Kind::Connect:
    case Kind::TlsUnavailable:
    case Kind::Certificate:
    case Kind::Handshake:
    case Kind::Aborted:
        return TAttemptVerdict::Final;
    }
    if (attempt.s3Code == "SlowDown")
        return TAttemptVerdict::Retry;
    switch (attempt.httpCode) {
    case 408:
    case 429:
    case 500:
    case 503:
        return TAttemptVerdict::Retry;
    default:
        break;
    }
    if (attempt.httpCode >= 200 && attempt.httpCode <= 299 && !attempt.bodyComplete)
        return TAttemptVerdict::Retry;
    return TAttemptVerdict::Final;
}

std::chrono::milliseconds retryDelay(int retry, double unitRandom) {
    constexpr double FirstMs = 200;
    constexpr double CapMs = 10000;
    const double ceiling = std::min(CapMs, FirstMs * std::ldexp(1.0, std::clamp(retry, 1, 30) - 1));
    const double share = std::clamp(unitRandom, 0.0, 1.0);
    return std::chrono::milliseconds(static_cast<long long>(ceiling * share));
}

std::string attemptLine(std::string_view what, int attempt, std::string_view why, long long bytes) {
    std::string line(what);
    line.append(", attempt ").append(std::to_string(attempt)).append(": ").append(why);
    line.append(" after ").append(std::to_string(bytes)).append(bytes == 1 ? " byte" : " bytes");
    return line;
}
