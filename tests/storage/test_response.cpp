#include "storage/uS3Storage.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

enum class Op { ListBuckets, GetObject, DeleteObject, PutObject };

enum class Peer {
    Answers,          // reads the request, sends the response, closes
    ClosesSilently,   // reads the request and closes without a byte
    AnswersThenHolds, // sends the response but keeps the connection open
    Holds,            // reads the request and neither answers nor closes
    Absent,           // nothing listens: the request is never sent
};

constexpr const char* PreviousTarget = "previous";
constexpr const char* UploadBody = "line one\r\nline two\n";

struct ResponseCase {
    const char* name;
    Op op;
    Peer peer;
    std::string response;
    bool succeeds;
    Lines errorLines;
    std::string delivered; // the target's bytes afterwards (list and get)
};

// Test names in listings instead of a byte dump.
void PrintTo(const ResponseCase& c, std::ostream* os) {
    *os << c.name;
}

std::string sized(const std::string& statusLine, const std::string& body) {
    return statusLine + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const ResponseCase ResponseCases[] = {
    {"ReasonOk", Op::ListBuckets, Peer::Answers, sized("HTTP/1.1 200 OK", "<x/>\n"), true, {}, "<x/>\n"},
    {"ReasonOkLowerCase", Op::ListBuckets, Peer::Answers, "HTTP/1.0 200 ok\r\n\r\nbody", true, {}, "body"},
    {"ReasonOkPaddedWithBlanks", Op::ListBuckets, Peer::Answers, "http/1.1 200    Ok  \r\n\r\nz", true, {}, "z"},
    // The status code decides; the reason phrase is only shown.
    {"ReasonOkWithErrorCode",
     Op::GetObject,
     Peer::Answers,
     sized("HTTP/1.1 500 OK", "abc"),
     false,
     {"Http Result: OK", "abc"},
     PreviousTarget},
    {"ReasonOkWithNotFound",
     Op::GetObject,
     Peer::Answers,
     sized("HTTP/1.1 404 OK", "abc"),
     false,
     {"Http Result: OK", "abc"},
     PreviousTarget},
    {"Code200WithOtherReason", Op::ListBuckets, Peer::Answers, sized("HTTP/1.1 200 Fine", "abc"), true, {}, "abc"},
    {"NoReasonPhrase", Op::ListBuckets, Peer::Answers, "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", true, {}, "ok"},
    {"NoReasonPhraseAfterBlank",
     Op::GetObject,
     Peer::Answers,
     sized("HTTP/1.1 200 ", "x"),
     true,
     {},
     std::string(PreviousTarget) + "x"},
    {"OtherSuccessCode", Op::PutObject, Peer::Answers, sized("HTTP/1.1 201 Created", ""), true, {}, ""},
    {"LastSuccessCode", Op::ListBuckets, Peer::Answers, sized("HTTP/1.1 299 Odd", "y"), true, {}, "y"},
    {"RedirectFails",
     Op::ListBuckets,
     Peer::Answers,
     sized("HTTP/1.1 301 OK", "moved"),
     false,
     {"Http Result: OK", "moved"},
     PreviousTarget},
    {"NonNumericCodeFails",
     Op::ListBuckets,
     Peer::Answers,
     sized("HTTP/1.1 2x0 OK", "b"),
     false,
     {"Http Result: OK", "b"},
     PreviousTarget},
    // An interim answer is skipped; the final one is judged.
    {"ContinueThenOk",
     Op::PutObject,
     Peer::Answers,
     "HTTP/1.1 100 Continue\r\n\r\n" + sized("HTTP/1.1 200 OK", ""),
     true,
     {},
     ""},
    {"ContinueThenForbidden",
     Op::GetObject,
     Peer::Answers,
     "HTTP/1.1 100 Continue\r\nX: y\r\n\r\n" + sized("HTTP/1.1 403 Forbidden", "denied"),
     false,
     {"Http Result: Forbidden", "denied"},
     PreviousTarget},
    {"ContinueAlone",
     Op::PutObject,
     Peer::Answers,
     "HTTP/1.1 100 Continue\r\n\r\n",
     false,
     {"Http Result: Continue", "Response unreadable: no final answer came after \"HTTP/1.1 100 Continue\""},
     ""},
    // A length that can't be believed fails instead of reading to the close.
    {"TwoDifferentLengths",
     Op::GetObject,
     Peer::Answers,
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
     false,
     {"Http Result: OK", "Response unreadable: two different Content-Length values: \"3\" and \"5\""},
     PreviousTarget},
    {"NegativeLength",
     Op::GetObject,
     Peer::Answers,
     "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc",
     false,
     {"Http Result: OK", "Response unreadable: Content-Length \"-1\" is not a length"},
     PreviousTarget},
    {"OverflowingLength",
     Op::ListBuckets,
     Peer::Answers,
     "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabc",
     false,
     {"Http Result: OK", "Response unreadable: Content-Length \"99999999999999999999\" is too large"},
     PreviousTarget},
    {"ServiceErrorDocument",
     Op::GetObject,
     Peer::Answers,
     sized("HTTP/1.1 403 Forbidden", "<?xml version=\"1.0\"?>\r\n<Error><Code>AccessDenied</Code></Error>\n"),
     false,
     {"Http Result: Forbidden", "<?xml version=\"1.0\"?>", "<Error><Code>AccessDenied</Code></Error>"},
     PreviousTarget},
    {"EmptyErrorBodyGivesOneLine",
     Op::ListBuckets,
     Peer::Answers,
     sized("HTTP/1.1 404 Not Found", ""),
     false,
     {"Http Result: Not Found"},
     PreviousTarget},
    {"BodyTakenUpToZeroByte",
     Op::ListBuckets,
     Peer::Answers,
     sized("HTTP/1.1 500 Bad", std::string("one\ntwo\0three\n", 14)),
     false,
     {"Http Result: Bad", "one", "two"},
     PreviousTarget},
    {"EveryLineBreakKind",
     Op::ListBuckets,
     Peer::Answers,
     sized("HTTP/1.1 500 Bad", "a\rb\r\nc\nd"),
     false,
     {"Http Result: Bad", "a", "b", "c", "d"},
     PreviousTarget},
    {"FinalBreakAddsNoLine",
     Op::ListBuckets,
     Peer::Answers,
     sized("HTTP/1.1 500 Bad", "a\n\nb\r\n"),
     false,
     {"Http Result: Bad", "a", "", "b"},
     PreviousTarget},
    {"ChunkedBody",
     Op::ListBuckets,
     Peer::Answers,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
     true,
     {},
     "abcde"},
    {"CloseDelimitedBody",
     Op::GetObject,
     Peer::Answers,
     "HTTP/1.0 200 OK\r\n\r\nto the end",
     true,
     {},
     std::string(PreviousTarget) + "to the end"},
    {"FirstLineIsNoStatusLine",
     Op::ListBuckets,
     Peer::Answers,
     "garbage line\r\nmore\r\n",
     false,
     {"Http Result: ", "garbage line", "more"},
     PreviousTarget},
    // No answer: the second line says why, the lines that followed before still follow.
    {"SentButSilent",
     Op::ListBuckets,
     Peer::ClosesSilently,
     "",
     false,
     {"Http Result: ", "The connection to {endpoint} was closed before an answer came", ""},
     PreviousTarget},
    {"SentButSilentUpload",
     Op::PutObject,
     Peer::ClosesSilently,
     "",
     false,
     {"Http Result: ", "The connection to {endpoint} was closed before an answer came", ""},
     ""},
    {"NotSent",
     Op::GetObject,
     Peer::Absent,
     "",
     false,
     {"Http Result: ", "Could not connect to {endpoint}: connection refused"},
     PreviousTarget},
    // The request's own body is the user's data, not an explanation: never shown.
    {"NotSentUploadShowsTheReasonNotItsBody",
     Op::PutObject,
     Peer::Absent,
     "",
     false,
     {"Http Result: ", "Could not connect to {endpoint}: connection refused"},
     ""},
    // Refused on its word before anything is held: memory stays bounded whatever the server says.
    {"ListingLongerThanMemoryMayHold",
     Op::ListBuckets,
     Peer::Answers,
     "HTTP/1.1 200 OK\r\nContent-Length: 300000000000\r\n\r\n<ListAllMyBucketsResult/>",
     false,
     {"Http Result: OK", "Response refused: the answer is larger than 256 MiB"},
     PreviousTarget},
    {"DeleteNoContentAnyReason", Op::DeleteObject, Peer::Answers, "HTTP/1.1 204 Whatever\r\n\r\n", true, {}, ""},
    {"DeleteAnsweredOkFails",
     Op::DeleteObject,
     Peer::Answers,
     sized("HTTP/1.1 200 OK", ""),
     false,
     {"Http Result: OK"},
     ""},
    {"FailedUploadKeepsErrorLines",
     Op::PutObject,
     Peer::Answers,
     sized("HTTP/1.1 403 Forbidden", "no access"),
     false,
     {"Http Result: Forbidden", "no access"},
     ""},
    // A body cut short is never a success and never reaches the target.
    {"BodyShorterThanLength",
     Op::GetObject,
     Peer::Answers,
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd",
     false,
     {"Http Result: OK", "Response body incomplete: received 4 of 10 bytes"},
     PreviousTarget},
    {"BrokenChunkedBody",
     Op::ListBuckets,
     Peer::Answers,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
     false,
     {"Http Result: OK", "Response body incomplete: received 2 of an unknown number of bytes"},
     PreviousTarget},
    {"ErrorBodyCutShort",
     Op::ListBuckets,
     Peer::Answers,
     "HTTP/1.1 403 Forbidden\r\nContent-Length: 50\r\n\r\nshort",
     false,
     {"Http Result: Forbidden", "Response body incomplete: received 5 of 50 bytes"},
     PreviousTarget},
    {"BodyTimesOutHalfWay",
     Op::GetObject,
     Peer::AnswersThenHolds,
     "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nhalf",
     false,
     {"Http Result: OK", "Response body incomplete: received 4 of 8 bytes"},
     PreviousTarget},
    // Stalls end with the receive time-out (short here), whatever was received by then.
    {"StallBeforeTheStatusLine",
     Op::ListBuckets,
     Peer::Holds,
     "",
     false,
     {"Http Result: ", "No answer from {endpoint} within 0.3 s", ""},
     PreviousTarget},
    {"StallMidHeader",
     Op::GetObject,
     Peer::AnswersThenHolds,
     "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n",
     false,
     {"Http Result: OK", "Response body incomplete: received 0 of an unknown number of bytes"},
     PreviousTarget},
    {"StallAfterAnInterimAnswer",
     Op::PutObject,
     Peer::AnswersThenHolds,
     "HTTP/1.1 100 Continue\r\n\r\n",
     false,
     {"Http Result: Continue", "Response unreadable: no final answer came after \"HTTP/1.1 100 Continue\""},
     ""},
    {"CloseDelimitedBodyTimesOut",
     Op::GetObject,
     Peer::AnswersThenHolds,
     "HTTP/1.0 200 OK\r\n\r\nsome",
     false,
     {"Http Result: OK", "Response body incomplete: received 4 of an unknown number of bytes"},
     PreviousTarget},
};

std::unique_ptr<ScriptedServer> serverFor(const ResponseCase& c) {
    switch (c.peer) {
    case Peer::Answers:
    case Peer::Absent:
        return ScriptedServer::fixedResponse(c.response);
    case Peer::ClosesSilently:
        return std::make_unique<ScriptedServer>([](ScriptedServer::Connection& connection) {
            connection.readRequest();
            connection.close();
        });
    case Peer::Holds:
        return std::make_unique<ScriptedServer>([](ScriptedServer::Connection& connection) {
            connection.readRequest();
            connection.holdUntilClientGone();
        });
    case Peer::AnswersThenHolds:
        return std::make_unique<ScriptedServer>([response = c.response](ScriptedServer::Connection& connection) {
            connection.readRequest();
            connection.send(response);
            connection.holdUntilClientGone();
        });
    }
    return nullptr;
}

class ResponseTable : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseTable, JudgesTheResponseAndKeepsErrorLines) {
    const ResponseCase& c = GetParam();
    auto server = serverFor(c);
    const std::string endpoint = "127.0.0.1:" + std::to_string(server->port());
    if (c.peer == Peer::Absent)
        server.reset(); // the port is closed now: connecting is refused
    TS3Storage storage("key", "secret", endpoint);
    storage.SetReceiveTimeout(300);

