/*
 * Checks how facts about stored objects become text, stay with their rows in the name list, and
 * reach the user through tooltips, the strip and a context menu. The first tests call the text
 * functions and the model directly. The ObjectMenu tests script an HTTP server with canned
 * answers, point a real window at its port, drive the widgets, and compare what the window shows
 * with the requests the server received. Expected times depend on the time zone, so the tests that
 * format times hold a ScopedTimeZone while they do it.
 */
#include "WindowHarness.h"
#include "support/ScopedTimeZone.h"
#include "ui/NameList.h"
#include "ui/ObjectFactsText.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>
#include <QToolTip>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

// 2024-05-01T12:00:00Z
constexpr std::int64_t MayDay = 1714564800;

struct SizeCase {
    std::int64_t bytes;
    const char* text;
};

TEST(ObjectFactsText, SizesReadInTheLargestUnitWithTheExactCount) {
    // Below 1024 the count stands alone; from 1024 on it moves into parentheses behind the scaled
    // value. 1572864 / 1048576 gives 1.5 MiB. TiB is the last unit: 3 << 50 is 3 * 1024 TiB and
    // reads 3072.0 TiB. The 3 is made 64 bits wide before the shift, since an int could not hold
    // the result.
    const SizeCase cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {1023, "1023 bytes"},
        {1024, "1.0 KiB (1,024 bytes)"},
        {1572864, "1.5 MiB (1,572,864 bytes)"},
        {5368709120, "5.0 GiB (5,368,709,120 bytes)"},
        {std::int64_t{3} << 50, "3072.0 TiB (3,377,699,720,527,872 bytes)"},
    };
    for (const SizeCase& c : cases)
        EXPECT_EQ(sizeText(c.bytes), c.text) << c.bytes;
}

struct ZoneCase {
    const char* zone;
    std::int64_t when;
    const char* text;
};

TEST(ObjectFactsText, TimesReadInTheUsersZoneWithItsOffsetThen) {
    // MayDay is noon UTC, so each zone's expected hour is 12 plus its offset, for example 12:00 +
    // 5:30 = 17:30. Central Europe appears twice because the offset has to belong to the time
    // being formatted, +0200 in May and +0100 in January, and not to the day the test runs.
    const ZoneCase cases[] = {
        {CentralEurope, MayDay, "2024-05-01 14:00:00 +0200"},
        {CentralEurope, 1704110400, "2024-01-01 13:00:00 +0100"}, // winter time
        {UsEastern, MayDay, "2024-05-01 08:00:00 -0400"},
        {India, MayDay, "2024-05-01 17:30:00 +0530"},
        {"UTC0", 0, "1970-01-01 00:00:00 +0000"},
    };
    for (const ZoneCase& c : cases) {
        // Has to stay alive until localTimeText has returned; each pass sets its own zone.
        const ScopedTimeZone zone(c.zone);
        EXPECT_EQ(localTimeText(c.when), c.text) << c.zone;
    }
}

TEST(ObjectFactsText, OnlyTheFactsGivenAreTold) {
    const ScopedTimeZone zone("UTC0");
    // The fields are positional: key, size, last modified, ETag, storage class. The last two are
    // both strings, so swapping them would still compile. The texts tell the storage class before
    // the ETag.
    const TObjectFacts all{"k", 5, MayDay, "e-2", "GLACIER"};
    EXPECT_EQ(factsTooltipLines(all),
              (std::vector<std::string>{"k", "Size: 5 bytes", "Last modified: 2024-05-01 12:00:00 +0000",
                                        "Storage class: GLACIER", "ETag: e-2"}));
    EXPECT_EQ(factsStripText(all), "5 bytes, modified 2024-05-01 12:00:00 +0000, GLACIER, ETag e-2");
    // A missing number is nullopt and a missing string is empty, so an object of 0 bytes stays
    // distinct from one whose size is unknown.
    const TObjectFacts keyOnly{"k", std::nullopt, std::nullopt, "", ""};
    EXPECT_EQ(factsTooltipLines(keyOnly), std::vector<std::string>{"k"});
    // The tooltip still has the key to show, but this strip text leaves the key out and so ends up
    // empty.
    EXPECT_EQ(factsStripText(keyOnly), "");
    TObjectProperties bare;
    // A missing content type is spelled out as (none), whereas other missing properties are left
    // out.
    EXPECT_EQ(propertiesStripText("k", bare), "k: content type (none)");
}

