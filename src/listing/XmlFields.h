#pragma once

#include <libxml/tree.h>

#include <string>

// The fields of S3's XML answers, read by walking the tree: elements are matched
// by their local name, so an answer with S3's namespace and one without read
// alike, and nothing needs binding.

// An element named localName, in any namespace; false for null and for other nodes.
bool isElementNamed(xmlNodePtr node, const char* localName);

// The first child element of parent named localName, in any namespace; null when
// there is none or parent is null.
xmlNodePtr childNamed(xmlNodePtr parent, const char* localName);

// The text and CDATA directly inside element, as they are (no blanks trimmed);
// "" for null. A field is plain text, and reading no deeper keeps a hostile
// answer from making it large (the parser substitutes no entities).
std::string ownText(xmlNodePtr element);
