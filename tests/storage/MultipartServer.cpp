/*
 * Answers S3 object and multipart requests from maps in memory. Each connection runs through
 * handle(), which reads and logs one request, offers it to the fault handler and otherwise sends
 * what respond() returns. respond() picks the operation from the verb and the query, and it alone
 * changes uploads and objects. m_mutex guards all that state, because the test reads it while
 * connections are being served.
 */
#include "MultipartServer.h"

#include "storage/SigningV4.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace {

// Returns "" when the text is not valid base64. An MD5 arrives as 24 characters ending in "==":
// EVP_DecodeBlock reports 18 bytes, and dropping one for each "=" leaves the 16 real ones.
std::string base64Decoded(const std::string& text) {
    std::string out(text.size(), '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0)
        return {};
    std::size_t size = static_cast<std::size_t>(length);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        --size;
    out.resize(size);
    return out;
}

// The value of name in the query of target; "" when absent; present tells whether it is there.
std::string queryValue(const std::string& target, const std::string& name, bool* present = nullptr) {
    const std::size_t question = target.find('?');
    if (present != nullptr)
        *present = false;
    if (question == std::string::npos)
        return {};
    std::size_t at = question + 1;
    while (at <= target.size()) {
        std::size_t end = target.find('&', at);
        if (end == std::string::npos)
            end = target.size();
        // The whole name is compared, so "uploads" does not match "uploadId". A pair without "="
        // yields "" just as a missing one does, which is why "?uploads" has to be detected through
        // present. Values are returned without percent-decoding.
        const std::string pair = target.substr(at, end - at);
        const std::size_t equals = pair.find('=');
        if (pair.substr(0, equals) == name) {
            if (present != nullptr)
                *present = true;
            return equals == std::string::npos ? std::string() : pair.substr(equals + 1);
        }
        at = end + 1;
    }
    return {};
}

std::string pathOf(const std::string& target) {
    return target.substr(0, target.find('?'));
}

std::string errorBody(const std::string& code) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" + code +
           "</Message></Error>";
}

} // namespace

MultipartServer::MultipartServer(Fault fault, ScriptedServer::Options options) : m_fault(std::move(fault)) {
    // Created in the body, when the mutex, the maps and the fault handler are already initialized,
    // because handle() uses them from the server's side.
    m_server =
        std::make_unique<ScriptedServer>([this](ScriptedServer::Connection& c) { handle(c); }, std::move(options));
}

std::string MultipartServer::endpoint() const {
    return "127.0.0.1:" + std::to_string(m_server->port());
}

void MultipartServer::setEmptyCompletionETag(bool empty) {
    std::lock_guard lock(m_mutex);
    m_emptyCompletionETag = empty;
}

void MultipartServer::setReadPartBodies(bool read) {
    std::lock_guard lock(m_mutex);
    m_readPartBodies = read;
}

