// A loopback source and sink for the benchmarks, fast enough that the client under
// test is what limits a transfer.
//
//   sink_server [--cert server.pem --key server.key] [--listen ADDRESS] [--check-uploads]
//
// Listens on 127.0.0.1 (or the IPv4 ADDRESS given) at a port the system picks and
// prints that port on a line of its own. With a certificate, a connection whose first byte opens a TLS handshake
// is served over TLS and any other over plain HTTP, on the same port, so one
// endpoint serves both settings of a client's "use SSL" switch.
//
// What it answers (signatures are never checked):
//   PUT, POST          the body is read and thrown away; 200 OK, empty body, but:
//   POST ...?uploads   an InitiateMultipartUploadResult with an UploadId of its own:
//                      multipart uploads are taken, their parts thrown away like any PUT's body
//   POST ...?uploadId= a CompleteMultipartUploadResult under aws:kms, which tells
//                      clients that its ETag is no MD5 to check (the parts are gone)
//   GET ...?uploads    a ListMultipartUploadsResult of the uploads started and neither
//                      completed nor aborted (DELETE ...?uploadId=) yet: what a failed
//                      client left behind
//   GET/HEAD .../size-N  N bytes (a fixed pseudo-random pattern), with Content-Length;
//                      a single Range gets 206 and those bytes. The ETag is an
//                      opaque one, which clients do not compare with the body;
//                      .../md5-size-N sends the true ETag (the MD5 of the N bytes,
//                      worked out at the first request for N and kept), and
//                      .../noetag-size-N none at all, .../parts-P-size-N the true
//                      ETag of the N bytes stored in parts of P MiB (MD5 of MD5s-count)
//   GET .../keys-N     a ListBucketResult naming N keys, built once per N
//   GET .../pages-N    the same N keys in pages of at most 1000 (or max-keys): after
//                      "marker" or "start-after", or from a "continuation-token"
//                      with "list-type=2"; IsTruncated says whether more follow
//   GET /              a ListAllMyBucketsResult naming one bucket
//   GET ...?location   a LocationConstraint
//   HEAD of anything else  404; GET of anything else  an empty ListBucketResult
//   DELETE             204
// HTTP/1.1 requests keep the connection open unless they ask otherwise; HTTP/1.0
// ones end it after the response. "Expect: 100-continue" gets its interim answer.
//
// --check-uploads hashes what it throws away, so that a benchmark can tell that an
// upload arrived whole even when connections were cut under it: a PUT answers with
// the MD5 of its body as ETag, a part with the MD5 of the part, a completion with the
// multipart ETag of the parts received (no aws:kms), and each finished upload is
// told on stderr as
//   sink: put key=KEY bytes=N etag=MD5
//   sink: complete key=KEY upload=ID parts=N part_bytes=BYTES_OF_THE_FIRST bytes=N etag=MD5-N
// A part sent again replaces the one before; a part whose body never ended is not kept.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t PieceSize = 1 << 20;
constexpr std::size_t MaxHeaderBytes = 64 * 1024;
constexpr char S3Namespace[] = "http://s3.amazonaws.com/doc/2006-03-01/";
// An ETag of the multipart kind, for the answers to uploads: clients then do not
// compare it with an MD5 of the body.
constexpr char MultipartETag[] = "\"00000000000000000000000000000000-1\"";
// The ETag of the objects served without a check: some stores give such opaque
// ones, which name no MD5 of the bytes and no parts (a multipart ETag of one
// part is the MD5 of the body's MD5, which a client may check).
constexpr char OpaqueETag[] = "\"bench-sink-object\"";

// Set once by --check-uploads, before the first connection.
bool checkUploads = false;

class TMd5 {
public:
    TMd5() : m_context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_context, EVP_md5(), nullptr); }
    ~TMd5() { EVP_MD_CTX_free(m_context); }
    TMd5(const TMd5&) = delete;
    TMd5& operator=(const TMd5&) = delete;
    void add(const void* data, std::size_t size) { EVP_DigestUpdate(m_context, data, size); }
    // The raw 16 bytes.
    std::string digest() {
        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_context, bytes, &length);
        return std::string(reinterpret_cast<const char*>(bytes), length);
    }

