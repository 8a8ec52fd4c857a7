/*
 * Checks that a download collects its bytes in a temporary file beside the target and changes the
 * target only on commit, whether or not the target existed before. One test plays the four mixes
 * of those two conditions; two shorter ones cover name clashes and a missing folder.
 */
#include "TempDownload.h"

#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <system_error>

namespace {

struct DownloadCase {
    const char* title;
    bool targetExists;
    bool commit;
};

const DownloadCase kDownloadCases[] = {
    {"new_file_committed", false, true},
    {"existing_file_committed", true, true},
    {"new_file_abandoned", false, false},
    {"existing_file_abandoned", true, false},
};

class TempDownloadTest : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(TempDownloadTest, ReplacesTheTargetOnlyOnCommit) {
    const DownloadCase& entry = GetParam();
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("report.txt"));
    if (entry.targetExists)
        writeFile(target, "old content");
    {
        // The inner scope matters: an uncommitted download is given up when this object is
        // destroyed at the closing brace, so the checks on what is left come after it.
        TempDownload download(QFile::encodeName(target).toStdString());
        const QString temp = QFile::decodeName(download.TempPath().c_str());
        EXPECT_EQ(QFileInfo(temp).dir(), QDir(dir.path()));
        EXPECT_TRUE(QFileInfo(temp).fileName().startsWith(QStringLiteral(".report.txt.part-")));
        EXPECT_TRUE(QFile::exists(temp));
        download.Stream().Write(std::string("new bytes"));
        // Until the end the chosen file is as it was.
        EXPECT_EQ(contentOf(target), entry.targetExists ? QByteArray("old content") : QByteArray("(missing)"));
        if (entry.commit)
            download.Commit();
    }
    // contentOf gives "(missing)" for a file that is not there, so new_file_abandoned expects that
    // text while existing_file_abandoned expects "old content".
    const QByteArray expected =
        entry.commit ? QByteArray("new bytes") : (entry.targetExists ? QByteArray("old content") : "(missing)");
    EXPECT_EQ(contentOf(target), expected);
    const QStringList expectedEntries =
        (entry.commit || entry.targetExists) ? QStringList{QStringLiteral("report.txt")} : QStringList{};
    EXPECT_EQ(folderEntries(dir.path()), expectedEntries);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, TempDownloadTest, ::testing::ValuesIn(kDownloadCases),
                         [](const ::testing::TestParamInfo<DownloadCase>& param) {
                             return std::string(param.param.title);
                         });

TEST(TempDownloadNames, TwoDownloadsIntoOneFolderGetDistinctFiles) {
    QTemporaryDir dir;
    const std::string target = QFile::encodeName(dir.filePath(QStringLiteral("a.bin"))).toStdString();
    TempDownload first(target);
    // Made while the first is still alive, so the two have to get along side by side.
    TempDownload second(target);
    EXPECT_NE(first.TempPath(), second.TempPath());
}

TEST(TempDownloadNames, AFolderThatDoesNotExistFailsWithAClearError) {
    QTemporaryDir dir;
    const std::string target = QFile::encodeName(dir.filePath(QStringLiteral("no/such/folder/a.bin"))).toStdString();
    // The constructor itself has to throw, so a bad folder shows up before a byte is downloaded.
    EXPECT_THROW(TempDownload download(target), std::system_error);
}

} // namespace
