#include "TestFiles.h"
#include "TreeText.h"
#include "WindowHarness.h"
#include "support/RawRequest.h"
#include "support/ScriptedServer.h"
#include "ui/Dialogs.h"

#include <QAbstractButton>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Distinctive enough that any copy of it, anywhere, is a leak.
const std::string Secret = "Sec/RET+k3y-9f3c1a7e-never-shown";

// Sends what the process writes to its standard error into a file while it exists.
class StderrCapture {
public:
    explicit StderrCapture(const QString& path) : m_path(path) {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture and gives what was written.
    QByteArray finish() {
        restore();
        return contentOf(m_path);
    }

private:
    void restore() {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    QString m_path;
    int m_saved = -1;
};

enum class Answer { Succeed, Fail };

// Answers like a service: successes that carry listings and documents, or
// refusals whose body echoes the whole request back, signature and all.
std::unique_ptr<ScriptedServer> serviceServer(std::shared_ptr<std::atomic<Answer>> answer) {
    return std::make_unique<ScriptedServer>([answer](ScriptedServer::Connection& connection) {
        const std::string request = connection.readRequest();
        const RawRequest line = parsedRequest(request);
        std::string response;
        if (*answer == Answer::Fail) {
            response = httpResponse(403, "Forbidden", "<Error><Request>" + request + "</Request></Error>");
        } else if (line.verb == "DELETE") {
            response = "HTTP/1.0 204 No Content\r\n\r\n";
        } else if (line.verb == "PUT") {
            response = httpResponse(200, "OK", "");
        } else if (line.target == "/") {
            response = httpResponse(200, "OK",
                                    "<ListAllMyBucketsResult xmlns=\"urn:s3\"><Buckets><Bucket><Name>demokey-b</Name>"
                                    "</Bucket></Buckets></ListAllMyBucketsResult>");
        } else if (line.target.find('/', 1) == std::string::npos) {
            response = httpResponse(200, "OK",
                                    "<ListBucketResult xmlns=\"urn:s3\"><Contents><Key>k</Key></Contents>"
                                    "</ListBucketResult>");
        } else {
            response = httpResponse(200, "OK", "{\\rtf1 the document}", "text/html");
        }
        connection.send(response);
        connection.close();
    });
}

// Every text the window shows: captions, boxes, the editor (text and markup),
// the error page, the list and the whole tree, tab titles and the title bar.
QString everythingShown(QWidget& window) {
    QStringList texts{window.windowTitle()};
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        texts << widget->toolTip() << widget->windowTitle();
        if (auto* label = qobject_cast<QLabel*>(widget))
            texts << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            texts << button->text();
        if (auto* box = qobject_cast<QLineEdit*>(widget))
            texts << box->text();
        if (auto* memo = qobject_cast<QPlainTextEdit*>(widget))
            texts << memo->toPlainText();
        if (auto* editor = qobject_cast<QTextEdit*>(widget))
            texts << editor->toPlainText() << editor->toHtml();
        if (auto* list = qobject_cast<QListView*>(widget))
            for (int i = 0; i < list->model()->rowCount(); ++i)
                texts << list->model()->index(i, 0).data().toString();
        if (auto* tree = qobject_cast<QTreeWidget*>(widget))
            texts << QString::fromStdString(treeText(*tree));
        if (auto* tabs = qobject_cast<QTabWidget*>(widget))
            for (int i = 0; i < tabs->count(); ++i)
                texts << tabs->tabText(i);
    }
    return texts.join(QLatin1Char('\n'));
}

bool idle(WindowHarness& harness) {
    return harness.window().NoThreadActive() && !harness.control<QAbstractButton>("btnCancel")->isEnabled();
}

struct Command {
    const char* button;
    bool confirms;   // asks before sending
    bool download;   // asks where to save
    bool upload;     // asks which file to send
    bool background; // a transfer on the worker thread
};

const Command kCommands[] = {
    {"btnCreateBucket", false, false, false, false}, {"btnListBuckets", false, false, false, false},
    {"btnListBucket", false, false, false, false},   {"btnDeleteBucketItem", true, false, false, false},
    {"btnDeleteBucket", true, false, false, false},  {"btnLoad", false, false, false, true},
    {"btnSave", false, false, false, true},          {"btnGetFile", false, true, false, true},
    {"btnSaveFile", false, false, true, true},
};

TEST(SecretKey, NeverShownWrittenOrSentByAnyCommand) {
    TempDir scratch;
    StderrCapture captured(qtPath(scratch, QStringLiteral("stderr.txt")));
    auto answer = std::make_shared<std::atomic<Answer>>(Answer::Succeed);
    auto server = serviceServer(answer);
    WindowHarness harness(WindowHarness::iniFor("127.0.0.1:" + std::to_string(server->port()), "demokey", Secret));
    harness.show();
    const QString secret = QString::fromStdString(Secret);
    TempDir files;
    const QString upload = qtPath(files, QStringLiteral("upload.txt"));
    writeFile(upload, "bytes to upload");

    // Every command succeeding, refused by the service, and with no service at all.
    int downloads = 0;
    std::vector<std::string> requests;
    for (const char* outcome : {"succeed", "fail", "unreachable"}) {
        *answer = std::string(outcome) == "succeed" ? Answer::Succeed : Answer::Fail;
        if (std::string(outcome) == "unreachable") {
            // Its port closed: every connection is refused.
            requests = server->requests();
            server.reset();
        }
        for (const Command& command : kCommands) {
            if (command.confirms)
                TMessageBox::setNextAnswer(QMessageBox::Ok);
            if (command.download)
                TFileDialogs::setNextFileName(qtPath(files, QStringLiteral("down%1.bin").arg(++downloads)));
            if (command.upload)
                TFileDialogs::setNextFileName(upload);
            harness.click(command.button);
            if (command.background) {
                (void)QTest::qWaitFor([&] { return idle(harness); }, 10000);
                ASSERT_TRUE(idle(harness)) << command.button;
            }
            const QString shown = everythingShown(harness.window());
            EXPECT_FALSE(shown.contains(secret)) << outcome << " " << command.button;
            EXPECT_FALSE(TMessageBox::shownTexts().join('\n').contains(secret)) << outcome << " " << command.button;
        }
    }
    // And a cancelled transfer.
    harness.click("btnLoad");
    harness.click("btnCancel");
    (void)QTest::qWaitFor([&] { return idle(harness); }, 10000);
    EXPECT_FALSE(everythingShown(harness.window()).contains(secret));

    // The commands did run: listings were shown, documents and files arrived.
    EXPECT_GE(requests.size(), 2 * std::size(kCommands));
    EXPECT_EQ(contentOf(qtPath(files, QStringLiteral("down1.bin"))), QByteArray("{\\rtf1 the document}"));
    // Nothing that went over the wire, and no file the program wrote, holds the key.
    for (const std::string& request : requests)
        EXPECT_EQ(request.find(Secret), std::string::npos) << request;
    QDirIterator written(qtPath(files), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    int fileCount = 0;
    while (written.hasNext()) {
        const QString path = written.next();
        ++fileCount;
        EXPECT_FALSE(contentOf(path).contains(Secret.c_str())) << path.toStdString();
    }
    EXPECT_GE(fileCount, 2);
    // Only the key's own file holds it in the window's folder.
    QDirIterator beside(qtPath(harness.dir()), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
    while (beside.hasNext()) {
        const QString path = beside.next();
        if (QFileInfo(path).fileName() != QStringLiteral("s3app.ini")) {
            EXPECT_FALSE(contentOf(path).contains(Secret.c_str())) << path.toStdString();
        }
    }
    const QByteArray errors = captured.finish();
    EXPECT_FALSE(errors.contains(Secret.c_str())) << errors.toStdString();
}

} // namespace
