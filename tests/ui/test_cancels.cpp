#include "TestFiles.h"
#include "WindowHarness.h"
#include "support/ScriptedServer.h"
#include "support/TestCa.h"
#include "ui/Dialogs.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

// Answers a download with an endless trickle and never answers an upload (nor
// reads its body), so every transfer runs until it is cancelled: while it
// connects, sends, waits or receives, whenever the cancel lands.
std::unique_ptr<ScriptedServer> endlessServer(ScriptedServer::Options options) {
    return std::make_unique<ScriptedServer>(
        [](ScriptedServer::Connection& connection) {
            const std::string head = connection.readHead();
            if (head.rfind("GET ", 0) != 0) {
                connection.holdUntilClientGone();
                return;
            }
            // Long enough never to end within a round, short enough for a document's bound.
            if (!connection.send("HTTP/1.0 200 OK\r\nContent-Length: 200000000\r\n\r\n"))
                return;
            const std::string piece(1024, 'x');
            while (connection.sendInPieces(piece, 512, std::chrono::milliseconds(1))) {
            }
        },
        std::move(options));
}

struct CancelCase {
    const char* title;
    const char* button;
    bool useSsl;
};

const CancelCase kCancelCases[] = {
    {"GET_http", "btnLoad", false},         {"GET_https", "btnLoad", true},
    {"PUT_http", "btnSave", false},         {"PUT_https", "btnSave", true},
    {"GETFILE_http", "btnGetFile", false},  {"GETFILE_https", "btnGetFile", true},
    {"PUTFILE_http", "btnSaveFile", false}, {"PUTFILE_https", "btnSaveFile", true},
};

// 8 kinds and schemes x 125 rounds: a thousand cancels in all.
constexpr int RoundsPerCase = 125;

// Runs the event loop until done() holds, asking after every pass that delivered
// events (each progress message and the end of a transfer come as one), so the
// wait ends with the event it waits for; false once timeoutMs passed without.
bool runEventsUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    const QDeadlineTimer deadline(timeoutMs);
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

class ManyCancelsTest : public ::testing::TestWithParam<CancelCase> {
protected:
    bool idle() const { return harness->idle(); }
    QString message() const { return harness->control<QLabel>("lbMessage")->text(); }

    TempDir files;
    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<WindowHarness> harness;
};

TEST_P(ManyCancelsTest, CancelsAtRandomMomentsLeaveTheWindowIdle) {
    const CancelCase& c = GetParam();
    ScriptedServer::Options options;
    TestCa ca;
    if (c.useSsl) {
        const std::string dir = QFile::encodeName(qtPath(files)).toStdString();
        const TestCa::ServerFiles serverFiles = ca.issueServerCert(dir, {"localhost"}, {"127.0.0.1"});
        // Each test runs in a process of its own, so the trust setting stays local to it.
        ::setenv("SSL_CERT_FILE", ca.writeCaCert(dir).c_str(), 1);
        options.certFile = serverFiles.certFile;
        options.keyFile = serverFiles.keyFile;
    }
    server = endlessServer(options);
    harness = WindowHarness::shownOn(server->port());
    harness->control<QCheckBox>("chkUseSSL")->setChecked(c.useSsl);
    harness->control<QTextEdit>("RichEdit1")->setPlainText(QStringLiteral("a document to save"));

    const QString target = qtPath(files, QStringLiteral("keep.bin"));
    writeFile(target, "original");
    // Mostly a file the socket buffers take whole, so the cancel lands while the
    // answer is awaited; every 25th round one larger than they hold, so the
    // cancel lands while the upload that nobody reads is still being sent.
    const QString smallUpload = qtPath(files, QStringLiteral("small.bin"));
    constexpr qint64 smallUploadSize = 16 * 1024;
    writeFile(smallUpload, QByteArray(smallUploadSize, 's'));
    const QString largeUpload = qtPath(files, QStringLiteral("large.bin"));
    writeFile(largeUpload, QByteArray(6 * 1024 * 1024, 'l'));
    const QStringList entries = folderEntries(qtPath(files));

    const bool download = std::string(c.button) == "btnLoad" || std::string(c.button) == "btnGetFile";
    QRandomGenerator random(20250101u + static_cast<quint32>(c.button[3]) + (c.useSsl ? 7u : 0u));
    for (int round = 0; round < RoundsPerCase; ++round) {
        const bool large = round % 25 == 0;
        if (std::string(c.button) == "btnGetFile")
            TFileDialogs::setNextFileName(target);
        if (std::string(c.button) == "btnSaveFile")
            TFileDialogs::setNextFileName(large ? largeUpload : smallUpload);
        harness->click(c.button);
        ASSERT_FALSE(idle()) << "round " << round;
        // A quarter at once, before the worker may have begun; the rest after some
        // number of progress messages, which spreads them over resolving, connecting,
        // the handshake, sending and receiving. An upload stalls once the socket
        // buffers hold what it sent (all of a small one, part of a large one): that is
        // the moment for the rounds whose count it never reaches.
        const int messages = random.bounded(4u) == 0 ? 0 : static_cast<int>(random.bounded(1u, 16u));
        const qint64 stallsAt = std::string(c.button) == "btnSaveFile" && !large ? smallUploadSize : 1;
        int seen = 0;
        QString last = message();
        const auto momentCame = [&] {
            if (message() != last) {
                last = message();
                ++seen;
            }
            const bool stalled = !download && last.startsWith(QStringLiteral("Bytes written: ")) &&
                                 last.mid(15).toLongLong() >= stallsAt;
            return seen >= messages || stalled;
        };
        if (messages > 0) {
            ASSERT_TRUE(runEventsUntil(momentCame))
                << "round " << round << ": " << seen << " messages, the last " << last.toStdString();
        }
        harness->click("btnCancel");
        ASSERT_TRUE(runEventsUntil([&] { return idle(); })) << "round " << round << " after " << seen << " messages";
        // A cancel that lands before the worker began skips the request, and with it the result text.
        ASSERT_TRUE(message() == QStringLiteral("Cancelled") || message().isEmpty())
            << "round " << round << ": " << message().toStdString() << " / "
            << harness->control<QPlainTextEdit>("Memo1")->toPlainText().toStdString();
        ASSERT_EQ(contentOf(target), QByteArray("original")) << "round " << round;
        ASSERT_EQ(folderEntries(qtPath(files)), entries) << "round " << round;
    }
    EXPECT_TRUE(TMessageBox::shown().empty()) << TMessageBox::shownTexts().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(KindsAndSchemes, ManyCancelsTest, ::testing::ValuesIn(kCancelCases),
                         [](const ::testing::TestParamInfo<CancelCase>& param) {
                             return std::string(param.param.title);
                         });

} // namespace
