/*
 * Clicks the listing commands in a window connected to a scripted local server, then checks the
 * name list, the XML tree, the memo, the status label and the requests that were sent. Simple
 * tests hand the server ready responses in order; the paging tests compute each page from the
 * marker in the request, as S3 would. The server has to exist before the window, which is built on
 * its port. Listing the items of a bucket that ends well is followed by one more request, the
 * check for unfinished uploads, and the expected request counts include it.
 */
#include "TestFiles.h"
#include "TreeText.h"
#include "WindowHarness.h"
#include "listing/TextLines.h"
#include "listing/XmlDocument.h"
#include "support/FolderBucket.h"
#include "support/RawRequest.h"
#include "support/ScriptedServer.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "ui/Dialogs.h"
#include "ui/XmlTree.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <malloc.h>

namespace {

const char* const kNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// Names are inserted as they are, so a caller passes text that is already escaped for XML. lineEnd
// is also written between the elements, which puts whitespace between the tags that must not show
// up as names or tree items.
std::string bucketList(const std::vector<std::string>& names, const std::string& lineEnd = "\n") {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + lineEnd + "<ListAllMyBucketsResult xmlns=\"" +
                       kNamespace + "\">" + lineEnd + "<Owner><ID>1</ID></Owner>" + lineEnd + "<Buckets>" + lineEnd;
    for (const std::string& name : names)
        body += "<Bucket><Name>" + name + "</Name><CreationDate>2024-01-01T00:00:00Z</CreationDate></Bucket>" + lineEnd;
    return body + "</Buckets>" + lineEnd + "</ListAllMyBucketsResult>";
}

// Keys are inserted unescaped, as in bucketList. An empty ns leaves the xmlns attribute out
// altogether.
std::string itemList(const std::vector<std::string>& keys, const std::string& ns = kNamespace) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult" +
                       (ns.empty() ? std::string() : " xmlns=\"" + ns + "\"") + "><Name>b</Name>\n";
    for (const std::string& key : keys)
        body += "<Contents><Key>" + key + "</Key><Size>1</Size></Contents>\n";
    return body + "</ListBucketResult>";
}

// The memo expected by the failure tests ends with advice for this code, so a change here needs
// another text there.
const std::string kErrorBody = "<Error><Code>NoSuchBucket</Code></Error>";

// Holds one server and one window per test, with short readers for the controls. server is
// declared before harness, so on destruction the window goes first, while the server it talks to
// still exists.
class ListingTest : public ::testing::Test {
protected:
    // The tests count on the last response being served again when the list runs out:
    // RepeatedMarker passes one page and receives it twice, and a test that passes a single item
    // listing still has its uploads check answered.
    void start(std::vector<std::string> responses) {
        server = scriptedServer(std::move(responses));
        harness = WindowHarness::shownOn(server->port());
        // A box recorded at this point comes from the start of the window, not from a command
        // under test.
        ASSERT_TRUE(TMessageBox::shown().empty());
    }
    // Reads the rows from the model, so entries scrolled out of sight are included.
    QStringList listed() const {
        QStringList names;
        auto* list = harness->control<QListView>("lstItems");
        for (int i = 0; i < list->model()->rowCount(); ++i)
            names.append(list->model()->index(i, 0).data().toString());
        return names;
    }
    QString text(const char* label) const { return harness->control<QLabel>(label)->text(); }
    QString memo() const { return harness->control<QPlainTextEdit>("Memo1")->toPlainText(); }
    QString page() const { return harness->control<QTabWidget>("PageControl1")->currentWidget()->objectName(); }
    QTreeWidget* tree() const { return harness->control<QTreeWidget>("TreeView1"); }
    // An empty tree gives an empty string, so a comparison with a root name fails without touching
    // an item that is not there.
    QString treeRoot() const { return tree()->topLevelItemCount() ? tree()->topLevelItem(0)->text(0) : QString(); }
    void setTicked(const char* box, bool ticked) { harness->control<QCheckBox>(box)->setChecked(ticked); }
    // A scroll area gets its mouse events on the viewport, so the click goes there, at the centre
    // of the row. The row has to be in the visible part, since the rectangle of a row scrolled
    // away lies outside the viewport.
    void clickEntry(int row) {
        auto* list = harness->control<QListView>("lstItems");
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualRect(list->model()->index(row, 0)).center());
    }

    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<WindowHarness> harness;
};

TEST_F(ListingTest, ListBucketsShowsNamesWithoutThePrefixAndTheBody) {
    // The third name shows that the prefix comes off repeatedly: demokey-demokey-twice ends as
    // twice, not as demokey-twice. The second has no prefix and stays as it is.
    const std::string body = bucketList({"demokey-alpha", "other", "demokey-demokey-twice"});
    start({httpResponse(200, "OK", body)});
    // Old text and another page are set first, so the checks below prove that the listing cleared
    // the label and switched to XMLTab.
    harness->control<QLabel>("lbMessage")->setText(QStringLiteral("stale"));
    harness->control<QTabWidget>("PageControl1")->setCurrentIndex(0);
    harness->click("btnListBuckets");
    EXPECT_EQ(requestTargets(*server), std::vector<std::string>{"GET /"});
    EXPECT_EQ(listed(), QStringList({"alpha", "other", "twice"}));
    EXPECT_EQ(text("lbItemName"), QStringLiteral("Buckets"));
    EXPECT_EQ(text("lbMessage"), QString());
    EXPECT_EQ(memo(), QString::fromStdString(body));
    EXPECT_EQ(page(), QStringLiteral("XMLTab"));
    ASSERT_EQ(tree()->topLevelItemCount(), 1);
    EXPECT_EQ(treeRoot(), QStringLiteral("ListAllMyBucketsResult"));
    EXPECT_EQ(tree()->topLevelItem(0)->childCount(), 2); // Owner, Buckets
    EXPECT_FALSE(tree()->topLevelItem(0)->isExpanded());
}

TEST_F(ListingTest, ListBucketsWithThePrefixOffShowsNamesAsSent) {
    start({httpResponse(200, "OK", bucketList({"demokey-alpha", "other"}))});
    // The box is the one difference from the test above, so demokey-alpha keeps its prefix.
    setTicked("chkUsePrefix", false);
    harness->click("btnListBuckets");
    EXPECT_EQ(listed(), QStringList({"demokey-alpha", "other"}));
}

