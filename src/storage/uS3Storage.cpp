#include "storage/uS3Storage.h"

#include "base/ByteText.h"
#include "http/HTTPSend.h"
#include "http/HttpRequest.h"
#include "http/HttpUrl.h"
#include "storage/BackgroundHash.h"
#include "storage/ETag.h"
#include "storage/Endpoint.h"
#include "storage/Hash.h"
#include "storage/MultiDelete.h"
#include "storage/Multipart.h"
#include "storage/MultipartUpload.h"
#include "storage/ParallelRun.h"
#include "storage/Presign.h"
#include "storage/S3Names.h"
#include "storage/Signing.h"
#include "storage/StorageText.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// The status code decides, never the reason phrase: a server may word its
// phrase as it likes ("500 OK") or leave it out ("200 ").
bool isSuccessCode(int resultCode) {
    return resultCode >= 200 && resultCode <= 299;
}

// The body as 8-bit text up to its first zero byte, split into its lines.
void appendBodyLines(TStringList& lines, const std::string& body) {
    for (std::string& line : splitLines(std::string_view(body).substr(0, body.find('\0'))))
        lines.push_back(std::move(line));
}

// "Http Result: " + resultText, then the lines of body.
TStringList errorLinesOf(const std::string& resultText, const std::string& body) {
    TStringList lines;
    lines.push_back(ErrorResultPrefix + resultText);
    appendBodyLines(lines, body);
    return lines;
}

// The SHA-256 of the whole stream, read from its start in chunks; the stream is
// put back at its start. Counts the bytes read into counted; stops early (with an
// empty result) once stop says so. Throws what the stream throws.
std::string sha256OfStream(TStream& stream, TBodyCount& counted, const std::function<bool()>& stop) {
    THash hash(THashAlgorithm::Sha256);
    stream.Seek(0);
    counted.restart(stream.Size());
    std::array<char, 64 * 1024> chunk{};
    for (;;) {
        if (stop()) {
            stream.Seek(0);
            return {};
        }
        const std::size_t got = stream.Read(chunk.data(), chunk.size());
        if (got == 0)
            break;
        hash.addData(chunk.data(), got);
        counted.add(static_cast<std::int64_t>(got));
    }
    stream.Seek(0);
    return lowerHex(hash.result());
}

// The text of the first <element> in an XML body, or "".
std::string elementText(const std::string& body, const std::string& element) {
    const std::string open = "<" + element + ">";
    const std::size_t start = body.find(open);
    if (start == std::string::npos)
        return {};
    const std::size_t end = body.find("</" + element + ">", start + open.size());
    if (end == std::string::npos)
        return {};
    return std::string(
        trimmed(std::string_view(body).substr(start + open.size(), end - start - open.size()), isAsciiSpace));
}

// A stream held in memory travels whole, as documents and listings always have;
// any other stream (a file) is streamed, so that a transfer's memory does not
// grow with its size.
bool heldInMemory(const TStream& stream) {
    return dynamic_cast<const TMemoryStream*>(&stream) != nullptr;
}

// The MD5 of a request body taken from the bytes as they are handed to the
// socket, so it vouches for what was sent, not for what the file holds later;
// hashed beside the socket.
class TSentMd5 {
public:
    void add(const char* data, std::size_t size) { m_hash.addData(data, size); }
    std::string hex() { return lowerHex(m_hash.result()); }

private:
    TBackgroundHash m_hash{THashAlgorithm::Md5};
};

// An upload read from its stream while it is sent: the whole stream from its
// start, or one slice of it.
class TStreamBodySource final : public IBodySource {
public:
    TStreamBodySource(TStream& stream, std::int64_t sliceOffset, std::int64_t sliceLength, TSentMd5* md5)
        : m_stream(stream), m_offset(sliceOffset), m_length(sliceLength), m_md5(md5) {}
    std::int64_t size() override {
        if (m_length >= 0)
            return m_length;
        m_stream.Seek(0);
        return m_stream.Size();
    }
    std::size_t read(char* buffer, std::size_t count) override {
        std::size_t got = 0;
        if (m_length < 0) {
            got = m_stream.Read(buffer, count);
        } else {
            const std::int64_t left = m_length - m_done;
            got = left > 0 ? m_stream.ReadAt(m_offset + m_done, buffer,
                                             static_cast<std::size_t>(
                                                 std::min<std::int64_t>(left, static_cast<std::int64_t>(count))))
                           : 0;
            m_done += static_cast<std::int64_t>(got);
        }
        if (m_md5 != nullptr)
            m_md5->add(buffer, got);
        return got;
    }

private:
    TStream& m_stream;
    std::int64_t m_offset;
    std::int64_t m_length;
    std::int64_t m_done = 0;
    TSentMd5* m_md5;
};

// The MD5 the answer's ETag says its body has, when it says one: "" for a
// multipart ETag, none at all, or an encryption under which the ETag is no MD5.
std::string promisedMd5(const std::vector<std::string>& headerLines) {
    if (etagHidesMd5(headerLines))
        return {};
    return md5OfETag(headerValue(headerLines, "ETag"));
}

