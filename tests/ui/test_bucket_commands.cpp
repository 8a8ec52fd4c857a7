/*
 * Drives the create and delete commands for buckets and items through the real main window and
 * checks both ends: the request that reaches a loopback server, and the message, error text and
 * page the window shows afterwards. Most tests queue the answer to the confirmation box, click a
 * button and look at the result at once, so a command has to be finished when the click returns.
 * Tables of cases cover outcomes, confirmation, the building of names and the choice of TLS. One
 * group answers a real box with keys instead of a queued answer.
 */
#include "ModalCloser.h"
#include "WindowHarness.h"
#include "support/ScriptedServer.h"
#include "support/TestCa.h"
#include "support/TlsFiles.h"
#include "ui/Dialogs.h"

#include <QFile>
#include <cstdlib>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Expected word for word as the last line of the error text after a 403 answer.
const char* const kAccessDeniedHint = "What to do: the key pair in s3app.ini may not do this with that bucket or item; "
                                      "check the names, or ask the bucket's owner for the permission.";
const std::string kErrorBody = "<?xml version=\"1.0\"?>\n<Error><Code>AccessDenied</Code></Error>";

class BucketCommandTest : public ::testing::Test {
protected:
    // The server comes first, because its port goes into the s3app.ini that the window reads. The
    // last check makes sure that starting up showed no box, so boxes counted later come from the
    // command under test.
    void start(std::vector<std::string> responses) {
        server = scriptedServer(std::move(responses));
        harness = WindowHarness::shownOn(server->port());
        ASSERT_TRUE(TMessageBox::shown().empty());
    }
    QString message() const { return harness->control<QLabel>("lbMessage")->text(); }
    QString memo() const { return harness->control<QPlainTextEdit>("Memo1")->toPlainText(); }
    // Tells pages apart by object name, which does not depend on their order or their captions.
    QString page() const { return harness->control<QTabWidget>("PageControl1")->currentWidget()->objectName(); }
    void setText(const char* box, const QString& text) { harness->control<QLineEdit>(box)->setText(text); }
    void setTicked(const char* box, bool ticked) { harness->control<QCheckBox>(box)->setChecked(ticked); }

    std::unique_ptr<ScriptedServer> server;
    // Declared after the server and so destroyed before it: the window is gone by the time its
    // server stops.
    std::unique_ptr<WindowHarness> harness;
};

struct CommandCase {
    const char* title;
    const char* button;
    bool confirms; // asks before sending
    const char* expectedRequest;
    int successStatus; // a deletion succeeds with 204, the rest with 200
    const char* successReason;
};

// The tests type no names, so "TestBucket" and "Item" are what the boxes hold when the window
// starts. "demokey-" is the public key from the default s3app.ini and a dash, put in front because
// the prefix box starts ticked.
const CommandCase kCommands[] = {
    {"CreateBucket", "btnCreateBucket", false, "PUT /demokey-TestBucket", 200, "OK"},
    {"DeleteBucket", "btnDeleteBucket", true, "DELETE /demokey-TestBucket", 204, "No Content"},
    {"DeleteItem", "btnDeleteBucketItem", true, "DELETE /demokey-TestBucket/Item", 204, "No Content"},
};

// WithParamInterface adds just the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from BucketCommandTest.
class CommandOutcomeTest : public BucketCommandTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandOutcomeTest, SuccessShowsNothingAndKeepsTheEarlierError) {
    start({httpResponse(GetParam().successStatus, GetParam().successReason, "")});
    // Both places get old text, to show that they are treated differently: a successful command
    // clears the message but leaves the error text alone.
    harness->control<QPlainTextEdit>("Memo1")->setPlainText(QStringLiteral("earlier error"));
    harness->control<QLabel>("lbMessage")->setText(QStringLiteral("stale"));
    // Queued before the click, because the box is opened and answered inside it. Creating a bucket
    // asks nothing, so no answer is left lying about for it.
    if (GetParam().confirms)
        TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness->click(GetParam().button);
    EXPECT_EQ(requestTargets(*server), std::vector<std::string>{GetParam().expectedRequest});
    EXPECT_EQ(message(), QString());
    EXPECT_EQ(memo(), QStringLiteral("earlier error"));
    EXPECT_EQ(page(), QStringLiteral("XMLTab"));
}

