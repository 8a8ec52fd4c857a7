#pragma once

#include "storage/Multipart.h"
#include "storage/uS3Storage.h"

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
    // Sends the parts and the completion of the started upload; false with ErrorLines set.
    // On success completion holds the completion's answer and partMd5s the parts' binary MD5s.
    bool SendParts(const std::string& uploadId, TResponse& completion, std::vector<std::string>& partMd5s);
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
};
