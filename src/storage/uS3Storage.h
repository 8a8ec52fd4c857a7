#pragma once

#include "http/BodyCount.h"
#include "http/BodySink.h"
#include "http/SocketStatus.h"
#include "storage/MultiDelete.h"
#include "storage/Multipart.h"
#include "storage/ObjectProperties.h"
#include "storage/Retry.h"
#include "storage/SigningV4.h"
#include "storage/Stream.h"
#include "storage/TransferState.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class THTTPSend;
struct TPartPlan;

using TStringList = std::vector<std::string>;

// How requests prove who sent them.
enum class TSignatureVersion {
    V2, // "Date" and "Authorization: AWS": what every request carried from the start
    V4, // AWS Signature Version 4 for the service "s3" in one region
};

// What a page of a bucket's listing asks for beyond the bucket (see TS3Storage::ListBucket).
struct TListingQuery {
    std::string prefix = {};
    std::string delimiter = {};
    std::string marker = {};
};

// The program's one way to the storage service: each operation is one signed
// request over a fresh HTTP client; failures are results, kept in ErrorLines.
class TS3Storage {
public:
    static constexpr const char* DefaultRegion = "us-east-1";

    // endpoint: host, host:port or [ipv6]:port of the service.
    TS3Storage(const std::string& publicKey, const std::string& privateKey, const std::string& endpoint);
    virtual ~TS3Storage();
    TS3Storage(const TS3Storage&) = delete;
    TS3Storage& operator=(const TS3Storage&) = delete;

    // A client of its own for the same service: the same keys, endpoint, scheme,
    // signature, multipart and connection settings, clock and time-outs, but no
    // hook, no cancel check, no connection and no error lines, so that it can run
    // one operation beside this one on another thread.
    std::unique_ptr<TS3Storage> Twin() const;

    const TStringList& ErrorLines() const { return m_errorLines; }
    // ErrorLines joined with "\n", as the window shows them.
    std::string ErrorText() const;
    const std::string& PublicKey() const { return m_publicKey; }
    const std::string& UrlScheme() const { return m_urlScheme; }

    void SetUseSSL(bool useSSL);
    // How every later request is signed; V2 until set. The region names the
    // signing scope of V4 and plays no part in V2.
    void SetSignature(TSignatureVersion version, const std::string& region = DefaultRegion);
    TSignatureVersion Signature() const { return m_signature; }
    const std::string& Region() const { return m_region; }
    // Safe from any thread at any moment; does nothing between operations.
    void AbortRequest();

    // How far the body of the request in flight has got; safe from any thread at
    // any moment, and cheap enough to be read a few times a second.
    TTransferState TransferState() const;
    // Back to no transfer at all (Idle, nothing counted), for a display about to follow
    // the next operation; between operations only, as the state then belongs to no one.
    void ResetTransferState();

    // Installs or clears (empty function) the status hook in one step.
    void SetOnStatus(THookSocketStatus hook);
    // Installs or clears the question each request asks once its client exists:
    // true means a cancel came before there was a client to abort, and the request
    // is then aborted at once. Set whenever a cancel may arrive from another
    // thread ahead of the request it means.
    void SetCancelCheck(std::function<bool()> check);

