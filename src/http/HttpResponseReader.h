#pragma once

#include "http/ByteSource.h"

#include <cstdint>
#include <string>
#include <vector>

// One response as read from a byte source.
struct THttpResponse {
    bool gotLine = false;             // a first non-empty line arrived
    int code = 0;                     // status code, 0 without status line or when not a number
    std::string text;                 // reason phrase, trimmed
    std::vector<std::string> headers; // status line and header lines
    std::string body;                 // "\r\n" when no line came at all
    bool bodyComplete = true;
    std::int64_t bodyReceived = 0;
    std::int64_t bodyExpected = -1; // Content-Length when announced
    // Why the answer's framing can't be trusted (Content-Length values that
    // disagree or are no length, no final answer after interim ones); empty
    // when it can. When set, the body is incomplete and holds nothing.
    std::string framingError;
};

// Reads a response of an HTTP/1.0 exchange: the first non-empty line, taken as
// status line when it starts with "HTTP/" in any case, the header block, then
// the body by Content-Length, chunked coding or up to the end of the stream
// (none for 204 and 304). Interim 1xx answers before the final one are read and
// dropped. A body ended early, by a time-out or an abort, or a header block cut
// off is reported as incomplete; so is a Content-Length that is not one
// non-negative decimal number agreed by every Content-Length line. Memory grows
// only with the bytes that arrive.
class THttpResponseReader {
public:
    explicit THttpResponseReader(TByteSource& source) : m_source(source) {}
    THttpResponse read();

    // Parses one status line into code and trimmed reason; false when it is not one.
    static bool parseStatusLine(const std::string& line, int& code, std::string& text);

private:
    // Next line without its CR LF / LF; at the end a partial last line counts as
    // a line. False when nothing is left.
    bool nextLine(std::string& line, bool& terminated);
    // Pulls more bytes; false once the stream has ended (m_end says how).
    bool fill();
    std::size_t available() const { return m_buffer.size() - m_pos; }
    // Moves up to count buffered bytes to out.
    void take(std::string& out, std::size_t count);

    // Status line and header block of one answer into response; false (with
    // response marked incomplete) when the head is cut off.
    bool readHead(THttpResponse& response, const std::string& statusLine, bool terminated);
    void readSized(THttpResponse& response, std::int64_t length);
    void readChunked(THttpResponse& response);
    void readToEnd(THttpResponse& response);

    TByteSource& m_source;
    std::string m_buffer;
    std::size_t m_pos = 0;
    bool m_ended = false;
    TReadResult m_end = TReadResult::Closed;
};
