#pragma once

#include "http/BlockSocket.h"

#include <cstdint>
#include <string>
#include <vector>

// One HTTP/1.0 request over a fresh TCP (or TLS) connection. Public fields
// mirror what the caller sets before and reads after the exchange.
class THTTPSend {
public:
    static constexpr int DefaultReceiveTimeoutMs = 90000;

    explicit THTTPSend(int receiveTimeoutMs = DefaultReceiveTimeoutMs);
    ~THTTPSend(); // closes the connection if it is still open
    THTTPSend(const THTTPSend&) = delete;
    THTTPSend& operator=(const THTTPSend&) = delete;

    // Before the exchange: extra request header lines, sent after the client's own
    // Host / User-Agent / Content-Type / Content-Length lines. After it: the
    // response's status line and header lines.
    std::vector<std::string> Headers;
    // Before the exchange: the request body. After a sent request: the response body.
    std::string Document;
    // Sent as Content-Type only with a non-empty body.
    std::string MimeType = "text/html";
    // 500 until a response arrives; the status code; 0 when the response has no status line.
    int ResultCode = 500;
    std::string ResultText;
    // With an empty Document, still send "Content-Type: " + MimeType and
    // "Content-Length: 0" (for a request that signs a content type it carries).
    bool SendEmptyBodyHeaders = false;

    // Body framing outcome of the last exchange. BodyComplete is false when the
    // body ended before its Content-Length, its chunked coding was broken or
    // unfinished, a body read up to the close ended by a time-out or an abort
    // instead, or the header block was cut off after the status line.
    bool BodyComplete() const { return m_bodyComplete; }
    std::int64_t BodyReceived() const { return m_bodyReceived; }
    std::int64_t BodyExpected() const { return m_bodyExpected; } // -1 when not announced
    // Why the answer's framing could not be trusted, making the body incomplete
    // (Content-Length values that disagree or are no length, no final answer
    // after interim ones); empty otherwise.
    const std::string& FramingError() const { return m_framingError; }

    TBlockSocket& Sock() { return m_sock; }

    // Empties Headers and Document and sets MimeType back to "text/html".
    void Clear();

    // Performs the exchange. url is scheme "://" host[":" port] target, host may
    // be "[v6addr]". Returns whether a response line was read; callers judge the
    // outcome by ResultCode / ResultText (and BodyComplete) instead. Connect,
    // TLS handshake and every send and receive wait at most the receive
    // time-out given to the constructor.
    bool HTTPMethod(const std::string& verb, const std::string& url);

private:
    TBlockSocket m_sock;
    int m_receiveTimeoutMs;
    bool m_bodyComplete = true;
    std::int64_t m_bodyReceived = 0;
    std::int64_t m_bodyExpected = -1;
    std::string m_framingError;
};
