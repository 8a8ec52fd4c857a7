#pragma once

#include <QString>

#include <string_view>

// Byte-to-text conversions for the code pages that RTF documents and plain-text objects use.

// True when bytes is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// Windows-1252; the five bytes the code page leaves undefined map to the C1 control of the same value.
QString decodeWindows1252(std::string_view bytes);

// Decodes bytes in the Windows code page codePage (874, 932, 936, 949, 950, 1250-1258, 437, 850, 10000 or 65001).
// A code page this build cannot convert is read as Windows-1252.
QString decodeCodePage(int codePage, std::string_view bytes);

// The Windows code page of an RTF \fcharset value, or 0 when the charset leaves it to the
// document's declared code page (ANSI, default, symbol...).
int codePageForCharset(int charset);

// Replaces, in place, the characters a document can hold but RTF can't carry
// (controls other than tab and line feed, lone surrogates, the object
// replacement character) by U+FFFD, so that what the editor shows is what
// "Save to S3" keeps, and the reader never hides that something was there.
void replaceUnwritable(QString& text);
