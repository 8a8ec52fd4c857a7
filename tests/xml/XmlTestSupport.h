#pragma once

#include <filesystem>
#include <string>

class QTreeWidget;

// The tree as text: one line per item, indented two blanks per level, in the
// order a depth-first walk meets them.
std::string treeText(const QTreeWidget& tree);

// Whether any item of the tree is expanded.
bool anyExpanded(const QTreeWidget& tree);

// A file of the test's own in a fresh temporary directory, removed with it.
class TempFile {
public:
    TempFile(const std::string& name, const std::string& bytes);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string url() const { return "file://" + m_path.string(); }

private:
    std::filesystem::path m_dir;
    std::filesystem::path m_path;
};
