// The response reader fed from a fake socket: the first byte picks how the
// bytes arrive, the second how the stream ends, the rest is what the server sent.
#include "FuzzCheck.h"
#include "http/HttpResponseReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Serves a fixed string in pieces of at most m_pieceSize bytes, then answers every further call
// with the same m_end, so a reader that asks again after the end gets a consistent result.
class TPieceSource final : public TByteSource {
public:
    TPieceSource(const std::string& bytes, std::size_t pieceSize, TReadResult end)
        : m_bytes(bytes), m_pieceSize(pieceSize), m_end(end) {}
    TReadResult readSome(std::string& buffer) override {
        if (m_pos >= m_bytes.size())
            return m_end;
        // The last piece is cut to what is left: 10 bytes with a piece size of 4 arrive as 4, 4
        // and 2. With a piece size of at least 1, Data always comes with at least one new byte.
        const std::size_t n = std::min(m_pieceSize, m_bytes.size() - m_pos);
        buffer.append(m_bytes, m_pos, n);
        m_pos += n;
        return TReadResult::Data;
    }

private:
    // Held by reference, so the string must outlive the source.
    const std::string& m_bytes;
    std::size_t m_pieceSize;
    TReadResult m_end;
    std::size_t m_pos = 0;
};

bool same(const THttpResponse& a, const THttpResponse& b) {
    return a.gotLine == b.gotLine && a.code == b.code && a.text == b.text && a.headers == b.headers &&
           a.body == b.body && a.bodyComplete == b.bodyComplete && a.bodyReceived == b.bodyReceived &&
           a.bodyExpected == b.bodyExpected && a.framingError == b.framingError;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    // The range is 1 to 16; a size of 0 would report Data forever without moving m_pos. A first
    // byte of 35 gives 1 + 3 = 4.
    const std::size_t pieceSize = 1 + data[0] % 16;
    const TReadResult ends[] = {TReadResult::Closed, TReadResult::TimedOut, TReadResult::Aborted, TReadResult::Failed};
    const TReadResult end = ends[data[1] % 4];
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    TPieceSource pieces(bytes, pieceSize, end);
    const THttpResponse response = THttpResponseReader(pieces).read();

    // How the bytes happened to arrive never changes what was read.
    TPieceSource whole(bytes, bytes.size() + 1, end);
    // Each read needs its own source, because m_pos is used up by the one before. Here the first
    // call delivers all the bytes and the next one the end.
    FUZZ_CHECK(same(response, THttpResponseReader(whole).read()));
    TPieceSource single(bytes, 1, end);
    FUZZ_CHECK(same(response, THttpResponseReader(single).read()));

    // The 2 extra bytes cover the "\r\n" body expected when no status line was read, even from
    // empty input.
    FUZZ_CHECK(response.body.size() <= bytes.size() + 2);
    FUZZ_CHECK(response.code >= 0 && response.code <= 999'999'999);
    if (!response.gotLine) {
        FUZZ_CHECK(response.body == "\r\n");
        FUZZ_CHECK(response.code == 0 && response.text.empty() && response.headers.empty());
        return 0;
    }
    FUZZ_CHECK(response.bodyReceived == static_cast<std::int64_t>(response.body.size()));
    if (!response.framingError.empty()) {
        FUZZ_CHECK(!response.bodyComplete);
        FUZZ_CHECK(response.body.empty());
    }
    // A negative bodyExpected gives no length to compare with. Otherwise a body may fall short
    // only if it is not marked complete.
    if (response.bodyExpected >= 0) {
        FUZZ_CHECK(static_cast<std::int64_t>(response.body.size()) <= response.bodyExpected);
        if (response.bodyComplete)
            FUZZ_CHECK(static_cast<std::int64_t>(response.body.size()) == response.bodyExpected);
    }
    // front() and back() are undefined on an empty string.
    if (!response.text.empty()) {
        FUZZ_CHECK(!isBlank(response.text.front()) && !isBlank(response.text.back()));
    }
    FUZZ_CHECK(response.text.find('\n') == std::string::npos);
    for (const std::string& line : response.headers)
        FUZZ_CHECK(line.find('\n') == std::string::npos);
    // Only a status line brings header lines, and an interim answer is never the one kept
    // unless no final answer followed.
    if (!response.headers.empty() && response.code >= 100 && response.code <= 199) {
        FUZZ_CHECK(!response.bodyComplete);
    }
    return 0;
}
