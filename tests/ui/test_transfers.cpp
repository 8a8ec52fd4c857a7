/*
 * Drives the client's window through its load, save, upload and download buttons and checks what
 * the user sees, what goes over the wire and what is left on disk. TransferTest ties together a
 * temporary folder, a scripted HTTP server and a window aimed at that server's port; derived
 * fixtures add tables of cases or a real S3-compatible server. A test starts the server first
 * because the window needs its port, queues the answers for dialogs and boxes, clicks, and waits
 * for idle() before it reads results. HeldServer and slowServer keep a transfer open so that a
 * close, a cancel or a destruction meets it halfway. A recurring check is that a failed or
 * cancelled download leaves the chosen file's old content and no temporary file.
 */
#include "ModalCloser.h"
#include "TestFiles.h"
#include "WindowHarness.h"
#include "storage/Stream.h"
#include "support/ETagAnswers.h"
#include "support/RawRequest.h"
#include "support/S3rver.h"
#include "support/ScriptedServer.h"
#include "support/UserPermissions.h"
#include "ui/Dialogs.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tuple>

namespace {

// Shows as "plain bold slanted": the bold run covers characters 6 to 9 and the italic run 11 to
// 17, which the load test relies on for its cursor positions.
const char* const kRtf = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Sans;}}\\f0 plain {\\b bold} {\\i slanted}\\par}";

// A server whose answers wait until the test releases them.
class HeldServer {
public:
    // The handler reads the request before it counts it, so once waiting() is 1 the client has
    // sent its request and is stuck waiting for the answer. The response is moved into the handler
    // and lives as long as the server does.
    explicit HeldServer(std::string response)
        : m_server([this, response = std::move(response)](ScriptedServer::Connection& connection) {
              connection.readRequest();
              std::unique_lock lock(m_mutex);
              ++m_waiting;
              // The wait is timed because stopping() is not announced through m_changed, which
              // release() alone notifies. Looking again every 20 ms lets the server shut down even
              // when a test ends without a release.
              while (!m_released && !connection.stopping())
                  m_changed.wait_for(lock, std::chrono::milliseconds(20));
              // The mutex is given up before the socket work, so a call to waiting() from the test
              // does not block behind a slow send.
              lock.unlock();
              connection.send(response);
              connection.close();
          }) {}
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    // The count goes up and is not taken back after a release: it tells how many requests have
    // been read so far, not how many are held at this moment.
    int waiting() {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }
    ScriptedServer& server() { return m_server; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    int m_waiting = 0;
    // Declared last on purpose of order: the handler uses the mutex, the condition variable and
    // both fields, so they have to exist before the server can run it, and the server is destroyed
    // before them.
    ScriptedServer m_server;
};

// Common ground for the transfer tests. Members are destroyed in reverse order, so the window goes
// first, then the server it talks to, then the folder with the files.
class TransferTest : public ::testing::Test {
protected:
    // An assertion in a helper leaves the helper and not the test: after a failure here the test
    // body still goes on.
    void open(std::uint16_t port) {
        harness = WindowHarness::shownOn(port);
        ASSERT_TRUE(TMessageBox::shown().empty());
    }
    void start(std::vector<std::string> responses) {
        server = scriptedServer(std::move(responses));
        open(server->port());
    }
    // Needs both signs, Cancel off and Load on, so a window caught between the two states does not
    // count as idle.
    bool idle() const {
        return !harness->control<QPushButton>("btnCancel")->isEnabled() &&
               harness->control<QPushButton>("btnLoad")->isEnabled();
    }
    // Stricter than the opposite of idle(): all nine action buttons must be off and Cancel on. One
    // button left enabled makes both busy() and idle() false, provided Cancel is on.
    bool busy() const {
        for (const char* name : {"btnLoad", "btnSave", "btnCreateBucket", "btnListBuckets", "btnListBucket",
                                 "btnDeleteBucket", "btnDeleteBucketItem", "btnSaveFile", "btnGetFile"})
            if (harness->control<QPushButton>(name)->isEnabled())
                return false;
        return harness->control<QPushButton>("btnCancel")->isEnabled();
    }
    QString message() const { return harness->control<QLabel>("lbMessage")->text(); }
    QString memo() const { return harness->control<QPlainTextEdit>("Memo1")->toPlainText(); }
    QString page() const { return harness->control<QTabWidget>("PageControl1")->currentWidget()->objectName(); }
    QTextEdit* editor() const { return harness->control<QTextEdit>("RichEdit1"); }
    void setObjectName(const QString& name) { harness->control<QLineEdit>("ebObjectName")->setText(name); }
    // Clicks a transfer button and waits for the transfer's end.
    void transfer(const char* button) {
        // The click switches the window to busy before it returns, as
        // LoadShowsTheDocumentOnItsPage checks, so the idle state awaited next is the one after
        // the transfer and not the one before it.
        harness->click(button);
        EXPECT_EVENTUALLY(idle());
    }

    TempDir files;
    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<WindowHarness> harness;
};

TEST_F(TransferTest, LoadShowsTheDocumentOnItsPage) {
    // The body is RTF although its type says text/html. That is the same pairing an upload of the
    // document sends, see SaveUploadsTheDocumentAsRichText.
    start({httpResponse(200, "OK", kRtf, "text/html")});
    harness->click("btnLoad");
    EXPECT_TRUE(busy());
    EXPECT_EVENTUALLY(idle());
    // Bucket and item come from the window's preset boxes, "TestBucket" and "Item"; the bucket
    // goes out with "demokey-" in front.
    EXPECT_EQ(requestTargets(*server), std::vector<std::string>{"GET /demokey-TestBucket/Item"});
    EXPECT_EQ(message(), QStringLiteral("Succeeded"));
    EXPECT_EQ(page(), QStringLiteral("DocumentTab"));
    EXPECT_EQ(editor()->toPlainText(), QStringLiteral("plain bold slanted"));
    // charFormat() describes the character before the cursor. Position 8 therefore reads index 7,
    // the "o" of "bold", and position 14 reads index 13, the "a" of "slanted".
    QTextCursor cursor(editor()->document());
    cursor.setPosition(8); // inside "bold"
    EXPECT_TRUE(cursor.charFormat().fontWeight() >= QFont::Bold);
    cursor.setPosition(14); // inside "slanted"
    EXPECT_TRUE(cursor.charFormat().fontItalic());
}

TEST_F(TransferTest, LoadOfPlainTextShowsItAsPlainText) {
    // Braces are syntax in RTF, so they would be lost if this text were parsed as rich text. The
    // two bytes at the end are one character in UTF-8 and must come out as one.
    start({httpResponse(200, "OK", "just {text}\nline two \xC3\xA9", "text/plain")});
    transfer("btnLoad");
    EXPECT_EQ(editor()->toPlainText(), QStringLiteral("just {text}\nline two \u00e9"));
}

struct FailureCase {
    const char* title;
    const char* button;
    const char* expectedPage;
};

// A failed Save ends on XMLTab, the page its success shows too, while the other three operations
// move to ErrorTab.
const FailureCase kFailures[] = {
    {"Load", "btnLoad", "ErrorTab"},
    {"Save", "btnSave", "XMLTab"},
    {"SaveFile", "btnSaveFile", "ErrorTab"},
    {"GetFile", "btnGetFile", "ErrorTab"},
};

class TransferFailureTest : public TransferTest, public ::testing::WithParamInterface<FailureCase> {};

// Both files exist for every button, so the folder listing at the end can be the same for all four
// rows.
TEST_P(TransferFailureTest, FailureShowsTheErrorLinesOnThePageOfItsKind) {
    start({httpResponse(403, "Forbidden", "<Error><Code>AccessDenied</Code></Error>")});
    const QString upload = qtPath(files, QStringLiteral("up.bin"));
    writeFile(upload, "payload");
    const QString download = qtPath(files, QStringLiteral("down.bin"));
    writeFile(download, "precious");
    TFileDialogs::setNextFileName(std::string(GetParam().button) == "btnSaveFile" ? upload : download);
    editor()->setPlainText(QStringLiteral("keep me"));
    transfer(GetParam().button);
    EXPECT_EQ(message(), QStringLiteral("Error"));
    // The memo is built from three parts: the reason phrase of the status line, the response body
    // as it came, and a hint that fits an access refusal.
    EXPECT_EQ(memo(), QStringLiteral("Http Result: Forbidden\n<Error><Code>AccessDenied</Code></Error>\n"
                                     "What to do: the key pair in s3app.ini may not do this with that bucket or item; "
                                     "check the names, or ask the bucket's owner for the permission."));
    EXPECT_EQ(page(), QString::fromLatin1(GetParam().expectedPage));
    // The editor was filled before the click: a failed Load must not replace the document with the
    // error body.
    EXPECT_EQ(editor()->toPlainText(), QStringLiteral("keep me"));
    // An upload names the item after its file, also when it fails.
    if (std::string(GetParam().button) == "btnSaveFile") {
        EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QStringLiteral("up.bin"));
    }
    // A failed download leaves the chosen file as it was and no temporary file behind.
    EXPECT_EQ(contentOf(download), QByteArray("precious"));
    EXPECT_EQ(folderEntries(qtPath(files)), QStringList({QStringLiteral("down.bin"), QStringLiteral("up.bin")}));
}