// A download written into its stream, at the stream's position, as it arrives;
// only the body of a response that passes the success test goes there, and its
// bytes are counted as they are written. When its ETag promises an MD5, the bytes
// are hashed beside the socket as they are written.
class TStreamBodySink final : public IBodySink {
public:
    TStreamBodySink(TStream& stream, std::function<bool(int, const std::string&)> succeeds, bool checkETag,
                    std::atomic<int>& phase, TBodyCount& counted)
        : m_stream(stream), m_succeeds(std::move(succeeds)), m_checkETag(checkETag), m_phase(phase),
          m_counted(counted) {}
    bool accepts(int code, const std::string& reason, const std::vector<std::string>& headers) override {
        if (!m_succeeds(code, reason))
            return false;
        if (m_checkETag && !promisedMd5(headers).empty())
            m_md5.emplace(THashAlgorithm::Md5);
        m_counted.restart(-1);
        m_phase.store(static_cast<int>(TTransferState::TPhase::Receiving), std::memory_order_relaxed);
        return true;
    }
    void expects(std::int64_t length) override {
        m_counted.total.store(length, std::memory_order_relaxed);
        m_stream.Reserve(length);
    }
    void write(const char* data, std::size_t size) override {
        // Hashed first: the hash then has these bytes while the write waits for the disk.
        if (m_md5)
            m_md5->addData(data, size);
        m_stream.Write(data, size);
        m_counted.add(static_cast<std::int64_t>(size));
    }
    // The MD5 of the bytes written, lower-case hex; "" when they were not hashed.
    std::string md5() { return m_md5 ? lowerHex(m_md5->result()) : std::string(); }

private:
    TStream& m_stream;
    std::function<bool(int, const std::string&)> m_succeeds;
    bool m_checkETag;
    std::optional<TBackgroundHash> m_md5;
    std::atomic<int>& m_phase;
    TBodyCount& m_counted;
};

// The error line of an upload that was cancelled before an answer came. Once the
// socket has taken the whole body, it may well have reached the server, which
// may then keep it as if nothing had happened.
std::string cancelledUploadLine(std::int64_t sent, std::int64_t size) {
    std::string line = "Cancelled after " + std::to_string(sent) + " of " + std::to_string(size) + " bytes";
    if (size > 0 && sent >= size)
        line += ": the whole upload had already gone out to the network, so the server may have stored it";
    return line;
}

} // namespace

TS3Storage::TS3Storage(const std::string& publicKey, const std::string& privateKey, const std::string& endpoint)
    : m_publicKey(publicKey), m_privateKey(privateKey), m_endpoint(endpoint),
      m_clock([] { return std::time(nullptr); }), m_receiveTimeoutMs(THTTPSend::DefaultReceiveTimeoutMs) {}

TS3Storage::~TS3Storage() = default;

std::unique_ptr<TS3Storage> TS3Storage::Twin() const {
    auto twin = std::make_unique<TS3Storage>(m_publicKey, m_privateKey, m_endpoint);
    twin->m_urlScheme = m_urlScheme;
    twin->m_signature = m_signature;
    twin->m_region = m_region;
    twin->m_connections = m_connections;
    twin->m_leastPartSize = m_leastPartSize;
    twin->m_multipartThreshold = m_multipartThreshold;
    twin->m_partSize = m_partSize;
    twin->m_clock = m_clock;
    twin->m_receiveTimeoutMs = m_receiveTimeoutMs;
    twin->m_requestDeadlineMs = m_requestDeadlineMs;
    twin->m_abortUploadDeadlineMs = m_abortUploadDeadlineMs;
    return twin;
}

std::string TS3Storage::ErrorText() const {
    std::string text;
    for (std::size_t i = 0; i < m_errorLines.size(); ++i) {
        if (i > 0)
            text.push_back('\n');
        text += m_errorLines[i];
    }
    return text;
}

void TS3Storage::SetUseSSL(bool useSSL) {
    m_urlScheme = useSSL ? "https://" : "http://";
}

void TS3Storage::SetSignature(TSignatureVersion version, const std::string& region) {
    m_signature = version;
    m_region = region.empty() ? std::string(DefaultRegion) : region;
}

void TS3Storage::AbortRequest() {
    // Holding the lock keeps the worker from destroying the client under us;
    // the worker never waits for anything of ours while it holds the lock.
    std::lock_guard lock(m_httpMutex);
    if (m_http && m_httpAbortable)
        m_http->Sock().Abort();
    // Every part or range in flight at once, so that none of them runs on.
    for (THTTPSend* client : m_parallelClients)
        client->Sock().Abort();
}

TTransferState TS3Storage::TransferState() const {
    TTransferState state;
    state.phase = static_cast<TTransferState::TPhase>(m_transferPhase.load(std::memory_order_relaxed));
    state.done = m_transferCount.done.load(std::memory_order_relaxed);
    state.total = m_transferCount.total.load(std::memory_order_relaxed);
    // The parts of one multipart upload are told of as one body.
    const std::int64_t whole = m_partsTotal.load(std::memory_order_relaxed);
    if (whole >= 0 && state.phase != TTransferState::TPhase::Idle) {
        state.done += m_partsDone.load(std::memory_order_relaxed);
        for (const TBodyCount& slot : m_slotCounts)
            state.done += slot.done.load(std::memory_order_relaxed);
        state.total = whole;
    }
    return state;
}

void TS3Storage::ResetTransferState() {
    m_transferPhase.store(static_cast<int>(TTransferState::TPhase::Idle), std::memory_order_relaxed);
    m_transferCount.restart(-1);
}

void TS3Storage::SetOnStatus(THookSocketStatus hook) {
    std::lock_guard lock(m_statusMutex);
    m_onStatus = std::move(hook);
}