private:
    EVP_MD_CTX* m_context;
};

std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char byte : bytes) {
        out.push_back(digits[static_cast<unsigned char>(byte) >> 4]);
        out.push_back(digits[static_cast<unsigned char>(byte) & 15]);
    }
    return out;
}

struct PartReceived {
    std::string md5; // raw
    std::uint64_t bytes;
};

struct UploadOpen {
    std::string key;
    std::map<long, PartReceived> parts;
};

// The multipart uploads started and not yet completed or aborted.
class TUploads {
public:
    std::string start(const std::string& key) {
        std::lock_guard lock(m_mutex);
        const std::string id = "bench-upload-" + std::to_string(++m_started);
        m_open[id] = UploadOpen{key, {}};
        return id;
    }
    void addPart(const std::string& id, long number, PartReceived part) {
        std::lock_guard lock(m_mutex);
        if (const auto found = m_open.find(id); found != m_open.end())
            found->second.parts[number] = std::move(part);
    }
    std::optional<UploadOpen> finish(const std::string& id) {
        std::lock_guard lock(m_mutex);
        const auto found = m_open.find(id);
        if (found == m_open.end())
            return std::nullopt;
        UploadOpen upload = std::move(found->second);
        m_open.erase(found);
        return upload;
    }
    std::map<std::string, std::string> open() const {
        std::lock_guard lock(m_mutex);
        std::map<std::string, std::string> keys;
        for (const auto& [id, upload] : m_open)
            keys[id] = upload.key;
        return keys;
    }

private:
    mutable std::mutex m_mutex;
    unsigned long m_started = 0;
    std::map<std::string, UploadOpen> m_open;
};

TUploads uploads;

// The bytes every download sends, repeated: random enough that no layer can compress them.
const std::vector<char>& pattern() {
    static const std::vector<char> bytes = [] {
        std::vector<char> out(PieceSize);
        std::uint64_t state = 0x9E3779B97F4A7C15ULL;
        for (char& byte : out) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            byte = static_cast<char>(state >> 56);
        }
        return out;
    }();
    return bytes;
}

// The quoted MD5 of the first size bytes of the repeated pattern, as S3 makes the
// ETag of an object stored from one PUT; worked out once per size.
std::string trueETag(std::uint64_t size) {
    static std::mutex mutex;
    static std::map<std::uint64_t, std::string> known;
    std::lock_guard lock(mutex);
    if (const auto found = known.find(size); found != known.end())
        return found->second;
    const std::vector<char>& bytes = pattern();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()));
        EVP_DigestUpdate(context, bytes.data(), piece);
        left -= piece;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string etag = "\"";
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        etag += hex;
    }
    etag += "\"";
    return known.emplace(size, etag).first->second;
}

// The raw MD5 of length bytes of the repeated pattern from offset on.
std::string patternMd5(std::uint64_t offset, std::uint64_t length) {
    const std::vector<char>& bytes = pattern();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    for (std::uint64_t at = offset, end = offset + length; at < end;) {
        const std::size_t from = static_cast<std::size_t>(at % bytes.size());
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, bytes.size() - from));
        EVP_DigestUpdate(context, bytes.data() + from, piece);
        at += piece;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length_ = 0;
    EVP_DigestFinal_ex(context, digest, &length_);
    EVP_MD_CTX_free(context);
    return std::string(reinterpret_cast<const char*>(digest), length_);
}

