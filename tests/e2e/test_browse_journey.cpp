/*
 * Fills a fresh bucket with nested keys through the storage client, then drives the main window
 * with mouse events and checks at each folder level what the list, the caption and the object name
 * box show. The fixture prepares things in a fixed order: account, bucket and keys, settings file,
 * dialog recorder, window. Its helpers look widgets up by object name and so need an open window.
 * The test runs once for each signature version, on the suite's one gateway.
 */
#include "GatewaySuite.h"
#include "storage/Stream.h"
#include "storage/uS3Storage.h"
#include "support/Rgw.h"
#include "support/TempDir.h"
#include "ui/Dialogs.h"
#include "ui/ufrmMain.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace {

// Folders three levels deep on the RADOS Gateway, browsed in the real window by
// double clicks: down to the deepest and back up by "../", as a user would.
class BrowseJourney : public GatewaySuite<BrowseJourney, bool> {
protected:
    // A fatal failure in here keeps the test body from running, but TearDown still runs, perhaps
    // with no window made.
    void SetUp() override {
        ASSERT_TRUE(gatewayStarted());
        const bool v4 = GetParam();
        const Rgw::Account account = s_gateway->addAccount(v4 ? "browse-v4" : "browse-v2");
        bucket = account.accessKeyId + "-photos";
        TS3Storage storage(account.accessKeyId, account.secretKey, s_gateway->endpoint());
        if (v4)
            storage.SetSignature(TSignatureVersion::V4);
        ASSERT_TRUE(storage.CreateBucket(bucket)) << storage.ErrorText();
        // Eleven keys: one at the top, the rest below three levels of folders.
        for (const char* key : {"readme.txt", "2026/index.txt", "2026/05/a.jpg", "2026/05/b.jpg", "2026/05/day 1/x.jpg",
                                "2026/05/day 1/y.jpg", "2026/06/c.jpg", "2025/old.jpg", "2025/01/d.jpg",
                                "2026/05/day 1/raw/z.raw", "z-last.txt"}) {
            TMemoryStream body;
            body.Write(std::string("bytes of ") + key);
            ASSERT_TRUE(storage.PutObject(bucket, storage.EncodeName(key), body, false))
                << key << ": " << storage.ErrorText();
        }
        const std::string ini = (m_dir.path() / "s3app.ini").string();
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before the window gets its path.
        std::ofstream(ini) << "[KEYS]\nPublicKey=" << account.accessKeyId << "\nPrivateKey=" << account.secretKey
                           << "\n[SERVICE]\nEndpoint=" << s_gateway->endpoint() << "\n"
                           << (v4 ? "Signature=4\n" : "");
        m_recorder.emplace();
        window = std::make_unique<TfrmMain>(ini);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // The bucket's whole name is typed, as it was made.
        control<QCheckBox>("chkUsePrefix")->setChecked(false);
        control<QLineEdit>("EbBucketName")->setText(QString::fromStdString(bucket));
    }
    void TearDown() override {
        if (window)
            window->close();
        // Members are destroyed in reverse order of declaration, which would take the recorder
        // before the window. Resetting both by hand keeps the recorder alive until the window is
        // gone.
        window.reset();
        m_recorder.reset();
    }

    template <typename T> T* control(const char* name) const {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
    QListView* list() const { return control<QListView>("lstItems"); }
    QStringList listed() const {
        QStringList names;
        for (int i = 0; i < list()->model()->rowCount(); ++i)
            names << list()->model()->index(i, 0).data().toString();
        return names;
    }
    QString caption() const { return control<QLabel>("lbItemName")->text(); }
    // Double-clicks the row that shows name, as a user opens a folder.
    void open(const QString& name) {
        const QStringList rows = listed();
        // indexOf gives -1 for a name that is not listed. The check below then ends open() alone,
        // so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        const int row = static_cast<int>(rows.indexOf(name));
        ASSERT_GE(row, 0) << name.toStdString() << " is not listed";
        // visualRect answers in viewport coordinates, so the clicks go to the viewport and not to
        // the list itself.
        const QPoint at = list()->visualRect(list()->model()->index(row, 0)).center();
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list()->viewport(), Qt::LeftButton, {}, at);
    }
    // For a bucket "x-photos", "2026/05/" gives "x-photos/2026/05/" and an empty folder gives
    // "x-photos/", the caption of the top level.
    QString where(const QString& folder) const { return QString::fromStdString(bucket) + QStringLiteral("/") + folder; }