// The facts stay with their keys when rows go (a multi-key delete, one key) and are none
// for rows appended without them.
TEST(NameListFacts, FollowTheirRowsThroughRemovals) {
    TNameListModel model;
    model.append({"a", "b", "c"}, {{"a", 1, MayDay, "ea", "STANDARD"},
                                   {"b", 2, std::nullopt, "eb", "GLACIER"},
                                   {"c", std::nullopt, MayDay, "ec", "STANDARD"}});
    model.append({"d"});
    // Rows 0 and 1 go, so c moves from row 2 to 0 and d from 3 to 1. Facts still looked up by the
    // old row would give a's for row 0.
    model.removeIf([](std::string_view name) { return name == "a" || name == "b"; });
    ASSERT_EQ(model.rowCount(), 2);
    const std::optional<TObjectFacts> c = model.facts(0);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->key, "c");
    EXPECT_EQ(c->size, std::nullopt);
    EXPECT_EQ(c->lastModified, MayDay);
    EXPECT_EQ(c->etag, "ec");
    EXPECT_EQ(c->storageClass, "STANDARD");
    EXPECT_FALSE(model.facts(1));
    EXPECT_FALSE(model.index(1, 0).data(Qt::ToolTipRole).isValid());
    // Row 1 has no facts, so this checks that e's land on its own row 2 and do not slide into d's
    // place.
    model.append({"e"}, {{"e", 5, std::nullopt, "ee", "GLACIER"}});
    ASSERT_TRUE(model.facts(2));
    EXPECT_EQ(model.facts(2)->etag, "ee");
    EXPECT_EQ(model.facts(2)->storageClass, "GLACIER");
    EXPECT_EQ(model.facts(0)->etag, "ec");
    // A single key deleted.
    EXPECT_TRUE(model.removeName("c"));
    EXPECT_FALSE(model.facts(0)) << "d has none";
    ASSERT_TRUE(model.facts(1));
    EXPECT_EQ(model.facts(1)->key, "e");
    EXPECT_EQ(model.facts(1)->etag, "ee");
    model.clear();
    EXPECT_FALSE(model.facts(0));
}

// However an ETag is kept, it reads back as it was listed.
TEST(NameListFacts, ETagsOfEveryShapeReadBackAsListed) {
    // The first is 32 lower-case hex digits; the others each break that shape: a part suffix,
    // upper case, a g that is no hex digit, a single letter, nothing at all. A compact form that
    // fits only the first would change or lose one of these.
    const std::vector<std::string> etags = {"0123456789abcdef0123456789abcdef",
                                            "0123456789abcdef0123456789abcdef-12",
                                            "0123456789ABCDEF0123456789ABCDEF",
                                            "0123456789abcdef0123456789abcdeg",
                                            "e",
                                            ""};
    TNameListModel model;
    std::vector<std::string> names;
    std::vector<TObjectFacts> facts;
    for (std::size_t i = 0; i < etags.size(); ++i) {
        names.push_back("k" + std::to_string(i));
        facts.push_back({names.back(), 1, std::nullopt, etags[i], ""});
    }
    model.append(names, facts);
    // One row put in front, without facts, moves each key down by one; hence the i + 1 below.
    model.insert(0, {"sub/"});
    for (std::size_t i = 0; i < etags.size(); ++i) {
        const std::optional<TObjectFacts> read = model.facts(static_cast<int>(i) + 1);
        ASSERT_TRUE(read) << i;
        EXPECT_EQ(read->etag, etags[i]) << i;
    }
    EXPECT_TRUE(model.removeName("k1"));
    // The rows were sub/, k0, k1, k2, so with k1 gone k2 sits at row 2 and must bring its own ETag
    // along.
    EXPECT_EQ(model.facts(2)->etag, etags[2]);
}

const char* const Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";
// A key whose text would read as markup, and one with a blank.
const QString OddKey = QStringLiteral("a<b>.txt");
// The slash matters too: request paths and links are expected to carry it as %2F and the blank as
// %20.
const QString BlankKey = QStringLiteral("dir/c d");

// The first key has every fact and the second only a size, so one answer covers full and partial
// facts. The ETag comes in quotes, which the shown text drops. IsTruncated is false, so there is
// no further page to ask for.
std::string listing() {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"") + Namespace +
           "\"><Name>b</Name><IsTruncated>false</IsTruncated>"
           "<Contents><Key>a&lt;b&gt;.txt</Key><LastModified>2024-05-01T12:00:00.000Z</LastModified>"
           "<ETag>&quot;0123456789abcdef0123456789abcdef&quot;</ETag><Size>1572864</Size>"
           "<StorageClass>STANDARD</StorageClass></Contents>"
           "<Contents><Key>dir/c d</Key><Size>7</Size></Contents></ListBucketResult>";
}

