/*
 * Breaks a text at its line ends and puts it together again with one chosen terminator after every
 * line, so mixed line ends come out uniform.
 */
#include "TextLines.h"

std::vector<std::string> bodyAsTextLines(std::string_view body) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text that ends in a line end leaves nothing to read here, so "a\n" gives one line, not two.
    while (start < body.size()) {
        const std::size_t end = body.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.emplace_back(body.substr(start));
            break;
        }
        lines.emplace_back(body.substr(start, end - start));
        start = end + 1;
        // Skips the LF of a pair: "a\r\nb" gives two lines, but "a\n\rb" gives three, the middle
        // one empty.
        if (body[end] == '\r' && start < body.size() && body[start] == '\n')
            ++start;
    }
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines, std::string_view terminator) {
    std::size_t size = 0;
    for (const std::string& line : lines)
        size += line.size() + terminator.size();
    std::string text;
    text.reserve(size);
    for (const std::string& line : lines) {
        text += line;
        text += terminator;
    }
    return text;
}

std::string bodyAsCrLfText(std::string_view body) {
    return joinLines(bodyAsTextLines(body), "\r\n");
}
