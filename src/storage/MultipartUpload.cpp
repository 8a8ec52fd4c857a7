#include "storage/MultipartUpload.h"

#include "base/ByteText.h"
#include "http/HTTPSend.h"
#include "storage/ETag.h"
#include "storage/Hash.h"
#include "storage/ParallelRun.h"
#include "storage/S3Names.h"
#include "storage/Signing.h"
#include "storage/StorageText.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>

namespace {

// What the first read of one part gives: the MD5 that its Content-MD5 carries
// and, for a V4 signature over plain HTTP, the SHA-256 it is signed with.
struct TPartDigest {
    std::string md5; // raw
    std::string sha256Hex;
    bool complete = false; // every byte of the part was there
};

TPartDigest digestOfSlice(TStream& stream, std::int64_t offset, std::int64_t length, bool withSha256,
                          const std::function<bool()>& stop) {
    TPartDigest digest;
    THash md5(THashAlgorithm::Md5);
    std::optional<THash> sha256;
    if (withSha256)
        sha256.emplace(THashAlgorithm::Sha256);
    constexpr std::size_t Chunk = 256 * 1024;
    std::vector<char> chunk(Chunk);
    for (std::int64_t done = 0; done < length;) {
        if (stop())
            return digest;
        const auto wanted =
            static_cast<std::size_t>(std::min<std::int64_t>(length - done, static_cast<std::int64_t>(Chunk)));
        const std::size_t got = stream.ReadAt(offset + done, chunk.data(), wanted);
        if (got == 0)
            return digest; // the file has become shorter
        md5.addData(chunk.data(), got);
        if (sha256)
            sha256->addData(chunk.data(), got);
        done += static_cast<std::int64_t>(got);
    }
    digest.md5 = md5.result();
    if (sha256)
        digest.sha256Hex = lowerHex(sha256->result());
    digest.complete = true;
    return digest;
}

} // namespace

TS3Storage::TMultipartUpload::TMultipartUpload(TS3Storage& storage, const std::string& bucket,
                                               const std::string& object, TStream& source, bool binary)
    : m_storage(storage), m_bucket(bucket), m_object(object), m_resource("/" + bucket + "/" + object), m_source(source),
      m_binary(binary), m_size(source.Size()), m_plan(planParts(m_size, storage.m_partSize)) {}

bool TS3Storage::TMultipartUpload::Run() {
    const TPartPlan& plan = m_plan;
    if (!plan.refusal.empty()) {
        m_storage.m_errorLines = {ErrorResultPrefix, "Request not sent: " + plan.refusal};
        return false;
    }
    const std::string& resource = m_resource;
    const std::string& bucket = m_bucket;
    const std::string& object = m_object;
    // The lanes open their connections while the start is on its way, rather
    // than a round trip (and a TLS handshake) after it.
    TParallelRun run(m_storage, std::min<std::int64_t>(m_storage.m_connections, plan.partCount));
    StartLanes(run);
    // However this ends, waiting lanes are sent home before the run is left.
    struct TReleaseGuard {
        TMultipartUpload& upload;
        ~TReleaseGuard() { upload.ReleaseLanes(false); }
    } releaseGuard{*this};
    // Once it is on its way the start is left to be answered: a cancel that cut it
    // off could leave an upload on the server whose ID nobody knows.
    const TResponse started = m_storage.Send({.verb = "POST",
                                              .resource = resource,
                                              .contentType = m_binary ? "binary/octet-stream" : "text/html",
                                              .emptyBodyHeaders = true,
                                              .query = {{"uploads", ""}},
                                              .transfer = true,
                                              .cancelReach = TCancelReach::BeforeSending},
                                             bucket, object);
    // A lane still connecting (to a store slow to accept) is not waited for.
    const auto sendLanesHome = [this, &run] {
        ReleaseLanes(false);
        run.Stop();
        run.Finish();
    };
    if (!started.succeeded) {
        sendLanesHome();
        return false;
    }
    const std::string uploadId = uploadIdOf(started.body);
    if (uploadId.empty()) {
        sendLanesHome();
        m_storage.SetErrorLines(started.resultText, started.body,
                                "The answer to the start of the multipart upload names no UploadId");
        return false;
    }

    TResponse completion;
    bool completed = false;
    // Whatever fails from here on, the upload is aborted before this returns.
    try {
        completed = SendParts(run, uploadId, completion);
    } catch (const std::exception& error) {
        m_storage.m_errorLines = {ErrorResultPrefix, error.what()};
    } catch (...) {
        m_storage.m_errorLines = {ErrorResultPrefix, "Unknown error"};
    }
    if (!completed) {
        TStringList failure = std::move(m_storage.m_errorLines);
        const std::string outcome = Abort(uploadId);
        m_storage.m_errorLines = std::move(failure);
        m_storage.m_errorLines.push_back(outcome);
        return false;
    }

    // The object now exists; what remains is to check it.
    std::string etag = headerValue(completion.headers, "ETag");
    const TCompleteAnswer answer = readCompleteAnswer(completion.body);
    if (etag.empty())
        etag = answer.etag;
    std::vector<std::string> etagHeaders = completion.headers;
    if (etag.empty()) {
        // Some stores (Ceph RGW 16) leave the ETag of the completion empty; the object has it.
        const TResponse head = m_storage.Send({.verb = "HEAD", .resource = resource, .transfer = true}, bucket, object);
        if (!head.succeeded) {
            m_storage.m_errorLines.push_back(
                "The object " + percentDecode(object) +
                " was stored, but its ETag could not be read to check it against the parts sent.");
            return false;
        }
        etag = headerValue(head.headers, "ETag");
        etagHeaders = head.headers;
    }
    const std::vector<std::string>& partMd5s = m_partMd5s;
    const std::string expected = multipartETag(partMd5s);
    // Only an ETag of the MD5-of-MD5s form says what the parts were; some stores
    // give an opaque one, which says nothing about the bytes.
    if (partCountOfETag(etag) > 0 && !etagHidesMd5(etagHeaders) && plainETag(etag) != expected) {
        m_storage.m_errorLines = {ErrorResultPrefix + completion.resultText,
                                  "The stored object's ETag " + etag + " is not " + expected + ", the one of the " +
                                      std::to_string(partMd5s.size()) + " parts sent: the object " +
                                      percentDecode(object) + " stays on the server as it was stored."};
        return false;
    }
    m_storage.m_errorLines.clear();
    return true;
}

