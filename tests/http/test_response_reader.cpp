/*
 * Feeds canned answers to THttpResponseReader through in-memory byte sources, with no sockets
 * involved. A source appends bytes to the reader's buffer and reports data, a close, a time-out or
 * an abort; the reader turns them into a status, header lines and a body and says whether the body
 * is complete. The main table runs at several piece sizes, so a result must not depend on where
 * the reads are cut. Further tests cover the hint for long bodies bound for a sink, and the bounds
 * that stop an answer without end.
 */
#include "http/HttpResponseReader.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Hands out its bytes in pieces of a fixed size, then ends the way it was told.
class PieceSource : public TByteSource {
public:
    PieceSource(std::string bytes, std::size_t pieceSize, TReadResult end)
        : m_bytes(std::move(bytes)), m_pieceSize(pieceSize), m_end(end) {}
    // Appends and doesn't overwrite, since the buffer may still hold bytes the reader hasn't used.
    // Once the bytes run out, each further call reports the same end.
    TReadResult readSome(std::string& buffer) override {
        if (m_pos >= m_bytes.size())
            return m_end;
        // The last piece may be shorter than the others.
        const std::size_t n = std::min(m_pieceSize, m_bytes.size() - m_pos);
        buffer.append(m_bytes, m_pos, n);
        m_pos += n;
        return TReadResult::Data;
    }

private:
    std::string m_bytes;
    std::size_t m_pieceSize;
    TReadResult m_end;
    std::size_t m_pos = 0;
};

// One answer, how the source ends after it, and the result the reader must give.
struct ReaderCase {
    const char* name;
    std::string bytes;
    // Comes into play only if the reader asks for more than the bytes given. A row that ends in
    // TimedOut and is still complete shows that the reader knew by itself where to stop.
    TReadResult end;
    // False when nothing but empty lines came; such a response has code 0, no headers and "\r\n"
    // as its body.
    bool gotLine;
    int code;
    std::string text;
    // Counts the status line too, but not the trailer lines after a last chunk:
    // "chunkedCaseAndTrailer" has 3, without X-T.
    std::size_t headerLines;
    std::string body;
    bool complete;
    // -1 when no valid length applies. A length refused only for its size is still reported, as in
    // "hugeLength", while 9223372036854775808 is one past the largest 64-bit signed value and so
    // gives -1.
    std::int64_t expected;
    std::string framingError = {}; // empty: the framing holds
};

const TReadResult Closed = TReadResult::Closed;
const TReadResult TimedOut = TReadResult::TimedOut;
const TReadResult Aborted = TReadResult::Aborted;

