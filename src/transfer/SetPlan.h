#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

class TXmlDocument;

// One file of a set: where it is (or goes) on this machine, its key and its size
// (-1 when not known); for a download also its place below the chosen folder, "/"
// between segments.
struct TSetItem {
    std::string localPath;
    std::string key;
    std::int64_t size = -1;
    std::string relativePath = {};
};

// Something a set leaves out, and why, for the list the user is shown.
struct TSkipped {
    std::string name;
    std::string why;
};

// S3 refuses a key longer than this many bytes (of UTF-8).
inline constexpr std::size_t MaxKeyBytes = 1024;

// What an upload of several files and folders will send.
struct TUploadPlan {
    // Ordered by key.
    std::vector<TSetItem> items;
    std::vector<TSkipped> skipped;
    std::int64_t totalBytes() const;
};

// Adds source to plan. A file goes under prefix + its own name; a folder with every
// file below it, the folder's own name kept as the first segment and "/" between
// segments (photos/ with prefix "backup/" gives "backup/photos/2026/a.jpg"). The
// source itself is taken as given, even a link; below it, a link is followed only
// to a file inside the source folder (never to a folder, which could loop), and
// pipes, devices and sockets are skipped. A key over MaxKeyBytes is skipped, never
// cut. Every skip is listed with its reason; a folder that can't be read is too.
// prefix is used as given: "" or a name ending in "/".
void addToUploadPlan(TUploadPlan& plan, const std::filesystem::path& source, const std::string& prefix);
// The same for each of several sources, in one plan sorted once.
void addToUploadPlan(TUploadPlan& plan, const std::vector<std::filesystem::path>& sources, const std::string& prefix);

// Where a key of a download goes below the chosen folder.
struct TKeyPath {
    enum class TKind {
        File,    // path is the file's place, its segments joined by "/"
        Folder,  // a folder placeholder (a key ending in "/"): path is the folder to make, "" for the chosen one
        Refused, // why says what would go wrong
    };
    TKind kind = TKind::Refused;
    std::string path;
    std::string why;
};

// The part of key after prefix, as a path below the chosen folder. Refused: a key
// not under prefix, and any rest that could leave the folder or name no file of its
// own: a leading "/", a NUL, a segment that is empty, "." or "..". The key's bytes
// are kept as they are otherwise (blanks, quotes, "&", "<", any UTF-8).
TKeyPath relativePathForKey(std::string_view key, std::string_view prefix);

// A key as a listing names it, with its size (-1 when the listing gives none).
struct TListedKey {
    std::string key;
    std::int64_t size = -1;
};

// The Key and Size of every key of a bucket listing, in document order, with or
// without S3's namespace, read as the list's facts are (objectFactsOf).
std::vector<TListedKey> listedKeys(const TXmlDocument& listing);

// What a download of several keys into one folder will write.
struct TDownloadPlan {
    // localPath is below root; in the order of the keys.
    std::vector<TSetItem> items;
    // Folders to make below root (placeholders), relative, "/" between segments.
    std::vector<std::string> folders;
    std::vector<TSkipped> skipped;
    std::int64_t totalBytes() const;
};

// The plan for keys, each under prefix, into root. Besides what relativePathForKey
// refuses, a key is refused when its file would stand where another key of the set
// needs a folder ("a" beside "a/b"), and when an earlier key already takes its place.
// Touches no file: what is on the disk is checked as each file is written.
TDownloadPlan planDownload(const std::vector<TListedKey>& keys, std::string_view prefix,
                           const std::filesystem::path& root);

// Why writing at relative (a path of relativePathForKey) below root would not stay
// below it or would replace one kind by the other: a folder on the way that is a link
// or a file, a folder where a file goes (asFolder false) or anything but a folder
// where a folder goes (asFolder true). "" when it is safe. Looks at the disk as it is now.
std::string unsafeTarget(const std::filesystem::path& root, std::string_view relative, bool asFolder = false);

// The items of plan whose file exists already.
std::size_t existingFiles(const TDownloadPlan& plan);