    bool CreateBucket(const std::string& bucket);
    bool DeleteBucket(const std::string& bucket);
    bool DeleteObject(const std::string& bucket, const std::string& object);
    // Deletes up to MaxDeleteBatch keys of bucket (keys exactly as listed, not encoded) with
    // one Multi-Object Delete: POST /bucket?delete with the quiet <Delete> document, its
    // Content-MD5 and Content-Type application/xml, signed as the sub-resource
    // "/bucket?delete" under V2. Each key the answer names as an <Error> is appended to
    // failures with its code and message. A store that refuses the request as
    // NotImplemented (HTTP 501 or that S3 code), and any key XML cannot carry (xmlCanCarry),
    // get one DELETE per key instead, whose refusals are appended to failures likewise.
    // A request on its way is left to be answered when a cancel comes; the cancel check
    // stops the next one from going out. deleted, when given, receives each key that is
    // gone. True when every key was dealt with: the keys not in failures are gone. False
    // when a request got no usable answer or a cancel stopped the batch (ErrorLines say
    // why): the keys neither in deleted nor in failures may or may not be gone.
    // Throws std::invalid_argument for more than MaxDeleteBatch keys.
    bool DeleteObjects(const std::string& bucket, const std::vector<std::string>& keys,
                       std::vector<TDeleteFailure>& failures, std::vector<std::string>* deleted = nullptr);
    // A memory stream is sent whole. Any other stream (a file) is read while it is
    // sent, from its start, with its size at that moment as Content-Length; a
    // stream that ends early or grows meanwhile fails the upload before its body
    // is complete, with "the file changed while it was uploaded" as error line 1.
    // A file larger than the multipart threshold goes as a multipart upload
    // instead: started, sent in parts, up to Connections of them at once, each
    // with its Content-MD5, and completed; should anything fail or be cancelled
    // once it has started, it is aborted on the server before PutObject returns,
    // and the last error line says how that went. A part (or a file's single PUT)
    // whose connection broke after some of it went out, or that a busy store
    // refused, is sent again, at most MaxAttempts times in all. When the answer's
    // ETag is an MD5 the store vouches for, it must be the one of the bytes sent
    // (for a multipart upload: of its parts), or the upload fails.
    bool PutObject(const std::string& bucket, const std::string& object, TStream& source, bool binary);
    // A memory stream receives the body only once the whole of it has arrived.
    // Any other stream (a file) receives a successful response's body at its
    // position as it arrives, so after a failure (a body cut short) it may hold
    // the part that came; an error response's body goes to ErrorLines, its
    // first THTTPSend::RefusedBodyKept bytes. When the answer's ETag is an MD5
    // (32 hex digits, no KMS or customer key named), a body of another MD5 fails
    // the download: the memory stream gets nothing, a file has all of it.
    // An object at or above the multipart threshold comes into a file as ranges
    // on up to Connections connections once the first answer has told its size
    // and ETag (each range pinned to that ETag with If-Match, written at its
    // offset); a multipart object is then checked part by part. A range (or a
    // single GET) that broke after some of it came resumes from there.
    bool GetObject(const std::string& bucket, const std::string& object, TStream& target);
    // One HEAD of the object: on success out holds what its answer tells (size,
    // last change, content type, ETag, user metadata); on failure out is left as
    // it was and ErrorLines say why (a HEAD answer has no body to show).
    bool HeadObject(const std::string& bucket, const std::string& object, TObjectProperties& out);
    // A URL that GETs the object without keys until validSeconds from the clock's
    // now (at least 1 s; under V4 at most 7 days, which S3 enforces), and that
    // moment: query-string authentication under the signature version set (V4
    // signs the Host line as a browser sends it, with UNSIGNED-PAYLOAD). The
    // scheme is UrlScheme(), the path the one a request for these names takes; a
    // port that is the scheme's default is left out. It names the access key id,
    // never the secret. An empty url when no request for these names could go
    // out, with ErrorLines saying why, as a request's would.
    struct TShareLink {
        std::string url;
        std::time_t expires = 0;
    };
    TShareLink PresignedGetUrl(const std::string& bucket, const std::string& object, int validSeconds);
    // Lines about the last download that succeeded but could not be checked in
    // full (a multipart object whose part size can't be told); empty otherwise.
    const TStringList& TransferNotes() const { return m_transferNotes; }
    bool ListBuckets(TMemoryStream& target);
    bool ListBucket(const std::string& bucket, TMemoryStream& target);
    // The page of the listing that follows the key marker: "?marker=" with the
    // marker percent-encoded. Under V2 the query is not signed (it is no
    // sub-resource); under V4 it is. An empty marker is the first page, as above.
    bool ListBucket(const std::string& bucket, const std::string& marker, TMemoryStream& target);
    // A page of the keys under query.prefix (every key when empty) after query.marker; with a
    // delimiter, the keys that hold it after the prefix come rolled up as CommonPrefixes.
    // The query goes as delimiter=, marker=, prefix= (those not empty, in that order), all
    // percent-encoded; an empty query is exactly the first page above. Pages with a marker
    // may use the kept listing connection, as above.
    bool ListBucket(const std::string& bucket, const TListingQuery& query, TMemoryStream& target);
    // Every multipart upload the bucket holds open, page by page: GET /bucket?uploads,
    // then key-marker= and upload-id-marker= from each truncated page (V2 signs the
    // "uploads" sub-resource alone). False with ErrorLines set when a page fails, is
    // no such listing, or names markers asked for before; uploads then holds those
    // of the pages that came.
    bool ListMultipartUploads(const std::string& bucket, std::vector<TUnfinishedUpload>& uploads);
    // The bytes of the parts stored so far for one upload of object (the name as it
    // goes on the wire), page by page: GET /bucket/object?uploadId=, then
    // part-number-marker= from each truncated page. False with ErrorLines set as above.
    bool UploadedBytes(const std::string& bucket, const std::string& object, const std::string& uploadId,
                       std::int64_t& bytes);
    // Aborts one multipart upload of object (DELETE ?uploadId=), which drops the parts
    // it holds; bounded by the abort-upload deadline, beyond the reach of a cancel.
    // True when the store answered 2xx; outcome is the line that says how it went
    // either way, naming the key decoded.
    bool AbortMultipartUpload(const std::string& bucket, const std::string& object, const std::string& uploadId,
                              std::string& outcome);
    // While on, the pages after the first (ListBucket with a marker) share one client
    // and, where the server keeps it open, one HTTP/1.1 connection (one TLS handshake),
    // signed and reported as any request is; a connection the server closes is
    // replaced by a new one. Turning it off closes that connection. Off from the start.
    void KeepListingConnection(bool keep);
    // While on, the requests of a file transfer that go in one exchange (a PUT
    // below the threshold, a GET) share one client and, where the server keeps
    // it open, one HTTP/1.1 connection, one file after the other; a connection
    // the server closes is replaced by a new one. For the lanes of a set of
    // files, each with a client of its own. Off from the start.
    void KeepTransferConnection(bool keep);

