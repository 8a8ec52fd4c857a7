/*
 * Splits RTF bytes into tokens in one forward scan that keeps only a position and a pending
 * raw-data length between calls. next() picks the token by the byte at the position, leaves
 * control words to controlWord() and plain bytes to text(), and loops over input that gives no
 * token. controlWord() sets the pending length for \bin, and the following next() call pays it out
 * before it looks at syntax again. Token texts are views into the input, so its bytes must outlive
 * them.
 */
#include "rtf/RtfTokenizer.h"

#include "base/ByteText.h"

#include <algorithm>
#include <cstdint>

namespace {

using Kind = TRtfToken::Kind;

// The largest parameter; larger ones are clamped to it, and so are their negatives.
constexpr std::int64_t MaxParameter = 0x7FFFFFFF;

// The bytes that end a text run.
constexpr std::string_view TextEnds = "{}\\\r\n";

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

TRtfToken token(Kind kind, std::string_view text = {}) {
    TRtfToken result;
    result.kind = kind;
    result.text = text;
    return result;
}

TRtfToken symbolToken(Kind kind, char symbol) {
    TRtfToken result = token(kind);
    result.symbol = symbol;
    return result;
}

} // namespace

TRtfToken TRtfTokenizer::next() {
    const std::size_t n = m_input.size();
    if (m_binaryLength > 0) {
        // controlWord() has already cut the length to what is left, so the position cannot pass
        // the end.
        const std::string_view data = m_input.substr(m_pos, m_binaryLength);
        m_pos += m_binaryLength;
        m_binaryLength = 0;
        return token(Kind::BinaryData, data);
    }
    // A break in the switch leads back here; each such case has moved m_pos forward, so the loop
    // ends.
    while (m_pos < n) {
        switch (m_input[m_pos]) {
        case '{':
            ++m_pos;
            return token(Kind::GroupOpen);
        case '}':
            ++m_pos;
            return token(Kind::GroupClose);
        case '\r':
        case '\n':
            ++m_pos;
            break;
        case '\\': {
            if (m_pos + 1 >= n) {
                m_pos = n; // a lone backslash at the end
                break;
            }
            const char next = m_input[m_pos + 1];
            if (isLetter(next))
                return controlWord();
            if (next != '\'') {
                m_pos += 2;
                return symbolToken(Kind::ControlSymbol, next);
            }
            std::size_t p = m_pos + 2;
            int byte = 0;
            int digits = 0;
            // \'e9 gives 14 * 16 + 9 = 233; \'4g stops after one digit and the scan goes on at the
            // g.
            while (digits < 2 && p < n && hexDigitValue(m_input[p]) >= 0) {
                byte = byte * 16 + hexDigitValue(m_input[p]);
                ++digits;
                ++p;
            }
            m_pos = p;
            if (digits == 2)
                return symbolToken(Kind::HexByte, static_cast<char>(static_cast<std::uint8_t>(byte)));
            break;
        }
        default:
            return text();
        }
    }
    return token(Kind::End);
}

TRtfToken TRtfTokenizer::controlWord() {
    const std::size_t n = m_input.size();
    const std::size_t start = m_pos + 1;
    std::size_t p = start;
    while (p < n && isLetter(m_input[p]))
        ++p;
    TRtfToken word = token(Kind::ControlWord, m_input.substr(start, p - start));
    bool negative = false;
    // \li-720 gives -720, while in \b-x the word ends before the minus, which becomes text.
    if (p + 1 < n && m_input[p] == '-' && isDigit(m_input[p + 1])) {
        negative = true;
        ++p;
    }
    std::int64_t value = 0;
    while (p < n && isDigit(m_input[p])) {
        word.hasParameter = true;
        // Checked before multiplying, so value stays below 10 * MaxParameter and cannot overflow,
        // while surplus digits are still consumed.
        if (value < MaxParameter)
            value = value * 10 + (m_input[p] - '0');
        ++p;
    }
    if (p < n && m_input[p] == ' ')
        ++p;
    m_pos = p;
    value = std::min(value, MaxParameter);
    word.parameter = static_cast<int>(negative ? -value : value);
    // The data is raw bytes, never to be read as RTF.
    if (word.text == "bin" && word.hasParameter && word.parameter > 0)
        m_binaryLength = std::min(static_cast<std::size_t>(word.parameter), n - m_pos);
    return word;
}

TRtfToken TRtfTokenizer::text() {
    // next() calls this on a byte outside TextEnds, so the run is never empty.
    const std::size_t start = m_pos;
    while (m_pos < m_input.size() && TextEnds.find(m_input[m_pos]) == std::string_view::npos)
        ++m_pos;
    return token(Kind::Text, m_input.substr(start, m_pos - start));
}
