#pragma once

#include "storage/Stream.h"

#include <memory>
#include <string>

// The local side of a file download. The bytes go into a new temporary file in the
// folder of the chosen one, so the chosen file is only replaced, in one step, once the
// download has succeeded; otherwise it stays as it was and the temporary file goes.
//
// Where the file system can, the temporary file has no name until the end (O_TMPFILE):
// a download that is killed or loses its power leaves nothing behind. Elsewhere it is
// a hidden ".<name>.part-XXXXXX" beside the chosen file, and the next download of the
// same file removes the ones that no running download holds.
class TTempDownload {
public:
    // Throws std::system_error when the file can't be created, its text naming the
    // folder and the reason ("Cannot save into the folder ..."). allowUnnamed false
    // always takes the named file, as a file system without O_TMPFILE does.
    explicit TTempDownload(std::string targetPath, bool allowUnnamed = true);
    // Removes the temporary file unless commit() has put it in place, as discard() does.
    ~TTempDownload();
    TTempDownload(const TTempDownload&) = delete;
    TTempDownload& operator=(const TTempDownload&) = delete;

    TFileStream& stream() { return *m_stream; }
    // Whether the bytes go into a file without a name.
    bool unnamed() const { return m_unnamed; }
    // The temporary file's name; empty while it has none.
    const std::string& tempPath() const { return m_tempPath; }

    // Flushes the bytes to the disk and renames the temporary file over the target
    // (naming it first if it has no name yet). Throws std::system_error on failure;
    // the temporary file is then removed later.
    void commit();
    // Gives the download up unless commit() has put it in place: the bytes still
    // queued for the file are dropped, not written, then the file is closed and
    // removed, so that this waits for no disk. stream() is gone afterwards.
    // No other thread may be using the stream.
    void discard();

private:
    std::string m_targetPath;
    std::string m_tempPrefix; // folder + "/." + name + ".part-"
    std::string m_tempPath;
    std::unique_ptr<TFileStream> m_stream;
    bool m_unnamed = false;
    bool m_committed = false;
};