    TMemoryStream target;
    target.Write(std::string(PreviousTarget));
    bool result = false;
    switch (c.op) {
    case Op::ListBuckets:
        result = storage.ListBuckets(target);
        break;
    case Op::GetObject:
        result = storage.GetObject("b", "o", target);
        break;
    case Op::DeleteObject:
        result = storage.DeleteObject("b", "o");
        break;
    case Op::PutObject: {
        TMemoryStream source;
        source.Write(std::string(UploadBody));
        result = storage.PutObject("b", "o", source, true);
        break;
    }
    }
    EXPECT_EQ(result, c.succeeds);
    Lines expected = c.errorLines;
    for (std::string& line : expected) {
        if (const std::size_t at = line.find("{endpoint}"); at != std::string::npos)
            line.replace(at, std::string("{endpoint}").size(), endpoint);
    }
    EXPECT_EQ(storage.ErrorLines(), expected);
    if (c.op == Op::ListBuckets || c.op == Op::GetObject) {
        EXPECT_EQ(target.Bytes(), c.delivered);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResponseTable, ::testing::ValuesIn(ResponseCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct BadNameCase {
    const char* name;
    std::string bucket;
    std::string object;
    std::string line;
};

// Test names in listings instead of a byte dump.
void PrintTo(const BadNameCase& c, std::ostream* os) {
    *os << c.name;
}

class HeaderBreakingNames : public ::testing::TestWithParam<BadNameCase> {};

TEST_P(HeaderBreakingNames, AreNeverSent) {
    const BadNameCase& c = GetParam();
    auto server = ScriptedServer::fixedResponse("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    TMemoryStream stream;
    stream.Write(std::string("data"));

    const Lines expected{"Http Result: ", c.line};
    EXPECT_FALSE(storage.PutObject(c.bucket, c.object, stream, true));
    EXPECT_EQ(storage.ErrorLines(), expected);
    EXPECT_FALSE(storage.GetObject(c.bucket, c.object, stream));
    EXPECT_EQ(storage.ErrorLines(), expected);
    EXPECT_EQ(stream.Bytes(), "data");
    EXPECT_FALSE(storage.DeleteObject(c.bucket, c.object));
    EXPECT_EQ(storage.ErrorLines(), expected);

    // The server sees only the next, valid request.
    EXPECT_TRUE(storage.CreateBucket("fine"));
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("PUT /fine HTTP/1.0\r\n", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderBreakingNames,
                         ::testing::Values(BadNameCase{"LineFeedInObject", "b", "x\nHost: evil",
                                                       "Request not sent: the name contains a line feed (LF)"},
                                           BadNameCase{"CarriageReturnInBucket", "b\r", "o",
                                                       "Request not sent: the name contains a carriage return (CR)"},
                                           BadNameCase{"ZeroByteInObject", "b", std::string("o\0o", 3),
                                                       "Request not sent: the name contains a zero byte (NUL)"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(HeaderBreakingNames, BucketCommandsAreGuardedToo) {
    TS3Storage storage("key", "secret", "127.0.0.1:1");
    TMemoryStream target;
    EXPECT_FALSE(storage.CreateBucket("a\nb"));
    EXPECT_EQ(storage.ErrorLines(), (Lines{"Http Result: ", "Request not sent: the name contains a line feed (LF)"}));
    EXPECT_FALSE(storage.ListBucket("a\rb", target));
    EXPECT_EQ(storage.ErrorLines().at(1), "Request not sent: the name contains a carriage return (CR)");
    EXPECT_FALSE(storage.DeleteBucket(std::string("\0", 1)));
    EXPECT_EQ(storage.ErrorLines().at(1), "Request not sent: the name contains a zero byte (NUL)");
}

TEST(ErrorLines, EmptiedByTheNextSuccess) {
    auto failing = ScriptedServer::fixedResponse(sized("HTTP/1.1 404 Not Found", "<Error/>"));
    auto passing = ScriptedServer::fixedResponse(sized("HTTP/1.1 200 OK", ""));
    TS3Storage bad("key", "secret", "127.0.0.1:" + std::to_string(failing->port()));
    EXPECT_FALSE(bad.CreateBucket("b"));
    EXPECT_EQ(bad.ErrorText(), "Http Result: Not Found\n<Error/>");
    bad.SetUseSSL(false);
    bad.AbortRequest();
    EXPECT_EQ(bad.ErrorLines(), (Lines{"Http Result: Not Found", "<Error/>"}));

    TS3Storage good("key", "secret", "127.0.0.1:" + std::to_string(passing->port()));
    EXPECT_FALSE(good.DeleteBucket("b")); // 200 is no success for a delete
    EXPECT_EQ(good.ErrorLines(), (Lines{"Http Result: OK"}));
    EXPECT_TRUE(good.CreateBucket("b"));
    EXPECT_TRUE(good.ErrorLines().empty());
    EXPECT_EQ(good.ErrorText(), "");
}

TEST(Delivery, GetObjectWritesAtTheTargetsPosition) {
    auto server = ScriptedServer::fixedResponse(sized("HTTP/1.1 200 OK", "abc"));
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    TMemoryStream target;
    target.Write(std::string("0123456789"));
    target.Seek(4);
    EXPECT_TRUE(storage.GetObject("b", "o", target));
    EXPECT_EQ(target.Bytes(), "0123abc789");
    EXPECT_EQ(target.Position(), 7);
}

TEST(Delivery, ListingsReplaceTheWholeTarget) {
    auto server = ScriptedServer::fixedResponse(sized("HTTP/1.1 200 OK", "<new/>"));
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    TMemoryStream target;
    target.Write(std::string("an older and longer content"));
    target.Seek(5);
    EXPECT_TRUE(storage.ListBucket("b", target));
    EXPECT_EQ(target.Bytes(), "<new/>");
    target.Seek(3);
    EXPECT_TRUE(storage.ListBuckets(target));
    EXPECT_EQ(target.Bytes(), "<new/>");
}

TEST(Delivery, PutObjectSendsTheWholeSourceWhereverItStands) {
    auto server = ScriptedServer::fixedResponse(sized("HTTP/1.1 200 OK", ""));
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    TMemoryStream source;
    source.Write(std::string("whole payload"));
    ASSERT_EQ(source.Position(), source.Size());
    EXPECT_TRUE(storage.PutObject("b", "o", source, true));
    EXPECT_EQ(source.Position(), source.Size());
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    const std::string raw = server->requests().at(0);
    EXPECT_NE(raw.find("\r\nContent-Length: 13\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(raw.size() - 13), "whole payload");
}

// A stream whose every access fails, as a file on a vanished disk would.
class BrokenStream final : public TStream {
public:
    std::int64_t Size() const override { return 4; }
    std::int64_t Position() const override { return 0; }
    void Seek(std::int64_t) override {}
    std::size_t Read(char*, std::size_t) override { throw std::system_error(EIO, std::generic_category(), "read"); }
    using TStream::Write;
    void Write(const char*, std::size_t) override { throw std::system_error(EIO, std::generic_category(), "write"); }
};

TEST(StreamFailures, PropagateAfterTheClientIsReleasedAndKeepErrorLines) {
    auto server = ScriptedServer::fixedResponse(sized("HTTP/1.1 200 OK", "abc"));
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    EXPECT_FALSE(storage.DeleteObject("b", "o")); // 200 is no success for a delete
    const Lines before = storage.ErrorLines();
    ASSERT_EQ(before, (Lines{"Http Result: OK", "abc"}));

    int events = 0;
    BrokenStream broken;
    EXPECT_THROW(storage.GetObject("b", "o", broken), std::system_error);
    EXPECT_EQ(storage.ErrorLines(), before);
    EXPECT_THROW(storage.PutObject("b", "o", broken, true), std::system_error);
    EXPECT_EQ(storage.ErrorLines(), before);

    // Nothing is left in flight: an abort finds nothing and raises nothing.
    storage.SetOnStatus([&events](void*, THookSocketReason, const std::string&) { ++events; });
    storage.AbortRequest();
    EXPECT_EQ(events, 0);
    storage.SetOnStatus({});

    // The failed upload never connected; the download's request did.
    TMemoryStream target;
    EXPECT_TRUE(storage.GetObject("b", "o", target));
    EXPECT_EQ(target.Bytes(), "abc");
    ASSERT_TRUE(server->waitForFinished(3, std::chrono::seconds(10)));
    EXPECT_EQ(server->requests().size(), 3u);
}

} // namespace
