#pragma once

#include "support/RawRequest.h"
#include "support/ScriptedServer.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
// (their ETag the MD5 of the bytes, or the multipart ETag), and a GET serves
// an object whole or, with "Range: bytes=a-b", as a 206 with its Content-Range,
// refusing with 412 when an If-Match names another ETag. Every connection runs
// on a thread of its own, so parts and ranges may arrive at once. A test's
// fault handler sees every request first and may answer it itself; planned
// troubles do the same for chosen parts and ranges.

class MultipartServer {
public:
    // Returns true when it has answered (or dropped) the request itself. The
    // request's body is read unless the request is a part and readPartBodies is
    // off (then only its head has been read).
    using Fault = std::function<bool(const RawRequest& request, ScriptedServer::Connection& connection)>;

    explicit MultipartServer(Fault fault = {}, ScriptedServer::Options options = {});

    // What a part or a GET may meet instead of its plain answer.
    enum class Trouble {
        CutMidBody,   // a part: half its body read, then the connection closed with the rest unread
                      // (a reset); a GET: its head and half its body sent, then closed
        SlowDown,     // 503 with the S3 code SlowDown
        Status500,    // 500 InternalError
        Status408,    // 408 RequestTimeout
        Status403,    // 403 AccessDenied
        Status404,    // 404 NoSuchKey
        IgnoreRange,  // a GET answered 200 with the whole object, its Range ignored
        FlipByte,     // a GET answered with the middle byte of its body changed
        ChangeObject, // the object is replaced (its first byte changed, a new ETag) before the GET is answered
        Hold,         // a part: nothing read or sent; a GET: its head and half its body sent; then
                      // held until the client goes
    };
    static constexpr int Always = -1;
    // The first `times` attempts of part `part` (0: of every part) meet trouble.
    void troublePart(int part, Trouble trouble, int times = 1);
    // The first `times` GETs whose first byte is firstByte (0 also for a GET
    // without Range; -1: every GET) meet trouble; CutMidBody and Hold send
    // cutAfter bytes of the body (-1: half of it).
    void troubleGet(std::int64_t firstByte, Trouble trouble, int times = 1, std::int64_t cutAfter = -1);

    // Each part and each GET with a Range waits, once its head is read, until
    // that many of its kind are in flight at once (the gate then stays open),
    // or until a bound of some seconds passes: a client that sends one at a time
    // is seen to, as the most in flight stays below.
    void setGate(std::size_t inFlight);
    // Plain answers leave the connection open for the client's next request
    // (troubles and a fault's own answers still close it); by default each
    // connection carries one request.
    void setKeepConnections(bool keep);
    // The most part PUTs, and GETs with a Range, that were in flight at once; a
    // request counts from its head until its answer starts.
    std::size_t mostPartsAtOnce() const;
    std::size_t mostRangesAtOnce() const;
    // Waits until that many parts and ranged GETs are in flight or held; false after the timeout.
    bool waitForInFlight(std::size_t count, std::chrono::milliseconds timeout) const;
    // How many requests for part `part` came.
    int partAttempts(int part) const;

    // A GET as it came: its Range and If-Match header ("" when absent).
    struct Get {
        std::string range;
        std::string ifMatch;
    };
    std::vector<Get> gets() const;

    // Stores an object as if it had been uploaded, with that ETag (quoted; "" for its MD5).
    void storeObject(const std::string& path, const std::string& bytes, const std::string& etag = {});

    std::string endpoint() const;
    ScriptedServer& server() { return *m_server; }

    // Each part's body is read before the fault handler sees the part; off, only its head.
    void setReadPartBodies(bool read);

    // The completion's answer names an empty ETag, as Ceph RGW 16's does.
    void setEmptyCompletionETag(bool empty);

    // "HEAD ?partNumber=1" of an object answers as AWS does: 206 with part 1's
    // length (partBytes, or the whole object when smaller) and x-amz-mp-parts-count;
    // 0, the default: the whole object with 200, as a store that ignores partNumber.
    void setPartSizeTold(std::int64_t partBytes);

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
    bool keepsConnections() const;
    struct Upload {
        std::string path;
        std::map<int, std::string> parts; // part number -> bytes
        bool open = true;
        bool aborted = false;
    };

    struct Planned {
        Trouble trouble;
        int left; // Always or the attempts still to meet it
        std::int64_t cutAfter = -1;
    };
    enum class Kind { Part, Range, Other };

    void handle(ScriptedServer::Connection& connection);
    std::string respond(const RawRequest& request);
    std::string respondGet(const RawRequest& request, bool ignoreRange);
    // The trouble planned for this request, if any (and one use of it taken).
    bool takeTrouble(std::map<std::int64_t, Planned>& plans, std::int64_t key, Planned& taken);
    void passGate(Kind kind, std::unique_lock<std::mutex>& lock);

    Fault m_fault;
    mutable std::mutex m_mutex;
    bool m_readPartBodies = true;
    bool m_emptyCompletionETag = false;
    bool m_keepConnections = false;
    std::int64_t m_partSizeTold = 0;
    int m_nextUpload = 0;
    std::map<std::string, Upload> m_uploads;                              // by upload ID
    std::map<std::string, std::pair<std::string, std::string>> m_objects; // path -> bytes, ETag
    std::vector<std::string> m_requestLines;
    std::map<std::int64_t, Planned> m_partTroubles; // by part number, 0 for every part
    std::map<std::int64_t, Planned> m_getTroubles;  // by first byte, -1 for every GET
    std::map<int, int> m_partAttempts;
    std::vector<Get> m_gets;
    std::size_t m_gate = 0;
    bool m_gateOpen = false;
    std::size_t m_inFlight[2] = {0, 0}; // parts, ranges
    std::size_t m_most[2] = {0, 0};
    mutable std::condition_variable m_changed;
    std::unique_ptr<ScriptedServer> m_server; // last: its threads stop before the state goes
};