// The 16 digest bytes, or "" when OpenSSL fails. The raw form is needed for comparing Content-MD5
// and for building a multipart ETag.
std::string MultipartServer::md5Raw(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (EVP_Q_digest(nullptr, "MD5", nullptr, bytes.data(), bytes.size(), digest, &length) != 1)
        return {};
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string MultipartServer::md5Hex(const std::string& bytes) {
    return lowerHex(md5Raw(bytes));
}

std::string MultipartServer::answer(int code, const std::string& reason, const std::string& body,
                                    const std::string& headers) {
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void MultipartServer::handle(ScriptedServer::Connection& connection) {
    std::string raw = connection.readHead();
    RawRequest request;
    if (!parseRequest(raw, request))
        return;
    bool readBody = true;
    {
        // The lock covers just this block. The fault handler and the socket reads run without it,
        // so a handler may call the public getters, which take the same non-recursive mutex. The
        // request is logged before its body is read, so dropped and cut-off requests are listed
        // too.
        std::lock_guard lock(m_mutex);
        m_requestLines.push_back(request.verb + " " + request.target);
        bool isPart = false;
        queryValue(request.target, "partNumber", &isPart);
        readBody = !isPart || m_readPartBodies;
    }
    const auto readBodyOf = [&connection](RawRequest& r) {
        const std::string announced = r.header("Content-Length");
        const std::size_t length = announced.empty() ? 0 : static_cast<std::size_t>(std::stoull(announced));
        r.body = connection.readBytes(length);
        // False when the connection delivered fewer bytes than announced; the request is then
        // given up without an answer. No Content-Length means an empty body.
        return r.body.size() == length;
    };
    if (readBody && !readBodyOf(request))
        return;
    if (m_fault && m_fault(request, connection))
        return;
    // A part whose body was held back for the fault handler is read now, because respond() needs
    // the bytes for the MD5 check.
    if (!readBody && !readBodyOf(request))
        return;
    connection.send(respond(request));
    connection.close();
}

std::string MultipartServer::respond(const RawRequest& request) {
    // Held for the whole request, so each one sees and changes the uploads and objects as a single
    // step. The order of the branches matters: the multipart forms of POST and PUT are tested
    // before the plain PUT.
    std::lock_guard lock(m_mutex);
    const std::string path = pathOf(request.target);
    bool uploads = false;
    queryValue(request.target, "uploads", &uploads);
    const std::string uploadId = queryValue(request.target, "uploadId");
    const std::string partNumber = queryValue(request.target, "partNumber");

    if (request.verb == "POST" && uploads) {
        // Numbers start at 1, so the first ID is "upload~1", and they are not reused after an
        // abort.
        const std::string id = "upload~" + std::to_string(++m_nextUpload);
        m_uploads[id] = Upload{path, {}, true, false};
        return answer(200, "OK",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult "
                      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>b</Bucket><Key>k</Key><UploadId>" +
                          id + "</UploadId></InitiateMultipartUploadResult>");
    }
    const auto upload = m_uploads.find(uploadId);
    // An upload counts as known only while it is open and only under the path it was started for.
    // A completed or aborted ID therefore gets the same 404 as one that never existed.
    const bool known =
        !uploadId.empty() && upload != m_uploads.end() && upload->second.open && upload->second.path == path;
    if (!uploadId.empty() && !known)
        return answer(404, "Not Found", errorBody("NoSuchUpload"));
    if (request.verb == "PUT" && !partNumber.empty()) {
        // Both sides are raw digests. A missing or undecodable Content-MD5 becomes "", which
        // cannot equal 16 bytes, so the part is refused.
        if (base64Decoded(request.header("Content-MD5")) != md5Raw(request.body))
            return answer(400, "Bad Request", errorBody("BadDigest"));
        // Sending a part number again replaces the earlier bytes.
        upload->second.parts[std::stoi(partNumber)] = request.body;
        return answer(200, "OK", "", "ETag: \"" + md5Hex(request.body) + "\"\r\n");
    }
    if (request.verb == "POST" && !uploadId.empty()) {
        // The parts the body names, in order: <Part><PartNumber>N</PartNumber><ETag>E</ETag></Part>.
        std::string bytes;
        std::string md5s;
        int count = 0;
        const std::string& body = request.body;
        // The closing ">" in the search text keeps "<PartNumber>" from being taken for the start
        // of a part.
        for (std::size_t at = body.find("<Part>"); at != std::string::npos; at = body.find("<Part>", at + 1)) {
            const std::size_t numberAt = body.find("<PartNumber>", at);
            const std::size_t numberEnd = body.find("</PartNumber>", at);
            const std::size_t etagAt = body.find("<ETag>", at);
            const std::size_t etagEnd = body.find("</ETag>", at);
            if (numberAt == std::string::npos || numberEnd == std::string::npos || etagAt == std::string::npos ||
                etagEnd == std::string::npos)
                return answer(400, "Bad Request", errorBody("MalformedXML"));
            // 12 and 6 are the lengths of the opening tags "<PartNumber>" and "<ETag>".
            const int number = std::atoi(body.substr(numberAt + 12, numberEnd - numberAt - 12).c_str());
            const std::string etag = body.substr(etagAt + 6, etagEnd - etagAt - 6);
            const auto part = upload->second.parts.find(number);
            // Numbers must run 1, 2, 3 without a gap: a list of 1 and 3 fails at its second entry,
            // where 2 is expected. The ETag must be the quoted one that the part's upload was
            // answered with.
            if (number != count + 1 || part == upload->second.parts.end() || etag != "\"" + md5Hex(part->second) + "\"")
                return answer(400, "Bad Request", errorBody("InvalidPart"));
            bytes += part->second;
            md5s += md5Raw(part->second);
            ++count;
        }
        if (count == 0)
            return answer(400, "Bad Request", errorBody("MalformedXML"));
        // The MD5 is taken over the parts' raw digests, not over the object's bytes. Two parts
        // give 32 bytes to hash and an ETag ending in "-2".
        const std::string etag = "\"" + md5Hex(md5s) + "-" + std::to_string(count) + "\"";
        m_objects[path] = {bytes, etag};
        // The entry stays in the map, so startedUploads() still counts it while openUploads()
        // leaves it out.
        upload->second.open = false;
        // m_emptyCompletionETag changes this answer alone; the stored object keeps its real ETag,
        // which a HEAD still reports.
        return answer(200, "OK",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult "
                      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Location>l</Location><Bucket>b</"
                      "Bucket><Key>k</Key><ETag>" +
                          (m_emptyCompletionETag ? std::string() : etag) + "</ETag></CompleteMultipartUploadResult>");
    }
    if (request.verb == "DELETE" && !uploadId.empty()) {
        upload->second.open = false;
        upload->second.aborted = true;
        return "HTTP/1.1 204 No Content\r\n\r\n";
    }
    if (request.verb == "PUT") {
        const std::string etag = "\"" + md5Hex(request.body) + "\"";
        m_objects[path] = {request.body, etag};
        return answer(200, "OK", "", "ETag: " + etag + "\r\n");
    }
    if (request.verb == "HEAD") {
        const auto object = m_objects.find(path);
        if (object == m_objects.end())
            return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        // Built by hand because answer() would derive Content-Length from the body, and a HEAD
        // must announce the object's size while sending none.
        return "HTTP/1.1 200 OK\r\nETag: " + object->second.second +
               "\r\nContent-Length: " + std::to_string(object->second.first.size()) + "\r\n\r\n";
    }
    return answer(400, "Bad Request", errorBody("InvalidRequest"));
}

std::vector<std::string> MultipartServer::openUploads() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> open;
    // IDs come in the map's string order, not by number: "upload~10" precedes "upload~2".
    for (const auto& [id, upload] : m_uploads)
        if (upload.open)
            open.push_back(id);
    return open;
}

std::size_t MultipartServer::startedUploads() const {
    std::lock_guard lock(m_mutex);
    // Uploads are never erased, so the map's size is the number ever started.
    return m_uploads.size();
}

std::size_t MultipartServer::abortedUploads() const {
    std::lock_guard lock(m_mutex);
    std::size_t count = 0;
    for (const auto& [id, upload] : m_uploads)
        count += upload.aborted ? 1 : 0;
    return count;
}

std::vector<std::string> MultipartServer::requestLines() const {
    std::lock_guard lock(m_mutex);
    return m_requestLines;
}

std::string MultipartServer::objectBytes(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    const auto object = m_objects.find(path);
    return object == m_objects.end() ? std::string() : object->second.first;
}

std::string MultipartServer::objectETag(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    const auto object = m_objects.find(path);
    return object == m_objects.end() ? std::string() : object->second.second;
}
