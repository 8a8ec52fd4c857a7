/*
 * Checks that a download written beside its target replaces that target on commit and otherwise
 * leaves it alone. Most tests construct a TTempDownload in a fresh folder, write through its
 * stream, then commit it, discard it or let it go out of scope, and compare the target and the
 * folder's listing. They cover temporary files without a name (O_TMPFILE) and with one, and skip
 * unnamed cases where the file system lacks them. Others kill a downloading child process, give up
 * a download with writes still queued, or choose a folder that cannot be written.
 */
#include "storage/TempDownload.h"

#include "storage/uS3Storage.h"
#include "support/ScriptedServer.h"
#include "support/TempDir.h"
#include "support/UserPermissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Whether the file system of folder makes files without a name, asked directly so that a
// download that fails to use them is caught rather than skipped.
bool makesUnnamedFiles(const fs::path& folder) {
    // With O_TMPFILE the path names a folder and the new file gets no entry in it, so closing the
    // descriptor removes the probe without a trace. Any failure to open counts as no support.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

struct DownloadCase {
    // Serves both as the end of the test's name and as the text PrintTo shows for the case.
    const char* title;
    bool targetExists;
    bool commit;
    // False makes the download use a named temporary file even where unnamed ones work, so both
    // ways are tested on one machine.
    bool allowUnnamed;
};

// The eight rows are every combination of the three flags.
const DownloadCase kDownloadCases[] = {
    {"new_file_committed", false, true, true},         {"existing_file_committed", true, true, true},
    {"new_file_abandoned", false, false, true},        {"existing_file_abandoned", true, false, true},
    {"named_new_file_committed", false, true, false},  {"named_existing_file_committed", true, true, false},
    {"named_new_file_abandoned", false, false, false}, {"named_existing_file_abandoned", true, false, false},
};

// GoogleTest finds this overload by the argument's type and uses it in messages; otherwise it
// would print the struct as raw bytes.
void PrintTo(const DownloadCase& entry, std::ostream* os) {
    *os << entry.title;
}

class TempDownloadTest : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(TempDownloadTest, ReplacesTheTargetOnlyOnCommit) {
    const DownloadCase& entry = GetParam();
    const TempDir dir;
    const fs::path target = dir.path() / "report.txt";
    if (entry.targetExists)
        dir.write("report.txt", "old content");
    // Taken after the old file is written, so it is either empty or holds report.txt alone, and
    // any later addition stands out.
    const std::vector<std::string> before = folderEntries(dir.path());
    if (entry.allowUnnamed && !makesUnnamedFiles(dir.path()))
        GTEST_SKIP() << "the file system of " << dir.path() << " makes no file without a name (O_TMPFILE)";
    {
        TTempDownload download(target.string(), entry.allowUnnamed);
        EXPECT_EQ(download.unnamed(), entry.allowUnnamed);
        if (download.unnamed()) {
            // Nothing in the folder shows the download until it is complete.
            EXPECT_EQ(download.tempPath(), "");
            EXPECT_EQ(folderEntries(dir.path()), before);
        } else {
            // The name carries the target's own name, which is how a later download can tell
            // leftovers of this file from those of another.
            const fs::path temp = download.tempPath();
            EXPECT_EQ(temp.parent_path(), dir.path());
            EXPECT_TRUE(temp.filename().string().starts_with(".report.txt.part-"));
            EXPECT_TRUE(fs::exists(temp));
        }
        download.stream().Write(std::string("new bytes"));
        // Until the end the chosen file is as it was.
        EXPECT_EQ(contentOf(target), entry.targetExists ? "old content" : "(missing)");
        // Without the commit, the end of the block is what abandons the download, so the checks
        // below must stay outside it.
        if (entry.commit)
            download.commit();
    }
    // "(missing)" is the text contentOf gives for a file that is not there. An abandoned download
    // of a new file therefore expects "(missing)", of an existing one "old content".
    const std::string expected = entry.commit ? "new bytes" : (entry.targetExists ? "old content" : "(missing)");
    EXPECT_EQ(contentOf(target), expected);
    // Just the combination of no commit and no earlier file leaves the folder empty.
    const std::vector<std::string> expectedEntries =
        (entry.commit || entry.targetExists) ? std::vector<std::string>{"report.txt"} : std::vector<std::string>{};
    EXPECT_EQ(folderEntries(dir.path()), expectedEntries);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, TempDownloadTest, ::testing::ValuesIn(kDownloadCases),
                         [](const ::testing::TestParamInfo<DownloadCase>& param) {
                             return std::string(param.param.title);
                         });

// Linux lets a privileged process link an unnamed file by its descriptor directly, which an
// ordinary user may be refused. Run as root, a download relying on that would pass unnoticed, so
// the test gives up root's permissions first.
TEST(TempDownloadUnnamed, AnOrdinaryUserCanNameTheFileAtTheEnd) {
    const TempDir dir;
    if (!makesUnnamedFiles(dir.path()))
        GTEST_SKIP() << "the file system of " << dir.path() << " makes no file without a name (O_TMPFILE)";
    dir.write("report.txt", "old content");
    // Without the privileges of root, which a test may run as.
    const UserPermissions asUser;
    {
        // Created after the permissions are dropped, so opening, writing and naming the file are
        // all done as the ordinary user.
        TTempDownload download((dir.path() / "report.txt").string());
        ASSERT_TRUE(download.unnamed());
        download.stream().Write(std::string("new bytes"));
        download.commit();
    }
    EXPECT_EQ(contentOf(dir.path() / "report.txt"), "new bytes");
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"report.txt"});
}

