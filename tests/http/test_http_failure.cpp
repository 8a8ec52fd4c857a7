/*
 * Checks how a failed exchange is put into words. A table of hand-made failures goes through
 * describeHttpFailure without any network, and two tests with a real client check that Failure and
 * FailureText speak of the latest exchange. A success and a cancel both give an empty sentence, so
 * the kind is what tells them apart.
 */
#include "http/HTTPSend.h"
#include "http/HttpFailure.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using Kind = THttpFailure::Kind;

// One row of the table. The name becomes part of the test's name, so it has to be unique and made
// of letters, digits or underscores.
struct SentenceCase {
    const char* name;
    THttpFailure failure;
    std::string sentence;
};

// Test names in listings instead of a byte dump.
void PrintTo(const SentenceCase& c, std::ostream* os) {
    *os << c.name;
}

// The host is given in two forms: hostPort has the brackets an IPv6 address needs before a port,
// while hostName is the bare address that the certificate sentence uses.
THttpFailure failureOf(Kind kind, const std::string& detail, int timeoutMs = 90000, bool nameMismatch = false) {
    THttpFailure failure;
    failure.kind = kind;
    failure.detail = detail;
    failure.nameMismatch = nameMismatch;
    failure.hostPort = "[::1]:9000";
    failure.hostName = "::1";
    failure.timeoutMs = timeoutMs;
    return failure;
}

// Times are given in seconds with a fraction only where needed: 90000 ms reads as 90 s and 1500 ms
// as 1.5 s. The system's words lose their leading capital inside the sentence, but an abbreviation
// such as IP keeps it.
const SentenceCase SentenceCases[] = {
    {"NoneSaysNothing", failureOf(Kind::None, ""), ""},
    {"AbortSaysNothing", failureOf(Kind::Aborted, ""), ""},
    {"WholeSeconds", failureOf(Kind::TimedOut, ""), "No answer from [::1]:9000 within 90 s"},
    {"PartOfASecond", failureOf(Kind::TimedOut, "", 1500), "No answer from [::1]:9000 within 1.5 s"},
    {"SystemWordsInLowerCase", failureOf(Kind::Connect, "Network is unreachable"),
     "Could not connect to [::1]:9000: network is unreachable"},
    {"AbbreviationsKept", failureOf(Kind::Certificate, "IP address mismatch", 90000, true),
     "TLS: the server's certificate does not match host ::1 (IP address mismatch)"},
    {"SendFailure", failureOf(Kind::Send, "Broken pipe"), "Could not send the request to [::1]:9000: broken pipe"},
    {"ReceiveFailure", failureOf(Kind::Receive, "Connection reset by peer"),
     "The connection to [::1]:9000 failed before an answer came: connection reset by peer"},
    {"TlsMissing", failureOf(Kind::TlsUnavailable, "no context"), "TLS is not available on this machine: no context"},
};

class FailureSentences : public ::testing::TestWithParam<SentenceCase> {};

TEST_P(FailureSentences, ReadAsPlainWords) {
    EXPECT_EQ(describeHttpFailure(GetParam().failure), GetParam().sentence);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FailureSentences, ::testing::ValuesIn(SentenceCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The same client is used twice, since a failure left over from the first exchange would show only
// then. Port 0 makes the first address invalid.
TEST(HttpFailure, AnAnswerClearsTheFailureOfTheExchangeBefore) {
    auto server = ScriptedServer::fixedResponse("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    const std::string port = std::to_string(server->port());
    THTTPSend http;
    EXPECT_FALSE(http.HTTPMethod("GET", "http://127.0.0.1:0/"));
    EXPECT_EQ(http.Failure().kind, Kind::BadAddress);
    EXPECT_EQ(http.FailureText(), "Could not send the request: http://127.0.0.1:0/ is not a valid address");
    EXPECT_TRUE(http.HTTPMethod("GET", "http://127.0.0.1:" + port + "/"));
    EXPECT_EQ(http.Failure().kind, Kind::None);
    EXPECT_EQ(http.FailureText(), "");
}

// The abort is remembered until the exchange starts: the request fails although the server is
// ready to answer it.
TEST(HttpFailure, AnAbortBeforeTheExchangeReadsAsACancel) {
    auto server = ScriptedServer::fixedResponse("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    THTTPSend http;
    http.Sock().Abort();
    EXPECT_FALSE(http.HTTPMethod("GET", "http://127.0.0.1:" + std::to_string(server->port()) + "/"));
    EXPECT_EQ(http.Failure().kind, Kind::Aborted);
    EXPECT_EQ(http.FailureText(), "");
}

} // namespace
