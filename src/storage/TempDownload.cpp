#include "storage/TempDownload.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr std::size_t SuffixLength = 6;

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char Alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string randomSuffix() {
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof Alphabet - 2);
    std::string suffix(SuffixLength, 'x');
    for (char& c : suffix)
        c = Alphabet[pick(device)];
    return suffix;
}

// Makes a finished rename survive a crash of the machine; failing here is not fatal.
void syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

bool isTempName(std::string_view entry, std::string_view stem) {
    if (entry.size() != stem.size() + SuffixLength || !entry.starts_with(stem))
        return false;
    return entry.substr(stem.size()).find_first_not_of(Alphabet) == std::string_view::npos;
}

// Removes the temporary files of earlier downloads of the same target that were killed
// before they could clean up. A running download holds its file's lock, so a file
// whose lock can be taken has no owner left. Anything unexpected is left alone: this
// only tidies up.
void removeAbandoned(const std::string& folder, const std::string& stem) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (!isTempName(entry->d_name, stem))
            continue;
        const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held {};
        struct stat named {};
        // The name must still be the file that was locked: a download that has just
        // renamed its file away could otherwise lose a new one of the same name.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            ::unlinkat(dirFd, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(dir);
}

} // namespace

TTempDownload::TTempDownload(std::string targetPath, bool allowUnnamed) : m_targetPath(std::move(targetPath)) {
    const std::string folder = folderOf(m_targetPath);
    // Appended, not "." + name: GCC 12's Release build sees a false -Wrestrict there.
    std::string stem(".");
    stem += nameOf(m_targetPath);
    stem += ".part-";
    m_tempPrefix = (folder == "/" ? folder : folder + "/") + stem;
    removeAbandoned(folder, stem);
    if (allowUnnamed) {
        m_stream = TFileStream::CreateUnnamed(folder, m_targetPath);
        if (m_stream) {
            m_unnamed = true;
            return;
        }
    }
    // A name taken by another download (or anything else) just means another try.
    for (int attempt = 0;; ++attempt) {
        std::string candidate = m_tempPrefix + randomSuffix();
        try {
            m_stream = std::make_unique<TFileStream>(candidate, TFileStream::Mode::CreateNew);
            m_tempPath = std::move(candidate);
            return;
        } catch (const std::system_error& error) {
            if (error.code() == std::errc::file_exists && attempt < 100)
                continue;
            // The user chose a folder, not our temporary name: a missing or read-only
            // folder is reported as such.
            throw std::system_error(error.code(), "Cannot save into the folder \"" + folder + "\"");
        }
    }
}

TTempDownload::~TTempDownload() {
    discard();
}

void TTempDownload::discard() {
    if (m_committed)
        return;
    if (m_stream) {
        m_stream->Discard();
        m_stream.reset();
    }
    if (!m_tempPath.empty()) {
        std::remove(m_tempPath.c_str());
        m_tempPath.clear();
    }
}

void TTempDownload::commit() {
    if (!m_stream)
        throw std::system_error(ECANCELED, std::generic_category(), "Cannot replace " + m_targetPath);
    m_stream->Sync();
    // A link can't replace a file, a rename can: the file gets a temporary name first.
    for (int attempt = 0; m_tempPath.empty(); ++attempt) {
        std::string candidate = m_tempPrefix + randomSuffix();
        try {
            m_stream->LinkAs(candidate);
            m_tempPath = std::move(candidate);
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::file_exists || attempt >= 100)
                throw std::system_error(error.code(), "Cannot replace " + m_targetPath);
        }
    }
    // Renamed while the lock is still held, so that no other download takes the file
    // for an abandoned one in between.
    if (std::rename(m_tempPath.c_str(), m_targetPath.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot replace " + m_targetPath);
    m_committed = true;
    m_stream.reset();
    syncFolder(folderOf(m_targetPath));
}
