/*
 * Checks how sets of files are planned for transfer in both directions. Parameter tables feed
 * listed keys to relativePathForKey and planDownload and compare the relative paths, the folders
 * and the refusals that come back. The upload tests build a real tree in a temporary folder, let
 * addToUploadPlan walk it into a shared plan, and compare the keys and the entries left out with
 * their reasons. The remaining tests look at a download's target on disk, at reading keys out of a
 * listing, and at digit grouping. A common thread is that a name which cannot be used is reported
 * with a reason and not silently altered or dropped.
 */
#include "transfer/SetPlan.h"

#include "base/ByteText.h"
#include "listing/XmlDocument.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using TKind = TKeyPath::TKind;

// A row for a refused key leaves path empty; that value is not compared, and the test asks for a
// non-empty reason instead.
struct KeyCase {
    const char* title;
    // A std::string and not a char pointer, because one row holds a NUL byte: "p/a\0b" is built
    // with its length of 5, and a C string would end after "p/a".
    std::string key;
    std::string prefix;
    TKind kind;
    std::string path; // for File and Folder
};

class KeyPathTest : public ::testing::TestWithParam<KeyCase> {};

// The reason is printed with a wrong kind, so an unexpected refusal explains itself in the test
// log.
TEST_P(KeyPathTest, KeyBecomesThePathBelowTheFolderOrIsRefused) {
    const KeyCase& c = GetParam();
    const TKeyPath place = relativePathForKey(c.key, c.prefix);
    EXPECT_EQ(place.kind, c.kind) << c.title << ": " << place.why;
    if (c.kind == TKind::Refused)
        EXPECT_FALSE(place.why.empty());
    else
        EXPECT_EQ(place.path, c.path);
}

// The prefix is taken off first and the rest is judged segment by segment. "photos/a/b/" leaves
// "a/b/", whose single closing slash marks a folder, so the path is "a/b". "p/a//" leaves "a//":
// after the closing slash an empty segment remains, hence the refusal. "p//etc/passwd" leaves
// "/etc/passwd", an absolute path that would replace the chosen folder when joined to it with
// std::filesystem. Whole segments count, not characters: ".." is refused, while "..." and "a\..\b"
// are ordinary names.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyPathTest,
    ::testing::Values(KeyCase{"a file right under the prefix", "photos/a.jpg", "photos/", TKind::File, "a.jpg"},
                      KeyCase{"a deep path", "photos/2026/12/31/night/a.jpg", "photos/", TKind::File,
                              "2026/12/31/night/a.jpg"},
                      KeyCase{"no prefix: the whole key", "docs/read me.txt", "", TKind::File, "docs/read me.txt"},
                      KeyCase{"blanks at both ends survive", "p/ a b .txt ", "p/", TKind::File, " a b .txt "},
                      KeyCase{"markup characters survive", "p/&<>'\".txt", "p/", TKind::File, "&<>'\".txt"},
                      KeyCase{"Unicode names", "p/\xC3\xBCn\xC3\xAF/\xE6\x97\xA5\xE6\x9C\xAC.txt", "p/", TKind::File,
                              "\xC3\xBCn\xC3\xAF/\xE6\x97\xA5\xE6\x9C\xAC.txt"},
                      KeyCase{"three dots is a name", "p/.../x", "p/", TKind::File, ".../x"},
                      KeyCase{"a hidden file", "p/.hidden", "p/", TKind::File, ".hidden"},
                      KeyCase{"a backslash is part of a name", "p/a\\..\\b", "p/", TKind::File, "a\\..\\b"},
                      KeyCase{"the prefix's own placeholder", "photos/", "photos/", TKind::Folder, ""},
                      KeyCase{"a folder placeholder", "photos/empty/", "photos/", TKind::Folder, "empty"},
                      KeyCase{"a deep placeholder", "photos/a/b/", "photos/", TKind::Folder, "a/b"},
                      KeyCase{"not under the prefix", "other/a.jpg", "photos/", TKind::Refused, ""},
                      KeyCase{"a parent segment", "p/../a", "p/", TKind::Refused, ""},
                      KeyCase{"a parent segment deeper down", "p/a/b/../../../x", "p/", TKind::Refused, ""},
                      KeyCase{"a parent segment alone", "p/..", "p/", TKind::Refused, ""},
                      KeyCase{"a parent folder placeholder", "p/../", "p/", TKind::Refused, ""},
                      KeyCase{"a leading slash", "/etc/passwd", "", TKind::Refused, ""},
                      KeyCase{"a leading slash after the prefix", "p//etc/passwd", "p/", TKind::Refused, ""},
                      KeyCase{"an empty segment inside", "p/a//b", "p/", TKind::Refused, ""},
                      KeyCase{"an empty segment before the end", "p/a//", "p/", TKind::Refused, ""},
                      KeyCase{"a dot segment", "p/./a", "p/", TKind::Refused, ""},
                      KeyCase{"a dot alone", "p/.", "p/", TKind::Refused, ""},
                      KeyCase{"a NUL", std::string("p/a\0b", 5), "p/", TKind::Refused, ""}));

