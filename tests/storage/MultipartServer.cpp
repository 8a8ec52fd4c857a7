/*
 * Plays an S3-like store over local HTTP for tests of multipart uploads and ranged downloads. Each
 * connection goes to handle(), which logs the request, counts it while in flight, may make it wait
 * at a gate, and then either acts out a planned trouble, leaves it to the fault hook or sends what
 * respond() builds from the stored uploads and objects. Tests set up troubles and switches from
 * their own thread and read counters and contents back. One mutex guards that shared state and is
 * not recursive, so respond() must be called without it; a condition variable announces changes of
 * the in-flight counts.
 */
#include "MultipartServer.h"

#include "storage/SigningV4.h"
#include "support/ETagAnswers.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace {

// The output never needs more room than the text, as four characters give at most three bytes. An
// MD5 digest arrives as 24 characters ending in "==": 18 bytes are decoded, two are taken off for
// the padding, and 16 remain.
std::string base64Decoded(const std::string& text) {
    std::string out(text.size(), '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Malformed text gives an empty result, which matches no digest, so the part is refused with
    // BadDigest.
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
    // The bound includes target.size() so that an empty last pair is still looked at; the step
    // past it then ends the loop.
    while (at <= target.size()) {
        std::size_t end = target.find('&', at);
        if (end == std::string::npos)
            end = target.size();
        const std::string pair = target.substr(at, end - at);
        const std::size_t equals = pair.find('=');
        // Without a '=' the position is npos and substr gives the whole pair, so a bare "uploads"
        // matches by name. Its value is "" just as for an absent name, which is why present
        // exists. Names and values are compared without percent-decoding, and the first match
        // wins.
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

// The handler captures this, so the object must stay at its address while the server runs. The
// server is created in the body, after the other members have been initialized, because requests
// use them from then on.
MultipartServer::MultipartServer(Fault fault, ScriptedServer::Options options) : m_fault(std::move(fault)) {
    m_server =
        std::make_unique<ScriptedServer>([this](ScriptedServer::Connection& c) { handle(c); }, std::move(options));
}

std::string MultipartServer::endpoint() const {
    return "127.0.0.1:" + std::to_string(m_server->port());
}

// Affects just the answer to a completion; the stored object keeps its real ETag.
void MultipartServer::setEmptyCompletionETag(bool empty) {
    std::lock_guard lock(m_mutex);
    m_emptyCompletionETag = empty;
}

// When false, an untroubled part's body is left on the connection until the fault hook has run, so
// the hook sees an empty request.body. A troubled part does not follow this switch.
void MultipartServer::setReadPartBodies(bool read) {
    std::lock_guard lock(m_mutex);
    m_readPartBodies = read;
}

// Gives the 16 raw digest bytes, not hex, because both Content-MD5 and the ETag of a multipart
// object are built on them. A failed digest gives an empty string.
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

// Each line in headers must end with "\r\n", as Content-Length is appended directly behind them.
std::string MultipartServer::answer(int code, const std::string& reason, const std::string& body,
                                    const std::string& headers) {
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Part 0 stands for whichever part has no plan of its own left. A negative times never runs out,
// and a new plan for the same part replaces the old one.
void MultipartServer::troublePart(int part, Trouble trouble, int times) {
    std::lock_guard lock(m_mutex);
    m_partTroubles[part] = Planned{trouble, times};
}

// A firstByte of -1 applies to GETs with no plan of their own left; a GET without a Range counts
// as starting at 0. A negative cutAfter means half the body.
void MultipartServer::troubleGet(std::int64_t firstByte, Trouble trouble, int times, std::int64_t cutAfter) {
    std::lock_guard lock(m_mutex);
    m_getTroubles[firstByte] = Planned{trouble, times, cutAfter};
}

// Holds requests back until inFlight of one kind are there together; 0 turns the gate off. Each
// call closes the gate again, so a test can use it for several rounds.
void MultipartServer::setGate(std::size_t inFlight) {
    std::lock_guard lock(m_mutex);
    m_gate = inFlight;
    m_gateOpen = false;
}

std::size_t MultipartServer::mostPartsAtOnce() const {
    std::lock_guard lock(m_mutex);
    return m_most[0];
}

std::size_t MultipartServer::mostRangesAtOnce() const {
    std::lock_guard lock(m_mutex);
    return m_most[1];
}

// Counts parts and ranges together and returns false if the count is not reached in time.
bool MultipartServer::waitForInFlight(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this, count] { return m_inFlight[0] + m_inFlight[1] >= count; });
}

int MultipartServer::partAttempts(int part) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_partAttempts.find(part);
    return found == m_partAttempts.end() ? 0 : found->second;
}

std::vector<MultipartServer::Get> MultipartServer::gets() const {
    std::lock_guard lock(m_mutex);
    return m_gets;
}

// A given etag is stored as it stands, so it must carry its own quotes to look like the computed
// ones.
void MultipartServer::storeObject(const std::string& path, const std::string& bytes, const std::string& etag) {
    std::lock_guard lock(m_mutex);
    m_objects[path] = {bytes, etag.empty() ? quotedETag(md5Hex(bytes)) : etag};
}

// The caller must hold the mutex. A plan with left at 0 is used up but stays in the map, and a
// negative left is never counted down. With times 2, the first two requests get the trouble and
// the third gets false, with taken untouched.
bool MultipartServer::takeTrouble(std::map<std::int64_t, Planned>& plans, std::int64_t key, Planned& taken) {
    const auto plan = plans.find(key);
    if (plan == plans.end() || plan->second.left == 0)
        return false;
    if (plan->second.left > 0)
        --plan->second.left;
    taken = plan->second;
    return true;
}

// Waiting releases the lock, which lets further requests arrive and be counted. With a gate of 4,
// three requests wait here and the fourth satisfies the condition for all.
void MultipartServer::passGate(Kind kind, std::unique_lock<std::mutex>& lock) {
    const std::size_t at = kind == Kind::Part ? 0 : 1;
    // Bounded, so that a client that never sends enough at once is failed by
    // the counts, not by a hang.
    m_changed.wait_for(lock, std::chrono::seconds(10),
                       [this, at] { return m_gateOpen || m_gate == 0 || m_inFlight[at] >= m_gate; });
    // The open state has to be remembered: requests that leave lower the count, and a waiter that
    // wakes late would otherwise find it below the gate again. A timeout opens the gate too.
    if (m_gate != 0)
        m_gateOpen = true;
    m_changed.notify_all();
}

void MultipartServer::handle(ScriptedServer::Connection& connection) {
    std::string raw = connection.readHead();
    RawRequest request;
    if (!parseRequest(raw, request))
        return;
    bool isPart = false;
    const std::string partNumber = queryValue(request.target, "partNumber", &isPart);
    isPart = isPart && request.verb == "PUT";
    const std::string range = request.header("Range");
    // A GET without a Range is Other: it is neither counted nor gated, though it can still be
    // given a trouble.
    const Kind kind = isPart ? Kind::Part : request.verb == "GET" && !range.empty() ? Kind::Range : Kind::Other;
    bool readBody = true;
    bool troubled = false;
    Planned planned{Trouble::Hold, 0};
    // A request stops counting as in flight once its answer starts: the client
    // may then send its next one, which must not be counted beside it.
    bool inFlight = kind != Kind::Other;
    // The flag makes repeated calls harmless: the count goes down once, whether at the start of
    // the answer or when handle() is left.
    const auto answering = [this, &inFlight, kind] {
        std::lock_guard lock(m_mutex);
        if (inFlight)
            --m_inFlight[kind == Kind::Part ? 0 : 1];
        inFlight = false;
        m_changed.notify_all();
    };
    // Covers the early returns, which would otherwise leave the request counted for good. It is
    // declared outside the locked block below, so its destructor runs after that lock is released
    // and can take the mutex itself.
    struct Leave {
        const std::function<void()> answering;
        ~Leave() { answering(); }
    } leave{answering};
    {
        std::unique_lock lock(m_mutex);
        m_requestLines.push_back(request.verb + " " + request.target);
        readBody = !isPart || m_readPartBodies;
        if (kind != Kind::Other) {
            const std::size_t at = kind == Kind::Part ? 0 : 1;
            // Index 0 holds parts and index 1 ranges, in both arrays. The peak is taken before the
            // gate, so it includes requests that are about to wait.
            m_most[at] = std::max(m_most[at], ++m_inFlight[at]);
        }
        m_changed.notify_all();
        if (isPart) {
            const int number = std::atoi(partNumber.c_str());
            ++m_partAttempts[number];
            // The plan for this very part goes first, and the one under 0 is tried only if that
            // gave nothing, so one request never spends two plans.
            troubled = takeTrouble(m_partTroubles, number, planned) || takeTrouble(m_partTroubles, 0, planned);
        }
        if (request.verb == "GET") {
            m_gets.push_back({range, request.header("If-Match")});
            std::int64_t firstByte = 0;
            // For "bytes=1048576-2097151" reading starts behind the six characters of "bytes=" and
            // stops at the dash, giving 1048576.
            if (range.rfind("bytes=", 0) == 0)
                firstByte = std::atoll(range.c_str() + 6);
            troubled = takeTrouble(m_getTroubles, firstByte, planned) || takeTrouble(m_getTroubles, -1, planned);
        }
        if (kind != Kind::Other)
            passGate(kind, lock);
    }
    // False means the client sent less than it announced; handle() then gives up without an
    // answer. A missing Content-Length is taken as an empty body.
    const auto readBodyOf = [&connection](RawRequest& r) {
        const std::string announced = r.header("Content-Length");
        const std::size_t length = announced.empty() ? 0 : static_cast<std::size_t>(std::stoull(announced));
        r.body = connection.readBytes(length);
        return r.body.size() == length;
    };
    const Trouble trouble = planned.trouble;
    // These two troubles of a part strike before its body has been read whole, so they must come
    // ahead of the general reading below.
    if (troubled && isPart) {
        switch (trouble) {
        case Trouble::Hold:
            // No answer starts here, so the request stays in flight until the client has gone.
            connection.holdUntilClientGone();
            return;
        case Trouble::CutMidBody: {
            const std::string announced = request.header("Content-Length");
            // Of 1000 announced bytes 500 are read, then the connection closes while the client
            // may still be sending.
            connection.readBytes((announced.empty() ? 0 : std::stoull(announced)) / 2);
            answering();
            connection.close();
            return;
        }
        default:
            break;
        }
    }
    // Every answer but a cut comes after the whole body: a close with bytes left
    // unread would reset the connection and could take the answer with it.
    const bool bodyFirst = readBody || troubled;
    if (bodyFirst && !readBodyOf(request))
        return;
    if (troubled) {
        std::string response;
        switch (trouble) {
        case Trouble::SlowDown:
            response = answer(503, "Slow Down", errorBody("SlowDown"));
            break;
        case Trouble::Status500:
            response = answer(500, "Internal Server Error", errorBody("InternalError"));
            break;
        case Trouble::Status408:
            response = answer(408, "Request Timeout", errorBody("RequestTimeout"));
            break;
        case Trouble::Status403:
            response = answer(403, "Forbidden", errorBody("AccessDenied"));
            break;
        case Trouble::Status404:
            response = answer(404, "Not Found", errorBody("NoSuchKey"));
            break;
        // Answers from a copy without the Range header, so the client gets status 200 and the
        // whole object instead of 206.
        case Trouble::IgnoreRange: {
            RawRequest whole = request;
            std::erase_if(whole.headers, [](const auto& header) { return header.first == "Range"; });
            response = respond(whole);
            break;
        }
        case Trouble::ChangeObject: {
            {
                // The lock ends with this inner block because respond() takes it again. A client
                // that sends the earlier ETag in If-Match now gets 412. Flipping the same bits
                // twice restores the byte, so a second ChangeObject brings the former content
                // back.
                std::lock_guard lock(m_mutex);
                auto& object = m_objects[pathOf(request.target)];
                if (!object.first.empty())
                    object.first[0] = static_cast<char>(object.first[0] ^ 0x55);
                object.second = quotedETag(md5Hex(object.first));
            }
            response = respond(request);
            break;
        }
        case Trouble::FlipByte:
        case Trouble::CutMidBody:
        case Trouble::Hold: {
            response = respond(request);
            const std::size_t bodyAt = response.find("\r\n\r\n") + 4;
            const std::size_t half = (response.size() - bodyAt) / 2;
            if (trouble == Trouble::FlipByte) {
                // Only the body changes; length and ETag stay those of the real object, so the
                // damage shows only when the content is checked.
                response[bodyAt + half] = static_cast<char>(response[bodyAt + half] ^ 0x01);
                break;
            }
            // The header still announces the full length, so the client can tell that the body is
            // short. A cut beyond the body sends all of it.
            const std::size_t cut = planned.cutAfter < 0 ? half : static_cast<std::size_t>(planned.cutAfter);
            // A held answer goes on counting as in flight, so waitForInFlight() can still see it
            // after its first bytes were sent.
            if (trouble != Trouble::Hold)
                answering();
            connection.send(std::string_view(response).substr(0, bodyAt + cut));
            if (trouble == Trouble::Hold)
                connection.holdUntilClientGone();
            connection.close();
            return;
        }
        }
        answering();
        connection.send(response);
        // Troubled requests end their connection even when connections are kept.
        connection.close();
        return;
    }
    // A hook that returns true has dealt with the request itself, so nothing more is sent here.
    if (m_fault && m_fault(request, connection))
        return;
    if (!bodyFirst && !readBodyOf(request))
        return;
    const std::string response = respond(request);
    answering();
    connection.send(response);
    // Each kept request is served one call deeper. The outer calls end later, but their in-flight
    // flag is already cleared, so nothing is counted down twice.
    if (keepsConnections()) {
        // The next request on the same connection, as a store that keeps it serves it.
        handle(connection);
        return;
    }
    connection.close();
}

void MultipartServer::setKeepConnections(bool keep) {
    std::lock_guard lock(m_mutex);
    m_keepConnections = keep;
}

bool MultipartServer::keepsConnections() const {
    std::lock_guard lock(m_mutex);
    return m_keepConnections;
}

// Takes the mutex itself, so callers must have released it. The multipart cases come before the
// plain PUT and GET because they share verbs and differ only in the query.
std::string MultipartServer::respond(const RawRequest& request) {
    std::lock_guard lock(m_mutex);
    const std::string path = pathOf(request.target);
    bool uploads = false;
    queryValue(request.target, "uploads", &uploads);
    const std::string uploadId = queryValue(request.target, "uploadId");
    const std::string partNumber = queryValue(request.target, "partNumber");

    if (request.verb == "POST" && uploads) {
        // Ids run "upload~1", "upload~2" and so on. The '~' needs no escaping in a URL, which
        // matters because queryValue() does not decode.
        const std::string id = "upload~" + std::to_string(++m_nextUpload);
        m_uploads[id] = Upload{path, {}, true, false};
        return answer(200, "OK",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult "
                      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>b</Bucket><Key>k</Key><UploadId>" +
                          id + "</UploadId></InitiateMultipartUploadResult>");
    }
    const auto upload = m_uploads.find(uploadId);
    // A completed or aborted upload is no longer open and answers like an unknown one, as does a
    // right id under another path. Past the check below, a non-empty uploadId means that upload
    // points to an open entry.
    const bool known =
        !uploadId.empty() && upload != m_uploads.end() && upload->second.open && upload->second.path == path;
    if (!uploadId.empty() && !known)
        return answer(404, "Not Found", errorBody("NoSuchUpload"));
    if (request.verb == "PUT" && !partNumber.empty()) {
        if (base64Decoded(request.header("Content-MD5")) != md5Raw(request.body))
            return answer(400, "Bad Request", errorBody("BadDigest"));
        // Sending a part number again replaces the earlier bytes, as a retry needs.
        upload->second.parts[std::stoi(partNumber)] = request.body;
        return answer(200, "OK", "", "ETag: \"" + md5Hex(request.body) + "\"\r\n");
    }
    if (request.verb == "POST" && !uploadId.empty()) {
        // The parts the body names, in order: <Part><PartNumber>N</PartNumber><ETag>E</ETag></Part>.
        std::string bytes;
        std::string md5s;
        int count = 0;
        const std::string& body = request.body;
        // "<Part>" with its closing bracket does not match "<PartNumber>", so each hit is a new
        // entry.
        for (std::size_t at = body.find("<Part>"); at != std::string::npos; at = body.find("<Part>", at + 1)) {
            const std::size_t numberAt = body.find("<PartNumber>", at);
            const std::size_t numberEnd = body.find("</PartNumber>", at);
            const std::size_t etagAt = body.find("<ETag>", at);
            const std::size_t etagEnd = body.find("</ETag>", at);
            if (numberAt == std::string::npos || numberEnd == std::string::npos || etagAt == std::string::npos ||
                etagEnd == std::string::npos)
                return answer(400, "Bad Request", errorBody("MalformedXML"));
            // 12 and 6 are the lengths of "<PartNumber>" and "<ETag>". The ETag is compared as
            // written, with no XML unescaping.
            const int number = std::atoi(body.substr(numberAt + 12, numberEnd - numberAt - 12).c_str());
            const std::string etag = body.substr(etagAt + 6, etagEnd - etagAt - 6);
            const auto part = upload->second.parts.find(number);
            // Numbers must run 1, 2, 3 without gaps: a body that names 1 and then 3 fails at the
            // second entry, since 3 is not 2.
            if (number != count + 1 || part == upload->second.parts.end() || etag != quotedETag(md5Hex(part->second)))
                return answer(400, "Bad Request", errorBody("InvalidPart"));
            bytes += part->second;
            md5s += md5Raw(part->second);
            ++count;
        }
        if (count == 0)
            return answer(400, "Bad Request", errorBody("MalformedXML"));
        // S3's form for multipart objects: the MD5 of the parts' raw digests joined together, then
        // the part count. Three parts give the MD5 of 48 bytes followed by "-3".
        const std::string etag = quotedETag(md5Hex(md5s) + "-" + std::to_string(count));
        m_objects[path] = {bytes, etag};
        upload->second.open = false;
        return answer(200, "OK",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult "
                      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Location>l</Location><Bucket>b</"
                      "Bucket><Key>k</Key><ETag>" +
                          (m_emptyCompletionETag ? std::string() : etag) + "</ETag></CompleteMultipartUploadResult>");
    }
    if (request.verb == "DELETE" && !uploadId.empty()) {
        // The entry is marked, not erased, so that abortedUploads() and startedUploads() can still
        // count it.
        upload->second.open = false;
        upload->second.aborted = true;
        return "HTTP/1.1 204 No Content\r\n\r\n";
    }
    if (request.verb == "PUT") {
        const std::string etag = quotedETag(md5Hex(request.body));
        m_objects[path] = {request.body, etag};
        return answer(200, "OK", "", "ETag: " + etag + "\r\n");
    }
    if (request.verb == "GET") {
        const auto object = m_objects.find(path);
        if (object == m_objects.end())
            return answer(404, "Not Found", errorBody("NoSuchKey"));
        const auto& [bytes, etag] = object->second;
        const std::string ifMatch = request.header("If-Match");
        // An exact text comparison, quotes included; lists and "*" are not understood.
        if (!ifMatch.empty() && ifMatch != etag)
            return answer(412, "Precondition Failed", errorBody("PreconditionFailed"));
        const std::string range = request.header("Range");
        if (range.empty())
            return answer(200, "OK", bytes, "ETag: " + etag + "\r\n");
        const std::size_t dash = range.find('-');
        const std::size_t size = bytes.size();
        // A dash at position 6 is a suffix range such as "bytes=-500", and a dash at the end an
        // open one such as "bytes=100-"; both are refused.
        if (range.rfind("bytes=", 0) != 0 || dash == std::string::npos || dash == 6 || dash + 1 == range.size())
            return answer(400, "Bad Request", errorBody("InvalidArgument"));
        const std::size_t first = std::stoull(range.substr(6, dash - 6));
        // For 10 stored bytes, "bytes=8-20" is cut to 8-9 and answered with two bytes and
        // "8-9/10". With an empty object size - 1 wraps around, and the size check below answers
        // 416 before last is used.
        const std::size_t last = std::min<std::size_t>(std::stoull(range.substr(dash + 1)), size - 1);
        if (size == 0 || first > last)
            return answer(416, "Requested Range Not Satisfiable", errorBody("InvalidRange"));
        return answer(206, "Partial Content", bytes.substr(first, last - first + 1),
                      "ETag: " + etag + "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                          std::to_string(last) + "/" + std::to_string(size) + "\r\n");
    }
    // Built by hand, because answer() would derive Content-Length from the empty body instead of
    // the object's size.
    if (request.verb == "HEAD") {
        const auto object = m_objects.find(path);
        if (object == m_objects.end())
            return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        // Asked for part 1, it tells the part count rounded up and the size of that part: 10 bytes
        // in parts of 4 give a count of 3 and a length of 4.
        if (m_partSizeTold > 0 && partNumber == "1") {
            const auto size = static_cast<std::int64_t>(object->second.first.size());
            return "HTTP/1.1 206 Partial Content\r\nETag: " + object->second.second +
                   "\r\nx-amz-mp-parts-count: " + std::to_string((size + m_partSizeTold - 1) / m_partSizeTold) +
                   "\r\nContent-Length: " + std::to_string(std::min(size, m_partSizeTold)) + "\r\n\r\n";
        }
        return "HTTP/1.1 200 OK\r\nETag: " + object->second.second +
               "\r\nContent-Length: " + std::to_string(object->second.first.size()) + "\r\n\r\n";
    }
    return answer(400, "Bad Request", errorBody("InvalidRequest"));
}

// Zero or less turns the part answer of HEAD off.
void MultipartServer::setPartSizeTold(std::int64_t partBytes) {
    std::lock_guard lock(m_mutex);
    m_partSizeTold = partBytes;
}

std::vector<std::string> MultipartServer::openUploads() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> open;
    for (const auto& [id, upload] : m_uploads)
        if (upload.open)
            open.push_back(id);
    return open;
}

// Completed and aborted uploads count too, as entries are never removed.
std::size_t MultipartServer::startedUploads() const {
    std::lock_guard lock(m_mutex);
    return m_uploads.size();
}

std::size_t MultipartServer::abortedUploads() const {
    std::lock_guard lock(m_mutex);
    std::size_t count = 0;
    for (const auto& [id, upload] : m_uploads)
        count += upload.aborted ? 1 : 0;
    return count;
}

// Lines are logged on arrival, so troubled requests and retries appear as well.
std::vector<std::string> MultipartServer::requestLines() const {
    std::lock_guard lock(m_mutex);
    return m_requestLines;
}

// An absent object and an empty one both give ""; objectETag() can tell them apart.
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
