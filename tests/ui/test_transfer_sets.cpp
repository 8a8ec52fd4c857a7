/*
 * Transfers whole sets of files through the window, up from chosen or dropped files and folders
 * and down from a prefix or a selection, and compares what arrives with what was sent. One group
 * runs against s3rver and looks into the bucket with its own storage client. The other runs
 * against a scripted store that can refuse a key, hold it halfway or keep connections open, which
 * makes failures, cancels and progress repeatable. In both, the answers to the coming dialogs are
 * queued before the click, since the transfer asks its questions while it starts. Results are read
 * from the status line, the Error page and the folder on disk.
 */
#include "TestFiles.h"
#include "WindowHarness.h"
#include "storage/S3Names.h"
#include "storage/uS3Storage.h"
#include "support/RawRequest.h"
#include "support/S3rver.h"
#include "support/ScriptedServer.h"
#include "ui/Dialogs.h"
#include "ui/TransferProgress.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The keys of the map are paths below root with '/' between folders. The parent folders are made
// first; those already there are left as they are.
void writeTree(const fs::path& root, const std::map<std::string, std::string>& tree) {
    for (const auto& [relative, bytes] : tree) {
        fs::create_directories((root / relative).parent_path());
        writeFile(QString::fromStdString((root / relative).string()), QByteArray::fromStdString(bytes));
    }
}

// What both groups share: short ways to read the window, and a scratch folder. It opens no window
// itself; a test or a derived fixture has to set harness before it uses the other helpers.
class SetWindow : public ::testing::Test {
protected:
    QString message() const { return harness->control<QLabel>("lbMessage")->text(); }
    QString memo() const { return harness->control<QPlainTextEdit>("Memo1")->toPlainText(); }
    QString page() const { return harness->control<QTabWidget>("PageControl1")->currentWidget()->objectName(); }
    void setObjectName(const QString& name) { harness->control<QLineEdit>("ebObjectName")->setText(name); }
    // Runs a transfer to its end, so dialog answers must be queued beforehand. A test that wants
    // to look at a transfer midway clicks the button itself instead, because a held one would not
    // become idle here.
    void transfer(const char* button) {
        harness->click(button);
        EXPECT_EVENTUALLY(harness->idle());
    }
    QString folder(const fs::path& path) const { return QString::fromStdString(path.string()); }
    // A shown window on a loopback store whose sets go on one lane, one file after
    // another in key order.
    void openOneLane(std::uint16_t port) {
        // One lane makes the order certain: a file that comes after a refused or held one has not
        // been started before it.
        harness = std::make_unique<WindowHarness>(WindowHarness::iniFor("127.0.0.1:" + std::to_string(port)) +
                                                  "Connections=1\n");
        harness->show();
    }

    // Declared before the window so that it is destroyed after it: the folder is still there while
    // the window closes.
    TempDir local;
    std::unique_ptr<WindowHarness> harness;
};

// Against s3rver, with a storage client of the test's own to look at the bucket.
class S3rverSetTest : public SetWindow {
protected:
    // The bucket is made through the window and its name is then asked of the window, not taken to
    // be what was typed. The test's own client uses that name, so both look at the same bucket.
    void SetUp() override {
        peer = std::make_unique<S3rver>();
        harness = std::make_unique<WindowHarness>(WindowHarness::iniFor(peer->endpoint()));
        harness->show();
        harness->control<QLineEdit>("EbBucketName")->setText(QStringLiteral("files"));
        harness->click("btnCreateBucket");
        ASSERT_EQ(message(), QString()) << memo().toStdString();
        bucket = harness->window().GetBucketName();
        storage = std::make_unique<TS3Storage>(S3rver::DemoAccessKeyId, S3rver::DemoSecretKey, peer->endpoint());
    }
    // A failed read comes back as text that starts with "(missing". A comparison with the expected
    // bytes then fails and shows the reason, and a test can check for that start to prove that a
    // key is absent.
    std::string stored(const std::string& key) {
        TMemoryStream body;
        if (!storage->GetObject(bucket, PercentEscape(key), body))
            return "(missing: " + storage->ErrorText() + ")";
        return body.Bytes();
    }
    // A failed ASSERT leaves only this helper, not the test that called it; the test is marked as
    // failed but runs on.
    void put(const std::string& key, const std::string& bytes) {
        TMemoryStream body;
        body.Write(bytes);
        ASSERT_TRUE(storage->PutObject(bucket, PercentEscape(key), body, true)) << storage->ErrorText();
    }

