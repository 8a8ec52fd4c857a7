/*
 * Turns a QTreeWidget into plain values a test can compare, by recursing from each top-level item
 * through its children. It also gives a test a real file on disk, inside a newly made directory
 * that is deleted when the TempFile goes out of scope.
 */
#include "XmlTestSupport.h"

#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <fstream>
#include <stdexcept>
#include <stdlib.h>

namespace {

void appendItem(const QTreeWidgetItem* item, int depth, std::string& out) {
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ');
    out += item->text(0).toStdString();
    out += '\n';
    for (int i = 0; i < item->childCount(); ++i)
        appendItem(item->child(i), depth + 1, out);
}

// An expanded item under a collapsed parent counts too, as the walk goes down whatever the
// parent's state.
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

bool anyExpanded(const QTreeWidget& tree) {
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        if (expandedBelow(tree.topLevelItem(i)))
            return true;
    return false;
}

TempFile::TempFile(const std::string& name, const std::string& bytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "s3xml-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer; afterwards
    // pattern holds the name of the created directory.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_dir = pattern;
    m_path = m_dir / name;
    std::ofstream out(m_path, std::ios::binary);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + m_path.string());
}

TempFile::~TempFile() {
    // With an error_code a failed delete is dropped; an exception leaving a destructor would end
    // the test program.
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}
