/*
 * Checks which names parseListing takes from an XML response, and how it fails. Each body goes
 * through bodyAsCrLfText first, then to parseListing with the kind of list wanted. Two tables
 * drive parameterised tests, one of bodies that must parse and one of bodies that must be refused.
 * The single tests at the end cover external entities, document types and line ends, the last also
 * comparing the tree that showXmlTree builds.
 */
#include "Listing.h"
#include "TextLines.h"
#include "XmlTestSupport.h"
#include "XmlTree.h"

#include <QTreeWidget>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Must stay above kListingCases: that table is filled at start-up by functions reading this
// string, and objects in one source file are initialised in the order of their definitions.
const std::string kS3 = "http://s3.amazonaws.com/doc/2006-03-01/";

std::string bucketList(const std::string& buckets) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult xmlns=\"" + kS3 +
           "\"><Owner><ID>owner-id</ID><DisplayName>owner</DisplayName></Owner><Buckets>" + buckets +
           "</Buckets></ListAllMyBucketsResult>";
}

// The name goes in as raw markup, so a case must escape it itself: "a&amp;b" here is expected back
// as "a&b".
std::string bucket(const std::string& name) {
    return "<Bucket><Name>" + name + "</Name><CreationDate>2024-01-02T03:04:05.000Z</CreationDate></Bucket>";
}

// The Name directly under the root is there in every item list, so asking such a body for buckets
// must give an empty list and not "the-bucket".
std::string itemList(const std::string& contents) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"" + kS3 +
           "\"><Name>the-bucket</Name><Prefix></Prefix><Marker></Marker><MaxKeys>1000</MaxKeys>"
           "<IsTruncated>false</IsTruncated>" +
           contents + "</ListBucketResult>";
}

std::string item(const std::string& key) {
    return "<Contents><Key>" + key +
           "</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified>"
           "<ETag>&quot;abc&quot;</ETag><Size>3</Size><StorageClass>STANDARD</StorageClass></Contents>";
}

// One row: body is the raw response and names the expected result in UTF-8. The row's name becomes
// part of the test name, so it must be unique in its table and hold only letters, digits or
// underscores.
struct ListingCase {
    const char* name;
    std::string body;
    ListingKind kind;
    std::vector<std::string> names;
};

// GoogleTest uses this to print the parameter, so a failure shows the row's name and not a dump of
// the struct's bytes.
std::ostream& operator<<(std::ostream& out, const ListingCase& c) {
    return out << c.name;
}

