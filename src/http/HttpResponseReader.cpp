#include "http/HttpResponseReader.h"

#include "base/ByteText.h"

#include <algorithm>
#include <cstring>

namespace {

// A hostile Content-Length must not decide how much memory is taken up front.
constexpr std::size_t MaxReserve = 1 << 20;
// One read takes what the socket holds, up to this; pages the reads never reach
// are never touched, so a short response costs little of it.
constexpr std::size_t ReadBuffer = 4 << 20;
// From what length a body bound for a sink is worth receiving ahead of the reads.
constexpr std::int64_t LongBodyBytes = 1 << 20;

std::string trimmedBlanks(std::string_view text) {
    return std::string(trimmed(text, isHttpBlank));
}

// A decimal number of digits only; false for anything else or beyond range.
bool parseDecimal(const std::string& text, std::int64_t& value, std::size_t maxDigits) {
    if (text.empty() || text.size() > maxDigits)
        return false;
    std::int64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + (c - '0');
    }
    value = result;
    return true;
}

// The chunk size at the start of a chunk line, before any extension.
bool parseChunkSize(const std::string& line, std::size_t& size) {
    std::size_t i = 0;
    std::uint64_t value = 0;
    while (i < line.size() && hexDigitValue(line[i]) >= 0) {
        if (i == 15)
            return false;
        value = value * 16 + static_cast<std::uint64_t>(hexDigitValue(line[i]));
        ++i;
    }
    if (i == 0)
        return false;
    if (i < line.size() && line[i] != ';' && !isHttpBlank(line[i]))
        return false;
    size = static_cast<std::size_t>(value);
    return true;
}

// More interim answers than any server sends before its final one.
constexpr int MaxInterimAnswers = 16;
// How much of a refused header value an error message quotes.
constexpr std::size_t QuotedValueLimit = 40;

enum class TLengthParse { Ok, NotALength, TooLarge };

// A Content-Length member: decimal digits only (no sign, no blanks inside),
// leading zeros allowed, at most 18 significant digits so it fits in 63 bits.
TLengthParse parseLength(std::string_view text, std::int64_t& value) {
    if (text.empty())
        return TLengthParse::NotALength;
    for (char c : text)
        if (c < '0' || c > '9')
            return TLengthParse::NotALength;
    const std::size_t first = std::min(text.find_first_not_of('0'), text.size());
    if (text.size() - first > 18)
        return TLengthParse::TooLarge;
    std::int64_t result = 0;
    for (char c : text.substr(first))
        result = result * 10 + (c - '0');
    value = result;
    return TLengthParse::Ok;
}

// Built by appending: GCC 12 takes "literal" + std::string temporaries, once
// inlined, for overlapping copies and warns (-Wrestrict) in Release builds.
std::string quoted(std::string_view value) {
    std::string text("\"");
    text.append(value.substr(0, QuotedValueLimit));
    text.append(value.size() > QuotedValueLimit ? "...\"" : "\"");
    return text;
}

struct TFraming {
    bool chunked = false;
    bool sized = false;
    std::int64_t length = 0;
    std::string error; // the framing can't be trusted
};

// The body's framing from the header lines. Every Content-Length line, and
// every member of a comma-separated one, has to give the same length: when
// they disagree or one is no length at all, no length can be believed, and
// reading to the close instead would pass off a truncated body as whole. With
// the chunked coding the chunks decide the end and Content-Length plays no part.
TFraming framingOf(const std::vector<std::string>& headers) {
    TFraming framing;
    std::string firstLengthText;
    for (std::size_t i = 1; i < headers.size(); ++i) {
        const std::string& line = headers[i];
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = lowerAscii(trimmed(std::string_view(line).substr(0, colon), isHttpBlank));
        const std::string value = trimmedBlanks(std::string_view(line).substr(colon + 1));
        if (name == "transfer-encoding" && lowerAscii(value).find("chunked") != std::string::npos) {
            framing.chunked = true;
        } else if (name == "content-length" && framing.error.empty()) {
            std::size_t start = 0;
            for (;;) {
                const std::size_t comma = value.find(',', start);
                const std::string_view member =
                    trimmed(std::string_view(value).substr(start, comma == std::string::npos ? std::string::npos
                                                                                             : comma - start),
                            isHttpBlank);
                std::int64_t length = 0;
                const TLengthParse parsed = parseLength(member, length);
                if (parsed == TLengthParse::NotALength) {
                    framing.error = "Content-Length " + quoted(value) + " is not a length";
                    break;
                }
                if (parsed == TLengthParse::TooLarge) {
                    framing.error = "Content-Length " + quoted(value) + " is too large";
                    break;
                }
                if (!framing.sized) {
                    framing.sized = true;
                    framing.length = length;
                    firstLengthText = std::string(member);
                } else if (length != framing.length) {
                    framing.error =
                        "two different Content-Length values: " + quoted(firstLengthText) + " and " + quoted(member);
                    break;
                }
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        }
    }
    if (framing.chunked)
        framing.error.clear();
    return framing;
}

} // namespace