// Listing items differs from listing buckets in two ways: keys keep a leading demokey-, and Memo1
// is not overwritten with the body. The repeated key has to give two rows, so nothing removes
// duplicates.
TEST_F(ListingTest, ListBucketItemsShowsKeysUnchangedAndLeavesMemo) {
    start({httpResponse(200, "OK", itemList({"demokey-a.txt", "b/c.txt", "b/c.txt"}))});
    harness->control<QPlainTextEdit>("Memo1")->setPlainText(QStringLiteral("before"));
    harness->click("btnListBucket");
    // The listing, then the check of the bucket's unfinished uploads.
    EXPECT_EQ(requestTargets(*server),
              (std::vector<std::string>{"GET /demokey-TestBucket", "GET /demokey-TestBucket?uploads"}));
    EXPECT_EQ(listed(), QStringList({"demokey-a.txt", "b/c.txt", "b/c.txt"}));
    EXPECT_EQ(text("lbItemName"), QStringLiteral("Bucket items"));
    EXPECT_EQ(text("lbMessage"), QString());
    EXPECT_EQ(memo(), QStringLiteral("before"));
    EXPECT_EQ(page(), QStringLiteral("XMLTab"));
    EXPECT_EQ(treeRoot(), QStringLiteral("ListBucketResult"));
}

// One row per listing button, used by two suites. expectedMessage applies to a refused request
// only, where the two buttons differ; for a body that is not XML both end with Error and the field
// is not read.
struct FailureCase {
    const char* title;
    const char* button;
    const char* expectedMessage;
};

const FailureCase kFailureCases[] = {
    {"ListBuckets", "btnListBuckets", "Error"},
    {"ListBucketItems", "btnListBucket", ""},
};

// Adds only a suite name, to which the rows are bound below; the helpers come from ListingTest and
// GetParam() from the interface.
class ListingFailureTest : public ListingTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ListingFailureTest, FailureEmptiesTheListAndKeepsTreeAndCaption) {
    // The first response fills the list, the tree and the caption, so the failure has something to
    // clear or keep. Only the list is emptied; the tree and lbItemName go on showing the earlier
    // listing, even when the button for bucket items fails.
    start({httpResponse(200, "OK", bucketList({"demokey-alpha"})), httpResponse(404, "Not Found", kErrorBody)});
    harness->click("btnListBuckets");
    ASSERT_EQ(listed(), QStringList({"alpha"}));
    harness->click(GetParam().button);
    EXPECT_EQ(listed(), QStringList());
    EXPECT_EQ(text("lbItemName"), QStringLiteral("Buckets"));
    EXPECT_EQ(treeRoot(), QStringLiteral("ListAllMyBucketsResult"));
    EXPECT_EQ(text("lbMessage"), QString::fromLatin1(GetParam().expectedMessage));
    // The memo joins the reason phrase from the status line, the body as received, and advice that
    // fits the error code.
    EXPECT_EQ(memo(), QStringLiteral("Http Result: Not Found\n<Error><Code>NoSuchBucket</Code></Error>\n"
                                     "What to do: there is no bucket of that name; check the bucket name (and "
                                     "whether \"Use prefix to ensure unique name\" should be ticked); List Buckets "
                                     "shows the ones you have."));
    EXPECT_EQ(page(), QStringLiteral("ErrorTab"));
}

INSTANTIATE_TEST_SUITE_P(Buttons, ListingFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& param) {
                             // The title becomes part of the test's name, where googletest accepts
                             // only letters, digits and underscores.
                             return std::string(param.param.title);
                         });

class NotXmlTest : public ListingTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(NotXmlTest, ABodyThatIsNotXmlIsShownAsAnError) {
    // Both responses have status 200, so the errors come from parsing alone: first a document that
    // breaks off with its elements open, then an empty body.
    start({httpResponse(200, "OK", "<html>\r\n<body>gateway says hi"), httpResponse(200, "OK", "")});
    harness->click(GetParam().button);
    EXPECT_EQ(text("lbMessage"), QStringLiteral("Error"));
    EXPECT_EQ(listed(), QStringList());
    EXPECT_EQ(tree()->topLevelItemCount(), 0);
    EXPECT_EQ(page(), QStringLiteral("ErrorTab"));
    const QStringList lines = memo().split(QLatin1Char('\n'));
    // The parser's message and the two lines of the body, whose CR LF counts as one line break.
    // Ending the test on another count keeps the indexes below in range.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("The response is not a valid XML document: ")))
        << lines[0].toStdString();
    // Something has to follow the fixed words, namely the parser's reason. Its wording is left
    // open here.
    EXPECT_GT(lines[0].size(), QStringLiteral("The response is not a valid XML document: ").size());
    EXPECT_EQ(lines[1], QStringLiteral("<html>"));
    EXPECT_EQ(lines[2], QStringLiteral("<body>gateway says hi"));
    // An empty body has no document element either.
    harness->click(GetParam().button);
    EXPECT_EQ(text("lbMessage"), QStringLiteral("Error"));
    EXPECT_TRUE(memo().startsWith(QStringLiteral("The response is not a valid XML document: ")));
}

INSTANTIATE_TEST_SUITE_P(Buttons, NotXmlTest, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& param) {
                             return std::string(param.param.title);
                         });