// A complete raw response: Content-Length tells the object's size, and no body follows because it
// answers a HEAD. Size and ETag differ from those in listing(), so the strip's text reveals which
// of the two answers it came from.
std::string headAnswer() {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nLast-Modified: Wed, 01 May 2024 "
           "12:00:00 GMT\r\nETag: \"5d41402abc4b2a76b9719d911017c592\"\r\nx-amz-meta-author: Ada\r\n\r\n";
}

// Each test calls start() before any helper, because the helpers go through harness, which is null
// until then.
class ObjectMenu : public ::testing::Test {
protected:
    // The server comes first because its port goes into the window's settings. moreServiceLines is
    // appended to the ini text as it is, so each setting in it brings its own newline.
    void start(std::vector<std::string> responses, const std::string& moreServiceLines = "") {
        server = scriptedServer(std::move(responses));
        harness = std::make_unique<WindowHarness>(WindowHarness::iniFor("127.0.0.1:" + std::to_string(server->port())) +
                                                  moreServiceLines);
        harness->show();
    }
    QListView* list() const { return harness->control<QListView>("lstItems"); }
    // Gives an invalid index when no row shows exactly this name, which is why tests check
    // isValid() before relying on a row.
    QModelIndex row(const QString& name) const {
        const auto found =
            list()->model()->match(list()->model()->index(0, 0), Qt::DisplayRole, name, 1, Qt::MatchExactly);
        return found.isEmpty() ? QModelIndex() : found.front();
    }
    // Clicks the centre of the row as a user would, so the view's own selection handling runs; the
    // row has to be present and in view.
    void select(const QString& name) {
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, list()->visualRect(row(name)).center());
    }
    // Looks the action up by object name and gives null if there is none; callers use the result
    // unchecked.
    QAction* action(const char* name) const { return harness->window().findChild<QAction*>(QString::fromLatin1(name)); }
    QString strip() const { return harness->window().stripText(); }
    QString memo() const { return harness->control<QPlainTextEdit>("Memo1")->toPlainText(); }

    // Every test reads times in one zone, whatever the machine's.
    ScopedTimeZone zone{CentralEurope};
    // Declared before harness and so destroyed after it: the window goes while its server still
    // exists.
    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<WindowHarness> harness;
};

TEST_F(ObjectMenu, AListedKeysToolTipTellsItsFactsFromTheListingAlone) {
    start({httpResponse(200, "OK", listing())});
    harness->click("btnListBucket");
    ASSERT_TRUE(row(OddKey).isValid());
    // The tooltip is rich text, so the key's < and > are escaped, and white-space:pre keeps blanks
    // as they are and lines unwrapped.
    const QString expected = QStringLiteral("<p style='white-space:pre'>a&lt;b&gt;.txt<br>Size: 1.5 MiB (1,572,864 "
                                            "bytes)<br>Last modified: 2024-05-01 14:00:00 +0200<br>Storage class: "
                                            "STANDARD<br>ETag: 0123456789abcdef0123456789abcdef</p>");
    EXPECT_EQ(row(OddKey).data(Qt::ToolTipRole).toString(), expected);
    EXPECT_EQ(row(BlankKey).data(Qt::ToolTipRole).toString(),
              QStringLiteral("<p style='white-space:pre'>dir/c d<br>Size: 7 bytes</p>"));
    // Hovering shows it.
    const QPoint at = list()->visualRect(row(OddKey)).center();
    // Sending the event straight to the viewport replaces resting the mouse there and waiting.
    QHelpEvent hover(QEvent::ToolTip, at, list()->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(list()->viewport(), &hover);
    EXPECT_EVENTUALLY(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), expected);
    // The tooltip is shared by the whole process and could otherwise still be showing in a later
    // test.
    QToolTip::hideText();

    // Selecting the key puts the same facts into the strip.
    select(OddKey);
    EXPECT_EQ(strip(), QStringLiteral("1.5 MiB (1,572,864 bytes), modified 2024-05-01 14:00:00 +0200, STANDARD, ETag "
                                      "0123456789abcdef0123456789abcdef"));
    EXPECT_TRUE(harness->control<QLabel>("InfoStrip")->isVisible());
    // Hovering and selecting added no request; the listing is the only one.
    EXPECT_EQ(requestTargetsButUploadsCheck(*server), std::vector<std::string>{"GET /demokey-TestBucket"});
}

