// Renders the window into a PNG, for the README:
//   s3app_screenshot OUT.png             after a listing of a small bucket (starts its own s3rver)
//   s3app_screenshot --transfer OUT.png  while a download runs, its progress shown
// Run it under Xvfb, or with QT_QPA_PLATFORM=offscreen.
#include "support/S3rver.h"
#include "support/ScriptedServer.h"
#include "ui/Dialogs.h"
#include "ui/ufrmMain.h"

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void writeIni(const std::string& path, const std::string& endpoint) {
    std::ofstream(path) << "[KEYS]\nPublicKey=" << S3rver::DemoAccessKeyId << "\nPrivateKey=" << S3rver::DemoSecretKey
                        << "\n[SERVICE]\nEndpoint=" << endpoint << "\n";
}

int listingShot(const QString& out) {
    QTemporaryDir dir;
    S3rver server;
    {
        TS3Storage storage(S3rver::DemoAccessKeyId, S3rver::DemoSecretKey, server.endpoint());
        const std::string bucket = storage.AddKeyPrefix("holiday");
        storage.CreateBucket(bucket);
        for (const char* name : {"beach.jpg", "itinerary.rtf", "my notes.txt", "tickets.pdf"}) {
            TMemoryStream body;
            body.Write(std::string("sample content of ") + name);
            storage.PutObject(bucket, storage.EncodeName(name), body, true);
        }
    }
    const std::string ini = dir.filePath("s3app.ini").toStdString();
    writeIni(ini, server.endpoint());

    TfrmMain window(ini);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;
    window.findChild<QLineEdit*>("EbBucketName")->setText("holiday");
    window.findChild<QLineEdit*>("ebObjectName")->setText("my notes.txt");
    QTest::mouseClick(window.findChild<QPushButton*>("btnListBucket"), Qt::LeftButton);
    auto* list = window.findChild<QListView*>("lstItems");
    list->setCurrentIndex(list->model()->index(2, 0));
    // Open the first levels of the response tree, as a user looking at it would.
    auto* tree = window.findChild<QTreeWidget*>("TreeView1");
    tree->expandToDepth(0);
    QTest::qWait(200); // let the window repaint before it is grabbed
    return window.grab().save(out) ? 0 : 1;
}

// A download of 200 MiB from a server of its own that sends the first 64 MiB at
// once and the rest at about 5 MiB/s, grabbed a few seconds in, once the rate
// has settled.
int transferShot(const QString& out) {
    using namespace std::chrono_literals;
    QTemporaryDir dir;
    ScriptedServer server([](ScriptedServer::Connection& connection) {
        connection.readRequest();
        if (!connection.send("HTTP/1.0 200 OK\r\nContent-Type: binary/octet-stream\r\nContent-Length: " +
                             std::to_string(200 << 20) + "\r\n\r\n") ||
            !connection.send(std::string(64 << 20, 'v')))
            return;
        const std::string second(1 << 20, 'v');
        while (connection.sendInPieces(second, 64 << 10, 12ms)) {
        }
    });
    const std::string ini = dir.filePath("s3app.ini").toStdString();
    writeIni(ini, "127.0.0.1:" + std::to_string(server.port()));

    TfrmMain window(ini);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;
    window.findChild<QLineEdit*>("EbBucketName")->setText("holiday");
    window.findChild<QLineEdit*>("ebObjectName")->setText("holiday-video.mp4");
    TFileDialogs::setNextFileName(dir.filePath("holiday-video.mp4"));
    QTest::mouseClick(window.findChild<QPushButton*>("btnGetFile"), Qt::LeftButton);
    QTest::qWait(4000);
    const bool saved = window.grab().save(out);
    QTest::mouseClick(window.findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
    (void)QTest::qWaitFor([&window] { return window.NoThreadActive(); }, 20000);
    return saved ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const bool transfer = argc == 3 && std::strcmp(argv[1], "--transfer") == 0;
    if (argc != 2 && !transfer) {
        std::fprintf(stderr, "usage: %s [--transfer] OUT.png\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[argc - 1]);
    return transfer ? transferShot(out) : listingShot(out);
}
