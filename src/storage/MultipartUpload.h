#pragma once

#include "storage/Multipart.h"
#include "storage/uS3Storage.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// One multipart upload of a file, from its start to its completion: initiate,
// the parts (up to Connections at once, each sent again where that may help),
// complete, and the check of the stored object's ETag against the parts sent.
// Should anything fail or be cancelled once the upload has started, it is
// aborted on the server before Run returns, and the last error line says how
// that went.
class TS3Storage::TMultipartUpload {
public:
    TMultipartUpload(TS3Storage& storage, const std::string& bucket, const std::string& object, TStream& source,
                     bool binary);

    // The whole upload; false with the storage client's ErrorLines set.
    bool Run();

private:
    // Starts the lanes that send the parts: each opens its connection at once
    // (with more than one), then waits until the upload has started.
    void StartLanes(TParallelRun& run);
    // Lets the waiting lanes go on: to the parts of the started upload, or home.
    void ReleaseLanes(bool started);
    // Waits for the lanes to send the parts, then sends the completion; false
    // with ErrorLines set. On success completion holds the completion's answer.
    bool SendParts(TParallelRun& run, const std::string& uploadId, TResponse& completion);
    // Asks the server to drop the started upload; returns the line that says how that went.
    std::string Abort(const std::string& uploadId);

    TS3Storage& m_storage;
    std::string m_bucket;
    std::string m_object;
    std::string m_resource;
    TStream& m_source;
    bool m_binary;
    std::int64_t m_size;
    TPartPlan m_plan;

    // What the lanes share. The upload ID and the parts' lists are set before
    // the lanes are released and read by them only after.
    std::mutex m_gateMutex;
    std::condition_variable m_gateOpened;
    enum class TGate { Waiting, Started, NotStarted } m_gate = TGate::Waiting;
    std::string m_uploadId;
    std::vector<std::string> m_partETags;
    std::vector<std::string> m_partMd5s; // binary
    std::atomic<std::int64_t> m_nextPart{0};
};