void TS3Storage::TMultipartUpload::StartLanes(TParallelRun& run) {
    const std::string& resource = m_resource;
    TStream& source = m_source;
    const bool binary = m_binary;
    const std::int64_t size = m_size;
    const TPartPlan& plan = m_plan;
    const std::string contentType = binary ? "binary/octet-stream" : "text/html";
    // Exactly when the payload hash is more than UNSIGNED-PAYLOAD (see PayloadHashV4).
    const bool withSha256 =
        m_storage.m_signature == TSignatureVersion::V4 && !(binary && m_storage.m_urlScheme == "https://");
    const auto offsetOf = [&plan](std::int64_t part) { return part * plan.partSize; };
    const auto lengthOf = [&plan, size](std::int64_t part) {
        return std::min(plan.partSize, size - part * plan.partSize);
    };
    // With more than one connection each lane keeps its connection from one part
    // to the next where the store allows it, as a connection made for each part
    // would start slow again on a long link; one connection sends the parts as
    // it always did, one request each, its connection made for each.
    const bool keepConnections = m_storage.m_connections > 1;
    const std::string endpoint = m_storage.m_urlScheme + m_storage.m_endpoint + "/";

    // Up to m_storage.m_connections parts go at once, each read from its slice of the file
    // and hashed for its Content-MD5 on the thread that sends it, so the hashing
    // spreads over the cores. A part whose connection fails is sent again on a
    // new one, the others going on meanwhile.
    run.Start([this, &run, resource, contentType, withSha256, offsetOf, lengthOf, keepConnections, endpoint, &source,
               binary, size, &plan](TBodyCount& counted) {
        TParallelRun::TKeptClient kept(run);
        if (keepConnections)
            kept.Open(endpoint);
        {
            std::unique_lock lock(m_gateMutex);
            // Woken now and then to see whether the run was stopped meanwhile.
            while (m_gate == TGate::Waiting && !run.Stopped())
                m_gateOpened.wait_for(lock, std::chrono::milliseconds(20));
            if (m_gate != TGate::Started)
                return;
        }
        const std::string& uploadId = m_uploadId;
        for (;;) {
            const std::int64_t part = m_nextPart.fetch_add(1);
            if (part >= plan.partCount || run.Stopped())
                return;
            const std::string what = "part " + std::to_string(part + 1);
            for (int attempt = 1;; ++attempt) {
                const TPartDigest digest =
                    digestOfSlice(source, offsetOf(part), lengthOf(part), withSha256, [&run] { return run.Stopped(); });
                if (run.Stopped())
                    return;
                if (!digest.complete || source.Size() != size) {
                    run.Fail({ErrorResultPrefix, SourceChangedLine});
                    return;
                }
                const TRequest request{.verb = "PUT",
                                       .resource = resource,
                                       .source = &source,
                                       .sliceOffset = offsetOf(part),
                                       .sliceLength = lengthOf(part),
                                       .binary = binary,
                                       .contentType = contentType,
                                       .contentMd5 = base64Encode(digest.md5),
                                       .payloadHash = digest.sha256Hex,
                                       .query = {{"partNumber", std::to_string(part + 1)}, {"uploadId", uploadId}},
                                       .transfer = true};
                const TResponse answer =
                    keepConnections ? kept.Exchange(request, counted) : run.Exchange(request, counted);
                // A connection that failed a part is not trusted with the next try.
                if (!answer.succeeded)
                    kept.Drop();
                if (answer.succeeded) {
                    const std::string etag = headerValue(answer.headers, "ETag");
                    if (etag.empty()) {
                        run.Fail({ErrorResultPrefix + answer.resultText, "The answer to " + what + " names no ETag"});
                        return;
                    }
                    m_partETags[static_cast<std::size_t>(part)] = etag;
                    m_partMd5s[static_cast<std::size_t>(part)] = digest.md5;
                    m_storage.m_partsDone.fetch_add(lengthOf(part), std::memory_order_relaxed);
                    counted.restart(0);
                    break;
                }
                counted.restart(0);
                if (!run.Retry(what, attempt, answer))
                    return;
            }
        }
    });
}