// The quoted ETag S3 gives the first size bytes of the pattern stored as a
// multipart upload in parts of partBytes: the MD5 of the parts' MD5s, "-" and
// their number; worked out once per size and part size.
std::string multipartTrueETag(std::uint64_t size, std::uint64_t partBytes) {
    static std::mutex mutex;
    static std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> known;
    std::lock_guard lock(mutex);
    if (const auto found = known.find({size, partBytes}); found != known.end())
        return found->second;
    std::string md5s;
    std::uint64_t parts = 0;
    for (std::uint64_t at = 0; at < size; at += partBytes, ++parts)
        md5s += patternMd5(at, std::min(partBytes, size - at));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(md5s.data(), md5s.size(), digest, &length, EVP_md5(), nullptr);
    std::string etag = "\"";
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        etag += hex;
    }
    etag.append("-").append(std::to_string(parts)).append("\"");
    return known.emplace(std::pair{size, partBytes}, etag).first->second;
}

// The ETag line an object's answer carries; "" for none.
std::string etagLineFor(const std::string& target, std::uint64_t size) {
    if (target.find("/noetag-size-") != std::string::npos)
        return {};
    // .../parts-P-size-N: stored as a multipart upload in parts of P MiB.
    if (const std::size_t at = target.find("/parts-"); at != std::string::npos) {
        const std::uint64_t partMiB = std::strtoull(target.c_str() + at + 7, nullptr, 10);
        if (partMiB > 0)
            return std::string("ETag: ").append(multipartTrueETag(size, partMiB << 20)).append("\r\n");
    }
    if (target.find("/md5-size-") != std::string::npos)
        return "ETag: " + trueETag(size) + "\r\n";
    return std::string("ETag: ") + OpaqueETag + "\r\n";
}

