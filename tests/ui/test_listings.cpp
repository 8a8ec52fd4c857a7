#include "WindowHarness.h"
#include "support/ScriptedServer.h"
#include "ui/Dialogs.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

namespace {

const char* const kNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

std::string bucketList(const std::vector<std::string>& names, const std::string& lineEnd = "\n") {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + lineEnd + "<ListAllMyBucketsResult xmlns=\"" +
                       kNamespace + "\">" + lineEnd + "<Owner><ID>1</ID></Owner>" + lineEnd + "<Buckets>" + lineEnd;
    for (const std::string& name : names)
        body += "<Bucket><Name>" + name + "</Name><CreationDate>2024-01-01T00:00:00Z</CreationDate></Bucket>" + lineEnd;
    return body + "</Buckets>" + lineEnd + "</ListAllMyBucketsResult>";
}

std::string itemList(const std::vector<std::string>& keys, const std::string& ns = kNamespace) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult" +
                       (ns.empty() ? std::string() : " xmlns=\"" + ns + "\"") + "><Name>b</Name>\n";
    for (const std::string& key : keys)
        body += "<Contents><Key>" + key + "</Key><Size>1</Size></Contents>\n";
    return body + "</ListBucketResult>";
}

const std::string kErrorBody = "<Error><Code>NoSuchBucket</Code></Error>";

class ListingTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> responses) {
        server = scriptedServer(std::move(responses));
        harness = WindowHarness::shownOn(server->port());
        ASSERT_TRUE(TMessageBox::shown().empty());
    }
    QStringList listed() const {
        QStringList names;
        auto* list = harness->control<QListWidget>("lstItems");
        for (int i = 0; i < list->count(); ++i)
            names.append(list->item(i)->text());
        return names;
    }
    QString text(const char* label) const { return harness->control<QLabel>(label)->text(); }
    QString memo() const { return harness->control<QPlainTextEdit>("Memo1")->toPlainText(); }
    QString page() const { return harness->control<QTabWidget>("PageControl1")->currentWidget()->objectName(); }
    QTreeWidget* tree() const { return harness->control<QTreeWidget>("TreeView1"); }
    QString treeRoot() const { return tree()->topLevelItemCount() ? tree()->topLevelItem(0)->text(0) : QString(); }
    void setTicked(const char* box, bool ticked) { harness->control<QCheckBox>(box)->setChecked(ticked); }
    void clickEntry(int row) {
        auto* list = harness->control<QListWidget>("lstItems");
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
    }

    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<WindowHarness> harness;
};

TEST_F(ListingTest, ListBucketsShowsNamesWithoutThePrefixAndTheBody) {
    const std::string body = bucketList({"demokey-alpha", "other", "demokey-demokey-twice"});
    start({httpResponse(200, "OK", body)});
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
    setTicked("chkUsePrefix", false);
    harness->click("btnListBuckets");
    EXPECT_EQ(listed(), QStringList({"demokey-alpha", "other"}));
}

TEST_F(ListingTest, ListBucketItemsShowsKeysUnchangedAndLeavesMemo) {
    start({httpResponse(200, "OK", itemList({"demokey-a.txt", "b/c.txt", "b/c.txt"}))});
    harness->control<QPlainTextEdit>("Memo1")->setPlainText(QStringLiteral("before"));
    harness->click("btnListBucket");
    EXPECT_EQ(requestTargets(*server), std::vector<std::string>{"GET /demokey-TestBucket"});
    EXPECT_EQ(listed(), QStringList({"demokey-a.txt", "b/c.txt", "b/c.txt"}));
    EXPECT_EQ(text("lbItemName"), QStringLiteral("Bucket items"));
    EXPECT_EQ(text("lbMessage"), QString());
    EXPECT_EQ(memo(), QStringLiteral("before"));
    EXPECT_EQ(page(), QStringLiteral("XMLTab"));
    EXPECT_EQ(treeRoot(), QStringLiteral("ListBucketResult"));
}

struct FailureCase {
    const char* title;
    const char* button;
    const char* expectedMessage;
};

const FailureCase kFailureCases[] = {
    {"ListBuckets", "btnListBuckets", "Error"},
    {"ListBucketItems", "btnListBucket", ""},
};

