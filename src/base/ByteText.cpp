/*
 * Works on text one byte at a time by comparing with ASCII constants, so the case conversions
 * leave bytes of 0x80 and above as they are. The functions share no state. trimmed takes its
 * notion of a blank as a function pointer, which the three blank tests here fit. trimmed and
 * withoutDoubleQuotes return views into the caller's bytes, which must outlive the result.
 */
#include "base/ByteText.h"

#include <cerrno>
#include <charconv>

std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::string upperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isRetryableErrno(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

bool isHttpBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool isControlOrSpace(char c) {
    // Without the cast, a byte of 0x80 or more would be negative where char is signed and would
    // count as a blank.
    return static_cast<unsigned char>(c) <= 0x20;
}

std::string_view trimmed(std::string_view text, bool (*isBlank)(char)) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    // Text made only of blanks is already empty here, and the empty check keeps back() from being
    // called on it.
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        // A plain scan: find_first_of looks each byte up in the set, which costs a
        // call per byte on a listing of many megabytes.
        std::size_t end = start;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n')
            ++end;
        if (end == text.size()) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
        // The LF after a CR belongs to the same line end: "a\r\nb" gives two lines, while "a\n\rb"
        // gives three, the middle one empty.
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
    return lines;
}

std::string groupedDigits(long long value) {
    // Built from the last digit up, so that no digits move.
    unsigned long long rest =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    std::string reversed;
    int inGroup = 0;
    do {
        // The comma waits until another digit is certain to follow, so 123 gets none and 1234 is
        // built as "432,1" before being reversed.
        if (inGroup == 3) {
            reversed.push_back(',');
            inGroup = 0;
        }
        reversed.push_back(static_cast<char>('0' + rest % 10));
        rest /= 10;
        ++inGroup;
    } while (rest != 0);
    if (value < 0)
        reversed.push_back('-');
    return {reversed.rbegin(), reversed.rend()};
}

std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing must have used up the whole text, so "12x" is refused, and a number too large for 64
    // bits comes back as an error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

std::string_view withoutDoubleQuotes(std::string_view text) {
    // The length check keeps a lone quote from serving as both the opening and the closing one.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        return text.substr(1, text.size() - 2);
    return text;
}
