/*
 * Turns local paths into keys for an upload and listed keys into local paths for a download,
 * collecting both as plans of items. An upload goes from addToUploadPlan through addSource into
 * TUploadWalk, which reads the disk and fills the plan it was given; the sort by key comes last. A
 * download goes through relativePathForKey, which judges each key by its text alone, and
 * planDownload then settles clashes between the keys. What the disk holds at the target is looked
 * at separately, by unsafeTarget and existingFiles. A source or key that cannot be taken goes to
 * skipped with its reason and the rest carries on.
 */
#include "transfer/SetPlan.h"

#include "listing/ObjectFacts.h"
#include "listing/XmlDocument.h"

#include <algorithm>
#include <libxml/tree.h>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

// An unknown size is stored as -1 and counts as 0 here, so the sum is a lower bound: sizes 10, -1
// and 5 give 15, not 14.
std::int64_t sumOfSizes(const std::vector<TSetItem>& items) {
    std::int64_t total = 0;
    for (const TSetItem& item : items)
        total += std::max<std::int64_t>(item.size, 0);
    return total;
}

// Compares whole path components, not characters, so /data/ab is not inside /data/a. A target
// equal to root is not inside either. Both paths must be canonical already, since ".." and links
// are not resolved here.
bool isInside(const fs::path& root, const fs::path& target) {
    const auto [inRoot, inTarget] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    return inRoot == root.end() && inTarget != target.end();
}

// The name the source is known by: a folder given with a trailing separator has
// an empty file name.
fs::path sourceName(const fs::path& source) {
    const fs::path name = source.filename();
    return name.empty() ? source.parent_path().filename() : name;
}

// Works for one source and appends to the caller's plan, which must outlive it. addFile can be
// used alone for a single file; addLink relies on walk having set m_canonicalRoot.
class TUploadWalk {
public:
    TUploadWalk(TUploadPlan& plan, fs::path root) : m_plan(plan), m_root(std::move(root)) {}

    void addFile(const fs::path& path, const std::string& key, std::int64_t size) {
        // Counts bytes, not characters: a key of 1024 bytes still passes, one of 1025 is skipped.
        if (key.size() > MaxKeyBytes) {
            m_plan.skipped.push_back({path.string(), "its key would be longer than " + std::to_string(MaxKeyBytes) +
                                                         " bytes (" + std::to_string(key.size()) + ")"});
            return;
        }
        m_plan.items.push_back({path.string(), key, size});
    }

    // Each folder's entries, the folders below it taken up after it, without recursion:
    // a deep tree does not deepen the stack.
    void walk(const std::string& rootKey) {
        // What a link below the folder must stay inside; a single file needs none.
        std::error_code canonicalError;
        // On failure the path stays empty, and addLink then skips links to files rather than
        // follow them unchecked.
        m_canonicalRoot = fs::canonical(m_root, canonicalError);
        std::vector<std::pair<fs::path, std::string>> folders{{m_root, rootKey}};
        while (!folders.empty()) {
            // Moved out before pop_back destroys the entry. The last folder found is read first,
            // which does no harm because the items are sorted by key afterwards.
            auto [folder, key] = std::move(folders.back());
            folders.pop_back();
            std::error_code error;
            fs::directory_iterator entries(folder, error);
            if (error) {
                m_plan.skipped.push_back({folder.string(), "the folder cannot be read: " + error.message()});
                continue;
            }
            for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
                if (error)
                    break;
                const fs::path& path = entries->path();
                const std::string entryKey = key + "/" + path.filename().string();
                std::error_code statusError;
                // Looks at the entry itself, not at what it points to. With fs::status a link to a
                // folder would count as a folder and be walked, possibly in a circle.
                const fs::file_status status = fs::symlink_status(path, statusError);
                if (statusError) {
                    m_plan.skipped.push_back({path.string(), "cannot be read: " + statusError.message()});
                } else if (fs::is_symlink(status)) {
                    addLink(path, entryKey);
                } else if (fs::is_directory(status)) {
                    folders.emplace_back(path, entryKey);
                } else if (fs::is_regular_file(status)) {
                    std::error_code sizeError;
                    const auto size = fs::file_size(path, sizeError);
                    // A file whose size cannot be read stays in the plan with -1; only its share
                    // of the total is lost.
                    addFile(path, entryKey, sizeError ? -1 : static_cast<std::int64_t>(size));
                } else {
                    m_plan.skipped.push_back({path.string(), "not a file (a pipe, device or socket)"});
                }
            }
            // Reports a listing that broke off partway; entries found before that stay in the
            // plan. The loop body uses error codes of its own, so error still holds the outcome of
            // the last increment.
            if (error)
                m_plan.skipped.push_back({folder.string(), "the folder cannot be read: " + error.message()});
        }
    }

