/*
 * Parses XML texts through TXmlDocument and checks the libxml2 tree, the error text and the
 * ownership of the document pointer. Well-formed input must give a root and an empty error; the
 * table of bad texts must give no document, a message starting with a line number, and silence on
 * stderr. Further tests fix the limits around the parser: nesting depth, encodings, external DTDs
 * and entities that must stay unread, and errors that don't mix between threads.
 */
#include "listing/XmlDocument.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Opens all the elements first and then closes them, so the deepest one sits at level depth: 2
// gives "<e><e></e></e>". Zero gives an empty text, which is not a document.
std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<e>";
    for (int i = 0; i < depth; ++i)
        text += "</e>";
    return text;
}

TEST(TXmlDocument, ParsesAWellFormedText) {
    const TXmlDocument doc = TXmlDocument::parse("<?xml version=\"1.0\"?>\r\n<root><child/></root>\r\n");
    ASSERT_TRUE(doc.isValid()) << doc.error();
    EXPECT_TRUE(doc.error().empty());
    // Fatal on failure, because the next lines dereference the root.
    ASSERT_NE(doc.root(), nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(doc.root()->name), "root");
    EXPECT_EQ(doc.root()->doc, doc.get());
}

TEST(TXmlDocument, DefaultIsEmpty) {
    const TXmlDocument doc;
    EXPECT_FALSE(doc.isValid());
    EXPECT_EQ(doc.get(), nullptr);
    EXPECT_EQ(doc.root(), nullptr);
}

TEST(TXmlDocument, MovesItsOwnership) {
    TXmlDocument first = TXmlDocument::parse("<a/>");
    // Kept for comparing addresses; the test must not free it, since ownership moves from first to
    // second.
    const xmlDocPtr raw = first.get();
    TXmlDocument second = std::move(first);
    EXPECT_EQ(second.get(), raw);
    EXPECT_EQ(first.get(), nullptr); // NOLINT(bugprone-use-after-move): the move is what is checked
}

struct BadCase {
    const char* name;
    std::string text;
    // A fragment is enough, because the full message also carries the line number and names from
    // the text.
    const char* messagePart; // part of the parser's message
};

std::ostream& operator<<(std::ostream& out, const BadCase& c) {
    return out << c.name;
}

const BadCase kBadCases[] = {
    {"TagMismatch", "<a><b></a>", "Opening and ending tag mismatch"},
    {"Empty", "", "Document is empty"},
    {"OnlyBlankLines", "\r\n\r\n", "Start tag expected"},
    {"DeclarationOnly", "<?xml version=\"1.0\"?>\r\n", "Start tag expected"},
    {"CommentOnly", "<!-- nothing else -->\r\n", "Start tag expected"},
    {"PlainText", "Internal Server Error\r\n", "Start tag expected"},
    {"TwoRoots", "<a/><b/>", "Extra content at the end of the document"},
    {"Truncated", "<ListAllMyBucketsResult><Buckets><Bucket><Na", "Couldn't find end of Start Tag"},
    {"TooDeep", nested(300), "Excessive depth in document"},
    // Bytes the declared encoding can't decode: the decoder's own complaints stay quiet too.
    {"UndecodableInItsEncoding", "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><a>\x1b$B\xff\xff</a>",
     "Premature end of data"},
    {"UndecodableAfterASwitch", std::string("\0\0\0<\0\0\0?\0\0\0x\xff\xff\xff\xff", 16), "encoder error"},
};

class BadXml : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadXml, GivesTheParserMessageAndNoDocument) {
    const BadCase& c = GetParam();
    ::testing::internal::CaptureStderr();
    // Parsed between starting and ending the capture, so whatever the parser prints itself lands
    // in printed.
    const TXmlDocument doc = TXmlDocument::parse(c.text);
    const std::string printed = ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE(doc.isValid());
    EXPECT_EQ(doc.get(), nullptr);
    EXPECT_EQ(doc.root(), nullptr);
    EXPECT_NE(doc.error().find(c.messagePart), std::string::npos) << doc.error();
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test.
    EXPECT_EQ(doc.error().rfind("line ", 0), 0u) << doc.error();
    // libxml2 ends its messages with a newline, which must be trimmed from the stored text.
    EXPECT_NE(doc.error().back(), '\n');
    EXPECT_EQ(printed, "") << "parser messages must not reach stderr";
}

// The name becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Texts, BadXml, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<BadCase>& param) { return std::string(param.param.name); });