    std::unique_ptr<S3rver> peer;
    std::unique_ptr<TS3Storage> storage;
    std::string bucket;
};

TEST_F(S3rverSetTest, SeveralFilesChosenGoUnderThePrefixAfterOneQuestion) {
    // The second name has blanks at both ends and characters that XML and URLs must escape. The
    // sizes add up to the question's 10 B: 5 for alpha, 4 for beta and 1 for c.
    const std::map<std::string, std::string> files{{"a.txt", "alpha"}, {" b &<>'\" .txt ", "beta"}, {"c.bin", "c"}};
    writeTree(local.path(), files);
    QStringList chosen;
    for (const auto& [name, bytes] : files)
        chosen.append(folder(local.path() / name));
    // The blanks around the prefix are dropped when the keys are made, giving backup/a.txt, while
    // those inside a file's own name are kept.
    setObjectName(QStringLiteral(" backup/ "));
    TFileDialogs::setNextFileNames(chosen);
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    transfer("btnSaveFile");
    ASSERT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
    EXPECT_EQ(TMessageBox::shownTexts(),
              QStringList{QStringLiteral("Upload 3 files (10 B) to %1/backup/?").arg(QString::fromStdString(bucket))});
    for (const auto& [name, bytes] : files)
        EXPECT_EQ(stored("backup/" + name), bytes) << name;
    // The name box keeps what was typed: no one file's key stands for the set.
    EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QStringLiteral(" backup/ "));
}

TEST_F(S3rverSetTest, SeveralFilesAnsweredWithCancelSendNothing) {
    writeTree(local.path(), {{"a", "1"}, {"b", "2"}});
    TFileDialogs::setNextFileNames({folder(local.path() / "a"), folder(local.path() / "b")});
    TMessageBox::setNextAnswer(QMessageBox::Cancel);
    transfer("btnSaveFile");
    EXPECT_EQ(message(), QString());
    // rfind() with position 0 finds the text only at the very start, so a result of 0 means that
    // the answer begins with it: nothing was stored.
    EXPECT_EQ(stored("a").rfind("(missing", 0), 0u);
}

TEST_F(S3rverSetTest, ADroppedFolderGoesUpWithEverythingBelowItAndSkipsAPipe) {
    writeTree(local.path(),
              {{"photos/2026/a.jpg", "jpeg a"}, {"photos/2026/12/b.jpg", "jpeg b"}, {"photos/c.txt", "c"}});
    // Opening a pipe for reading blocks until somebody writes to it, so an upload that took it for
    // a file would hang here.
    ASSERT_EQ(mkfifo((local.path() / "photos/pipe").c_str(), 0600), 0);
    setObjectName(QStringLiteral("backup/"));
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(folder(local.path() / "photos"))});
    // A drop follows an accepted drag, so both events are sent by hand, in that order. They point
    // to the same data, which has to outlive them.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&harness->window(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&harness->window(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    // Idle alone would not do: the window may still be idle just after the drop, before the set
    // has started. The question and a status text show that it ran.
    EXPECT_EVENTUALLY(!TMessageBox::shown().empty() && harness->idle() && !message().isEmpty());
    ASSERT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
    ASSERT_FALSE(TMessageBox::shownTexts().isEmpty());
    EXPECT_TRUE(TMessageBox::shownTexts().constFirst().startsWith(QStringLiteral("Upload 3 files (")))
        << TMessageBox::shownTexts().constFirst().toStdString();
    // The key is the prefix, then the dropped folder's own name, then the path below it: backup/ +
    // photos/ + 2026/a.jpg.
    EXPECT_EQ(stored("backup/photos/2026/a.jpg"), "jpeg a");
    EXPECT_EQ(stored("backup/photos/2026/12/b.jpg"), "jpeg b");
    EXPECT_EQ(stored("backup/photos/c.txt"), "c");
    // Left out, and said so on the Error page, which is not brought forward: nothing failed.
    EXPECT_NE(page(), QStringLiteral("ErrorTab"));
    EXPECT_TRUE(memo().contains(QStringLiteral("pipe: not a file (a pipe, device or socket)"))) << memo().toStdString();
}

