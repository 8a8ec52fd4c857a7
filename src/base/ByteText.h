#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Byte-wise text helpers shared by every layer. They look at single bytes in the
// ASCII range and never at the locale, so the wire, the INI file and the names
// read the same on every machine.

std::string lowerAscii(std::string_view text);
std::string upperAscii(std::string_view text);

// A count as the window says it, its digits in groups of three: "1,234,567", "-1,000".
std::string groupedDigits(long long value);

// 0-15 for a hex digit of either case, -1 for anything else.
int hexDigitValue(char c);

// Whether a failed nonblocking call on a socket is to be tried again (EAGAIN, EWOULDBLOCK, EINTR).
bool isRetryableErrno(int error);

// The blank kinds the formats trim: HTTP's space and tab; the C library's white
// space (space, tab, CR, LF, FF, VT); every byte of value 0x20 or less.
bool isHttpBlank(char c);
bool isAsciiSpace(char c);
bool isControlOrSpace(char c);

// text without the leading and trailing bytes isBlank accepts.
std::string_view trimmed(std::string_view text, bool (*isBlank)(char));

// text as a whole number of 0 or more, in decimal digits only; none for anything else.
std::optional<std::int64_t> wholeNumber(std::string_view text);

// text without the double quotes around it, when it has a pair (an ETag as sent).
std::string_view withoutDoubleQuotes(std::string_view text);

// The lines of text as a string list reads them: a line ends at CR, at LF or at a
// CR LF pair; a last line without an end still counts, and an empty text has no
// lines. Bytes are kept as they are.
std::vector<std::string> splitLines(std::string_view text);
