/*
 * Runs the window's commands with a bucket or item name left empty or blank and checks that the
 * click ends in one message box, with no file dialog and no connection to the server. A single
 * parameterised test plays the cases of a table. It puts recognisable leftovers in the window
 * before the click, which tells what a refusal resets from what it leaves alone. The server must
 * be up first, since the window is opened on its port.
 */
#include "WindowHarness.h"
#include "support/ScriptedServer.h"
#include "ui/Dialogs.h"
#include "ui/NameList.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include <ostream>

namespace {

// bucket and object are typed into the boxes as they stand, box is the exact message expected and
// answer is the reply given to it. Ok and Cancel cases share the same expectations, so the reply
// must make no difference. With both names missing, as in SaveFile_no_bucket, the bucket is the
// one reported.
struct RefusalCase {
    const char* title;
    const char* button;
    const char* bucket;
    const char* object;
    const char* box;
    QMessageBox::StandardButton answer;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case is printed as raw
// bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.title;
}

const char* const NoBucket = "No bucket specified.";
const char* const NoItem = "No item specified.";

// Every command that needs a name, with the name box it needs left empty (or blank).
const RefusalCase kRefusals[] = {
    {"CreateBucket", "btnCreateBucket", "", "Item", NoBucket, QMessageBox::Ok},
    {"CreateBucket_blank", "btnCreateBucket", " \t ", "Item", NoBucket, QMessageBox::Cancel},
    {"ListBucketItems", "btnListBucket", "", "Item", NoBucket, QMessageBox::Ok},
    {"DeleteItem_no_bucket", "btnDeleteBucketItem", "  ", "Item", NoBucket, QMessageBox::Ok},
    {"Load_no_bucket", "btnLoad", "", "Item", NoBucket, QMessageBox::Ok},
    {"Load_no_item", "btnLoad", "TestBucket", "", NoItem, QMessageBox::Cancel},
    {"Save_no_bucket", "btnSave", "", "Item", NoBucket, QMessageBox::Cancel},
    {"Save_no_item", "btnSave", "TestBucket", " ", NoItem, QMessageBox::Ok},
    {"SaveFile_no_bucket", "btnSaveFile", "", "", NoBucket, QMessageBox::Ok},
    {"GetFile_no_bucket", "btnGetFile", "", "Item", NoBucket, QMessageBox::Ok},
    {"GetFile_no_item", "btnGetFile", "TestBucket", "", NoItem, QMessageBox::Cancel},
};

class RefusedNameTest : public ::testing::TestWithParam<RefusalCase> {
protected:
    bool idle() const { return harness->idle(); }

    // Members are destroyed from the last up, so the window goes before the server it talks to.
    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<WindowHarness> harness;
};

TEST_P(RefusedNameTest, AnEmptyNameIsRefusedBeforeAnythingIsSent) {
    const RefusalCase& c = GetParam();
    server = scriptedServer({httpResponse(200, "OK", "")});
    harness = WindowHarness::shownOn(server->port());
    harness->control<QLineEdit>("EbBucketName")->setText(QString::fromLatin1(c.bucket));
    harness->control<QLineEdit>("ebObjectName")->setText(QString::fromLatin1(c.object));
    harness->control<QLabel>("lbMessage")->setText(QStringLiteral("stale"));
    harness->control<QPlainTextEdit>("Memo1")->setPlainText(QStringLiteral("earlier error"));
    static_cast<TNameListModel*>(harness->control<QListView>("lstItems")->model())->append({"listed before"});
    // A file chosen for a dialog that must not even open.
    TFileDialogs::setNextFileName(QString::fromStdString((harness->dir().path() / "s3app.ini").string()));
    TMessageBox::setNextAnswer(c.answer);

    harness->click(c.button);

    EXPECT_EQ(TMessageBox::shownTexts(), QStringList{QString::fromLatin1(c.box)});
    EXPECT_EQ(TFileDialogs::openCount(), 0);
    EXPECT_TRUE(TFileDialogs::savePresets().isEmpty());
    EXPECT_EQ(server->acceptedCount(), 0u);
    EXPECT_TRUE(idle());
    EXPECT_EQ(harness->control<QLabel>("lbMessage")->text(), QString());
    EXPECT_EQ(harness->control<QPlainTextEdit>("Memo1")->toPlainText(), QStringLiteral("earlier error"));
    EXPECT_EQ(harness->control<QListView>("lstItems")->model()->rowCount(), 1);
    EXPECT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QString::fromLatin1(c.object));
}

INSTANTIATE_TEST_SUITE_P(Commands, RefusedNameTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& param) {
                             // The title becomes the end of the test's name, so it must be unique
                             // and hold only letters, digits and underscores.
                             return std::string(param.param.title);
                         });

} // namespace
