#include "ui/XmlTree.h"

#include <QList>
#include <QObject>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <limits>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t Unlimited = std::numeric_limits<std::size_t>::max();
constexpr int ElementItemType = QTreeWidgetItem::UserType + 1;
constexpr int StoredPageItemType = QTreeWidgetItem::UserType + 2;
const char* const ShownDocumentName = "xmlTreeShownDocument";

QString fromXml(const xmlChar* text) {
    return text != nullptr ? QString::fromUtf8(reinterpret_cast<const char*>(text)) : QString();
}

// The item of an element with child nodes. Until it is first opened it may hold
// the first of the children it still has to make.
class TElementItem final : public QTreeWidgetItem {
public:
    explicit TElementItem(const QString& text) : QTreeWidgetItem(QStringList{text}, ElementItemType) {}
    xmlNodePtr pendingChildren = nullptr;
};

// Text that is only white space is left out of the tree.
bool isShown(xmlNodePtr node) {
    return node->type != XML_TEXT_NODE || !xmlIsBlankNode(node);
}

// The top-level item of a page whose document waits, packed, until the item is opened.
class TStoredPageItem final : public QTreeWidgetItem {
public:
    explicit TStoredPageItem(TStoredPage page)
        : QTreeWidgetItem(QStringList{page.rootName}, StoredPageItemType), packedText(std::move(page.packedText)) {}
    QByteArray packedText;
};

// An entity reference's children are its declaration in libxml2, not a copy of
// its text, so only elements are walked into.
bool walksInto(xmlNodePtr node) {
    return node->type == XML_ELEMENT_NODE && node->children != nullptr;
}

QTreeWidgetItem* makeItem(xmlNodePtr node) {
    if (node->type == XML_TEXT_NODE)
        return new QTreeWidgetItem(QStringList{fromXml(node->content)});
    if (walksInto(node))
        return new TElementItem(domNodeName(node));
    return new QTreeWidgetItem(QStringList{domNodeName(node)});
}

// Items still to be given children: each with the first node of its child list.
struct TLevelEntry {
    QTreeWidgetItem* item;
    xmlNodePtr firstChild;
};

// How many items the entries' child lists make, counted up to limit and no further.
std::size_t countShown(const std::vector<TLevelEntry>& level, std::size_t limit) {
    std::size_t count = 0;
    for (const TLevelEntry& entry : level)
        for (xmlNodePtr node = entry.firstChild; node != nullptr; node = node->next)
            if (isShown(node) && ++count > limit)
                return count;
    return count;
}

void leavePending(const TLevelEntry& entry) {
    for (xmlNodePtr node = entry.firstChild; node != nullptr; node = node->next) {
        if (isShown(node)) {
            // Only element items are ever walked into, so only they come here.
            auto* item = static_cast<TElementItem*>(entry.item);
            item->pendingChildren = entry.firstChild;
            item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
            return;
        }
    }
}

// Makes the children of the entries, then their children, level by level, as long
// as all the items made stay within budget; the first level is made whatever its
// size when makeFirstLevel is set. Below the last level made, items keep their
// children pending. Every item is made detached and the entries get their children
// in one call each at the end, so a tree on screen sees one insertion per entry.
void makeLevels(const std::vector<TLevelEntry>& entries, std::size_t budget, bool makeFirstLevel) {
    std::vector<QList<QTreeWidgetItem*>> firstChildren(entries.size());
    std::vector<TLevelEntry> level = entries;
    std::size_t made = 0;
    for (bool first = true; !level.empty(); first = false) {
        if (!(first && makeFirstLevel) && budget != Unlimited) {
            const std::size_t left = made < budget ? budget - made : 0;
            if (countShown(level, left) > left) {
                for (const TLevelEntry& entry : level)
                    leavePending(entry);
                break;
            }
        }
        std::vector<TLevelEntry> next;
        for (std::size_t i = 0; i < level.size(); ++i) {
            QList<QTreeWidgetItem*> children;
            for (xmlNodePtr node = level[i].firstChild; node != nullptr; node = node->next) {
                if (!isShown(node))
                    continue;
                QTreeWidgetItem* item = makeItem(node);
                children.append(item);
                if (walksInto(node))
                    next.push_back({item, node->children});
            }
            made += static_cast<std::size_t>(children.size());
            if (first)
                firstChildren[i] = std::move(children);
            else
                level[i].item->addChildren(children);
        }
        level = std::move(next);
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!firstChildren[i].isEmpty())
            entries[i].item->addChildren(firstChildren[i]);
}