// A tree of files for the walk, under a temporary folder.
class UploadWalkTest : public ::testing::Test {
protected:
    // Makes the parent folders first, so a test can name a nested file in one call; returns the
    // full path for tests that hand a single file to the plan.
    fs::path file(const std::string& relative, const std::string& bytes) {
        const fs::path path = dir.path() / relative;
        fs::create_directories(path.parent_path());
        dir.write(relative, bytes);
        return path;
    }
    // Keeps the order of the plan, so comparing with a list also checks the order of the items.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const TSetItem& item : plan.items)
            out.push_back(item.key);
        return out;
    }
    // Cuts each name down to its last part, because the full path contains the temporary folder,
    // which differs from run to run.
    std::vector<std::string> skippedNames() const {
        std::vector<std::string> out;
        for (const TSkipped& skip : plan.skipped)
            out.push_back(fs::path(skip.name).filename().string() + ": " + skip.why);
        return out;
    }
    TempDir dir;
    // Starts empty in each test, as GoogleTest builds a new fixture object per test.
    // addToUploadPlan adds to what is already there, so a test may call it several times.
    TUploadPlan plan;
};

TEST_F(UploadWalkTest, AFolderKeepsItsNameUnderThePrefixWithEveryFileBelowIt) {
    file("photos/2026/a.jpg", "aaaa");
    file("photos/2026/12/b.jpg", "bb");
    file("photos/ c &<>.txt ", "c");
    file("photos/\xE6\x97\xA5\xE6\x9C\xAC.txt", "");
    // An empty folder has no file to send: it shows up neither among the items nor among the
    // skipped entries below.
    fs::create_directories(dir.path() / "photos/empty");
    addToUploadPlan(plan, dir.path() / "photos", "backup/");
    // The keys come in byte order, whatever order the file system returns: the blank (0x20) sorts
    // before "2", "2026/12/" before "2026/a", and the UTF-8 name starting with 0xE6 last. The
    // indexes used below rely on this.
    EXPECT_EQ(keys(),
              (std::vector<std::string>{"backup/photos/ c &<>.txt ", "backup/photos/2026/12/b.jpg",
                                        "backup/photos/2026/a.jpg", "backup/photos/\xE6\x97\xA5\xE6\x9C\xAC.txt"}));
    EXPECT_EQ(plan.items[2].localPath, (dir.path() / "photos/2026/a.jpg").string());
    EXPECT_EQ(plan.items[2].size, 4);
    // 4 + 2 + 1 + 0 bytes; the empty file still counts as an item.
    EXPECT_EQ(plan.totalBytes(), 7);
    EXPECT_TRUE(plan.skipped.empty());
}