TEST_F(S3rverSetTest, APrefixComesDownAsANestedTreeAndGoesUpAgainUnchanged) {
    // Covers nesting two folders deep, a larger body, blanks and markup characters in a name, and
    // names outside ASCII, written as their UTF-8 bytes.
    const std::map<std::string, std::string> tree{{"tree/a.txt", "a"},
                                                  {"tree/d/b.txt", "bb"},
                                                  {"tree/d/e/c.txt", std::string(5000, 'c')},
                                                  {"tree/ odd &<>'\" name ", "odd"},
                                                  {"tree/\xE6\x97\xA5\xE6\x9C\xAC/\xC3\xBC.txt", "unicode"}};
    for (const auto& [key, bytes] : tree)
        put(key, bytes);
    // An empty object whose key ends in a slash stands for a folder and comes down as one. The key
    // put after it begins with "tree" but not with "tree/", so it has to stay behind.
    put("tree/empty/", "");
    put("treetop.txt", "not under the prefix");
    const fs::path into = local.path() / "down";
    fs::create_directories(into);
    // This one file is in the way of tree/a.txt, which is why the question speaks of 1 existing
    // file.
    writeTree(into, {{"a.txt", "old"}});

    setObjectName(QStringLiteral("tree/"));
    TFileDialogs::setNextFileName(folder(into));
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    transfer("btnGetFile");
    ASSERT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
    // One folder dialog and no save dialog: the slash at the end of the name decided which was
    // asked.
    EXPECT_EQ(TFileDialogs::directoryCount(), 1);
    EXPECT_TRUE(TFileDialogs::savePresets().isEmpty());
    EXPECT_EQ(TMessageBox::shownTexts(), QStringList{QStringLiteral("Replace 1 existing file?")});
    std::map<std::string, std::string> expected;
    // The first 5 characters are "tree/". Files land in the chosen folder without the prefix, so
    // tree/d/b.txt becomes d/b.txt.
    for (const auto& [key, bytes] : tree)
        expected[key.substr(5)] = bytes;
    EXPECT_EQ(treeOf(into), expected);
    EXPECT_TRUE(fs::is_directory(into / "empty"));

    // Dropped back under another prefix, every name comes back as it was.
    setObjectName(QStringLiteral("again/"));
    QStringList chosen;
    for (const fs::directory_entry& entry : fs::directory_iterator(into))
        chosen.append(folder(entry.path()));
    // Only the top entries are chosen; what lies deeper comes along with its folder, so d brings
    // d/b.txt and d/e/c.txt.
    TFileDialogs::setNextFileNames(chosen);
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    transfer("btnSaveFile");
    ASSERT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
    for (const auto& [key, bytes] : tree)
        EXPECT_EQ(stored("again/" + key.substr(5)), bytes) << key;
}

TEST_F(S3rverSetTest, SeveralSelectedKeysComeDownUnderTheirWholeKeys) {
    put("one.txt", "1");
    put("sub/two.txt", "2");
    put("three.txt", "3");
    harness->click("btnListBucket");
    auto* list = harness->control<QListView>("lstItems");
    EXPECT_EVENTUALLY_EQ(list->model()->rowCount(), 3);
    // Listed in key order: one.txt, sub/two.txt, three.txt.
    list->selectionModel()->select(list->model()->index(0, 0), QItemSelectionModel::Select);
    list->selectionModel()->select(list->model()->index(1, 0), QItemSelectionModel::Select);
    TFileDialogs::setNextFileName(folder(local.path()));
    transfer("btnGetFile");
    ASSERT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
    // With keys selected there is no prefix to cut off, so sub/two.txt gets its folder. The key
    // that was not selected stays away.
    EXPECT_EQ(treeOf(local.path()), (std::map<std::string, std::string>{{"one.txt", "1"}, {"sub/two.txt", "2"}}));
}

