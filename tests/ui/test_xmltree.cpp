/*
 * Checks how a parsed XML document is turned into items of a QTreeWidget, by comparing the
 * widget's text with an expected indented outline. Three ways of filling the tree are covered: all
 * items at once from a root node, on demand from a shared document with a number of items made up
 * front, and from a stored page that is packed until opened. One table of documents feeds all
 * three, so they are held to the same outline. treeText reads the items that exist now, while
 * openedTreeText opens items to reach the rest, so the two together show what was deferred. The
 * last test runs the listing parser as well and compares the names it finds.
 */
#include "TreeText.h"
#include "listing/Listing.h"
#include "listing/TextLines.h"
#include "listing/XmlDocument.h"
#include "ui/XmlTree.h"

#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

namespace {

constexpr const char* S3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// One document and its outline. Each item is a line, indented by two spaces per level, with the
// item's text written as it is. The name becomes part of a test name, so it may hold only letters,
// digits and underscores.
struct TreeCase {
    const char* name;
    const char* xml;
    const char* tree; // treeText of the rendering
};

// Lets gtest print a failing case by its name instead of its raw bytes. It has to stay in the
// namespace of TreeCase, where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& out, const TreeCase& c) {
    return out << c.name;
}

// The indentation goes only before an item, not before each line of its text. In
// TextAroundBlankLines the text "\n  text\n" is kept whole, so the outline has two spaces, a line
// break, "  text" and two more line breaks. Text made only of whitespace gives no item at all, and
// an entity reference splits the text around it into separate items.
const TreeCase kTreeCases[] = {
    {"NoChildren", "<root/>", "root\n"},
    {"OneText", "<Name>abc</Name>", "Name\n  abc\n"},
    {"EmptyElementsBothSpellings", "<r><e/><f></f></r>", "r\n  e\n  f\n"},
    {"MixedContent", "<a>x<b/>y</a>", "a\n  x\n  b\n  y\n"},
    {"DepthFirstInDocumentOrder", "<a><b><c>t</c></b><d>u</d></a>", "a\n  b\n    c\n      t\n  d\n    u\n"},
    {"AttributesNotShown", "<r a=\"1\" b='2'><e x=\"y\"/></r>", "r\n  e\n"},
    {"AttributesOnlyElement", "<e x=\"y\" z=\"w\"/>", "e\n"},
    {"Comment", "<r><!-- hidden text --><e/></r>", "r\n  #comment\n  e\n"},
    {"CData", "<r><![CDATA[<not> a tag]]></r>", "r\n  #cdata-section\n"},
    {"ProcessingInstruction", "<r><?target some data?></r>", "r\n  target\n"},
    {"PrefixedElements", "<p:r xmlns:p=\"urn:p\"><p:e/><f/></p:r>", "p:r\n  p:e\n  f\n"},
    {"DefaultNamespace", "<r xmlns=\"urn:d\"><e><q:f xmlns:q=\"urn:q\"/></e></r>", "r\n  e\n    q:f\n"},
    {"WhitespaceOnlyTextDropped", "<r>\n  <e> </e>\n\t<f>\r\n</f>\n</r>", "r\n  e\n  f\n"},
    {"TextWithBlanksKept", "<r>  a b  </r>", "r\n    a b  \n"},
    {"TextAroundBlankLines", "<r>\n  text\n</r>", "r\n  \n  text\n\n"},
    {"EntitiesAsText", "<r>a &amp; b &lt;c&gt; &#233;</r>", "r\n  a & b <c> \xC3\xA9\n"},
    {"NonAscii",
     "<r>Gr\xC3\xBC\xC3\x9F"
     "e \xE2\x82\xAC</r>",
     "r\n  Gr\xC3\xBC\xC3\x9F"
     "e \xE2\x82\xAC\n"},
    {"NothingOutsideTheDocumentElement",
     "<?xml version=\"1.0\"?><!-- before --><?pi data?><!DOCTYPE r><r><e/></r><!-- after --><?end?>", "r\n  e\n"},
    {"EntityReferenceByName", "<!DOCTYPE r [<!ENTITY ent \"expanded\">]><r>a&ent;b</r>", "r\n  a\n  ent\n  b\n"},
    {"BucketList",
     "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>1</ID></Owner>"
     "<Buckets><Bucket><Name>n</Name><CreationDate>d</CreationDate></Bucket></Buckets></ListAllMyBucketsResult>",
     "ListAllMyBucketsResult\n  Owner\n    ID\n      1\n  Buckets\n    Bucket\n      Name\n        n\n"
     "      CreationDate\n        d\n"},
};