    std::string EncodeName(const std::string& name) const;
    std::string AddKeyPrefix(const std::string& name) const;
    std::string RemoveKeyPrefix(const std::string& name) const;

    std::string MakeAuthorization(const std::string& verb, const std::string& contentMd5,
                                  const std::string& contentType, const std::string& date,
                                  const std::string& resource) const;

    // Files larger than thresholdBytes are sent in parts of partSizeBytes (raised
    // for one upload when it would take more than 10,000 parts).
    static constexpr std::int64_t DefaultMultipartThreshold = std::int64_t{64} << 20;
    static constexpr std::int64_t DefaultPartSize = std::int64_t{16} << 20;
    // A part below S3's least of 5 MiB is raised to it.
    void SetMultipart(std::int64_t thresholdBytes, std::int64_t partSizeBytes);
    // At most this many requests of one file transfer at once, each on a connection
    // of its own (1 to 32; 1 sends one request at a time, as the program always
    // did). Only files at or above the multipart threshold go in parallel.
    static constexpr int DefaultConnections = 8;
    void SetConnections(int connections);
    // Test seam: the least part SetMultipart takes (S3's 5 MiB unless set), so a
    // test can cut a small file into many parts.
    void SetLeastPartSize(std::int64_t bytes) { m_leastPartSize = bytes; }
    int Connections() const { return m_connections; }
    std::int64_t MultipartThreshold() const { return m_multipartThreshold; }
    std::int64_t PartSize() const { return m_partSize; }

