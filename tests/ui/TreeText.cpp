/*
 * Renders a tree widget as indented text in two ways, and looks for expanded items. treeText reads
 * the items as they stand, while openedTreeText expands and collapses each one on the way, so
 * children added on expansion are read too. Both walk recursively from the top-level items.
 */
#include "TreeText.h"

#include <QTreeWidget>
#include <QTreeWidgetItem>

namespace {

void appendItem(const QTreeWidgetItem* item, int depth, std::string& out) {
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ');
    out += item->text(0).toStdString();
    out += '\n';
    for (int i = 0; i < item->childCount(); ++i)
        appendItem(item->child(i), depth + 1, out);
}

bool showsExpandButton(const QTreeWidgetItem* item) {
    switch (item->childIndicatorPolicy()) {
    case QTreeWidgetItem::ShowIndicator:
        return true;
    case QTreeWidgetItem::DontShowIndicator:
        return false;
    // The remaining policy shows the button only for items that have children.
    default:
        return item->childCount() > 0;
    }
}

void appendOpened(QTreeWidget& tree, QTreeWidgetItem* item, int depth, std::string& out) {
    // Read before expanding, because expanding may add or remove children. An item that forces its
    // button but is still childless once opened gets the mark.
    const bool button = showsExpandButton(item);
    tree.expandItem(item);
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ');
    out += item->text(0).toStdString();
    if (button != (item->childCount() > 0))
        out += " [button does not match children]";
    out += '\n';
    for (int i = 0; i < item->childCount(); ++i)
        appendOpened(tree, item->child(i), depth + 1, out);
    // Collapsed only after its children were read and closed, so the walk holds open just the path
    // to the current item.
    tree.collapseItem(item);
}

// Also finds an expanded item hidden under a collapsed parent.
bool expandedBelow(const QTreeWidgetItem* item) {
    if (item->isExpanded())
        return true;
    for (int i = 0; i < item->childCount(); ++i)
        if (expandedBelow(item->child(i)))
            return true;
    return false;
}

} // namespace

std::string treeText(const QTreeWidget& tree) {
    std::string out;
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        appendItem(tree.topLevelItem(i), 0, out);
    return out;
}

std::string openedTreeText(QTreeWidget& tree) {
    std::string out;
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        appendOpened(tree, tree.topLevelItem(i), 0, out);
    return out;
}

bool anyExpanded(const QTreeWidget& tree) {
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        if (expandedBelow(tree.topLevelItem(i)))
            return true;
    return false;
}