// Documents built to exhaust the parser or the text of the names: the window
// comes back with the error page, and the next listing works as ever.
TEST_F(ListingTest, HostileDocumentsEndOnTheErrorPage) {
    // Each level refers ten times to the one below, so l9 stands for 10 to the power of 9 copies
    // of three letters, about 3 GB of text from less than 1 KB of document.
    std::string laughs = "<!DOCTYPE r [<!ENTITY l0 \"lol\">";
    for (int level = 1; level <= 9; ++level) {
        laughs += "<!ENTITY l" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i)
            laughs += "&l" + std::to_string(level - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><ListAllMyBucketsResult xmlns=\"urn:x\"><Buckets><Bucket><Name>&l9;</Name></Bucket></Buckets>"
              "</ListAllMyBucketsResult>";
    // Reaches a similar size with no nesting: 20,000 references to an entity of 100,000 letters
    // make 2,000,000,000 characters, while the document itself is only about 200 KB.
    std::string blowup = "<!DOCTYPE r [<!ENTITY big \"" + std::string(100'000, 'a') +
                         "\">]><ListAllMyBucketsResult xmlns=\"urn:x\"><Buckets><Bucket><Name>";
    for (int i = 0; i < 20'000; ++i)
        blowup += "&big;";
    blowup += "</Name></Bucket></Buckets></ListAllMyBucketsResult>";
    // Opens 100,000 elements and closes none. The expected reason is the depth, so parsing has to
    // stop there before the end of the text shows the document to be incomplete.
    std::string deep = "<ListAllMyBucketsResult xmlns=\"urn:x\">";
    for (int i = 0; i < 100'000; ++i)
        deep += "<Bucket>";
    start({httpResponse(200, "OK", laughs), httpResponse(200, "OK", blowup), httpResponse(200, "OK", deep),
           httpResponse(200, "OK", bucketList({"demokey-fine"}))});
    // The fragments are in the order of the first three responses. Matching the reason, not just
    // the error, catches a document that is refused for some other cause.
    for (const char* part : {"entity reference loop", "would take more than", "Excessive depth"}) {
        harness->click("btnListBuckets");
        EXPECT_EQ(text("lbMessage"), QStringLiteral("Error")) << part;
        EXPECT_EQ(page(), QStringLiteral("ErrorTab")) << part;
        EXPECT_EQ(listed(), QStringList()) << part;
        EXPECT_TRUE(memo().startsWith(QStringLiteral("The response is not a valid XML document: ")));
        // Looks at the first line only, because the lines after it show the body and are not the
        // parser's reason.
        EXPECT_TRUE(memo().section(QLatin1Char('\n'), 0, 0).contains(QString::fromLatin1(part)))
            << memo().left(200).toStdString();
    }
    harness->click("btnListBuckets");
    EXPECT_EQ(listed(), QStringList({"fine"}));
    EXPECT_EQ(page(), QStringLiteral("XMLTab"));
}

TEST_F(ListingTest, HundredThousandItemsFillTheListAndTheTree) {
    std::vector<std::string> keys;
    for (int i = 0; i < 100'000; ++i)
        keys.push_back("key-" + std::to_string(i));
    // All keys arrive in one response, so this covers the sheer size of a document and not the
    // paging.
    start({httpResponse(200, "OK", itemList(keys))});
    harness->click("btnListBucket");
    const QStringList shown = listed();
    ASSERT_EQ(shown.size(), 100'000);
    EXPECT_EQ(shown.front(), QStringLiteral("key-0"));
    EXPECT_EQ(shown.back(), QStringLiteral("key-99999"));
    // A tree this large makes its items when they are opened.
    tree()->expandItem(tree()->topLevelItem(0));
    // The line ends between the elements add no items, so the count is the 100,000 Contents and
    // the one Name.
    EXPECT_EQ(tree()->topLevelItem(0)->childCount(), 100'001); // Name and every Contents
    EXPECT_EQ(page(), QStringLiteral("XMLTab"));
}

// Serves the same two buckets with LF, CR and CR LF between the elements. The results are
// collected first, since the memo of each round is compared with that of the first.
TEST_F(ListingTest, LineEndsDoNotChangeTheListOrTheTree) {
    const std::vector<std::string> names{"demokey-one", "demokey-two"};
    start({httpResponse(200, "OK", bucketList(names, "\n")), httpResponse(200, "OK", bucketList(names, "\r")),
           httpResponse(200, "OK", bucketList(names, "\r\n"))});
    std::vector<QStringList> lists;
    std::vector<int> treeChildren;
    std::vector<QString> memos;
    for (int i = 0; i < 3; ++i) {
        harness->click("btnListBuckets");
        lists.push_back(listed());
        // child(0) is Owner and child(1) is Buckets, so this counts the Bucket elements;
        // whitespace between them must not be counted.
        treeChildren.push_back(tree()->topLevelItem(0)->child(1)->childCount());
        memos.push_back(memo());
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lists[static_cast<std::size_t>(i)], QStringList({"one", "two"})) << i;
        EXPECT_EQ(treeChildren[static_cast<std::size_t>(i)], 2) << i;
        EXPECT_EQ(memos[static_cast<std::size_t>(i)], memos[0]) << i;
    }
}

TEST_F(ListingTest, EmptyBucketListAndMissingNamespaceStillList) {
    // The first body has no Bucket element and still counts as a success, with the caption and the
    // page set. The second has no namespace, so its keys must be found without one.
    start({httpResponse(200, "OK", bucketList({})), httpResponse(200, "OK", itemList({"k1", "k2"}, ""))});
    harness->click("btnListBuckets");
    EXPECT_EQ(listed(), QStringList());
    EXPECT_EQ(text("lbItemName"), QStringLiteral("Buckets"));
    EXPECT_EQ(page(), QStringLiteral("XMLTab"));
    EXPECT_EQ(treeRoot(), QStringLiteral("ListAllMyBucketsResult"));
    harness->click("btnListBucket");
    EXPECT_EQ(listed(), QStringList({"k1", "k2"}));
}

TEST_F(ListingTest, ALargeListingListsEveryKeyAndOpensToTheWholeTree) {
    std::vector<std::string> keys;
    QStringList expected;
    for (int i = 0; i < 2500; ++i) {
        keys.push_back("key-" + std::to_string(i));
        expected.append(QString::fromStdString(keys.back()));
    }
    const std::string body = itemList(keys);
    start({httpResponse(200, "OK", body)});
    harness->click("btnListBucket");
    EXPECT_EQ(listed(), expected);
    EXPECT_EQ(page(), QStringLiteral("XMLTab"));
    ASSERT_EQ(tree()->topLevelItemCount(), 1);
    EXPECT_FALSE(tree()->topLevelItem(0)->isExpanded());

    // Builds a reference tree from the same body without going through the window. The window's
    // tree is still closed and may not have made all its items, so openedTreeText is used for it
    // and treeText for the reference.
    const TXmlDocument doc = TXmlDocument::parse(bodyAsCrLfText(body));
    ASSERT_TRUE(doc.isValid());
    QTreeWidget whole;
    showXmlTree(&whole, doc.root());
    EXPECT_EQ(openedTreeText(*tree()), treeText(whole));
}

// The kind of the current listing decides which box a selected entry fills: buckets go to
// EbBucketName, items to ebObjectName, and the other box keeps its text each time. Item is the
// text ebObjectName starts with.
TEST_F(ListingTest, SelectedEntryGoesToTheNameBoxOfItsKind) {
    start({httpResponse(200, "OK", bucketList({"demokey-first", "demokey-second"})),
           httpResponse(200, "OK", itemList({"x.txt", "y.txt", "z.txt"}))});
    harness->click("btnListBuckets");
    clickEntry(1);
    EXPECT_EQ(harness->control<QLineEdit>("EbBucketName")->text(), QStringLiteral("second"));
    EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QStringLiteral("Item"));

    harness->click("btnListBucket");
    // The next listing used the name taken over, with the prefix put back (its
    // unfinished uploads checked after it).
    const std::vector<std::string> targets = requestTargets(*server);
    // Guards the index size() - 2, which would wrap round to a huge number if there were fewer
    // than two requests.
    ASSERT_GE(targets.size(), 2u);
    EXPECT_EQ(targets[targets.size() - 2], "GET /demokey-second");
    EXPECT_EQ(targets.back(), "GET /demokey-second?uploads");
    clickEntry(2);
    EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QStringLiteral("z.txt"));
    EXPECT_EQ(harness->control<QLineEdit>("EbBucketName")->text(), QStringLiteral("second"));

    // The arrow keys move the selection and fill the box just as a click does.
    auto* list = harness->control<QListView>("lstItems");
    list->setFocus();
    // The click left row 2 selected, so two presses of Up go through y.txt to x.txt.
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QStringLiteral("y.txt"));
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QStringLiteral("x.txt"));
}

TEST_F(ListingTest, ANewListingSelectsNothingAndSendsNothing) {
    start({httpResponse(200, "OK", itemList({"x.txt"}))});
    harness->click("btnListBucket");
    auto* list = harness->control<QListView>("lstItems");
    // Qt makes the first row current when a view without a current item gets the focus, but does
    // not select it. The box therefore has to follow the selection and not the current row.
    list->setFocus(); // focus alone does not pick an entry
    EXPECT_TRUE(list->selectionModel()->selectedIndexes().isEmpty());
    EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QStringLiteral("Item"));
    EXPECT_EQ(server->acceptedCount(), 2u) << "the listing and the check of its unfinished uploads";
}

// Follows one name through its forms: escaped in the XML, plain in the list and the box,
// percent-encoded in the request. A step that trims, decodes twice or escapes too little would end
// at another item.
struct RoundTripCase {
    const char* title;
    const char* listedXml;    // as it stands in the listing
    const char* shown;        // the entry in the list and then in the box
    // Written for an item in TestBucket; the bucket test cuts its own target out of it.
    const char* deleteTarget; // the target of the next request with that name
};

// The double blank has to come back as %20%20, so blanks are neither merged nor trimmed. 100%+1
// goes out as 100%25%2B1, which decodes once to the same text. The non-ASCII row is written as
// UTF-8 bytes, each of which becomes one escape, C3 A9 giving %C3%A9.
const RoundTripCase kRoundTrips[] = {
    {"blanks", "my  file .txt", "my  file .txt", "DELETE /demokey-TestBucket/my%20%20file%20.txt"},
    {"ampersand_less", "a&amp;b&lt;c", "a&b<c", "DELETE /demokey-TestBucket/a%26b%3Cc"},
    {"percent_plus", "100%+1", "100%+1", "DELETE /demokey-TestBucket/100%25%2B1"},
    {"non_ascii", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5",
     "DELETE /demokey-TestBucket/%C3%A9t%C3%A9%20%E6%97%A5"},
};

class RoundTripTest : public ListingTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTripTest, ListedKeyReachesTheSameItemAgain) {
    // The second response answers the uploads check and, served again, the delete as well.
    start({httpResponse(200, "OK", itemList({GetParam().listedXml})), httpResponse(204, "No Content", "")});
    harness->click("btnListBucket");
    ASSERT_EQ(listed(), QStringList({QString::fromUtf8(GetParam().shown)}));
    clickEntry(0);
    EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QString::fromUtf8(GetParam().shown));
    // The answer to the confirmation has to be waiting before the click that asks for it.
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness->click("btnDeleteBucketItem");
    // After the listing and the check of its unfinished uploads.
    ASSERT_EQ(server->requests().size(), 3u);
    EXPECT_EQ(requestTargets(*server)[2], GetParam().deleteTarget);
}

