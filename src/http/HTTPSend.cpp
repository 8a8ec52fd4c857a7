#include "http/HTTPSend.h"

#include "http/HttpRequest.h"
#include "http/HttpResponseReader.h"
#include "http/HttpUrl.h"

#include "base/ByteText.h"

#include <algorithm>
#include <memory>

namespace {

// The most of a body source read and sent at a time.
constexpr std::size_t BodyPiece = 4 << 20;

// Whether the answer lets its connection carry another exchange: HTTP/1.1 keeps it
// unless told to close, HTTP/1.0 only when it says keep-alive.
bool answerKeepsConnection(const THttpResponse& response) {
    if (!response.gotLine || response.code == 0 || !response.delimited || response.headers.empty())
        return false;
    const std::string version = upperAscii(response.headers.front().substr(0, 8));
    std::string connection;
    for (std::size_t i = 1; i < response.headers.size(); ++i) {
        const std::string& line = response.headers[i];
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && lowerAscii(trimmed(line.substr(0, colon), isAsciiSpace)) == "connection")
            connection.append(",").append(lowerAscii(line.substr(colon + 1)));
    }
    if (version == "HTTP/1.1")
        return connection.find("close") == std::string::npos;
    return version == "HTTP/1.0" && connection.find("keep-alive") != std::string::npos;
}

// A kept connection that fails like this was most likely closed by the server while
// it lay idle: the request is worth one more try on a new connection.
bool closedWhileIdle(const THttpFailure& failure) {
    return failure.kind == THttpFailure::Kind::None || failure.kind == THttpFailure::Kind::Send ||
           failure.kind == THttpFailure::Kind::Receive || failure.kind == THttpFailure::Kind::Closed;
}

// Scheme, host and port: what a kept connection leads to. Appended piece by
// piece, which keeps GCC's Release build free of a false -Wrestrict.
std::string destinationOf(const THttpUrl& parts) {
    std::string destination = parts.tls ? "https://" : "http://";
    destination.append(parts.host).append(":").append(std::to_string(parts.port));
    return destination;
}

} // namespace

THTTPSend::THTTPSend(int receiveTimeoutMs) : m_receiveTimeoutMs(receiveTimeoutMs) {}

THTTPSend::~THTTPSend() = default;

void THTTPSend::noteFailure(const THttpFailure& failure, const THttpUrl& url) {
    m_failure = failure;
    if (m_failure.kind == THttpFailure::Kind::None)
        m_failure.kind = THttpFailure::Kind::Send;
    // However the failure showed, a cancel is what it was.
    if (m_sock.Aborted()) {
        m_failure.kind = THttpFailure::Kind::Aborted;
        m_failure.detail.clear();
    }
    m_failure.hostPort = url.host + ":" + std::to_string(url.port);
    m_failure.hostName = url.hostName;
    m_failure.timeoutMs = m_failure.deadline ? m_deadlineMs : m_receiveTimeoutMs;
}

void THTTPSend::Clear() {
    Headers.clear();
    Document.clear();
    MimeType = "text/html";
}

