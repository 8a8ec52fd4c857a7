#pragma once

#include <string>

class QTreeWidget;

// The tree as text: one line per item, indented two blanks per level, in the
// order a depth-first walk meets them.
std::string treeText(const QTreeWidget& tree);

// Whether any item of the tree is expanded.
bool anyExpanded(const QTreeWidget& tree);
