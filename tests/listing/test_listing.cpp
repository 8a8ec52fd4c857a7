/*
 * Feeds XML texts to parseListing and checks which names, prefixes and paging fields come out, or
 * which error does. Each body first passes through bodyAsCrLfText, and the kind argument selects
 * bucket names or item keys. TListingPages is tested separately with results made by hand: it
 * takes one page after another and answers whether to go on, and from which marker. The last part
 * uses documents that are malformed, expand enormously or point at outside resources; these must
 * end in an error or a correct listing, with nothing read from a file or the network.
 */
#include "listing/Listing.h"
#include "listing/TextLines.h"
#include "support/ScriptedServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Must stay above the case tables: they build their bodies from it during static initialisation,
// which runs from top to bottom within a file.
const std::string kS3 = "http://s3.amazonaws.com/doc/2006-03-01/";

// The owner's fields sit outside the buckets, so each case also shows that they are not taken for
// names.
std::string bucketList(const std::string& buckets) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult xmlns=\"" + kS3 +
           "\"><Owner><ID>owner-id</ID><DisplayName>owner</DisplayName></Owner><Buckets>" + buckets +
           "</Buckets></ListAllMyBucketsResult>";
}

// The name goes in as raw XML, so callers write their own escapes: "a&amp;b" stands for the bucket
// a&b.
std::string bucket(const std::string& name) {
    return "<Bucket><Name>" + name + "</Name><CreationDate>2024-01-02T03:04:05.000Z</CreationDate></Bucket>";
}

// Carries a Name of its own directly under the root, which must not turn up among the keys, and
// says that the page is the last one.
std::string itemList(const std::string& contents) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"" + kS3 +
           "\"><Name>the-bucket</Name><Prefix></Prefix><Marker></Marker><MaxKeys>1000</MaxKeys>"
           "<IsTruncated>false</IsTruncated>" +
           contents + "</ListBucketResult>";
}

// As with bucket, the key is raw XML; a case can pass references or a CDATA section through it.
std::string item(const std::string& key) {
    return "<Contents><Key>" + key +
           "</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified>"
           "<ETag>&quot;abc&quot;</ETag><Size>3</Size><StorageClass>STANDARD</StorageClass></Contents>";
}

// A body, the kind of listing asked for and the names that must come out, duplicates included and
// in document order.
struct ListingCase {
    const char* name;
    std::string body;
    // What the caller asks for, not what the body is: asking for items in a bucket list succeeds
    // with no names.
    TListingKind kind;
    std::vector<std::string> names;
};

// Lets GoogleTest print a failing case by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const ListingCase& c) {
    return out << c.name;
}