TEST_F(ObjectMenu, BucketsHaveNoFactsAndNoMenu) {
    start({httpResponse(200, "OK",
                        "<ListAllMyBucketsResult xmlns=\"" + std::string(Namespace) +
                            "\"><Buckets><Bucket><Name>demokey-x</Name></Bucket></Buckets></ListAllMyBucketsResult>")});
    harness->click("btnListBuckets");
    // The server names the bucket demokey-x; the list shows it without the access key prefix.
    ASSERT_TRUE(row(QStringLiteral("x")).isValid());
    EXPECT_FALSE(row(QStringLiteral("x")).data(Qt::ToolTipRole).isValid());
    const QPoint at = list()->visualRect(row(QStringLiteral("x"))).center();
    QContextMenuEvent rightClick(QContextMenuEvent::Mouse, at, list()->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(list()->viewport(), &rightClick);
    auto* menu = harness->window().findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    EXPECT_FALSE(menu->isVisible());
    // Its actions do nothing for a bucket.
    select(QStringLiteral("x"));
    // Triggered directly, as the menu did not open. The request count below stays at the one for
    // the bucket list.
    action("actProperties")->trigger();
    action("actCopyShareLink")->trigger();
    EXPECT_EQ(requestTargetsButUploadsCheck(*server).size(), 1u);
}

TEST_F(ObjectMenu, RightClickOnAKeySelectsItAndOffersPropertiesAndTheLink) {
    start({httpResponse(200, "OK", listing())});
    harness->click("btnListBucket");
    const QPoint at = list()->visualRect(row(BlankKey)).center();
    QContextMenuEvent rightClick(QContextMenuEvent::Mouse, at, list()->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(list()->viewport(), &rightClick);
    auto* menu = harness->window().findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    EXPECT_EVENTUALLY(menu->isVisible());
    QStringList texts;
    for (QAction* entry : menu->actions())
        texts.append(entry->text());
    EXPECT_EQ(texts, QStringList({"Properties", "Copy share link"}));
    EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), BlankKey);
    menu->close();
    // With several keys selected, the menu is about the one gone to last, not the first.
    list()->selectAll();
    // NoUpdate moves the current row and leaves the selection alone, so both keys stay selected
    // while the second one is current.
    list()->selectionModel()->setCurrentIndex(row(BlankKey), QItemSelectionModel::NoUpdate);
    ASSERT_EQ(list()->selectionModel()->selectedIndexes().size(), 2);
    // Emptied first, so that text left from earlier cannot satisfy the check.
    QGuiApplication::clipboard()->clear();
    action("actCopyShareLink")->trigger();
    EXPECT_TRUE(QGuiApplication::clipboard()->text().contains(QStringLiteral("/demokey-TestBucket/dir%2Fc%20d?")))
        << QGuiApplication::clipboard()->text().toStdString();
}

TEST_F(ObjectMenu, PropertiesSendsOneHeadAndShowsItsAnswerInTheStrip) {
    // The answers are listed in the order of the requests: the GET takes the listing, the HEAD
    // takes headAnswer().
    start({httpResponse(200, "OK", listing()), headAnswer()});
    harness->click("btnListBucket");
    select(OddKey);
    action("actProperties")->trigger();
    EXPECT_EQ(requestTargetsButUploadsCheck(*server),
              (std::vector<std::string>{"GET /demokey-TestBucket", "HEAD /demokey-TestBucket/a%3Cb%3E.txt"}));
    // These are the HEAD's values, 5 bytes where the listing said 1.5 MiB. No storage class
    // appears because the answer has no header for it.
    EXPECT_EQ(strip(), QStringLiteral("a<b>.txt: content type text/plain, 5 bytes, modified 2024-05-01 14:00:00 "
                                      "+0200, ETag 5d41402abc4b2a76b9719d911017c592, metadata author=Ada"));
    EXPECT_EQ(harness->control<QLabel>("lbMessage")->text(), QString());
}

TEST_F(ObjectMenu, PropertiesOfAKeyGoneMeanwhileIsAnError) {
    start({httpResponse(200, "OK", listing()), "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"});
    harness->click("btnListBucket");
    select(BlankKey);
    // The strip holds the selected key's listed facts by now; a failed HEAD must leave them
    // standing.
    const QString before = strip();
    action("actProperties")->trigger();
    EXPECT_EQ(requestTargetsButUploadsCheck(*server).back(), "HEAD /demokey-TestBucket/dir%2Fc%20d");
    EXPECT_EQ(harness->control<QLabel>("lbMessage")->text(), QStringLiteral("Error"));
    EXPECT_TRUE(memo().startsWith(QStringLiteral("Http Result: Not Found"))) << memo().toStdString();
    EXPECT_EQ(strip(), before);
}