TEST(TempDownloadNames, TwoDownloadsIntoOneFolderGetDistinctFiles) {
    const TempDir dir;
    const std::string target = (dir.path() / "a.bin").string();
    // Named files are forced here because an unnamed download reports an empty tempPath, and two
    // of those could not be told apart.
    TTempDownload first(target, false);
    TTempDownload second(target, false);
    EXPECT_NE(first.tempPath(), second.tempPath());
    // The second one took the first one's file for a running download, not an abandoned one.
    EXPECT_TRUE(fs::exists(first.tempPath()));
    // The first download commits while the second is still open, so this also shows that the
    // second did not disturb it. The second is abandoned at the end.
    first.stream().Write(std::string("first"));
    first.commit();
    EXPECT_EQ(contentOf(target), "first");
}

TEST(TempDownloadNames, TheNextDownloadOfAFileRemovesItsAbandonedTemporaryFilesAndNoOthers) {
    const TempDir dir;
    // Left by downloads that were killed: two of a.bin, one of another file, and files
    // that only look alike.
    for (const char* name : {".a.bin.part-Ab3dE9", ".a.bin.part-zzzzzz", ".b.bin.part-Ab3dE9", ".a.bin.part-short",
                             ".a.bin.part-Ab3dE9x", "a.bin.part-Ab3dE9", ".a.bin.part-Ab-dE9"})
        dir.write(name, "left over");
    // "folder" has six letters, so this name fits the pattern of a temporary file; being a
    // directory is what keeps it.
    fs::create_directory(dir.path() / ".a.bin.part-folder");
    const std::string target = (dir.path() / "a.bin").string();
    {
        TTempDownload download(target);
        download.stream().Write(std::string("new"));
        download.commit();
    }
    EXPECT_EQ(contentOf(target), "new");
    // Gone are the two names with the leading dot, a.bin and exactly six letters or digits. Kept
    // are "short" with five, "Ab3dE9x" with seven, "Ab-dE9" with a dash, the one without a dot and
    // the one for b.bin. The list is in byte order, where '-' comes before '3'.
    EXPECT_EQ(folderEntries(dir.path()),
              (std::vector<std::string>{".a.bin.part-Ab-dE9", ".a.bin.part-Ab3dE9x", ".a.bin.part-folder",
                                        ".a.bin.part-short", ".b.bin.part-Ab3dE9", "a.bin", "a.bin.part-Ab3dE9"}));
}

