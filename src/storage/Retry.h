#pragma once

#include "http/HttpFailure.h"

#include <chrono>
#include <string>
#include <string_view>

// When a part or range of a file transfer that has made progress is sent again.
// A dropped connection, a time-out or a store that is busy for a moment would
// otherwise cost the whole transfer; a refusal that says the request itself is
// wrong (a bad key, a missing bucket, no such host) is never repeated.

// Every part or range gets this many tries in all: the first and four more.
inline constexpr int MaxAttempts = 5;

// What one attempt of a part or range came to, seen as a whole.
struct TAttempt {
    bool cancelled = false;                                // the user's cancel cut it off
    THttpFailure::Kind failure = THttpFailure::Kind::None; // why no answer came
    int httpCode = 0;                                      // the answer's status; 0 when none came
    std::string s3Code = {};                               // the Code of an <Error> answer, "" when none
    bool bodyComplete = true;                              // an accepted answer's body arrived whole
};

enum class TAttemptVerdict {
    Retry, // worth sending again on a new connection
    Final, // fails the transfer as it is
};

// Retry for a connection that broke after it was made (a reset, a time-out, the
// server closing it early), a 408, 429, 500 or 503 or an S3 SlowDown, and a
// body that ended early; Final for a cancel, an address that can't be resolved
// or reached, a TLS failure, and every other answer (403, 404, 412, any 4xx).
TAttemptVerdict judgeAttempt(const TAttempt& attempt);

// The pause before retry number retry (1 for the first): "full jitter", a
// uniformly random share (unitRandom in [0, 1)) of 200 ms doubled for each
// retry before it, at most 10 s. The randomness spreads the retries of the
// parallel parts that one dropped link hits at the same moment.
std::chrono::milliseconds retryDelay(int retry, double unitRandom);

// The words for one failed attempt on the error page, e.g. "part 3, attempt 2:
// the connection broke after 4194304 bytes".
std::string attemptLine(std::string_view what, int attempt, std::string_view why, long long bytes);
