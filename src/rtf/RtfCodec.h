#pragma once

#include <string>

class QTextDocument;

// Rich Text Format for the editor's document: what "Save to S3" uploads and "Load from S3" shows.

// The whole document as an RTF 1.x document in 7-bit ASCII: font table, colour table when colours are used,
// paragraphs (one \par ending each block), bold, italic, underline, strike-out, font size,
// font, colour, alignment, tabs and line separators (\line). Every character outside ASCII is written as \uN
// followed by a one-byte ASCII fallback. An empty document still gives a small valid document.
std::string writeRtf(const QTextDocument& document);

// Replaces the whole content of document. Bytes that start with "{\rtf" are read as RTF; anything else is
// plain text: UTF-8 when it is valid UTF-8 (a leading byte-order mark dropped), otherwise Windows-1252.
// Malformed RTF never throws: whatever text can be recovered is shown.
void loadRichTextOrPlain(QTextDocument& document, const std::string& bytes);

// True when bytes start with "{\rtf".
bool looksLikeRtf(const std::string& bytes);
