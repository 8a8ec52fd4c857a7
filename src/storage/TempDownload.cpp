#include "storage/TempDownload.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <system_error>
#include <unistd.h>

namespace {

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

std::string randomSuffix() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string suffix(6, 'x');
    for (char& c : suffix)
        c = alphabet[pick(device)];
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

} // namespace

TTempDownload::TTempDownload(std::string targetPath) : m_targetPath(std::move(targetPath)) {
    const std::string folder = folderOf(m_targetPath);
    const std::string prefix = (folder == "/" ? folder : folder + "/") + "." + nameOf(m_targetPath) + ".part-";
    // A name taken by another download (or anything else) just means another try.
    for (int attempt = 0;; ++attempt) {
        std::string candidate = prefix + randomSuffix();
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
    m_stream.reset();
    if (!m_committed && !m_tempPath.empty())
        std::remove(m_tempPath.c_str());
}

void TTempDownload::commit() {
    m_stream->Sync();
    m_stream.reset();
    if (std::rename(m_tempPath.c_str(), m_targetPath.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot replace " + m_targetPath);
    m_committed = true;
    syncFolder(folderOf(m_targetPath));
}