TEST_P(RoundTripTest, ListedBucketReachesTheSameBucketAgain) {
    // The prefix is put in front in the listing, taken off for display, and has to be back in the
    // delete request.
    const std::string bucketXml = std::string("demokey-") + GetParam().listedXml;
    start({httpResponse(200, "OK", bucketList({bucketXml})), httpResponse(204, "No Content", "")});
    harness->click("btnListBuckets");
    ASSERT_EQ(listed(), QStringList({QString::fromUtf8(GetParam().shown)}));
    clickEntry(0);
    EXPECT_EQ(harness->control<QLineEdit>("EbBucketName")->text(), QString::fromUtf8(GetParam().shown));
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness->click("btnDeleteBucket");
    // Only the listing and the delete: a list of buckets is not followed by a check for unfinished
    // uploads.
    ASSERT_EQ(server->requests().size(), 2u);
    // The bucket of the item target above: the same escaping, with the prefix in front.
    std::string expected = GetParam().deleteTarget;
    // Keeps what follows the bucket of the item target and puts the prefix before it. For the
    // blanks row, DELETE /demokey-TestBucket/my%20%20file%20.txt becomes DELETE
    // /demokey-my%20%20file%20.txt.
    expected = "DELETE /demokey-" + expected.substr(std::string("DELETE /demokey-TestBucket/").size());
    EXPECT_EQ(requestTargets(*server)[1], expected);
}

INSTANTIATE_TEST_SUITE_P(Names, RoundTripTest, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTripCase>& param) {
                             return std::string(param.param.title);
                         });