TEST_F(UploadWalkTest, FilesGoUnderTheirOwnNamesAndAFolderGivenWithATrailingSlashKeepsItsName) {
    const fs::path one = file("one.txt", "1");
    file("tree/two.txt", "22");
    addToUploadPlan(plan, one, "");
    // With a trailing slash, fs::path::filename() is empty, so taking the folder's name straight
    // from it would lose "tree" and give the key "in//two.txt" or similar.
    addToUploadPlan(plan, fs::path((dir.path() / "tree").string() + "/"), "in/");
    // one.txt was added first but comes second, so the order holds across calls and not just
    // within one walk.
    EXPECT_EQ(keys(), (std::vector<std::string>{"in/tree/two.txt", "one.txt"}));
}

TEST_F(UploadWalkTest, LinksAreFollowedOnlyToFilesInsideTheFolderAndSpecialFilesAreListed) {
    file("outside.txt", "secret");
    file("photos/inside.txt", "in");
    fs::create_directories(dir.path() / "photos/sub");
    fs::create_symlink(dir.path() / "photos/inside.txt", dir.path() / "photos/link-in");
    fs::create_symlink(dir.path() / "outside.txt", dir.path() / "photos/link-out");
    // A relative link is resolved from the folder that holds it: from photos/sub, two steps up
    // reach the temporary folder, so this one also leaves photos.
    fs::create_symlink("../../outside.txt", dir.path() / "photos/sub/relative-out");
    fs::create_symlink(dir.path() / "photos/sub", dir.path() / "photos/link-folder");
    // Points back at a folder above itself; a walk that followed it would go round in circles.
    fs::create_symlink(dir.path() / "photos", dir.path() / "photos/sub/loop");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "photos/dangling");
    // Stops the test if the pipe cannot be made, since the list below expects it. Opening a pipe
    // for reading can block until a writer comes, so the walk has to recognise it by its type.
    ASSERT_EQ(mkfifo((dir.path() / "photos/pipe").c_str(), 0600), 0);
    addToUploadPlan(plan, dir.path() / "photos", "");
    EXPECT_EQ(keys(), (std::vector<std::string>{"photos/inside.txt", "photos/link-in"}));
    // The size of the target's content "in", not of the link itself, whose length would be that of
    // the stored path.
    EXPECT_EQ(plan.items[1].size, 2);
    std::vector<std::string> skipped = skippedNames();
    // Sorted here because this test makes no demand on the order of the skipped entries.
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (std::vector<std::string>{
                           "dangling: a link to nothing",
                           "link-folder: a link to a folder is not followed",
                           "link-out: a link out of the folder is not followed",
                           "loop: a link to a folder is not followed",
                           "pipe: not a file (a pipe, device or socket)",
                           "relative-out: a link out of the folder is not followed",
                       }));
}

TEST_F(UploadWalkTest, AKeyOverTheLimitIsListedAndSkippedNeverCut) {
    // Five segments of 200 bytes and the file's name: the key passes 1024 bytes only
    // with the prefix in front.
    std::string deep = "tree";
    // Each round adds a slash and 200 bytes, so deep grows from 4 to 4 + 5 * 201 = 1009 bytes, and
    // "/f" brings the key to 1011. Single names stay under the 255 bytes that common file systems
    // allow.
    for (int i = 0; i < 5; ++i)
        deep += "/" + std::string(200, static_cast<char>('a' + i));
    file(deep + "/f", "x");
    file("tree/short", "y");
    addToUploadPlan(plan, dir.path() / "tree", "");
    ASSERT_EQ(keys(), (std::vector<std::string>{deep + "/f", "tree/short"}));
    EXPECT_EQ((deep + "/f").size(), 1011u);

    TUploadPlan prefixed;
    const std::string prefix(20, 'p');
    // The prefix and its slash add 21 bytes: 1011 + 21 = 1032, which is over 1024, while the short
    // key still fits. One long key must not stop the rest of the folder.
    addToUploadPlan(prefixed, dir.path() / "tree", prefix + "/");
    ASSERT_EQ(prefixed.items.size(), 1u);
    EXPECT_EQ(prefixed.items[0].key, prefix + "/tree/short");
    ASSERT_EQ(prefixed.skipped.size(), 1u);
    // A skipped upload is named by its local path, not by the key it would have had.
    EXPECT_EQ(prefixed.skipped[0].name, (dir.path() / (deep + "/f")).string());
    EXPECT_NE(prefixed.skipped[0].why.find("longer than 1024 bytes (1032)"), std::string::npos)
        << prefixed.skipped[0].why;
}