bool THttpResponseReader::parseStatusLine(const std::string& line, int& code, std::string& text) {
    if (line.size() < 5 || lowerAscii(std::string_view(line).substr(0, 5)) != "http/")
        return false;
    code = 0;
    text.clear();
    std::size_t start = line.find(' ');
    if (start == std::string::npos)
        return true;
    start = line.find_first_not_of(' ', start);
    if (start == std::string::npos)
        return true;
    const std::size_t end = line.find(' ', start);
    std::int64_t value = 0;
    if (parseDecimal(line.substr(start, end == std::string::npos ? std::string::npos : end - start), value, 9))
        code = static_cast<int>(value);
    if (end != std::string::npos)
        text = trimmedBlanks(std::string_view(line).substr(end));
    return true;
}

bool THttpResponseReader::fill() {
    if (m_ended || !m_fault.empty())
        return false;
    if (m_begin == m_end)
        m_begin = m_end = 0;
    // Unread bytes move to the front once little room is left behind them; a
    // buffer full of one unfinished line grows.
    if (m_capacity - m_end < m_capacity / 4 && m_begin > 0) {
        std::memmove(m_data.get(), m_data.get() + m_begin, available());
        m_end -= m_begin;
        m_begin = 0;
    }
    if (m_end == m_capacity) {
        const std::size_t capacity = std::max(ReadBuffer, m_capacity * 2);
        std::unique_ptr<char[]> data(new char[capacity]);
        if (m_end > 0)
            std::memcpy(data.get(), m_data.get(), m_end);
        m_data = std::move(data);
        m_capacity = capacity;
    }
    std::size_t got = 0;
    const TReadResult result = m_source.readInto(m_data.get() + m_end, m_capacity - m_end, got);
    if (result == TReadResult::Data) {
        m_end += got;
        return true;
    }
    m_ended = true;
    m_endedBy = result;
    return false;
}

void THttpResponseReader::consume(std::size_t count) {
    m_begin += count;
    if (m_begin == m_end)
        m_begin = m_end = 0;
}

void THttpResponseReader::take(std::string& out, std::size_t count) {
    const std::size_t n = std::min(count, available());
    out.append(buffered(), n);
    consume(n);
}

void THttpResponseReader::putBody(THttpResponse& response, const char* data, std::size_t size) {
    response.bodyReceived += static_cast<std::int64_t>(size);
    if (m_toSink) {
        m_sink->write(data, size);
        return;
    }
    if (m_sink == nullptr && response.body.size() + size > MaxBodyInMemory) {
        m_fault = "the answer is larger than " + std::to_string(MaxBodyInMemory >> 20) + " MiB";
        return;
    }
    const std::size_t room = m_refusedBodyLimit - std::min(m_refusedBodyLimit, response.body.size());
    response.body.append(data, std::min(size, room));
}

std::size_t THttpResponseReader::takeBody(THttpResponse& response, std::size_t count) {
    const std::size_t n = std::min(count, available());
    putBody(response, buffered(), n);
    consume(n);
    return n;
}