// The marker a listing request asks for, decoded; empty without one.
std::string markerOf(const std::string& target) {
    // The first request of a listing has no query and so no marker, which pageAfter takes as a
    // start at the first key.
    const std::size_t question = target.find('?');
    if (question == std::string::npos)
        return {};
    std::string query = target.substr(question + 1);
    for (std::size_t start = 0; start <= query.size();) {
        // For the last parameter find returns npos, which min turns into the end of the query. For
        // the query uploads, end is 7 and start becomes 8, past the size of 7, so the loop stops.
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string part = query.substr(start, end - start);
        // rfind from position 0 can match only at the very start of the part, so a parameter whose
        // name merely ends in marker is not taken for it.
        if (part.rfind("marker=", 0) == 0)
            return percentDecoded(part.substr(7), true);
        start = end + 1;
    }
    return {};
}

// A bucket that lists as S3 does: the keys after the marker in byte order,
// pageSize at a time, IsTruncated while more follow.
// The page of sorted keys that follows marker, pageSize keys at most.
std::string pageAfter(const std::vector<std::string>& keys, std::size_t pageSize, const std::string& marker) {
    // Needs keys in ascending byte order. upper_bound finds the first key greater than the marker,
    // so the marker's own key is not sent again: with key-0 to key-9 and the marker key-2 the page
    // starts at key-3.
    const auto first = marker.empty() ? keys.begin() : std::upper_bound(keys.begin(), keys.end(), marker);
    // The last page may be short. Of ten keys in pages of three the fourth page has one, last is
    // then keys.end(), and IsTruncated says false.
    const auto last = first + static_cast<std::ptrdiff_t>(
                                  std::min<std::size_t>(pageSize, static_cast<std::size_t>(keys.end() - first)));
    std::string body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"") +
                       kNamespace + "\"><Name>b</Name><Marker>" + xmlEscaped(marker) + "</Marker><MaxKeys>" +
                       std::to_string(pageSize) + "</MaxKeys><IsTruncated>" + (last != keys.end() ? "true" : "false") +
                       "</IsTruncated>\n";
    for (auto key = first; key != last; ++key)
        body += "<Contents><Key>" + xmlEscaped(*key) + "</Key><Size>1</Size></Contents>\n";
    return body + "</ListBucketResult>";
}

// Sorts its own copy, as pageAfter requires, and answers each connection with one page. The server
// remembers no position: the marker in the request alone decides the page, so a request without
// one, the uploads check included, gets the first page.
std::unique_ptr<ScriptedServer> pagingServer(std::vector<std::string> keys, std::size_t pageSize) {
    std::sort(keys.begin(), keys.end());
    // The keys and the size are captured by value, because the handler runs after this function
    // has returned.
    return std::make_unique<ScriptedServer>([keys = std::move(keys), pageSize](ScriptedServer::Connection& connection) {
        const std::string marker = markerOf(parsedRequest(connection.readRequest()).target);
        connection.send(httpResponse(200, "OK", pageAfter(keys, pageSize, marker)));
        connection.close();
    });
}

// What the status line showed each time it was painted, and whether the commands
// could be clicked right then.
class PaintLog : public QObject {
public:
    // An event filter sees the paint event before the label handles it, so the text recorded is
    // the one about to be drawn. Both pointers are borrowed and have to stay valid while the log
    // is in use.
    PaintLog(QLabel* label, QWidget* button) : m_label(label), m_button(button) { label->installEventFilter(this); }
    struct Entry {
        QString text;
        bool commandsEnabled;
    };
    std::vector<Entry> entries;

protected:
    // False in every case passes the event on; true for a paint event would keep the label from
    // drawing itself.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_label && event->type() == QEvent::Paint)
            entries.push_back({m_label->text(), m_button->isEnabled()});
        return false;
    }

private:
    QLabel* m_label;
    QWidget* m_button;
};

// 2,500 keys; the one that ends the first page of 1000 has blanks, "+", "%", "&"
// and non-ASCII text, so it must reach the next request as the marker intact.
std::vector<std::string> manyKeys() {
    std::vector<std::string> keys;
    for (int i = 0; i < 2500; ++i) {
        char name[32];
        // The leading zeros make byte order the same as numeric order, so the keys compare
        // directly with what the sorting server sends. Without them key-10 would come before
        // key-2.
        std::snprintf(name, sizeof name, "key-%04d", i);
        keys.push_back(name);
    }
    // Index 999 is the thousandth key and so the last of a first page of 1000. It still begins
    // with key-0999, which keeps its place between key-0998 and key-1000.
    keys[999] = "key-0999 a b+c%d & \xC3\xA9t\xC3\xA9 \xE6\x97\xA5.txt";
    return keys;
}

// The parameter is the page size. 1000 gives pages of 1000, 1000 and 500 keys; 1 gives 2,500 pages
// of one key each, the longest chain of requests this set of keys allows.
class PagedListingTest : public ListingTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(PagedListingTest, EveryKeyOfEveryPageIsListedOnceInOrder) {
    const std::size_t pageSize = GetParam();
    const std::vector<std::string> keys = manyKeys();
    server = pagingServer(keys, pageSize);
    harness = WindowHarness::shownOn(server->port());
    // Installed before the click, because the counts it looks for are shown only while the listing
    // runs.
    PaintLog paints(harness->control<QLabel>("lbMessage"), harness->control<QWidget>("btnListBuckets"));

    harness->click("btnListBucket");

    QStringList expected;
    for (const std::string& key : keys)
        expected.append(QString::fromStdString(key));
    const QStringList names = listed();
    ASSERT_EQ(names.size(), 2500);
    EXPECT_EQ(names, expected);

    // Rounds up, so a short last page counts: (2500 + 999) / 1000 is 3, and (2500 + 0) / 1 is
    // 2500.
    const std::size_t pageCount = (keys.size() + pageSize - 1) / pageSize;
    std::vector<std::string> targets = requestTargets(*server);
    // The check of the bucket's unfinished uploads follows the last page.
    ASSERT_EQ(targets.size(), pageCount + 1);
    EXPECT_EQ(targets.back(), "GET /demokey-TestBucket?uploads");
    targets.pop_back();
    // The first request is the one of a single-page listing.
    EXPECT_EQ(targets[0], "GET /demokey-TestBucket");
    // With pages of one key the special key becomes the marker of targets[1000] instead; there the
    // comparison of the whole list above shows that it arrived intact.
    if (pageSize == 1000) {
        EXPECT_EQ(targets[1],
                  "GET /demokey-TestBucket?marker=key-0999%20a%20b%2Bc%25d%20%26%20%C3%A9t%C3%A9%20%E6%97%A5.txt");
    }

