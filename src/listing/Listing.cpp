#include "listing/Listing.h"

#include "base/ByteText.h"
#include "listing/XPathHandles.h"

#include <libxml/entities.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Keeps the selection's message for the result instead of letting it reach stderr.
void collectXPathError(void* userData, xmlErrorPtr error) {
    auto* message = static_cast<std::string*>(userData);
    if (message != nullptr && message->empty() && error != nullptr && error->message != nullptr) {
        *message = error->message;
        while (!message->empty() && message->back() == '\n')
            message->pop_back();
    }
}

// A few bytes of entity declarations can stand for gigabytes of text (one long
// entity used many times), and a name nested in a name repeats its text, so the
// text content is built here under a budget instead of by xmlNodeGetContent. A
// real listing never comes near it: its names are parts of the answer itself.
std::size_t textBudgetFor(std::size_t bodySize) {
    constexpr std::size_t Allowance = 1 << 20;
    return 4 * bodySize + Allowance;
}

// Appends the text content of node (the text and CDATA of all its descendants,
// entity references expanded, as a DOM's text property gives it) to out. Every
// node visited and every byte taken costs budget; false once it is spent.
// Iterative, so that neither depth nor entity nesting can exhaust the stack.
bool appendTextContent(xmlNodePtr node, std::string& out, std::size_t& budget) {
    std::vector<xmlNodePtr> pending{node->children};
    while (!pending.empty()) {
        const xmlNodePtr current = pending.back();
        if (current == nullptr) {
            pending.pop_back();
            continue;
        }
        pending.back() = current->next;
        if (budget == 0)
            return false;
        --budget;
        switch (current->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE: {
            const std::size_t length =
                current->content != nullptr ? static_cast<std::size_t>(xmlStrlen(current->content)) : 0;
            if (length > budget)
                return false;
            budget -= length;
            out.append(reinterpret_cast<const char*>(current->content), length);
            break;
        }
        case XML_ELEMENT_NODE:
            pending.push_back(current->children);
            break;
        case XML_ENTITY_REF_NODE: {
            // An external entity is never loaded, so it has no content and adds nothing.
            const xmlEntityPtr entity = xmlGetDocEntity(current->doc, current->name);
            if (entity == nullptr)
                break;
            if (entity->children != nullptr) {
                pending.push_back(entity->children);
            } else if (entity->etype == XML_INTERNAL_PREDEFINED_ENTITY && entity->content != nullptr) {
                const auto length = static_cast<std::size_t>(xmlStrlen(entity->content));
                if (length > budget)
                    return false;
                budget -= length;
                out.append(reinterpret_cast<const char*>(entity->content), length);
            }
            break;
        }
        default:
            break; // comments and processing instructions are not text
        }
    }
    return true;
}

// The text of the first node expression selects, or "" when it selects none.
std::string firstText(xmlXPathContextPtr context, const char* expression) {
    const TXPathObject selected(xmlXPathEvalExpression(xmlChars(expression), context));
    if (!selected || selected->type != XPATH_NODESET || selected->nodesetval == nullptr ||
        selected->nodesetval->nodeNr == 0)
        return {};
    // A listing field is short; a field made large by entities just reads as empty.
    std::size_t budget = 1 << 20;
    std::string text;
    return appendTextContent(selected->nodesetval->nodeTab[0], text, budget) ? text : std::string();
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
    const TXPathContext context(xmlXPathNewContext(result.doc.get()));
    if (!context) {
        result.error = "the XPath context could not be created";
        return result;
    }
    context->error = collectXPathError;
    context->userData = &xpathError;

    const xmlNodePtr root = result.doc.root();
    const bool namespaced = root->ns != nullptr && root->ns->href != nullptr && root->ns->href[0] != '\0';
    if (namespaced && xmlXPathRegisterNs(context.get(), xmlChars("aws"), root->ns->href) != 0) {
        result.error = "the namespace prefix could not be bound";
        return result;
    }
    const char* expression = nullptr;
    if (kind == TListingKind::Buckets)
        expression = namespaced ? "//aws:Bucket/aws:Name" : "//Bucket/Name";
    else
        expression = namespaced ? "//aws:Contents/aws:Key" : "//Contents/Key";

    // One budget for both selections: together they take the names of the document.
    const std::size_t limit = textBudgetFor(bodyText.size());
    std::size_t budget = limit;
    const auto select = [&](const char* selection, std::vector<std::string>& into) {
        const TXPathObject selected(
            xmlXPathEvalExpression(xmlChars(selection), context.get()));
        if (!selected || selected->type != XPATH_NODESET) {
            result.error = "the selection " + std::string(selection) + " failed" +
                           (xpathError.empty() ? std::string() : ": " + xpathError);
            return false;
        }
        const xmlNodeSetPtr nodes = selected->nodesetval;
        if (nodes == nullptr)
            return true;
        into.reserve(static_cast<std::size_t>(nodes->nodeNr));
        for (int i = 0; i < nodes->nodeNr; ++i) {
            std::string name;
            if (!appendTextContent(nodes->nodeTab[i], name, budget)) {
                result.names.clear();
                result.prefixes.clear();
                result.doc = TXmlDocument();
                result.error = "the names in the document would take more than " + std::to_string(limit) +
                               " bytes (entity references or names inside names)";
                return false;
            }
            into.push_back(std::move(name));
        }
        return true;
    };
    if (!select(expression, result.names))
        return result;
    if (kind == TListingKind::Items &&
        !select(namespaced ? "//aws:CommonPrefixes/aws:Prefix" : "//CommonPrefixes/Prefix", result.prefixes))
        return result;
    if (kind == TListingKind::Items) {
        result.truncated = readsTrue(firstText(context.get(), namespaced ? "/*/aws:IsTruncated" : "/*/IsTruncated"));
        result.nextMarker = firstText(context.get(), namespaced ? "/*/aws:NextMarker" : "/*/NextMarker");
    }
    result.ok = true;
    return result;
}

TListingPages::TStep TListingPages::afterPage(const TListingResult& page) {
    m_itemCount += page.names.size() + page.prefixes.size();
    m_nextMarker.clear();
    if (!page.truncated)
        return TStep::Done;
    const std::string none;
    const std::string& lastKey = page.names.empty() ? none : page.names.back();
    const std::string& lastPrefix = page.prefixes.empty() ? none : page.prefixes.back();
    const std::string marker = !page.nextMarker.empty() ? page.nextMarker : std::max(lastKey, lastPrefix);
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
