#include "storage/uS3Storage.h"

#include "base/ByteText.h"
#include "http/HTTPSend.h"
#include "storage/S3Names.h"
#include "storage/Signing.h"

#include <utility>

namespace {

constexpr const char* ErrorResultPrefix = "Http Result: ";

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

} // namespace

TS3Storage::TS3Storage(const std::string& publicKey, const std::string& privateKey, const std::string& endpoint)
    : m_publicKey(publicKey), m_privateKey(privateKey), m_endpoint(endpoint),
      m_clock([] { return std::time(nullptr); }), m_receiveTimeoutMs(THTTPSend::DefaultReceiveTimeoutMs) {}

TS3Storage::~TS3Storage() = default;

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

void TS3Storage::AbortRequest() {
    // Holding the lock keeps the worker from destroying the client under us;
    // the worker never waits for anything of ours while it holds the lock.
    std::lock_guard lock(m_httpMutex);
    if (m_http)
        m_http->Sock().Abort();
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

bool TS3Storage::CreateBucket(const std::string& bucket) {
    TRequest request;
    request.verb = "PUT";
    request.resource = "/" + bucket;
    return Perform(request, bucket, {});
}

bool TS3Storage::DeleteBucket(const std::string& bucket) {
    return DeleteObject(bucket, {});
}

bool TS3Storage::DeleteObject(const std::string& bucket, const std::string& object) {
    TRequest request;
    request.verb = "DELETE";
    request.resource = object.empty() ? "/" + bucket : "/" + bucket + "/" + object;
    request.successTest = TSuccessTest::NoContent;
    return Perform(request, bucket, object);
}

bool TS3Storage::PutObject(const std::string& bucket, const std::string& object, TStream& source, bool binary) {
    TRequest request;
    request.verb = "PUT";
    request.resource = "/" + bucket + "/" + object;
    request.source = &source;
    request.binary = binary;
    return Perform(request, bucket, object);
}

bool TS3Storage::GetObject(const std::string& bucket, const std::string& object, TStream& target) {
    TRequest request;
    request.verb = "GET";
    request.resource = "/" + bucket + "/" + object;
    request.deliver = [&target](const std::string& body) { target.Write(body); };
    return Perform(request, bucket, object);
}

bool TS3Storage::ListBuckets(TMemoryStream& target) {
    TRequest request;
    request.verb = "GET";
    request.resource = "/";
    request.deliver = [&target](const std::string& body) { target.Assign(body); };
    return Perform(request, {}, {});
}

bool TS3Storage::ListBucket(const std::string& bucket, TMemoryStream& target) {
    TRequest request;
    request.verb = "GET";
    request.resource = "/" + bucket;
    request.deliver = [&target](const std::string& body) { target.Assign(body); };
    return Perform(request, bucket, {});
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

THTTPSend& TS3Storage::NewHttpClient() {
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

    auto client = std::make_unique<THTTPSend>(m_receiveTimeoutMs);
    client->Clear();
    client->Sock().SetOnStatus([this](void* sender, THookSocketReason reason, const std::string& value) {
        HandleSocketStatus(sender, reason, value);
    });
    THTTPSend& fresh = *client;
    std::lock_guard lock(m_httpMutex);
    m_http = std::move(client);
    return fresh;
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
    if (hook)
        hook(sender, reason, value);
}

void TS3Storage::SetErrorLines(const std::string& resultText, const std::string& body) {
    TStringList lines;
    lines.push_back(ErrorResultPrefix + resultText);
    appendBodyLines(lines, body);
    m_errorLines = std::move(lines);
}

bool TS3Storage::Perform(const TRequest& request, const std::string& bucket, const std::string& object) {
    // A CR, LF or NUL in a name would end the request line early and let the
    // rest of the name pose as header lines, so such a request never goes out.
    for (const std::string* name : {&bucket, &object}) {
        const std::string bad = headerBreakingCharacter(*name);
        if (!bad.empty()) {
            m_errorLines = {ErrorResultPrefix, "Request not sent: the name contains " + bad};
            return false;
        }
    }

    THTTPSend& http = NewHttpClient();
    // However the operation ends, Http is cleared and the client released first.
    struct TReleaseGuard {
        TS3Storage& storage;
        ~TReleaseGuard() { storage.ReleaseHttpClient(); }
    } releaseGuard{*this};

    const std::string date = RequestDateText(m_clock());
    std::string contentType;
    if (request.source != nullptr) {
        contentType = request.binary ? "binary/octet-stream" : "text/html";
        http.MimeType = contentType;
        // The content type is signed, so it is sent even with an empty body.
        http.SendEmptyBodyHeaders = true;
    }
    http.Headers.push_back("Date: " + date);
    if (request.source != nullptr)
        http.Document = request.source->ReadAll();
    http.Headers.push_back(MakeAuthorization(request.verb, {}, contentType, date, request.resource));

    http.HTTPMethod(request.verb, m_urlScheme + m_endpoint + request.resource);

    if (!http.BodyComplete()) {
        // A body cut short is corrupt data: never delivered, never a success.
        std::string detail;
        if (!http.FramingError().empty()) {
            detail = "Response unreadable: " + http.FramingError();
        } else {
            detail = "Response body incomplete: received " + std::to_string(http.BodyReceived());
            if (http.BodyExpected() >= 0)
                detail += " of " + std::to_string(http.BodyExpected()) + " bytes";
            else
                detail += " of an unknown number of bytes";
        }
        m_errorLines = {ErrorResultPrefix + http.ResultText, detail};
        return false;
    }

    const bool success =
        request.successTest == TSuccessTest::NoContent ? http.ResultCode == 204 : isSuccessCode(http.ResultCode);
    if (!success) {
        SetErrorLines(http.ResultText, http.Document);
        return false;
    }
    if (request.deliver)
        request.deliver(http.Document);
    m_errorLines.clear();
    return true;
}