// The temporary file open in process pid under folder, and how many bytes it holds;
// -1 when there is none.
long long openFileSizeIn(pid_t pid, const fs::path& folder) {
    // With an error code, a process that has already gone gives an empty listing instead of an
    // exception, and the result is -1.
    std::error_code error;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const fs::directory_entry& fd : fs::directory_iterator(fds, error)) {
        // The link shows the folder even for a file without a name, as in "folder/#123 (deleted)",
        // so one search serves both kinds. A descriptor closed in the meantime gives an error and
        // is passed over.
        const fs::path link = fs::read_symlink(fd.path(), error);
        if (error || !link.string().starts_with(folder.string() + "/"))
            continue;
        // stat on the /proc entry reaches the open file itself, so the size is available without a
        // name in the folder.
        struct stat st {};
        if (::stat(fd.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return st.st_size;
    }
    return -1;
}

struct KillCase {
    const char* title;
    bool allowUnnamed;
};

const KillCase kKillCases[] = {
    {"unnamed_file", true}, {"named_file", false}, // as on a file system without O_TMPFILE
};

void PrintTo(const KillCase& entry, std::ostream* os) {
    *os << entry.title;
}

class KilledDownload : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledDownload, LeavesNoFileBehindOnceTheNextDownloadOfTheFileHasRun) {
    const bool allowUnnamed = GetParam().allowUnnamed;
    const TempDir dir;
    const fs::path target = dir.write("chosen.bin", "precious");
    if (allowUnnamed && !makesUnnamedFiles(dir.path()))
        GTEST_SKIP() << "the file system of " << dir.path() << " makes no file without a name (O_TMPFILE)";
    // The first part is 64 KiB of 4 MiB. Its arrival in the file is the sign that the child is
    // under way.
    constexpr std::size_t FirstPart = 64 << 10;
    constexpr std::size_t Total = 4 << 20;
    // Sends a first part at once, then trickles, so the download is sure to be under way
    // when it is killed, however slow the machine.
    ScriptedServer server([](ScriptedServer::Connection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Total) + "\r\n\r\n");
        connection.send(std::string(FirstPart, 'k'));
        // The remaining 4128768 bytes make 4032 pieces of 1024, which at 50 ms each take over
        // three minutes. The wait below lasts about 20 seconds, so the child cannot finish first.
        connection.sendInPieces(std::string(Total - FirstPart, 'k'), 1024, std::chrono::milliseconds(50));
    });
    const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    // The child must leave through _exit: returning would run the rest of the test and the
    // destructors of objects copied from the parent, among them the one for the shared folder.
    if (child == 0) {
        TS3Storage storage("key", "secret", endpoint);
        TTempDownload download(target.string(), allowUnnamed);
        if (storage.GetObject("b", "chosen.bin", download.stream()))
            download.commit();
        ::_exit(0);
    }
    long long written = -1;
    // Up to 400 looks, 50 ms apart, ending early once the first part is in the file. The -1 for no
    // open file keeps the loop going.
    for (int i = 0; i < 400 && written < static_cast<long long>(FirstPart); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        written = openFileSizeIn(child, dir.path());
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so its descriptors are closed before the folder is
    // examined.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that ended by itself would have committed or cleaned up, and the checks below would
    // prove nothing about a kill.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the download ended before it was killed";
    ASSERT_GE(written, static_cast<long long>(FirstPart)) << "the download never got under way";

    // An unnamed file vanishes with the last descriptor on it, so nothing is left. A named one
    // stays, as no destructor ran in the killed child.
    std::vector<std::string> left = folderEntries(dir.path());
    EXPECT_EQ(contentOf(target), "precious");
    if (allowUnnamed) {
        EXPECT_EQ(left, std::vector<std::string>{"chosen.bin"});
    } else {
        ASSERT_EQ(left.size(), 2u);
        // The leftover comes first in the listing because '.' sorts before 'c'.
        EXPECT_TRUE(left[0].starts_with(".chosen.bin.part-")) << left[0];
    }

    const auto fresh = ScriptedServer::fixedResponse("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh");
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(fresh->port()));
    {
        // Uses the same kind of temporary file as the killed download. In the named case the
        // leftover must be gone by the last check.
        TTempDownload download(target.string(), allowUnnamed);
        ASSERT_TRUE(storage.GetObject("b", "chosen.bin", download.stream())) << storage.ErrorText();
        download.commit();
    }
    EXPECT_EQ(contentOf(target), "fresh");
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"chosen.bin"});
}

INSTANTIATE_TEST_SUITE_P(Files, KilledDownload, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<KillCase>& param) {
                             return std::string(param.param.title);
                         });

// The descriptors of this process open on files under folder.
std::vector<int> openFilesUnder(const fs::path& folder) {
    std::vector<int> fds;
    std::error_code error;
    for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd", error)) {
        const fs::path link = fs::read_symlink(fd.path(), error);
        // The added slash keeps a folder such as "/tmp/ab" from matching files in "/tmp/abc".
        if (!error && link.string().starts_with(folder.string() + "/"))
            fds.push_back(std::stoi(fd.path().filename().string()));
    }
    return fds;
}

struct CancelCase {
    const char* title;
    bool allowUnnamed;
    bool byDestructor; // given up by its end rather than by discard()
};

const CancelCase kCancelCases[] = {
    {"unnamed_discarded", true, false},
    {"unnamed_destroyed", true, true},
    {"named_discarded", false, false},
    {"named_destroyed", false, true},
};

void PrintTo(const CancelCase& entry, std::ostream* os) {
    *os << entry.title;
}

class CancelledDownload : public ::testing::TestWithParam<CancelCase> {};

