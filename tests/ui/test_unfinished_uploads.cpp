// What the strip says after a command, the unfinished uploads a bucket's listing
// finds and their abort from the list's menu, against a scripted store.
#include "TestFiles.h"
#include "WindowHarness.h"
#include "config/AppConfig.h"
#include "support/RawRequest.h"
#include "support/ScriptedServer.h"
#include "support/TempDir.h"
#include "ui/Dialogs.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Keys go into the XML unescaped, so a key given here must hold no "&" or "<". IsTruncated is
// fixed at false, which is why one listing request is enough in the tests below, and every item
// has size 1.
std::string itemsXml(const std::vector<std::string>& keys) {
    std::string body = "<?xml version=\"1.0\"?>\n<ListBucketResult><Name>demokey-TestBucket</Name>"
                       "<IsTruncated>false</IsTruncated>";
    for (const std::string& key : keys)
        body += "<Contents><Key>" + key + "</Key><Size>1</Size></Contents>";
    return body + "</ListBucketResult>";
}

// Both marker elements are written even when empty; they matter only together with truncated =
// true. The first page of twoUploads passes "big 1.bin" and "u1", and the window is then expected
// to ask again with key-marker=big%201.bin&upload-id-marker=u1.
std::string uploadsXml(const std::vector<std::pair<std::string, std::string>>& uploads, bool truncated,
                       const std::string& nextKey = {}, const std::string& nextId = {}) {
    std::string body = "<ListMultipartUploadsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><IsTruncated>" +
                       std::string(truncated ? "true" : "false") + "</IsTruncated><NextKeyMarker>" + nextKey +
                       "</NextKeyMarker><NextUploadIdMarker>" + nextId + "</NextUploadIdMarker>";
    for (const auto& [key, id] : uploads)
        body += "<Upload><Key>" + key + "</Key><UploadId>" + id + "</UploadId></Upload>";
    return body + "</ListMultipartUploadsResult>";
}

// Parts are numbered from 1 in the order given: {16 << 20, 16 << 20} becomes parts 1 and 2 of
// 16777216 bytes each.
std::string partsXml(const std::vector<long long>& sizes) {
    std::string body = "<ListPartsResult><IsTruncated>false</IsTruncated>";
    for (std::size_t i = 0; i < sizes.size(); ++i)
        body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><Size>" + std::to_string(sizes[i]) +
                "</Size></Part>";
    return body + "</ListPartsResult>";
}

// A store that answers each "VERB target" from a table (unknown ones with 404) and
// keeps the order they came in.
class TableStore {
public:
    // The handler captures this and may run as soon as m_server is constructed, so everything it
    // touches has to be initialised before that member.
    explicit TableStore(std::map<std::string, std::string> answers)
        : m_answers(std::move(answers)), m_server([this](ScriptedServer::Connection& connection) {
              const RawRequest request = parsedRequest(connection.readRequest());
              // The lookup is by exact text, so a table entry must spell the target as the client
              // sends it, with the same percent-encoding and the same order of query parameters.
              const std::string line = request.verb + " " + request.target;
              std::string answer;
              {
                  std::lock_guard lock(m_mutex);
                  // The line is recorded before the answer is sent. Once a client has its answer,
                  // lines() is certain to include the request, and the tests can count without a
                  // race.
                  m_lines.push_back(line);
                  const auto found = m_answers.find(line);
                  answer = found != m_answers.end()
                               ? found->second
                               : httpResponse(404, "Not Found", "<Error><Code>NoSuchKey</Code></Error>");
              }
              connection.send(answer);
              // One request is read per connection, so each further request has to come over a new
              // one.
              connection.close();
          }) {}