// In a folder's listing a selected sub-folder comes down with every key under it.
TEST_F(S3rverSetTest, ASelectedFolderComesDownWithEverythingUnderIt) {
    put("top/one.txt", "1");
    put("top/sub/two.txt", "2");
    put("top/sub/deep/three.txt", "3");
    put("top/four.txt", "4");
    harness->control<QLineEdit>("ebObjectName")->setText(QStringLiteral("top/"));
    harness->click("btnListBucket");
    auto* list = harness->control<QListView>("lstItems");
    QStringList rows;
    for (int i = 0; i < list->model()->rowCount(); ++i)
        rows.append(list->model()->index(i, 0).data().toString());
    // Fixes the order before rows are picked by number: the way up, then the sub-folder, then the
    // files by name. Rows 1 and 3 are top/sub/ and top/one.txt.
    ASSERT_EQ(rows, QStringList({"../", "top/sub/", "top/four.txt", "top/one.txt"}));
    list->selectionModel()->select(list->model()->index(1, 0), QItemSelectionModel::Select);
    list->selectionModel()->select(list->model()->index(3, 0), QItemSelectionModel::Select);
    TFileDialogs::setNextFileName(folder(local.path()));
    transfer("btnGetFile");
    ASSERT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
    EXPECT_EQ(treeOf(local.path()),
              (std::map<std::string, std::string>{
                  {"top/one.txt", "1"}, {"top/sub/two.txt", "2"}, {"top/sub/deep/three.txt", "3"}}));
}

// How a scripted store answers for one key.
struct KeyRule {
    // Compared with the key of a request after percent-decoding, so it is written plainly here,
    // slashes included.
    std::string key;
    // What a GET sends (and what the listing gives as its size).
    std::string body;
    // Sent instead, whole, to a GET or a PUT of the key when not empty.
    std::string refusal = {};
    // The request is held until the client goes: a GET after its head and the first
    // sentBeforeHold bytes of body (nothing at all when 0), a PUT once read whole.
    bool held = false;
    // Looked at only for a held GET. It should not exceed the length of body, as it counts bytes
    // from the body's start.
    std::size_t sentBeforeHold = 0;
};

// A scripted store: a listing of the keys of its rules, each GET and PUT answered as
// the key's rule says (a key without one: 200 OK, an empty body), every PUT's body kept.
class ScriptedStore {
public:
    // The handler uses the other members through this, so the server must start after them and
    // stop before them. Being declared last, m_server does both.
    explicit ScriptedStore(std::vector<KeyRule> rules)
        : m_rules(std::move(rules)), m_server([this](ScriptedServer::Connection& connection) { answer(connection); }) {}
    // The keys answered with their own name as the body, those in held held.
    ScriptedStore(const std::vector<std::string>& keys, const std::set<std::string>& held)
        : ScriptedStore(rulesFor(keys, held)) {}
    std::uint16_t port() const { return m_server.port(); }
    std::size_t connections() const { return m_server.acceptedCount(); }
    // From now on plain answers leave the connection open for the client's next request.
    void keepConnections() { m_keeps = true; }
    // Handlers change the count while the test polls it, hence the lock. It goes up when a request
    // starts to hang and does not come down when the client leaves.
    int heldNow() {
        std::lock_guard lock(m_mutex);
        return m_heldNow;
    }
    std::map<std::string, std::string> uploaded() {
        std::lock_guard lock(m_mutex);
        return m_uploaded;
    }

private:
    // The body is the key itself, so a downloaded file tells which key it came from: p/d/fine
    // holds the text p/d/fine.
    static std::vector<KeyRule> rulesFor(const std::vector<std::string>& keys, const std::set<std::string>& held) {
        std::vector<KeyRule> rules;
        for (const std::string& key : keys)
            rules.push_back({key, key, {}, held.count(key) != 0});
        return rules;
    }

    // Without m_keeps one request is answered and the connection closed. With it the loop goes on
    // until answerOne() says that the connection is done.
    void answer(ScriptedServer::Connection& connection) {
        while (answerOne(connection) && m_keeps) {
        }
        connection.close();
    }

