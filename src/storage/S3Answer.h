#pragma once

#include "listing/XmlDocument.h"

#include <string>
#include <string_view>

// S3's XML: the answers that are documents, read the same way whatever request
// they answer, and the text of the documents sent.

// The document in body. S3 may send blanks ahead of a document while it works on
// an answer, and an XML declaration is only allowed at the very start.
TXmlDocument parsedAnswer(std::string_view body);
// Why doc, parsed from body, is no document to read ("it is empty", "it is no XML
// document: ..."); empty when it is one.
std::string answerDocumentProblem(const TXmlDocument& doc, std::string_view body);
// "its document element is <root's name>, not <expected>".
std::string answerRootProblem(xmlNodePtr root, std::string_view expected);
// An element's own text, blanks at either end trimmed; "" for none.
std::string fieldText(xmlNodePtr element);

// Appends text as element content: "&", "<" and ">" as references and, with
// carriageReturn, CR too ("&#13;"), which a parser would otherwise read as LF.
void appendXmlEscaped(std::string& out, std::string_view text, bool carriageReturn = false);
