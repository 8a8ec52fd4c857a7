/*
 * Drives the transfer display first on its own, with a clock and a state the test sets by hand,
 * then inside a shown window whose transfers run against a scripted loopback server. The window
 * tests start a server, open the window on its port, queue the answer to the coming file dialog
 * and click a button. Servers that hold the connection freeze a transfer partway, so that the
 * display can be read while it stands still; btnCancel then ends it. What the window says about
 * the end is read once idle() holds.
 */
#include "TestFiles.h"
#include "WindowHarness.h"
#include "support/ScriptedServer.h"
#include "ui/Dialogs.h"
#include "ui/TransferProgress.h"

#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;

TEST(TransferProgressDisplay, EachPhaseInItsOwnWords) {
    // The display reads this variable through the lambda below, so time passes only where the test
    // adds to it and the rates come out exact.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    TTransferState state;
    QWidget window;
    TTransferProgress progress(&window, [&now] { return now; });
    EXPECT_EQ(progress.accessibleName(), QStringLiteral("Transfer progress"));
    EXPECT_TRUE(progress.isHidden()) << "nothing to show before a transfer";
    // follow() takes a first look by itself: the text is there without a refresh(). A state still
    // at its defaults reads as waiting, and -1 stands for a share that is not known.
    progress.follow([&state] { return state; });
    EXPECT_FALSE(progress.isHidden());
    EXPECT_EQ(progress.text(), QStringLiteral("Waiting for the server"));
    EXPECT_EQ(progress.percent(), -1);

    // The two numbers are the bytes done and the total: 42 of 100 gives 42 %.
    state = {TTransferState::TPhase::Preparing, 42, 100};
    progress.refresh();
    EXPECT_EQ(progress.text(), QStringLiteral("Preparing the upload: 42 %"));
    EXPECT_EQ(progress.percent(), 42);
    EXPECT_EQ(progress.accessibleDescription(), progress.text());

    // The body after the pass starts again from 0, with a rate of its own.
    state = {TTransferState::TPhase::Sending, 0, 8 << 20};
    progress.refresh();
    EXPECT_EQ(progress.text(), QStringLiteral("Sending: 0 %, 0 B of 8.0 MiB"));
    // Eight ticks of 250 ms with 256 KiB each make 2 MiB in 2 s, hence 1.0 MiB/s. That is 25 % of
    // 8 MiB, and the 6 MiB still to go take 6 s at this rate.
    for (int tick = 1; tick <= 8; ++tick) {
        now += 250ms;
        state.done = tick * (256 << 10);
        progress.refresh();
    }
    EXPECT_EQ(progress.text(), QStringLiteral("Sending: 25 %, 2.0 MiB of 8.0 MiB, 1.0 MiB/s, 6 s left"));
    EXPECT_EQ(progress.percent(), 25);
    // With done equal to the total there is nothing left to time, so the rate and the seconds left
    // give way to the wait for the answer.
    state.done = 8 << 20;
    progress.refresh();
    EXPECT_EQ(progress.text(), QStringLiteral("Sending: 100 %, 8.0 MiB of 8.0 MiB, waiting for the answer"));

    // A download whose length is not announced.
    state = {TTransferState::TPhase::Receiving, 0, -1};
    // This look at 0 bytes is the start the rate is measured from: 3 MiB one second later give 3.0
    // MiB/s. A total of -1 leaves out the share, the total and the time left.
    progress.refresh();
    now += 1s;
    state.done = 3 << 20;
    progress.refresh();
    EXPECT_EQ(progress.text(), QStringLiteral("Receiving: 3.0 MiB, 3.0 MiB/s"));
    EXPECT_EQ(progress.percent(), -1);

    progress.stop();
    EXPECT_TRUE(progress.isHidden());
}