TEST_P(CommandOutcomeTest, FailureShowsTheErrorLinesWithoutChangingThePage) {
    start({httpResponse(403, "Forbidden", kErrorBody)});
    if (GetParam().confirms)
        TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness->click(GetParam().button);
    EXPECT_EQ(requestTargets(*server), std::vector<std::string>{GetParam().expectedRequest});
    EXPECT_EQ(message(), QStringLiteral("Error"));
    // The lines of the answer, then what to do about it.
    EXPECT_EQ(memo(), QStringLiteral("Http Result: Forbidden\n<?xml version=\"1.0\"?>\n"
                                     "<Error><Code>AccessDenied</Code></Error>\n%1")
                          .arg(QString::fromLatin1(kAccessDeniedHint)));
    // The error text is filled in, but the window stays on the page the user was on.
    EXPECT_EQ(page(), QStringLiteral("XMLTab"));
}

TEST_P(CommandOutcomeTest, UnreachableServiceIsShownAsAFailure) {
    start({httpResponse(200, "OK", "")});
    // Starting a server and stopping it again yields a port that was free a moment ago, so a
    // connection to it is refused at once and needs no timeout.
    const std::uint16_t port = server->port();
    server.reset(); // nothing listens there any more
    // Dropped explicitly before the next one is made. The assignment alone would build the new
    // harness while the old one still lived, and two dialog recorders would overlap.
    harness.reset();
    harness = WindowHarness::shownOn(port);
    if (GetParam().confirms)
        TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness->click(GetParam().button);
    EXPECT_EQ(message(), QStringLiteral("Error"));
    EXPECT_TRUE(memo().startsWith(QStringLiteral("Http Result:"))) << memo().toStdString();
    // The Error page says why in plain words, under the result line.
    EXPECT_EQ(memo(), QStringLiteral("Http Result: \nCould not connect to 127.0.0.1:%1: connection refused\n"
                                     "What to do: nothing takes connections at that address: check the host and port "
                                     "of Endpoint in the [SERVICE] section of s3app.ini, and that the server runs.")
                          .arg(port));
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandOutcomeTest, ::testing::ValuesIn(kCommands),
                         [](const ::testing::TestParamInfo<CommandCase>& param) {
                             // The title becomes part of the test's name, so it must be unique
                             // within the table and hold only letters, digits and underscores.
                             return std::string(param.param.title);
                         });

// box is the object name of the line edit that typed goes into; expectedText is the whole text of
// the box that then appears.
struct ConfirmCase {
    const char* title;
    const char* button;
    const char* box;
    const char* typed;
    QMessageBox::StandardButton answer;
    const char* expectedText;
    bool sends;
};

// Typed text is trimmed before it is shown: "  my bucket\t" is asked about as "my bucket". A name
// of nothing but blanks counts as missing, and then even Ok sends nothing, which is why the empty
// rows try both answers.
const ConfirmCase kConfirmCases[] = {
    {"bucket_ok", "btnDeleteBucket", "EbBucketName", "  my bucket\t", QMessageBox::Ok,
     "This will delete the bucket: my bucket. OK to continue?", true},
    {"bucket_cancel", "btnDeleteBucket", "EbBucketName", "TestBucket", QMessageBox::Cancel,
     "This will delete the bucket: TestBucket. OK to continue?", false},
    {"bucket_empty_ok", "btnDeleteBucket", "EbBucketName", "", QMessageBox::Ok, "No bucket specified.", false},
    {"bucket_blank_cancel", "btnDeleteBucket", "EbBucketName", " \t ", QMessageBox::Cancel, "No bucket specified.",
     false},
    {"item_ok", "btnDeleteBucketItem", "ebObjectName", " a/b.txt ", QMessageBox::Ok,
     "This will delete the item: a/b.txt. OK to continue?", true},
    {"item_cancel", "btnDeleteBucketItem", "ebObjectName", "Item", QMessageBox::Cancel,
     "This will delete the item: Item. OK to continue?", false},
    {"item_empty_ok", "btnDeleteBucketItem", "ebObjectName", "", QMessageBox::Ok, "No item specified.", false},
    {"item_blank_cancel", "btnDeleteBucketItem", "ebObjectName", "  ", QMessageBox::Cancel, "No item specified.",
     false},
};

