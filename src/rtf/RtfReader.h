#pragma once

#include <string_view>

class QTextDocument;

// Replaces the content of document with the RTF document in bytes. Accepts what common word processors and
// rich-edit controls write; unknown control words are ignored, destinations that carry no visible text
// (pictures, objects, document info, style sheets, headers, footers, {\*...}) are skipped, and group nesting
// deeper than a fixed bound is flattened. Never throws and never recurses on the input: malformed documents
// (unbalanced braces, truncated escapes) give whatever text could be recovered.
// A \par right before the end of the document ends the last paragraph and opens no empty one.
void readRtfInto(QTextDocument& document, std::string_view bytes);