TEST(TXmlDocument, DepthUpToTheDefaultLimitParses) {
    // libxml2's default nesting limit is 256 levels; above it the text is refused
    // (see BadXml.TooDeep), which keeps the tree's recursion bounded.
    const TXmlDocument doc = TXmlDocument::parse(nested(256));
    EXPECT_TRUE(doc.isValid()) << doc.error();
    EXPECT_FALSE(TXmlDocument::parse(nested(258)).isValid());
}

TEST(TXmlDocument, NamespaceErrorsAreNotFatal) {
    ::testing::internal::CaptureStderr();
    // The prefix x is bound to no namespace. That breaks the namespace rules but not
    // well-formedness, so a tree is still expected.
    const TXmlDocument doc = TXmlDocument::parse("<a><x:b/></a>");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(doc.isValid()) << doc.error();
}

TEST(TXmlDocument, HonoursTheEncodingDeclaration) {
    const TXmlDocument doc = TXmlDocument::parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>");
    ASSERT_TRUE(doc.isValid()) << doc.error();
    ASSERT_NE(doc.root()->children, nullptr);
    // The tree holds UTF-8 whatever the input encoding was: the Latin-1 byte E9 becomes the two
    // bytes C3 A9.
    EXPECT_STREQ(reinterpret_cast<const char*>(doc.root()->children->content), "\xC3\xA9");
}

TEST(TXmlDocument, InvalidUtf8IsAnError) {
    // Without a declaration the text counts as UTF-8. There E9 opens a three-byte sequence, and
    // the "t" after it can't continue one.
    const TXmlDocument doc = TXmlDocument::parse("<a>\xE9t\xE9</a>");
    EXPECT_FALSE(doc.isValid());
    EXPECT_NE(doc.error().find("UTF-8"), std::string::npos) << doc.error();
}

TEST(TXmlDocument, ExternalDtdIsNeverLoaded) {
    const TempDir dir;
    // The DTD really exists on disk, so an unloaded subset can't be explained by a file that isn't
    // there.
    const std::string dtdUrl =
        "file://" +
        dir.write("outside.dtd", "<!ENTITY leak \"LEAKED\">\n<!ATTLIST a added CDATA \"from-dtd\">\n").string();
    const std::string text = "<!DOCTYPE a SYSTEM \"" + dtdUrl + "\"><a>&leak;</a>";
    const TXmlDocument doc = TXmlDocument::parse(text);
    ASSERT_TRUE(doc.isValid()) << doc.error();
    EXPECT_EQ(doc.get()->extSubset, nullptr);
    // Loading the DTD would have given the root this attribute by default, even though the text
    // doesn't write it.
    EXPECT_EQ(xmlHasProp(doc.root(), reinterpret_cast<const xmlChar*>("added")), nullptr);
    xmlChar* content = xmlNodeGetContent(doc.root());
    ASSERT_NE(content, nullptr);
    // The entity's declaration sits in the unread DTD, so the reference stays without content. The
    // text still parses, because with an external subset an undeclared entity is not a
    // well-formedness error.
    EXPECT_STREQ(reinterpret_cast<const char*>(content), "");
    // xmlNodeGetContent returns a copy that the caller must release with xmlFree.
    xmlFree(content);
}

TEST(TXmlDocument, ExternalEntityIsNeverExpanded) {
    const TempDir dir;
    const std::string secretUrl = "file://" + dir.write("secret.txt", "SECRET-CONTENT").string();
    const std::string text = "<!DOCTYPE a [<!ENTITY e SYSTEM \"" + secretUrl + "\">]><a>before&e;after</a>";
    const TXmlDocument doc = TXmlDocument::parse(text);
    ASSERT_TRUE(doc.isValid()) << doc.error();
    xmlChar* content = xmlNodeGetContent(doc.root());
    ASSERT_NE(content, nullptr);
    // The entity is declared inside the document, so the parser knows it, but the file's content
    // must not appear between the two words.
    EXPECT_STREQ(reinterpret_cast<const char*>(content), "beforeafter");
    xmlFree(content);
}

TEST(TXmlDocument, ParsesOnSeveralThreadsWithTheirOwnMessages) {
    // Below ten, the tags end in a single digit and none is the start of another. With more
    // threads "tag1" would also be found in a message about "tag12".
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it while threads run; the
        // counter can be a reference because the threads are joined before it goes out of scope.
        threads.emplace_back([t, &mismatches] {
            const std::string tag = "tag" + std::to_string(t);
            const std::string text = "<" + tag + "></wrong>";
            for (int round = 0; round < kRounds; ++round) {
                // The mismatch message names the opening tag, so a message from another thread
                // would lack this thread's tag and be counted.
                const TXmlDocument doc = TXmlDocument::parse(text);
                if (doc.isValid() || doc.error().find(tag) == std::string::npos)
                    ++mismatches;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
