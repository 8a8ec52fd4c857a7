#pragma once

#include <string>

// Byte-wise helpers that turn typed names into URL path segments. They look at
// single bytes, never at characters of any encoding.

// Removes every byte of value 0x20 or less from both ends; inner ones stay.
std::string trimName(const std::string& text);

// Whether PercentEscape replaces this byte (185 of the 256 values: controls,
// blank, high-bit bytes, the URL's unsafe and reserved characters).
bool isUrlEscaped(unsigned char byte);

// Each escaped byte becomes "%" and two upper-case hex digits; the rest pass.
std::string PercentEscape(const std::string& bytes);

// A key as a listing names it, made the path after "/bucket/": each segment between
// "/" percent-escaped as PercentEscape does, the "/" kept, so that the store reads
// back the very key.
std::string keyPath(const std::string& key);

// Removes every occurrence of prefix in one left-to-right pass; text that only
// forms the prefix after a removal stays. An empty prefix removes nothing.
std::string removeEvery(const std::string& text, const std::string& prefix);

// Description of the first CR, LF or NUL in name (which would break the request's
// header lines), or an empty text when it has none.
std::string headerBreakingCharacter(const std::string& name);