void TS3Storage::SetClock(std::function<std::time_t()> clock) {
    m_clock = clock ? std::move(clock) : [] { return std::time(nullptr); };
}

void TS3Storage::SetReceiveTimeout(int milliseconds) {
    m_receiveTimeoutMs = milliseconds;
}

void TS3Storage::SetRequestDeadline(int milliseconds) {
    m_requestDeadlineMs = milliseconds;
}

void TS3Storage::SetAbortUploadDeadline(int milliseconds) {
    m_abortUploadDeadlineMs = milliseconds;
}

void TS3Storage::SetMultipart(std::int64_t thresholdBytes, std::int64_t partSizeBytes) {
    // S3 refuses to complete an upload whose parts but the last are smaller.
    m_multipartThreshold = thresholdBytes;
    m_partSize = std::max(partSizeBytes, m_leastPartSize);
}

void TS3Storage::SetConnections(int connections) {
    m_connections = std::clamp(connections, 1, MaxConnections);
}

// Each request is built in one initialisation: assigning a literal to the fresh
// request's resource is what GCC 12 misreads as an overlapping copy (-Wrestrict).
bool TS3Storage::CreateBucket(const std::string& bucket) {
    return Perform({.verb = "PUT", .resource = "/" + bucket}, bucket, {});
}

bool TS3Storage::DeleteBucket(const std::string& bucket) {
    return DeleteObject(bucket, {});
}

bool TS3Storage::DeleteObject(const std::string& bucket, const std::string& object) {
    return Perform({.verb = "DELETE",
                    .resource = object.empty() ? "/" + bucket : "/" + bucket + "/" + object,
                    .successTest = TSuccessTest::NoContent},
                   bucket, object);
}

bool TS3Storage::DeleteObjects(const std::string& bucket, const std::vector<std::string>& keys,
                               std::vector<TDeleteFailure>& failures, std::vector<std::string>* deleted) {
    if (keys.size() > MaxDeleteBatch)
        throw std::invalid_argument("a Multi-Object Delete of more than 1000 keys");
    m_errorLines.clear();
    std::vector<std::string> carried;
    std::vector<std::string> alone;
    for (const std::string& key : keys)
        (xmlCanCarry(key) ? carried : alone).push_back(key);
    if (!carried.empty()) {
        if (CancelRequested()) {
            m_errorLines = {ErrorResultPrefix, "Cancelled"};
            return false;
        }
        const std::string document = deleteRequestBody(carried);
        TMemoryStream body;
        body.Write(document);
        // Once on its way the request is left to be answered: cut off, it would leave
        // unknown which of its keys are gone.
        const TResponse response = Send({.verb = "POST",
                                         .resource = "/" + bucket,
                                         .source = &body,
                                         .contentType = "application/xml",
                                         .contentMd5 = base64Encode(THash::hash(document, THashAlgorithm::Md5)),
                                         .query = {{"delete", ""}},
                                         .cancelReach = TCancelReach::BeforeSending},
                                        bucket, {});
        const bool answered = response.attempt.httpCode != 0 && response.attempt.bodyComplete;
        if (!response.succeeded && answered && (response.code == 501 || response.attempt.s3Code == "NotImplemented")) {
            alone.insert(alone.begin(), carried.begin(), carried.end());
        } else if (!response.succeeded) {
            return false;
        } else {
            TDeleteAnswer answer = parseDeleteResult(response.body);
            if (answer.kind != TDeleteAnswer::TKind::Result) {
                SetErrorLines(response.resultText, response.body,
                              answer.kind == TDeleteAnswer::TKind::Error
                                  ? std::string("The server failed the Multi-Object Delete after it answered OK:")
                                  : "The answer to the Multi-Object Delete is not understood: " + answer.problem);
                return false;
            }
            std::unordered_set<std::string> failed;
            for (TDeleteFailure& failure : answer.failures) {
                failed.insert(failure.key);
                failures.push_back(std::move(failure));
            }
            if (deleted != nullptr)
                for (const std::string& key : carried)
                    if (failed.count(key) == 0)
                        deleted->push_back(key);
        }
    }
    return DeleteEach(bucket, alone, failures, deleted);
}

bool TS3Storage::DeleteEach(const std::string& bucket, const std::vector<std::string>& keys,
                            std::vector<TDeleteFailure>& failures, std::vector<std::string>* deleted) {
    for (const std::string& key : keys) {
        if (CancelRequested()) {
            m_errorLines = {ErrorResultPrefix, "Cancelled"};
            return false;
        }
        const std::string object = uriEncode(key, true);
        const TResponse response = Send({.verb = "DELETE",
                                         .resource = "/" + bucket + "/" + object,
                                         .successTest = TSuccessTest::NoContent,
                                         .cancelReach = TCancelReach::BeforeSending},
                                        bucket, object);
        if (response.succeeded) {
            if (deleted != nullptr)
                deleted->push_back(key);
            continue;
        }
        if (response.attempt.httpCode == 0 || !response.attempt.bodyComplete)
            return false;
        // A refusal of one key is that key's failure; the others may still go.
        const std::string code = response.attempt.s3Code;
        const std::string message = elementText(response.body, "Message");
        failures.push_back({key, code.empty() ? std::to_string(response.code) : code,
                            message.empty() ? response.resultText : message});
    }
    m_errorLines.clear();
    return true;
}