class ListingFailureTest : public ListingTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ListingFailureTest, FailureEmptiesTheListAndKeepsTreeAndCaption) {
    start({httpResponse(200, "OK", bucketList({"demokey-alpha"})), httpResponse(404, "Not Found", kErrorBody)});
    harness->click("btnListBuckets");
    ASSERT_EQ(listed(), QStringList({"alpha"}));
    harness->click(GetParam().button);
    EXPECT_EQ(listed(), QStringList());
    EXPECT_EQ(text("lbItemName"), QStringLiteral("Buckets"));
    EXPECT_EQ(treeRoot(), QStringLiteral("ListAllMyBucketsResult"));
    EXPECT_EQ(text("lbMessage"), QString::fromLatin1(GetParam().expectedMessage));
    EXPECT_EQ(memo(), QStringLiteral("Http Result: Not Found\n<Error><Code>NoSuchBucket</Code></Error>"));
    EXPECT_EQ(page(), QStringLiteral("ErrorTab"));
}

INSTANTIATE_TEST_SUITE_P(Buttons, ListingFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& param) {
                             return std::string(param.param.title);
                         });

class NotXmlTest : public ListingTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(NotXmlTest, ABodyThatIsNotXmlIsShownAsAnError) {
    start({httpResponse(200, "OK", "<html>\r\n<body>gateway says hi"), httpResponse(200, "OK", "")});
    harness->click(GetParam().button);
    EXPECT_EQ(text("lbMessage"), QStringLiteral("Error"));
    EXPECT_EQ(listed(), QStringList());
    EXPECT_EQ(tree()->topLevelItemCount(), 0);
    EXPECT_EQ(page(), QStringLiteral("ErrorTab"));
    const QStringList lines = memo().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("The response is not a valid XML document: ")))
        << lines[0].toStdString();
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
    std::string laughs = "<!DOCTYPE r [<!ENTITY l0 \"lol\">";
    for (int level = 1; level <= 9; ++level) {
        laughs += "<!ENTITY l" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i)
            laughs += "&l" + std::to_string(level - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><ListAllMyBucketsResult xmlns=\"urn:x\"><Buckets><Bucket><Name>&l9;</Name></Bucket></Buckets>"
              "</ListAllMyBucketsResult>";
    std::string blowup = "<!DOCTYPE r [<!ENTITY big \"" + std::string(100'000, 'a') +
                         "\">]><ListAllMyBucketsResult xmlns=\"urn:x\"><Buckets><Bucket><Name>";
    for (int i = 0; i < 20'000; ++i)
        blowup += "&big;";
    blowup += "</Name></Bucket></Buckets></ListAllMyBucketsResult>";
    std::string deep = "<ListAllMyBucketsResult xmlns=\"urn:x\">";
    for (int i = 0; i < 100'000; ++i)
        deep += "<Bucket>";
    start({httpResponse(200, "OK", laughs), httpResponse(200, "OK", blowup), httpResponse(200, "OK", deep),
           httpResponse(200, "OK", bucketList({"demokey-fine"}))});
    for (const char* part : {"entity reference loop", "would take more than", "Excessive depth"}) {
        harness->click("btnListBuckets");
        EXPECT_EQ(text("lbMessage"), QStringLiteral("Error")) << part;
        EXPECT_EQ(page(), QStringLiteral("ErrorTab")) << part;
        EXPECT_EQ(listed(), QStringList()) << part;
        EXPECT_TRUE(memo().startsWith(QStringLiteral("The response is not a valid XML document: ")));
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
    start({httpResponse(200, "OK", itemList(keys))});
    harness->click("btnListBucket");
    const QStringList shown = listed();
    ASSERT_EQ(shown.size(), 100'000);
    EXPECT_EQ(shown.front(), QStringLiteral("key-0"));
    EXPECT_EQ(shown.back(), QStringLiteral("key-99999"));
    EXPECT_EQ(tree()->topLevelItem(0)->childCount(), 100'001); // Name and every Contents
    EXPECT_EQ(page(), QStringLiteral("XMLTab"));
}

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
    start({httpResponse(200, "OK", bucketList({})), httpResponse(200, "OK", itemList({"k1", "k2"}, ""))});
    harness->click("btnListBuckets");
    EXPECT_EQ(listed(), QStringList());
    EXPECT_EQ(text("lbItemName"), QStringLiteral("Buckets"));
    EXPECT_EQ(page(), QStringLiteral("XMLTab"));
    EXPECT_EQ(treeRoot(), QStringLiteral("ListAllMyBucketsResult"));
    harness->click("btnListBucket");
    EXPECT_EQ(listed(), QStringList({"k1", "k2"}));
}

TEST_F(ListingTest, SelectedEntryGoesToTheNameBoxOfItsKind) {
    start({httpResponse(200, "OK", bucketList({"demokey-first", "demokey-second"})),
           httpResponse(200, "OK", itemList({"x.txt", "y.txt", "z.txt"}))});
    harness->click("btnListBuckets");
    clickEntry(1);
    EXPECT_EQ(harness->control<QLineEdit>("EbBucketName")->text(), QStringLiteral("second"));
    EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QStringLiteral("Item"));

    harness->click("btnListBucket");
    // The next listing used the name taken over, with the prefix put back.
    EXPECT_EQ(requestTargets(*server).back(), "GET /demokey-second");
    clickEntry(2);
    EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QStringLiteral("z.txt"));
    EXPECT_EQ(harness->control<QLineEdit>("EbBucketName")->text(), QStringLiteral("second"));

    // The arrow keys move the selection and fill the box just as a click does.
    auto* list = harness->control<QListWidget>("lstItems");
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QStringLiteral("y.txt"));
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QStringLiteral("x.txt"));
}

TEST_F(ListingTest, ANewListingSelectsNothingAndSendsNothing) {
    start({httpResponse(200, "OK", itemList({"x.txt"}))});
    harness->click("btnListBucket");
    auto* list = harness->control<QListWidget>("lstItems");
    list->setFocus(); // focus alone does not pick an entry
    EXPECT_TRUE(list->selectedItems().isEmpty());
    EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QStringLiteral("Item"));
    EXPECT_EQ(server->acceptedCount(), 1u);
}