// A missing source does not fail the call; it becomes a skipped entry, so other sources could
// still be planned.
TEST_F(UploadWalkTest, ASourceThatIsNoFileIsListed) {
    addToUploadPlan(plan, dir.path() / "missing", "");
    EXPECT_TRUE(plan.items.empty());
    ASSERT_EQ(plan.skipped.size(), 1u);
    EXPECT_NE(plan.skipped[0].why.find("cannot be read"), std::string::npos) << plan.skipped[0].why;
}

// Every key of a row must turn up in one of the three result lists, except the placeholder of the
// prefix itself, which stands for the chosen folder.
struct DownloadCase {
    const char* title;
    std::vector<std::string> keys;
    std::string prefix;
    std::vector<std::string> written; // relative paths, in order
    std::vector<std::string> folders;
    std::vector<std::string> refused; // keys
};

class DownloadPlanTest : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(DownloadPlanTest, EveryKeyHasOnePlaceOrIsRefused) {
    const DownloadCase& c = GetParam();
    std::vector<TListedKey> listed;
    for (const std::string& key : c.keys)
        listed.push_back({key, 3});
    // The test creates no /chosen folder: the plan is worked out from the names alone.
    const TDownloadPlan plan = planDownload(listed, c.prefix, "/chosen");
    std::vector<std::string> written;
    for (const TSetItem& item : plan.items) {
        written.push_back(item.relativePath);
        EXPECT_EQ(item.localPath, "/chosen/" + item.relativePath);
        EXPECT_EQ(item.size, 3);
    }
    std::vector<std::string> refused;
    for (const TSkipped& skip : plan.skipped)
        refused.push_back(skip.name);
    EXPECT_EQ(written, c.written) << c.title;
    EXPECT_EQ(plan.folders, c.folders) << c.title;
    EXPECT_EQ(refused, c.refused) << c.title;
}

// In {"p/a", "p/a/b"} the name "a" would have to be a file and a folder at once. The file key
// loses although it is listed first, so a key cannot be settled before the whole list is known. A
// placeholder wins over a file of the same name in the same way. Of two equal keys the first is
// kept and the second refused, so two downloads do not write to one path.
INSTANTIATE_TEST_SUITE_P(
    Plans, DownloadPlanTest,
    ::testing::Values(
        DownloadCase{"a nested tree", {"p/a", "p/d/b", "p/d/e/c"}, "p/", {"a", "d/b", "d/e/c"}, {}, {}},
        DownloadCase{"placeholders make folders", {"p/", "p/x/", "p/x/y/", "p/x/f"}, "p/", {"x/f"}, {"x", "x/y"}, {}},
        DownloadCase{"a file where another key needs a folder", {"p/a", "p/a/b"}, "p/", {"a/b"}, {}, {"p/a"}},
        DownloadCase{"a file where a placeholder names a folder", {"p/x/", "p/x"}, "p/", {}, {"x"}, {"p/x"}},
        DownloadCase{"keys that would escape",
                     {"p/../up", "p//abs", "p/./here", "p/ok"},
                     "p/",
                     {"ok"},
                     {},
                     {"p/../up", "p//abs", "p/./here"}},
        DownloadCase{"the same key twice", {"k", "k"}, "", {"k"}, {}, {"k"}},
        DownloadCase{"selected keys keep their whole path", {"a/b.txt", "c.txt"}, "", {"a/b.txt", "c.txt"}, {}, {}}));