    // One document per page in the tree, one after another.
    ASSERT_EQ(tree()->topLevelItemCount(), static_cast<int>(pageCount));
    for (int i = 0; i < tree()->topLevelItemCount(); ++i)
        EXPECT_EQ(tree()->topLevelItem(i)->text(0), QStringLiteral("ListBucketResult")) << i;

    // Between the pages the status line counted the items, with every command off.
    QStringList counts;
    // Other texts painted before, between or after the counts are passed over; those that remain
    // have to match the expected counts in number and order.
    for (const PaintLog::Entry& entry : paints.entries) {
        if (!entry.text.endsWith(QStringLiteral(" listed so far")))
            continue;
        counts.append(entry.text);
        EXPECT_FALSE(entry.commandsEnabled) << entry.text.toStdString();
    }
    QStringList expectedCounts;
    // Stops before pageCount, since the last page ends the listing and shows no running count.
    // Pages of 1000 give 1,000 and 2,000 items; the full 2,500 appear only in the strip text
    // checked below.
    for (std::size_t page = 1; page < pageCount; ++page) {
        const std::size_t count = page * pageSize;
        // Just one item takes the singular. The English locale fixes the comma in 1,000 whatever
        // locale the machine uses.
        expectedCounts.append(
            count == 1
                ? QStringLiteral("1 item listed so far")
                : QStringLiteral("%1 items listed so far").arg(QLocale(QLocale::English).toString(qulonglong{count})));
    }
    EXPECT_EQ(counts, expectedCounts);

    // The end: as after any listing that succeeded, and the count stays beside the title.
    EXPECT_EQ(text("lbMessage"), QString());
    EXPECT_EQ(harness->window().stripText(), QStringLiteral("2,500 items"));
    EXPECT_EQ(text("lbItemName"), QStringLiteral("Bucket items"));
    EXPECT_EQ(page(), QStringLiteral("XMLTab"));
    for (const char* button : {"btnLoad", "btnSave", "btnCreateBucket", "btnListBuckets", "btnListBucket",
                               "btnDeleteBucket", "btnDeleteBucketItem", "btnSaveFile", "btnGetFile"})
        EXPECT_TRUE(harness->control<QWidget>(button)->isEnabled()) << button;
    EXPECT_FALSE(harness->control<QWidget>("btnCancel")->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(PageSizes, PagedListingTest, ::testing::Values(std::size_t{1000}, std::size_t{1}),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                             return "PagesOf" + std::to_string(param.param);
                         });

// Writes a shorter page than pageAfter, with keys unescaped. By default it says that more follows
// even when keys is empty, which is the case where a client finds no key to use as the next
// marker.
std::string truncatedPage(const std::vector<std::string>& keys, bool truncated = true) {
    std::string body = std::string("<ListBucketResult xmlns=\"") + kNamespace + "\"><Name>b</Name><IsTruncated>" +
                       (truncated ? "true" : "false") + "</IsTruncated>";
    for (const std::string& key : keys)
        body += "<Contents><Key>" + key + "</Key></Contents>";
    return body + "</ListBucketResult>";
}

// Describes a listing that breaks off after its first page. An empty memo marks the row whose
// message ends in the parser's own words, so the test compares only its beginning.
struct StopCase {
    const char* title;
    std::vector<std::string> responses;
    QStringList listed;
    QString memo;
    // Two in every row, one for each page asked for, so a listing that stops early is not followed
    // by the check for unfinished uploads.
    std::size_t requests;
};

// In RepeatedMarker the one page is served twice. The first leads to the marker b, and so does the
// second, so the listing stops there instead of asking for ever, and the entries of both pages
// stay: a, b, a, b.
const StopCase kStopCases[] = {
    {"RepeatedMarker",
     {httpResponse(200, "OK", truncatedPage({"a", "b"}))},
     {"a", "b", "a", "b"},
     "The listing is incomplete: it stopped after 4 items.\nThe server sent a page that leads to the marker \"b\" "
     "again; going on would list the same items over and over.",
     2},
    {"TruncatedPageWithoutKey",
     {httpResponse(200, "OK", truncatedPage({"a"})), httpResponse(200, "OK", truncatedPage({}))},
     {"a"},
     "The listing is incomplete: it stopped after 1 item.\nThe server said more items follow, but its page held no "
     "key to go on from.",
     2},
    {"LaterPageRefused",
     {httpResponse(200, "OK", truncatedPage({"a", "b"})),
      httpResponse(503, "Slow Down", "<Error><Code>SlowDown</Code></Error>")},
     {"a", "b"},
     "The listing is incomplete: it stopped after 2 items.\nHttp Result: Slow "
     "Down\n<Error><Code>SlowDown</Code></Error>",
     2},
    {"LaterPageNotXml",
     {httpResponse(200, "OK", truncatedPage({"a"})), httpResponse(200, "OK", "<html>")},
     {"a"},
     "",
     2},
};

class StoppedListingTest : public ListingTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoppedListingTest, EndsWithAClearErrorAndKeepsWhatArrived) {
    const StopCase& c = GetParam();
    start(c.responses);
    harness->click("btnListBucket");
    EXPECT_EQ(listed(), c.listed);
    if (!c.memo.isEmpty()) {
        EXPECT_EQ(memo(), c.memo);
    } else {
        // The text names 1 item because the row that gets here, LaterPageNotXml, had a first page
        // with one key.
        EXPECT_TRUE(memo().startsWith(QStringLiteral("The listing is incomplete: it stopped after 1 item.\nThe "
                                                     "response is not a valid XML document: ")))
            << memo().toStdString();
    }
    EXPECT_EQ(text("lbMessage"), QStringLiteral("Error"));
    EXPECT_EQ(page(), QStringLiteral("ErrorTab"));
    EXPECT_EQ(server->acceptedCount(), c.requests);
    // The buttons have to come back after a broken listing just as after a complete one, or the
    // window could not be used for another try.
    EXPECT_TRUE(harness->control<QWidget>("btnListBucket")->isEnabled());
    EXPECT_FALSE(harness->control<QWidget>("btnCancel")->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Causes, StoppedListingTest, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& param) {
                             return std::string(param.param.title);
                         });