    // The bound of the request that aborts an unfinished multipart upload, which
    // a cancel does not stop.
    static constexpr int DefaultAbortUploadDeadlineMs = 30000;
    void SetAbortUploadDeadline(int milliseconds);

    // Test seams: a fixed clock for byte-exact requests and a shorter receive time-out.
    void SetClock(std::function<std::time_t()> clock);
    void SetReceiveTimeout(int milliseconds);
    // The overall bound of every request but the transfers', which the window waits for.
    static constexpr int DefaultRequestDeadlineMs = 120000;
    void SetRequestDeadline(int milliseconds);

private:
    enum class TSuccessTest {
        Success,   // the result code is 2xx
        NoContent, // the result code is 204
    };
    enum class TCancelReach {
        Always,        // held back by the cancel check, aborted by AbortRequest
        BeforeSending, // held back by the cancel check, but once it travels it is answered
        Never,         // the clean-up after a failed multipart upload
    };
    // One request as an operation describes it.
    struct TRequest {
        std::string verb;
        std::string resource;
        TSuccessTest successTest = TSuccessTest::Success;
        // The body: a memory stream whole; any other stream streamed, from its
        // start, or the slice of sliceLength bytes at sliceOffset when that is not negative.
        TStream* source = nullptr;
        std::int64_t sliceOffset = 0;
        std::int64_t sliceLength = -1;
        bool binary = false;
        // Sent as Content-Type with a body, and signed; "" for none.
        std::string contentType = {};
        // Content-Type and "Content-Length: 0" even without a body.
        bool emptyBodyHeaders = false;
        // The body's Content-MD5 (Base64), sent and signed; "" for none.
        std::string contentMd5 = {};
        // The V4 payload hash when the caller has it already.
        std::string payloadHash = {};
        // Sent after "?" on the wire (a name without a value alone); signed by V4.
        TNameValues query = {};
        // The MD5 of the body as it goes out is wanted (TResponse::sentMd5).
        bool md5OfBody = false;
        // Receives the response body on success; may throw.
        std::function<void(const std::string& body)> deliver = {};
        // Or receives the body of a response that passes the success test as it arrives.
        TStream* target = nullptr;
        // One of the transfers, which run on the worker and can be cancelled: they
        // get no overall deadline, so a large file on a slow link can finish.
        bool transfer = false;
        // How a cancel meets the request. Any but Always gives the request the
        // abort-upload deadline instead.
        TCancelReach cancelReach = TCancelReach::Always;
        // May go over the kept listing connection.
        bool keepsConnection = false;
        // A download whose answer's ETag names the MD5 of its body: a body of
        // another MD5 fails the request and is never delivered.
        bool checkETag = false;
        // Header lines sent after the client's own (Range, If-Match); not signed.
        std::vector<std::string> extraHeaders = {};
        // Or receives the body of an answer as the sink decides (borrowed).
        IBodySink* sink = nullptr;
    };

    // What a request step gives back for an operation to read.
    struct TResponse {
        bool succeeded = false;
        int code = 0;
        std::string resultText;
        // The status line and header lines.
        std::vector<std::string> headers;
        // The body when it was neither delivered nor written to a target.
        std::string body;
        // Why no answer came, in plain words; "" when one came.
        std::string failureText;
        // Lower-case hex MD5 of the body sent, when asked for.
        std::string sentMd5;
        // What ErrorLines should read after this request; empty on success.
        TStringList errorLines;
        // What the attempt came to, for deciding whether to send it again.
        TAttempt attempt;
        // The bytes of the body that moved: sent for an upload, received otherwise.
        std::int64_t bodyBytes = 0;
    };