void TS3Storage::TMultipartUpload::ReleaseLanes(bool started) {
    {
        std::lock_guard lock(m_gateMutex);
        if (m_gate != TGate::Waiting)
            return;
        m_gate = started ? TGate::Started : TGate::NotStarted;
    }
    m_gateOpened.notify_all();
}

bool TS3Storage::TMultipartUpload::SendParts(TParallelRun& run, const std::string& uploadId, TResponse& completion) {
    const std::string& resource = m_resource;
    const std::string& bucket = m_bucket;
    const std::string& object = m_object;
    TStream& source = m_source;
    const std::int64_t size = m_size;
    m_uploadId = uploadId;
    m_partETags.assign(static_cast<std::size_t>(m_plan.partCount), std::string());
    m_partMd5s.assign(static_cast<std::size_t>(m_plan.partCount), std::string());
    m_storage.m_partsDone.store(0, std::memory_order_relaxed);
    m_storage.m_partsTotal.store(size, std::memory_order_relaxed);
    struct TPartsDone {
        std::atomic<std::int64_t>& total;
        ~TPartsDone() { total.store(-1, std::memory_order_relaxed); }
    } partsDone{m_storage.m_partsTotal};
    ReleaseLanes(true);
    run.Finish();
    if (!run.Failure().empty() && !m_storage.CancelRequested()) {
        m_storage.m_errorLines = run.Failure();
        return false;
    }
    if (m_storage.CancelRequested()) {
        m_storage.m_errorLines = {ErrorResultPrefix, incompleteBodyLine(true, m_storage.m_partsDone.load(), size)};
        return false;
    }
    // A file that grew while its last part went out still has to fail.
    if (source.Size() != size) {
        m_storage.m_errorLines = {ErrorResultPrefix, SourceChangedLine};
        return false;
    }

    TMemoryStream parts;
    parts.Write(completeMultipartBody(m_partETags));
    // On a lane's connection where the store kept one, saving the completion a
    // connection (and TLS handshake) of its own.
    m_storage.m_handedOn = run.TakeKeptConnection();
    // Once it is on its way the completion is left to be answered: a cancel that
    // cut it off would leave it unknown whether the object exists.
    completion = m_storage.Send({.verb = "POST",
                                 .resource = resource,
                                 .source = &parts,
                                 .contentType = "application/xml",
                                 .query = {{"uploadId", uploadId}},
                                 .transfer = true,
                                 .cancelReach = TCancelReach::BeforeSending},
                                bucket, object);
    m_storage.m_handedOn.reset();
    if (!completion.succeeded)
        return false;
    // S3 answers 200 as soon as it starts to work on the completion; should the
    // work fail, the body that follows is an <Error>.
    const TCompleteAnswer answer = readCompleteAnswer(completion.body);
    if (answer.kind == TCompleteAnswer::TKind::Completed)
        return true;
    m_storage.SetErrorLines(
        completion.resultText, completion.body,
        answer.kind == TCompleteAnswer::TKind::Error
            ? std::string("The server failed to complete the multipart upload after it answered OK:")
            : "The answer to the completion of the multipart upload is not understood: " + answer.problem);
    return false;
}

std::string TS3Storage::TMultipartUpload::Abort(const std::string& uploadId) {
    std::string outcome;
    m_storage.AbortMultipartUpload(m_bucket, m_object, uploadId, outcome);
    return outcome;
}