INSTANTIATE_TEST_SUITE_P(Operations, TransferFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& param) {
                             return std::string(param.param.title);
                         });

TEST_F(TransferTest, SaveUploadsTheDocumentAsRichText) {
    start({httpResponse(200, "OK", "")});
    editor()->setHtml(QStringLiteral("<b>bold</b> \u00fcber"));
    transfer("btnSave");
    EXPECT_EQ(message(), QStringLiteral("Succeeded"));
    EXPECT_EQ(page(), QStringLiteral("XMLTab"));
    // The window and the server run side by side, so the test waits for the server's handler to
    // finish before it reads the recorded request.
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    const RawRequest request = parsedRequest(server->requests().at(0));
    EXPECT_EQ(request.verb + " " + request.target, "PUT /demokey-TestBucket/Item");
    EXPECT_EQ(request.header("Content-Type"), "text/html");
    const std::string& body = request.body;
    // rfind with start 0 can match at offset 0 alone, which makes it a test for "begins with".
    EXPECT_EQ(body.rfind("{\\rtf", 0), 0u) << body;
    EXPECT_NE(body.find("\\b"), std::string::npos) << body;
}

// An empty editor must not become an empty object: the body still begins with the RTF header, so a
// later load finds a document.
TEST_F(TransferTest, SaveOfAnEmptyEditorStillUploadsADocument) {
    start({httpResponse(200, "OK", "")});
    transfer("btnSave");
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    EXPECT_EQ(parsedRequest(server->requests().at(0)).body.rfind("{\\rtf", 0), 0u);
}

TEST_F(TransferTest, SaveFileUploadsTheFileUnderItsOwnName) {
    start({httpResponse(200, "OK", "")});
    const QString path = qtPath(files, QStringLiteral("my notes.txt"));
    // The length is given because the text holds a zero byte, where a plain C string would end: 4
    // letters, the zero, 6 letters and the byte 0xff make 12. The same 12 bytes are expected in
    // the request.
    writeFile(path, QByteArray("line\0binary\xff", 12));
    TFileDialogs::setNextFileName(path);
    transfer("btnSaveFile");
    EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QStringLiteral("my notes.txt"));
    EXPECT_EQ(message(), QStringLiteral("Succeeded"));
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    const RawRequest request = parsedRequest(server->requests().at(0));
    // The box shows the name with its blank, while the request line carries the blank as %20. A
    // file goes up as binary/octet-stream, unlike the editor's document, which goes up as
    // text/html.
    EXPECT_EQ(request.target, "/demokey-TestBucket/my%20notes.txt");
    EXPECT_EQ(request.header("Content-Type"), "binary/octet-stream");
    EXPECT_EQ(request.body, std::string("line\0binary\xff", 12));
}

// The typed text is trimmed first; if it then ends in a slash it is a prefix and the file's name
// is added to it, otherwise the file's name replaces it. So "  backup/ " becomes
// "backup/report.pdf", while "backup/ x" ends in a name and gives "report.pdf".
struct UploadNameCase {
    const char* title;
    const char* typed; // the object name box before the click
    bool encode;       // "Encode object names" ticked
    // What the object name box shows after the click: the key itself, without percent encoding.
    const char* stored;
    // The path in the request. With encoding ticked the slashes inside the key become %2F, without
    // it they stay slashes; the slash between bucket and key is plain in both.
    const char* target;
};

const UploadNameCase kUploadNames[] = {
    {"into_a_prefix", "backup/2026/", true, "backup/2026/report.pdf", "/demokey-TestBucket/backup%2F2026%2Freport.pdf"},
    {"into_a_prefix_unencoded", "backup/2026/", false, "backup/2026/report.pdf",
     "/demokey-TestBucket/backup/2026/report.pdf"},
    {"blanks_around_the_prefix", "  backup/ ", true, "backup/report.pdf", "/demokey-TestBucket/backup%2Freport.pdf"},
    {"a_key_with_folders_is_replaced", "backup/2026/old.pdf", true, "report.pdf", "/demokey-TestBucket/report.pdf"},
    {"a_slash_then_a_name_is_no_prefix", "backup/ x", true, "report.pdf", "/demokey-TestBucket/report.pdf"},
    {"empty_box", "", true, "report.pdf", "/demokey-TestBucket/report.pdf"},
};

// Found by the test framework because it sits in the namespace of the type. Without it a failing
// case would be described by the raw bytes of the struct, which are mostly pointers.
void PrintTo(const UploadNameCase& entry, std::ostream* os) {
    *os << entry.title;
}

class UploadNameTest : public TransferTest, public ::testing::WithParamInterface<UploadNameCase> {};

TEST_P(UploadNameTest, AFileGoesUnderItsOwnNameOrIntoTheTypedPrefix) {
    start({httpResponse(200, "OK", "")});
    const QString path = qtPath(files, QStringLiteral("report.pdf"));
    writeFile(path, "%PDF");
    setObjectName(QString::fromUtf8(GetParam().typed));
    // The box has to be set before the click, since the request is built from the window's state
    // at that time.
    harness->control<QCheckBox>("chkEncodeObjectNames")->setChecked(GetParam().encode);
    TFileDialogs::setNextFileName(path);
    transfer("btnSaveFile");
    EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QString::fromUtf8(GetParam().stored));
    EXPECT_EQ(message(), QStringLiteral("Succeeded"));
    EXPECT_EQ(requestTargets(*server), std::vector<std::string>{std::string("PUT ") + GetParam().target});
}

INSTANTIATE_TEST_SUITE_P(Names, UploadNameTest, ::testing::ValuesIn(kUploadNames),
                         [](const ::testing::TestParamInfo<UploadNameCase>& param) {
                             // The title becomes part of the test's name, so it must be unique in
                             // its table and hold nothing but letters, digits and underscores.
                             return std::string(param.param.title);
                         });

TEST_F(TransferTest, GetFileReplacesTheChosenFileOnSuccess) {
    // 3 letters, a zero byte and 5 letters make 9; a download that treated the body as a C string
    // would stop after "new".
    start({httpResponse(200, "OK", std::string("new\0bytes", 9), "binary/octet-stream")});
    const QString path = qtPath(files, QStringLiteral("target.bin"));
    writeFile(path, "old");
    setObjectName(QStringLiteral("  spaced name "));
    TFileDialogs::setNextFileName(path);
    transfer("btnGetFile");
    // The dialog was preset with the box's text as typed; the request used it trimmed and encoded.
    EXPECT_EQ(TFileDialogs::savePresets(), QStringList({QStringLiteral("  spaced name ")}));
    EXPECT_EQ(requestTargets(*server), std::vector<std::string>{"GET /demokey-TestBucket/spaced%20name"});
    EXPECT_EQ(message(), QStringLiteral("Succeeded"));
    EXPECT_EQ(page(), QStringLiteral("XMLTab"));
    EXPECT_EQ(contentOf(path), QByteArray("new\0bytes", 9));
    // One entry means that the temporary file has taken the chosen name and left nothing next to
    // it.
    EXPECT_EQ(folderEntries(qtPath(files)), QStringList({QStringLiteral("target.bin")}));
}