// A name counts if it is a Name directly under a Bucket, or a Key directly under Contents, at
// whatever depth that parent lies. Both must be in the namespace of the document element, or in
// none if that has none; the prefix itself does not matter. The value is the text of all
// descendants without comments, so a<i>b</i><!--c-->d gives "abd", and blanks are kept. Literals
// such as "\x9F" "e" are split because a hex escape would swallow the following e as another
// digit.
const ListingCase kListingCases[] = {
    {"Buckets", bucketList(bucket("alpha") + bucket("beta")), TListingKind::Buckets, {"alpha", "beta"}},
    {"Items", itemList(item("a.txt") + item("dir/b.rtf")), TListingKind::Items, {"a.txt", "dir/b.rtf"}},
    {"EmptyBucketList", bucketList(""), TListingKind::Buckets, {}},
    {"EmptyItemList", itemList(""), TListingKind::Items, {}},
    {"ItemsSelectionOnBucketList", bucketList(bucket("alpha")), TListingKind::Items, {}},
    {"BucketsSelectionOnItemList", itemList(item("a")), TListingKind::Buckets, {}},
    {"DuplicatesKeptInOrder",
     bucketList(bucket("b") + bucket("a") + bucket("b")),
     TListingKind::Buckets,
     {"b", "a", "b"}},
    {"NameNotUnderBucketIgnored",
     "<r xmlns=\"urn:x\"><Name>top</Name><Owner><Name>owner</Name></Owner><Bucket><Name>yes</Name>"
     "<Extra><Name>deeper</Name></Extra></Bucket><Buckets><Name>no</Name></Buckets></r>",
     TListingKind::Buckets,
     {"yes"}},
    {"KeyNotUnderContentsIgnored",
     "<r xmlns=\"urn:x\"><Key>top</Key><Contents><Key>yes</Key><Owner><Key>deeper</Key></Owner></Contents>"
     "<CommonPrefixes><Key>no</Key></CommonPrefixes></r>",
     TListingKind::Items,
     {"yes"}},
    {"BucketAtAnyDepth",
     "<r xmlns=\"urn:x\"><a><b><Bucket><Name>deep</Name></Bucket></b></a><Bucket><Name>top</Name></Bucket></r>",
     TListingKind::Buckets,
     {"deep", "top"}},
    {"OtherNamespaceNotSelected",
     "<r xmlns=\"urn:x\"><Bucket xmlns=\"urn:other\"><Name>other</Name></Bucket><Bucket><Name>own</Name></Bucket></r>",
     TListingKind::Buckets,
     {"own"}},
    {"PrefixedDocumentElement",
     "<s3:r "
     "xmlns:s3=\"urn:x\"><s3:Bucket><s3:Name>p</s3:Name></s3:Bucket><Bucket><Name>unqualified</Name></Bucket></s3:r>",
     TListingKind::Buckets,
     {"p"}},
    {"NoNamespaceBuckets",
     "<ListAllMyBucketsResult><Buckets>" + bucket("plain") + "</Buckets></ListAllMyBucketsResult>",
     TListingKind::Buckets,
     {"plain"}},
    {"NoNamespaceItems",
     "<ListBucketResult><Name>b</Name>" + item("k1") + item("k2") + "</ListBucketResult>",
     TListingKind::Items,
     {"k1", "k2"}},
    {"NoNamespaceRootSkipsNamespacedBuckets",
     "<r><Bucket xmlns=\"urn:x\"><Name>namespaced</Name></Bucket><Bucket><Name>plain</Name></Bucket></r>",
     TListingKind::Buckets,
     {"plain"}},
    {"SpecialCharacters",
     bucketList(bucket("Gr\xC3\xBC\xC3\x9F"
                       "e \xE2\x82\xAC") +
                bucket("a&amp;b") + bucket("&lt;tag&gt;") + bucket("50%") + bucket("a+b") + bucket("  two  blanks  ") +
                bucket("&#233;&#x20AC;")),
     TListingKind::Buckets,
     {"Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC",
      "a&b", "<tag>", "50%", "a+b", "  two  blanks  ", "\xC3\xA9\xE2\x82\xAC"}},
    {"KeysWithSpecialCharacters",
     itemList(item("dir/Gr\xC3\xBC\xC3\x9F"
                   "e.txt") +
              item("x &amp; y &lt; z") + item("100% + more") + item("a<![CDATA[&b]]>c")),
     TListingKind::Items,
     {"dir/Gr\xC3\xBC\xC3\x9F"
      "e.txt",
      "x & y < z", "100% + more", "a&bc"}},
    {"TextContentOfDescendants",
     "<r xmlns=\"urn:x\"><Bucket><Name>a<i>b</i><!--c-->d</Name></Bucket></r>",
     TListingKind::Buckets,
     {"abd"}},
    {"EmptyName", bucketList("<Bucket><Name/></Bucket>"), TListingKind::Buckets, {""}},
    {"Latin1Declared",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r xmlns=\"urn:x\"><Bucket><Name>caf\xE9</Name></Bucket></r>",
     TListingKind::Buckets,
     {"caf\xC3\xA9"}},
};

class ListingTable : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListingTable, SelectsTheNamesInDocumentOrder) {
    const ListingCase& c = GetParam();
    // The conversion comes first here as in the other tests, so the parser sees the text with its
    // line ends already changed.
    const TListingResult result = parseListing(bodyAsCrLfText(c.body), c.kind);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(result.error.empty());
    EXPECT_EQ(result.names, c.names);
    // On success the parsed document is handed over together with the names.
    EXPECT_TRUE(result.doc.isValid());
}