TEST_F(ListingTest, ASinglePageShowsNoCountAndOneDocument) {
    // IsTruncated is false on the first page, so no second page is asked for. Searching every
    // recorded paint finds a running count even if it was shown only for a moment.
    start({httpResponse(200, "OK", truncatedPage({"a"}, false))});
    PaintLog paints(harness->control<QLabel>("lbMessage"), harness->control<QWidget>("btnListBuckets"));
    harness->click("btnListBucket");
    EXPECT_EQ(listed(), QStringList({"a"}));
    EXPECT_EQ(tree()->topLevelItemCount(), 1);
    EXPECT_EQ(server->acceptedCount(), 2u) << "the page and the check of the unfinished uploads";
    for (const PaintLog::Entry& entry : paints.entries)
        EXPECT_FALSE(entry.text.endsWith(QStringLiteral(" listed so far"))) << entry.text.toStdString();
}

// How a server treats a connection that asks to be kept.
enum class Keeping {
    KeepsOpen,      // answers HTTP/1.1 and waits for the next request
    ClosesSilently, // answers HTTP/1.1 as if it kept the connection, then closes it anyway
    SaysClose,      // answers with "Connection: close" and closes
};

struct ReuseCase {
    const char* title;
    Keeping keeping;
    bool tls;
};

const ReuseCase kReuseCases[] = {
    {"KeepsOpen", Keeping::KeepsOpen, false},           {"KeepsOpenTls", Keeping::KeepsOpen, true},
    {"ClosesSilently", Keeping::ClosesSilently, false}, {"ClosesSilentlyTls", Keeping::ClosesSilently, true},
    {"SaysClose", Keeping::SaysClose, false},
};

// The requests of one connection's recorded bytes (requests without a body).
std::vector<RawRequest> requestsIn(const std::string& bytes) {
    std::vector<RawRequest> requests;
    // Cuts after each blank line that ends a header block; the 4 keeps the closing CR LF CR LF
    // with its request. With bodies in the stream the next start would be wrong, as their length
    // is not looked at.
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t end = bytes.find("\r\n\r\n", at);
        // A rest without the blank line is a request that never became complete, and it is left
        // out.
        if (end == std::string::npos)
            break;
        requests.push_back(parsedRequest(bytes.substr(at, end + 4 - at)));
        at = end + 4;
    }
    return requests;
}

// Makes a certificate authority and a server certificate for the TLS rows only. In the other rows
// options keeps its defaults and the server speaks plain HTTP.
class ConnectionReuseTest : public ListingTest, public ::testing::WithParamInterface<ReuseCase> {
protected:
    // Runs before the test body, so the trust setting and the certificate files are in place
    // before the server and the window are created.
    void SetUp() override {
        if (!GetParam().tls)
            return;
        const std::string dir = QFile::encodeName(qtPath(certs)).toStdString();
        // Each test runs in a process of its own, so the trust setting stays local to it.
        ::setenv("SSL_CERT_FILE", ca.writeCaCert(dir).c_str(), 1);
        // Covers the host name as well as the address, so the certificate matches whichever of the
        // two the window connects to.
        const TestCa::ServerFiles files = ca.issueServerCert(dir, {"localhost"}, {"127.0.0.1"});
        options.certFile = files.certFile;
        options.keyFile = files.keyFile;
    }
    TempDir certs;
    TestCa ca;
    ScriptedServer::Options options;
};