TEST_F(TransferTest, GetFileThatCannotReplaceTheChosenPathIsNoSuccess) {
    start({httpResponse(200, "OK", "bytes", "binary/octet-stream")});
    // A folder in the chosen place: the finished download cannot be renamed over it.
    const QString path = qtPath(files, QStringLiteral("taken"));
    // The inner folder makes "taken" non-empty, so it cannot give way by being removed as an empty
    // folder either.
    ASSERT_TRUE(QDir(qtPath(files)).mkpath(QStringLiteral("taken/inside")));
    TFileDialogs::setNextFileName(path);
    // The server answers 200 and the failure comes at the very end, when the finished file is
    // moved into place. The box this raises gets its answer in advance.
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    transfer("btnGetFile");
    EXPECT_EQ(message(), QStringLiteral("Error"));
    ASSERT_FALSE(TMessageBox::shown().empty());
    EXPECT_EQ(TMessageBox::shown().back().kind, TMessageBox::Kind::Error);
    EXPECT_TRUE(QFileInfo(path).isDir());
    // The folder "taken" is still there, as the line above checks, yet the list has to be empty:
    // folderEntries counts files, not folders. What must be gone is the temporary download.
    EXPECT_TRUE(folderEntries(qtPath(files)).isEmpty()) << folderEntries(qtPath(files)).join(' ').toStdString();
}

struct DismissCase {
    const char* title;
    const char* button;
};

const DismissCase kDismissals[] = {{"SaveFile", "btnSaveFile"}, {"GetFile", "btnGetFile"}};

class DismissTest : public TransferTest, public ::testing::WithParamInterface<DismissCase> {};

TEST_P(DismissTest, DismissedDialogReturnsToIdleAndSendsNothing) {
    start({httpResponse(200, "OK", "")});
    // Gives the message a text first, so that the empty message expected below proves a clearing
    // and not just a label that was never set.
    harness->control<QLabel>("lbMessage")->setText(QStringLiteral("stale"));
    // A null name is how a test has the dialog dismissed.
    TFileDialogs::setNextFileName(QString());
    harness->click(GetParam().button);
    // No waiting here: a dismissed dialog starts no transfer, so the window must be idle as soon
    // as the click returns.
    EXPECT_TRUE(idle());
    EXPECT_EQ(message(), QString());
    // An upload renames the item after its file, but with no file chosen the box has to keep its
    // old text.
    EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QStringLiteral("Item"));
    EXPECT_EQ(server->acceptedCount(), 0u);
    EXPECT_TRUE(TMessageBox::shown().empty());
}

INSTANTIATE_TEST_SUITE_P(Dialogs, DismissTest, ::testing::ValuesIn(kDismissals),
                         [](const ::testing::TestParamInfo<DismissCase>& param) {
                             return std::string(param.param.title);
                         });

TEST_F(TransferTest, DismissingTheRealSaveDialogReturnsToIdle) {
    start({httpResponse(200, "OK", "")});
    // No file name is queued, so the dialog really opens and the click does not return until it is
    // closed. The closer therefore has to be in place before the click, and acted() confirms that
    // a dialog did appear.
    ModalCloser closer([](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); });
    harness->click("btnGetFile");
    EXPECT_TRUE(closer.acted());
    EXPECT_TRUE(idle());
    EXPECT_EQ(server->acceptedCount(), 0u);
}

struct PresetCase {
    const char* title;
    const char* typed; // the object name box
    const char* preset;
};

// The offered name is what follows the last slash, blanks included. In " docs/my report " the
// leading blank belongs to the first segment and disappears with it, while the trailing one stays.
const PresetCase kPresets[] = {
    {"key_with_folders", "docs/2026/report.rtf", "report.rtf"},
    {"plain_key", "report.rtf", "report.rtf"},
    {"blanks_kept_as_typed", "  spaced name ", "  spaced name "},
    {"blanks_of_the_last_segment_kept", " docs/my report ", "my report "},
};

class SavePresetTest : public TransferTest, public ::testing::WithParamInterface<PresetCase> {};

TEST_P(SavePresetTest, TheSaveDialogOffersTheKeysLastSegment) {
    start({httpResponse(200, "OK", "")});
    setObjectName(QString::fromUtf8(GetParam().typed));
    // Dismissing the dialog is enough here, since the offered name is recorded when the dialog is
    // asked for and no download is needed.
    TFileDialogs::setNextFileName(QString());
    harness->click("btnGetFile");
    EXPECT_EQ(TFileDialogs::savePresets(), QStringList({QString::fromUtf8(GetParam().preset)}));
    // The box and what a download would ask for stay the key as typed.
    EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QString::fromUtf8(GetParam().typed));
    EXPECT_TRUE(idle());
}

INSTANTIATE_TEST_SUITE_P(Keys, SavePresetTest, ::testing::ValuesIn(kPresets),
                         [](const ::testing::TestParamInfo<PresetCase>& param) {
                             return std::string(param.param.title);
                         });

TEST_F(TransferTest, AKeyWithFoldersDownloadsIntoTheChosenFile) {
    start({httpResponse(200, "OK", "report", "binary/octet-stream")});
    setObjectName(QStringLiteral("docs/2026/report.rtf"));
    const QString path = qtPath(files, QStringLiteral("report.rtf"));
    TFileDialogs::setNextFileName(path);
    transfer("btnGetFile");
    // The key's folders travel to the server as %2F but are not created on disk: the content goes
    // to exactly the path that was chosen.
    EXPECT_EQ(requestTargets(*server), std::vector<std::string>{"GET /demokey-TestBucket/docs%2F2026%2Freport.rtf"});
    EXPECT_EQ(message(), QStringLiteral("Succeeded"));
    EXPECT_EQ(contentOf(path), QByteArray("report"));
}

struct FolderCase {
    const char* title;
    const char* chosen; // relative to the test folder
    const char* folder; // the folder the error names, relative to the test folder
    const char* reason;
};

// The error names the folder that was meant to take the file: for "docs/2026/report.rtf" that is
// "docs/2026", neither the file nor the first missing parent "docs".
const FolderCase kFolders[] = {
    {"missing_folder", "docs/2026/report.rtf", "docs/2026", "No such file or directory"},
    {"read_only_folder", "locked/report.rtf", "locked", "Permission denied"},
};

