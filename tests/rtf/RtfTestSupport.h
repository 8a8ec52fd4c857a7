#pragma once

#include <QString>

#include <string>

class QTextDocument;

// A compact picture of a document for comparisons: blocks joined by "\n"; a run with character formatting as
// "[flags:text]" with the flags b (bold), i (italic), u (underline), s (strike-out) in that order; line
// separators as "<LS>". Adjacent runs with the same flags are merged.
QString Markup(const QTextDocument& document);

// True when every byte is 7-bit ASCII.
bool IsAscii(const std::string& bytes);

// True when the unescaped braces of an RTF text nest properly and close at the end.
bool BracesBalanced(const std::string& rtf);

// The number of \par control words (not \pard) in an RTF text.
int ParagraphMarks(const std::string& rtf);