bool TS3Storage::PutObject(const std::string& bucket, const std::string& object, TStream& source, bool binary) {
    if (!heldInMemory(source) && source.Size() > m_multipartThreshold)
        return TMultipartUpload(*this, bucket, object, source, binary).Run();
    // A file whose upload broke after some of it went out is sent again whole,
    // from the file; what never got going fails at once, as it always did.
    TParallelRun retries(*this, 1);
    TResponse response;
    for (int attempt = 1;; ++attempt) {
        response = Send({.verb = "PUT",
                         .resource = "/" + bucket + "/" + object,
                         .source = &source,
                         .binary = binary,
                         .contentType = binary ? "binary/octet-stream" : "text/html",
                         // The content type is signed, so it is sent even with an empty body.
                         .emptyBodyHeaders = true,
                         .md5OfBody = true,
                         .transfer = true},
                        bucket, object);
        if (response.succeeded)
            break;
        const bool again =
            !heldInMemory(source) && response.bodyBytes > 0 && judgeAttempt(response.attempt) == TAttemptVerdict::Retry;
        if (attempt == 1 && !again)
            return false;
        if (!retries.Retry("the upload", attempt, response)) {
            if (TStringList failure = retries.Failure(); !failure.empty())
                m_errorLines = std::move(failure);
            return false;
        }
    }
    const std::string etag = headerValue(response.headers, "ETag");
    const std::string stored = promisedMd5(response.headers);
    if (!stored.empty() && stored != response.sentMd5) {
        m_errorLines = {ErrorResultPrefix + response.resultText,
                        "The server's ETag " + etag + " is not " + response.sentMd5 +
                            ", the MD5 of the bytes sent: the object " + percentDecode(object) +
                            " stays on the server as it arrived."};
        return false;
    }
    return true;
}

bool TS3Storage::GetObject(const std::string& bucket, const std::string& object, TStream& target) {
    m_transferNotes.clear();
    if (!heldInMemory(target))
        return GetFile(bucket, object, target);
    TRequest request;
    request.verb = "GET";
    request.resource = "/" + bucket + "/" + object;
    request.deliver = [&target](const std::string& body) { target.Write(body); };
    request.transfer = true;
    request.checkETag = true;
    return Perform(request, bucket, object);
}

bool TS3Storage::HeadObject(const std::string& bucket, const std::string& object, TObjectProperties& out) {
    const TResponse response = Send({.verb = "HEAD", .resource = "/" + bucket + "/" + object}, bucket, object);
    if (response.succeeded)
        out = objectPropertiesOf(response.headers);
    return response.succeeded;
}

TS3Storage::TShareLink TS3Storage::PresignedGetUrl(const std::string& bucket, const std::string& object,
                                                   int validSeconds) {
    TShareLink link;
    if (TStringList refusal = Unsendable(bucket, object); !refusal.empty()) {
        m_errorLines = std::move(refusal);
        return link;
    }
    m_errorLines.clear();
    // A browser leaves the scheme's own port out of its Host line, and V4 signs that line.
    const std::string defaultPort = m_urlScheme == "https://" ? ":443" : ":80";
    std::string host = m_endpoint;
    if (host.size() > defaultPort.size() &&
        host.compare(host.size() - defaultPort.size(), std::string::npos, defaultPort) == 0)
        host.resize(host.size() - defaultPort.size());
    const std::string path = "/" + bucket + "/" + object;
    const std::time_t now = m_clock();
    const bool v4 = m_signature == TSignatureVersion::V4;
    const int seconds = v4 ? std::clamp(validSeconds, 1, MaxPresignV4Seconds) : std::max(validSeconds, 1);
    link.expires = now + seconds;
    const std::string query =
        v4 ? presignedQueryV4(TSigV4Key{m_publicKey, m_privateKey, m_region, "s3"}, host, path, now, seconds)
           : presignedQueryV2(m_publicKey, m_privateKey, path, link.expires);
    link.url = m_urlScheme + host + path + "?" + query;
    return link;
}

bool TS3Storage::ListBuckets(TMemoryStream& target) {
    return Perform(
        {.verb = "GET", .resource = "/", .deliver = [&target](const std::string& body) { target.Assign(body); }}, {},
        {});
}

bool TS3Storage::ListBucket(const std::string& bucket, TMemoryStream& target) {
    return ListBucket(bucket, TListingQuery{}, target);
}

bool TS3Storage::ListBucket(const std::string& bucket, const std::string& marker, TMemoryStream& target) {
    return ListBucket(bucket, TListingQuery{.marker = marker}, target);
}

bool TS3Storage::ListBucket(const std::string& bucket, const TListingQuery& query, TMemoryStream& target) {
    TRequest request;
    request.verb = "GET";
    request.resource = "/" + bucket;
    for (const auto& [name, value] : {std::pair{"delimiter", &query.delimiter}, std::pair{"marker", &query.marker},
                                      std::pair{"prefix", &query.prefix}})
        if (!value->empty())
            request.query.emplace_back(name, *value);
    request.keepsConnection = !query.marker.empty();
    request.deliver = [&target](const std::string& body) { target.Assign(body); };
    return Perform(request, bucket, {});
}

