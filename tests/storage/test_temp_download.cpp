#include "storage/TempDownload.h"

#include "support/TempDir.h"
#include "support/UserPermissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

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
    const TempDir dir;
    const fs::path target = dir.path() / "report.txt";
    if (entry.targetExists)
        dir.write("report.txt", "old content");
    {
        TTempDownload download(target.string());
        const fs::path temp = download.tempPath();
        EXPECT_EQ(temp.parent_path(), dir.path());
        EXPECT_TRUE(temp.filename().string().starts_with(".report.txt.part-"));
        EXPECT_TRUE(fs::exists(temp));
        download.stream().Write(std::string("new bytes"));
        // Until the end the chosen file is as it was.
        EXPECT_EQ(contentOf(target), entry.targetExists ? "old content" : "(missing)");
        if (entry.commit)
            download.commit();
    }
    const std::string expected = entry.commit ? "new bytes" : (entry.targetExists ? "old content" : "(missing)");
    EXPECT_EQ(contentOf(target), expected);
    const std::vector<std::string> expectedEntries =
        (entry.commit || entry.targetExists) ? std::vector<std::string>{"report.txt"} : std::vector<std::string>{};
    EXPECT_EQ(folderEntries(dir.path()), expectedEntries);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, TempDownloadTest, ::testing::ValuesIn(kDownloadCases),
                         [](const ::testing::TestParamInfo<DownloadCase>& param) {
                             return std::string(param.param.title);
                         });

TEST(TempDownloadNames, TwoDownloadsIntoOneFolderGetDistinctFiles) {
    const TempDir dir;
    const std::string target = (dir.path() / "a.bin").string();
    TTempDownload first(target);
    TTempDownload second(target);
    EXPECT_NE(first.tempPath(), second.tempPath());
}

struct FolderCase {
    const char* title;
    const char* chosen; // relative to the test folder
    const char* folder; // the folder the error names, relative to the test folder
    const char* reason;
};

const FolderCase kFolderCases[] = {
    {"missing_folder", "no/such/folder/a.bin", "no/such/folder", "No such file or directory"},
    {"read_only_folder", "locked/a.bin", "locked", "Permission denied"},
    {"file_in_place_of_the_folder", "plain.txt/a.bin", "plain.txt", "Not a directory"},
};

void PrintTo(const FolderCase& entry, std::ostream* os) {
    *os << entry.title;
}

class TempDownloadFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(TempDownloadFolderTest, NamesTheChosenFolderAndTheReasonNotTheTemporaryFile) {
    const FolderCase& entry = GetParam();
    const TempDir dir;
    fs::create_directory(dir.path() / "locked");
    fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    dir.write("plain.txt", "text");
    const UserPermissions asUser;
    std::string text;
    try {
        TTempDownload download((dir.path() / entry.chosen).string());
        ADD_FAILURE() << "created " << download.tempPath();
    } catch (const std::system_error& error) {
        text = error.what();
    }
    EXPECT_EQ(text, "Cannot save into the folder \"" + (dir.path() / entry.folder).string() + "\": " + entry.reason);
    EXPECT_EQ(text.find(".part-"), std::string::npos) << text;
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    EXPECT_EQ(folderEntries(dir.path() / "locked"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Folders, TempDownloadFolderTest, ::testing::ValuesIn(kFolderCases),
                         [](const ::testing::TestParamInfo<FolderCase>& param) {
                             return std::string(param.param.title);
                         });

} // namespace