struct RoundTripCase {
    const char* title;
    const char* listedXml;    // as it stands in the listing
    const char* shown;        // the entry in the list and then in the box
    const char* deleteTarget; // the target of the next request with that name
};

const RoundTripCase kRoundTrips[] = {
    {"blanks", "my  file .txt", "my  file .txt", "DELETE /demokey-TestBucket/my%20%20file%20.txt"},
    {"ampersand_less", "a&amp;b&lt;c", "a&b<c", "DELETE /demokey-TestBucket/a%26b%3Cc"},
    {"percent_plus", "100%+1", "100%+1", "DELETE /demokey-TestBucket/100%25%2B1"},
    {"non_ascii", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5",
     "DELETE /demokey-TestBucket/%C3%A9t%C3%A9%20%E6%97%A5"},
};

class RoundTripTest : public ListingTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTripTest, ListedKeyReachesTheSameItemAgain) {
    start({httpResponse(200, "OK", itemList({GetParam().listedXml})), httpResponse(204, "No Content", "")});
    harness->click("btnListBucket");
    ASSERT_EQ(listed(), QStringList({QString::fromUtf8(GetParam().shown)}));
    clickEntry(0);
    EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QString::fromUtf8(GetParam().shown));
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness->click("btnDeleteBucketItem");
    ASSERT_EQ(server->requests().size(), 2u);
    EXPECT_EQ(requestTargets(*server)[1], GetParam().deleteTarget);
}

TEST_P(RoundTripTest, ListedBucketReachesTheSameBucketAgain) {
    const std::string bucketXml = std::string("demokey-") + GetParam().listedXml;
    start({httpResponse(200, "OK", bucketList({bucketXml})), httpResponse(204, "No Content", "")});
    harness->click("btnListBuckets");
    ASSERT_EQ(listed(), QStringList({QString::fromUtf8(GetParam().shown)}));
    clickEntry(0);
    EXPECT_EQ(harness->control<QLineEdit>("EbBucketName")->text(), QString::fromUtf8(GetParam().shown));
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness->click("btnDeleteBucket");
    ASSERT_EQ(server->requests().size(), 2u);
    // The bucket of the item target above: the same escaping, with the prefix in front.
    std::string expected = GetParam().deleteTarget;
    expected = "DELETE /demokey-" + expected.substr(std::string("DELETE /demokey-TestBucket/").size());
    EXPECT_EQ(requestTargets(*server)[1], expected);
}

INSTANTIATE_TEST_SUITE_P(Names, RoundTripTest, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTripCase>& param) {
                             return std::string(param.param.title);
                         });

} // namespace