    // Whether the connection may carry another request.
    bool answerOne(ScriptedServer::Connection& connection) {
        const std::string raw = connection.readRequest();
        // Nothing read means that the client left without another request, the usual end of a kept
        // connection.
        if (raw.empty())
            return false;
        const RawRequest request = parsedRequest(raw);
        // A store that keeps connections answers as HTTP/1.1 does.
        const auto send = [this, &connection](std::string response) {
            // httpResponse() writes HTTP/1.0, under which a client expects the connection to
            // close. The first 8 characters are exchanged for HTTP/1.1, where staying open is the
            // default.
            if (m_keeps && response.rfind("HTTP/1.0 ", 0) == 0)
                response.replace(0, 8, "HTTP/1.1");
            connection.send(response);
        };
        // A query, or a path with no second slash, is taken as a listing: /b and /b/?prefix=p do,
        // /b/k does not. The prefix asked for is ignored and the key of each rule is listed, so a
        // test's rules should lie under the prefix it uses.
        if (request.target.find('?') != std::string::npos || request.target.find("/", 1) == std::string::npos) {
            std::string body = "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>false</IsTruncated>";
            for (const KeyRule& rule : m_rules)
                body += "<Contents><Key>" + rule.key + "</Key><Size>" + std::to_string(rule.body.size()) +
                        "</Size></Contents>";
            send(httpResponse(200, "OK", body + "</ListBucketResult>"));
            return true;
        }
        // The path is /bucket/key, and the key starts after the second slash: /b/s/k1 gives s/k1.
        const std::string key = percentDecoded(request.target.substr(request.target.find('/', 1) + 1));
        const auto found = std::find_if(m_rules.begin(), m_rules.end(), [&](const KeyRule& r) { return r.key == key; });
        const KeyRule rule = found != m_rules.end() ? *found : KeyRule{key, ""};
        const bool put = request.verb == "PUT";
        // Kept before the rule is applied, so a PUT that is then refused or held is in uploaded()
        // too; being there proves that it was sent, not that it was accepted.
        if (put) {
            std::lock_guard lock(m_mutex);
            m_uploaded[key] = request.body;
        }
        if (!rule.refusal.empty()) {
            send(rule.refusal);
        } else if (rule.held) {
            if (!put && rule.sentBeforeHold > 0) {
                // The whole response minus its body is the head, to which sentBeforeHold bytes are
                // added. The head still announces the full length, so the client goes on waiting
                // for the rest.
                const std::string whole = httpResponse(200, "OK", rule.body, "binary/octet-stream");
                send(whole.substr(0, whole.size() - rule.body.size() + rule.sentBeforeHold));
            }
            {
                std::lock_guard lock(m_mutex);
                // Counted after the partial answer is sent and before the hold begins, so a test
                // that sees the count knows that those bytes are on their way.
                ++m_heldNow;
            }
            connection.holdUntilClientGone();
            return false;
        } else {
            send(put ? httpResponse(200, "OK", "") : httpResponse(200, "OK", rule.body, "binary/octet-stream"));
        }
        // A refusal ends the connection even where the store keeps them; a plain answer leaves it
        // open for the next request.
        return rule.refusal.empty();
    }

    const std::vector<KeyRule> m_rules;
    std::atomic<bool> m_keeps{false};
    std::mutex m_mutex;
    int m_heldNow = 0;
    std::map<std::string, std::string> m_uploaded;
    ScriptedServer m_server;
};

// Where the store keeps connections, each lane's files go one after the other on
// its own; with one connection every file has a connection of its own, as a
// single file does.
TEST_F(SetWindow, ALanesFilesShareItsConnectionWhereTheStoreKeepsIt) {
    // Six files on two lanes take 2 connections up, and 1 for the listing plus 2 down. With
    // Connections=1 nothing is shared: 6 up, and 1 + 6 down.
    const struct {
        const char* connections;
        std::size_t up;   // connections the upload took
        std::size_t down; // and the download: its listing's, then the lanes'
    } cases[] = {{"2", 2, 3}, {"1", 6, 7}};
    std::map<std::string, std::string> tree;
    std::vector<KeyRule> rules;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        tree[name] = "bytes of " + name;
        rules.push_back({"s/" + name, tree[name]});
    }
    writeTree(local.path() / "up", tree);
    const auto open = [this](std::uint16_t port, const char* connections) {
        harness.reset(); // its dialog recorder goes before the next one comes
        harness = std::make_unique<WindowHarness>(WindowHarness::iniFor("127.0.0.1:" + std::to_string(port)) +
                                                  "Connections=" + connections + "\n");
        harness->show();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("Connections=") + c.connections);
        {
            // No rules are needed for the upload: an unknown key is answered with 200 OK and its
            // body is kept.
            ScriptedStore store(std::vector<KeyRule>{});
            // Set before the window opens, so that the first answer already follows it.
            store.keepConnections();
            open(store.port(), c.connections);
            setObjectName(QStringLiteral("s/"));
            QStringList files;
            for (const auto& [name, bytes] : tree)
                files << folder(local.path() / "up" / name);
            TFileDialogs::setNextFileNames(files);
            TMessageBox::setNextAnswer(QMessageBox::Ok);
            transfer("btnSaveFile");
            EXPECT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
            EXPECT_EQ(store.uploaded().size(), tree.size());
            EXPECT_EQ(store.connections(), c.up);
        }
        {
            ScriptedStore store(rules);
            store.keepConnections();
            open(store.port(), c.connections);
            const fs::path into = local.path() / (std::string("down") + c.connections);
            fs::create_directories(into);
            setObjectName(QStringLiteral("s/"));
            TFileDialogs::setNextFileName(folder(into));
            transfer("btnGetFile");
            EXPECT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
            EXPECT_EQ(treeOf(into), tree);
            EXPECT_EQ(store.connections(), c.down);
        }
    }
}

