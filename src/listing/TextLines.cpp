/*
 * Builds text from a list of lines, measuring the total first so that one allocation is enough;
 * the last line gets its terminator too.
 */
#include "listing/TextLines.h"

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
    return joinLines(splitLines(body), "\r\n");
}