// One accepted connection, plain or TLS.
class Connection {
public:
    Connection(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl) {}
    ~Connection() {
        if (m_ssl != nullptr) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
        ::close(m_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Some bytes (> 0), 0 at the end of the stream, < 0 on an error.
    long read(char* buffer, std::size_t size) {
        if (m_ssl != nullptr) {
            std::size_t got = 0;
            if (SSL_read_ex(m_ssl, buffer, size, &got) == 1)
                return static_cast<long>(got);
            return SSL_get_error(m_ssl, 0) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        for (;;) {
            const ssize_t got = ::recv(m_fd, buffer, size, 0);
            if (got < 0 && errno == EINTR)
                continue;
            return static_cast<long>(got);
        }
    }

    bool writeAll(const char* data, std::size_t size) {
        while (size > 0) {
            std::size_t sent = 0;
            if (m_ssl != nullptr) {
                if (SSL_write_ex(m_ssl, data, size, &sent) != 1)
                    return false;
            } else {
                const ssize_t put = ::send(m_fd, data, size, MSG_NOSIGNAL);
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0)
                    return false;
                sent = static_cast<std::size_t>(put);
            }
            data += sent;
            size -= sent;
        }
        return true;
    }
    bool writeAll(std::string_view text) { return writeAll(text.data(), text.size()); }

private:
    int m_fd;
    SSL* m_ssl;
};

struct Request {
    std::string method;
    std::string target;
    std::string version;
    std::map<std::string, std::string> headers; // names in lower case

    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

std::string lower(std::string text) {
    for (char& ch : text)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return std::string(text);
}

std::optional<Request> parseHead(std::string_view head) {
    Request request;
    std::size_t lineEnd = head.find("\r\n");
    const std::string_view first = head.substr(0, lineEnd);
    const std::size_t a = first.find(' ');
    const std::size_t b = first.rfind(' ');
    if (a == std::string_view::npos || b <= a)
        return std::nullopt;
    request.method = std::string(first.substr(0, a));
    request.target = std::string(first.substr(a + 1, b - a - 1));
    request.version = std::string(first.substr(b + 1));
    while (lineEnd != std::string_view::npos && lineEnd + 2 < head.size()) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string_view line =
            head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            request.headers[lower(std::string(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    return request;
}

// The number after "<word>-" in the request target, if there is one.
std::optional<std::uint64_t> numberAfter(const std::string& target, const std::string& word) {
    const std::size_t at = target.rfind(word + "-");
    if (at == std::string::npos)
        return std::nullopt;
    std::size_t pos = at + word.size() + 1;
    if (pos >= target.size() || !std::isdigit(static_cast<unsigned char>(target[pos])))
        return std::nullopt;
    std::uint64_t value = 0;
    while (pos < target.size() && std::isdigit(static_cast<unsigned char>(target[pos])))
        value = value * 10 + static_cast<std::uint64_t>(target[pos++] - '0');
    return value;
}

// The key of the i-th item of every listing: in the order of their index, byte for byte.
std::string keyOf(std::uint64_t i) {
    char key[64];
    const int length = std::snprintf(key, sizeof key, "photos/%03llu/img-%07llu.jpg",
                                     static_cast<unsigned long long>(i / 1000), static_cast<unsigned long long>(i));
    return std::string(key, static_cast<std::size_t>(length));
}

// The index of the key after which a listing goes on; 0 for none or one this sink never gave.
std::uint64_t indexAfter(const std::string& key) {
    const std::size_t at = key.rfind("img-");
    if (at == std::string::npos)
        return 0;
    return std::strtoull(key.c_str() + at + 4, nullptr, 10) + 1;
}

void appendContents(std::string& body, std::uint64_t i) {
    char entry[512];
    const int length = std::snprintf(
        entry, sizeof entry,
        "<Contents><Key>%s</Key><LastModified>2024-05-01T12:%02llu:%02llu.000Z"
        "</LastModified><ETag>&quot;%016llx%016llx&quot;</ETag><Size>%llu</Size><Owner><ID>"
        "75aa57f09aa0c8caeab4f8c24e99d10f8e7faeebf76c078efc7c6caea54ba06a</ID><DisplayName>bench"
        "</DisplayName></Owner><StorageClass>STANDARD</StorageClass></Contents>",
        keyOf(i).c_str(), static_cast<unsigned long long>(i / 60 % 60), static_cast<unsigned long long>(i % 60),
        static_cast<unsigned long long>(i * 0x9E3779B97F4A7C15ULL),
        static_cast<unsigned long long>(~i * 0xC2B2AE3D27D4EB4FULL),
        static_cast<unsigned long long>(1000 + i * 37 % 100000));
    body.append(entry, static_cast<std::size_t>(length));
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

// The decoded value of a query parameter of target, if it is there.
std::optional<std::string> queryValue(const std::string& target, const std::string& name) {
    const std::size_t question = target.find('?');
    if (question == std::string::npos)
        return std::nullopt;
    std::string_view query = std::string_view(target).substr(question + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t equals = pair.find('=');
        if (pair.substr(0, equals) == name)
            return percentDecoded(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// The object a request names: its path after the bucket, decoded.
std::string keyOfTarget(const std::string& target) {
    const std::string path = target.substr(0, target.find('?'));
    const std::size_t slash = path.find('/', 1);
    return slash == std::string::npos ? std::string() : percentDecoded(path.substr(slash + 1));
}

// One page of a listing of keys items, as the request target asks for it.
std::string listingPage(std::uint64_t keys, const std::string& target) {
    const bool v2 = queryValue(target, "list-type").value_or("") == "2";
    std::string after = queryValue(target, "marker").value_or("");
    if (v2)
        after = queryValue(target, "continuation-token").value_or(queryValue(target, "start-after").value_or(""));
    std::uint64_t pageSize = 1000;
    if (const auto max = queryValue(target, "max-keys"); max && !max->empty())
        pageSize = std::clamp<std::uint64_t>(std::strtoull(max->c_str(), nullptr, 10), 1, 1000);
    const std::uint64_t first = std::min(indexAfter(after), keys);
    const std::uint64_t end = std::min(keys, first + pageSize);
    const bool truncated = end < keys;
    std::string body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"") +
                       S3Namespace + "\"><Name>bench</Name><Prefix></Prefix>";
    if (v2) {
        body += "<KeyCount>" + std::to_string(end - first) + "</KeyCount>";
        if (!after.empty())
            body += "<ContinuationToken>" + after + "</ContinuationToken>";
        if (truncated)
            body += "<NextContinuationToken>" + keyOf(end - 1) + "</NextContinuationToken>";
    } else {
        body += "<Marker>" + after + "</Marker>";
    }
    body += "<MaxKeys>" + std::to_string(pageSize) + "</MaxKeys><IsTruncated>" + (truncated ? "true" : "false") +
            "</IsTruncated>";
    for (std::uint64_t i = first; i < end; ++i)
        appendContents(body, i);
    body += "</ListBucketResult>";
    return body;
}

std::string listingBody(std::uint64_t keys) {
    static std::mutex mutex;
    static std::map<std::uint64_t, std::string> built;
    std::lock_guard lock(mutex);
    auto found = built.find(keys);
    if (found != built.end())
        return found->second;
    // Shaped like a real bucket listing: the declaration on a line of its own, the rest on one line.
    std::string body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"") +
                       S3Namespace + "\"><Name>bench</Name><Prefix></Prefix><Marker></Marker><MaxKeys>" +
                       std::to_string(keys) + "</MaxKeys><IsTruncated>false</IsTruncated>";
    for (std::uint64_t i = 0; i < keys; ++i)
        appendContents(body, i);
    body += "</ListBucketResult>";
    return built.emplace(keys, std::move(body)).first->second;
}

const char* statusLine(int status) {
    switch (status) {
    case 200:
        return "200 OK";
    case 204:
        return "204 No Content";
    case 206:
        return "206 Partial Content";
    case 400:
        return "400 Bad Request";
    default:
        return "404 Not Found";
    }
}

// Clients compare the server's clock with their own.
std::string httpDateNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

std::string responseHead(const Request& request, int status, std::uint64_t length, const char* contentType,
                         bool keepAlive, const std::string& etagLine = std::string("ETag: ") + MultipartETag + "\r\n") {
    std::string head = (request.version == "HTTP/1.0" ? "HTTP/1.0 " : "HTTP/1.1 ") + std::string(statusLine(status)) +
                       "\r\nServer: s3app-bench-sink\r\nDate: " + httpDateNow() + "\r\n";
    if ((status == 200 || status == 206) && request.method != "PUT" && request.method != "POST")
        head += "Last-Modified: Wed, 01 May 2024 12:00:00 GMT\r\n";
    head += etagLine + "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return head;
}

// Throws away a request body: Content-Length bytes, or a chunked body. buffered holds
// what was read past the header block already; on return it holds what follows the body.
// With a hash, the body's bytes (a chunked body's data alone) go through it on the way.
bool discardBody(Connection& connection, const Request& request, std::string& buffered, std::vector<char>& scratch,
                 TMd5* hash = nullptr, std::uint64_t* bodyBytes = nullptr) {
    auto fill = [&]() {
        const long got = connection.read(scratch.data(), scratch.size());
        if (got <= 0)
            return false;
        buffered.append(scratch.data(), static_cast<std::size_t>(got));
        return true;
    };
    auto skip = [&](std::uint64_t left, bool data) {
        if (data && bodyBytes != nullptr)
            *bodyBytes += left;
        const std::size_t inBuffer = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffered.size()));
        if (data && hash != nullptr)
            hash->add(buffered.data(), inBuffer);
        buffered.erase(0, inBuffer);
        left -= inBuffer;
        while (left > 0) {
            const long got = connection.read(scratch.data(),
                                             static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size())));
            if (got <= 0)
                return false;
            if (data && hash != nullptr)
                hash->add(scratch.data(), static_cast<std::size_t>(got));
            left -= static_cast<std::uint64_t>(got);
        }
        return true;
    };
    if (lower(request.header("transfer-encoding")).find("chunked") != std::string::npos) {
        for (;;) {
            std::size_t lineEnd;
            while ((lineEnd = buffered.find("\r\n")) == std::string::npos)
                if (!fill())
                    return false;
            const std::uint64_t size = std::strtoull(buffered.c_str(), nullptr, 16);
            buffered.erase(0, lineEnd + 2);
            if (size == 0) {
                // Trailers, if any, up to the empty line.
                while ((lineEnd = buffered.find("\r\n")) != 0) {
                    if (lineEnd == std::string::npos) {
                        if (!fill())
                            return false;
                        continue;
                    }
                    buffered.erase(0, lineEnd + 2);
                }
                buffered.erase(0, 2);
                return true;
            }
            if (!skip(size, true) || !skip(2, false)) // the chunk and its line end
                return false;
        }
    }
    return skip(std::strtoull(request.header("content-length").c_str(), nullptr, 10), true);
}

// The bytes of an object from offset on: the pattern, repeated.
bool sendPattern(Connection& connection, std::uint64_t offset, std::uint64_t size) {
    const std::vector<char>& bytes = pattern();
    std::size_t at = static_cast<std::size_t>(offset % bytes.size());
    while (size > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes.size() - at));
        if (!connection.writeAll(bytes.data() + at, piece))
            return false;
        size -= piece;
        at = 0;
    }
    return true;
}

struct ByteRange {
    std::uint64_t first;
    std::uint64_t length;
};

// One range of "bytes=first-last", "bytes=first-" or "bytes=-suffix" within size;
// nothing for no header or one this sink does not serve (which then gets the whole object).
std::optional<ByteRange> parseRange(const std::string& header, std::uint64_t size) {
    if (header.rfind("bytes=", 0) != 0 || header.find(',') != std::string::npos || size == 0)
        return std::nullopt;
    const std::string bounds = header.substr(6);
    const std::size_t dash = bounds.find('-');
    if (dash == std::string::npos)
        return std::nullopt;
    const std::string from = bounds.substr(0, dash);
    const std::string to = bounds.substr(dash + 1);
    if (from.empty()) {
        const std::uint64_t suffix = std::min<std::uint64_t>(std::strtoull(to.c_str(), nullptr, 10), size);
        return suffix == 0 ? std::nullopt : std::optional<ByteRange>({size - suffix, suffix});
    }
    const std::uint64_t first = std::strtoull(from.c_str(), nullptr, 10);
    std::uint64_t last = to.empty() ? size - 1 : std::strtoull(to.c_str(), nullptr, 10);
    last = std::min(last, size - 1);
    if (first > last)
        return std::nullopt;
    return ByteRange{first, last - first + 1};
}

// One request and its answer; false when the connection is to end.
bool serveOne(Connection& connection, std::string& buffered, std::vector<char>& scratch) {
    std::size_t headEnd;
    while ((headEnd = buffered.find("\r\n\r\n")) == std::string::npos) {
        if (buffered.size() > MaxHeaderBytes)
            return false;
        const long got = connection.read(scratch.data(), scratch.size());
        if (got <= 0)
            return false;
        buffered.append(scratch.data(), static_cast<std::size_t>(got));
    }
    const std::optional<Request> parsed = parseHead(std::string_view(buffered).substr(0, headEnd + 2));
    buffered.erase(0, headEnd + 4);
    if (!parsed)
        return false;
    const Request& request = *parsed;
    const std::string connectionHeader = lower(request.header("connection"));
    const bool keepAlive = request.version == "HTTP/1.1" ? connectionHeader.find("close") == std::string::npos
                                                         : connectionHeader.find("keep-alive") != std::string::npos;

    if (request.method == "PUT" || request.method == "POST") {
        if (lower(request.header("expect")) == "100-continue" && !connection.writeAll("HTTP/1.1 100 Continue\r\n\r\n"))
            return false;
        const std::optional<std::string> uploadId = queryValue(request.target, "uploadId");
        const bool hashed = checkUploads && request.method == "PUT";
        TMd5 hash;
        std::uint64_t bodyBytes = 0;
        if (!discardBody(connection, request, buffered, scratch, hashed ? &hash : nullptr, &bodyBytes))
            return false;
        std::string body;
        std::string head;
        if (request.method == "POST" && request.target.find("?uploads") != std::string::npos) {
            body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult xmlns=\"") +
                   S3Namespace + "\"><Bucket>bench</Bucket><Key>k</Key><UploadId>" +
                   uploads.start(keyOfTarget(request.target)) + "</UploadId></InitiateMultipartUploadResult>";
            head = responseHead(request, 200, body.size(), "application/xml", keepAlive);
        } else if (request.method == "POST" && uploadId) {
            const std::optional<UploadOpen> finished = uploads.finish(*uploadId);
            std::string etag = MultipartETag;
            if (checkUploads && finished) {
                TMd5 ofParts;
                std::uint64_t bytes = 0;
                for (const auto& [number, part] : finished->parts) {
                    ofParts.add(part.md5.data(), part.md5.size());
                    bytes += part.bytes;
                }
                const std::size_t count = finished->parts.size();
                etag = "\"" + hexOf(ofParts.digest()) + "-" + std::to_string(count) + "\"";
                std::fprintf(stderr, "sink: complete key=%s upload=%s parts=%zu part_bytes=%llu bytes=%llu etag=%s\n",
                             finished->key.c_str(), uploadId->c_str(), count,
                             static_cast<unsigned long long>(count ? finished->parts.begin()->second.bytes : 0),
                             static_cast<unsigned long long>(bytes), etag.substr(1, etag.size() - 2).c_str());
            }
            body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult xmlns=\"") +
                   S3Namespace + "\"><Bucket>bench</Bucket><Key>k</Key><ETag>" + etag +
                   "</ETag></CompleteMultipartUploadResult>";
            head = responseHead(request, 200, body.size(), "application/xml", keepAlive, "ETag: " + etag + "\r\n");
            if (!checkUploads)
                head.insert(head.size() - 2, "x-amz-server-side-encryption: aws:kms\r\n");
        } else if (hashed) {
            const std::string md5 = hash.digest();
            const std::optional<std::string> partNumber = queryValue(request.target, "partNumber");
            if (uploadId && partNumber)
                uploads.addPart(*uploadId, std::atol(partNumber->c_str()), PartReceived{md5, bodyBytes});
            else
                std::fprintf(stderr, "sink: put key=%s bytes=%llu etag=%s\n", keyOfTarget(request.target).c_str(),
                             static_cast<unsigned long long>(bodyBytes), hexOf(md5).c_str());
            head = responseHead(request, 200, 0, "application/xml", keepAlive, "ETag: \"" + hexOf(md5) + "\"\r\n");
        } else {
            head = responseHead(request, 200, 0, "application/xml", keepAlive);
        }
        return connection.writeAll(head + body) && keepAlive;
    }
    if (request.method == "DELETE") {
        if (const std::optional<std::string> uploadId = queryValue(request.target, "uploadId"))
            uploads.finish(*uploadId);
        return connection.writeAll(responseHead(request, 204, 0, "application/xml", keepAlive)) && keepAlive;
    }