    // Runs the steps every operation shares, from a fresh client to its release,
    // and leaves the outcome in ErrorLines.
    TResponse Send(const TRequest& request, const std::string& bucket, const std::string& object);
    // Why a request for these names can't go out ("" when it can): the lines ErrorLines would read.
    TStringList Unsendable(const std::string& bucket, const std::string& object) const;
    // Signs the request, sends it with http and judges the answer; touches none of
    // the storage client's own state but the transfer's phase, so that the parts
    // and ranges of one transfer can run on several threads at once. counted
    // follows the body as it moves.
    TResponse Exchange(THTTPSend& http, const TRequest& request, TBodyCount& counted) const;
    // The same over a client of its own, which a cancel (AbortRequest) reaches
    // alongside any other in flight; from any thread.
    // stopped, when given, is asked once the client is registered: true aborts it at once.
    TResponse ExchangeOnNewConnection(const TRequest& request, TBodyCount& counted,
                                      const std::function<bool()>& stopped = {});
    // A client for one of several requests in flight, with its socket's events
    // reported as every client's are.
    std::unique_ptr<THTTPSend> NewParallelClient();
    // Puts client into (or takes it out of) the clients that AbortRequest reaches besides Http.
    void RegisterParallelClient(THTTPSend* client, bool registered);
    bool Perform(const TRequest& request, const std::string& bucket, const std::string& object) {
        return Send(request, bucket, object).succeeded;
    }
    // A file upload in parts (MultipartUpload.h).
    class TMultipartUpload;
    friend class TMultipartUpload;
    // A file download that, once the first answer shows a large object, fetches
    // the rest as ranges on several connections (see GetObject).
    bool GetFile(const std::string& bucket, const std::string& object, TStream& target);
    // One DELETE per key, for DeleteObjects (its contract); false once a request gets no
    // usable answer or a cancel comes between two of them.
    bool DeleteEach(const std::string& bucket, const std::vector<std::string>& keys,
                    std::vector<TDeleteFailure>& failures, std::vector<std::string>* deleted);
    // Whether a cancel has been asked for through the cancel check.
    bool CancelRequested();
    // The payload hash a V4 request carries. Documents, listings and the other
    // body-less requests send the SHA-256 of their body. A file upload (a binary
    // upload, whose body may be streamed from the file) over HTTPS sends
    // UNSIGNED-PAYLOAD: TLS already keeps the body intact on its way, and hashing
    // first would read the whole file once more before its first byte goes out.
    // Over plain HTTP the signature is all that guards the body, so the file is
    // hashed in a first pass and the stream put back at its start for sending.
    std::string PayloadHashV4(const TRequest& request) const;
    // The header lines that sign the request, in the order they go out: Date and
    // Authorization (V2), or those of V4 for a body of payloadHash.
    std::vector<std::string> SignatureLines(const TRequest& request, const std::string& url,
                                            const std::string& payloadHash) const;
    // The V4 header lines for a request to url with the given content type ("" for none).
    std::vector<std::string> SignatureV4Lines(const TRequest& request, const std::string& url,
                                              const std::string& contentType, const std::string& payloadHash) const;
    // A line that tells which region to configure, when a V4 refusal names another one; empty otherwise.
    std::string RegionHint(const THTTPSend& http) const;
    // Stores a fresh client in Http (releasing any left-over one first) and returns
    // it; the cancel check may abort it at once, and AbortRequest may reach it, as reach says.
    THTTPSend& NewHttpClient(TCancelReach reach = TCancelReach::Always);
    // The client kept for the pages of a listing, made on first use; its exchange
    // state is reset, its connection left as it is.
    THTTPSend& KeptHttpClient();
    // Readies a client for its next exchange on the connection it keeps: Clear,
    // and what the exchange before borrowed is gone by now.
    static void ForgetLastExchange(THTTPSend& client);
    // Clears Http under the lock, then destroys the client outside it.
    void ReleaseHttpClient();
    void HandleSocketStatus(void* sender, THookSocketReason reason, const std::string& value);
    // "Http Result: " + resultText, then why the answer is refused, then the lines of body.
    void SetErrorLines(const std::string& resultText, const std::string& body, const std::string& why);

