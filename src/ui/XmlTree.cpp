#include "ui/XmlTree.h"

#include <QTreeWidget>
#include <QTreeWidgetItem>

namespace {

QString fromXml(const xmlChar* text) {
    return text != nullptr ? QString::fromUtf8(reinterpret_cast<const char*>(text)) : QString();
}

QTreeWidgetItem* addChild(QTreeWidgetItem* parent, const QString& text) {
    auto* item = new QTreeWidgetItem(parent, QStringList{text});
    item->setExpanded(false);
    return item;
}

} // namespace

QString domNodeName(xmlNodePtr node) {
    switch (node->type) {
    case XML_ELEMENT_NODE:
        if (node->ns != nullptr && node->ns->prefix != nullptr)
            return fromXml(node->ns->prefix) + QLatin1Char(':') + fromXml(node->name);
        return fromXml(node->name);
    case XML_TEXT_NODE:
        return QStringLiteral("#text");
    case XML_CDATA_SECTION_NODE:
        return QStringLiteral("#cdata-section");
    case XML_COMMENT_NODE:
        return QStringLiteral("#comment");
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE:
        return QStringLiteral("#document");
    case XML_DOCUMENT_FRAG_NODE:
        return QStringLiteral("#document-fragment");
    default:
        // Processing instructions (their target), entity references and
        // declarations: libxml2 keeps the DOM name as the node's name.
        return fromXml(node->name);
    }
}

void showXmlTree(QTreeWidget* tree, xmlNodePtr element) {
    tree->clear();
    appendXmlTree(tree, element);
}

void appendXmlTree(QTreeWidget* tree, xmlNodePtr element) {
    auto* top = new QTreeWidgetItem(tree, QStringList{domNodeName(element)});
    top->setExpanded(false);
    if (element->type == XML_ELEMENT_NODE && element->children != nullptr)
        addXmlChildren(element->children, top);
}

void addXmlChildren(xmlNodePtr nodes, QTreeWidgetItem* parent) {
    for (xmlNodePtr node = nodes; node != nullptr; node = node->next) {
        if (node->type == XML_TEXT_NODE) {
            if (!xmlIsBlankNode(node))
                addChild(parent, fromXml(node->content));
            continue;
        }
        QTreeWidgetItem* item = addChild(parent, domNodeName(node));
        // An entity reference's children are its declaration in libxml2, not a
        // copy of its text, so only elements are walked into.
        if (node->type == XML_ELEMENT_NODE && node->children != nullptr)
            addXmlChildren(node->children, item);
    }
}