    const bool head = request.method == "HEAD";
    if (!head && request.method != "GET") {
        connection.writeAll(responseHead(request, 400, 0, "application/xml", false));
        return false;
    }

    if (const auto size = numberAfter(request.target, "size")) {
        const std::string etagLine = etagLineFor(request.target, *size);
        // Clients that download in parallel ask for ranges.
        if (const auto range = parseRange(request.header("range"), *size)) {
            std::string response =
                responseHead(request, 206, range->length, "application/octet-stream", keepAlive, etagLine);
            response.insert(response.size() - 2, "Content-Range: bytes " + std::to_string(range->first) + "-" +
                                                     std::to_string(range->first + range->length - 1) + "/" +
                                                     std::to_string(*size) + "\r\n");
            if (!connection.writeAll(response))
                return false;
            return (head || sendPattern(connection, range->first, range->length)) && keepAlive;
        }
        if (!connection.writeAll(responseHead(request, 200, *size, "application/octet-stream", keepAlive, etagLine)))
            return false;
        return (head || sendPattern(connection, 0, *size)) && keepAlive;
    }
    if (head)
        return connection.writeAll(responseHead(request, 404, 0, "application/xml", keepAlive)) && keepAlive;

    std::string body;
    if (queryValue(request.target, "uploads")) {
        body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListMultipartUploadsResult xmlns=\"") +
               S3Namespace + "\"><Bucket>bench</Bucket><IsTruncated>false</IsTruncated>";
        for (const auto& [id, key] : uploads.open())
            body += "<Upload><Key>" + key + "</Key><UploadId>" + id + "</UploadId></Upload>";
        body += "</ListMultipartUploadsResult>";
    } else if (request.target.find("location") != std::string::npos && request.target.find('?') != std::string::npos)
        body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LocationConstraint xmlns=\"") + S3Namespace +
               "\"></LocationConstraint>";
    else if (const auto paged = numberAfter(request.target.substr(0, request.target.find('?')), "pages"))
        body = listingPage(*paged, request.target);
    else if (const auto keys = numberAfter(request.target, "keys"))
        body = listingBody(*keys);
    else if (request.target == "/")
        body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult xmlns=\"") +
               S3Namespace +
               "\"><Owner><ID>bench</ID><DisplayName>bench</DisplayName></Owner><Buckets><Bucket><Name>bench</Name>"
               "<CreationDate>2024-05-01T12:00:00.000Z</CreationDate></Bucket></Buckets></ListAllMyBucketsResult>";
    else
        body = listingBody(0);
    return connection.writeAll(responseHead(request, 200, body.size(), "application/xml", keepAlive) + body) &&
           keepAlive;
}

