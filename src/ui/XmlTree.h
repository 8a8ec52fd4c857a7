#pragma once

#include "listing/XmlDocument.h"

#include <libxml/tree.h>

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <memory>
#include <string_view>

class QTreeWidget;
class QTreeWidgetItem;

// The name a DOM gives a node (nodeName): an element's qualified name with its
// prefix, "#text", "#cdata-section", "#comment", a processing instruction's
// target, an entity reference's entity name.
QString domNodeName(xmlNodePtr node);

// Replaces everything in tree by one top-level item for element with its whole
// subtree below it. Every item is added collapsed and carries its text only.
void showXmlTree(QTreeWidget* tree, xmlNodePtr element);

// How many items the rendering of a document makes before the user opens anything:
// enough for every level of a small response, and a fraction of a large one's.
constexpr std::size_t XmlTreeUpFrontItems = 2000;

// Shows the document element of document exactly as showXmlTree does, but makes
// the items of a large tree only when they come into view. Levels are made whole,
// breadth first, as long as the items made stay within upFrontItems; an item of
// the last level made whose node has children shows that it can be opened and
// makes them when it is first opened (with as many levels below them as fit in
// the same number). Opened in any order, every item shows the children the whole
// rendering has, in the same order. The tree keeps document alive until it shows
// another rendering or is destroyed.
void showXmlTree(QTreeWidget* tree, std::shared_ptr<const TXmlDocument> document,
                 std::size_t upFrontItems = XmlTreeUpFrontItems);
// The same without emptying the tree first: the document element's item goes
// after the items already there (the next page of a listing after the ones
// before), made as the budget of the tree's last showXmlTree allows, and the
// tree keeps this document alive as well.
void appendXmlTree(QTreeWidget* tree, std::shared_ptr<const TXmlDocument> document);

// A page of a listing as the tree holds it while nobody looks into it: the text its
// document was parsed from, compressed, and what its top-level item shows.
struct TStoredPage {
    QString rootName;
    bool hasChildren = false;
    QByteArray packedText;
};
// The stored form of the page parsed from text into document; made on any thread.
TStoredPage storePage(std::string_view text, const TXmlDocument& document);
// Appends the page's top-level item after the items there. When it is first
// opened, the text is parsed again and the item gets the children appendXmlTree
// would have given it, made as the budget of the tree's last showXmlTree allows;
// the tree then keeps that document alive like the others.
void appendStoredPage(QTreeWidget* tree, TStoredPage page);

// Appends one item under parent for nodes and each of its next siblings, in
// order, each with its own subtree (depth first): a text node shows its text, any
// other node its DOM name. Attributes are not children and never shown; text that
// is only white space is left out; an entity reference shows its name alone.
void addXmlChildren(xmlNodePtr nodes, QTreeWidgetItem* parent);
