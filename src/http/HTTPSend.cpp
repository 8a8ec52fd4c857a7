#include "http/HTTPSend.h"

#include "http/HttpRequest.h"
#include "http/HttpResponseReader.h"
#include "http/HttpUrl.h"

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
    m_failure.timeoutMs = m_receiveTimeoutMs;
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

    m_failure = {};

    THttpUrl parts;
    if (!splitHttpUrl(url, parts)) {
        m_failure.kind = THttpFailure::Kind::BadAddress;
        m_failure.detail = url;
        return false;
    }
    THttpRequestHead head;
    head.verb = verb;
    head.mimeType = MimeType;
    head.bodySize = Document.size();
    head.emptyBodyHeaders = SendEmptyBodyHeaders;
    head.extraHeaders = &Headers;
    const std::string requestHead = buildRequestHead(head, parts);

    TBlockSocket& socket = m_sock;
    const bool sent = socket.connect(parts.hostName, parts.host, parts.port, parts.tls, m_receiveTimeoutMs) &&
                      socket.sendAll(requestHead.data(), requestHead.size(), m_receiveTimeoutMs) &&
                      socket.sendAll(Document.data(), Document.size(), m_receiveTimeoutMs);
    if (!sent) {
        socket.close();
        noteFailure(socket.failure(), parts);
        return false;
    }
    std::string().swap(Document);

    TBlockSocket::Source source(socket, m_receiveTimeoutMs);
    THttpResponse response = THttpResponseReader(source).read();
    socket.close();
    if (!response.gotLine) {
        // Sent, but nothing came back: the socket knows of a time-out, an error or an
        // abort; otherwise the server closed the connection in order.
        THttpFailure failure = socket.failure();
        if (failure.kind == THttpFailure::Kind::None)
            failure.kind = THttpFailure::Kind::Closed;
        noteFailure(failure, parts);
    }

    ResultCode = response.code;
    ResultText = std::move(response.text);
    Headers = std::move(response.headers);
    Document = std::move(response.body);
    m_bodyComplete = response.bodyComplete;
    m_bodyReceived = response.bodyReceived;
    m_bodyExpected = response.bodyExpected;
    return response.gotLine;
}