// A name counts only as a direct child of Bucket or Contents, in the namespace of the document
// element or, if that has none, in no namespace. NameNotUnderBucketIgnored holds five Name
// elements and yields just "yes". Asking for the wrong kind is no error but gives an empty list,
// while an empty Name still gives one empty string. Literals such as "\x9F" "e" are split because
// a hex escape takes in every hex digit after it, and e is one.
const ListingCase kListingCases[] = {
    {"Buckets", bucketList(bucket("alpha") + bucket("beta")), ListingKind::Buckets, {"alpha", "beta"}},
    {"Items", itemList(item("a.txt") + item("dir/b.rtf")), ListingKind::Items, {"a.txt", "dir/b.rtf"}},
    {"EmptyBucketList", bucketList(""), ListingKind::Buckets, {}},
    {"EmptyItemList", itemList(""), ListingKind::Items, {}},
    {"ItemsSelectionOnBucketList", bucketList(bucket("alpha")), ListingKind::Items, {}},
    {"BucketsSelectionOnItemList", itemList(item("a")), ListingKind::Buckets, {}},
    {"DuplicatesKeptInOrder",
     bucketList(bucket("b") + bucket("a") + bucket("b")),
     ListingKind::Buckets,
     {"b", "a", "b"}},
    {"NameNotUnderBucketIgnored",
     "<r xmlns=\"urn:x\"><Name>top</Name><Owner><Name>owner</Name></Owner><Bucket><Name>yes</Name>"
     "<Extra><Name>deeper</Name></Extra></Bucket><Buckets><Name>no</Name></Buckets></r>",
     ListingKind::Buckets,
     {"yes"}},
    {"KeyNotUnderContentsIgnored",
     "<r xmlns=\"urn:x\"><Key>top</Key><Contents><Key>yes</Key><Owner><Key>deeper</Key></Owner></Contents>"
     "<CommonPrefixes><Key>no</Key></CommonPrefixes></r>",
     ListingKind::Items,
     {"yes"}},
    {"BucketAtAnyDepth",
     "<r xmlns=\"urn:x\"><a><b><Bucket><Name>deep</Name></Bucket></b></a><Bucket><Name>top</Name></Bucket></r>",
     ListingKind::Buckets,
     {"deep", "top"}},
    {"OtherNamespaceNotSelected",
     "<r xmlns=\"urn:x\"><Bucket xmlns=\"urn:other\"><Name>other</Name></Bucket><Bucket><Name>own</Name></Bucket></r>",
     ListingKind::Buckets,
     {"own"}},
    {"PrefixedDocumentElement",
     "<s3:r "
     "xmlns:s3=\"urn:x\"><s3:Bucket><s3:Name>p</s3:Name></s3:Bucket><Bucket><Name>unqualified</Name></Bucket></s3:r>",
     ListingKind::Buckets,
     {"p"}},
    {"NoNamespaceBuckets",
     "<ListAllMyBucketsResult><Buckets>" + bucket("plain") + "</Buckets></ListAllMyBucketsResult>",
     ListingKind::Buckets,
     {"plain"}},
    {"NoNamespaceItems",
     "<ListBucketResult><Name>b</Name>" + item("k1") + item("k2") + "</ListBucketResult>",
     ListingKind::Items,
     {"k1", "k2"}},
    {"NoNamespaceRootSkipsNamespacedBuckets",
     "<r><Bucket xmlns=\"urn:x\"><Name>namespaced</Name></Bucket><Bucket><Name>plain</Name></Bucket></r>",
     ListingKind::Buckets,
     {"plain"}},
    {"SpecialCharacters",
     bucketList(bucket("Gr\xC3\xBC\xC3\x9F"
                       "e \xE2\x82\xAC") +
                bucket("a&amp;b") + bucket("&lt;tag&gt;") + bucket("50%") + bucket("a+b") + bucket("  two  blanks  ") +
                bucket("&#233;&#x20AC;")),
     ListingKind::Buckets,
     {"Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC",
      "a&b", "<tag>", "50%", "a+b", "  two  blanks  ", "\xC3\xA9\xE2\x82\xAC"}},
    {"KeysWithSpecialCharacters",
     itemList(item("dir/Gr\xC3\xBC\xC3\x9F"
                   "e.txt") +
              item("x &amp; y &lt; z") + item("100% + more") + item("a<![CDATA[&b]]>c")),
     ListingKind::Items,
     {"dir/Gr\xC3\xBC\xC3\x9F"
      "e.txt",
      "x & y < z", "100% + more", "a&bc"}},
    {"TextContentOfDescendants",
     "<r xmlns=\"urn:x\"><Bucket><Name>a<i>b</i><!--c-->d</Name></Bucket></r>",
     ListingKind::Buckets,
     {"abd"}},
    {"EmptyName", bucketList("<Bucket><Name/></Bucket>"), ListingKind::Buckets, {""}},
    {"Latin1Declared",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r xmlns=\"urn:x\"><Bucket><Name>caf\xE9</Name></Bucket></r>",
     ListingKind::Buckets,
     {"caf\xC3\xA9"}},
};

class ListingTable : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListingTable, SelectsTheNamesInDocumentOrder) {
    const ListingCase& c = GetParam();
    const ListingResult result = parseListing(bodyAsCrLfText(c.body), c.kind);
    // Ends this case on failure, with the parser's message, before names are compared.
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(result.error.empty());
    EXPECT_EQ(result.names, c.names);
    EXPECT_TRUE(result.doc.isValid());
}

INSTANTIATE_TEST_SUITE_P(Bodies, ListingTable, ::testing::ValuesIn(kListingCases),
                         [](const ::testing::TestParamInfo<ListingCase>& param) {
                             return std::string(param.param.name);
                         });

// messagePart is searched for within the error, so a row need not repeat the whole message.
struct BadBodyCase {
    const char* name;
    std::string body;
    const char* messagePart;
};

std::ostream& operator<<(std::ostream& out, const BadBodyCase& c) {
    return out << c.name;
}

