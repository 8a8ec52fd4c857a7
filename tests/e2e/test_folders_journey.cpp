/*
 * Sends a generated folder tree to the gateway by a drop on the main window, fetches it into an
 * empty folder and deletes it again. One map, from relative path to bytes, serves throughout: it
 * is filled as the files are written, compared with the downloaded tree, and walked to name the
 * objects to delete. Transfers go on after the event that starts them, so the test waits for the
 * window to be idle before it reads the result. The steps build on each other and cannot be
 * reordered.
 */
#include "GatewayWindow.h"
#include "support/Rgw.h"
#include "support/TempDir.h"
#include "ui/Dialogs.h"
#include "ui/ufrmMain.h"

#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

// A folder up, down into another folder and away again, through the real window, on
// a gateway that checks every signature.
class FoldersJourney : public GatewayWindowSuite<FoldersJourney> {
protected:
    void SetUp() override {
        ASSERT_TRUE(gatewayStarted());
        const Rgw::Account account = s_gateway->addAccount(std::string("folders-") + (v4() ? "v4" : "v2"));
        openWindow(account, s_gateway->endpoint());
    }

    // Both conditions must hold: no thread active in the window, and the download button enabled
    // again.
    bool idle() { return m_window->NoThreadActive() && control<QPushButton>("btnGetFile")->isEnabled(); }
    bool waitIdle() {
        return QTest::qWaitFor([&] { return idle(); }, 120000);
    }
    void setObjectName(const std::string& name) {
        control<QLineEdit>("ebObjectName")->setText(QString::fromStdString(name));
    }
};

TEST_P(FoldersJourney, AFolderOfThreeHundredFilesGoesUpComesBackByteForByteAndIsDeleted) {
    // 300 files in 20 folders, a few of them empty, some names with blanks and
    // letters beyond ASCII.
    const fs::path album = m_dir.path() / "album";
    // The fixed seed gives the same sizes and bytes in every run, so a failure can be repeated.
    std::mt19937 random(11);
    std::map<std::string, std::string> written;
    for (int folder = 0; folder < 20; ++folder) {
        // Folders 0, 5, 10 and 15 get the UTF-8 name "fü" with a blank and their number, the
        // others plain names such as "f1".
        const std::string folderName =
            folder % 5 == 0 ? "f\xC3\xBC " + std::to_string(folder) : "f" + std::to_string(folder);
        // An ofstream makes no folders, so "deeper" must exist before the files are written; its
        // parent is made along with it.
        fs::create_directories(album / folderName / "deeper");
        for (int file = 0; file < 15; ++file) {
            // Files 0, 3, 6, 9 and 12 go one level further down: folder 5, file 3 becomes "fü
            // 5/deeper/file 3".
            const std::string name = folderName + (file % 3 == 0 ? "/deeper/" : "/") + "file " + std::to_string(file);
            std::string bytes(random() % 20000, '\0');
            for (char& byte : bytes)
                byte = static_cast<char>(random() % 256);
            std::ofstream(album / name, std::ios::binary) << bytes;
            written[name] = bytes;
        }
    }
    // 20 folders of 15 files; two equal names would have merged in the map and made it smaller.
    ASSERT_EQ(written.size(), 300u);

    control<QLineEdit>("EbBucketName")->setText(QStringLiteral("folders"));
    click("btnCreateBucket");
    ASSERT_EQ(message(), QString()) << errorText();
    // The window may put a prefix before the typed "folders", so the name for the expected
    // question is read back from it.
    const std::string bucket = m_window->GetBucketName();

    setObjectName("up/");
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(album.string()))});
    // Both events keep a pointer to data, which must outlive them. sendEvent delivers at once, so
    // isAccepted() can be read straight after.
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_window.get(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_window.get(), &drop);
    ASSERT_TRUE(drop.isAccepted());
    // The question is awaited first, since waitIdle() could otherwise find the window idle before
    // the upload has begun.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !TMessageBox::shown().empty(); }, 10000));
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(message(), QStringLiteral("Succeeded")) << errorText();
    EXPECT_TRUE(TMessageBox::shownTexts().constFirst().startsWith(QStringLiteral("Upload 300 files (")))
        << TMessageBox::shownTexts().constFirst().toStdString();
    EXPECT_TRUE(TMessageBox::shownTexts().constFirst().endsWith(QString::fromStdString(") to " + bucket + "/up/?")));

    const fs::path down = m_dir.path() / "down";
    fs::create_directories(down);
    setObjectName("up/album/");
    TFileDialogs::setNextFileName(QString::fromStdString(down.string()));
    click("btnGetFile");
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(message(), QStringLiteral("Succeeded")) << errorText();
    // The paths in the map start below "album", so "up/album/f1/file 1" has to arrive as "f1/file
    // 1" directly in the chosen folder.
    EXPECT_EQ(treeOf(down), written);

    // Away again, one DeleteObject each, then the bucket, which only goes when empty.
    for (const auto& [name, bytes] : written) {
        // Without a slash at its end the name stands for one object, not for a folder.
        setObjectName("up/album/" + name);
        TMessageBox::setNextAnswer(QMessageBox::Ok);
        click("btnDeleteBucketItem");
        ASSERT_EQ(message(), QString()) << name << ": " << errorText();
    }
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    click("btnDeleteBucket");
    EXPECT_EQ(message(), QString()) << errorText();
}

INSTANTIATE_TEST_SUITE_P(Signatures, FoldersJourney, ::testing::Values(Signature::V2, Signature::V4),
                         [](const ::testing::TestParamInfo<Signature>& param) {
                             return std::string(param.param == Signature::V4 ? "v4" : "v2");
                         });

} // namespace
