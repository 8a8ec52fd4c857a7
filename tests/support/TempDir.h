#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// A fresh directory of one test under the system's temporary folder, removed
// with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Writes bytes into the file name inside the directory and returns its path;
    // throws when it cannot.
    std::filesystem::path write(const std::string& name, const std::string& bytes) const;

private:
    std::filesystem::path m_path;
};

// The whole content of a file, or "(missing)".
std::string contentOf(const std::filesystem::path& path);
// Every file below root, by its path below root ("/" between segments), with its bytes.
std::map<std::string, std::string> treeOf(const std::filesystem::path& root);
// The names in a folder, sorted, hidden ones included (a left-over temporary file shows).
std::vector<std::string> folderEntries(const std::filesystem::path& folder);