// Complements the plan, which sees names only: here the answer depends on what already lies on the
// disk. The second folder gives the link a real target outside the root.
class UnsafeTargetTest : public ::testing::Test {
protected:
    TempDir root;
    TempDir elsewhere;
};

TEST_F(UnsafeTargetTest, APathThroughALinkOrAFileOrOntoAFolderIsRefused) {
    fs::create_directories(root.path() / "d/e");
    root.write("f", "file");
    fs::create_symlink(elsewhere.path(), root.path() / "l");
    // asFolder tells whether the last segment is to be a folder or a file; safe rows expect an
    // empty reason.
    struct Case {
        std::string relative;
        bool asFolder;
        bool safe;
    };
    // The same path can be judged both ways: "d" is an existing folder, fine as a folder but not
    // as a file, and "f" is the reverse. The link "l" is refused even as a folder, although it
    // leads to one, because files put below it would land outside the root. Parts that do not
    // exist yet, as in "d/e/deep/new.txt", are no obstacle.
    for (const Case& c : std::vector<Case>{
             {"new.txt", false, true},
             {"d/new.txt", false, true},
             {"d/e/deep/new.txt", false, true},
             {"f", false, true},
             {"l/x", false, false},
             {"l/x/y", false, false},
             {"f/x", false, false},
             {"d", false, false},
             {"d/e", false, false},
             {"d", true, true},
             {"d/new", true, true},
             {"f", true, false},
             {"l", true, false},
         }) {
        const std::string why = unsafeTarget(root.path(), c.relative, c.asFolder);
        EXPECT_EQ(why.empty(), c.safe) << c.relative << (c.asFolder ? " as a folder" : "") << ": " << why;
    }
}

TEST(ListedKeys, KeysAndSizesWithOrWithoutTheNamespace) {
    for (const std::string root :
         {"<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">", "<ListBucketResult>"}) {
        // The second entry has its Size before its Key and no number in it, so neither the order
        // of the elements nor a bad size may lose the key. The CommonPrefixes element must not
        // count as a key.
        const TXmlDocument doc = TXmlDocument::parse(
            "<?xml version=\"1.0\"?>" + root +
            "<Name>b</Name><Contents><Key> a &amp; b </Key><Size>12</Size></Contents>"
            "<Contents><Size>x</Size><Key>dir/</Key></Contents><CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes>"
            "<Contents><Size>12345678901</Size><Key>big</Key></Contents></ListBucketResult>");
        const std::vector<TListedKey> keys = listedKeys(doc);
        ASSERT_EQ(keys.size(), 3u) << root;
        // The entity is decoded, but the blanks at both ends stay, as they belong to the key.
        EXPECT_EQ(keys[0].key, " a & b ");
        EXPECT_EQ(keys[0].size, 12);
        EXPECT_EQ(keys[1].key, "dir/");
        // -1 stands for a size that could not be read, which keeps it apart from an empty file's
        // 0.
        EXPECT_EQ(keys[1].size, -1);
        // Larger than 32 bits can hold (at most 4294967295), so the size must be kept in a 64-bit
        // type all the way.
        EXPECT_EQ(keys[2].size, 12345678901);
    }
    EXPECT_TRUE(listedKeys(TXmlDocument()).empty());
}

TEST(GroupedDigits, ThousandsAreSeparatedByCommas) {
    // The sign is not a digit: -999 gets no comma after the minus. The smallest long long has no
    // positive counterpart, so it cannot be formatted by negating it first.
    const std::vector<std::pair<long long, std::string>> cases{
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {1234, "1,234"},
        {1234567, "1,234,567"},
        {-1000, "-1,000"},
        {-999, "-999"},
        {std::numeric_limits<long long>::min(), "-9,223,372,036,854,775,808"}};
    for (const auto& [count, text] : cases)
        EXPECT_EQ(groupedDigits(count), text);
}

} // namespace