class TreeTable : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeTable, RendersTheDocumentElement) {
    const TreeCase& c = GetParam();
    const TXmlDocument doc = TXmlDocument::parse(c.xml);
    ASSERT_TRUE(doc.isValid()) << doc.error();
    QTreeWidget tree;
    showXmlTree(&tree, doc.root());
    // Holds also for the row with comments and processing instructions around the root: only the
    // document element gets a top-level item.
    EXPECT_EQ(tree.topLevelItemCount(), 1);
    EXPECT_EQ(treeText(tree), c.tree);
    EXPECT_FALSE(anyExpanded(tree));
}

INSTANTIATE_TEST_SUITE_P(Documents, TreeTable, ::testing::ValuesIn(kTreeCases),
                         [](const ::testing::TestParamInfo<TreeCase>& param) { return std::string(param.param.name); });

TEST(XmlTree, SecondRenderingReplacesTheFirst) {
    const TXmlDocument first = TXmlDocument::parse("<first><a>1</a><b/></first>");
    const TXmlDocument second = TXmlDocument::parse("<second/>");
    ASSERT_TRUE(first.isValid() && second.isValid());
    QTreeWidget tree;
    showXmlTree(&tree, first.root());
    // Expanded on purpose, so that any state left over from the first document would be caught by
    // the check after the second rendering.
    tree.expandAll();
    showXmlTree(&tree, second.root());
    EXPECT_EQ(tree.topLevelItemCount(), 1);
    EXPECT_EQ(treeText(tree), "second\n");
    EXPECT_FALSE(anyExpanded(tree));

    // Going back to the first document shows that a replaced tree can be filled again in full.
    showXmlTree(&tree, first.root());
    EXPECT_EQ(treeText(tree), "first\n  a\n    1\n  b\n");
}

// The document is destroyed at the end of the inner scope, before the tree is read. Rendering from
// a plain root pointer must therefore leave nothing in the items that still points into the
// document.
TEST(XmlTree, TreeOutlivesTheDocument) {
    QTreeWidget tree;
    {
        const TXmlDocument doc = TXmlDocument::parse("<r><e>text</e></r>");
        ASSERT_TRUE(doc.isValid());
        showXmlTree(&tree, doc.root());
    }
    EXPECT_EQ(treeText(tree), "r\n  e\n    text\n");
}

TEST(XmlTree, AddChildrenAppendsAfterExistingChildren) {
    const TXmlDocument doc = TXmlDocument::parse("<r>x<e><f/></e></r>");
    ASSERT_TRUE(doc.isValid());
    QTreeWidget tree;
    // Both items are owned by the tree through their parent, so neither is deleted here.
    auto* parent = new QTreeWidgetItem(&tree, QStringList{QStringLiteral("parent")});
    new QTreeWidgetItem(parent, QStringList{QStringLiteral("existing")});
    // Takes the first child and follows its siblings; the element r itself gets no item, so x and
    // e land directly under "parent".
    addXmlChildren(doc.root()->children, parent);
    EXPECT_EQ(treeText(tree), "parent\n  existing\n  x\n  e\n    f\n");
    EXPECT_FALSE(anyExpanded(tree));
}