bool THTTPSend::HTTPMethod(const std::string& verb, const std::string& url) {
    ResultCode = 500;
    ResultText.clear();
    m_bodyComplete = true;
    m_bodyReceived = 0;
    m_bodyExpected = -1;
    m_bodySunk = false;
    m_bodySourceChanged = false;
    m_sentInFull = true;
    m_responseFault.clear();
    m_framingError.clear();
    m_failure = {};
    m_headRequest = upperAscii(verb) == "HEAD";

    THttpUrl parts;
    if (!splitUrl(url, parts))
        return false;
    const std::uint64_t bodySize = BodySource != nullptr
                                       ? static_cast<std::uint64_t>(std::max<std::int64_t>(BodySource->size(), 0))
                                       : Document.size();
    // Only a request without a body can simply be sent again on a new connection.
    const bool hasBody = BodySource != nullptr || !Document.empty() || SendEmptyBodyHeaders;
    const bool keepAlive = KeepAlive && (!hasBody || KeepAliveWithBody);
    const std::string destination = destinationOf(parts);
    // A connection that Open made carries its first exchange as a new one would:
    // nothing has gone over it yet, so whatever fails on it is this request's own.
    const bool opened = m_opened && keptFor(destination) && m_sock.QuietAndOpen();
    m_opened = false;
    bool reusing = !opened && keepAlive && keptFor(destination);
    // A body can't be sent again once it is on its way: a connection the server
    // has closed (or said anything on) since the last answer is not used for one.
    if (reusing && hasBody && !m_sock.QuietAndOpen())
        reusing = false;
    if (m_kept && !reusing && !opened)
        m_sock.Close();
    m_kept = false;
    m_keptTo = destination;
    if (RequestBodyCount != nullptr)
        RequestBodyCount->restart(static_cast<std::int64_t>(bodySize));
    THttpRequestHead head;
    head.verb = verb;
    head.mimeType = MimeType;
    head.bodySize = bodySize;
    head.emptyBodyHeaders = SendEmptyBodyHeaders;
    head.extraHeaders = &Headers;
    head.http11 = keepAlive;
    const std::string requestHead = buildRequestHead(head, parts);

    // The first piece of a source body is read before connecting, so a source
    // that can't be read fails before anything is sent.
    std::unique_ptr<char[]> piece;
    std::size_t pieceFilled = 0;
    const auto pieceSize = static_cast<std::size_t>(std::min<std::uint64_t>(bodySize, BodyPiece));
    if (BodySource != nullptr) {
        piece.reset(new char[std::max<std::size_t>(pieceSize, 1)]);
        if (!readPiece(*BodySource, piece.get(), pieceSize, bodySize, pieceFilled))
            return false;
    }

    TBlockSocket& socket = m_sock;
    socket.SetDeadline(m_deadlineMs);
    // Whether the piece in hand is still the body's first: until a second one is
    // read, the whole body can go out again.
    bool firstPieceInHand = true;
    const auto sendBody = [&]() {
        if (BodySource == nullptr)
            return socket.SendAll(Document.data(), Document.size(), m_receiveTimeoutMs, RequestBodyCount);
        bool sentAll = true;
        for (std::uint64_t left = bodySize; sentAll && left > 0;) {
            sentAll = socket.SendAll(piece.get(), pieceFilled, m_receiveTimeoutMs, RequestBodyCount);
            left -= pieceFilled;
            if (sentAll && left > 0) {
                firstPieceInHand = false;
                sentAll = readPiece(*BodySource, piece.get(), pieceSize, left, pieceFilled);
            }
        }
        return sentAll;
    };
    if (reusing && hasBody) {
        // A kept connection that the server closed just as it was taken up fails
        // the request before an answer. While the body is all still in hand (in
        // memory, or no piece of it read past the first) it goes out again on a
        // new connection, as a request without a body does; past that it can't.
        const bool sent = socket.SendAll(requestHead.data(), requestHead.size(), m_receiveTimeoutMs) && sendBody();
        THttpResponse response;
        if (sent) {
            response = readResponse(BodySink, keepAlive);
            if (response.gotLine || socket.Aborted() || !closedWhileIdle(socket.Failure())) {
                std::string().swap(Document);
                return finishExchange(std::move(response), parts);
            }
        }
        if (m_bodySourceChanged || socket.Aborted() || !closedWhileIdle(socket.Failure()) || !firstPieceInHand) {
            if (!m_bodySourceChanged)
                noteFailure(socket.Failure(), parts);
            socket.Close();
            return false;
        }
        socket.Close();
        reusing = false;
        if (RequestBodyCount != nullptr)
            RequestBodyCount->restart(static_cast<std::int64_t>(bodySize));
    }
    if (reusing && !socket.SendAll(requestHead.data(), requestHead.size(), m_receiveTimeoutMs)) {
        if (socket.Aborted() || !closedWhileIdle(socket.Failure())) {
            noteFailure(socket.Failure(), parts);
            socket.Close();
            return false;
        }
        socket.Close();
        reusing = false;
    } else if (reusing) {
        THttpResponse response = readResponse(BodySink, true);
        if (response.gotLine || socket.Aborted() || !closedWhileIdle(socket.Failure()))
            return finishExchange(std::move(response), parts);
        socket.Close();
        reusing = false;
    }
    const bool connected =
        opened || socket.Connect(parts.hostName, parts.host, parts.port, parts.tls, m_receiveTimeoutMs);
    bool sent = connected && socket.SendAll(requestHead.data(), requestHead.size(), m_receiveTimeoutMs);
    sent = sent && sendBody();
    if (!sent) {
        if (!m_bodySourceChanged)
            noteFailure(socket.Failure(), parts);
        // A server that refuses a request (a 403 to an upload) may answer and close
        // before it has read the body; what it said is then the useful part of the
        // failure. Not after a cancel, a changed source or a stalled send, which
        // would only wait once more.
        const bool mayHaveAnswered =
            connected && !m_bodySourceChanged && !socket.Aborted() && m_failure.kind != THttpFailure::Kind::TimedOut;
        if (mayHaveAnswered) {
            THttpResponse early = readResponse(nullptr, false);
            if (early.gotLine && early.code != 0) {
                adopt(std::move(early));
                m_sentInFull = false;
                return true;
            }
        }
        socket.Close();
        return false;
    }
    std::string().swap(Document);
    return finishExchange(readResponse(BodySink, keepAlive), parts);
}

