/*
 * Walks libxml2's sibling lists to find a child element or gather an element's direct text,
 * accepting null nodes throughout so that lookups can be chained without checks in between.
 */
#include "listing/XmlFields.h"

#include <cstring>

bool isElementNamed(xmlNodePtr node, const char* localName) {
    return node != nullptr && node->type == XML_ELEMENT_NODE && node->name != nullptr &&
           std::strcmp(reinterpret_cast<const char*>(node->name), localName) == 0;
}

xmlNodePtr childNamed(xmlNodePtr parent, const char* localName) {
    for (xmlNodePtr child = parent != nullptr ? parent->children : nullptr; child != nullptr; child = child->next)
        if (isElementNamed(child, localName))
            return child;
    return nullptr;
}

std::string ownText(xmlNodePtr element) {
    std::string text;
    // One field's text can be split over several nodes, for example around a CDATA section, so the
    // pieces are joined in document order.
    for (xmlNodePtr child = element != nullptr ? element->children : nullptr; child != nullptr; child = child->next)
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content != nullptr)
            text.append(reinterpret_cast<const char*>(child->content));
    return text;
}