TEST_F(SetWindow, KeysThatWouldLeaveTheFolderAreRefusedAndListedNeverWritten) {
    // Cut after p/, the names are ../escape.txt, which climbs out, /etc/x, which is absolute, and
    // ./dot. The last two collide: d must be a folder to hold fine, so it cannot also be a file.
    ScriptedStore store({"p/ok.txt", "p/../escape.txt", "p//etc/x", "p/./dot", "p/d/fine", "p/d"}, {});
    harness = WindowHarness::shownOn(store.port());
    const fs::path into = local.path() / "into";
    fs::create_directories(into);
    setObjectName(QStringLiteral("p/"));
    TFileDialogs::setNextFileName(folder(into));
    transfer("btnGetFile");
    EXPECT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
    // The tree is read from the folder above the chosen one, so a file that had climbed out by one
    // level would be found here.
    EXPECT_EQ(treeOf(local.path()),
              (std::map<std::string, std::string>{{"into/ok.txt", "p/ok.txt"}, {"into/d/fine", "p/d/fine"}}));
    for (const char* refused : {"p/../escape.txt: ", "p//etc/x: ", "p/./dot: ", "p/d: it would replace a folder"})
        EXPECT_TRUE(memo().contains(QString::fromLatin1(refused))) << refused << "\n" << memo().toStdString();
}

TEST_F(SetWindow, ALinkInTheChosenFolderIsNotFollowedOutOfIt) {
    // p/out/x would pass through out, a link to another folder, and be written there. p/in shows
    // that the rest of the set still comes down.
    ScriptedStore store({"p/out/x", "p/in"}, {});
    harness = WindowHarness::shownOn(store.port());
    TempDir elsewhere;
    const fs::path into = local.path() / "into";
    fs::create_directories(into);
    fs::create_symlink(elsewhere.path(), into / "out");
    setObjectName(QStringLiteral("p/"));
    TFileDialogs::setNextFileName(folder(into));
    transfer("btnGetFile");
    EXPECT_EQ(treeOf(elsewhere.path()), (std::map<std::string, std::string>{}));
    EXPECT_EQ(contentOf(into / "in"), "p/in");
    EXPECT_TRUE(memo().contains(QStringLiteral("p/out/x: a folder on its way is a link"))) << memo().toStdString();
}

TEST_F(SetWindow, AnObjectNameEndingInASlashAsksForAFolderNotAFile) {
    ScriptedStore store({"docs/a"}, {});
    harness = WindowHarness::shownOn(store.port());
    setObjectName(QStringLiteral(" docs/ "));
    // An empty file name is a dialog closed without a choice. Nothing starts, and the status line
    // stays empty.
    TFileDialogs::setNextFileName(QString());
    transfer("btnGetFile");
    EXPECT_EQ(TFileDialogs::directoryCount(), 1);
    EXPECT_TRUE(TFileDialogs::savePresets().isEmpty());
    EXPECT_EQ(message(), QString());
}

TEST_F(SetWindow, AnEmptyObjectNameIsStillRefused) {
    ScriptedStore store({}, {});
    harness = WindowHarness::shownOn(store.port());
    // Only blanks: once they are dropped no name is left, and the window says so before it asks
    // for a folder.
    setObjectName(QStringLiteral("  "));
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness->click("btnGetFile");
    EXPECT_EQ(TMessageBox::shownTexts(), QStringList{QStringLiteral("No item specified.")});
    EXPECT_EQ(TFileDialogs::directoryCount(), 0);
}

