#pragma once

#include <libxml/tree.h>

#include <QString>

class QTreeWidget;
class QTreeWidgetItem;

// The name a DOM gives a node (nodeName): an element's qualified name with its
// prefix, "#text", "#cdata-section", "#comment", a processing instruction's
// target, an entity reference's entity name.
QString domNodeName(xmlNodePtr node);

// Replaces everything in tree by one top-level item for element with its whole
// subtree below it. Every item is added collapsed and carries its text only.
void showXmlTree(QTreeWidget* tree, xmlNodePtr element);
// The same without emptying the tree first: element's item goes after the
// items already there (the next page of a listing after the ones before).
void appendXmlTree(QTreeWidget* tree, xmlNodePtr element);

// Appends one item under parent for nodes and each of its next siblings, in
// order, each with its own subtree (depth first): a text node shows its text, any
// other node its DOM name. Attributes are not children and never shown; text that
// is only white space is left out; an entity reference shows its name alone.
void addXmlChildren(xmlNodePtr nodes, QTreeWidgetItem* parent);