class ProgressWindowTest : public ::testing::Test {
protected:
    // The server has to be running first, because the window is opened on the port it got.
    void open(std::unique_ptr<ScriptedServer> started) {
        server = std::move(started);
        harness = WindowHarness::shownOn(server->port());
    }
    TTransferProgress* progress() const { return harness->window().findChild<TTransferProgress*>(); }
    QString message() const { return harness->control<QLabel>("lbMessage")->text(); }
    QStringList memoLines() const {
        return harness->control<QPlainTextEdit>("Memo1")->toPlainText().split(QLatin1Char('\n'));
    }
    // Both halves are needed: the worker has ended, and the window has enabled its buttons again,
    // so a test that waited for this reads the state after the transfer.
    bool idle() const {
        return harness->window().NoThreadActive() && harness->control<QPushButton>("btnLoad")->isEnabled();
    }
    // The shown controls the display overlaps, at the window's present size.
    QStringList covered() const {
        // geometry() is relative to the parent widget, so only the window's direct children are
        // compared with the display. An empty list means that nothing shown lies under it.
        QStringList names;
        const QRect place = progress()->geometry();
        for (QWidget* control : harness->window().findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (control != progress() && !control->isHidden() && control->geometry().intersects(place))
                names << control->objectName();
        return names;
    }
    // Also queues the file as the answer to the next file dialog, so it has to be called before
    // the click on btnSaveFile.
    QString uploadOf(int bytes) {
        const QString path = qtPath(files, QStringLiteral("upload.bin"));
        writeFile(path, QByteArray(bytes, 'p'));
        TFileDialogs::setNextFileName(path);
        return path;
    }

    // Members are destroyed in reverse order: the window goes first, then the server it talks to,
    // then the folder with the files it was sending.
    TempDir files;
    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<WindowHarness> harness;
};

TEST_F(ProgressWindowTest, AnUploadShowsItsShareCoversNoControlAndStallsVisibly) {
    // Takes nothing: the upload stops once the socket buffers are full.
    open(std::make_unique<ScriptedServer>(
        [](ScriptedServer::Connection& connection) { connection.holdUntilClientGone(); }));
    ASSERT_NE(progress(), nullptr);
    EXPECT_TRUE(progress()->isHidden());
    // 48 MiB is meant to be far more than the socket buffers take, so the upload stops somewhere
    // between 0 and 100 %.
    uploadOf(48 << 20);
    harness->click("btnSaveFile");

    EXPECT_EVENTUALLY(progress()->isVisible() && progress()->percent() > 0);
    EXPECT_EQ(progress()->accessibleName(), QStringLiteral("Transfer progress"));
    // How much went out before the stall depends on the system's buffers, so the share and the
    // amount are matched by shape; only the total, 48 << 20 bytes, is fixed.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Sending: \\d+ %, [0-9.]+ [KM]iB of 48.0 MiB"))
                    .match(progress()->text())
                    .hasMatch())
        << progress()->text().toStdString();
    EXPECT_LT(progress()->percent(), 100);
    // The status line goes on as it always did, one text per socket event.
    EXPECT_TRUE(message().startsWith(QStringLiteral("Bytes written: "))) << message().toStdString();

    EXPECT_EQ(covered(), QStringList());
    // The overlap is checked at a second size as well, since a display that stretches could run
    // into a neighbour only once the window is larger.
    harness->window().resize(711, 583);
    EXPECT_EQ(covered(), QStringList());
    EXPECT_EQ(progress()->width(), 477) << "it stretches with the window";
    harness->window().resize(611, 503);

    // Nothing moves any more: the display says so instead of a rate.
    (void)QTest::qWaitFor([&] { return progress()->text().contains(QStringLiteral("nothing moved for")); }, 10000);
    // The result of the wait above is dropped on purpose: this check repeats the condition and
    // prints the text that was shown instead.
    EXPECT_TRUE(progress()->text().contains(QStringLiteral("nothing moved for"))) << progress()->text().toStdString();
    EXPECT_FALSE(progress()->text().contains(QStringLiteral("/s")));

    harness->click("btnCancel");
    EXPECT_EVENTUALLY(idle());
    EXPECT_TRUE(progress()->isHidden()) << "gone once the transfer has ended";
    EXPECT_EQ(message(), QStringLiteral("Cancelled"));
}