bool THttpResponseReader::nextLine(std::string& line, bool& terminated) {
    // Offsets count from the first unread byte: a fill may move the bytes.
    std::size_t scanned = 0;
    for (;;) {
        const char* start = buffered();
        const void* newline =
            available() > scanned ? std::memchr(start + scanned, '\n', available() - scanned) : nullptr;
        if (newline != nullptr) {
            const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - start);
            line.assign(start, length);
            consume(length + 1);
            terminated = true;
            break;
        }
        scanned = available();
        if (scanned > MaxLineBytes) {
            m_fault = "a line of the answer is longer than " + std::to_string(MaxLineBytes >> 10) + " KiB";
            return false;
        }
        if (!fill()) {
            if (available() == 0)
                return false;
            line.clear();
            take(line, available());
            terminated = false;
            break;
        }
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

bool THttpResponseReader::readHead(THttpResponse& response, const std::string& statusLine, bool terminated) {
    response.headers.clear();
    response.headers.push_back(statusLine);
    std::size_t headBytes = statusLine.size();
    std::string line;
    while (terminated && nextLine(line, terminated)) {
        if (terminated && line.empty())
            return true;
        headBytes += line.size() + 2;
        if (headBytes > MaxHeadBytes) {
            m_fault = "the answer's header is larger than " + std::to_string(MaxHeadBytes >> 20) + " MiB";
            break;
        }
        response.headers.push_back(line);
    }
    response.bodyComplete = false;
    return false;
}

THttpResponse THttpResponseReader::read() {
    THttpResponse response;
    std::string line;
    bool terminated = false;
    for (int interim = 0;; ++interim) {
        do {
            if (!nextLine(line, terminated)) {
                if (!m_fault.empty()) {
                    response.gotLine = true;
                    faulted(response);
                } else if (interim > 0) {
                    response.bodyComplete = false;
                    response.framingError = "no final answer came after " + quoted(response.headers.front());
                } else {
                    response.body = "\r\n";
                }
                return response;
            }
        } while (line.empty());
        response.gotLine = true;

        if (!parseStatusLine(line, response.code, response.text)) {
            if (interim > 0) {
                response.bodyComplete = false;
                response.framingError = "no final answer came after " + quoted(response.headers.front());
                return response;
            }
            line += "\r\n";
            putBody(response, line.data(), line.size());
            readToEnd(response);
            if (!m_fault.empty())
                faulted(response);
            return response;
        }
        if (!readHead(response, line, terminated)) {
            if (!m_fault.empty())
                faulted(response);
            return response;
        }
        // An interim answer (100 Continue and its kin) only announces the final one.
        if (response.code < 100 || response.code > 199)
            break;
        if (interim + 1 == MaxInterimAnswers) {
            response.bodyComplete = false;
            response.framingError = std::to_string(MaxInterimAnswers) + " interim answers came and no final one";
            return response;
        }
    }
    if (m_headAnswer || response.code == 204 || response.code == 304) {
        response.delimited = available() == 0;
        return response;
    }

    const TFraming framing = framingOf(response.headers);
    if (!framing.error.empty()) {
        response.bodyComplete = false;
        response.framingError = framing.error;
        return response;
    }
    m_toSink = m_sink != nullptr && m_sink->accepts(response.code, response.text, response.headers);
    response.sunk = m_toSink;
    if (m_toSink && (!framing.sized || framing.length >= LongBodyBytes))
        m_source.longBodyFollows();
    if (framing.chunked)
        readChunked(response);
    else if (framing.sized)
        readSized(response, framing.length);
    else
        readToEnd(response);
    if (!m_fault.empty())
        faulted(response);
    response.delimited =
        (framing.chunked || framing.sized) && response.bodyComplete && m_fault.empty() && available() == 0;
    return response;
}

void THttpResponseReader::faulted(THttpResponse& response) {
    response.fault = m_fault;
    response.bodyComplete = false;
}

void THttpResponseReader::readSized(THttpResponse& response, std::int64_t length) {
    const auto wanted = static_cast<std::uint64_t>(length);
    response.bodyExpected = length;
    // Refused on its word, before a byte of it is read or any room is taken.
    if (m_sink == nullptr && wanted > MaxBodyInMemory) {
        m_fault = "the answer is larger than " + std::to_string(MaxBodyInMemory >> 20) + " MiB";
        return;
    }
    if (m_toSink)
        m_sink->expects(length);
    else
        response.body.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(wanted, std::min(MaxReserve, m_refusedBodyLimit))));
    std::uint64_t got = 0;
    while (got < wanted) {
        if (available() == 0 && !fill())
            break;
        got += takeBody(response, static_cast<std::size_t>(std::min<std::uint64_t>(wanted - got, available())));
    }
    response.bodyComplete = got == wanted;
}

void THttpResponseReader::readChunked(THttpResponse& response) {
    response.bodyComplete = false;
    std::string line;
    bool terminated = false;
    for (;;) {
        std::size_t size = 0;
        if (!nextLine(line, terminated) || !terminated || !parseChunkSize(line, size))
            break;
        if (size == 0) {
            // Trailer lines up to the empty line that ends the message.
            while (nextLine(line, terminated) && terminated) {
                if (line.empty()) {
                    response.bodyComplete = true;
                    break;
                }
            }
            break;
        }
        std::size_t left = size;
        while (left > 0) {
            if (available() == 0 && !fill())
                break;
            left -= takeBody(response, left);
        }
        if (left > 0 || !nextLine(line, terminated) || !terminated || !line.empty())
            break;
    }
}

void THttpResponseReader::readToEnd(THttpResponse& response) {
    do {
        takeBody(response, available());
    } while (fill());
    response.bodyComplete = m_endedBy == TReadResult::Closed;
}
