#include "http/HTTPSend.h"

#include "http/HttpRequest.h"
#include "http/HttpResponseReader.h"
#include "http/HttpUrl.h"

THTTPSend::THTTPSend(int receiveTimeoutMs) : m_receiveTimeoutMs(receiveTimeoutMs) {}

THTTPSend::~THTTPSend() = default;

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
    m_framingError.clear();

    THttpUrl parts;
    if (!splitHttpUrl(url, parts))
        return false;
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
        return false;
    }
    std::string().swap(Document);

    TBlockSocket::Source source(socket, m_receiveTimeoutMs);
    THttpResponse response = THttpResponseReader(source).read();
    socket.close();

    ResultCode = response.code;
    ResultText = std::move(response.text);
    Headers = std::move(response.headers);
    Document = std::move(response.body);
    m_bodyComplete = response.bodyComplete;
    m_bodyReceived = response.bodyReceived;
    m_bodyExpected = response.bodyExpected;
    m_framingError = std::move(response.framingError);
    return response.gotLine;
}
