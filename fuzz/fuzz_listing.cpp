// A listing answer as the window takes it: the body as CR LF lines, parsed,
// the names selected, each key's facts read beside its name, and the document
// put into the tree widget.
#include "FuzzCheck.h"
#include "listing/Listing.h"
#include "listing/ObjectFacts.h"
#include "listing/TextLines.h"
#include "ui/XmlTree.h"

#include <QApplication>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

QTreeWidget* g_tree = nullptr;

// Every node below node in the DOM, the upper bound of the tree's items.
std::size_t domNodes(xmlNodePtr node) {
    std::size_t count = 0;
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        ++count;
        if (child->type == XML_ELEMENT_NODE)
            count += domNodes(child);
    }
    return count;
}

std::size_t treeItems(const QTreeWidgetItem* item) {
    std::size_t count = 0;
    for (int i = 0; i < item->childCount(); ++i)
        count += 1 + treeItems(item->child(i));
    return count;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Both live as long as the process; the fuzzer never returns from its loop.
    new QApplication(*argc, *argv);
    g_tree = new QTreeWidget;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const TListingKind kind = data[0] & 1 ? TListingKind::Buckets : TListingKind::Items;
    const std::string text = bodyAsCrLfText(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const TListingResult result = parseListing(text, kind);
    if (!result.ok) {
        FUZZ_CHECK(!result.error.empty());
        FUZZ_CHECK(result.names.empty());
        return 0;
    }
    FUZZ_CHECK(result.doc.isValid());
    const xmlNodePtr root = result.doc.root();
    FUZZ_CHECK(root != nullptr);
    std::size_t nameBytes = 0;
    for (const std::string& name : result.names)
        nameBytes += name.size();
    FUZZ_CHECK(result.names.size() <= text.size());
    FUZZ_CHECK(nameBytes <= 4 * text.size() + (1u << 20));
    if (kind == TListingKind::Items) {
        // One entry per name, whatever the document: the list pairs them by position.
        const std::vector<TObjectFacts> facts = objectFactsOf(result.doc);
        FUZZ_CHECK(facts.size() == result.names.size());
        // A declared 8-bit encoding doubles the bytes of a text as UTF-8.
        for (const TObjectFacts& entry : facts)
            FUZZ_CHECK(entry.etag.size() <= 2 * text.size() && entry.storageClass.size() <= 2 * text.size() &&
                       (!entry.size || *entry.size >= 0));
    }

    showXmlTree(g_tree, root);
    FUZZ_CHECK(g_tree->topLevelItemCount() == 1);
    FUZZ_CHECK(g_tree->topLevelItem(0)->text(0) == domNodeName(root));
    FUZZ_CHECK(treeItems(g_tree->topLevelItem(0)) <= domNodes(root));
    g_tree->clear();
    return 0;
}