    std::uint16_t port() const { return m_server.port(); }
    std::vector<std::string> lines() const {
        // Returns a copy made under the lock, because the handler may be appending at the same
        // moment.
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    std::map<std::string, std::string> m_answers;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    // Declared last on purpose: it is constructed after the table, the mutex and the list its
    // handler uses, and destroyed before them.
    ScriptedServer m_server;
};

const std::string Listing = "GET /demokey-TestBucket";
const std::string Uploads = "GET /demokey-TestBucket?uploads";

// Two uploads over two pages, of 16 MiB + 16 MiB and of 16 MiB.
std::map<std::string, std::string> twoUploads(const std::string& secondAbort) {
    // The full conversation for both uploads: the listing, two pages of uploads, the parts of each
    // and the abort of each. Only the answer to the second abort varies, so a test can let it
    // succeed (204) or fail (403). A test can also erase an entry to have that request answered
    // with 404.
    return {
        {Listing, httpResponse(200, "OK", itemsXml({"kept.txt"}))},
        {Uploads, httpResponse(200, "OK", uploadsXml({{"big 1.bin", "u1"}}, true, "big 1.bin", "u1"))},
        {Uploads + "&key-marker=big%201.bin&upload-id-marker=u1",
         httpResponse(200, "OK", uploadsXml({{"dir/big2.bin", "u2"}}, false))},
        {"GET /demokey-TestBucket/big%201.bin?uploadId=u1", httpResponse(200, "OK", partsXml({16 << 20, 16 << 20}))},
        {"GET /demokey-TestBucket/dir/big2.bin?uploadId=u2", httpResponse(200, "OK", partsXml({16 << 20}))},
        {"DELETE /demokey-TestBucket/big%201.bin?uploadId=u1", httpResponse(204, "No Content", "")},
        {"DELETE /demokey-TestBucket/dir/big2.bin?uploadId=u2", secondAbort},
    };
}

class UnfinishedUploadsWindow : public ::testing::Test {
protected:
    void open(std::map<std::string, std::string> answers) {
        // The store must exist first, since the window is opened on its port. A second call in the
        // same test replaces both, so the recorded lines start empty again.
        store = std::make_unique<TableStore>(std::move(answers));
        harness = WindowHarness::shownOn(store->port());
    }
    QString strip() const { return harness->window().stripText(); }
    QAction* abortAction() const { return harness->window().findChild<QAction*>("actAbortUnfinishedUploads"); }
    bool menuOffersAbort() const {
        // The menu is built anew on each call and freed on return. The action is looked up through
        // the window, and being in the menu is decided by comparing pointers, not captions.
        const std::unique_ptr<QMenu> menu = harness->window().itemsMenu();
        return menu->actions().contains(abortAction());
    }