// Builds 256 nested elements around one text and walks down to it, which shows that neither the
// parser nor the rendering cuts the chain short.
TEST(XmlTree, DeepestAllowedNestingRenders) {
    std::string xml;
    for (int i = 0; i < 256; ++i)
        xml += "<e>";
    xml += "leaf";
    for (int i = 0; i < 256; ++i)
        xml += "</e>";
    const TXmlDocument doc = TXmlDocument::parse(xml);
    ASSERT_TRUE(doc.isValid()) << doc.error();
    QTreeWidget tree;
    showXmlTree(&tree, doc.root());
    int depth = 0;
    const QTreeWidgetItem* item = tree.topLevelItem(0);
    // Goes down while the only child is another e. It stops at the innermost element, whose only
    // child is the text "leaf".
    while (item->childCount() == 1 && item->child(0)->text(0) == QStringLiteral("e")) {
        item = item->child(0);
        ++depth;
    }
    // The walk starts on the outermost element, so 256 elements take 255 steps.
    EXPECT_EQ(depth, 255);
    ASSERT_EQ(item->childCount(), 1);
    EXPECT_EQ(item->child(0)->text(0), QStringLiteral("leaf"));
}

// Rendered on demand, whatever number of items is made up front, every document
// opens to the whole rendering, and the rendering opens nothing by itself.
class OnDemandTable : public ::testing::TestWithParam<std::tuple<TreeCase, std::size_t>> {};

// Each table row is rendered with several up-front counts. The count may change only when items
// are made, not what is seen once everything has been opened.
TEST_P(OnDemandTable, OpensToTheWholeRendering) {
    const auto& [c, upFront] = GetParam();
    const auto doc = std::make_shared<const TXmlDocument>(TXmlDocument::parse(c.xml));
    ASSERT_TRUE(doc->isValid()) << doc->error();
    QTreeWidget tree;
    showXmlTree(&tree, doc, upFront);
    EXPECT_EQ(tree.topLevelItemCount(), 1);
    EXPECT_FALSE(anyExpanded(tree));
    EXPECT_EQ(openedTreeText(tree), c.tree);
    // openedTreeText must leave the items closed again, so the second call below really does open
    // them anew.
    EXPECT_FALSE(anyExpanded(tree));
    // Opened a second time, nothing is made twice.
    EXPECT_EQ(openedTreeText(tree), c.tree);
}

// Pairs every document with every count. The counts 0 to 3 stop small documents at different
// levels, while 1000 is more than any row needs. A name reads like "OneText_UpFront2".
INSTANTIATE_TEST_SUITE_P(Documents, OnDemandTable,
                         ::testing::Combine(::testing::ValuesIn(kTreeCases), ::testing::Values(0, 1, 2, 3, 1000)),
                         [](const ::testing::TestParamInfo<OnDemandTable::ParamType>& param) {
                             return std::string(std::get<0>(param.param).name) + "_UpFront" +
                                    std::to_string(std::get<1>(param.param));
                         });

// A page kept packed shows, once opened, what the whole rendering of its document
// shows, after the items already in the tree; before that it is one item alone.
TEST_P(OnDemandTable, AStoredPageOpensToTheWholeRendering) {
    const auto& [c, upFront] = GetParam();
    const TXmlDocument doc = TXmlDocument::parse(c.xml);
    ASSERT_TRUE(doc.isValid()) << doc.error();
    // Gives the tree an item of its own beforehand, so the stored page has to be appended and must
    // not replace it.
    const auto first = std::make_shared<const TXmlDocument>(TXmlDocument::parse("<first/>"));
    QTreeWidget tree;
    showXmlTree(&tree, first, upFront);
    appendStoredPage(&tree, storePage(c.xml, doc));
    ASSERT_EQ(tree.topLevelItemCount(), 2);
    QTreeWidgetItem* page = tree.topLevelItem(1);
    EXPECT_EQ(page->childCount(), 0);
    // Children of the root start a line with two spaces, so "\n  " occurs in the outline exactly
    // when there are some: "r\n  e\n" has it, "root\n" does not.
    const bool hasChildren = std::string(c.tree).find("\n  ") != std::string::npos;
    // The page has no child items yet, so the indicator is the only sign that it can be opened. It
    // must not appear on a page with nothing inside.
    EXPECT_EQ(page->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator, hasChildren);
    EXPECT_EQ(openedTreeText(tree), std::string("first\n") + c.tree);
    EXPECT_FALSE(anyExpanded(tree));
    EXPECT_EQ(openedTreeText(tree), std::string("first\n") + c.tree);
}