private:
    void addLink(const fs::path& path, const std::string& key) {
        std::error_code error;
        // Resolves a whole chain of links, so the test below judges the final target and not a
        // link in between.
        const fs::path target = fs::canonical(path, error);
        if (error) {
            m_plan.skipped.push_back({path.string(), "a link to nothing"});
            return;
        }
        const fs::file_status status = fs::status(target, error);
        if (fs::is_directory(status)) {
            m_plan.skipped.push_back({path.string(), "a link to a folder is not followed"});
        } else if (m_canonicalRoot.empty() || !isInside(m_canonicalRoot, target)) {
            m_plan.skipped.push_back({path.string(), "a link out of the folder is not followed"});
        } else if (!fs::is_regular_file(status)) {
            m_plan.skipped.push_back({path.string(), "not a file (a pipe, device or socket)"});
        } else {
            const auto size = fs::file_size(target, error);
            // The item keeps the link's own path and the key made from its name; only the size
            // comes from the target.
            addFile(path, key, error ? -1 : static_cast<std::int64_t>(size));
        }
    }

    TUploadPlan& m_plan;
    fs::path m_root;
    // Empty until walk has resolved m_root.
    fs::path m_canonicalRoot;
};

// Keeps empty segments, which relativePathForKey needs to refuse them: "a//b" gives "a", "" and
// "b", and "a/" gives "a" and "".
std::vector<std::string> segmentsOf(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = path.find('/', from);
        segments.emplace_back(
            path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
        if (slash == std::string_view::npos)
            return segments;
        from = slash + 1;
    }
}

} // namespace

std::int64_t TUploadPlan::totalBytes() const {
    return sumOfSizes(items);
}

std::int64_t TDownloadPlan::totalBytes() const {
    return sumOfSizes(items);
}

namespace {

void addSource(TUploadPlan& plan, const fs::path& source, const std::string& prefix) {
    std::error_code error;
    // Follows links, unlike the check in walk, because a source was chosen by name.
    const fs::file_status status = fs::status(source, error);
    const std::string rootKey = prefix + sourceName(source).string();
    if (error) {
        plan.skipped.push_back({source.string(), "cannot be read: " + error.message()});
    } else if (fs::is_regular_file(status)) {
        const auto size = fs::file_size(source, error);
        TUploadWalk(plan, source).addFile(source, rootKey, error ? -1 : static_cast<std::int64_t>(size));
    } else if (fs::is_directory(status)) {
        TUploadWalk(plan, source).walk(rootKey);
    } else {
        plan.skipped.push_back({source.string(), "not a file (a pipe, device or socket)"});
    }
}

} // namespace

void addToUploadPlan(TUploadPlan& plan, const std::vector<fs::path>& sources, const std::string& prefix) {
    for (const fs::path& source : sources)
        addSource(plan, source, prefix);
    // Once for all the sources: many files chosen at once are many sources.
    std::sort(plan.items.begin(), plan.items.end(), [](const TSetItem& a, const TSetItem& b) { return a.key < b.key; });
}

void addToUploadPlan(TUploadPlan& plan, const fs::path& source, const std::string& prefix) {
    addToUploadPlan(plan, std::vector<fs::path>{source}, prefix);
}