TEST_P(ConnectionReuseTest, LaterPagesShareAConnectionWhereTheServerKeepsIt) {
    const ReuseCase& c = GetParam();
    // With one digit each these keys are already in byte order. That matters because this handler
    // passes them to pageAfter without sorting them.
    std::vector<std::string> keys;
    for (int i = 0; i < 10; ++i)
        keys.push_back("key-" + std::to_string(i));
    const std::size_t pageSize = 3; // four pages: the first and three later ones
    server = std::make_unique<ScriptedServer>(
        [keys, pageSize, keeping = c.keeping](ScriptedServer::Connection& connection) {
            // Each round serves one request on the same connection, so a client that keeps the
            // connection comes back here, while the other ways of Keeping leave after one answer.
            for (;;) {
                const std::string raw = connection.readRequest();
                // No further request came on this connection, so the handler is done with it; in
                // the KeepsOpen rows the loop ends here.
                if (raw.empty())
                    return;
                const RawRequest request = parsedRequest(raw);
                const std::string body = pageAfter(keys, pageSize, markerOf(request.target));
                // HTTP/1.0 without any agreement to keep the connection means one request per
                // connection, so it is closed in every row of the table.
                if (request.version == "HTTP/1.0") {
                    connection.send(httpResponse(200, "OK", body));
                    connection.close();
                    return;
                }
                // On a connection that stays open the client cannot take its end as the end of the
                // body, so the length has to be stated.
                std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n";
                // ClosesSilently sends the same head as KeepsOpen, so its client learns of the
                // closing only when it tries to use the connection again.
                if (keeping == Keeping::SaysClose)
                    head += "Connection: close\r\n";
                connection.send(head + "\r\n" + body);
                if (keeping != Keeping::KeepsOpen) {
                    connection.close();
                    return;
                }
            }
        },
        options);
    harness = WindowHarness::shownOn(server->port());
    setTicked("chkUseSSL", c.tls);

    harness->click("btnListBucket");

    QStringList expected;
    for (const std::string& key : keys)
        expected.append(QString::fromStdString(key));
    EXPECT_EQ(listed(), expected);
    EXPECT_EQ(text("lbMessage"), QString()) << memo().toStdString();
    EXPECT_EQ(page(), QStringLiteral("XMLTab"));
    EXPECT_EQ(tree()->topLevelItemCount(), 4);

    // Every page asked for once, in order: a connection closed under the client
    // costs a new connection, never a page twice or an error.
    const std::vector<std::string> connections = server->requests();
    std::vector<std::string> targets;
    std::vector<std::string> versions;
    // Joins the requests of all connections into one sequence, so the order can be checked without
    // regard to which connection carried them.
    for (const std::string& bytes : connections)
        for (const RawRequest& request : requestsIn(bytes)) {
            targets.push_back(request.target);
            versions.push_back(request.version);
        }
    // Then, on a connection of its own, the check of the bucket's unfinished uploads.
    EXPECT_EQ(targets, (std::vector<std::string>{"/demokey-TestBucket", "/demokey-TestBucket?marker=key-2",
                                                 "/demokey-TestBucket?marker=key-5", "/demokey-TestBucket?marker=key-8",
                                                 "/demokey-TestBucket?uploads"}));
    // The first request is the one of a single-page listing, alone on its connection.
    ASSERT_FALSE(connections.empty());
    // The first page and the uploads check take a connection each. The three later pages share one
    // where the server keeps it and take three otherwise, which makes 3 or 5 in all.
    EXPECT_EQ(requestsIn(connections[0]).size(), 1u);
    EXPECT_EQ(versions, (std::vector<std::string>{"HTTP/1.0", "HTTP/1.1", "HTTP/1.1", "HTTP/1.1", "HTTP/1.0"}));
    // A server that keeps the connection gets one for all later pages (over TLS one
    // handshake); one that closes, one per page.
    EXPECT_EQ(server->acceptedCount(), (c.keeping == Keeping::KeepsOpen ? 2u : 4u) + 1u);
    // The kept connection is closed once the listing has ended.
    EXPECT_TRUE(server->waitForFinished(server->acceptedCount(), std::chrono::seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(Servers, ConnectionReuseTest, ::testing::ValuesIn(kReuseCases),
                         [](const ::testing::TestParamInfo<ReuseCase>& param) {
                             return std::string(param.param.title);
                         });

// Bytes the process's heap holds in use, or 0 where a sanitizer's allocator stands in for malloc's.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Zero tells the caller that there is no figure; the memory check is then skipped and the
    // other checks still count.
    return 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    return 0;
#else
    // Large blocks are mapped on their own and reported in hblkhd, not in uordblks, so leaving one
    // out would miss either the small or the large allocations.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Counts the items that exist at the moment and opens nothing, so a node whose items have not been
// made adds none. This is how the test sees that the later pages are still packed. The recursion
// goes one call deeper per level of the tree.
int itemsBelow(const QTreeWidgetItem* item) {
    int count = item->childCount();
    for (int i = 0; i < item->childCount(); ++i)
        count += itemsBelow(item->child(i));
    return count;
}

// Forty pages of keys shaped as a real listing's: every key arrives in order, and
// what the window holds afterwards is a small part of what the pages' documents
// would take, because later pages stay packed until their node is opened and the
// list keeps names, not items.
TEST_F(ListingTest, AListingOfManyPagesKeepsEveryKeyInOrderAndLittleMemory) {
    constexpr int keyCount = 40000;
    std::vector<std::string> keys;
    for (int i = 0; i < keyCount; ++i) {
        char key[48];
        // For i = 12345 this gives photos/012/img-0012345.jpg. The padded numbers keep the keys in
        // byte order, which pageAfter needs, and every folder holds 1000 keys, one page.
        std::snprintf(key, sizeof key, "photos/%03d/img-%07d.jpg", i / 1000, i);
        keys.push_back(key);
    }
    // Each entry as large as a real one: about 350 bytes, much of it in fields nobody reads.
    const std::string fields = "<LastModified>2024-05-01T12:00:00.000Z</LastModified><ETag>&quot;"
                               "0123456789abcdef0123456789abcdef&quot;</ETag><Owner><ID>"
                               "75aa57f09aa0c8caeab4f8c24e99d10f8e7faeebf76c078efc7c6caea54ba06a</ID><DisplayName>"
                               "bench</DisplayName></Owner><StorageClass>STANDARD</StorageClass>";
    server = std::make_unique<ScriptedServer>([&keys, &fields](ScriptedServer::Connection& connection) {
        std::string body = pageAfter(keys, 1000, markerOf(parsedRequest(connection.readRequest()).target));
        // After the insertion at is moved on by the length of fields and so stands on the same
        // Size element again; the search from at + 1 then finds the next entry. Without that step
        // it would find the same element over and over.
        for (std::size_t at = body.find("<Size>"); at != std::string::npos; at = body.find("<Size>", at + 1))
            body.insert(at, fields), at += fields.size();
        connection.send(httpResponse(200, "OK", body));
        connection.close();
    });
    harness = WindowHarness::shownOn(server->port());
    // Whatever the first listing costs once (fonts, the view's layout) is not counted.
    harness->click("btnListBuckets");
    const std::size_t before = heapInUse();

    harness->click("btnListBucket");

    // Taken before the expected list is built and before a page is opened, so neither adds to the
    // figure.
    const std::size_t after = heapInUse();
    QStringList expected;
    for (const std::string& key : keys)
        expected.append(QString::fromStdString(key));
    EXPECT_EQ(listed(), expected);
    EXPECT_EQ(text("lbMessage"), QString()) << memo().toStdString();
    ASSERT_EQ(tree()->topLevelItemCount(), keyCount / 1000);
    // Items for the first page's levels that fit the up-front budget; none below the later pages.
    EXPECT_LE(itemsBelow(tree()->topLevelItem(0)), static_cast<int>(XmlTreeUpFrontItems));
    for (int i = 1; i < tree()->topLevelItemCount(); ++i)
        EXPECT_EQ(tree()->topLevelItem(i)->childCount(), 0) << i;
    // A page opened later shows its keys.
    tree()->expandItem(tree()->topLevelItem(keyCount / 1000 - 1));
    QTreeWidgetItem* lastPage = tree()->topLevelItem(keyCount / 1000 - 1);
    // The page has 1000 Contents after its Name, Marker, MaxKeys and IsTruncated, which makes 1004
    // children. The last child therefore has to be a Contents.
    ASSERT_GT(lastPage->childCount(), 1000);
    EXPECT_EQ(lastPage->child(lastPage->childCount() - 1)->text(0), QStringLiteral("Contents"));

    // Stands after the checks of order and items, so those have run even where the heap cannot be
    // measured.
    if (before == 0)
        GTEST_SKIP() << "the heap is not malloc's here; order and items were checked";
    // The documents of the 40 pages alone would take about 90 MiB.
    const std::size_t held = after > before ? after - before : 0;
    // The limit is 16 MiB, less than a fifth of what the documents would take, so it fails if the
    // pages are kept unpacked. held is 0 when the heap has shrunk, because the unsigned
    // subtraction would wrap to a huge number.
    EXPECT_LT(held, std::size_t{16} << 20) << held;
}

} // namespace