TEST_F(ProgressWindowTest, ADownloadShowsItsShareOfTheAnnouncedLengthInTheStripsPlace) {
    open(std::make_unique<ScriptedServer>([](ScriptedServer::Connection& connection) {
        connection.readRequest();
        // The head announces 10 MiB and 4 MiB follow, so the display comes to rest at 40 %. The
        // hold keeps the connection open; closing it would end the download early.
        connection.send("HTTP/1.0 200 OK\r\nContent-Length: 10485760\r\n\r\n" + std::string(4 << 20, 'd'));
        connection.holdUntilClientGone();
    }));
    auto* strip = harness->window().findChild<QLabel*>(QStringLiteral("InfoStrip"));
    ASSERT_NE(strip, nullptr);
    EXPECT_TRUE(strip->isHidden()) << "nothing to say yet";
    harness->window().showStrip(QStringLiteral("Bucket b created"));
    EXPECT_TRUE(strip->isVisible());
    EXPECT_EQ(strip->geometry(), progress()->geometry()) << "the same place beside the title";

    TFileDialogs::setNextFileName(qtPath(files, QStringLiteral("download.bin")));
    harness->click("btnGetFile");
    EXPECT_EVENTUALLY(progress()->text().startsWith(QStringLiteral("Receiving: 40 %, 4.0 MiB of 10.0 MiB")));
    EXPECT_EQ(progress()->percent(), 40);
    // The strip is only hidden, not emptied: once the transfer has ended it is visible again
    // without another showStrip(). An empty text is what takes it away for good, at the end of the
    // test.
    EXPECT_TRUE(strip->isHidden()) << "the progress takes its place";
    harness->click("btnCancel");
    EXPECT_EVENTUALLY(idle());
    EXPECT_TRUE(progress()->isHidden());
    EXPECT_TRUE(strip->isVisible());
    harness->window().showStrip({});
    EXPECT_TRUE(strip->isHidden());
}