// The framing is chosen in order: a 204 or 304 has no body, then chunked wins over any
// Content-Length, even an invalid one, then the length counts, and last the body runs to the
// close. Chunk sizes are hexadecimal and extensions are ignored: sizes 5, 1 and A give 5 + 1 + 10
// = 16 bytes. Without a status line, the lines read so far become body with "\r\n" as their line
// end, so "\r\n<xml/>" gives "<xml/>\r\n".
const ReaderCase readerCases[] = {
    {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Closed, true, 200, "OK", 2, "hello", true, 5},
    {"sizedStopsAtLength", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabcdef", TimedOut, true, 200, "OK", 2, "abc",
     true, 3},
    {"lowerCaseStatus", "http/1.0 404 Not Found\r\n\r\n", Closed, true, 404, "Not Found", 1, "", true, -1},
    {"mixedCaseStatus", "hTtP/1.1 201 Created\r\n\r\nx", Closed, true, 201, "Created", 1, "x", true, -1},
    {"reasonTrimmed", "HTTP/1.1   200    All   fine \t \r\n\r\n", Closed, true, 200, "All   fine", 1, "", true, -1},
    {"emptyReason", "HTTP/1.1 200\r\n\r\n", Closed, true, 200, "", 1, "", true, -1},
    {"emptyReasonBlanks", "HTTP/1.1 503   \r\n\r\n", Closed, true, 503, "", 1, "", true, -1},
    {"noCode", "HTTP/1.1\r\n\r\nb", Closed, true, 0, "", 1, "b", true, -1},
    {"nonNumericCode", "HTTP/1.1 2x0 OK\r\n\r\n", Closed, true, 0, "OK", 1, "", true, -1},
    {"lfOnlyLines", "HTTP/1.0 200 OK\nContent-Length: 2\n\nab", Closed, true, 200, "OK", 2, "ab", true, 2},
    {"leadingEmptyLines", "\r\n\r\nHTTP/1.1 200 OK\r\n\r\nz", Closed, true, 200, "OK", 1, "z", true, -1},
    {"notStatus", "hello world\r\nmore\r\n", Closed, true, 0, "", 0, "hello world\r\nmore\r\n", true, -1},
    {"notStatusAfterEmptyLines", "\r\n<xml/>", Closed, true, 0, "", 0, "<xml/>\r\n", true, -1},
    {"notStatusTimedOut", "abc\r\ndef", TimedOut, true, 0, "", 0, "abc\r\ndef", false, -1},
    {"closeDelimited", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil close", Closed, true, 200, "OK", 2, "until close",
     true, -1},
    {"closeDelimitedTimedOut", "HTTP/1.0 200 OK\r\n\r\npartial", TimedOut, true, 200, "OK", 1, "partial", false, -1},
    {"closeDelimitedAborted", "HTTP/1.0 200 OK\r\n\r\npartial", Aborted, true, 200, "OK", 1, "partial", false, -1},
    {"chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n \r\nA\r\n0123456789\r\n0\r\n\r\n",
     Closed, true, 200, "OK", 2, "hello 0123456789", true, -1},
    {"chunkedCaseAndTrailer",
     "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\nContent-Length: 99\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
     Closed, true, 200, "OK", 3, "abc", true, -1},
    {"chunkedBrokenSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n", Closed, true, 200,
     "OK", 2, "abc", false, -1},
    {"chunkedMissingCrlf", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", Closed, true,
     200, "OK", 2, "abc", false, -1},
    {"chunkedUnfinished", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", Closed, true, 200, "OK", 2,
     "hel", false, -1},
    {"chunkedNoLastChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n", Closed, true, 200, "OK",
     2, "he", false, -1},
    {"chunkedOverlongSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", Closed, true,
     200, "OK", 2, "", false, -1},
    {"noContent", "HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\ngarbage", TimedOut, true, 204, "No Content", 2,
     "", true, -1},
    {"notModified", "HTTP/1.1 304 Not Modified\r\n\r\ngarbage", TimedOut, true, 304, "Not Modified", 1, "", true, -1},
    {"cutShort", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345", Closed, true, 200, "OK", 2, "12345", false, 10},
    {"cutShortTimedOut", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n1234", TimedOut, true, 200, "OK", 2, "1234",
     false, 10},
    // A length past what may be held in memory is refused before a byte of the body is read.
    {"hugeLength", "HTTP/1.1 200 OK\r\nContent-Length: 900000000000000000\r\n\r\nab", Closed, true, 200, "OK", 2, "",
     false, 900000000000000000},
    // A length that can't be believed is a failure, never a read to the close.
    {"nonNumericLength", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nabc", Closed, true, 200, "OK", 2, "", false,
     -1, "Content-Length \"1x\" is not a length"},
    {"negativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\nabc", Closed, true, 200, "OK", 2, "", false, -1,
     "Content-Length \"-3\" is not a length"},
    {"signedLength", "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc", Closed, true, 200, "OK", 2, "", false, -1,
     "Content-Length \"+3\" is not a length"},
    {"emptyLength", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nabc", Closed, true, 200, "OK", 2, "", false, -1,
     "Content-Length \"\" is not a length"},
    {"blankInsideLength", "HTTP/1.1 200 OK\r\nContent-Length: 1 2\r\n\r\nabc", Closed, true, 200, "OK", 2, "", false,
     -1, "Content-Length \"1 2\" is not a length"},
    {"overflowingLength", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nabc", Closed, true, 200,
     "OK", 2, "", false, -1, "Content-Length \"9223372036854775808\" is too large"},
    {"longRefusedLengthQuotedShort", "HTTP/1.1 200 OK\r\nContent-Length: " + std::string(100, '7') + "\r\n\r\n", Closed,
     true, 200, "OK", 2, "", false, -1, "Content-Length \"" + std::string(40, '7') + "...\" is too large"},
    {"leadingZerosLength", "HTTP/1.1 200 OK\r\nContent-Length: 00000000000000000000003\r\n\r\nabcd", Closed, true, 200,
     "OK", 2, "abc", true, 3},
    {"twoDifferentLengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", Closed, true,
     200, "OK", 3, "", false, -1, "two different Content-Length values: \"3\" and \"4\""},
    {"differentLengthsInOneLine", "HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\nabcd", Closed, true, 200, "OK", 2,
     "", false, -1, "two different Content-Length values: \"3\" and \"4\""},
    {"badSecondLength", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: x\r\n\r\nabcd", Closed, true, 200,
     "OK", 3, "", false, -1, "Content-Length \"x\" is not a length"},
    {"repeatedSameLength", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 03\r\n\r\nabcd", Closed, true,
     200, "OK", 3, "abc", true, 3},
    {"sameLengthListed", "HTTP/1.1 200 OK\r\nContent-Length: 2 , 2\r\n\r\nabcd", Closed, true, 200, "OK", 2, "ab", true,
     2},
    {"chunkedIgnoresBadLength",
     "HTTP/1.1 200 OK\r\nContent-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", Closed,
     true, 200, "OK", 3, "ab", true, -1},
    {"noContentIgnoresBadLength", "HTTP/1.1 204 No Content\r\nContent-Length: x\r\n\r\n", Closed, true, 204,
     "No Content", 2, "", true, -1},
    // Interim answers are dropped; the final answer's status and header lines count.
    {"continueSkipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", Closed, true,
     200, "OK", 2, "hi", true, 2},
    {"severalInterimSkipped",
     "HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: "
     "x\r\n\r\nHTTP/1.1 404 Not Found\r\n\r\nnone",
     Closed, true, 404, "Not Found", 1, "none", true, -1},
    {"interimThenNoContent", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", TimedOut, true, 204,
     "No Content", 1, "", true, -1},
    {"interimAlone", "HTTP/1.1 100 Continue\r\n\r\n", Closed, true, 100, "Continue", 1, "", false, -1,
     "no final answer came after \"HTTP/1.1 100 Continue\""},
    {"interimAloneTimedOut", "HTTP/1.1 100 Continue\r\n\r\n", TimedOut, true, 100, "Continue", 1, "", false, -1,
     "no final answer came after \"HTTP/1.1 100 Continue\""},
    {"interimHeadCutOff", "HTTP/1.1 100 Continue\r\nX: 1\r\n", Closed, true, 100, "Continue", 2, "", false, -1},
    {"interimThenGarbage", "HTTP/1.1 100 Continue\r\n\r\nnot a status\r\n", Closed, true, 100, "Continue", 1, "", false,
     -1, "no final answer came after \"HTTP/1.1 100 Continue\""},
    {"fifteenInterimThenFinal",
     [] {
         std::string bytes;
         // 15 interim answers are the most that may precede a final one, so this row sits just
         // inside the limit.
         for (int i = 0; i < 15; ++i)
             bytes += "HTTP/1.1 100 Continue\r\n\r\n";
         return bytes + "HTTP/1.1 200 OK\r\n\r\nlast";
     }(),
     Closed, true, 200, "OK", 1, "last", true, -1},
    {"endlessInterim",
     [] {
         std::string bytes;
         // More than the limit: the reader gives up at the 16th and never gets to the final 200,
         // so the result keeps the interim status and an incomplete, empty body.
         for (int i = 0; i < 20; ++i)
             bytes += "HTTP/1.1 100 Continue\r\n\r\n";
         return bytes + "HTTP/1.1 200 OK\r\n\r\nlate";
     }(),
     Closed, true, 100, "Continue", 1, "", false, -1, "16 interim answers came and no final one"},
    {"headerCutOff", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", Closed, true, 200, "OK", 2, "", false, -1},
    {"statusOnlyNoNewline", "HTTP/1.1 200 OK", Closed, true, 200, "OK", 1, "", false, -1},
    {"silentClosed", "", Closed, false, 0, "", 0, "\r\n", true, -1},
    {"silentTimedOut", "", TimedOut, false, 0, "", 0, "\r\n", true, -1},
    {"onlyEmptyLines", "\r\n\r\n", Closed, false, 0, "", 0, "\r\n", true, -1},
};

// Pairs a case with a piece size.
class ResponseReaderTest : public ::testing::TestWithParam<std::tuple<ReaderCase, std::size_t>> {};

TEST_P(ResponseReaderTest, Reads) {
    const ReaderCase& c = std::get<0>(GetParam());
    // The same bytes arrive singly, in sevens or in one go. Single bytes split each "\r\n" and
    // each chunk size across reads, which brings out state lost between two reads.
    PieceSource source(c.bytes, std::get<1>(GetParam()), c.end);
    const THttpResponse response = THttpResponseReader(source).read();
    EXPECT_EQ(response.gotLine, c.gotLine);
    EXPECT_EQ(response.code, c.code);
    EXPECT_EQ(response.text, c.text);
    EXPECT_EQ(response.headers.size(), c.headerLines);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.bodyComplete, c.complete);
    EXPECT_EQ(response.bodyExpected, c.expected);
    EXPECT_EQ(response.framingError, c.framingError);
    // Without a line the body is a "\r\n" that never came from the server, so the count isn't
    // compared with its size. Elsewhere it matches the body as kept, including a line end the
    // reader added.
    if (c.gotLine) {
        EXPECT_EQ(response.bodyReceived, static_cast<std::int64_t>(c.body.size()));
    }
}

// Test names must be unique, so the piece size is part of them: "sized_by1", "sized_by7",
// "sized_by65536".
INSTANTIATE_TEST_SUITE_P(Cases, ResponseReaderTest,
                         ::testing::Combine(::testing::ValuesIn(readerCases), ::testing::Values(1, 7, 1 << 16)),
                         [](const auto& testInfo) {
                             return std::string(std::get<0>(testInfo.param).name) + "_by" +
                                    std::to_string(std::get<1>(testInfo.param));
                         });

TEST(ResponseReader, KeepsStatusAndHeaderLines) {
    PieceSource source("HTTP/1.1 200 OK\r\nA: 1\r\nB:  two \r\n\r\n", 3, TReadResult::Closed);
    const THttpResponse response = THttpResponseReader(source).read();
    // Only the line end is cut off; the double blank after "B:" and the one at the end remain.
    EXPECT_EQ(response.headers, (std::vector<std::string>{"HTTP/1.1 200 OK", "A: 1", "B:  two "}));
}

TEST(ResponseReader, LargeSizedBodyArrivesWhole) {
    std::string body(3'000'000, 'x');
    // Marks the filler with a letter every 997 bytes. Since 997 leaves 9 when divided by 26,
    // neighbouring marks differ, and a piece lost, repeated or out of place changes the text.
    for (std::size_t i = 0; i < body.size(); i += 997)
        body[i] = static_cast<char>('a' + i % 26);
    // The source ends in a time-out, so a complete body can only come from reaching the announced
    // length.
    PieceSource source("HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n" + body, 65536, TReadResult::TimedOut);
    const THttpResponse response = THttpResponseReader(source).read();
    EXPECT_TRUE(response.bodyComplete);
    EXPECT_EQ(response.body, body);
}

// A source that can receive ahead is told so only for a body that is long and
// bound for a sink: an answer kept in memory, or a short one, stays as it is.
class HintedSource final : public PieceSource {
public:
    using PieceSource::PieceSource;
    // Counts the calls, so a hint given twice would fail just as a missing one does.
    void longBodyFollows() override { ++hints; }
    int hints = 0;
};

// Takes or refuses a body as told and keeps only the number of bytes written.
class SizeSink final : public IBodySink {
public:
    explicit SizeSink(bool accept) : m_accept(accept) {}
    bool accepts(int, const std::string&, const std::vector<std::string>&) override { return m_accept; }
    void write(const char*, std::size_t size) override { bytes += size; }
    std::size_t bytes = 0;

private:
    bool m_accept;
};

// One answer and the number of hints it must cause.
struct HintCase {
    const char* name;
    // Header lines only, each with its line end; the test adds the status line and the blank line.
    std::string head;
    std::size_t bodySize;
    int sink; // 0 none, 1 accepting, 2 refusing
    int hints;
};

// The border lies at 1 MiB: a length of 1048576 brings the hint and 1048575 doesn't. A body of
// unknown length counts as long however short it proves, as with 1000 bytes to the close or 3 in a
// chunk.
const HintCase hintCases[] = {
    {"longSizedToSink", "Content-Length: 1048576\r\n", 1 << 20, 1, 1},
    {"shortSizedToSink", "Content-Length: 1048575\r\n", (1 << 20) - 1, 1, 0},
    {"untilCloseToSink", "", 1000, 1, 1},
    {"chunkedToSink", "Transfer-Encoding: chunked\r\n", 0, 1, 1},
    {"longSizedInMemory", "Content-Length: 2097152\r\n", 2 << 20, 0, 0},
    {"longSizedRefusedBySink", "Content-Length: 2097152\r\n", 2 << 20, 2, 0},
};

class ReceiveAheadHint : public ::testing::TestWithParam<HintCase> {};

TEST_P(ReceiveAheadHint, ComesOnlyForALongBodyBoundForASink) {
    const HintCase& c = GetParam();
    // A chunked case gets a fixed small body with proper framing, so its bodySize is ignored.
    const std::string body = c.head.find("chunked") != std::string::npos ? std::string("3\r\nabc\r\n0\r\n\r\n")
                                                                         : std::string(c.bodySize, 'h');
    HintedSource source("HTTP/1.1 200 OK\r\n" + c.head + "\r\n" + body, 1 << 16, TReadResult::Closed);
    SizeSink sink(c.sink == 1);
    // A null sink keeps the body in memory; a refusing sink is a different path, which must give
    // no hint either.
    const THttpResponse response = THttpResponseReader(source, c.sink == 0 ? nullptr : &sink).read();
    EXPECT_TRUE(response.bodyComplete);
    EXPECT_EQ(source.hints, c.hints);
}

INSTANTIATE_TEST_SUITE_P(Bodies, ReceiveAheadHint, ::testing::ValuesIn(hintCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// An endless answer: a head, then the filler byte for ever (or until the limit).
class EndlessSource final : public TByteSource {
public:
    // The limit applies to filler bytes alone, not to the head.
    EndlessSource(std::string head, char filler, std::size_t limit)
        : m_head(std::move(head)), m_filler(filler), m_limit(limit) {}
    TReadResult readSome(std::string& buffer) override {
        // The head goes out in one call and the filler begins with the next, so the first read
        // never mixes the two.
        if (m_pos < m_head.size()) {
            buffer.append(m_head, m_pos, std::string::npos);
            m_pos = m_head.size();
            return TReadResult::Data;
        }
        // A stop for a reader that misses its bound: the test then fails on the checks and doesn't
        // run until memory is gone.
        if (m_sent >= m_limit)
            return TReadResult::Closed;
        // At most 1 MiB a call, which is also how far a reader may overshoot with one read.
        const std::size_t n = std::min<std::size_t>(1 << 20, m_limit - m_sent);
        buffer.append(n, m_filler);
        m_sent += n;
        return TReadResult::Data;
    }
    // Lets a test check how much was really pulled from the source and not just how much was kept.
    std::size_t sent() const { return m_sent; }

private:
    std::string m_head;
    char m_filler;
    std::size_t m_limit;
    std::size_t m_pos = 0;
    std::size_t m_sent = 0;
};

// A head that leads into one part of an answer, and the filler that makes this part endless.
struct BoundCase {
    const char* name;
    std::string head;
    char filler;
    std::string fault;
};

// Each head stops at a different point: inside the status line, inside a header line, at the start
// of a body, inside a huge chunk, or at a chunk size. The filler has no line end, so an open line
// grows until the 64 KiB bound, while bodies run into the 256 MiB one.
const BoundCase kBounds[] = {
    {"EndlessStatusLine", "HTTP/1.1 200 ", 'x', "a line of the answer is longer than 64 KiB"},
    {"EndlessHeaderLine", "HTTP/1.1 200 OK\r\nX-Long: ", 'x', "a line of the answer is longer than 64 KiB"},
    {"EndlessBodyToTheClose", "HTTP/1.1 200 OK\r\n\r\n", 'b', "the answer is larger than 256 MiB"},
    {"EndlessChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffff\r\n", 'b',
     "the answer is larger than 256 MiB"},
    {"EndlessChunkSizeLine", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", '0',
     "a line of the answer is longer than 64 KiB"},
};

class ResponseBounds : public ::testing::TestWithParam<BoundCase> {};

// However long the server goes on, reading ends with a fault once a bound is
// passed, having read little more than the bound.
TEST_P(ResponseBounds, AnEndlessAnswerEndsAtItsBound) {
    const BoundCase& c = GetParam();
    // 1 GiB, four times the largest bound, so the bound is passed long before the source closes.
    EndlessSource source(c.head, c.filler, std::size_t{1} << 30);
    const THttpResponse response = THttpResponseReader(source).read();
    EXPECT_EQ(response.fault, c.fault);
    if (!c.fault.empty()) {
        EXPECT_FALSE(response.bodyComplete);
        // The fault doesn't undo what was read: a line did come, even when it was cut off at its
        // bound.
        EXPECT_TRUE(response.gotLine);
        EXPECT_LE(response.body.size(), THttpResponseReader::MaxBodyInMemory);
        // Allows 8 MiB over the bound because the source hands out whole blocks of 1 MiB. The same
        // loose limit serves the line cases, which stop far earlier.
        EXPECT_LT(source.sent(), THttpResponseReader::MaxBodyInMemory + (8u << 20));
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, ResponseBounds, ::testing::ValuesIn(kBounds),
                         [](const ::testing::TestParamInfo<BoundCase>& param) {
                             return std::string(param.param.name);
                         });

TEST(ResponseBounds, ManyHeaderLinesEndAtTheHeadBound) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    // Each line adds 112 bytes, far below the limit for a single line, so only the sum of all the
    // lines can cause the fault.
    while (head.size() <= THttpResponseReader::MaxHeadBytes)
        head += "X-Filler: " + std::string(100, 'h') + "\r\n";
    PieceSource source(head + "\r\nbody", 65536, TReadResult::Closed);
    const THttpResponse response = THttpResponseReader(source).read();
    EXPECT_EQ(response.fault, "the answer's header is larger than 1 MiB");
    EXPECT_FALSE(response.bodyComplete);
    // A filler line keeps 110 characters, so the lines that fit in the bound number fewer than a
    // hundredth of its bytes. More would mean that lines were still collected after the bound was
    // passed.
    EXPECT_LE(response.headers.size(), THttpResponseReader::MaxHeadBytes / 100);
}

// A body just within the bound is read whole: a listing of 100,000 keys fits.
TEST(ResponseBounds, ABodyUpToTheBoundIsKeptWhole) {
    // 64 MiB, a quarter of the bound for bodies in memory. It also serves as the source's limit,
    // so exactly the announced number of bytes can arrive.
    const std::size_t size = 64 << 20;
    EndlessSource source("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n", 'k', size);
    const THttpResponse response = THttpResponseReader(source).read();
    // An empty fault means that no bound was hit.
    EXPECT_EQ(response.fault, "");
    EXPECT_TRUE(response.bodyComplete);
    EXPECT_EQ(response.body.size(), size);
}

} // namespace