// With prefix "backup/", the key "backup/photos/a.jpg" gives the file "photos/a.jpg",
// "backup/photos/" the folder "photos", and "backup/" itself the folder "".
TKeyPath relativePathForKey(std::string_view key, std::string_view prefix) {
    const auto refused = [](std::string why) { return TKeyPath{TKeyPath::TKind::Refused, {}, std::move(why)}; };
    // A key shorter than prefix also fails here, so the substr below cannot start past its end.
    if (key.substr(0, prefix.size()) != prefix)
        return refused("not under the prefix " + std::string(prefix));
    std::string_view rest = key.substr(prefix.size());
    if (rest.find('\0') != std::string_view::npos)
        return refused("the key holds a NUL");
    if (rest.empty())
        return {TKeyPath::TKind::Folder, {}, {}};
    if (rest.front() == '/')
        return refused("the path would start with \"/\"");
    // Only one trailing slash is taken off: "photos//" becomes "photos/", whose last segment is
    // empty, and is refused.
    const bool folder = rest.back() == '/';
    if (folder)
        rest.remove_suffix(1);
    for (const std::string& segment : segmentsOf(rest)) {
        if (segment.empty())
            return refused("the path has an empty segment");
        if (segment == ".")
            return refused("the path has a segment \".\"");
        if (segment == "..")
            return refused("the path would leave the folder (\"..\")");
    }
    return {folder ? TKeyPath::TKind::Folder : TKeyPath::TKind::File, std::string(rest), {}};
}

std::vector<TListedKey> listedKeys(const TXmlDocument& listing) {
    std::vector<TListedKey> keys;
    for (TObjectFacts& facts : objectFactsOf(listing))
        keys.push_back({std::move(facts.key), facts.size.value_or(-1)});
    return keys;
}

// Works in two passes, because a key may need a folder where an earlier key has its file. The
// first notes the folders needed by all keys, the second places the files, so "a" is refused
// beside "a/b" whichever comes first.
TDownloadPlan planDownload(const std::vector<TListedKey>& keys, std::string_view prefix, const fs::path& root) {
    TDownloadPlan plan;
    std::vector<std::pair<const TListedKey*, std::string>> files;
    std::set<std::string> neededFolders;
    // Notes each folder above path but not path itself: "a/b/c.txt" adds "a" and "a/b".
    const auto needParentsOf = [&neededFolders](const std::string& path) {
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            neededFolders.insert(path.substr(0, slash));
    };
    for (const TListedKey& listed : keys) {
        const TKeyPath place = relativePathForKey(listed.key, prefix);
        switch (place.kind) {
        case TKeyPath::TKind::Refused:
            plan.skipped.push_back({listed.key, place.why});
            break;
        case TKeyPath::TKind::Folder:
            // A folder already noted, by an earlier placeholder or as a parent of an earlier key,
            // is not listed: "a/" after "a/b.txt" adds nothing to plan.folders.
            if (!place.path.empty() && neededFolders.insert(place.path).second)
                plan.folders.push_back(place.path);
            needParentsOf(place.path);
            break;
        case TKeyPath::TKind::File:
            needParentsOf(place.path);
            files.emplace_back(&listed, place.path);
            break;
        }
    }
    std::set<std::string> taken;
    for (const auto& [listed, path] : files) {
        if (neededFolders.count(path) != 0)
            plan.skipped.push_back({listed->key, "it would replace a folder with a file"});
        else if (!taken.insert(path).second)
            plan.skipped.push_back({listed->key, "another key of the set goes to the same file"});
        else
            plan.items.push_back({(root / fs::path(path)).string(), listed->key, listed->size, path});
    }
    return plan;
}

// Walks down from root one segment at a time; root itself is not examined, so it may be a link.
std::string unsafeTarget(const fs::path& root, std::string_view relative, bool asFolder) {
    const std::vector<std::string> segments = segmentsOf(relative);
    fs::path at = root;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        at /= segments[i];
        std::error_code error;
        const fs::file_status status = fs::symlink_status(at, error);
        // Nothing can stand in the way below a place that does not exist, so the walk ends here.
        if (!fs::exists(status))
            return {};
        if (i + 1 == segments.size() && !asFolder)
            return fs::is_directory(status) ? "it would replace a folder with a file" : std::string();
        // Tested before the folder check, since symlink_status never reports a link as a folder
        // and the reason given would be the wrong one.
        if (fs::is_symlink(status))
            return "a folder on its way is a link: " + at.string();
        if (!fs::is_directory(status))
            return "a file stands where its folder would be: " + at.string();
    }
    return {};
}

// A folder in a file's place is not counted, as unsafeTarget reports that case. A link counts even
// when its target is gone.
std::size_t existingFiles(const TDownloadPlan& plan) {
    return static_cast<std::size_t>(std::count_if(plan.items.begin(), plan.items.end(), [](const TSetItem& item) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(item.localPath, error);
        return fs::exists(status) && !fs::is_directory(status);
    }));
}