TEST_F(ProgressWindowTest, TheHashPassOfASignedUploadOverHttpShowsItsOwnProgressAndCanBeCancelled) {
    // open() is not used here because the window needs two more settings lines than shownOn() is
    // given.
    server = std::make_unique<ScriptedServer>(
        [](ScriptedServer::Connection& connection) { connection.holdUntilClientGone(); });
    // The highest threshold, so that even this file goes in one PUT.
    harness = std::make_unique<WindowHarness>(WindowHarness::iniFor("127.0.0.1:" + std::to_string(server->port())) +
                                              "Signature=4\nMultipartThreshold=5120\n");
    harness->show();
    // Large enough for the pass to take a few seconds; sparse, so it takes no room;
    // and no larger than the multipart threshold, so it goes in one PUT.
    const QString path = qtPath(files, QStringLiteral("large.img"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // 5 << 30 is 5,368,709,120, the total the memo names below. The shift is done in qint64
        // because the result does not fit in 32 bits.
        ASSERT_TRUE(file.resize(qint64{5} << 30));
    }
    TFileDialogs::setNextFileName(path);
    harness->click("btnSaveFile");
    // The pattern takes 1 to 99 %, neither 0 nor 100, so the cancel falls inside the pass and not
    // before or after it.
    EXPECT_EVENTUALLY(QRegularExpression(QStringLiteral("^Preparing the upload: ([1-9]|[1-9]\\d) %$"))
                          .match(progress()->text())
                          .hasMatch());
    harness->click("btnCancel");
    EXPECT_EVENTUALLY(idle());
    EXPECT_EQ(message(), QStringLiteral("Cancelled"));
    // Bytes that were merely hashed do not count as transferred, hence 0 although the pass had got
    // some way.
    EXPECT_EQ(memoLines(),
              QStringList({QStringLiteral("Http Result: "), QStringLiteral("Cancelled after 0 of 5368709120 bytes")}));
    EXPECT_EQ(server->acceptedCount(), 0u) << "the cancel stops the pass before anything is sent";
}

TEST_F(ProgressWindowTest, ADocumentUploadShowsItsProgressADocumentDownloadDoesNot) {
    // Reads the whole request, then never answers.
    open(std::make_unique<ScriptedServer>([](ScriptedServer::Connection& connection) {
        // Reading the request to its end lets the upload reach 100 %; the hold then keeps the
        // transfer open, since no answer comes.
        connection.readRequest();
        connection.holdUntilClientGone();
    }));
    harness->click("btnSave");
    EXPECT_EVENTUALLY(progress()->text().startsWith(QStringLiteral("Sending: 100 %")));
    EXPECT_TRUE(progress()->isVisible());
    harness->click("btnCancel");
    EXPECT_EVENTUALLY(idle());

    harness->click("btnLoad");
    // The worker is shown to be running first, so the hidden display means that a document
    // download has none, not that the transfer was already over.
    EXPECT_FALSE(harness->window().NoThreadActive());
    EXPECT_TRUE(progress()->isHidden());
    harness->click("btnCancel");
    EXPECT_EVENTUALLY(idle());
}

TEST_F(ProgressWindowTest, AFinishedTransferTakesTheDisplayAway) {
    open(scriptedServer({httpResponse(200, "OK", "")}));
    uploadOf(1000);
    harness->click("btnSaveFile");
    EXPECT_EVENTUALLY(idle());
    EXPECT_EQ(message(), QStringLiteral("Succeeded"));
    EXPECT_TRUE(progress()->isHidden());
}

TEST_F(ProgressWindowTest, ACancelAfterTheWholeUploadWentOutSaysTheServerMayHaveIt) {
    // Reads the whole request, then never answers.
    open(std::make_unique<ScriptedServer>([](ScriptedServer::Connection& connection) {
        connection.readRequest();
        connection.holdUntilClientGone();
    }));
    // The request is its head followed by these 16,384 bytes. Once it is longer than that and its
    // last 16,384 characters are all 'p', the body has arrived whole.
    uploadOf(16384);
    harness->click("btnSaveFile");
    // The server has all of the body.
    EXPECT_EVENTUALLY(server->requests().size() == 1 && server->requests()[0].size() > 16384 &&
                      server->requests()[0].substr(server->requests()[0].size() - 16384) == std::string(16384, 'p'));
    harness->click("btnCancel");
    EXPECT_EVENTUALLY(idle());
    EXPECT_EQ(message(), QStringLiteral("Cancelled"));
    EXPECT_EQ(memoLines(), QStringList({QStringLiteral("Http Result: "),
                                        QStringLiteral("Cancelled after 16384 of 16384 bytes: the whole upload had "
                                                       "already gone out to the network, so the server may have "
                                                       "stored it")}));
}

TEST_F(ProgressWindowTest, ANewTransferStartsFromNothingNotFromTheCountsOfTheOneBefore) {
    // The first connection gets a whole download, every later one no answer.
    auto served = std::make_shared<std::atomic<int>>(0);
    // The handler shares ownership of the counter because the server belongs to the fixture and
    // outlives the local variables of the test.
    open(std::make_unique<ScriptedServer>([served](ScriptedServer::Connection& connection) {
        connection.readRequest();
        if ((*served)++ == 0)
            connection.send("HTTP/1.0 200 OK\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'd'));
        else
            connection.holdUntilClientGone();
    }));
    TFileDialogs::setNextFileName(qtPath(files, QStringLiteral("first.bin")));
    harness->click("btnGetFile");
    EXPECT_EVENTUALLY(idle());
    ASSERT_EQ(message(), QStringLiteral("Succeeded"));

    // A server that never answers: the next download stays where it starts.
    TFileDialogs::setNextFileName(qtPath(files, QStringLiteral("second.bin")));
    // The first download ended at 300,000 of 300,000 bytes. Counts carried over from it would
    // appear in the text and the share checked next.
    harness->click("btnGetFile");
    // The display's first look, taken as the transfer starts.
    EXPECT_EQ(progress()->text(), QStringLiteral("Waiting for the server"));
    EXPECT_EQ(progress()->percent(), -1);
    harness->click("btnCancel");
    EXPECT_EVENTUALLY(idle());
}

} // namespace