bool TS3Storage::ListMultipartUploads(const std::string& bucket, std::vector<TUnfinishedUpload>& uploads) {
    std::set<std::pair<std::string, std::string>> asked;
    std::string keyMarker;
    std::string uploadIdMarker;
    for (;;) {
        TRequest request;
        request.verb = "GET";
        request.resource = "/" + bucket;
        request.query = {{"uploads", ""}};
        if (!keyMarker.empty())
            request.query.emplace_back("key-marker", keyMarker);
        if (!uploadIdMarker.empty())
            request.query.emplace_back("upload-id-marker", uploadIdMarker);
        const TResponse answer = Send(request, bucket, {});
        if (!answer.succeeded)
            return false;
        TUploadsPage page = readUploadsPage(answer.body);
        if (!page.ok) {
            SetErrorLines(answer.resultText, answer.body,
                          "The answer to the listing of unfinished uploads is not understood: " + page.problem);
            return false;
        }
        for (TUnfinishedUpload& upload : page.uploads)
            uploads.push_back(std::move(upload));
        if (!page.truncated)
            return true;
        keyMarker = std::move(page.nextKeyMarker);
        uploadIdMarker = std::move(page.nextUploadIdMarker);
        // A page that leads nowhere new would have the listing go round in circles.
        if ((keyMarker.empty() && uploadIdMarker.empty()) || !asked.emplace(keyMarker, uploadIdMarker).second) {
            m_errorLines = {ErrorResultPrefix + answer.resultText,
                            "The listing of unfinished uploads stopped after " + std::to_string(uploads.size()) +
                                ": a page said more follow, but named no markers after those asked for already."};
            return false;
        }
    }
}

bool TS3Storage::UploadedBytes(const std::string& bucket, const std::string& object, const std::string& uploadId,
                               std::int64_t& bytes) {
    bytes = 0;
    std::set<std::string> asked;
    std::string marker;
    for (;;) {
        TRequest request;
        request.verb = "GET";
        request.resource = "/" + bucket + "/" + object;
        request.query = {{"uploadId", uploadId}};
        if (!marker.empty())
            request.query.emplace_back("part-number-marker", marker);
        const TResponse answer = Send(request, bucket, object);
        if (!answer.succeeded)
            return false;
        TPartsPage page = readPartsPage(answer.body);
        if (!page.ok) {
            SetErrorLines(answer.resultText, answer.body,
                          "The answer to the listing of an upload's parts is not understood: " + page.problem);
            return false;
        }
        bytes += page.bytes;
        if (!page.truncated)
            return true;
        marker = std::move(page.nextPartNumberMarker);
        if (marker.empty() || !asked.insert(marker).second) {
            m_errorLines = {
                ErrorResultPrefix + answer.resultText,
                "The listing of the parts of upload " + uploadId +
                    " stopped: a page said more follow, but named no marker after those asked for already."};
            return false;
        }
    }
}

bool TS3Storage::AbortMultipartUpload(const std::string& bucket, const std::string& object, const std::string& uploadId,
                                      std::string& outcome) {
    const TResponse answer = Send({.verb = "DELETE",
                                   .resource = "/" + bucket + "/" + object,
                                   .query = {{"uploadId", uploadId}},
                                   .transfer = true,
                                   .cancelReach = TCancelReach::Never},
                                  bucket, object);
    const std::string key = percentDecode(object);
    if (answer.succeeded) {
        outcome = "The upload was aborted on the server: none of its parts are kept there.";
        return true;
    }
    const std::string code = errorCodeOf(answer.body);
    if (answer.code == 404 && code == "NoSuchUpload") {
        outcome = "The server holds no upload " + uploadId + " of " + key +
                  " any more (NoSuchUpload): it has been completed or aborted already.";
        return false;
    }
    std::string why;
    if (!answer.failureText.empty())
        why = answer.failureText;
    else if (answer.code > 0 && answer.code != 500)
        why = "the server answered " + std::to_string(answer.code) + " " + answer.resultText;
    else if (m_errorLines.size() > 1 && !m_errorLines[1].empty())
        why = m_errorLines[1];
    else
        why = "no answer came";
    if (!code.empty())
        why += " (" + code + ")";
    outcome = "The server still holds upload " + uploadId + " of " + key + ": aborting it failed: " + why;
    return false;
}

std::string TS3Storage::EncodeName(const std::string& name) const {
    return PercentEscape(trimName(name));
}

std::string TS3Storage::AddKeyPrefix(const std::string& name) const {
    return m_publicKey + "-" + trimName(name);
}

std::string TS3Storage::RemoveKeyPrefix(const std::string& name) const {
    return removeEvery(name, AddKeyPrefix({}));
}

std::string TS3Storage::MakeAuthorization(const std::string& verb, const std::string& contentMd5,
                                          const std::string& contentType, const std::string& date,
                                          const std::string& resource) const {
    const std::string signature =
        signatureOf(m_privateKey, stringToSign(verb, contentMd5, contentType, date, resource));
    return "Authorization: AWS " + m_publicKey + ":" + signature;
}

std::string TS3Storage::PayloadHashV4(const TRequest& request) const {
    if (!request.payloadHash.empty())
        return request.payloadHash;
    if (request.source == nullptr)
        return sha256Hex({});
    if (request.binary && m_urlScheme == "https://")
        return UnsignedPayload;
    m_transferPhase.store(static_cast<int>(TTransferState::TPhase::Preparing), std::memory_order_relaxed);
    // A cancel during the pass aborts the client made for the request, before it has a connection.
    return sha256OfStream(*request.source, m_transferCount, [this] {
        std::lock_guard lock(m_httpMutex);
        return m_http && m_http->Sock().Aborted();
    });
}

