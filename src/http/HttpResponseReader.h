#pragma once

#include "http/BodySink.h"
#include "http/ByteSource.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// One response as read from a byte source.
struct THttpResponse {
    bool gotLine = false;             // a first non-empty line arrived
    int code = 0;                     // status code, 0 without status line or when not a number
    std::string text;                 // reason phrase, trimmed
    std::vector<std::string> headers; // status line and header lines
    std::string body;                 // "\r\n" when no line came at all; empty when it went to a sink
    bool sunk = false;                // the body went to the sink
    bool bodyComplete = true;
    std::int64_t bodyReceived = 0;  // every body byte that arrived, kept or not
    std::int64_t bodyExpected = -1; // Content-Length when announced
    // Why reading stopped before the end: the answer broke one of the reader's
    // bounds (then bodyComplete is false); empty otherwise.
    std::string fault;
    // Why the answer's framing can't be trusted (Content-Length values that
    // disagree or are no length, no final answer after interim ones); empty
    // when it can. When set, the body is incomplete and holds nothing.
    std::string framingError;
    // The answer ended where its framing said (its length, its last chunk, or a status
    // without a body) and nothing followed it, so its connection may carry the next one.
    bool delimited = false;
};

// Reads a response of an HTTP/1.0 exchange: the first non-empty line, taken as
// status line when it starts with "HTTP/" in any case, the header block, then
// the body by Content-Length, chunked coding or up to the end of the stream
// (none for 204 and 304). Interim 1xx answers before the final one are read and
// dropped; a Content-Length that is not one non-negative decimal number agreed
// by every Content-Length line makes the body incomplete. A body ended early, by a time-out or an abort, or a
// header block cut off is reported as incomplete. Memory grows only with the
// bytes that arrive, up to one read buffer of a few MiB.
//
// With a sink, the body of a response whose status the sink accepts goes to the
// sink as it arrives, straight from the read buffer; the body of any other
// response (one without a status line included) is kept in memory, at most
// refusedBodyLimit bytes of it, while the rest is read and counted but dropped.
// Without a sink the body is kept whole, up to MaxBodyInMemory; a longer one (or
// a Content-Length that announces one) ends the reading with a fault.
class THttpResponseReader {
public:
    // Bounds that keep a server's answer from taking memory without end: one line
    // (status, header, chunk size or trailer), the whole header block, and a body
    // held in memory (listings, documents, error bodies without a sink), which
    // must still take a listing of 100,000 keys in one answer.
    static constexpr std::size_t MaxLineBytes = 64 << 10;
    static constexpr std::size_t MaxHeadBytes = 1 << 20;
    static constexpr std::size_t MaxBodyInMemory = std::size_t{256} << 20;

    explicit THttpResponseReader(TByteSource& source, IBodySink* sink = nullptr,
                                 std::size_t refusedBodyLimit = std::numeric_limits<std::size_t>::max())
        : m_source(source), m_sink(sink),
          m_refusedBodyLimit(sink != nullptr ? refusedBodyLimit : std::numeric_limits<std::size_t>::max()) {}
    // The answer to a HEAD request: a header block alone, whatever length it
    // names. Call before read.
    void answersHead() { m_headAnswer = true; }
    THttpResponse read();

    // Parses one status line into code and trimmed reason; false when it is not one.
    static bool parseStatusLine(const std::string& line, int& code, std::string& text);

private:
    // Next line without its CR LF / LF; at the end a partial last line counts as
    // a line. False when nothing is left.
    bool nextLine(std::string& line, bool& terminated);
    // Pulls more bytes; false once the stream has ended (m_end says how).
    bool fill();
    std::size_t available() const { return m_end - m_begin; }
    const char* buffered() const { return m_data.get() + m_begin; }
    void consume(std::size_t count);
    // Moves up to count buffered bytes to out.
    void take(std::string& out, std::size_t count);
    // Moves up to count buffered bytes to the body; returns how many.
    std::size_t takeBody(THttpResponse& response, std::size_t count);
    void putBody(THttpResponse& response, const char* data, std::size_t size);

    // Status line and header block of one answer into response; false (with
    // response marked incomplete) when the head is cut off or too large.
    bool readHead(THttpResponse& response, const std::string& statusLine, bool terminated);
    // Marks response as ended by the fault.
    void faulted(THttpResponse& response);
    void readSized(THttpResponse& response, std::int64_t length);
    void readChunked(THttpResponse& response);
    void readToEnd(THttpResponse& response);

    TByteSource& m_source;
    IBodySink* m_sink;
    std::size_t m_refusedBodyLimit;
    bool m_toSink = false;
    bool m_headAnswer = false;
    // Unread bytes are m_data[m_begin, m_end).
    std::unique_ptr<char[]> m_data;
    std::size_t m_capacity = 0;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_ended = false;
    TReadResult m_endedBy = TReadResult::Closed;
    // Set once a bound is broken; no further byte is read then.
    std::string m_fault;
};