    TempDir m_dir;
    std::string bucket;
    std::unique_ptr<TfrmMain> window;
    // Records the window's boxes and dialogs; made before the window, gone after it.
    std::optional<TDialogRecorder> m_recorder;
};

TEST_P(BrowseJourney, ThreeLevelsDownByDoubleClicksAndBackUpByTheUpRow) {
    // The flat listing first: every key.
    control<QLineEdit>("ebObjectName")->clear();
    QTest::mouseClick(control<QPushButton>("btnListBucket"), Qt::LeftButton);
    EXPECT_EQ(listed().size(), 11);
    EXPECT_EQ(caption(), QStringLiteral("Bucket items"));

    // A folder typed in: its level alone.
    control<QLineEdit>("ebObjectName")->setText(QStringLiteral("2026/"));
    QTest::mouseClick(control<QPushButton>("btnListBucket"), Qt::LeftButton);
    // The five keys below "2026/05/" fold into one row, the single key below "2026/06/" into
    // another.
    EXPECT_EQ(listed(), QStringList({"../", "2026/05/", "2026/06/", "2026/index.txt"}));
    EXPECT_EQ(caption(), where(QStringLiteral("2026/")));
    // The "../" row is not counted: four rows, three items.
    EXPECT_EQ(window->stripText(), QStringLiteral("3 items"));

    ASSERT_NO_FATAL_FAILURE(open(QStringLiteral("2026/05/")));
    // Folders come before files: "day 1/" precedes "a.jpg", which plain name order would put
    // first.
    EXPECT_EQ(listed(), QStringList({"../", "2026/05/day 1/", "2026/05/a.jpg", "2026/05/b.jpg"}));
    EXPECT_EQ(caption(), where(QStringLiteral("2026/05/")));

    ASSERT_NO_FATAL_FAILURE(open(QStringLiteral("2026/05/day 1/")));
    EXPECT_EQ(listed(), QStringList({"../", "2026/05/day 1/raw/", "2026/05/day 1/x.jpg", "2026/05/day 1/y.jpg"}));
    EXPECT_EQ(caption(), where(QStringLiteral("2026/05/day 1/")));

    ASSERT_NO_FATAL_FAILURE(open(QStringLiteral("2026/05/day 1/raw/")));
    EXPECT_EQ(listed(), QStringList({"../", "2026/05/day 1/raw/z.raw"}));
    EXPECT_EQ(control<QLineEdit>("ebObjectName")->text(), QStringLiteral("2026/05/day 1/raw/"));

    // Back up, one level per "../", to the top, which lists its own level.
    const char* const above[] = {"2026/05/day 1/", "2026/05/", "2026/", ""};
    // Each pass starts where the last one ended: the first leaves "2026/05/day 1/raw/" for
    // "2026/05/day 1/", the fourth leaves "2026/" for the top.
    for (const char* folder : above) {
        ASSERT_NO_FATAL_FAILURE(open(QStringLiteral("../")));
        EXPECT_EQ(caption(), where(QString::fromLatin1(folder)));
        EXPECT_EQ(control<QLineEdit>("ebObjectName")->text(), QString::fromLatin1(folder));
    }
    // The object name box is empty, as it was for the flat listing of eleven keys, yet the way up
    // shows the top level alone. There is no "../" row here, so all four rows count as items.
    EXPECT_EQ(listed(), QStringList({"2025/", "2026/", "readme.txt", "z-last.txt"}));
    EXPECT_EQ(window->stripText(), QStringLiteral("4 items"));
    EXPECT_TRUE(TMessageBox::shown().empty());
}

INSTANTIATE_TEST_SUITE_P(Signatures, BrowseJourney, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "V4" : "V2"; });

} // namespace