std::vector<std::string> TS3Storage::SignatureLines(const TRequest& request, const std::string& url,
                                                    const std::string& payloadHash) const {
    if (m_signature == TSignatureVersion::V4)
        return SignatureV4Lines(request, url, request.contentType, payloadHash);
    const std::string date = RequestDateText(m_clock());
    // Only S3's sub-resources are signed, whatever else the query holds.
    const std::string resource = request.resource + v2SubResourceSuffix(request.query);
    return {"Date: " + date, MakeAuthorization(request.verb, request.contentMd5, request.contentType, date, resource)};
}

std::vector<std::string> TS3Storage::SignatureV4Lines(const TRequest& request, const std::string& url,
                                                      const std::string& contentType,
                                                      const std::string& payloadHash) const {
    THttpUrl parts;
    const bool split = splitHttpUrl(url, parts);
    TSigV4Request signedPart;
    signedPart.verb = request.verb;
    signedPart.path = request.resource;
    signedPart.query = request.query;
    // Exactly the Host line the client sends: the server signs what it receives.
    signedPart.headers.emplace_back("host", split ? hostHeaderValue(parts) : std::string());
    if (!contentType.empty())
        signedPart.headers.emplace_back("content-type", contentType);
    if (!request.contentMd5.empty())
        signedPart.headers.emplace_back("content-md5", request.contentMd5);
    signedPart.payloadHash = payloadHash;
    return s3SignatureLines(signedPart, TSigV4Key{m_publicKey, m_privateKey, m_region, "s3"}, m_clock());
}

std::string TS3Storage::RegionHint(const THTTPSend& http) const {
    std::string region = headerValue(http.Headers, "x-amz-bucket-region");
    const bool redirect = http.ResultCode == 301 || http.ResultCode == 307;
    if (region.empty() && (redirect || elementText(http.Document, "Code") == "AuthorizationHeaderMalformed"))
        region = elementText(http.Document, "Region");
    // A line break in it would make a line of its own; such a text is no region anyway.
    if (region.empty() || region == m_region || !headerBreakingCharacter(region).empty())
        return {};
    return "The service expects region " + region + ", not " + m_region + ": put Region=" + region +
           " into the [SERVICE] section of s3app.ini";
}

THTTPSend& TS3Storage::NewHttpClient(TCancelReach reach) {
    // Only a request that ended without its release could leave one behind.
    std::unique_ptr<THTTPSend> leftOver;
    {
        std::lock_guard lock(m_httpMutex);
        leftOver = std::move(m_http);
    }
    // Aborted and destroyed outside the lock: both raise status events.
    if (leftOver) {
        leftOver->Sock().Abort();
        leftOver.reset();
    }

    std::unique_ptr<THTTPSend> client = std::move(m_handedOn);
    if (client) {
        // Its status events already go where this client's go.
        ForgetLastExchange(*client);
        client->KeepAlive = true;
        client->KeepAliveWithBody = true;
    } else {
        client = std::make_unique<THTTPSend>(m_receiveTimeoutMs);
        client->Clear();
        client->Sock().SetOnStatus([this](void* sender, THookSocketReason reason, const std::string& value) {
            HandleSocketStatus(sender, reason, value);
        });
    }
    THTTPSend& fresh = *client;
    {
        std::lock_guard lock(m_httpMutex);
        m_http = std::move(client);
        m_httpAbortable = reach == TCancelReach::Always;
    }
    // A cancel that came before this client existed found nothing to abort; the
    // cancel check still tells of it, and the client goes out aborted, sending nothing.
    if (reach != TCancelReach::Never && CancelRequested())
        fresh.Sock().Abort();
    return fresh;
}

bool TS3Storage::CancelRequested() {
    std::function<bool()> cancelled;
    {
        std::lock_guard lock(m_statusMutex);
        cancelled = m_cancelCheck;
    }
    return cancelled && cancelled();
}

void TS3Storage::KeepTransferConnection(bool keep) {
    if (m_keepTransferConnection && !keep)
        ReleaseHttpClient();
    m_keepTransferConnection = keep;
}

void TS3Storage::KeepListingConnection(bool keep) {
    if (m_keepListingConnection && !keep)
        ReleaseHttpClient();
    m_keepListingConnection = keep;
}

void TS3Storage::ForgetLastExchange(THTTPSend& client) {
    client.Clear();
    client.BodySource = nullptr;
    client.BodySink = nullptr;
    client.RequestBodyCount = nullptr;
    client.SendEmptyBodyHeaders = false;
}

THTTPSend& TS3Storage::KeptHttpClient() {
    THTTPSend* kept = nullptr;
    {
        std::lock_guard lock(m_httpMutex);
        kept = m_http.get();
    }
    if (kept == nullptr) {
        kept = &NewHttpClient();
        kept->KeepAlive = true;
        kept->KeepAliveWithBody = m_keepTransferConnection;
        return *kept;
    }
    ForgetLastExchange(*kept);
    kept->KeepAliveWithBody = m_keepTransferConnection;
    std::function<bool()> cancelled;
    {
        std::lock_guard lock(m_statusMutex);
        cancelled = m_cancelCheck;
    }
    if (cancelled && cancelled())
        kept->Sock().Abort();
    return *kept;
}

void TS3Storage::SetCancelCheck(std::function<bool()> check) {
    std::lock_guard lock(m_statusMutex);
    m_cancelCheck = std::move(check);
}