class ConfirmationTest : public BucketCommandTest, public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(ConfirmationTest, AsksWithTheTrimmedNameAndSendsOnlyOnOk) {
    const ConfirmCase& entry = GetParam();
    start({httpResponse(204, "No Content", "")});
    setText(entry.box, QString::fromUtf8(entry.typed));
    // Cleared in every row, also when the user cancels or gave no name.
    harness->control<QLabel>("lbMessage")->setText(QStringLiteral("stale"));
    TMessageBox::setNextAnswer(entry.answer);
    harness->click(entry.button);
    // Ends the test here if no box came up, since the next lines read the first entry.
    ASSERT_EQ(TMessageBox::shown().size(), 1u);
    EXPECT_EQ(TMessageBox::shown()[0].text, QString::fromUtf8(entry.expectedText));
    EXPECT_EQ(TMessageBox::shown()[0].buttons, QMessageBox::Ok | QMessageBox::Cancel);
    // Counts connections and not just requests: after a refusal the window must not even connect.
    EXPECT_EQ(server->acceptedCount(), entry.sends ? 1u : 0u);
    EXPECT_EQ(message(), QString());
}

INSTANTIATE_TEST_SUITE_P(Answers, ConfirmationTest, ::testing::ValuesIn(kConfirmCases),
                         [](const ::testing::TestParamInfo<ConfirmCase>& param) {
                             return std::string(param.param.title);
                         });

// The three ways a user can leave the box by keyboard or window frame, without clicking one of its
// buttons.
enum class RealAnswer { Enter, Escape, CloseButton };

struct RealConfirmCase {
    const char* title;
    RealAnswer answer;
    bool sends;
};

const RealConfirmCase kRealConfirmCases[] = {
    {"Enter", RealAnswer::Enter, true},
    {"Escape", RealAnswer::Escape, false},
    {"CloseButton", RealAnswer::CloseButton, false},
};

class RealConfirmationTest : public BucketCommandTest, public ::testing::WithParamInterface<RealConfirmCase> {};

TEST_P(RealConfirmationTest, OnlyEnterConfirmsTheRealBox) {
    start({httpResponse(200, "OK", "")});
    // Set up before the click, which does not return until the box is closed. No answer is queued
    // here, so the real box opens and the action works on it from inside its event loop.
    ModalCloser closer([&](QWidget* modal) {
        switch (GetParam().answer) {
        case RealAnswer::Enter:
            // Return presses the default button, so this row also pins that Ok is the default.
            QTest::keyClick(modal, Qt::Key_Return);
            break;
        case RealAnswer::Escape:
            QTest::keyClick(modal, Qt::Key_Escape);
            break;
        case RealAnswer::CloseButton:
            modal->close();
            break;
        }
    });
    harness->click("btnDeleteBucket");
    // Without this check the rows that send nothing would also pass if no box had appeared at all.
    EXPECT_TRUE(closer.acted());
    EXPECT_EQ(server->acceptedCount(), GetParam().sends ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Keys, RealConfirmationTest, ::testing::ValuesIn(kRealConfirmCases),
                         [](const ::testing::TestParamInfo<RealConfirmCase>& param) {
                             return std::string(param.param.title);
                         });

// encode and prefix are the states of the two check boxes; bucket and object are typed as they
// stand, outer blanks included.
struct NameCase {
    const char* title;
    bool encode;
    bool prefix;
    const char* bucket;
    const char* object;
    const char* expectedRequest;
};

// In the first row " a b " is trimmed to "a b", encoded to "a%20b" and put after "demokey-".
// Encoding takes in more than it must: "x/y_z~" becomes "x%2Fy%5Fz%7E", though the dot in
// "file.txt" stays. Text beyond ASCII is encoded byte by byte from UTF-8, so one accented letter
// gives two escapes. With encoding off, a slash and even a blank inside the name go out unchanged.
const NameCase kNameCases[] = {
    {"encoded_prefixed", true, true, " a b ", " my file.txt ", "DELETE /demokey-a%20b/my%20file.txt"},
    {"encoded_bare", true, false, "bucket", "x/y_z~", "DELETE /bucket/x%2Fy%5Fz%7E"},
    {"plain_prefixed", false, true, "bucket", " my file.txt\n", "DELETE /demokey-bucket/my file.txt"},
    {"plain_bare", false, false, "\tbucket", "x/y", "DELETE /bucket/x/y"},
    {"non_ascii", true, false, "b", "\xC3\xA9t\xC3\xA9", "DELETE /b/%C3%A9t%C3%A9"},
};

class NameBuildingTest : public BucketCommandTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NameBuildingTest, BoxesAndCheckBoxesShapeTheRequest) {
    const NameCase& entry = GetParam();
    start({httpResponse(200, "OK", "")});
    setTicked("chkEncodeObjectNames", entry.encode);
    setTicked("chkUsePrefix", entry.prefix);
    setText("EbBucketName", QString::fromUtf8(entry.bucket));
    setText("ebObjectName", QString::fromUtf8(entry.object));
    // Deleting an item asks first; without Ok there would be no request to look at.
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness->click("btnDeleteBucketItem");
    EXPECT_EQ(requestTargets(*server), std::vector<std::string>{entry.expectedRequest});
}