    std::unique_ptr<TableStore> store;
    // Declared after the store so that it is destroyed first: the window goes while the server it
    // talks to is still there.
    std::unique_ptr<WindowHarness> harness;
};

TEST_F(UnfinishedUploadsWindow, AListingCountsThemAndTheBytesTheirPartsHoldInTheStrip) {
    open(twoUploads(httpResponse(204, "No Content", "")));
    // Without this, a missing or renamed action would make the next check pass for the wrong
    // reason, as a null pointer is not among the menu's actions.
    ASSERT_NE(abortAction(), nullptr);
    EXPECT_FALSE(menuOffersAbort()) << "nothing found yet";
    harness->click("btnListBucket");
    // 16 + 16 MiB for u1 and 16 MiB for u2 make the 48.0 MiB. The strip is read straight after the
    // click, so the test relies on click() returning only when the follow-up requests are done.
    EXPECT_EQ(strip(), QStringLiteral("2 unfinished uploads hold 48.0 MiB: right-click the list to abort them"));
    EXPECT_TRUE(harness->control<QLabel>("InfoStrip")->isVisible());
    EXPECT_TRUE(menuOffersAbort());
    // The order is part of the check: the items first, then pages of uploads until one is not
    // truncated, then one parts request for each upload found, five requests in all.
    EXPECT_EQ(store->lines(),
              (std::vector<std::string>{Listing, Uploads, Uploads + "&key-marker=big%201.bin&upload-id-marker=u1",
                                        "GET /demokey-TestBucket/big%201.bin?uploadId=u1",
                                        "GET /demokey-TestBucket/dir/big2.bin?uploadId=u2"}));
    EXPECT_TRUE(harness->idle());
}

TEST_F(UnfinishedUploadsWindow, TheMenuAbortsEachAfterOneConfirmationAndListsTheOutcomes) {
    open(twoUploads(httpResponse(403, "Forbidden", "<Error><Code>AccessDenied</Code></Error>")));
    harness->click("btnListBucket");
    ASSERT_TRUE(menuOffersAbort());
    // One answer for the confirmation and one for the box with the outcomes. Both have to be
    // queued before trigger(), because the boxes come up while it runs.
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    abortAction()->trigger();

    const std::vector<std::string> lines = store->lines();
    // Five requests from the listing and two aborts. It is an ASSERT because the next lines index
    // into the vector.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[5], "DELETE /demokey-TestBucket/big%201.bin?uploadId=u1");
    EXPECT_EQ(lines[6], "DELETE /demokey-TestBucket/dir/big2.bin?uploadId=u2");
    ASSERT_EQ(TMessageBox::shown().size(), 2u);
    EXPECT_EQ(TMessageBox::shown()[0].text,
              QStringLiteral("This will abort 2 unfinished uploads in the bucket demokey-TestBucket, deleting the "
                             "parts stored for them. OK to continue?"));
    EXPECT_EQ(TMessageBox::shown()[0].buttons, QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_EQ(TMessageBox::shown()[1].text,
              QStringLiteral("Aborted 1 of 2 unfinished uploads:\n"
                             "big 1.bin (upload u1): The upload was aborted on the server: none of its parts are kept "
                             "there.\n"
                             "dir/big2.bin (upload u2): The server still holds upload u2 of dir/big2.bin: aborting it "
                             "failed: the server answered 403 Forbidden (AccessDenied)"));
    // The refused abort does not stop the run or hide the success: the strip counts what worked
    // against what was tried.
    EXPECT_EQ(strip(), QStringLiteral("Aborted 1 of 2 unfinished uploads"));
    // The one left can be tried again.
    EXPECT_TRUE(menuOffersAbort());
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    abortAction()->trigger();
    // Seven requests before plus one: only u2 is sent again, since u1 left the window's list when
    // its abort succeeded.
    EXPECT_EQ(store->lines().size(), 8u);
    EXPECT_EQ(store->lines().back(), "DELETE /demokey-TestBucket/dir/big2.bin?uploadId=u2");
    // The boxes add up over the test: 0 and 1 belong to the first round, so 2 is the second
    // confirmation. The space after "upload" makes sure that the singular is used.
    EXPECT_TRUE(TMessageBox::shown()[2].text.startsWith(QStringLiteral("This will abort 1 unfinished upload ")));
}

TEST_F(UnfinishedUploadsWindow, CancelAtTheConfirmationAbortsNothing) {
    open(twoUploads(httpResponse(204, "No Content", "")));
    harness->click("btnListBucket");
    // A single answer is enough, as no box with outcomes follows a cancelled confirmation.
    TMessageBox::setNextAnswer(QMessageBox::Cancel);
    abortAction()->trigger();
    // Still the five requests of the listing, so no DELETE was sent.
    EXPECT_EQ(store->lines().size(), 5u);
    EXPECT_EQ(TMessageBox::shown().size(), 1u);
    EXPECT_TRUE(menuOffersAbort());
}

TEST_F(UnfinishedUploadsWindow, AllAbortedLeavesNothingToOffer) {
    open(twoUploads(httpResponse(204, "No Content", "")));
    harness->click("btnListBucket");
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    abortAction()->trigger();
    // With no failure the text drops the "of" form: "Aborted 2", not "Aborted 2 of 2".
    EXPECT_EQ(strip(), QStringLiteral("Aborted 2 unfinished uploads"));
    // The action goes without a new listing, so the window itself forgets the uploads it has
    // aborted.
    EXPECT_FALSE(menuOffersAbort());
}

TEST_F(UnfinishedUploadsWindow, NoneOrAStoreThatCannotTellSaysNothing) {
    // The second case answers 200 with the wrong document, so a success status alone must not be
    // taken to mean that uploads were reported. All three cases have to look the same to the user.
    const struct {
        const char* title;
        std::string uploadsAnswer;
    } cases[] = {
        {"none", httpResponse(200, "OK", uploadsXml({}, false))},
        {"an item listing instead, as s3rver sends", httpResponse(200, "OK", itemsXml({"kept.txt"}))},
        {"refused", httpResponse(501, "Not Implemented", "<Error><Code>NotImplemented</Code></Error>")},
    };
    for (const auto& c : cases) {
        open({{Listing, httpResponse(200, "OK", itemsXml({"kept.txt"}))}, {Uploads, c.uploadsAnswer}});
        harness->click("btnListBucket");
        // The listing's own count, and nothing of uploads.
        EXPECT_EQ(strip(), QStringLiteral("1 item")) << c.title;
        EXPECT_FALSE(menuOffersAbort()) << c.title;
        // A refused uploads request must not surface as an error, because the listing the user
        // asked for did succeed.
        EXPECT_EQ(harness->control<QLabel>("lbMessage")->text(), QString()) << c.title;
        // Exactly two requests: with no upload found there are no parts to ask for, and the 501 is
        // not tried again.
        EXPECT_EQ(store->lines(), (std::vector<std::string>{Listing, Uploads})) << c.title;
    }
}

TEST_F(UnfinishedUploadsWindow, ASizeThatCannotBeHadLeavesTheCountAlone) {
    std::map<std::string, std::string> answers = twoUploads(httpResponse(204, "No Content", ""));
    // With its entry gone the parts request for u2 gets a 404. The 32 MiB known for u1 are then
    // left out as well, since a partial sum would read as the total.
    answers.erase("GET /demokey-TestBucket/dir/big2.bin?uploadId=u2");
    open(std::move(answers));
    harness->click("btnListBucket");
    EXPECT_EQ(strip(), QStringLiteral("2 unfinished uploads: right-click the list to abort them"));
    EXPECT_TRUE(menuOffersAbort());
}

// What the strip says once a command has succeeded.
struct StripCase {
    const char* button;
    // True when the command asks first, so that an Ok has to be queued.
    bool confirms;
    const char* fileDialog; // the file the dialog answers with, in the test's folder; "" for none
    std::string answer;
    const char* strip;
};

TEST(CommandStrip, SaysWhatWasJustDone) {
    const StripCase cases[] = {
        {"btnCreateBucket", false, "", httpResponse(200, "OK", ""), "Bucket TestBucket created"},
        {"btnDeleteBucket", true, "", httpResponse(204, "No Content", ""), "Bucket TestBucket deleted"},
        {"btnDeleteBucketItem", true, "", httpResponse(204, "No Content", ""), "Deleted Item"},
        {"btnSave", false, "", httpResponse(200, "OK", ""), "Document saved as Item"},
        {"btnLoad", false, "", httpResponse(200, "OK", "{\\rtf1 hello}", "text/html"), "Document loaded from Item"},
        {"btnSaveFile", false, "up.bin", httpResponse(200, "OK", ""), "Uploaded up.bin"},
        {"btnGetFile", false, "down.bin", httpResponse(200, "OK", "bytes", "binary/octet-stream"), "Downloaded Item"},
    };
    for (const StripCase& c : cases) {
        auto server = ScriptedServer::fixedResponse(c.answer);
        auto harness = WindowHarness::shownOn(server->port());
        const TempDir files;
        // Written for every case, though only the upload reads it. down.bin is not created, so the
        // download starts without a file of that name.
        files.write("up.bin", "up");
        if (c.confirms)
            TMessageBox::setNextAnswer(QMessageBox::Ok);
        // An answer is queued only for the commands that open a file dialog.
        if (*c.fileDialog != '\0')
            TFileDialogs::setNextFileName(qtPath(files, QString::fromLatin1(c.fileDialog)));
        harness->click(c.button);
        // The strip speaks of a finished command, so it is read only once the window is idle.
        EXPECT_EVENTUALLY(harness->idle());
        EXPECT_EQ(harness->window().stripText(), QString::fromLatin1(c.strip)) << c.button;
        EXPECT_TRUE(harness->control<QLabel>("InfoStrip")->isVisible()) << c.button;
    }
}

TEST(CommandStrip, AFailureLeavesItAsItWas) {
    auto server =
        ScriptedServer::fixedResponse(httpResponse(403, "Forbidden", "<Error><Code>AccessDenied</Code></Error>"));
    auto harness = WindowHarness::shownOn(server->port());
    // Text is put there beforehand so that a failure which clears the strip would be noticed. The
    // error itself belongs in lbMessage.
    harness->window().showStrip(QStringLiteral("Bucket TestBucket created"));
    harness->click("btnCreateBucket");
    EXPECT_EQ(harness->control<QLabel>("lbMessage")->text(), QStringLiteral("Error"));
    EXPECT_EQ(harness->window().stripText(), QStringLiteral("Bucket TestBucket created"));
}

TEST(CommandStrip, ADeletedKeyLeavesTheList) {
    // The listing's answer keeps naming gone.txt even after the delete. Two rows at the end
    // therefore mean that the window took the row out itself and did not get there by listing
    // again.
    TableStore store({{Listing, httpResponse(200, "OK", itemsXml({"a.txt", "gone.txt", "b.txt"}))},
                      {Uploads, httpResponse(200, "OK", uploadsXml({}, false))},
                      {"DELETE /demokey-TestBucket/gone.txt", httpResponse(204, "No Content", "")}});
    auto harness = WindowHarness::shownOn(store.port());
    harness->click("btnListBucket");
    harness->control<QLineEdit>("ebObjectName")->setText(QStringLiteral("gone.txt"));
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness->click("btnDeleteBucketItem");
    EXPECT_EQ(harness->window().stripText(), QStringLiteral("Deleted gone.txt"));
    const QAbstractItemModel* model = harness->control<QListView>("lstItems")->model();
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->index(0, 0).data().toString(), QStringLiteral("a.txt"));
    EXPECT_EQ(model->index(1, 0).data().toString(), QStringLiteral("b.txt"));
}

TEST(UseSslSetting, OneTicksUseSslAtStartAndAnUnknownValueIsSaid) {
    const struct {
        const char* line;
        bool ticked;
        bool warns;
    } cases[] = {
        {"", false, false}, {"UseSSL=1\n", true, false}, {"UseSSL=0\n", false, false}, {"UseSSL=on\n", false, true}};
    for (const auto& c : cases) {
        // The case's line is appended to the end of the prepared settings, so it falls in
        // whichever section those end with. No server is started, as the test only looks at the
        // window's state at start.
        WindowHarness harness(WindowHarness::iniFor("127.0.0.1:9") + c.line);
        TMessageBox::setNextAnswer(QMessageBox::Ok);
        harness.show();
        EXPECT_EQ(harness.control<QCheckBox>("chkUseSSL")->isChecked(), c.ticked) << c.line;
        // "on" is not taken as a yes: the box stays unticked and one message says so, while a
        // missing line or 0 is accepted silently.
        EXPECT_EQ(TMessageBox::shown().size(), c.warns ? 1u : 0u) << c.line;
    }
}

TEST(NoKeyBox, NamesTheFileRunShCopiesFromWhenItSaysSo) {
    // The variable has to be unset at the start, because the test ends by removing it and does not
    // restore an earlier value.
    const char* before = std::getenv(SettingsSourceVariable);
    ASSERT_EQ(before, nullptr) << "the tests' environment names a settings file already";
    ::setenv(SettingsSourceVariable, "/home/me/project/s3app.ini", 1);
    // The destructor runs on every way out, including the return that a failed ASSERT makes, so
    // the variable does not leak into later tests of the same process.
    struct Unset {
        ~Unset() { ::unsetenv(SettingsSourceVariable); }
    } unset;
    // A PublicKey line with an empty value counts as no key.
    WindowHarness harness("[KEYS]\nPublicKey=\n");
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness.show();
    ASSERT_EQ(TMessageBox::shown().size(), 1u);
    // The path from the variable takes the place of the settings file the harness uses.
    EXPECT_EQ(TMessageBox::shown()[0].text, QStringLiteral("No key is set; you must sign up to S3 and edit "
                                                           "/home/me/project/s3app.ini to use this application"));
}

} // namespace