// The document a tree shows, held for the items it has still to make, and what
// makes them when an item is opened.
class TShownDocument final : public QObject {
public:
    explicit TShownDocument(QTreeWidget* tree) : QObject(tree) {
        setObjectName(QString::fromLatin1(ShownDocumentName));
        connect(tree, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { open(item); });
    }

    // Every document with an item in the tree: a listing of several pages shows each.
    std::vector<std::shared_ptr<const TXmlDocument>> documents;
    std::size_t budget = XmlTreeUpFrontItems;

private:
    void open(QTreeWidgetItem* item) {
        if (item->type() == StoredPageItemType) {
            openStoredPage(static_cast<TStoredPageItem*>(item));
            return;
        }
        if (item->type() != ElementItemType)
            return;
        auto* element = static_cast<TElementItem*>(item);
        xmlNodePtr children = std::exchange(element->pendingChildren, nullptr);
        if (children == nullptr)
            return;
        element->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
        makeLevels({{element, children}}, budget, true);
    }

    void openStoredPage(TStoredPageItem* item) {
        const QByteArray packed = std::exchange(item->packedText, QByteArray());
        if (packed.isEmpty())
            return;
        item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
        const QByteArray text = qUncompress(packed);
        auto document = std::make_shared<const TXmlDocument>(
            TXmlDocument::parse(std::string_view(text.constData(), static_cast<std::size_t>(text.size()))));
        if (!document->isValid() || !walksInto(document->root()))
            return;
        documents.push_back(document);
        makeLevels({{item, document->root()->children}}, budget, true);
    }
};

TShownDocument* shownDocument(QTreeWidget* tree) {
    return dynamic_cast<TShownDocument*>(
        tree->findChild<QObject*>(QString::fromLatin1(ShownDocumentName), Qt::FindDirectChildrenOnly));
}

// Adds the top-level item for element after any there are, its children made as budget allows.
void addTopItem(QTreeWidget* tree, xmlNodePtr element, std::size_t budget) {
    const QString text = domNodeName(element);
    QTreeWidgetItem* top = walksInto(element) ? new TElementItem(text) : new QTreeWidgetItem(QStringList{text});
    if (walksInto(element))
        makeLevels({{top, element->children}}, budget, false);
    tree->addTopLevelItem(top);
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
    addTopItem(tree, element, Unlimited);
    // Nothing is left to make, so no document needs to be kept.
    if (TShownDocument* shown = shownDocument(tree))
        shown->documents.clear();
}

void showXmlTree(QTreeWidget* tree, std::shared_ptr<const TXmlDocument> document, std::size_t upFrontItems) {
    TShownDocument* shown = shownDocument(tree);
    if (shown == nullptr)
        shown = new TShownDocument(tree);
    // The items of the previous document go before that document may.
    tree->clear();
    shown->documents = {std::move(document)};
    shown->budget = upFrontItems;
    addTopItem(tree, shown->documents.front()->root(), upFrontItems);
}

void appendXmlTree(QTreeWidget* tree, std::shared_ptr<const TXmlDocument> document) {
    TShownDocument* shown = shownDocument(tree);
    if (shown == nullptr)
        shown = new TShownDocument(tree);
    shown->documents.push_back(std::move(document));
    addTopItem(tree, shown->documents.back()->root(), shown->budget);
}

TStoredPage storePage(std::string_view text, const TXmlDocument& document) {
    TStoredPage page;
    const xmlNodePtr root = document.root();
    if (root == nullptr)
        return page;
    page.rootName = domNodeName(root);
    if (walksInto(root)) {
        for (xmlNodePtr node = root->children; node != nullptr && !page.hasChildren; node = node->next)
            page.hasChildren = isShown(node);
    }
    // Only a page with something below its top item is ever parsed again.
    if (page.hasChildren) {
        // The fastest level: a listing's text shrinks about tenfold even so.
        page.packedText =
            qCompress(reinterpret_cast<const uchar*>(text.data()), static_cast<qsizetype>(text.size()), 1);
        // The compressor leaves room for the worst case, many times what it needed.
        page.packedText.squeeze();
    }
    return page;
}

void appendStoredPage(QTreeWidget* tree, TStoredPage page) {
    if (shownDocument(tree) == nullptr)
        new TShownDocument(tree);
    const bool hasChildren = page.hasChildren;
    auto* item = new TStoredPageItem(std::move(page));
    if (hasChildren)
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    tree->addTopLevelItem(item);
}

void addXmlChildren(xmlNodePtr nodes, QTreeWidgetItem* parent) {
    makeLevels({{parent, nodes}}, Unlimited, true);
}
