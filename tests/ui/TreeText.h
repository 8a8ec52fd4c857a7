#pragma once

#include <string>

class QTreeWidget;

// The tree as text: one line per item, indented two blanks per level, in the
// order a depth-first walk meets them.
std::string treeText(const QTreeWidget& tree);

// The tree as treeText shows it once every item has been opened, one at a time
// as a user opens them, depth first; each is closed again after its children
// were read. An item whose expand button before opening disagreed with having
// children after it reads " [button does not match children]".
std::string openedTreeText(QTreeWidget& tree);

// Whether any item of the tree is expanded.
bool anyExpanded(const QTreeWidget& tree);
