#pragma once

#include "storage/Stream.h"

#include <memory>
#include <string>

// The local side of a file download. The bytes go into a new temporary file beside
// the chosen one, so the chosen file is only replaced, in one step, once the download
// has succeeded; otherwise it stays as it was and the temporary file is removed.
class TTempDownload {
public:
    // Creates a new, empty file ".<name>.part-XXXXXX" in the folder of targetPath,
    // held with an exclusive lock. Throws std::system_error when it can't be created,
    // its text naming the folder and the reason ("Cannot save into the folder ...").
    explicit TTempDownload(std::string targetPath);
    // Removes the temporary file unless commit() has put it in place.
    ~TTempDownload();
    TTempDownload(const TTempDownload&) = delete;
    TTempDownload& operator=(const TTempDownload&) = delete;

    TFileStream& stream() { return *m_stream; }
    const std::string& tempPath() const { return m_tempPath; }

    // Flushes the bytes to the disk and renames the temporary file over the target.
    // Throws std::system_error on failure; the temporary file is then removed later.
    void commit();

private:
    std::string m_targetPath;
    std::string m_tempPath;
    std::unique_ptr<TFileStream> m_stream;
    bool m_committed = false;
};
