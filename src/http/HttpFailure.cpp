/*
 * Builds the one-line text for a failed exchange by choosing a sentence from the failure's kind
 * and filling in the host, the limit and the detail that the HTTP client stored beforehand.
 */
#include "http/HttpFailure.h"

#include <cstdio>

namespace {

// System messages start with a capital ("Connection refused"); inside a
// sentence they read better in lower case.
std::string inSentence(std::string text) {
    // A capital followed by another capital stays, so "TLS alert" keeps its form while "Connection
    // refused" becomes "connection refused".
    if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z' &&
        (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
        text.front() = static_cast<char>(text.front() - 'A' + 'a');
    return text;
}

std::string withDetail(const std::string& sentence, const std::string& detail) {
    return detail.empty() ? sentence : sentence + ": " + inSentence(detail);
}

std::string secondsText(int milliseconds) {
    // Whole seconds stay integers (90000 gives "90"), which keeps large values out of %g's
    // exponent form; 1500 falls through and gives "1.5".
    if (milliseconds % 1000 == 0)
        return std::to_string(milliseconds / 1000);
    char text[32];
    std::snprintf(text, sizeof text, "%g", milliseconds / 1000.0);
    return text;
}

} // namespace

std::string describeHttpFailure(const THttpFailure& failure) {
    using Kind = THttpFailure::Kind;
    const std::string& where = failure.hostPort;
    switch (failure.kind) {
    case Kind::None:
    case Kind::Aborted:
        return {};
    // The detail is the URL as passed in, kept in its own case; hostPort is still empty, because
    // HTTPMethod returns before noteFailure runs.
    case Kind::BadAddress:
        return "Could not send the request: " + failure.detail + " is not a valid address";
    case Kind::Resolve:
        return withDetail("Could not resolve " + where, failure.detail);
    case Kind::Connect:
        return withDetail("Could not connect to " + where, failure.detail);
    // noteFailure has already put the limit matching the deadline flag into timeoutMs.
    case Kind::TimedOut:
        return std::string(failure.deadline ? "No complete answer from " : "No answer from ") + where + " within " +
               secondsText(failure.timeoutMs) + " s";
    case Kind::TlsUnavailable:
        return withDetail("TLS is not available on this machine", failure.detail);
    case Kind::Certificate:
        if (failure.nameMismatch)
            return "TLS: the server's certificate does not match host " + failure.hostName + " (" + failure.detail +
                   ")";
        return "TLS: the server's certificate is not trusted (" + failure.detail + ") for host " + failure.hostName;
    case Kind::Handshake:
        return withDetail("TLS: the handshake with " + where + " failed", failure.detail);
    case Kind::Send:
        return withDetail("Could not send the request to " + where, failure.detail);
    case Kind::Receive:
        return withDetail("The connection to " + where + " failed before an answer came", failure.detail);
    case Kind::Closed:
        return "The connection to " + where + " was closed before an answer came";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return {};
}
