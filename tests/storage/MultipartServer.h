#pragma once

#include "support/RawRequest.h"
#include "support/ScriptedServer.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A loopback S3 that keeps multipart uploads the way S3 does, one request per
// connection: "POST ?uploads" opens an upload, each part must carry the
// Content-MD5 of its body and is answered with its MD5 as ETag, "POST
// ?uploadId=" completes the upload from the parts its body names, "DELETE
// ?uploadId=" aborts it, "HEAD" and a plain PUT work on the stored objects
// (their ETag the MD5 of the bytes, or the multipart ETag). A test's fault
// handler sees every request first and may answer it itself.
class MultipartServer {
public:
    // Returns true when it has answered (or dropped) the request itself. The
    // request's body is read unless the request is a part and readPartBodies is
    // off (then only its head has been read).
    using Fault = std::function<bool(const RawRequest& request, ScriptedServer::Connection& connection)>;

    explicit MultipartServer(Fault fault = {}, ScriptedServer::Options options = {});

    std::string endpoint() const;
    ScriptedServer& server() { return *m_server; }

    // Each part's body is read before the fault handler sees the part; off, only its head.
    void setReadPartBodies(bool read);

    // The completion's answer names an empty ETag, as Ceph RGW 16's does.
    void setEmptyCompletionETag(bool empty);

    // Uploads opened and neither completed nor aborted.
    std::vector<std::string> openUploads() const;
    std::size_t startedUploads() const;
    std::size_t abortedUploads() const;
    // "VERB target" of each request, in arrival order.
    std::vector<std::string> requestLines() const;
    // The stored object's bytes and ETag (as the store would answer it, quoted); "" when none.
    std::string objectBytes(const std::string& path) const;
    std::string objectETag(const std::string& path) const;

    // Lower-case hex MD5, and the same as raw bytes, through OpenSSL's EVP_Q_digest.
    static std::string md5Hex(const std::string& bytes);
    static std::string md5Raw(const std::string& bytes);
    // An answer with a body and extra header lines (each ending CR LF).
    static std::string answer(int code, const std::string& reason, const std::string& body,
                              const std::string& headers = {});

private:
    struct Upload {
        std::string path;
        std::map<int, std::string> parts; // part number -> bytes
        bool open = true;
        bool aborted = false;
    };

    void handle(ScriptedServer::Connection& connection);
    std::string respond(const RawRequest& request);

    Fault m_fault;
    mutable std::mutex m_mutex;
    bool m_readPartBodies = true;
    bool m_emptyCompletionETag = false;
    int m_nextUpload = 0;
    std::map<std::string, Upload> m_uploads;                              // by upload ID
    std::map<std::string, std::pair<std::string, std::string>> m_objects; // path -> bytes, ETag
    std::vector<std::string> m_requestLines;
    std::unique_ptr<ScriptedServer> m_server; // last: its threads stop before the state goes
};