INSTANTIATE_TEST_SUITE_P(Names, NameBuildingTest, ::testing::ValuesIn(kNameCases),
                         [](const ::testing::TestParamInfo<NameCase>& param) {
                             return std::string(param.param.title);
                         });

TEST_F(BucketCommandTest, CreateBucketWithAnEmptyBoxSendsNotEvenTheBarePrefix) {
    start({httpResponse(200, "OK", "")});
    // The case only means something with the prefix on: an empty box would then still give the
    // name "demokey-", which is not empty.
    ASSERT_TRUE(harness->control<QCheckBox>("chkUsePrefix")->isChecked());
    setText("EbBucketName", QString());
    // Answers Ok, so that a missing request cannot be put down to a cancelled box.
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness->click("btnCreateBucket");
    EXPECT_EQ(TMessageBox::shownTexts(), QStringList{QStringLiteral("No bucket specified.")});
    EXPECT_TRUE(requestTargets(*server).empty()) << "a lone \"PUT /demokey-\" would create a bucket nobody named";
}

struct SchemeCase {
    const char* title;
    bool useSsl;
    bool succeeds;
};

// The server speaks TLS in both rows. With the box unticked the window sends plain HTTP to it,
// which has to end as an error and not as a silent success.
const SchemeCase kSchemeCases[] = {{"ticked", true, true}, {"unticked", false, false}};

class SchemeTest : public BucketCommandTest, public ::testing::WithParamInterface<SchemeCase> {};

// Does not go through start(), which has no way to pass the server its TLS options.
TEST_P(SchemeTest, UseSslChoosesTlsForTheNextRequest) {
    // This test runs in a process of its own, so the trust the TLS files set stays local to it.
    server = scriptedServer({httpResponse(200, "OK", "")}, tlsFiles().serverOptions(Cert::Good));
    harness = WindowHarness::shownOn(server->port());
    setTicked("chkUseSSL", GetParam().useSsl);
    harness->click("btnCreateBucket");
    EXPECT_EQ(message(), GetParam().succeeds ? QString() : QStringLiteral("Error"));
    // The request is compared only on success; a plain HTTP attempt fails in the TLS handshake,
    // before a request could be read.
    if (GetParam().succeeds) {
        EXPECT_EQ(requestTargets(*server), std::vector<std::string>{"PUT /demokey-TestBucket"});
    }
}

INSTANTIATE_TEST_SUITE_P(UseSsl, SchemeTest, ::testing::ValuesIn(kSchemeCases),
                         [](const ::testing::TestParamInfo<SchemeCase>& param) {
                             return std::string(param.param.title);
                         });

} // namespace