bool THTTPSend::Open(const std::string& url) {
    m_failure = {};
    THttpUrl parts;
    if (!splitUrl(url, parts))
        return false;
    const std::string destination = destinationOf(parts);
    if (keptFor(destination))
        return true;
    if (m_kept)
        m_sock.Close();
    m_kept = false;
    m_sock.SetDeadline(m_deadlineMs);
    if (!m_sock.Connect(parts.hostName, parts.host, parts.port, parts.tls, m_receiveTimeoutMs)) {
        noteFailure(m_sock.Failure(), parts);
        m_sock.Close();
        return false;
    }
    m_kept = true;
    m_opened = true;
    m_keptTo = destination;
    return true;
}

bool THTTPSend::splitUrl(const std::string& url, THttpUrl& parts) {
    if (splitHttpUrl(url, parts))
        return true;
    m_failure.kind = THttpFailure::Kind::BadAddress;
    m_failure.detail = url;
    return false;
}

bool THTTPSend::keptFor(const std::string& destination) const {
    return m_kept && destination == m_keptTo && !m_sock.Aborted();
}

bool THTTPSend::finishExchange(THttpResponse response, const THttpUrl& parts) {
    TBlockSocket& socket = m_sock;
    if (!response.gotLine) {
        // Sent, but nothing came back: the socket knows of a time-out, an error or an
        // abort; otherwise the server closed the connection in order.
        THttpFailure failure = socket.Failure();
        if (failure.kind == THttpFailure::Kind::None)
            failure.kind = THttpFailure::Kind::Closed;
        noteFailure(failure, parts);
    }
    const bool gotLine = response.gotLine;
    adopt(std::move(response));
    return gotLine;
}

THttpResponse THTTPSend::readResponse(IBodySink* sink, bool mayKeep) {
    m_sock.AckAtOnce();
    TBlockSocket::Source source(m_sock, m_receiveTimeoutMs);
    THttpResponseReader reader(source, sink, RefusedBodyKept);
    if (m_headRequest)
        reader.answersHead();
    THttpResponse response = reader.read();
    m_kept = mayKeep && !m_sock.Aborted() && answerKeepsConnection(response);
    if (!m_kept)
        m_sock.Close();
    return response;
}

void THTTPSend::adopt(THttpResponse response) {
    ResultCode = response.code;
    ResultText = std::move(response.text);
    Headers = std::move(response.headers);
    Document = std::move(response.body);
    m_bodyComplete = response.bodyComplete;
    m_bodyReceived = response.bodyReceived;
    m_bodyExpected = response.bodyExpected;
    m_bodySunk = response.sunk;
    m_responseFault = std::move(response.fault);
    m_framingError = std::move(response.framingError);
}

bool THTTPSend::readPiece(IBodySource& source, char* piece, std::size_t capacity, std::uint64_t left,
                          std::size_t& filled) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, capacity));
    filled = 0;
    while (filled < wanted) {
        const std::size_t got = source.read(piece + filled, wanted - filled);
        if (got == 0)
            break;
        filled += got;
    }
    // The last piece goes out only once the source is known to end with it, so
    // a body of another length never reaches its end on the wire.
    char probe = 0;
    if (filled < wanted || (filled == left && source.read(&probe, 1) != 0)) {
        m_bodySourceChanged = true;
        return false;
    }
    return true;
}