class DownloadFolderTest : public TransferTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(DownloadFolderTest, AFolderThatCannotTakeTheFileIsNamedWithTheReason) {
    start({httpResponse(200, "OK", "")});
    // Made for both rows although the missing-folder row does not use it, so that the restoring
    // and the check at the end need no case distinction.
    ASSERT_TRUE(QDir(qtPath(files)).mkdir(QStringLiteral("locked")));
    // Read and execute without write: the folder can be entered and listed, but no file can be
    // created in it.
    ASSERT_TRUE(
        QFile::setPermissions(qtPath(files, QStringLiteral("locked")), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    TFileDialogs::setNextFileName(qtPath(files, QString::fromLatin1(GetParam().chosen)));
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    {
        // Mode bits do not hold back the superuser, so the click runs under this guard. The scope
        // ends right after it, before the checks and the restoring of the permissions.
        const UserPermissions asUser;
        harness->click("btnGetFile");
    }
    EXPECT_TRUE(idle());
    // Asserted rather than expected, because the lines below index the first box. Exactly one box
    // also rules out a second report of the same failure.
    ASSERT_EQ(TMessageBox::shown().size(), 1u);
    EXPECT_EQ(TMessageBox::shown()[0].kind, TMessageBox::Kind::Error);
    EXPECT_EQ(TMessageBox::shown()[0].text,
              QStringLiteral("Cannot save into the folder \"%1\": %2")
                  .arg(qtPath(files, QString::fromLatin1(GetParam().folder)), QString::fromLatin1(GetParam().reason)));
    // The folder is tried before the server is contacted: a download that could not be stored does
    // not cost a request.
    EXPECT_EQ(server->acceptedCount(), 0u);
    QFile::setPermissions(qtPath(files, QStringLiteral("locked")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_TRUE(folderEntries(qtPath(files, QStringLiteral("locked"))).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Folders, DownloadFolderTest, ::testing::ValuesIn(kFolders),
                         [](const ::testing::TestParamInfo<FolderCase>& param) {
                             return std::string(param.param.title);
                         });

// Tells the test what to set up at the chosen path before the click. Missing and Device need
// nothing, because the path is either absent by design or already provided by the system.
enum class Chosen {
    Missing,   // nothing at the path
    Locked,    // another holder has the file locked
    NamedPipe, // a pipe nobody writes to: a blocking open would wait for good
    Folder,
    Device, // the path given is a device such as /dev/zero, which never ends
};

struct PreparationCase {
    const char* title;
    const char* button;
    const char* chosen; // relative to the test folder, or absolute
    Chosen kind;
    const char* shownPart; // part of the error box's text
};

// Upload rows expect the cause in words, and for things that are not regular files also what they
// are. The download row fails on its temporary file, since the folder to hold it does not exist.
const PreparationCase kPreparations[] = {
    {"upload_of_a_missing_file", "btnSaveFile", "missing.bin", Chosen::Missing, "No such file or directory"},
    {"upload_of_a_locked_file", "btnSaveFile", "locked.bin", Chosen::Locked, "in use by another program"},
    {"upload_of_a_named_pipe", "btnSaveFile", "pipe", Chosen::NamedPipe, "it is a named pipe, not a regular file"},
    {"upload_of_a_folder", "btnSaveFile", "folder", Chosen::Folder, "it is a folder, not a regular file"},
    {"upload_of_dev_zero", "btnSaveFile", "/dev/zero", Chosen::Device, "it is a device, not a regular file"},
    {"download_into_a_missing_folder", "btnGetFile", "no/such/folder/x.bin", Chosen::Missing,
     "No such file or directory"},
};

class PreparationFailureTest : public TransferTest, public ::testing::WithParamInterface<PreparationCase> {};

TEST_P(PreparationFailureTest, FailedPreparationReportsAndReturnsToIdle) {
    start({httpResponse(200, "OK", "")});
    const QString chosen = QString::fromLatin1(GetParam().chosen);
    // An absolute entry such as /dev/zero is used as it stands; the others are placed in the
    // test's folder.
    const QString path = QDir::isAbsolutePath(chosen) ? chosen : qtPath(files, chosen);
    // Keeps the file locked from the switch until after the checks, so it has to live outside the
    // switch. It stays null for the other kinds, where the later reset does nothing.
    std::unique_ptr<TFileStream> holder;
    switch (GetParam().kind) {
    case Chosen::Locked:
        writeFile(path, "busy");
        holder = std::make_unique<TFileStream>(QFile::encodeName(path).toStdString(), TFileStream::Mode::OpenRead);
        break;
    case Chosen::NamedPipe:
        // The owner may read the pipe, so permissions are not what refuses it. With no writer a
        // blocking open would hang the click, and the test would not reach its checks.
        ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        break;
    case Chosen::Folder:
        ASSERT_TRUE(QDir(qtPath(files)).mkdir(QString::fromLatin1(GetParam().chosen)));
        break;
    case Chosen::Missing:
    case Chosen::Device:
        break;
    }
    TFileDialogs::setNextFileName(path);
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    // A plain click instead of transfer(): the refusal comes while the upload or download is being
    // prepared, so the window must be idle again on return, without an event loop running in
    // between.
    harness->click(GetParam().button);
    EXPECT_TRUE(idle());
    ASSERT_EQ(TMessageBox::shown().size(), 1u);
    EXPECT_EQ(TMessageBox::shown()[0].kind, TMessageBox::Kind::Error);
    EXPECT_TRUE(TMessageBox::shown()[0].text.contains(QString::fromLatin1(GetParam().shownPart)))
        << TMessageBox::shown()[0].text.toStdString();
    // An upload's refusal names the chosen file (a download's names its temporary one).
    if (std::string(GetParam().button) == "btnSaveFile") {
        EXPECT_TRUE(TMessageBox::shown()[0].text.contains(path)) << TMessageBox::shown()[0].text.toStdString();
    }
    EXPECT_EQ(server->acceptedCount(), 0u);
    // The window is usable again: the next transfer runs.
    holder.reset();
    // The scripted answer is still unspent because nothing has connected so far. This load proves
    // that the failed preparation left nothing behind that blocks the next transfer.
    transfer("btnLoad");
    EXPECT_EQ(message(), QStringLiteral("Succeeded"));
}

INSTANTIATE_TEST_SUITE_P(Files, PreparationFailureTest, ::testing::ValuesIn(kPreparations),
                         [](const ::testing::TestParamInfo<PreparationCase>& param) {
                             return std::string(param.param.title);
                         });

// Closing is refused while the worker runs and works again once it has ended; the answer is held
// back so that the transfer cannot end between the click and the close.
TEST_F(TransferTest, CloseIsRefusedWhileATransferRuns) {
    HeldServer held(httpResponse(200, "OK", "text"));
    open(held.server().port());
    harness->click("btnLoad");
    // From here on the transfer is certain to be running: the request has reached the server and
    // the answer waits for release().
    EXPECT_EVENTUALLY_EQ(held.waiting(), 1);
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    EXPECT_FALSE(harness->window().close());
    EXPECT_TRUE(harness->window().isVisible());
    EXPECT_EQ(TMessageBox::shownTexts(), QStringList({QStringLiteral("Thread is still active")}));
    EXPECT_EQ(TMessageBox::shown()[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    held.release();
    EXPECT_EVENTUALLY(idle());
    EXPECT_TRUE(harness->window().close());
    EXPECT_FALSE(harness->window().isVisible());
}

// The decision to refuse belongs to the moment of the close, not to the moment the box is
// answered. The transfer ends while the box is open, and the window must still stay.
TEST_F(TransferTest, ATransferEndingWhileTheCloseBoxIsOpenStillRefusesThatClose) {
    HeldServer held(httpResponse(200, "OK", "text"));
    open(held.server().port());
    harness->click("btnLoad");
    EXPECT_EVENTUALLY_EQ(held.waiting(), 1);
    // Filled in from inside the box and checked after it, as proof that the transfer did end
    // before the box was answered.
    bool idleWhileBoxOpen = false;
    ModalCloser closer([&](QWidget* modal) {
        held.release();
        // The transfer's end arrives through the box's own event loop.
        idleWhileBoxOpen = QTest::qWaitFor([&] { return idle(); }, 10000);
        QTest::keyClick(modal, Qt::Key_Return);
    });
    // This call returns after the box is gone, so the closer's whole action, from the release to
    // the Return key, has run inside it.
    EXPECT_FALSE(harness->window().close());
    EXPECT_TRUE(closer.acted());
    EXPECT_TRUE(idleWhileBoxOpen);
    EXPECT_EQ(message(), QStringLiteral("Succeeded"));
    EXPECT_TRUE(harness->window().isVisible());
}

TEST_F(TransferTest, DestroyingTheWindowMidTransferStopsTheTransferFirst) {
    HeldServer held(httpResponse(200, "OK", "text"));
    open(held.server().port());
    harness->click("btnLoad");
    EXPECT_EVENTUALLY_EQ(held.waiting(), 1);
    // Not by closing (that is refused) but by destruction, as at the end of the program:
    // it returns once the aborted transfer has ended, before the storage client goes.
    harness.reset();
    // The answer was withheld until the window was gone, so the transfer cannot have finished in
    // the normal way: the destruction must have ended it.
    held.release();
    EXPECT_TRUE(held.server().waitForFinished(1, std::chrono::seconds(10)));
    // One request, the original load: tearing the window down must not send it again or send
    // another.
    ASSERT_EQ(held.server().requests().size(), 1u);
    EXPECT_EQ(parsedRequest(held.server().requests()[0]).target, "/demokey-TestBucket/Item");
}

// Sends a long body slowly, counting the pieces that went out.
std::unique_ptr<ScriptedServer> slowServer(std::shared_ptr<std::atomic<int>> piecesSent) {
    // The counter is shared with the handler, so it stays alive as long as either the test or the
    // server uses it. The body goes out in 128 pieces of 512 bytes, each with a pause of 5 ms
    // between its halves, which makes the transfer last at least 640 ms.
    return std::make_unique<ScriptedServer>([piecesSent](ScriptedServer::Connection& connection) {
        connection.readRequest();
        const std::string body(64 * 1024, 'x');
        std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        // A failed send means that the client has gone, which is the normal course after a cancel,
        // so the handler just ends.
        if (!connection.send(head))
            return;
        for (std::size_t offset = 0; offset < body.size(); offset += 512) {
            // Two halves with a pause between them keep the transfer going for a while.
            if (!connection.sendInPieces(std::string_view(body).substr(offset, 512), 256, std::chrono::milliseconds(5)))
                return;
            // Counted after the piece has been sent: a value of 3 means that 1536 bytes of the
            // body were handed over.
            ++*piecesSent;
        }
        connection.close();
    });
}

TEST_F(TransferTest, CancelAtRandomMomentsAlwaysReturnsToIdleAndKeepsTheFile) {
    auto piecesSent = std::make_shared<std::atomic<int>>(0);
    server = slowServer(piecesSent);
    open(server->port());
    const QString path = qtPath(files, QStringLiteral("keep.bin"));
    writeFile(path, "original");
    // The fixed seed gives the same sequence of moments in each run, so a failing round can be
    // repeated.
    QRandomGenerator random(20240611u);
    for (int round = 0; round < 12; ++round) {
        // Every third round is a load into the editor: rounds 2, 5, 8 and 11; the other eight are
        // downloads into the file.
        const bool download = round % 3 != 2;
        *piecesSent = 0;
        // Gives 0 to 5. Waiting for five pieces covers 2560 of 65536 bytes, so plenty of the body
        // is still to come when the cancel is clicked.
        const int cancelAfter = static_cast<int>(random.bounded(6u)); // 0: before any byte arrives
        if (download)
            TFileDialogs::setNextFileName(path);
        // The server stays the same for all rounds and its count keeps growing, so a round
        // compares with the count before its own click.
        const std::size_t acceptedBefore = server->acceptedCount();
        harness->click(download ? "btnGetFile" : "btnLoad");
        ASSERT_TRUE(busy()) << "round " << round;
        if (cancelAfter > 0)
            EXPECT_EVENTUALLY(*piecesSent >= cancelAfter);
        harness->click("btnCancel");
        EXPECT_EVENTUALLY(idle());
        // A cancel that lands before the worker began skips the request, and with it the result text.
        if (message().isEmpty()) {
            EXPECT_EQ(server->acceptedCount(), acceptedBefore) << "round " << round;
        } else {
            EXPECT_EQ(message(), QStringLiteral("Cancelled")) << "round " << round;
        }
        // The request was cut short, so it failed: the error page tells so.
        EXPECT_EQ(page(), QStringLiteral("ErrorTab")) << "round " << round;
        EXPECT_EQ(contentOf(path), QByteArray("original")) << "round " << round;
        EXPECT_EQ(folderEntries(qtPath(files)), QStringList({QStringLiteral("keep.bin")})) << "round " << round;
    }
}

TEST_F(TransferTest, CancelShowsSocketClosedAtOnce) {
    auto piecesSent = std::make_shared<std::atomic<int>>(0);
    server = slowServer(piecesSent);
    open(server->port());
    harness->click("btnLoad");
    // Two pieces out, 126 to go: the cancel lands in the middle of the body.
    EXPECT_EVENTUALLY(*piecesSent >= 2);
    harness->click("btnCancel");
    // Read straight after the click without running events, so this text has to be set by the
    // click itself. "Cancelled" replaces it later, when the worker's end reaches the window.
    EXPECT_EQ(message(), QStringLiteral("Socket closed"));
    EXPECT_EVENTUALLY(idle());
    EXPECT_EQ(message(), QStringLiteral("Cancelled"));
}

struct CutShortCase {
    const char* title;
    const char* button;
    std::string response; // all that the server sends
    bool cancel;          // the user cancels once it has arrived; otherwise the server closes
    const char* memo;
    const char* message;
};

// The table below is built from this string at start-up. Objects in one source file are
// initialised in the order of their definition, so it has to stand above the table.
const std::string FortyBytes(40, 'x');

// The counts in the memo cover the body alone: 40 bytes out of the announced 100. Without a
// Content-Length the total is unknown and left out of the line.
const CutShortCase kCutShort[] = {
    {"CancelledWithLengthKnown", "btnGetFile", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + FortyBytes, true,
     "Http Result: OK\nCancelled after 40 of 100 bytes", "Cancelled"},
    {"CancelledWithLengthUnknown", "btnGetFile", "HTTP/1.0 200 OK\r\n\r\n" + FortyBytes, true,
     "Http Result: OK\nCancelled after 40 bytes", "Cancelled"},
    {"CancelledDocumentLoad", "btnLoad", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + FortyBytes, true,
     "Http Result: OK\nCancelled after 40 of 100 bytes", "Cancelled"},
    {"CutShortByTheServer", "btnGetFile", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + FortyBytes, false,
     "Http Result: OK\nResponse body incomplete: received 40 of 100 bytes", "Error"},
};

class CutShortTest : public TransferTest, public ::testing::WithParamInterface<CutShortCase> {};

// How many descriptors of this process are open on files under folder.
int openFilesUnder(const QString& folder) {
    namespace fs = std::filesystem;
    // The closing slash keeps a neighbouring folder out whose name merely begins the same way,
    // such as "/tmp/ab" for "/tmp/a".
    const std::string prefix = QFile::encodeName(folder).toStdString() + "/";
    int count = 0;
    // Passed to the filesystem calls so that they report instead of throwing: a descriptor can be
    // closed between the listing and the reading of its link.
    std::error_code error;
    for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd", error)) {
        const fs::path link = fs::read_symlink(fd.path(), error);
        if (!error && link.string().starts_with(prefix))
            ++count;
    }
    return count;
}

TEST_P(CutShortTest, TheErrorPageTellsACancelFromABodyCutShort) {
    const CutShortCase& c = GetParam();
    server = std::make_unique<ScriptedServer>([&c](ScriptedServer::Connection& connection) {
        connection.readRequest();
        connection.send(c.response);
        // After a cancel case the connection stays open, so the cancel is what ends the transfer.
        // Without a Content-Length a close would even mark the 40 bytes as a complete body.
        if (c.cancel)
            connection.holdUntilClientGone();
        else
            connection.close();
    });
    open(server->port());
    const QString path = qtPath(files, QStringLiteral("keep.bin"));
    writeFile(path, "original");
    TFileDialogs::setNextFileName(path);
    // A download that failed has given its file up on the worker: by the time the
    // window shows the failure, which it does before it frees the download, the file is closed.
    auto* pages = harness->control<QTabWidget>("PageControl1");
    // The tab widget signals a change of page and nothing else. Starting on another page makes
    // sure that the move to ErrorTab is such a change.
    pages->setCurrentWidget(pages->findChild<QWidget*>("DocumentTab"));
    // -1 means that the error page has not been seen yet, so the 0 expected later proves both that
    // the page came up and that no file was open then.
    int openAtErrorPage = -1;
    // Context of the connection: it is destroyed at the end of the test, which disconnects the
    // lambda before its captured locals could be used during the window's own destruction.
    QObject watch;
    QObject::connect(pages, &QTabWidget::currentChanged, &watch, [&](int index) {
        // Runs inside the page switch itself and keeps the first sighting, so a later return to
        // the page cannot overwrite the count.
        if (pages->widget(index)->objectName() == QStringLiteral("ErrorTab") && openAtErrorPage < 0)
            openAtErrorPage = openFilesUnder(qtPath(files));
    });
    harness->click(c.button);
    const bool download = std::string(c.button) == "btnGetFile";
    // This message counts the whole response, head included: in the first row 40 bytes of head and
    // 40 of body make 80, although the memo will speak of 40.
    if (c.cancel) {
        // Every byte sent has arrived: the count in the line is known.
        EXPECT_EVENTUALLY_EQ(message(), QStringLiteral("Bytes read: %1").arg(c.response.size()));
        if (download) {
            // Also shows that openFilesUnder sees the temporary file at all, without which the
            // later count of 0 would prove nothing.
            EXPECT_EQ(openFilesUnder(qtPath(files)), 1) << "the download's temporary file";
        }
        harness->click("btnCancel");
    }
    EXPECT_EVENTUALLY(idle());
    EXPECT_EQ(memo(), QString::fromLatin1(c.memo));
    EXPECT_EQ(message(), QString::fromLatin1(c.message));
    EXPECT_EQ(page(), QStringLiteral("ErrorTab"));
    if (download) {
        EXPECT_EQ(openAtErrorPage, 0);
    }
    EXPECT_EQ(contentOf(path), QByteArray("original"));
    EXPECT_EQ(folderEntries(qtPath(files)), QStringList({QStringLiteral("keep.bin")}));
}

INSTANTIATE_TEST_SUITE_P(Bodies, CutShortTest, ::testing::ValuesIn(kCutShort),
                         [](const ::testing::TestParamInfo<CutShortCase>& param) {
                             return std::string(param.param.title);
                         });

// Plain text, so that "Load from S3" shows it as it came; the flipped byte is a letter.
std::string checkedBody() {
    // Lines are added until the text reaches 98304 bytes; the line number keeps them from being
    // identical.
    std::string body;
    for (int line = 0; body.size() < (96u << 10); ++line)
        body += "line " + std::to_string(line) + " of a document that must arrive as it was stored\n";
    body.pop_back();
    // Adding a letter lengthens the text, and the offset is worked out afresh for the new text
    // until it falls on a letter. The cast is needed because isalpha is undefined for negative
    // char values.
    while (!std::isalpha(static_cast<unsigned char>(body[flipOffset(body)])))
        body.push_back('z');
    return body;
}

// Each answer case is combined with both buttons, so the check of the received bytes is tested for
// the file and for the editor alike.
class DownloadCheckTest : public TransferTest,
                          public ::testing::WithParamInterface<std::tuple<ETagAnswerCase, const char*>> {};

TEST_P(DownloadCheckTest, OnlyTheObjectsBytesReplaceTheFileOrTheDocument) {
    const auto& [c, button] = GetParam();
    const std::string body = checkedBody();
    // Taken from the stored text, before a byte is flipped, so a flipped answer with this MD5 as
    // its ETag contradicts itself.
    const QByteArray md5 = QCryptographicHash::hash(QByteArray::fromStdString(body), QCryptographicHash::Md5).toHex();
    start({etagAnswer(c, body, md5.toStdString())});
    const QString path = qtPath(files, QStringLiteral("chosen.txt"));
    writeFile(path, "precious");
    TFileDialogs::setNextFileName(path);
    editor()->setPlainText(QStringLiteral("keep me"));
    transfer(button);

    const bool document = std::string(button) == "btnLoad";
    // What reaches the client: the stored text, or the same text with one byte changed. Success is
    // measured against this and not against the stored text.
    const std::string received = c.flipped ? flippedAt(body, flipOffset(body)) : body;
    if (c.succeeds) {
        EXPECT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
        if (document) {
            // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of about 96 KiB
            // each.
            EXPECT_TRUE(editor()->toPlainText() == QString::fromStdString(received));
        } else {
            EXPECT_TRUE(contentOf(path) == QByteArray::fromStdString(received));
        }
    } else {
        // The error names the digest of what arrived first and the object's ETag second, so the
        // expected digest has to come from the received bytes.
        const QByteArray receivedMd5 =
            QCryptographicHash::hash(QByteArray::fromStdString(received), QCryptographicHash::Md5).toHex();
        EXPECT_EQ(message(), QStringLiteral("Error"));
        EXPECT_EQ(page(), QStringLiteral("ErrorTab"));
        EXPECT_EQ(memo(),
                  QStringLiteral("Http Result: OK\nThe download does not match the object: the MD5 of the "
                                 "bytes received is %1, the object's ETag is %2")
                      .arg(QString::fromLatin1(receivedMd5), QString::fromStdString(etagOf(c, md5.toStdString()))));
    }
    // Together with the next check: a success changes the one target that its button serves, a
    // failure changes neither the document nor the file.
    if (!document || !c.succeeds) {
        EXPECT_EQ(editor()->toPlainText(), QStringLiteral("keep me"));
    }
    if (document || !c.succeeds) {
        EXPECT_EQ(contentOf(path), QByteArray("precious"));
    }
    // Whatever the outcome, no temporary file stays behind.
    EXPECT_EQ(folderEntries(qtPath(files)), QStringList({QStringLiteral("chosen.txt")}));
}

INSTANTIATE_TEST_SUITE_P(Answers, DownloadCheckTest,
                         ::testing::Combine(::testing::ValuesIn(etagAnswerCases),
                                            ::testing::Values("btnGetFile", "btnLoad")),
                         [](const auto& param) {
                             // The suffix keeps the names unique, since the same answer case
                             // appears once for each button.
                             return std::string(std::get<0>(param.param).name) +
                                    (std::string(std::get<1>(param.param)) == "btnLoad" ? "_Load" : "_GetFile");
                         });

struct TinyFileCase {
    const char* title;
    QByteArray bytes;
};

// The two smallest sizes: nothing at all, and a single byte that is not valid UTF-8 on its own and
// would be changed by a detour through text.
const TinyFileCase kTinyFiles[] = {{"Empty", QByteArray()}, {"OneByte", QByteArray(1, '\xff')}};

class TinyFileTest : public TransferTest, public ::testing::WithParamInterface<TinyFileCase> {};

TEST_P(TinyFileTest, GoesUpWithItsExactLength) {
    start({httpResponse(200, "OK", "")});
    const QString path = qtPath(files, QStringLiteral("tiny.bin"));
    writeFile(path, GetParam().bytes);
    TFileDialogs::setNextFileName(path);
    transfer("btnSaveFile");
    EXPECT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    const std::string request = server->requests().at(0);
    // An empty file still announces its length, as "0", rather than going out without the header.
    EXPECT_EQ(parsedRequest(request).header("Content-Length"), std::to_string(GetParam().bytes.size()));
    EXPECT_EQ(parsedRequest(request).header("Content-Type"), "binary/octet-stream");
    EXPECT_EQ(parsedRequest(request).body, GetParam().bytes.toStdString());
}

TEST_P(TinyFileTest, ComesDownWithItsExactLength) {
    start({httpResponse(200, "OK", GetParam().bytes.toStdString(), "binary/octet-stream")});
    const QString path = qtPath(files, QStringLiteral("tiny.bin"));
    // 16 bytes, longer than either download: if the file were overwritten in place and not
    // shortened, the old tail would show.
    writeFile(path, "older and longer");
    TFileDialogs::setNextFileName(path);
    transfer("btnGetFile");
    EXPECT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
    EXPECT_EQ(contentOf(path), GetParam().bytes);
    EXPECT_EQ(folderEntries(qtPath(files)), QStringList({QStringLiteral("tiny.bin")}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, TinyFileTest, ::testing::ValuesIn(kTinyFiles),
                         [](const ::testing::TestParamInfo<TinyFileCase>& param) {
                             return std::string(param.param.title);
                         });

TEST_F(TransferTest, GetFileCutShortMidStreamIsAnErrorAndKeepsTheChosenFile) {
    // 2097152 bytes out of the announced 5000000: unlike the 40 bytes of the CutShort cases, this
    // is enough for a good part of the file to be written before the connection ends.
    const std::string part(2 << 20, 'p');
    server = std::make_unique<ScriptedServer>([&part](ScriptedServer::Connection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.0 200 OK\r\nContent-Length: 5000000\r\n\r\n");
        connection.send(part);
        connection.close();
    });
    open(server->port());
    const QString path = qtPath(files, QStringLiteral("chosen.bin"));
    writeFile(path, "precious");
    TFileDialogs::setNextFileName(path);
    transfer("btnGetFile");
    EXPECT_EQ(message(), QStringLiteral("Error"));
    EXPECT_EQ(page(), QStringLiteral("ErrorTab"));
    EXPECT_EQ(memo(), QStringLiteral("Http Result: OK\nResponse body incomplete: received 2097152 of 5000000 bytes"));
    EXPECT_EQ(contentOf(path), QByteArray("precious"));
    EXPECT_EQ(folderEntries(qtPath(files)), QStringList({QStringLiteral("chosen.bin")}));
}

// A file size limit makes the download's own writes fail, as a full disk would.
class FileSizeLimit {
public:
    // The limit holds for the whole process, not just for the download, so the object should live
    // around the transfer alone. Going over the limit raises SIGXFSZ, which by default ends the
    // process; with the signal ignored, the write fails with "File too large" instead.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        // Lowers the soft limit and leaves the hard one, because a process without privileges can
        // raise its soft limit again up to the hard one.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the steps in reverse: the limit goes up before the signal gets its old handler back,
    // so no write can meet the low limit with the default action in force.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_savedHandler);
    }
    // A copy would put the old limit and handler back a second time, possibly while another limit
    // is in force.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    void (*m_savedHandler)(int) = nullptr;
};

TEST_F(TransferTest, ALocalWriteFailureIsAnErrorThatSaysWhy) {
    start({httpResponse(200, "OK", std::string(3 << 20, 'd'), "binary/octet-stream")});
    const QString path = qtPath(files, QStringLiteral("chosen.bin"));
    writeFile(path, "precious");
    TFileDialogs::setNextFileName(path);
    {
        // 1 MiB against a body of 3 MiB, so the failure comes in the middle of the download.
        // Sockets are not subject to the limit, so the server's sending goes on as usual.
        const FileSizeLimit limit(1 << 20);
        transfer("btnGetFile");
    }
    EXPECT_TRUE(message().startsWith(QStringLiteral("Error: Cannot write "))) << message().toStdString();
    EXPECT_TRUE(message().endsWith(QStringLiteral(": File too large"))) << message().toStdString();
    // The memo holds the bare reason and the label the same reason after "Error: ". The Http
    // Result line is absent here, since the failure is a local one.
    EXPECT_EQ(QStringLiteral("Error: ") + memo(), message());
    EXPECT_EQ(page(), QStringLiteral("ErrorTab"));
    EXPECT_EQ(contentOf(path), QByteArray("precious"));
    EXPECT_EQ(folderEntries(qtPath(files)), QStringList({QStringLiteral("chosen.bin")}));
}

TEST_F(TransferTest, CancelMidUploadEndsCancelledWithTheFileUnchanged) {
    // Takes nothing: the upload stalls once the socket buffers are full.
    server = std::make_unique<ScriptedServer>(
        [](ScriptedServer::Connection& connection) { connection.holdUntilClientGone(); });
    open(server->port());
    const QString path = qtPath(files, QStringLiteral("big.bin"));
    // 48 MiB, that is 50331648 bytes, far more than socket buffers take, so the upload cannot
    // finish against a server that does not read.
    QByteArray original(48 << 20, 'u');
    original[0] = '\0'; // error lines take the text up to the first zero byte: none
    writeFile(path, original);
    TFileDialogs::setNextFileName(path);
    harness->click("btnSaveFile");
    // Well into the body: more than the request's head has gone out.
    EXPECT_EVENTUALLY(message().startsWith(QStringLiteral("Bytes written: ")) &&
                      message().mid(15).toLongLong() > 100000);
    // More than 100000 bytes are out at this point; the wait reads the number that follows the 15
    // characters of "Bytes written: ".
    harness->click("btnCancel");
    EXPECT_EQ(message(), QStringLiteral("Socket closed"));
    EXPECT_EVENTUALLY(idle());
    EXPECT_EQ(message(), QStringLiteral("Cancelled"));
    // The upload never went out whole, and the page says how far it got.
    const QStringList lines = memo().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2) << memo().toStdString();
    // The status is empty because the server has not answered: the upload was cancelled before a
    // response line existed.
    EXPECT_EQ(lines[0], QStringLiteral("Http Result: "));
    const QRegularExpressionMatch cancelled =
        QRegularExpression(QStringLiteral("^Cancelled after (\\d+) of 50331648 bytes$")).match(lines[1]);
    ASSERT_TRUE(cancelled.hasMatch()) << lines[1].toStdString();
    // Strictly between nothing and the whole file: the cancel met an upload that had begun and was
    // not complete.
    EXPECT_GT(cancelled.captured(1).toLongLong(), 0);
    EXPECT_LT(cancelled.captured(1).toLongLong(), 48 << 20);
    EXPECT_EQ(page(), QStringLiteral("ErrorTab"));
    EXPECT_EQ(contentOf(path), original);
    EXPECT_EQ(folderEntries(qtPath(files)), QStringList({QStringLiteral("big.bin")}));
}

struct FormatCase {
    const char* title;
    const char* button;
    Qt::Key key; // with Ctrl, in the editor
    bool byKey;  // pressed instead of clicking the button
    bool bold;
    bool italic;
};

// Each property appears twice, once through its button and once through its shortcut, and both
// ways must give the same result.
const FormatCase kFormats[] = {
    {"Bold", "btnBold", Qt::Key_B, false, true, false},
    {"CtrlB", "btnBold", Qt::Key_B, true, true, false},
    {"Italic", "btnItalic", Qt::Key_I, false, false, true},
    {"CtrlI", "btnItalic", Qt::Key_I, true, false, true},
};

void PrintTo(const FormatCase& c, std::ostream* out) {
    *out << c.title;
}

// Adds what keyboard tests need, a visible page in an active window, and a toggle that works by
// button or by key depending on the row.
class FormatButtonTest : public TransferTest, public ::testing::WithParamInterface<FormatCase> {
protected:
    void openDocumentPage() {
        open(1); // no request is made
        // The editor's page has to be in front before the focus is set, because a widget on a
        // hidden page cannot take it.
        harness->control<QTabWidget>("PageControl1")->setCurrentWidget(harness->control<QWidget>("DocumentTab"));
        harness->window().activateWindow();
        // Keyboard focus takes effect in an active window, and activation comes from the window
        // system with a delay, hence the wait.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&harness->window()));
        editor()->setFocus();
    }
    void toggle() {
        if (GetParam().byKey)
            QTest::keyClick(editor(), GetParam().key, Qt::ControlModifier);
        else
            harness->click(GetParam().button);
    }
};

TEST_P(FormatButtonTest, TogglesTheSelectionAndWhatIsTypedNext) {
    openDocumentPage();
    editor()->setPlainText(QStringLiteral("one two"));
    QTextCursor cursor(editor()->document());
    // Selects characters 0 to 2, the word "one"; the anchor stays at 0 while the position moves to
    // 3.
    cursor.setPosition(0);
    cursor.setPosition(3, QTextCursor::KeepAnchor);
    editor()->setTextCursor(cursor);
    toggle();
    // Reads the format of the character before the position: 2 gives the "n" inside the selection,
    // 6 the "w" outside it.
    auto formatAt = [&](int position) {
        QTextCursor probe(editor()->document());
        probe.setPosition(position);
        return probe.charFormat();
    };
    EXPECT_EQ(formatAt(2).fontWeight() >= QFont::Bold, GetParam().bold);
    EXPECT_EQ(formatAt(2).fontItalic(), GetParam().italic);
    EXPECT_FALSE(formatAt(6).fontWeight() >= QFont::Bold);
    EXPECT_FALSE(formatAt(6).fontItalic());
    // Again on the same selection: back to regular.
    toggle();
    EXPECT_FALSE(formatAt(2).fontWeight() >= QFont::Bold);
    EXPECT_FALSE(formatAt(2).fontItalic());
    // The caption, here equal to the button's object name, must come through both toggles
    // unchanged.
    EXPECT_EQ(harness->control<QPushButton>(GetParam().button)->text(), QString::fromLatin1(GetParam().button));

    // Nothing selected: the text typed next takes the property.
    cursor.movePosition(QTextCursor::End);
    editor()->setTextCursor(cursor);
    toggle();
    QTest::keyClicks(editor(), QStringLiteral("Z"));
    // characterCount() includes the closing paragraph mark: "one twoZ" gives 9, so last is 8 and
    // the character before it is the "Z".
    const int last = editor()->document()->characterCount() - 1;
    EXPECT_EQ(editor()->toPlainText(), QStringLiteral("one twoZ"));
    EXPECT_EQ(formatAt(last).fontWeight() >= QFont::Bold, GetParam().bold);
    EXPECT_EQ(formatAt(last).fontItalic(), GetParam().italic);
}

INSTANTIATE_TEST_SUITE_P(Buttons, FormatButtonTest, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatCase>& param) {
                             return std::string(param.param.title);
                         });

TEST_F(TransferTest, CtrlBAndCtrlIDoNothingWithTheFocusOffTheDocumentPage) {
    open(1);
    harness->control<QTabWidget>("PageControl1")->setCurrentWidget(harness->control<QWidget>("DocumentTab"));
    harness->window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&harness->window()));
    editor()->setPlainText(QStringLiteral("one"));
    QTextCursor cursor(editor()->document());
    // With the whole text selected, a shortcut that reached the editor in spite of the focus would
    // show in the format.
    cursor.select(QTextCursor::Document);
    editor()->setTextCursor(cursor);
    auto* bucketName = harness->control<QLineEdit>("EbBucketName");
    bucketName->setFocus();
    for (Qt::Key key : {Qt::Key_B, Qt::Key_I})
        QTest::keyClick(bucketName, key, Qt::ControlModifier);
    // The cursor stays attached to the document and reads the format at each call, so the same
    // probe serves for the check before and after the key that does act.
    QTextCursor probe(editor()->document());
    probe.setPosition(2);
    EXPECT_FALSE(probe.charFormat().fontWeight() >= QFont::Bold);
    EXPECT_FALSE(probe.charFormat().fontItalic());
    EXPECT_EQ(bucketName->text(), QStringLiteral("TestBucket"));
    // The same keys with the focus in the document do act: the check above can tell.
    editor()->setFocus();
    QTest::keyClick(editor(), Qt::Key_B, Qt::ControlModifier);
    EXPECT_TRUE(probe.charFormat().fontWeight() >= QFont::Bold);
}

TEST_F(TransferTest, NormalRemovesBoldItalicAndUnderline) {
    open(1);
    editor()->setHtml(QStringLiteral("<b><i><u>all</u></i></b> rest"));
    QTextCursor cursor(editor()->document());
    cursor.setPosition(0);
    cursor.setPosition(3, QTextCursor::KeepAnchor);
    // The selection covers "all", the part with the three properties; position 2 below reads the
    // first "l" of it.
    editor()->setTextCursor(cursor);
    harness->click("btnNormal");
    QTextCursor probe(editor()->document());
    probe.setPosition(2);
    EXPECT_FALSE(probe.charFormat().fontWeight() >= QFont::Bold);
    EXPECT_FALSE(probe.charFormat().fontItalic());
    EXPECT_FALSE(probe.charFormat().fontUnderline());
}

// Against a real S3-compatible server.
class S3rverTransferTest : public TransferTest {
protected:
    // The server comes first because the window's settings are made from its endpoint. Each test
    // creates its bucket anew, and an empty message is the sign that this worked.
    void SetUp() override {
        peer = std::make_unique<S3rver>();
        harness = std::make_unique<WindowHarness>(WindowHarness::iniFor(peer->endpoint()));
        harness->show();
        harness->control<QLineEdit>("EbBucketName")->setText(QStringLiteral("files"));
        harness->click("btnCreateBucket");
        ASSERT_EQ(message(), QString()) << memo().toStdString();
    }
    // Being a member of the derived class, it is destroyed before the base's window. The tests
    // wait for idle() in transfer(), so no request is under way by then.
    std::unique_ptr<S3rver> peer;
};

TEST_F(S3rverTransferTest, FileUploadAndDownloadKeepEveryByte) {
    // 17 bytes beyond 3 MiB, so the last block is a partial one whatever power of two above 16 the
    // buffers have. The memory starts undefined and is filled completely by the loop below.
    QByteArray original(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    QRandomGenerator random(7u);
    for (char& byte : original)
        byte = static_cast<char>(random.bounded(256u));
    const QString source = qtPath(files, QStringLiteral("random.bin"));
    writeFile(source, original);
    TFileDialogs::setNextFileName(source);
    transfer("btnSaveFile");
    ASSERT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();

    const QString target = qtPath(files, QStringLiteral("copy.bin"));
    TFileDialogs::setNextFileName(target);
    // No name is set for this step: the upload has put "random.bin" into the object name box, and
    // the download asks for that key.
    transfer("btnGetFile");
    ASSERT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
    // Comparing digests keeps a failure from printing more than 3 MB of bytes.
    EXPECT_EQ(QCryptographicHash::hash(contentOf(target), QCryptographicHash::Sha256),
              QCryptographicHash::hash(original, QCryptographicHash::Sha256));
    EXPECT_EQ(folderEntries(qtPath(files)), QStringList({QStringLiteral("copy.bin"), QStringLiteral("random.bin")}));
}

TEST_F(S3rverTransferTest, DocumentSavedAndLoadedKeepsTextAndStyles) {
    // The text goes beyond ASCII, and its last three visible characters beyond Latin-1 too, so the
    // round trip fails if the RTF is written or read in a narrower character set.
    editor()->setHtml(QStringLiteral("<p><b>Fett</b> und <i>kursiv</i>: \u00e4\u00f6\u00fc \u20ac \u65e5\u672c</p>"));
    const QString text = editor()->toPlainText();
    setObjectName(QStringLiteral("doc.rtf"));
    transfer("btnSave");
    ASSERT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
    // Empties the editor, so that the text checked below can come from nowhere but the server.
    editor()->clear();
    transfer("btnLoad");
    ASSERT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
    EXPECT_EQ(page(), QStringLiteral("DocumentTab"));
    EXPECT_EQ(editor()->toPlainText(), text);
    QTextCursor cursor(editor()->document());
    // Position 2 reads the "e" of "Fett", which must be bold and not italic; position 12 reads the
    // "r" of "kursiv", which must be the reverse.
    cursor.setPosition(2);
    EXPECT_TRUE(cursor.charFormat().fontWeight() >= QFont::Bold);
    EXPECT_FALSE(cursor.charFormat().fontItalic());
    cursor.setPosition(12);
    EXPECT_TRUE(cursor.charFormat().fontItalic());
    EXPECT_FALSE(cursor.charFormat().fontWeight() >= QFont::Bold);
}

// The file goes up as binary/octet-stream, not as text/plain, and the load still has to show it as
// plain text. The load finds it because the upload has put "notes.txt" into the object name box.
TEST_F(S3rverTransferTest, PlainTextObjectLoadsAsPlainText) {
    const QString source = qtPath(files, QStringLiteral("notes.txt"));
    writeFile(source, "first line\nsecond {line} \xC3\xA9");
    TFileDialogs::setNextFileName(source);
    transfer("btnSaveFile");
    ASSERT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
    transfer("btnLoad");
    ASSERT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
    EXPECT_EQ(editor()->toPlainText(), QStringLiteral("first line\nsecond {line} \u00e9"));
}

TEST_F(S3rverTransferTest, AFileUploadedIntoAPrefixIsTheKeyUnderThatPrefix) {
    const QString source = qtPath(files, QStringLiteral("report.pdf"));
    writeFile(source, "%PDF-1.7 report");
    setObjectName(QStringLiteral("backup/2026/"));
    TFileDialogs::setNextFileName(source);
    transfer("btnSaveFile");
    ASSERT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
    // Sent encoded, the key is the folder-like path itself: a download that names it
    // with plain slashes finds it.
    harness->control<QCheckBox>("chkEncodeObjectNames")->setChecked(false);
    // The upload has already put this same key into the box; setting it again states outright what
    // the download asks for.
    setObjectName(QStringLiteral("backup/2026/report.pdf"));
    const QString target = qtPath(files, QStringLiteral("copy.pdf"));
    TFileDialogs::setNextFileName(target);
    transfer("btnGetFile");
    ASSERT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
    EXPECT_EQ(contentOf(target), QByteArray("%PDF-1.7 report"));
}

TEST_F(S3rverTransferTest, DownloadOfAMissingItemKeepsTheChosenFile) {
    const QString target = qtPath(files, QStringLiteral("mine.txt"));
    writeFile(target, "mine");
    setObjectName(QStringLiteral("no such item"));
    TFileDialogs::setNextFileName(target);
    transfer("btnGetFile");
    EXPECT_EQ(message(), QStringLiteral("Error"));
    EXPECT_EQ(page(), QStringLiteral("ErrorTab"));
    // Only the beginning is compared, because the rest of the memo is the error text in the
    // server's own words.
    EXPECT_TRUE(memo().startsWith(QStringLiteral("Http Result: Not Found"))) << memo().toStdString();
    EXPECT_EQ(contentOf(target), QByteArray("mine"));
    EXPECT_EQ(folderEntries(qtPath(files)), QStringList({QStringLiteral("mine.txt")}));
}

} // namespace
