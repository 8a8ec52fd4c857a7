// Renders the window after a listing of a small bucket into a PNG, for the README.
//   s3app_screenshot OUT.png     (under Xvfb, or with QT_QPA_PLATFORM=offscreen)
#include "support/S3rver.h"
#include "ui/ufrmMain.h"

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return 2;
    }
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
    std::ofstream(ini) << "[KEYS]\nPublicKey=" << S3rver::DemoAccessKeyId << "\nPrivateKey=" << S3rver::DemoSecretKey
                       << "\n[SERVICE]\nEndpoint=" << server.endpoint() << "\n";

    TfrmMain window(ini);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;
    window.findChild<QLineEdit*>("EbBucketName")->setText("holiday");
    window.findChild<QLineEdit*>("ebObjectName")->setText("my notes.txt");
    QTest::mouseClick(window.findChild<QPushButton*>("btnListBucket"), Qt::LeftButton);
    auto* list = window.findChild<QListWidget*>("lstItems");
    list->setCurrentRow(2);
    // Open the first levels of the response tree, as a user looking at it would.
    auto* tree = window.findChild<QTreeWidget*>("TreeView1");
    tree->expandToDepth(0);
    QTest::qWait(200); // let the window repaint before it is grabbed
    return window.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