INSTANTIATE_TEST_SUITE_P(Bodies, ListingTable, ::testing::ValuesIn(kListingCases),
                         [](const ::testing::TestParamInfo<ListingCase>& param) {
                             return std::string(param.param.name);
                         });

// A body that must be refused, with a piece of the message expected for it.
struct BadBodyCase {
    const char* name;
    std::string body;
    // Only a part of the message, so that the text around it may differ.
    const char* messagePart;
};

std::ostream& operator<<(std::ostream& out, const BadBodyCase& c) {
    return out << c.name;
}

// Covers the ways a body fails to be a document at all: tags that do not match, nothing in it, no
// root element, and nesting beyond the parser's limit.
const BadBodyCase kBadBodies[] = {
    {"NotWellFormed", "<ListAllMyBucketsResult><Buckets></ListAllMyBucketsResult>", "mismatch"},
    {"HtmlErrorPage", "<html><body><p>Bad gateway<br></body></html>", "mismatch"},
    {"EmptyBody", "", "Document is empty"},
    {"NoDocumentElement", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n", "Start tag expected"},
    {"TooDeep",
     [] {
         // 300 nested elements exceed libxml2's default depth limit of 256, though the document is
         // well formed.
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
    const TListingResult result = parseListing(bodyAsCrLfText(c.body), TListingKind::Buckets);
    EXPECT_FALSE(result.ok);
    // A failure leaves no partial result: names that came before the error are not handed out, and
    // there is no document either.
    EXPECT_TRUE(result.names.empty());
    EXPECT_FALSE(result.doc.isValid());
    EXPECT_NE(result.error.find(c.messagePart), std::string::npos) << result.error;
}

INSTANTIATE_TEST_SUITE_P(Bodies, BadListing, ::testing::ValuesIn(kBadBodies),
                         [](const ::testing::TestParamInfo<BadBodyCase>& param) {
                             return std::string(param.param.name);
                         });

TEST(Listing, ExternalEntityInANameIsNotRead) {
    // Must live until the parse is over, since it holds the file. The file really exists, so an
    // empty expansion below cannot come from a wrong path.
    const TempDir dir;
    const std::string secretUrl = "file://" + dir.write("secret.txt", "SECRET-CONTENT").string();
    const std::string body = "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + secretUrl +
                             "\">]><r xmlns=\"urn:x\"><Bucket><Name>x&e;y</Name></Bucket></r>";
    const TListingResult result = parseListing(bodyAsCrLfText(body), TListingKind::Buckets);
    ASSERT_TRUE(result.ok) << result.error;
    // The reference adds nothing and the text around it is joined: x&e;y becomes "xy". The listing
    // as a whole still succeeds.
    EXPECT_EQ(result.names, std::vector<std::string>{"xy"});
}

TEST(Listing, SystemDoctypeIsNotLoaded) {
    // A document type naming a local file: the listing goes on without it.
    const TListingResult result = parseListing(
        bodyAsCrLfText("<!DOCTYPE r SYSTEM \"file:///etc/passwd\">\n<r xmlns=\"urn:x\">" + bucket("safe") + "</r>"),
        TListingKind::Buckets);
    ASSERT_TRUE(result.ok) << result.error;
    // libxml2 hangs a loaded external document type here, so a null pointer shows that it was not
    // loaded.
    EXPECT_EQ(result.doc.get()->extSubset, nullptr);
    EXPECT_EQ(result.names, std::vector<std::string>{"safe"});
}

// An item page with the given listing fields after Name (IsTruncated, NextMarker, ...).
std::string itemPage(const std::string& fields, const std::string& contents, const std::string& ns = kS3) {
    // An empty ns leaves the attribute out altogether, which puts the elements in no namespace.
    return "<ListBucketResult" + (ns.empty() ? std::string() : " xmlns=\"" + ns + "\"") + "><Name>b</Name>" + fields +
           contents + "</ListBucketResult>";
}

// A page of items and the two fields that steer the paging.
struct PageFieldsCase {
    const char* name;
    std::string body;
    bool truncated;
    // Empty when the page names no marker; finding one in the last key is left to TListingPages.
    std::string nextMarker;
};

std::ostream& operator<<(std::ostream& out, const PageFieldsCase& c) {
    return out << c.name;
}

// Blanks around IsTruncated and the case of its letters do not matter, so "\n True \n" counts as
// true, and a page without the field is the last one. NextMarker has its references resolved and
// its inner blanks kept.
const PageFieldsCase kPageFields[] = {
    {"LastPage", itemList(item("a")), false, ""},
    {"Truncated", itemPage("<IsTruncated>true</IsTruncated>", item("a")), true, ""},
    {"TruncatedPaddedAndCapitalised", itemPage("<IsTruncated>\n True \n</IsTruncated>", item("a")), true, ""},
    {"NoIsTruncatedIsTheLastPage", itemPage("", item("a")), false, ""},
    {"WithNextMarker", itemPage("<IsTruncated>true</IsTruncated><NextMarker>a b&amp;c</NextMarker>", item("a")), true,
     "a b&c"},
    {"NoNamespace", itemPage("<IsTruncated>true</IsTruncated><NextMarker>n</NextMarker>", item("a"), ""), true, "n"},
    // Only the listing's own fields count, not elements of that name deeper down.
    {"NestedFieldsIgnored",
     itemPage("", "<Contents><Key>k</Key><IsTruncated>true</IsTruncated><NextMarker>x</NextMarker></Contents>"), false,
     ""},
};

class PageFields : public ::testing::TestWithParam<PageFieldsCase> {};

TEST_P(PageFields, AreReadFromTheDocumentElement) {
    // Parsed as items, since these fields belong to item pages.
    const TListingResult page = parseListing(bodyAsCrLfText(GetParam().body), TListingKind::Items);
    ASSERT_TRUE(page.ok) << page.error;
    EXPECT_EQ(page.truncated, GetParam().truncated);
    EXPECT_EQ(page.nextMarker, GetParam().nextMarker);
}

INSTANTIATE_TEST_SUITE_P(Bodies, PageFields, ::testing::ValuesIn(kPageFields),
                         [](const ::testing::TestParamInfo<PageFieldsCase>& param) {
                             return std::string(param.param.name);
                         });

// Builds a page as parseListing would return it, but without a parse, so the paging tests depend
// on TListingPages alone. The prefixes stay empty; a test that needs some sets them afterwards.
TListingResult pageOf(bool truncated, std::vector<std::string> keys, std::string nextMarker = {}) {
    TListingResult page;
    page.ok = true;
    page.truncated = truncated;
    page.names = std::move(keys);
    page.nextMarker = std::move(nextMarker);
    return page;
}

// The first page names no marker, so its last key "b c" is used. The second names "e-and-more",
// which wins over its last key "e". The last page clears the marker, so an empty one goes with
// Done. The count adds up over the pages: 2 + 2 + 1 = 5.
TEST(ListingPages, GoOnFromTheLastKeyOrTheNextMarkerUntilTheLastPage) {
    TListingPages pages;
    EXPECT_EQ(pages.afterPage(pageOf(true, {"a", "b c"})), TListingPages::TStep::Next);
    EXPECT_EQ(pages.nextMarker(), "b c");
    EXPECT_EQ(pages.afterPage(pageOf(true, {"d", "e"}, "e-and-more")), TListingPages::TStep::Next);
    EXPECT_EQ(pages.nextMarker(), "e-and-more");
    EXPECT_EQ(pages.afterPage(pageOf(false, {"f"})), TListingPages::TStep::Done);
    EXPECT_EQ(pages.nextMarker(), "");
    EXPECT_EQ(pages.itemCount(), 5u);
    EXPECT_EQ(pages.error(), "");
}

// More items are promised but there is no key, prefix or marker to continue from. Asking again
// with the old marker would bring the same page, so this ends in Stuck with a message, and the
// count keeps the one item seen so far.
TEST(ListingPages, ATruncatedPageWithoutKeyStops) {
    TListingPages pages;
    EXPECT_EQ(pages.afterPage(pageOf(true, {"a"})), TListingPages::TStep::Next);
    EXPECT_EQ(pages.afterPage(pageOf(true, {})), TListingPages::TStep::Stuck);
    EXPECT_EQ(pages.error(), "The server said more items follow, but its page held no key to go on from.");
    EXPECT_EQ(pages.itemCount(), 1u);
}

TEST(ListingPages, AMarkerAskedForBeforeStops) {
    TListingPages repeated;
    EXPECT_EQ(repeated.afterPage(pageOf(true, {"a", "b"})), TListingPages::TStep::Next);
    // The last key "b" equals the marker this page was itself asked for with, so the next request
    // would repeat it.
    EXPECT_EQ(repeated.afterPage(pageOf(true, {"b"})), TListingPages::TStep::Stuck);
    EXPECT_EQ(repeated.error(), "The server sent a page that leads to the marker \"b\" again; going on would list "
                                "the same items over and over.");

    // Round in a longer circle: caught all the same.
    TListingPages circle;
    EXPECT_EQ(circle.afterPage(pageOf(true, {"a"})), TListingPages::TStep::Next);
    EXPECT_EQ(circle.afterPage(pageOf(true, {"b"})), TListingPages::TStep::Next);
    // The markers go a, b, a. Comparing with the previous marker alone would miss the return to
    // "a", so earlier ones must be remembered as well.
    EXPECT_EQ(circle.afterPage(pageOf(true, {"c"}, "a")), TListingPages::TStep::Stuck);
}

// Keys and prefixes come out as two separate lists, each in document order; how they were mixed on
// the page is not kept.
struct PrefixesCase {
    const char* name;
    std::string body;
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;
};

// A prefix counts only as a Prefix inside CommonPrefixes. References in it are resolved as they
// are in keys, so "p/d &amp; e/" gives "p/d & e/".
const PrefixesCase kPrefixes[] = {
    {"KeysAndPrefixes",
     itemPage("<Prefix>p/</Prefix><Delimiter>/</Delimiter>",
              item("p/a") + "<CommonPrefixes><Prefix>p/b/</Prefix></CommonPrefixes>" + item("p/c") +
                  "<CommonPrefixes><Prefix>p/d &amp; e/</Prefix></CommonPrefixes>"),
     {"p/a", "p/c"},
     {"p/b/", "p/d & e/"}},
    {"NoNamespace", itemPage("", "<CommonPrefixes><Prefix>x/</Prefix></CommonPrefixes>", ""), {}, {"x/"}},
    // The listing's own Prefix (what was asked for) is no sub-prefix.
    {"OwnPrefixIsNotOne", itemPage("<Prefix>only/</Prefix>", item("only/k")), {"only/k"}, {}},
    {"PrefixOutsideCommonPrefixes", itemPage("", "<Contents><Key>k</Key><Prefix>no/</Prefix></Contents>"), {"k"}, {}},
};

class Prefixes : public ::testing::TestWithParam<PrefixesCase> {};

TEST_P(Prefixes, AreTheOnesBelowCommonPrefixes) {
    const TListingResult page = parseListing(bodyAsCrLfText(GetParam().body), TListingKind::Items);
    ASSERT_TRUE(page.ok) << page.error;
    EXPECT_EQ(page.names, GetParam().keys);
    EXPECT_EQ(page.prefixes, GetParam().prefixes);
}

INSTANTIATE_TEST_SUITE_P(Bodies, Prefixes, ::testing::ValuesIn(kPrefixes),
                         [](const ::testing::TestParamInfo<PrefixesCase>& param) {
                             return std::string(param.param.name);
                         });

// CommonPrefixes stands in the body on purpose, to show that a bucket listing passes over it even
// when it is there.
TEST(Prefixes, BucketListsHaveNone) {
    const TListingResult page = parseListing(
        bodyAsCrLfText("<R xmlns=\"" + std::string(kS3) +
                       "\"><CommonPrefixes><Prefix>x/</Prefix></CommonPrefixes><Bucket><Name>b</Name></Bucket></R>"),
        TListingKind::Buckets);
    ASSERT_TRUE(page.ok) << page.error;
    EXPECT_EQ(page.names, std::vector<std::string>{"b"});
    EXPECT_TRUE(page.prefixes.empty());
}

// One truncated page with both lists and the marker it must lead to.
struct DelimitedMarkerCase {
    const char* name;
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;
    // When set, it wins over both lists, even where a prefix such as "f/" sorts after it.
    std::string nextMarker;
    // Otherwise the greater of the last key and the last prefix, compared by bytes. "zz" beats
    // "z/" because z (0x7A) is greater than the slash (0x2F). Taking the smaller one would list
    // part of the page again.
    std::string expected;
};

// A page of a listing with a delimiter holds keys and prefixes side by side, in
// byte order merged; the page ends on whichever came last.
const DelimitedMarkerCase kDelimitedMarkers[] = {
    {"EndsOnAPrefix", {"a", "c"}, {"b/", "d/"}, "", "d/"}, {"EndsOnAKey", {"a", "e"}, {"b/", "d/"}, "", "e"},
    {"PrefixesOnly", {}, {"b/", "d/"}, "", "d/"},          {"NextMarkerWins", {"a", "e"}, {"f/"}, "e", "e"},
    {"ByteOrderNotLength", {"zz"}, {"z/"}, "", "zz"},
};

TEST(ListingPages, WithADelimiterGoOnFromNextMarkerElseTheGreaterOfLastKeyAndLastPrefix) {
    for (const DelimitedMarkerCase& c : kDelimitedMarkers) {
        // A new object for each case, since markers seen in an earlier case would count as
        // repeats.
        TListingPages pages;
        TListingResult page = pageOf(true, c.keys, c.nextMarker);
        // pageOf fills only the keys, so the prefixes are added here.
        page.prefixes = c.prefixes;
        EXPECT_EQ(pages.afterPage(page), TListingPages::TStep::Next) << c.name;
        EXPECT_EQ(pages.nextMarker(), c.expected) << c.name;
        // Prefixes count as items too: "EndsOnAPrefix" gives 2 + 2 = 4.
        EXPECT_EQ(pages.itemCount(), c.keys.size() + c.prefixes.size()) << c.name;
    }
    // Nothing at all to go on from: stuck, as without a delimiter.
    TListingPages empty;
    EXPECT_EQ(empty.afterPage(pageOf(true, {})), TListingPages::TStep::Stuck);
}

// Hostile documents: each ends in seconds with a clear error or a correct
// listing, and reads nothing from outside the text.

// "lol" entities nested levels deep, ten uses per level: 10^levels copies.
std::string laughs(int levels, const std::string& use) {
    // The innermost entity is 3 bytes, so nine levels stand for 10^9 copies or 3 GB of text, from
    // a document of well under a kilobyte of entities per level. The use argument is put into the
    // name as it is, so a case can mix levels.
    std::string body = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY lol0 \"lol\">\n";
    for (int level = 1; level <= levels; ++level) {
        body += "<!ENTITY lol" + std::to_string(level) + " \"";
        // Each level refers ten times to the one below, which is already declared by then.
        for (int i = 0; i < 10; ++i)
            body += "&lol" + std::to_string(level - 1) + ";";
        body += "\">\n";
    }
    return body + "]>\n<r xmlns=\"urn:x\"><Bucket><Name>" + use + "</Name></Bucket></r>";
}

// One long entity used many times: few bytes of answer, gigabytes of text.
std::string quadraticBlowup() {
    // 100,000 bytes used 1,000 times in each of 20 names make 2 GB, while the document itself
    // stays near 200 KB. There is no nesting of entities here, so a limit on nesting alone would
    // not stop it.
    std::string body = "<!DOCTYPE r [<!ENTITY big \"" + std::string(100'000, 'a') + "\">]>\n<r xmlns=\"urn:x\">";
    for (int bucket = 0; bucket < 20; ++bucket) {
        body += "<Bucket><Name>";
        for (int i = 0; i < 1'000; ++i)
            body += "&big;";
        body += "</Name></Bucket>";
    }
    return body + "</r>";
}

// A name nested in a name as deep as the parser allows, each level holding
// much text: every level's name repeats all the text below it.
std::string namesInsideNames() {
    // The 120 pairs plus the root make 241 levels, just under the parser's limit of 256, so the
    // depth check does not end it. The document is 24 MB, but the outermost name holds all 120
    // pieces, the next 119 and so on: 7,260 pieces of 200,000 bytes, about 1.45 GB in all.
    std::string body = "<r xmlns=\"urn:x\">";
    for (int level = 0; level < 120; ++level)
        body += "<Bucket><Name>" + std::string(200'000, 'n');
    for (int level = 0; level < 120; ++level)
        body += "</Name></Bucket>";
    return body + "</r>";
}

// Nested far beyond the depth limit, this must end in an error and not in an exhausted stack.
std::string nestedElements(int depth) {
    std::string body = "<r xmlns=\"urn:x\">";
    for (int i = 0; i < depth; ++i)
        body += "<Bucket>";
    for (int i = 0; i < depth; ++i)
        body += "</Bucket>";
    return body + "</r>";
}

// A document made to strain the parser, with either the error or the listing it must lead to.
struct HostileCase {
    const char* name;
    std::string body;
    // Decides which branch of the test runs; names is compared only when this is empty.
    const char* errorPart; // empty: a listing is expected
    std::vector<std::string> names;
};

std::ostream& operator<<(std::ostream& out, const HostileCase& c) {
    return out << c.name;
}

// The entity cases differ in what stops them: the parser's own check ends the nested one, a limit
// on the size of the names ends the other two. The UTF-8 cases declare no encoding, so UTF-8
// applies: a lone Latin-1 byte, a three-byte character cut after two bytes, and a slash in an
// overlong form are all refused. Ordinary use of entities must keep working: "[&lol1;]&lol0;"
// becomes ten copies in brackets and one after them.
const HostileCase kHostileCases[] = {
    {"BillionLaughs", laughs(9, "&lol9;"), "entity reference loop", {}},
    {"QuadraticBlowup", quadraticBlowup(), "would take more than", {}},
    {"NamesInsideNames", namesInsideNames(), "would take more than", {}},
    {"HundredThousandLevels", nestedElements(100'000), "Excessive depth", {}},
    {"InvalidUtf8", "<r xmlns=\"urn:x\"><Bucket><Name>caf\xE9</Name></Bucket></r>", "UTF-8", {}},
    {"TruncatedUtf8", "<r xmlns=\"urn:x\"><Bucket><Name>\xE2\x82</Name></Bucket></r>", "UTF-8", {}},
    {"OverlongUtf8", "<r xmlns=\"urn:x\"><Bucket><Name>\xC0\xAF</Name></Bucket></r>", "UTF-8", {}},
    // A few levels of internal entities are ordinary XML and expand as any DOM's text does.
    {"SmallInternalEntities", laughs(1, "[&lol1;]&lol0;"), "", {"[lollollollollollollollollollol]lol"}},
    {"PredefinedAndCharacterReferences",
     "<r xmlns=\"urn:x\"><Bucket><Name>&lt;&amp;&gt;&apos;&quot;&#65;&#x42;</Name></Bucket></r>",
     "",
     {"<&>'\"AB"}},
};

class HostileListing : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileListing, EndsWithAClearErrorOrACorrectListing) {
    const HostileCase& c = GetParam();
    const TListingResult result = parseListing(bodyAsCrLfText(c.body), TListingKind::Buckets);
    // An error part left empty means the case must succeed, so the names are checked; otherwise a
    // failure must come with no names.
    if (std::string(c.errorPart).empty()) {
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.names, c.names);
    } else {
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.names.empty());
        EXPECT_NE(result.error.find(c.errorPart), std::string::npos) << result.error;
    }
}

INSTANTIATE_TEST_SUITE_P(Bodies, HostileListing, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& param) {
                             return std::string(param.param.name);
                         });

// The counterpart to the limits above: a long but flat document is legitimate and must not run
// into them. Comparing the whole list shows that nothing was dropped or moved.
TEST(Listing, HundredThousandSiblingsAreAllListedInOrder) {
    std::string body = "<r xmlns=\"urn:x\">";
    std::vector<std::string> expected;
    for (int i = 0; i < 100'000; ++i) {
        expected.push_back("bucket-" + std::to_string(i));
        body += bucket(expected.back());
    }
    body += "</r>";
    const TListingResult result = parseListing(bodyAsCrLfText(body), TListingKind::Buckets);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.names, expected);
}

TEST(Listing, ParameterEntityToALocalFileIsNotRead) {
    const TempDir dir;
    // The file does not hold the text itself but a declaration of the entity that the name below
    // uses, so "LEAKED" can only appear if the file was read in as part of the document type.
    const std::string dtd = "<!ENTITY leak \"LEAKED\">";
    const std::string dtdUrl = "file://" + dir.write("outside.dtd", dtd).string();
    // The reference %outside; inside the document type is what would pull the file's declarations
    // in.
    const std::string body = "<!DOCTYPE r [<!ENTITY % outside SYSTEM \"" + dtdUrl +
                             "\"> %outside;]><r xmlns=\"urn:x\"><Bucket><Name>a&leak;b</Name></Bucket></r>";
    const TListingResult result = parseListing(bodyAsCrLfText(body), TListingKind::Buckets);
    // Either the undeclared entity is refused or it stays empty: never the file's text.
    if (result.ok) {
        EXPECT_EQ(result.names, std::vector<std::string>{"ab"});
    } else {
        // An error message could quote the file as well, so it is checked in the same way.
        EXPECT_EQ(result.error.find("LEAKED"), std::string::npos) << result.error;
    }
}

// Every way a document can name an outside resource, pointed at a loopback
// server: the parser must never connect.
TEST(Listing, NothingIsFetchedOverTheNetwork) {
    // The server would answer each request with a usable declaration, so a fetch could show in the
    // names as well as in the connection count.
    auto server = ScriptedServer::fixedResponse("HTTP/1.0 200 OK\r\n\r\n<!ENTITY leak \"LEAKED\">");
    const std::string base = server->url("http", "");
    // In turn: a document type by SYSTEM and by PUBLIC, an external entity in a name, a parameter
    // entity, an XInclude element and a schema location. Each document also holds one ordinary
    // bucket.
    const std::vector<std::string> bodies = {
        "<!DOCTYPE r SYSTEM \"" + base + "/doc.dtd\"><r xmlns=\"urn:x\">" + bucket("a") + "</r>",
        "<!DOCTYPE r PUBLIC \"-//X//Y//EN\" \"" + base + "/pub.dtd\"><r xmlns=\"urn:x\">" + bucket("a") + "</r>",
        "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + base + "/e.txt\">]><r xmlns=\"urn:x\">" + bucket("x&e;") + "</r>",
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + base + "/p.dtd\"> %p;]><r xmlns=\"urn:x\">" + bucket("a") + "</r>",
        "<r xmlns=\"urn:x\" xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"" + base + "/inc.xml\"/>" +
            bucket("a") + "</r>",
        "<r xmlns=\"urn:x\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"urn:x " +
            base + "/s.xsd\">" + bucket("a") + "</r>",
    };
    for (const std::string& body : bodies) {
        const TListingResult result = parseListing(bodyAsCrLfText(body), TListingKind::Buckets);
        // Refusing a document is as acceptable as listing it. If it is listed, its one bucket must
        // be there, without text from the server.
        if (result.ok) {
            ASSERT_EQ(result.names.size(), 1u) << body;
            EXPECT_EQ(result.names[0].find("LEAKED"), std::string::npos) << body;
        }
    }
    // The deciding check, made once all the documents are parsed: not one connection reached the
    // server, whatever the results were.
    EXPECT_EQ(server->acceptedCount(), 0u);
}

// The same response with every line end as LF, as CR and as CR LF.

} // namespace