TEST_F(ObjectMenu, CopyShareLinkPutsAPresignedUrlOnTheClipboardAndSaysUntilWhen) {
    start({httpResponse(200, "OK", listing())}, "LinkExpiry=2\n");
    harness->click("btnListBucket");
    select(OddKey);
    QGuiApplication::clipboard()->clear();
    // The clock may tick while the link is made, so its expiry is checked against a reading from
    // either side.
    const std::time_t before = std::time(nullptr);
    action("actCopyShareLink")->trigger();
    const std::time_t after = std::time(nullptr);

    const QString link = QGuiApplication::clipboard()->text();
    // arg() fills only the lowest-numbered marker, %1, and leaves %3C and %3E alone; a second
    // arg() call would take their %3 for a marker.
    const QString start = QStringLiteral("http://127.0.0.1:%1/demokey-TestBucket/a%3Cb%3E.txt?").arg(server->port());
    ASSERT_TRUE(link.startsWith(start)) << link.toStdString();
    EXPECT_FALSE(link.contains(QStringLiteral("demosecret")));
    const QUrlQuery query(link.mid(start.size()));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("AWSAccessKeyId")), QStringLiteral("demokey"));
    // Base64 of an HMAC-SHA1, its "=" encoded for the query.
    EXPECT_EQ(query.queryItemValue(QStringLiteral("Signature"), QUrl::FullyDecoded).size(), 28) << link.toStdString();
    // The 20 bytes of an HMAC-SHA1 make seven Base64 groups of four, 28 characters, the last
    // padded with a single "=". Ending in %3D also shows that the signature is the last query
    // item.
    EXPECT_TRUE(link.endsWith(QStringLiteral("%3D"))) << link.toStdString();
    // A missing or unreadable value becomes 0 here and fails the lower bound.
    const std::int64_t expires = query.queryItemValue(QStringLiteral("Expires")).toLongLong();
    // LinkExpiry=2: two hours from the moment it was made.
    EXPECT_GE(expires, before + 7200);
    EXPECT_LE(expires, after + 7200);
    EXPECT_EQ(strip(), QStringLiteral("Share link to a<b>.txt copied; it works until %1.")
                           .arg(QString::fromStdString(localTimeText(expires))));
    // Made here, not asked of the server.
    EXPECT_EQ(requestTargetsButUploadsCheck(*server).size(), 1u);
}

TEST_F(ObjectMenu, UnderVersion4TheLinkCarriesTheQueryAuthenticationFields) {
    start({httpResponse(200, "OK", listing())}, "Signature=4\nRegion=eu-west-1\n");
    harness->click("btnListBucket");
    select(BlankKey);
    action("actCopyShareLink")->trigger();
    const QString link = QGuiApplication::clipboard()->text();
    const QString start = QStringLiteral("http://127.0.0.1:%1/demokey-TestBucket/dir%2Fc%20d?").arg(server->port());
    ASSERT_TRUE(link.startsWith(start)) << link.toStdString();
    const QUrlQuery query(link.mid(start.size()));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("X-Amz-Algorithm")), QStringLiteral("AWS4-HMAC-SHA256"));
    // The credential also holds the access key and the signing date; the date changes daily, so
    // only the fixed end is compared.
    EXPECT_TRUE(query.queryItemValue(QStringLiteral("X-Amz-Credential"), QUrl::FullyDecoded)
                    .endsWith(QStringLiteral("/eu-west-1/s3/aws4_request")));
    // Unlike Expires above, this is a duration in seconds and not a moment. No LinkExpiry is set
    // here, so 86400 shows the default of 24 hours.
    EXPECT_EQ(query.queryItemValue(QStringLiteral("X-Amz-Expires")), QStringLiteral("86400"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("X-Amz-SignedHeaders")), QStringLiteral("host"));
    // An HMAC-SHA256 is 32 bytes, written as 64 hex digits.
    EXPECT_EQ(query.queryItemValue(QStringLiteral("X-Amz-Signature")).size(), 64);
}

TEST_F(ObjectMenu, TheMenuIsOffWhileATransferRuns) {
    start({httpResponse(200, "OK", listing())});
    harness->click("btnListBucket");
    // Called directly in place of running a transfer. Both actions have to follow the switch in
    // each direction.
    harness->window().ButtonEnable(false);
    EXPECT_FALSE(action("actProperties")->isEnabled());
    EXPECT_FALSE(action("actCopyShareLink")->isEnabled());
    harness->window().ButtonEnable(true);
    EXPECT_TRUE(action("actProperties")->isEnabled());
    EXPECT_TRUE(action("actCopyShareLink")->isEnabled());
}

} // namespace