// A download given up drops what is still queued for its file instead of writing
// it there first, and leaves neither a file nor an open descriptor behind; the
// chosen file is as it was.
TEST_P(CancelledDownload, DropsWhatIsQueuedAndLeavesNoFile) {
    const CancelCase& c = GetParam();
    const TempDir dir;
    const fs::path target = dir.write("chosen.bin", "precious");
    if (c.allowUnnamed && !makesUnnamedFiles(dir.path()))
        GTEST_SKIP() << "the file system of " << dir.path() << " makes no file without a name (O_TMPFILE)";
    // 5 MiB, the least the file must hold at the end: this part is expected to be written whatever
    // happens to the queue.
    const std::string head(5 << 20, 'h'); // the queue starts after it
    const std::string block(1 << 20, 'b');
    const std::string tail(64 << 10, 't');
    const std::size_t total = head.size() + block.size() + tail.size();
    // The tail is queued while the queue's thread still writes the block; a round in
    // which the thread was quicker has it written, and the next round tries again.
    bool dropped = false;
    for (int round = 0; round < 20 && !dropped; ++round) {
        // Held by pointer so that the destructor can be run at a chosen point, before the checks
        // and not at the end of the round.
        auto download = std::make_unique<TTempDownload>(target.string(), c.allowUnnamed);
        download->stream().Write(head);
        download->stream().Write(block);
        download->stream().Write(tail);
        // The same file through a descriptor of the test's own, to see what it holds once given up.
        const std::vector<int> fds = openFilesUnder(dir.path());
        // Exactly one descriptor is expected, so fds[0] below is surely the download's file.
        ASSERT_EQ(fds.size(), 1u);
        // Opening through /proc works for an unnamed file too. The new descriptor keeps the
        // content alive after the download has closed and removed it, so its final size can be
        // read.
        const int held = ::open(("/proc/self/fd/" + std::to_string(fds[0])).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0) << std::strerror(errno);
        if (c.byDestructor) {
            download.reset();
        } else {
            // After a discard, a commit must throw and must not put a partial file in place of the
            // target.
            download->discard();
            try {
                download->commit();
                ADD_FAILURE() << "a discarded download was committed";
            } catch (const std::system_error& error) {
                EXPECT_EQ(error.code(), std::errc::operation_canceled);
            }
        }
        // The link of the held descriptor still begins with the folder's path after the file is
        // removed, so it is the one entry left.
        EXPECT_EQ(openFilesUnder(dir.path()), std::vector<int>{held}) << "only the test's own descriptor";
        EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"chosen.bin"});
        EXPECT_EQ(contentOf(target), "precious");
        struct stat st {};
        ASSERT_EQ(::fstat(held, &st), 0);
        // The size lies between 5242880 bytes, the head alone, and 6356992, head, block and tail.
        // Anything below the upper bound means queued data was dropped, which ends the rounds.
        EXPECT_GE(st.st_size, static_cast<off_t>(head.size()));
        EXPECT_LE(st.st_size, static_cast<off_t>(total));
        dropped = st.st_size < static_cast<off_t>(total);
        ::close(held);
        // After discard() this runs the destructor too, which must leave the folder as it is. In
        // the other cases the pointer is already empty and nothing happens.
        download.reset();
        EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"chosen.bin"});
    }
    EXPECT_TRUE(dropped) << "every round wrote the tail queued before the download was given up";
}

INSTANTIATE_TEST_SUITE_P(Files, CancelledDownload, ::testing::ValuesIn(kCancelCases),
                         [](const ::testing::TestParamInfo<CancelCase>& param) {
                             return std::string(param.param.title);
                         });

struct FolderCase {
    const char* title;
    const char* chosen; // relative to the test folder
    const char* folder; // the folder the error names, relative to the test folder
    // The system's own text for the error, compared word for word.
    const char* reason;
};

// Three ways a folder can fail: a path that does not exist, one without write permission, and a
// plain file where a folder is needed.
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
    // Read and execute without write: the folder can be entered and listed, but no file can be
    // made in it.
    fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    dir.write("plain.txt", "text");
    // Root may write in spite of the permission bits, and the read_only_folder case would then
    // create its file. The folders and plain.txt are prepared before this.
    const UserPermissions asUser;
    std::string text;
    try {
        TTempDownload download((dir.path() / entry.chosen).string());
        ADD_FAILURE() << "created " << download.tempPath();
    } catch (const std::system_error& error) {
        text = error.what();
    }
    // For the second case the text ends in locked": Permission denied, with the full path of the
    // folder in front.
    EXPECT_EQ(text, "Cannot save into the folder \"" + (dir.path() / entry.folder).string() + "\": " + entry.reason);
    EXPECT_EQ(text.find(".part-"), std::string::npos) << text;
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    // The failed attempt must not have left a temporary file in the folder either.
    EXPECT_EQ(folderEntries(dir.path() / "locked"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Folders, TempDownloadFolderTest, ::testing::ValuesIn(kFolderCases),
                         [](const ::testing::TestParamInfo<FolderCase>& param) {
                             return std::string(param.param.title);
                         });

} // namespace
