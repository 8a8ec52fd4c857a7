#include "listing/Listing.h"

#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "base/ByteText.h"

#include <memory>

namespace {

struct FreeXPathContext {
    void operator()(xmlXPathContextPtr context) const { xmlXPathFreeContext(context); }
};
struct FreeXPathObject {
    void operator()(xmlXPathObjectPtr object) const { xmlXPathFreeObject(object); }
};
struct FreeXmlChars {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

const xmlChar* chars(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}

// Keeps the selection's message for the result instead of letting it reach stderr.
void collectXPathError(void* userData, xmlErrorPtr error) {
    auto* message = static_cast<std::string*>(userData);
    if (message != nullptr && message->empty() && error != nullptr && error->message != nullptr) {
        *message = error->message;
        while (!message->empty() && message->back() == '\n')
            message->pop_back();
    }
}

std::string textContent(xmlNodePtr node) {
    const std::unique_ptr<xmlChar, FreeXmlChars> content(xmlNodeGetContent(node));
    return content ? std::string(reinterpret_cast<const char*>(content.get())) : std::string();
}

// The text of the first node expression selects, or "" when it selects none.
std::string firstText(xmlXPathContextPtr context, const char* expression) {
    const std::unique_ptr<xmlXPathObject, FreeXPathObject> selected(xmlXPathEvalExpression(chars(expression), context));
    if (!selected || selected->type != XPATH_NODESET || selected->nodesetval == nullptr ||
        selected->nodesetval->nodeNr == 0)
        return {};
    return textContent(selected->nodesetval->nodeTab[0]);
}

bool readsTrue(const std::string& text) {
    return lowerAscii(trimmed(text, isAsciiSpace)) == "true";
}

} // namespace

TListingResult parseListing(std::string_view bodyText, TListingKind kind) {
    TListingResult result;
    result.doc = TXmlDocument::parse(bodyText);
    if (!result.doc.isValid()) {
        result.error = result.doc.error();
        return result;
    }

    std::string xpathError;
    const std::unique_ptr<xmlXPathContext, FreeXPathContext> context(xmlXPathNewContext(result.doc.get()));
    if (!context) {
        result.error = "the XPath context could not be created";
        return result;
    }
    context->error = collectXPathError;
    context->userData = &xpathError;

    const xmlNodePtr root = result.doc.root();
    const bool namespaced = root->ns != nullptr && root->ns->href != nullptr && root->ns->href[0] != '\0';
    if (namespaced && xmlXPathRegisterNs(context.get(), chars("aws"), root->ns->href) != 0) {
        result.error = "the namespace prefix could not be bound";
        return result;
    }
    const char* expression = nullptr;
    if (kind == TListingKind::Buckets)
        expression = namespaced ? "//aws:Bucket/aws:Name" : "//Bucket/Name";
    else
        expression = namespaced ? "//aws:Contents/aws:Key" : "//Contents/Key";

    const std::unique_ptr<xmlXPathObject, FreeXPathObject> selected(
        xmlXPathEvalExpression(chars(expression), context.get()));
    if (!selected || selected->type != XPATH_NODESET) {
        result.error = "the selection " + std::string(expression) + " failed" +
                       (xpathError.empty() ? std::string() : ": " + xpathError);
        return result;
    }
    if (const xmlNodeSetPtr nodes = selected->nodesetval; nodes != nullptr) {
        result.names.reserve(static_cast<std::size_t>(nodes->nodeNr));
        for (int i = 0; i < nodes->nodeNr; ++i)
            result.names.push_back(textContent(nodes->nodeTab[i]));
    }
    if (kind == TListingKind::Items) {
        result.truncated = readsTrue(firstText(context.get(), namespaced ? "/*/aws:IsTruncated" : "/*/IsTruncated"));
        result.nextMarker = firstText(context.get(), namespaced ? "/*/aws:NextMarker" : "/*/NextMarker");
    }
    result.ok = true;
    return result;
}

TListingPages::TStep TListingPages::afterPage(const TListingResult& page) {
    m_itemCount += page.names.size();
    m_nextMarker.clear();
    if (!page.truncated)
        return TStep::Done;
    const std::string marker = !page.nextMarker.empty() ? page.nextMarker
                               : page.names.empty()     ? std::string()
                                                        : page.names.back();
    if (marker.empty()) {
        m_error = "The server said more items follow, but its page held no key to go on from.";
        return TStep::Stuck;
    }
    if (!m_markers.insert(marker).second) {
        m_error = "The server sent a page that leads to the marker \"" + marker +
                  "\" again; going on would list the same items over and over.";
        return TStep::Stuck;
    }
    m_nextMarker = marker;
    return TStep::Next;
}
