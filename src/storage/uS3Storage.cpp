#include "storage/uS3Storage.h"

#include "base/ByteText.h"
#include "http/HTTPSend.h"
#include "http/HttpRequest.h"
#include "http/HttpUrl.h"
#include "storage/Endpoint.h"
#include "storage/S3Names.h"
#include "storage/Signing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace {

constexpr const char* ErrorResultPrefix = "Http Result: ";
constexpr const char* SourceChangedLine = "the file changed while it was uploaded";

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

// The second error line of a body that ended early; expected is negative when the
// response did not say how long its body is.
std::string incompleteBodyLine(bool cancelled, std::int64_t received, std::int64_t expected) {
    std::string line = cancelled ? "Cancelled after " : "Response body incomplete: received ";
    line.append(std::to_string(received));
    if (expected >= 0)
        line.append(" of ").append(std::to_string(expected)).append(" bytes");
    else
        line.append(cancelled ? " bytes" : " of an unknown number of bytes");
    return line;
}

// The SHA-256 of the whole stream, read from its start in chunks; the stream is
// put back at its start. Throws what the stream throws.
std::string sha256OfStream(TStream& stream) {
    struct TFreeContext {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    const std::unique_ptr<EVP_MD_CTX, TFreeContext> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return {};
    stream.Seek(0);
    std::array<char, 64 * 1024> chunk{};
    for (;;) {
        const std::size_t got = stream.Read(chunk.data(), chunk.size());
        if (got == 0)
            break;
        EVP_DigestUpdate(context.get(), chunk.data(), got);
    }
    stream.Seek(0);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
        return {};
    return lowerHex(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

// The value of a response header (name in any letter case), or "" without it.
std::string responseHeader(const std::vector<std::string>& lines, std::string_view name) {
    for (const std::string& line : lines) {
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && lowerAscii(std::string_view(line).substr(0, colon)) == name)
            return std::string(trimmed(std::string_view(line).substr(colon + 1), isHttpBlank));
    }
    return {};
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

// An upload read from its stream while it is sent, from the stream's start.
class TStreamBodySource final : public IBodySource {
public:
    explicit TStreamBodySource(TStream& stream) : m_stream(stream) {}
    std::int64_t size() override {
        m_stream.Seek(0);
        return m_stream.Size();
    }
    std::size_t read(char* buffer, std::size_t count) override { return m_stream.Read(buffer, count); }

private:
    TStream& m_stream;
};

// A download written into its stream, at the stream's position, as it arrives;
// only the body of a response that passes the success test goes there.
class TStreamBodySink final : public IBodySink {
public:
    TStreamBodySink(TStream& stream, std::function<bool(int, const std::string&)> succeeds)
        : m_stream(stream), m_succeeds(std::move(succeeds)) {}
    bool accepts(int code, const std::string& reason) override { return m_succeeds(code, reason); }
    void write(const char* data, std::size_t size) override { m_stream.Write(data, size); }
    void expect(std::int64_t size) override { m_stream.Reserve(size); }

private:
    TStream& m_stream;
    std::function<bool(int, const std::string&)> m_succeeds;
};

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

void TS3Storage::SetSignature(TSignatureVersion version, const std::string& region) {
    m_signature = version;
    m_region = region.empty() ? std::string(DefaultRegion) : region;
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

void TS3Storage::SetRequestDeadline(int milliseconds) {
    m_requestDeadlineMs = milliseconds;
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

bool TS3Storage::PutObject(const std::string& bucket, const std::string& object, TStream& source, bool binary) {
    return Perform(
        {.verb = "PUT", .resource = "/" + bucket + "/" + object, .source = &source, .binary = binary, .transfer = true},
        bucket, object);
}

bool TS3Storage::GetObject(const std::string& bucket, const std::string& object, TStream& target) {
    TRequest request;
    request.verb = "GET";
    request.resource = "/" + bucket + "/" + object;
    if (heldInMemory(target))
        request.deliver = [&target](const std::string& body) { target.Write(body); };
    else
        request.target = &target;
    request.transfer = true;
    return Perform(request, bucket, object);
}

bool TS3Storage::ListBuckets(TMemoryStream& target) {
    return Perform(
        {.verb = "GET", .resource = "/", .deliver = [&target](const std::string& body) { target.Assign(body); }}, {},
        {});
}

bool TS3Storage::ListBucket(const std::string& bucket, TMemoryStream& target) {
    return ListBucket(bucket, {}, target);
}

bool TS3Storage::ListBucket(const std::string& bucket, const std::string& marker, TMemoryStream& target) {
    TRequest request;
    request.verb = "GET";
    request.resource = "/" + bucket;
    if (!marker.empty())
        request.query.emplace_back("marker", marker);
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

std::string TS3Storage::PayloadHashV4(const TRequest& request) const {
    if (request.source == nullptr)
        return sha256Hex({});
    if (request.binary && m_urlScheme == "https://")
        return UnsignedPayload;
    return sha256OfStream(*request.source);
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
    signedPart.payloadHash = payloadHash;
    return s3SignatureLines(signedPart, TSigV4Key{m_publicKey, m_privateKey, m_region, "s3"}, m_clock());
}

std::string TS3Storage::RegionHint(const THTTPSend& http) const {
    std::string region = responseHeader(http.Headers, "x-amz-bucket-region");
    const bool redirect = http.ResultCode == 301 || http.ResultCode == 307;
    if (region.empty() && (redirect || elementText(http.Document, "Code") == "AuthorizationHeaderMalformed"))
        region = elementText(http.Document, "Region");
    // A line break in it would make a line of its own; such a text is no region anyway.
    if (region.empty() || region == m_region || !headerBreakingCharacter(region).empty())
        return {};
    return "The service expects region " + region + ", not " + m_region + ": put Region=" + region +
           " into the [SERVICE] section of s3app.ini";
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
    {
        std::lock_guard lock(m_httpMutex);
        m_http = std::move(client);
    }
    // A cancel that came before this client existed found nothing to abort; the
    // cancel check still tells of it, and the client goes out aborted, sending nothing.
    std::function<bool()> cancelled;
    {
        std::lock_guard lock(m_statusMutex);
        cancelled = m_cancelCheck;
    }
    if (cancelled && cancelled())
        fresh.Sock().Abort();
    return fresh;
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
    // Checked per request rather than at start-up: the window shows the error on
    // its Error page like any other failed command.
    if (const std::string problem = endpointProblem(m_endpoint); !problem.empty()) {
        m_errorLines = {ErrorResultPrefix, "Request not sent: the endpoint \"" + printableEndpoint(m_endpoint) +
                                               "\" is not valid: " + problem};
        return false;
    }

    THTTPSend& http = NewHttpClient();
    // However the operation ends, Http is cleared and the client released first.
    struct TReleaseGuard {
        TS3Storage& storage;
        ~TReleaseGuard() { storage.ReleaseHttpClient(); }
    } releaseGuard{*this};

    if (!request.transfer)
        http.SetDeadline(m_requestDeadlineMs);
    const std::string url =
        m_urlScheme + m_endpoint + request.resource + (request.query.empty() ? "" : "?" + encodedQuery(request.query));
    const bool v2 = m_signature == TSignatureVersion::V2;
    const std::string date = v2 ? RequestDateText(m_clock()) : std::string();
    std::string contentType;
    if (request.source != nullptr) {
        contentType = request.binary ? "binary/octet-stream" : "text/html";
        http.MimeType = contentType;
        // The content type is signed, so it is sent even with an empty body.
        http.SendEmptyBodyHeaders = true;
    }
    if (v2)
        http.Headers.push_back("Date: " + date);
    // Hashed before the body is taken: a first pass over a file leaves it at its start.
    const std::string payloadHash = v2 ? std::string() : PayloadHashV4(request);
    std::optional<TStreamBodySource> streamedSource;
    if (request.source != nullptr && heldInMemory(*request.source)) {
        http.Document = request.source->ReadAll();
    } else if (request.source != nullptr) {
        streamedSource.emplace(*request.source);
        http.BodySource = &*streamedSource;
    }
    const auto succeeds = [&request](int code, const std::string& /*reason*/) {
        return request.successTest == TSuccessTest::NoContent ? code == 204 : isSuccessCode(code);
    };
    std::optional<TStreamBodySink> streamedTarget;
    if (request.target != nullptr) {
        streamedTarget.emplace(*request.target, succeeds);
        http.BodySink = &*streamedTarget;
    }
    if (v2) {
        http.Headers.push_back(MakeAuthorization(request.verb, {}, contentType, date, request.resource));
    } else {
        for (std::string& line : SignatureV4Lines(request, url, contentType, payloadHash))
            http.Headers.push_back(std::move(line));
    }

    const bool answered = http.HTTPMethod(request.verb, url);

    if (http.BodySourceChanged()) {
        m_errorLines = {ErrorResultPrefix, SourceChangedLine};
        return false;
    }
    if (!http.ResponseFault().empty()) {
        m_errorLines = {ErrorResultPrefix + http.ResultText, "Response refused: " + http.ResponseFault()};
        return false;
    }
    if (!http.FramingError().empty()) {
        m_errorLines = {ErrorResultPrefix + http.ResultText, "Response unreadable: " + http.FramingError()};
        return false;
    }
    if (!http.BodyComplete()) {
        // A body cut short is corrupt data: never delivered, never a success. Cut short
        // by our own abort it is the user's cancel, not a fault of the server's.
        m_errorLines = {ErrorResultPrefix + http.ResultText,
                        incompleteBodyLine(http.Sock().Aborted(), http.BodyReceived(), http.BodyExpected())};
        return false;
    }

    // An answer to a request that did not go out in full (a refused upload) is shown,
    // but it never makes the request a success.
    if (!http.RequestSentInFull() || !succeeds(http.ResultCode, http.ResultText)) {
        // A request that did not go out still holds its own body, which is the
        // user's data and no explanation: the reason line says what happened.
        const bool notSent = !answered && http.ResultCode == 500;
        SetErrorLines(http.ResultText, notSent ? std::string() : http.Document);
        // No answer came: say why, right under the result line.
        if (const std::string why = http.FailureText(); !why.empty())
            m_errorLines.insert(m_errorLines.begin() + 1, why);
        if (m_signature == TSignatureVersion::V4) {
            if (const std::string hint = RegionHint(http); !hint.empty())
                m_errorLines.push_back(hint);
        }
        return false;
    }
    if (request.deliver)
        request.deliver(http.Document);
    m_errorLines.clear();
    return true;
}