TEST(XmlTreeOnDemand, AStoredPageIsCompactUntilOpened) {
    std::string xml = "<ListBucketResult xmlns=\"" + std::string(S3Namespace) + "\"><Name>b</Name>\n";
    for (int i = 0; i < 1000; ++i)
        xml += "<Contents><Key>photos/img-" + std::to_string(i) + ".jpg</Key><Size>" + std::to_string(i) +
               "</Size><StorageClass>STANDARD</StorageClass></Contents>\n";
    xml += "</ListBucketResult>";
    const TXmlDocument doc = TXmlDocument::parse(xml);
    ASSERT_TRUE(doc.isValid());
    const TStoredPage stored = storePage(xml, doc);
    EXPECT_EQ(stored.rootName, QStringLiteral("ListBucketResult"));
    // Far less than the text, let alone its parsed tree.
    EXPECT_LT(stored.packedText.size(), static_cast<qsizetype>(xml.size() / 4));

    // The same document rendered in full serves as the reference for the comparison at the end.
    QTreeWidget whole;
    showXmlTree(&whole, doc.root());
    QTreeWidget tree;
    appendStoredPage(&tree, stored);
    tree.expandItem(tree.topLevelItem(0));
    // Opened, the page makes its first level as the whole rendering has it; the
    // levels below wait for their own items to be opened.
    ASSERT_EQ(tree.topLevelItem(0)->childCount(), 1001);
    // Index 0 is Name, so this is one of the Contents. It has children in the document but none in
    // the tree yet.
    EXPECT_EQ(tree.topLevelItem(0)->child(500)->childCount(), 0);
    EXPECT_EQ(tree.topLevelItem(0)->child(500)->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    // Closed again so that openedTreeText opens the page a second time; the first level, already
    // made, must not be doubled.
    tree.collapseItem(tree.topLevelItem(0));
    EXPECT_EQ(openedTreeText(tree), treeText(whole));
}

// Items are made level by level, and a level is made only if all of it fits into what is left of
// the count. The top item is not counted.
TEST(XmlTreeOnDemand, MakesWholeLevelsWithinTheUpFrontItems) {
    const auto doc = std::make_shared<const TXmlDocument>(TXmlDocument::parse("<a><b><c>t</c></b><d>u</d></a>"));
    ASSERT_TRUE(doc->isValid());
    // The levels below a hold b and d, then c and u, then t, so the running totals are 2, 4 and 5.
    // With 3, one item is left after b and d, but the next level needs two, so nothing more is
    // made.
    const struct {
        std::size_t upFront;
        const char* before; // treeText before anything is opened
    } cases[] = {
        {0, "a\n"},
        {1, "a\n"},
        {2, "a\n  b\n  d\n"},
        {3, "a\n  b\n  d\n"},
        {4, "a\n  b\n    c\n  d\n    u\n"},
        {5, "a\n  b\n    c\n      t\n  d\n    u\n"},
    };
    for (const auto& c : cases) {
        QTreeWidget tree;
        showXmlTree(&tree, doc, c.upFront);
        EXPECT_EQ(treeText(tree), c.before) << c.upFront;
        EXPECT_EQ(openedTreeText(tree), "a\n  b\n    c\n      t\n  d\n    u\n") << c.upFront;
    }
}

TEST(XmlTreeOnDemand, OpeningAnItemMakesTheLevelsBelowItWithinTheUpFrontItems) {
    const auto doc = std::make_shared<const TXmlDocument>(TXmlDocument::parse("<a><b><c><e>t</e></c><d>u</d></b></a>"));
    ASSERT_TRUE(doc->isValid());
    QTreeWidget tree;
    // The top item a is free, b takes one, c and d take two. The next level would bring the total
    // to five.
    showXmlTree(&tree, doc, 3);
    // b, then c and d fit in the three; the level after them (e, u) waits.
    EXPECT_EQ(treeText(tree), "a\n  b\n    c\n    d\n");
    // Opening an item starts a new count of three for what lies below it: e and t use two of them.
    tree.expandItem(tree.topLevelItem(0)->child(0)->child(0));
    // Opening c makes e, and t below it still fits; d's children still wait.
    EXPECT_EQ(treeText(tree), "a\n  b\n    c\n      e\n        t\n    d\n");
    EXPECT_EQ(tree.topLevelItem(0)->child(0)->child(1)->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
}

// Items not made yet still need the document, so the tree has to share its ownership. The test
// follows that ownership through replacement by a plain document, replacement by a shared one, and
// destruction of the tree.
TEST(XmlTreeOnDemand, TheTreeKeepsTheDocumentUntilItShowsAnother) {
    auto doc = std::make_shared<const TXmlDocument>(TXmlDocument::parse("<r><e>text</e></r>"));
    ASSERT_TRUE(doc->isValid());
    // A weak pointer watches the document without keeping it alive.
    const std::weak_ptr<const TXmlDocument> watched = doc;
    auto tree = std::make_unique<QTreeWidget>();
    // The pointer is moved in, so from here on the tree is the only owner. With a count of 0 the
    // element e is still unmade, and opening it below depends on the document being there.
    showXmlTree(tree.get(), std::move(doc), 0);
    EXPECT_FALSE(watched.expired());
    EXPECT_EQ(openedTreeText(*tree), "r\n  e\n    text\n");

    const TXmlDocument other = TXmlDocument::parse("<other/>");
    ASSERT_TRUE(other.isValid());
    // This overload takes no ownership of the new document, but it must still release the one held
    // before.
    showXmlTree(tree.get(), other.root());
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(treeText(*tree), "other\n");

    const auto second = std::make_shared<const TXmlDocument>(TXmlDocument::parse("<s><t/></s>"));
    const auto third = std::make_shared<const TXmlDocument>(TXmlDocument::parse("<u><v/></u>"));
    ASSERT_TRUE(second->isValid() && third->isValid());
    showXmlTree(tree.get(), second, 0);
    EXPECT_EQ(second.use_count(), 2); // here and in the tree
    showXmlTree(tree.get(), third, 0);
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_EQ(third.use_count(), 2);
    EXPECT_EQ(openedTreeText(*tree), "u\n  v\n");
    // Destroying the tree must drop its share too, leaving only the local pointer.
    tree.reset();
    EXPECT_EQ(third.use_count(), 1);
}

TEST(XmlTreeOnDemand, ALargeListingMakesOnlyItsTopItemUntilOpened) {
    std::string xml = "<ListBucketResult xmlns=\"" + std::string(S3Namespace) + "\"><Name>b</Name>\n";
    for (int i = 0; i < 2500; ++i)
        xml += "<Contents><Key>key-" + std::to_string(i) + "</Key><Size>" + std::to_string(i) + "</Size></Contents>\n";
    xml += "</ListBucketResult>";
    const auto doc = std::make_shared<const TXmlDocument>(TXmlDocument::parse(xml));
    ASSERT_TRUE(doc->isValid());
    QTreeWidget whole;
    showXmlTree(&whole, doc->root());
    // One Name and 2500 Contents.
    ASSERT_EQ(whole.topLevelItem(0)->childCount(), 2501);

    QTreeWidget onDemand;
    // Uses the default up-front count. The first level alone has 2501 items and does not fit, and
    // as levels are made whole or not at all, none of it is made.
    showXmlTree(&onDemand, doc);
    ASSERT_EQ(onDemand.topLevelItemCount(), 1);
    EXPECT_EQ(onDemand.topLevelItem(0)->childCount(), 0);
    EXPECT_EQ(onDemand.topLevelItem(0)->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    EXPECT_EQ(openedTreeText(onDemand), treeText(whole));
}

struct NameCase {
    const char* xml;
    const char* name;
};

// Each document has a single node inside a, so the root's first child is the node to be named. A
// prefix is part of the name, while a default namespace leaves no trace in it.
TEST(DomNodeName, FollowsTheDomNames) {
    const NameCase cases[] = {
        {"<a>t</a>", "#text"},
        {"<a><![CDATA[c]]></a>", "#cdata-section"},
        {"<a><!--c--></a>", "#comment"},
        {"<a><?tgt data?></a>", "tgt"},
        {"<a><p:b xmlns:p=\"urn:p\"/></a>", "p:b"},
        {"<a><b xmlns=\"urn:d\"/></a>", "b"},
    };
    for (const NameCase& c : cases) {
        const TXmlDocument doc = TXmlDocument::parse(c.xml);
        ASSERT_TRUE(doc.isValid()) << c.xml;
        EXPECT_EQ(domNodeName(doc.root()->children).toStdString(), c.name) << c.xml;
    }
}

} // namespace

// Feeds the same listing with three kinds of line end, LF, CR and CRLF, and expects the same names
// and the same outline from each. One key has a line break inside it, so the line ends matter
// within the data and not just between elements.
TEST(Listing, LineEndsDoNotChangeListOrTree) {
    const std::string lf = "<?xml version=\"1.0\"?>\n<ListBucketResult xmlns=\"" + std::string(S3Namespace) +
                           "\">\n  <Name>b</Name>\n  <Contents>\n    <Key>first</Key>\n  </Contents>\n"
                           "  <Contents><Key>two\nlines</Key></Contents>\n  <!-- a\nnote -->\n</ListBucketResult>\n";
    // CR replaces LF one for one, so the copy can be changed in place; CRLF is longer and is built
    // up as a new string.
    std::string cr = lf;
    std::string crlf;
    for (char& ch : cr)
        if (ch == '\n')
            ch = '\r';
    for (char ch : lf)
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);

    std::vector<std::string> names[3];
    std::string trees[3];
    const std::string* bodies[3] = {&lf, &cr, &crlf};
    for (int i = 0; i < 3; ++i) {
        const TListingResult result = parseListing(bodyAsCrLfText(*bodies[i]), TListingKind::Items);
        ASSERT_TRUE(result.ok) << i << ": " << result.error;
        names[i] = result.names;
        QTreeWidget tree;
        showXmlTree(&tree, result.doc.root());
        trees[i] = treeText(tree);
    }
    // The break inside the second key has to come out as a single LF. The other two results are
    // compared with this first one.
    EXPECT_EQ(names[0], (std::vector<std::string>{"first", "two\nlines"}));
    EXPECT_EQ(names[1], names[0]);
    EXPECT_EQ(names[2], names[0]);
    // The word "lines" stands at the left edge because the indentation is written once per item,
    // before "two", and the rest of the text follows as it is.
    EXPECT_EQ(trees[0], "ListBucketResult\n  Name\n    b\n  Contents\n    Key\n      first\n"
                        "  Contents\n    Key\n      two\nlines\n  #comment\n");
    EXPECT_EQ(trees[1], trees[0]);
    EXPECT_EQ(trees[2], trees[0]);
}
