#include "WindowHarness.h"
#include "support/FolderBucket.h"
#include "support/RawRequest.h"
#include "support/ScriptedServer.h"
#include "ui/Dialogs.h"

#include <QAbstractItemModel>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kKeys = {
    "top.txt",           "photos/a.jpg",      "photos/b.jpg",
    "photos/2026/x.jpg", "photos/2026/y.jpg", "photos/2026/05/d.jpg",
    "photos/2025/z.jpg", "docs/r.txt",        "zeta/q",
};

// The window against a bucket that lists folders as S3 does; requests whose
// number (from 0) is holdFrom or later are read and never answered, until the
// client goes away.
class FolderTest : public ::testing::Test {
protected:
    void start(FolderBucket folderBucket, std::size_t holdFrom = SIZE_MAX) {
        bucket = std::move(folderBucket);
        server = std::make_unique<ScriptedServer>([this, holdFrom](ScriptedServer::Connection& connection) {
            const std::string raw = connection.readRequest();
            if (raw.empty())
                return;
            if (requestsRead++ >= holdFrom) {
                connection.holdUntilClientGone();
                return;
            }
            const RawRequest request = parsedRequest(raw);
            if (request.verb == "DELETE")
                connection.send("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
            else if (request.verb == "POST")
                connection.send(xmlResponse("<DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"/>"));
            else
                connection.send(xmlResponse(bucket.pageFor(request.target)));
            connection.close();
        });
        harness = WindowHarness::shownOn(server->port());
    }
    QListView* list() const { return harness->control<QListView>("lstItems"); }
    QStringList listed() const {
        QStringList names;
        for (int i = 0; i < list()->model()->rowCount(); ++i)
            names.append(list()->model()->index(i, 0).data().toString());
        return names;
    }
    QString text(const char* label) const { return harness->control<QLabel>(label)->text(); }
    QString objectName() const { return harness->control<QLineEdit>("ebObjectName")->text(); }
    void setObjectName(const QString& name) { harness->control<QLineEdit>("ebObjectName")->setText(name); }
    QRect rowRect(int row) const { return list()->visualRect(list()->model()->index(row, 0)); }
    void clickRow(int row) { QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, rowRect(row).center()); }
    void doubleClickRow(int row) {
        clickRow(row);
        QTest::mouseDClick(list()->viewport(), Qt::LeftButton, {}, rowRect(row).center());
    }
    std::string lastTarget() const { return requestTargetsButUploadsCheck(*server).back(); }

    FolderBucket bucket;
    std::atomic<std::size_t> requestsRead{0};
    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<WindowHarness> harness;
};

TEST_F(FolderTest, AFolderListsItsLevelSubPrefixesFirstBelowAnUpRow) {
    start({kKeys});
    setObjectName(QStringLiteral("  photos/ "));
    harness->click("btnListBucket");
    EXPECT_EQ(requestTargetsButUploadsCheck(*server),
              std::vector<std::string>{"GET /demokey-TestBucket?delimiter=%2F&prefix=photos%2F"});
    EXPECT_EQ(listed(), QStringList({"../", "photos/2025/", "photos/2026/", "photos/a.jpg", "photos/b.jpg"}));
    EXPECT_EQ(text("lbItemName"), QStringLiteral("TestBucket/photos/"));
    EXPECT_EQ(harness->window().stripText(), QStringLiteral("4 items"));
    EXPECT_EQ(text("lbMessage"), QString());
    EXPECT_EQ(harness->control<QTabWidget>("PageControl1")->currentWidget()->objectName(), QStringLiteral("XMLTab"));
    EXPECT_TRUE(harness->idle());

    // A sub-prefix goes to the name box as a key does, and so does the level above for "../".
    clickRow(2);
    EXPECT_EQ(objectName(), QStringLiteral("photos/2026/"));
    clickRow(3);
    EXPECT_EQ(objectName(), QStringLiteral("photos/a.jpg"));
    clickRow(0);
    EXPECT_EQ(objectName(), QString());
    EXPECT_EQ(requestTargetsButUploadsCheck(*server).size(), 1u) << "clicks send nothing";
}

TEST_F(FolderTest, DoubleClickOrEnterGoesDownAndTheUpRowGoesUpToTheTop) {
    start({kKeys});
    setObjectName(QStringLiteral("photos/"));
    harness->click("btnListBucket");
    doubleClickRow(2);
    EXPECT_EQ(lastTarget(), "GET /demokey-TestBucket?delimiter=%2F&prefix=photos%2F2026%2F");
    EXPECT_EQ(listed(), QStringList({"../", "photos/2026/05/", "photos/2026/x.jpg", "photos/2026/y.jpg"}));
    EXPECT_EQ(text("lbItemName"), QStringLiteral("TestBucket/photos/2026/"));
    EXPECT_EQ(objectName(), QStringLiteral("photos/2026/"));
    EXPECT_EQ(harness->window().stripText(), QStringLiteral("3 items"));

    // Enter on the selected sub-prefix.
    clickRow(1);
    list()->setFocus();
    QTest::keyClick(list(), Qt::Key_Return);
    EXPECT_EQ(lastTarget(), "GET /demokey-TestBucket?delimiter=%2F&prefix=photos%2F2026%2F05%2F");
    EXPECT_EQ(listed(), QStringList({"../", "photos/2026/05/d.jpg"}));

    // Up, level by level, to the top, which has no row above it.
    for (const char* above : {"photos/2026/", "photos/", ""}) {
        doubleClickRow(0);
        EXPECT_EQ(objectName(), QString::fromLatin1(above));
        EXPECT_EQ(text("lbItemName"), QStringLiteral("TestBucket/") + QString::fromLatin1(above));
    }
    EXPECT_EQ(lastTarget(), "GET /demokey-TestBucket?delimiter=%2F");
    EXPECT_EQ(listed(), QStringList({"docs/", "photos/", "zeta/", "top.txt"}));

    // A key opens nothing.
    const std::size_t before = server->acceptedCount();
    doubleClickRow(3);
    EXPECT_EQ(server->acceptedCount(), before);
    EXPECT_TRUE(harness->idle());
}

// Without a name ending in "/" the listing is the whole bucket, flat, on the wire as it always was.
TEST_F(FolderTest, AnyOtherNameListsTheWholeBucketAsBefore) {
    start({kKeys});
    for (const char* name : {"", "Item", "photos", "photos/a.jpg"}) {
        setObjectName(QString::fromLatin1(name));
        harness->click("btnListBucket");
        EXPECT_EQ(lastTarget(), "GET /demokey-TestBucket") << name;
        EXPECT_EQ(listed().size(), static_cast<int>(kKeys.size())) << name;
        EXPECT_FALSE(listed().contains(QStringLiteral("../"))) << name;
        EXPECT_EQ(text("lbItemName"), QStringLiteral("Bucket items")) << name;
        EXPECT_EQ(harness->window().stripText(), QStringLiteral("9 items")) << name;
    }
    // The bytes of the request: no query, nothing the listing before folders did not send.
    const RawRequest first = parsedRequest(server->requests().front());
    EXPECT_EQ(first.target, "/demokey-TestBucket");
    EXPECT_EQ(first.version, "HTTP/1.0");
}

// Pages of two entries: the sub-prefixes of later pages still stand before every key.
TEST_F(FolderTest, SubPrefixesOfEveryPageComeBeforeTheKeys) {
    std::vector<std::string> keys;
    for (const char* name : {"p/a", "p/b/1", "p/c", "p/d/1", "p/d/2", "p/e", "p/f/1", "p/g"})
        keys.push_back(name);
    for (const bool nextMarker : {false, true}) {
        start({keys, 2, nextMarker});
        setObjectName(QStringLiteral("p/"));
        harness->click("btnListBucket");
        EXPECT_EQ(listed(), QStringList({"../", "p/b/", "p/d/", "p/f/", "p/a", "p/c", "p/e", "p/g"})) << nextMarker;
        // The page that ended on a prefix went on after it, not after the key before it.
        const std::vector<std::string> targets = requestTargetsButUploadsCheck(*server);
        ASSERT_EQ(targets.size(), 4u);
        EXPECT_EQ(targets[1], "GET /demokey-TestBucket?delimiter=%2F&marker=p%2Fb%2F&prefix=p%2F");
        EXPECT_EQ(targets[2], "GET /demokey-TestBucket?delimiter=%2F&marker=p%2Fd%2F&prefix=p%2F");
        EXPECT_EQ(harness->window().stripText(), QStringLiteral("7 items"));
        EXPECT_TRUE(harness->idle());
        harness.reset();
        server.reset();
        requestsRead = 0;
    }
}

// Forty keys in pages of ten; the fourth request is never answered.
FolderBucket heldListing() {
    FolderBucket listing;
    listing.pageSize = 10;
    for (int i = 0; i < 40; ++i)
        listing.keys.push_back(std::string("k").append(std::to_string(100 + i)));
    return listing;
}

// Runs action once the list holds rows rows, from within the listing.
void onceListed(QAbstractItemModel* model, int rows, std::function<void()> action) {
    auto* context = new QObject(model);
    QObject::connect(model, &QAbstractItemModel::rowsInserted, context, [=] {
        if (model->rowCount() < rows)
            return;
        context->deleteLater();
        QObject::disconnect(model, nullptr, context, nullptr);
        action();
    });
}

TEST_F(FolderTest, CancelMidListingAbortsTheRequestAndKeepsWhatWasListed) {
    start(heldListing(), 3);
    // Cancel comes on once the listing runs, and is clicked while the held page waits.
    bool cancelOnDuringListing = false;
    onceListed(list()->model(), 30, [&] {
        cancelOnDuringListing = harness->control<QPushButton>("btnCancel")->isEnabled() &&
                                !harness->control<QPushButton>("btnListBucket")->isEnabled();
        // The click waits until the request is in flight, so that the abort is what ends it.
        auto* poll = new QTimer(list());
        QObject::connect(poll, &QTimer::timeout, poll, [&, poll] {
            if (requestsRead < 4)
                return;
            poll->deleteLater();
            poll->stop();
            harness->click("btnCancel");
        });
        poll->start(1);
    });
    harness->click("btnListBucket");
    EXPECT_TRUE(cancelOnDuringListing);
    EXPECT_EQ(listed().size(), 30);
    EXPECT_EQ(listed().back(), QStringLiteral("k129"));
    EXPECT_EQ(harness->window().stripText(), QStringLiteral("stopped after 30 items"));
    EXPECT_EQ(text("lbMessage"), QStringLiteral("Cancelled"));
    EXPECT_EQ(harness->control<QTabWidget>("PageControl1")->currentWidget()->objectName(), QStringLiteral("XMLTab"));
    EXPECT_TRUE(harness->idle());
    // The held request's connection was closed by the abort, not left to its deadline.
    EXPECT_TRUE(server->waitForFinished(4, std::chrono::seconds(10)));
    EXPECT_EQ(server->acceptedCount(), 4u);

    // The next listing goes out and ends as any other.
    harness.reset();
    server.reset();
    requestsRead = 0;
    start(heldListing());
    harness->click("btnListBucket");
    EXPECT_EQ(listed().size(), 40);
    EXPECT_EQ(harness->window().stripText(), QStringLiteral("40 items"));
}

TEST_F(FolderTest, CancelWhileTheFirstRequestWaitsListsNothing) {
    start(heldListing(), 0);
    auto* poll = new QTimer(list());
    QObject::connect(poll, &QTimer::timeout, poll, [&, poll] {
        if (requestsRead < 1)
            return;
        poll->stop();
        harness->click("btnCancel");
    });
    poll->start(1);
    harness->click("btnListBucket");
    EXPECT_EQ(listed(), QStringList());
    EXPECT_EQ(harness->window().stripText(), QStringLiteral("stopped after 0 items"));
    EXPECT_EQ(text("lbMessage"), QStringLiteral("Cancelled"));
    EXPECT_TRUE(harness->idle());
    EXPECT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
}

TEST_F(FolderTest, ClosingTheWindowMidListingCancelsIt) {
    start(heldListing(), 2);
    onceListed(list()->model(), 20, [&] {
        auto* poll = new QTimer(list());
        QObject::connect(poll, &QTimer::timeout, poll, [&, poll] {
            if (requestsRead < 3)
                return;
            poll->stop();
            harness->window().close();
        });
        poll->start(1);
    });
    harness->click("btnListBucket");
    EXPECT_FALSE(harness->window().isVisible());
    EXPECT_TRUE(TMessageBox::shown().empty());
    EXPECT_EQ(listed().size(), 20);
    EXPECT_EQ(text("lbMessage"), QStringLiteral("Cancelled"));
    EXPECT_TRUE(server->waitForFinished(3, std::chrono::seconds(10)));
    EXPECT_EQ(server->acceptedCount(), 3u);
}

// What "Delete item" does in a folder's listing: a key leaves the list, and
// folders selected beside keys go with every key under them.
TEST_F(FolderTest, DeletingInAFolderTakesSelectedFoldersWithEverythingUnderThem) {
    start({kKeys});
    setObjectName(QStringLiteral("photos/"));
    harness->click("btnListBucket");
    ASSERT_EQ(listed(), QStringList({"../", "photos/2025/", "photos/2026/", "photos/a.jpg", "photos/b.jpg"}));

    clickRow(3);
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness->click("btnDeleteBucketItem");
    EXPECT_EVENTUALLY(harness->idle());
    EXPECT_EQ(lastTarget(), "DELETE /demokey-TestBucket/photos%2Fa.jpg");
    EXPECT_EQ(listed(), QStringList({"../", "photos/2025/", "photos/2026/", "photos/b.jpg"}));
    EXPECT_EQ(harness->window().stripText(), QStringLiteral("Deleted photos/a.jpg"));

    // The up row among the selected ones counts for nothing.
    list()->selectionModel()->clearSelection();
    for (int row : {0, 2, 3})
        list()->selectionModel()->select(list()->model()->index(row, 0), QItemSelectionModel::Select);
    const std::size_t before = requestTargetsButUploadsCheck(*server).size();
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness->click("btnDeleteBucketItem");
    EXPECT_EVENTUALLY(harness->idle());
    EXPECT_EQ(TMessageBox::shownTexts().back(), QStringLiteral("Delete 4 items from bucket?"));
    const std::vector<std::string> targets = requestTargetsButUploadsCheck(*server);
    ASSERT_EQ(targets.size(), before + 2);
    EXPECT_EQ(targets[before], "GET /demokey-TestBucket?prefix=photos%2F2026%2F") << "the whole folder, flat";
    EXPECT_EQ(targets[before + 1], "POST /demokey-TestBucket?delete");
    RawRequest deletion;
    ASSERT_TRUE(parseRequest(server->requests().back(), deletion));
    for (const char* key : {"photos/2026/05/d.jpg", "photos/2026/x.jpg", "photos/2026/y.jpg", "photos/b.jpg"})
        EXPECT_NE(deletion.body.find(std::string("<Key>") + key + "</Key>"), std::string::npos) << key;
    EXPECT_EQ(listed(), QStringList({"../", "photos/2025/"}));
}

} // namespace