    // Written by whichever thread runs an operation: the worker during a
    // transfer, the main thread otherwise. The main thread reads them only while
    // no transfer runs (ThreadDone comes after the worker's last write, and the
    // disabled command buttons keep a second operation from starting), so they
    // need no lock; AbortRequest and SetOnStatus, which may overlap a running
    // operation, touch only the guarded members below.
    TStringList m_errorLines;
    TStringList m_transferNotes;
    std::string m_urlScheme = "http://";

    std::string m_publicKey;
    // The secret key: only ever the HMAC key, never sent or shown.
    std::string m_privateKey;
    std::string m_endpoint;
    TSignatureVersion m_signature = TSignatureVersion::V2;
    std::string m_region = DefaultRegion;

    // Guards m_http: held while aborting and while clearing, never while the
    // client is destroyed or raises an event on the worker.
    mutable std::mutex m_httpMutex;
    std::unique_ptr<THTTPSend> m_http;
    // Whether AbortRequest reaches the client in m_http.
    bool m_httpAbortable = true;
    // Whether the client in m_http stays between listing pages; only the thread
    // running the operations touches it.
    bool m_keepListingConnection = false;
    bool m_keepTransferConnection = false;
    // A lane's kept connection, handed on to the one request that follows the
    // lanes (a multipart upload's completion), which then pays for no connection
    // of its own; only the thread running the operations touches it.
    std::unique_ptr<THTTPSend> m_handedOn;

    // Guards only the copies of the hook and the cancel check; both are called outside any lock.
    std::mutex m_statusMutex;
    THookSocketStatus m_onStatus;
    std::function<bool()> m_cancelCheck;

    // Written by the thread that runs the request, read by any: the phase (a
    // TTransferState::TPhase) and the bytes of the body that phase moves. Mutable,
    // since the hashing pass of a signature counts into them too.
    mutable std::atomic<int> m_transferPhase{0};
    mutable TBodyCount m_transferCount;
    // While the parts of a multipart upload go out: the bytes of the parts before
    // the one in flight and the file's size, so that the state tells of the
    // whole upload; the size is -1 otherwise.
    std::atomic<std::int64_t> m_partsDone{0};
    std::atomic<std::int64_t> m_partsTotal{-1};

    // The clients of the parts or ranges in flight at once, which AbortRequest
    // aborts with m_http; guarded by m_httpMutex.
    std::vector<THTTPSend*> m_parallelClients;
    // The parts or ranges of one transfer on several threads (ParallelRun.h).
    class TParallelRun;
    friend class TParallelRun;
    int m_connections = DefaultConnections;
    std::int64_t m_leastPartSize = std::int64_t{5} << 20;
    // The bodies of the parts in flight, summed by TransferState while
    // m_partsTotal is set.
    static constexpr int MaxConnections = 32;
    std::array<TBodyCount, MaxConnections> m_slotCounts;
    // Byte counts of events not handed on while another connection's event was
    // (HR_ReadCount, HR_WriteCount): they join the next one handed on.
    std::mutex m_countGate;
    std::atomic<std::int64_t> m_pendingRead{0};
    std::atomic<std::int64_t> m_pendingWritten{0};
    // Hands on the byte counts held back, once the parallel requests are over.
    void FlushPendingCounts();

    std::function<std::time_t()> m_clock;
    int m_receiveTimeoutMs;
    int m_requestDeadlineMs = DefaultRequestDeadlineMs;
    int m_abortUploadDeadlineMs = DefaultAbortUploadDeadlineMs;
    std::int64_t m_multipartThreshold = DefaultMultipartThreshold;
    std::int64_t m_partSize = DefaultPartSize;
};