TEST_F(SetWindow, CancelMidSetKeepsTheFinishedFilesAndLeavesNoTemporaryFile) {
    // Two of the five keys are answered and three would hang. Once each lane holds one of them, k5
    // has no lane left to be asked for on.
    ScriptedStore store({"s/k1", "s/k2", "s/k3", "s/k4", "s/k5"}, {"s/k3", "s/k4", "s/k5"});
    harness = std::make_unique<WindowHarness>(WindowHarness::iniFor("127.0.0.1:" + std::to_string(store.port())) +
                                              "Connections=2\n");
    harness->show();
    setObjectName(QStringLiteral("s/"));
    TFileDialogs::setNextFileName(folder(local.path()));
    harness->click("btnGetFile");
    // Two lanes: k1 and k2 come at once, then k3 and k4 hang.
    EXPECT_EVENTUALLY(store.heldNow() == 2 && fs::exists(local.path() / "k1") && fs::exists(local.path() / "k2"));
    ASSERT_FALSE(harness->idle());
    harness->click("btnCancel");
    EXPECT_EVENTUALLY(harness->idle());
    EXPECT_EQ(message(), QStringLiteral("Cancelled after 2 of 5 files")) << memo().toStdString();
    // The listing of the folder would also show a partly written k3 or k4 under a temporary name;
    // only the two finished files may be there.
    EXPECT_EQ(folderEntries(QString::fromStdString(local.path().string())),
              QStringList({QStringLiteral("k1"), QStringLiteral("k2")}));
    // Still 2, because the count does not fall when a client leaves: the cancel did not let a lane
    // go on to k5.
    EXPECT_EQ(store.heldNow(), 2);
}

// Whole responses, head and body, sent unchanged as a rule's refusal. The word in Code is what the
// tests look for on the Error page.
const std::string AccessDenied =
    httpResponse(403, "Forbidden", "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>");
const std::string NoSuchKey = httpResponse(
    404, "Not Found", "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>");

// The Error page's account of a set of three where only key failed: the heading, then
// key with the server's word for why, and no other file.
void expectOnlyFailure(const QString& memo, const QString& key, const QString& why) {
    const QStringList lines = memo.split(QLatin1Char('\n'));
    // Checked before the lines are indexed. A third line would mean that a second file is blamed
    // as well.
    ASSERT_EQ(lines.size(), 2) << memo.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("1 of 3 files failed:"));
    EXPECT_TRUE(lines[1].startsWith(key + QStringLiteral(": ")) && lines[1].contains(why)) << lines[1].toStdString();
}

TEST_F(SetWindow, AnUploadTheServerRefusesFailsAloneAndIsListedWithWhy) {
    // Only b.txt needs a rule; a.txt and c.txt are accepted without one. Its body was received
    // too, so the test looks at the Error page for b.txt and not at what the store kept.
    ScriptedStore store({{"up/b.txt", "", AccessDenied}});
    // c.txt goes after the refusal.
    openOneLane(store.port());
    writeTree(local.path(), {{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}});
    setObjectName(QStringLiteral("up/"));
    TFileDialogs::setNextFileNames(
        {folder(local.path() / "a.txt"), folder(local.path() / "b.txt"), folder(local.path() / "c.txt")});
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    transfer("btnSaveFile");
    EXPECT_EQ(message(), QStringLiteral("Error"));
    EXPECT_EQ(page(), QStringLiteral("ErrorTab"));
    expectOnlyFailure(memo(), QStringLiteral("up/b.txt"), QStringLiteral("AccessDenied"));
    const std::map<std::string, std::string> uploaded = store.uploaded();
    // at() throws for a missing key; the count() before it turns that case into a text that the
    // failed comparison can show.
    EXPECT_EQ(uploaded.count("up/a.txt") ? uploaded.at("up/a.txt") : "(not sent)", "alpha");
    EXPECT_EQ(uploaded.count("up/c.txt") ? uploaded.at("up/c.txt") : "(not sent)", "gamma");
}