void TS3Storage::ReleaseHttpClient() {
    std::unique_ptr<THTTPSend> client;
    {
        std::lock_guard lock(m_httpMutex);
        client = std::move(m_http);
    }
    // Destroyed outside the lock: closing the socket raises status events, and
    // their hook may wait for the thread that is waiting in AbortRequest.
    client.reset();
}

void TS3Storage::HandleSocketStatus(void* sender, THookSocketReason reason, const std::string& value) {
    THookSocketStatus hook;
    {
        std::lock_guard lock(m_statusMutex);
        hook = m_onStatus;
    }
    if (!hook)
        return;
    if (reason != HR_ReadCount && reason != HR_WriteCount) {
        hook(sender, reason, value);
        return;
    }
    // Each event the hook takes may cost a hand-off to another thread; while one
    // connection's count is being handed on, the counts of the others wait for
    // the next, so several connections cost no more hand-offs than one.
    std::atomic<std::int64_t>& pending = reason == HR_ReadCount ? m_pendingRead : m_pendingWritten;
    std::int64_t count = 0;
    const auto parsed = std::from_chars(value.data(), value.data() + value.size(), count);
    if (parsed.ec != std::errc() || parsed.ptr != value.data() + value.size()) {
        hook(sender, reason, value);
        return;
    }
    std::unique_lock gate(m_countGate, std::try_to_lock);
    if (!gate.owns_lock()) {
        pending.fetch_add(count, std::memory_order_relaxed);
        return;
    }
    count += pending.exchange(0, std::memory_order_relaxed);
    hook(sender, reason, std::to_string(count));
}

void TS3Storage::FlushPendingCounts() {
    THookSocketStatus hook;
    {
        std::lock_guard lock(m_statusMutex);
        hook = m_onStatus;
    }
    std::lock_guard gate(m_countGate);
    for (auto [reason, pending] :
         {std::pair{HR_ReadCount, &m_pendingRead}, std::pair{HR_WriteCount, &m_pendingWritten}}) {
        const std::int64_t count = pending->exchange(0, std::memory_order_relaxed);
        if (count > 0 && hook)
            hook(nullptr, reason, std::to_string(count));
    }
}

void TS3Storage::SetErrorLines(const std::string& resultText, const std::string& body, const std::string& why) {
    m_errorLines = errorLinesOf(resultText, body);
    m_errorLines.insert(m_errorLines.begin() + 1, why);
}

TStringList TS3Storage::Unsendable(const std::string& bucket, const std::string& object) const {
    // A CR, LF or NUL in a name would end the request line early and let the
    // rest of the name pose as header lines, so such a request never goes out.
    for (const std::string* name : {&bucket, &object}) {
        const std::string bad = headerBreakingCharacter(*name);
        if (!bad.empty())
            return {ErrorResultPrefix, "Request not sent: the name contains " + bad};
    }
    // Checked per request rather than at start-up: the window shows the error on
    // its Error page like any other failed command.
    if (const std::string problem = endpointProblem(m_endpoint); !problem.empty())
        return {ErrorResultPrefix,
                "Request not sent: the endpoint \"" + printableEndpoint(m_endpoint) + "\" is not valid: " + problem};
    return {};
}

TS3Storage::TResponse TS3Storage::Send(const TRequest& request, const std::string& bucket, const std::string& object) {
    TResponse response;
    if (TStringList refusal = Unsendable(bucket, object); !refusal.empty()) {
        m_errorLines = std::move(refusal);
        return response;
    }
    ResetTransferState();
    // A request of one exchange that a cancel may cut off at any moment; those a
    // cancel must leave be (a multipart start or completion) go as they always did.
    const bool keepForTransfers =
        m_keepTransferConnection && request.transfer && request.cancelReach == TCancelReach::Always;
    const bool keep = (request.keepsConnection && m_keepListingConnection) || keepForTransfers;
    THTTPSend& http = keep ? KeptHttpClient() : NewHttpClient(request.cancelReach);
    // However the operation ends, Http is cleared and the client released first,
    // unless it is kept for the next page of a listing, or for the next file
    // where its connection stayed open (not after an answer cut off, say).
    struct TReleaseGuard {
        TS3Storage& storage;
        THTTPSend& http;
        bool keep;
        bool onlyWhileOpen;
        ~TReleaseGuard() {
            if (!keep || (onlyWhileOpen && !http.ConnectionKept()))
                storage.ReleaseHttpClient();
        }
    } releaseGuard{*this, http, keep, keepForTransfers};
    response = Exchange(http, request, m_transferCount);
    m_errorLines = response.errorLines;
    return response;
}

