#pragma once

#include <string>
#include <string_view>
#include <vector>

// Text read as lines the way a string list reads it: a line ends at CR, at LF or
// at a CR LF pair; a last line without an end still counts, and an empty text
// has no lines. Bytes are kept as they are.
std::vector<std::string> bodyAsTextLines(std::string_view body);

// A string list's text: every line followed by terminator. The parser is given
// joinLines(lines, "\r\n"); a text box may take "\n".
std::string joinLines(const std::vector<std::string>& lines, std::string_view terminator);

// The text that the parser is given for a response body: its lines, each
// followed by CR LF.
std::string bodyAsCrLfText(std::string_view body);
