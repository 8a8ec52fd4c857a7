#pragma once

#include "base/ByteText.h"

#include <string>
#include <string_view>
#include <vector>

// A response body is read as lines with splitLines (base/ByteText.h).

// A string list's text: every line followed by terminator. The parser is given
// joinLines(lines, "\r\n"); a text box may take "\n".
std::string joinLines(const std::vector<std::string>& lines, std::string_view terminator);

// The text that the parser is given for a response body: its lines, each
// followed by CR LF.
std::string bodyAsCrLfText(std::string_view body);