TS3Storage::TResponse TS3Storage::Exchange(THTTPSend& http, const TRequest& request, TBodyCount& counted) const {
    TResponse response;
    TStringList& errorLines = response.errorLines;
    if (request.cancelReach != TCancelReach::Always)
        http.SetDeadline(m_abortUploadDeadlineMs);
    else if (!request.transfer)
        http.SetDeadline(m_requestDeadlineMs);
    const std::string url =
        m_urlScheme + m_endpoint + request.resource + (request.query.empty() ? "" : "?" + wireQueryText(request.query));
    const bool v2 = m_signature == TSignatureVersion::V2;
    if (!request.contentType.empty()) {
        http.MimeType = request.contentType;
        http.SendEmptyBodyHeaders = request.emptyBodyHeaders;
    }
    if (!request.contentMd5.empty())
        http.Headers.push_back("Content-MD5: " + request.contentMd5);
    // Hashed before the body is taken: a first pass over a file leaves it at its start.
    const std::string payloadHash = v2 ? std::string() : PayloadHashV4(request);
    std::optional<TSentMd5> sentMd5;
    if (request.md5OfBody)
        sentMd5.emplace();
    std::optional<TStreamBodySource> streamedSource;
    if (request.source != nullptr) {
        http.RequestBodyCount = &counted;
        m_transferPhase.store(static_cast<int>(TTransferState::TPhase::Sending), std::memory_order_relaxed);
    }
    if (request.source != nullptr && heldInMemory(*request.source)) {
        http.Document = request.source->ReadAll();
        if (sentMd5)
            sentMd5->add(http.Document.data(), http.Document.size());
    } else if (request.source != nullptr) {
        streamedSource.emplace(*request.source, request.sliceOffset, request.sliceLength,
                               sentMd5 ? &*sentMd5 : nullptr);
        http.BodySource = &*streamedSource;
    }
    const auto succeeds = [&request](int code, const std::string& /*reason*/) {
        return request.successTest == TSuccessTest::NoContent ? code == 204 : isSuccessCode(code);
    };
    std::optional<TStreamBodySink> streamedTarget;
    if (request.sink != nullptr) {
        http.BodySink = request.sink;
    } else if (request.target != nullptr) {
        streamedTarget.emplace(*request.target, succeeds, request.checkETag, m_transferPhase, counted);
        http.BodySink = &*streamedTarget;
    }
    for (std::string& line : SignatureLines(request, url, payloadHash))
        http.Headers.push_back(std::move(line));
    for (const std::string& line : request.extraHeaders)
        http.Headers.push_back(line);

    const bool answered = http.HTTPMethod(request.verb, url);
    response.code = http.ResultCode;
    response.resultText = http.ResultText;
    response.failureText = http.FailureText();
    response.bodyBytes = request.source != nullptr ? counted.done.load(std::memory_order_relaxed) : http.BodyReceived();
    TAttempt& attempt = response.attempt;
    attempt.cancelled = http.Sock().Aborted();
    attempt.failure = http.Failure().kind;
    attempt.httpCode = answered ? http.ResultCode : 0;
    attempt.bodyComplete = http.BodyComplete() && http.FramingError().empty();
    // The server answered before it had the whole body: its answer decides, not
    // the connection it dropped after it.
    if (!http.RequestSentInFull()) {
        attempt.failure = THttpFailure::Kind::None;
        attempt.httpCode = http.ResultCode;
    }

    if (http.BodySourceChanged()) {
        errorLines = {ErrorResultPrefix, SourceChangedLine};
        attempt.failure = THttpFailure::Kind::Aborted; // the file's doing: never sent again
        return response;
    }
    // Cancelled before any answer: say how much of the upload had gone out.
    if (request.source != nullptr && !answered && http.Sock().Aborted()) {
        errorLines = {ErrorResultPrefix + http.ResultText,
                      cancelledUploadLine(counted.done.load(), counted.total.load())};
        return response;
    }
    if (!http.ResponseFault().empty()) {
        errorLines = {ErrorResultPrefix + http.ResultText, "Response refused: " + http.ResponseFault()};
        return response;
    }
    if (!http.FramingError().empty()) {
        errorLines = {ErrorResultPrefix + http.ResultText, "Response unreadable: " + http.FramingError()};
        return response;
    }
    if (!http.BodyComplete()) {
        // A body cut short is corrupt data: never delivered, never a success. Cut short
        // by our own abort it is the user's cancel, not a fault of the server's.
        errorLines = {ErrorResultPrefix + http.ResultText,
                      incompleteBodyLine(http.Sock().Aborted(), http.BodyReceived(), http.BodyExpected())};
        return response;
    }

    // An answer to a request that did not go out in full (a refused upload) is shown,
    // but it never makes the request a success.
    if (!http.RequestSentInFull() || !succeeds(http.ResultCode, http.ResultText)) {
        // A request that did not go out still holds its own body, which is the
        // user's data and no explanation: the reason line says what happened.
        const bool notSent = !answered && http.ResultCode == 500;
        errorLines = errorLinesOf(http.ResultText, notSent ? std::string() : http.Document);
        // No answer came: say why, right under the result line.
        if (!response.failureText.empty())
            errorLines.insert(errorLines.begin() + 1, response.failureText);
        if (m_signature == TSignatureVersion::V4) {
            if (const std::string hint = RegionHint(http); !hint.empty())
                errorLines.push_back(hint);
        }
        response.headers = std::move(http.Headers);
        if (!notSent) {
            response.body = std::move(http.Document);
            attempt.s3Code = errorCodeOf(response.body);
        }
        return response;
    }
    if (request.checkETag) {
        if (const std::string promised = promisedMd5(http.Headers); !promised.empty()) {
            // A document arrives whole before it is delivered, and is hashed then.
            const std::string received =
                streamedTarget ? streamedTarget->md5() : lowerHex(THash::hash(http.Document, THashAlgorithm::Md5));
            if (received != promised) {
                errorLines = {ErrorResultPrefix + http.ResultText,
                              DownloadMismatchLine + received + ", the object's ETag is " + promised};
                return response;
            }
        }
    }
    if (request.deliver)
        request.deliver(http.Document);
    response.succeeded = true;
    response.headers = std::move(http.Headers);
    response.body = std::move(http.Document);
    if (sentMd5)
        response.sentMd5 = sentMd5->hex();
    return response;
}
