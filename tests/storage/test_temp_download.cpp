#include "storage/TempDownload.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The whole content of a file, or "(missing)".
std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "(missing)";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in a folder, hidden ones included (a left-over temporary file shows).
std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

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

TEST(TempDownloadNames, AFolderThatDoesNotExistFailsWithAClearError) {
    const TempDir dir;
    const std::string target = (dir.path() / "no/such/folder/a.bin").string();
    EXPECT_THROW(TTempDownload download(target), std::system_error);
}

} // namespace