// The first two rows fail on a closing tag that meets another element still open: Buckets in one,
// br in the other.
const BadBodyCase kBadBodies[] = {
    {"NotWellFormed", "<ListAllMyBucketsResult><Buckets></ListAllMyBucketsResult>", "mismatch"},
    {"HtmlErrorPage", "<html><body><p>Bad gateway<br></body></html>", "mismatch"},
    {"EmptyBody", "", "Document is empty"},
    {"NoDocumentElement", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n", "Start tag expected"},
    {"TooDeep",
     [] {
         // 300 Bucket elements inside r make 301 levels. The tags all match, so depth is the one
         // reason left for the parser to refuse the body.
         std::string text = "<r xmlns=\"urn:x\">";
         for (int i = 0; i < 300; ++i)
             text += "<Bucket>";
         for (int i = 0; i < 300; ++i)
             text += "</Bucket>";
         return text + "</r>";
     }(),
     "Excessive depth"},
};

class BadListing : public ::testing::TestWithParam<BadBodyCase> {};

TEST_P(BadListing, FailsWithTheParserMessage) {
    const BadBodyCase& c = GetParam();
    const ListingResult result = parseListing(bodyAsCrLfText(c.body), ListingKind::Buckets);
    EXPECT_FALSE(result.ok);
    // A failed parse must leave neither names nor a document behind, not even those read before
    // the error.
    EXPECT_TRUE(result.names.empty());
    EXPECT_FALSE(result.doc.isValid());
    EXPECT_NE(result.error.find(c.messagePart), std::string::npos) << result.error;
}

INSTANTIATE_TEST_SUITE_P(Bodies, BadListing, ::testing::ValuesIn(kBadBodies),
                         [](const ::testing::TestParamInfo<BadBodyCase>& param) {
                             return std::string(param.param.name);
                         });

TEST(Listing, ExternalEntityInANameIsNotRead) {
    // The file really exists while the body is parsed, so its text being absent from the name
    // can't be put down to a missing file.
    const TempFile secret("secret.txt", "SECRET-CONTENT");
    const std::string body = "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + secret.url() +
                             "\">]><r xmlns=\"urn:x\"><Bucket><Name>x&e;y</Name></Bucket></r>";
    const ListingResult result = parseListing(bodyAsCrLfText(body), ListingKind::Buckets);
    ASSERT_TRUE(result.ok) << result.error;
    // The reference adds nothing to the name and doesn't fail the parse: "x&e;y" becomes "xy".
    EXPECT_EQ(result.names, std::vector<std::string>{"xy"});
}

TEST(Listing, SystemDoctypeIsNotLoaded) {
    // A document type naming a local file: the listing goes on without it.
    const ListingResult result = parseListing(
        bodyAsCrLfText("<!DOCTYPE r SYSTEM \"file:///etc/passwd\">\n<r xmlns=\"urn:x\">" + bucket("safe") + "</r>"),
        ListingKind::Buckets);
    // Has to stop the test on failure, as the next check dereferences the document.
    ASSERT_TRUE(result.ok) << result.error;
    // extSubset is where libxml2 keeps a loaded external document type, so null shows that none
    // was loaded.
    EXPECT_EQ(result.doc.get()->extSubset, nullptr);
    EXPECT_EQ(result.names, std::vector<std::string>{"safe"});
}

// The same response with every line end as LF, as CR and as CR LF.
TEST(Listing, LineEndsDoNotChangeListOrTree) {
    // Line ends stand between elements, inside a key and inside a comment, so each of these places
    // is tried in all three forms.
    const std::string lf = "<?xml version=\"1.0\"?>\n<ListBucketResult xmlns=\"" + kS3 +
                           "\">\n  <Name>b</Name>\n  <Contents>\n    <Key>first</Key>\n  </Contents>\n"
                           "  <Contents><Key>two\nlines</Key></Contents>\n  <!-- a\nnote -->\n</ListBucketResult>\n";
    std::string cr = lf;
    std::string crlf;
    for (char& ch : cr)
        if (ch == '\n')
            ch = '\r';
    // Built from lf and not from cr, whose line feeds are already gone. The key becomes
    // "two\r\nlines" here and "two\rlines" in cr, yet must read "two\nlines" every time.
    for (char ch : lf)
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);

    std::vector<std::string> names[3];
    std::string trees[3];
    const std::string* bodies[3] = {&lf, &cr, &crlf};
    for (int i = 0; i < 3; ++i) {
        const ListingResult result = parseListing(bodyAsCrLfText(*bodies[i]), ListingKind::Items);
        ASSERT_TRUE(result.ok) << i << ": " << result.error;
        names[i] = result.names;
        // A new tree for each pass keeps items from adding up. Declared after result, it is
        // destroyed first, so the document outlives it.
        QTreeWidget tree;
        showXmlTree(&tree, result.doc.root());
        trees[i] = treeText(tree);
    }
    EXPECT_EQ(names[0], (std::vector<std::string>{"first", "two\nlines"}));
    EXPECT_EQ(names[1], names[0]);
    EXPECT_EQ(names[2], names[0]);
    // Blank text between elements gives no item, and a comment shows only as "#comment".
    // "two\nlines" is a single item: treeText indents just its first line, so "lines" starts at
    // the margin.
    EXPECT_EQ(trees[0], "ListBucketResult\n  Name\n    b\n  Contents\n    Key\n      first\n"
                        "  Contents\n    Key\n      two\nlines\n  #comment\n");
    EXPECT_EQ(trees[1], trees[0]);
    EXPECT_EQ(trees[2], trees[0]);
}

} // namespace