void serve(int fd, SSL_CTX* tls) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* ssl = nullptr;
    unsigned char first = 0;
    // A TLS client speaks first with a handshake record (content type 22).
    if (tls != nullptr && ::recv(fd, &first, 1, MSG_PEEK) == 1 && first == 0x16) {
        ssl = SSL_new(tls);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            ::close(fd);
            return;
        }
    }
    Connection connection(fd, ssl);
    std::string buffered;
    std::vector<char> scratch(PieceSize);
    while (serveOne(connection, buffered, scratch)) {
    }
}

SSL_CTX* makeTlsContext(const char* certFile, const char* keyFile) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, certFile) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, keyFile, SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        std::exit(2);
    }
    SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
    return context;
}

} // namespace

int main(int argc, char** argv) {
    const char* certFile = nullptr;
    const char* keyFile = nullptr;
    const char* listenAddress = nullptr;
    bool argumentsOk = true;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--check-uploads") == 0)
            checkUploads = true;
        else if (hasValue && std::strcmp(argv[i], "--cert") == 0)
            certFile = argv[++i];
        else if (hasValue && std::strcmp(argv[i], "--key") == 0)
            keyFile = argv[++i];
        else if (hasValue && std::strcmp(argv[i], "--listen") == 0)
            listenAddress = argv[++i];
        else
            argumentsOk = false;
    }
    in_addr listenOn{};
    listenOn.s_addr = htonl(INADDR_LOOPBACK);
    const bool addressOk = listenAddress == nullptr || ::inet_pton(AF_INET, listenAddress, &listenOn) == 1;
    if ((certFile == nullptr) != (keyFile == nullptr) || !argumentsOk || !addressOk) {
        std::fprintf(stderr, "usage: sink_server [--cert FILE --key FILE] [--listen IPV4] [--check-uploads]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* tls = certFile != nullptr ? makeTlsContext(certFile, keyFile) : nullptr;

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = listenOn;
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 128) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("sink_server");
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);
    pattern(); // built before the first client waits for it

    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE)
                continue;
            std::perror("sink_server: accept");
            return 1;
        }
        std::thread(serve, fd, tls).detach();
    }
}