TEST_F(SetWindow, ADownloadOfAKeyGoneMeanwhileFailsAloneAndLeavesTheOldFileAndNoTemporaryOne) {
    // k2 is in the listing with its size, but its GET answers 404, just as if it had been deleted
    // between the two requests.
    ScriptedStore store({{"d/k1", "one"}, {"d/k2", "two", NoSuchKey}, {"d/k3", "three"}});
    openOneLane(store.port());
    writeTree(local.path(), {{"k2", "old"}});
    setObjectName(QStringLiteral("d/"));
    TFileDialogs::setNextFileName(folder(local.path()));
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    transfer("btnGetFile");
    EXPECT_EQ(TMessageBox::shownTexts(), QStringList{QStringLiteral("Replace 1 existing file?")});
    EXPECT_EQ(message(), QStringLiteral("Error"));
    EXPECT_EQ(page(), QStringLiteral("ErrorTab"));
    expectOnlyFailure(memo(), QStringLiteral("d/k2"), QStringLiteral("NoSuchKey"));
    // Hidden files counted too: a temporary file left beside them would show.
    EXPECT_EQ(folderEntries(folder(local.path())),
              QStringList({QStringLiteral("k1"), QStringLiteral("k2"), QStringLiteral("k3")}));
    // Agreeing to replace k2 does not cost the old file: it gives way only to a finished download,
    // so a refused one leaves it with its old bytes.
    EXPECT_EQ(treeOf(local.path()),
              (std::map<std::string, std::string>{{"k1", "one"}, {"k2", "old"}, {"k3", "three"}}));
}

// While the second of three files hangs, the progress line counts files and the bytes
// of the whole set: the first file whole, what of the second has gone, over all three.
TEST_F(SetWindow, TheProgressLineCountsTheFilesAndTheBytesOfTheWholeSet) {
    // Amounts are cut to one decimal, not rounded: 6,000 / 1,024 is 5.86 and shows as 5.8, 3,000
    // bytes are 2.93 and show as 2.9, and 1,500 are 1.46 and show as 1.4.
    const struct {
        const char* button;
        const char* line;
    } cases[] = {
        // The held PUT was read whole: 1,000 + 2,000 of 6,000 bytes.
        {"btnSaveFile", "Sending: 1 of 3 files, 50 %, 2.9 KiB of 5.8 KiB"},
        // The held GET sent 500 of its 2,000 bytes: 1,000 + 500 of 6,000.
        {"btnGetFile", "Receiving: 1 of 3 files, 25 %, 1.4 KiB of 5.8 KiB"},
    };
    for (const auto& c : cases) {
        const bool upload = std::string(c.button) == "btnSaveFile";
        const TempDir files;
        // The same rules serve both directions: the 500 bytes before the hold matter to the GET
        // alone, while a held PUT has been read in full.
        ScriptedStore store({{"s/1", std::string(1000, '1')},
                             {"s/2", std::string(2000, '2'), {}, true, 500},
                             {"s/3", std::string(3000, '3')}});
        openOneLane(store.port());
        setObjectName(QStringLiteral("s/"));
        if (upload) {
            writeTree(files.path(),
                      {{"1", std::string(1000, '1')}, {"2", std::string(2000, '2')}, {"3", std::string(3000, '3')}});
            TFileDialogs::setNextFileNames(
                {folder(files.path() / "1"), folder(files.path() / "2"), folder(files.path() / "3")});
            TMessageBox::setNextAnswer(QMessageBox::Ok);
        } else {
            TFileDialogs::setNextFileName(folder(files.path()));
        }
        harness->click(c.button);
        const auto* progress = harness->window().findChild<TTransferProgress*>();
        ASSERT_NE(progress, nullptr);
        // The store may count the request as held before the window has drawn the last bytes, so
        // the wait asks for both.
        EXPECT_EVENTUALLY(store.heldNow() == 1 && progress->text().startsWith(QString::fromLatin1(c.line)));
        EXPECT_TRUE(progress->text().startsWith(QString::fromLatin1(c.line))) << progress->text().toStdString();
        EXPECT_TRUE(progress->isVisible()) << c.button;
        EXPECT_EQ(progress->percent(), upload ? 50 : 25) << c.button;
        harness->click("btnCancel");
        EXPECT_EVENTUALLY(harness->idle());
        EXPECT_EQ(message(), QStringLiteral("Cancelled after 1 of 3 files")) << c.button << memo().toStdString();
        EXPECT_FALSE(progress->isVisible()) << c.button;
        // The window goes before the store and the folder, which end with this round of the loop,
        // and before the next round opens another one.
        harness.reset();
    }
}

} // namespace
