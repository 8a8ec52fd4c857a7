#pragma once

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <memory>

// Owners of what an XPath evaluation hands out, and the cast its expressions need.
struct TFreeXPathContext {
    void operator()(xmlXPathContextPtr context) const { xmlXPathFreeContext(context); }
};
struct TFreeXPathObject {
    void operator()(xmlXPathObjectPtr object) const { xmlXPathFreeObject(object); }
};
using TXPathContext = std::unique_ptr<xmlXPathContext, TFreeXPathContext>;
using TXPathObject = std::unique_ptr<xmlXPathObject, TFreeXPathObject>;

inline const xmlChar* xmlChars(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}
