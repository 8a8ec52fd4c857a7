#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>

// An owned libxml2 document parsed from bytes held in memory, or the reason it
// could not be had.
//
// The parser loads nothing from outside the text: no network, no external DTD,
// no default attributes from a DTD and no entity substitution, and it keeps
// libxml2's default limits (nesting depth among them). Its messages are captured
// per parse, never printed.
class TXmlDocument {
public:
    // No document, no error.
    TXmlDocument() = default;

    // Parses text (its encoding as it declares, UTF-8 by default). The result is
    // valid when the text is well-formed and has a document element; otherwise
    // error() holds the parser's first error message ("line N: ..."), to be put
    // after a text of the caller's own.
    static TXmlDocument parse(std::string_view text);

    bool isValid() const { return m_doc != nullptr; }
    const std::string& error() const { return m_error; }

    xmlDocPtr get() const { return m_doc.get(); }
    // The document element; nullptr when not valid.
    xmlNodePtr root() const;

private:
    struct Free {
        void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
    };
    std::unique_ptr<xmlDoc, Free> m_doc;
    std::string m_error;
};
