#pragma once

#include "http/BlockSocket.h"
#include "http/BodyCount.h"
#include "http/BodySink.h"
#include "http/BodySource.h"
#include "http/HttpFailure.h"

#include <cstdint>
#include <string>
#include <vector>

struct THttpResponse;
struct THttpUrl;

// One HTTP/1.0 request over a fresh TCP (or TLS) connection, or with KeepAlive a
// series of HTTP/1.1 requests over one. Public fields mirror what the caller sets
// before and reads after the exchange.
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
    // Set before the exchange to send the body from a source, read in pieces while
    // it goes out, instead of from Document (borrowed). Content-Length is the
    // source's size as the exchange starts; should the source end before that
    // length or hold more, the request is cut off before its body is complete
    // and the exchange ends as not sent, with BodySourceChanged.
    IBodySource* BodySource = nullptr;
    // Set before the exchange to follow the request body (from Document or
    // BodySource) from another thread: restarted with the body's length as the
    // exchange starts, then counting its bytes as the socket takes them (borrowed).
    TBodyCount* RequestBodyCount = nullptr;
    // Set before the exchange to hand the body of a response the sink accepts to
    // the sink as it arrives, instead of to Document (borrowed). The body of a
    // response it refuses still goes to Document, but only its first
    // RefusedBodyKept bytes.
    IBodySink* BodySink = nullptr;
    static constexpr std::size_t RefusedBodyKept = 1 << 20;
    // Sent as Content-Type only with a non-empty body.
    std::string MimeType = "text/html";
    // 500 until a response arrives; the status code; 0 when the response has no status line.
    int ResultCode = 500;
    std::string ResultText;
    // With an empty Document, still send "Content-Type: " + MimeType and
    // "Content-Length: 0" (for a request that signs a content type it carries).
    bool SendEmptyBodyHeaders = false;
    // Set before an exchange without a request body to send it as HTTP/1.1 and keep
    // the connection for the next exchange of this client with the same scheme, host
    // and port, where the answer allows it: an HTTP/1.1 answer without "Connection:
    // close" or an HTTP/1.0 one with "Connection: keep-alive", its body framed by its
    // length or chunks and nothing after it. A kept connection that the server has
    // closed meanwhile (the request can't go out, or the connection ends before any
    // answer) is replaced by a new one and the request sent again, once.
    bool KeepAlive = false;
    // With KeepAlive, also keep the connection for requests with a body. Such a
    // request is never sent again by the client itself (its body is read once):
    // on a kept connection that the server has closed meanwhile the exchange
    // fails, and the caller decides whether to send it again.
    bool KeepAliveWithBody = false;
    // Whether the connection stayed open after the last exchange for the next one.
    bool ConnectionKept() const { return m_kept; }

    // Body framing outcome of the last exchange. BodyComplete is false when the
    // body ended before its Content-Length, its chunked coding was broken or
    // unfinished, a body read up to the close ended by a time-out or an abort
    // instead, or the header block was cut off after the status line.
    bool BodyComplete() const { return m_bodyComplete; }
    std::int64_t BodyReceived() const { return m_bodyReceived; }
    std::int64_t BodyExpected() const { return m_bodyExpected; } // -1 when not announced
    // Whether the response body went to BodySink.
    bool BodySunk() const { return m_bodySunk; }
    // Whether BodySource gave fewer or more bytes than its size announced.
    bool BodySourceChanged() const { return m_bodySourceChanged; }
    // False when the server answered before the whole request had gone out (a
    // refusal of an upload): the answer is there to be shown, but the request
    // did not arrive as it was meant to.
    bool RequestSentInFull() const { return m_sentInFull; }
    // Why the answer was not read to its end although the connection held: it broke
    // one of the response reader's bounds ("the answer is larger than 256 MiB").
    const std::string& ResponseFault() const { return m_responseFault; }
    // Why the answer's framing could not be trusted, making the body incomplete
    // (Content-Length values that disagree or are no length, no final answer
    // after interim ones); empty otherwise.
    const std::string& FramingError() const { return m_framingError; }

    // Why the last exchange got no answer: the request was not sent, or no line
    // came back. Kind None once a line has arrived.
    const THttpFailure& Failure() const { return m_failure; }
    // The same in plain words with host and port; empty when there is nothing to
    // say (an answer came, or the request was aborted).
    std::string FailureText() const { return describeHttpFailure(m_failure); }

    TBlockSocket& Sock() { return m_sock; }

    // The whole exchange, from its start to the last byte of the answer, within
    // milliseconds (besides each wait's receive time-out); 0, the default: no such bound.
    void SetDeadline(int milliseconds) { m_deadlineMs = milliseconds; }

    // Empties Headers and Document and sets MimeType back to "text/html".
    void Clear();

    // Performs the exchange. url is scheme "://" host[":" port] target, host may
    // be "[v6addr]". Returns whether a response line was read; callers judge the
    // outcome by ResultCode / ResultText (and BodyComplete) instead. Connect,
    // TLS handshake and every send and receive wait at most the receive
    // time-out given to the constructor.
    bool HTTPMethod(const std::string& verb, const std::string& url);

    // Opens the connection (and TLS session) to url's scheme, host and port
    // before any request is known, so that a later exchange with KeepAlive
    // takes it up as a kept connection instead of paying for it then. Returns
    // whether it is open; on a failure nothing is kept, and the exchange meets
    // the endpoint afresh. The target of url is not used.
    bool Open(const std::string& url);

private:
    // url's parts; false, with the failure BadAddress, when it is none to send to.
    bool splitUrl(const std::string& url, THttpUrl& parts);
    // Whether the connection kept from the exchange before leads to destination (see destinationOf).
    bool keptFor(const std::string& destination) const;
    // Keeps why the exchange ended without an answer, with the URL's host and port.
    void noteFailure(const THttpFailure& failure, const THttpUrl& url);
    // Reads the answer on the connected socket, then closes it unless mayKeep and the
    // answer lets the connection carry another exchange.
    THttpResponse readResponse(IBodySink* sink, bool mayKeep);
    // Takes response as the exchange's outcome, noting why none came; returns whether a line came.
    bool finishExchange(THttpResponse response, const THttpUrl& parts);
    // Takes response as the exchange's outcome.
    void adopt(THttpResponse response);
    // Reads the next piece of source, at most capacity bytes of the left ones; the
    // piece that completes the body is checked to be the source's last. False
    // (and BodySourceChanged) when the source's length is not what was announced.
    bool readPiece(IBodySource& source, char* piece, std::size_t capacity, std::uint64_t left, std::size_t& filled);

    TBlockSocket m_sock;
    int m_receiveTimeoutMs;
    bool m_bodyComplete = true;
    std::int64_t m_bodyReceived = 0;
    std::int64_t m_bodyExpected = -1;
    THttpFailure m_failure;
    bool m_bodySunk = false;
    bool m_bodySourceChanged = false;
    bool m_sentInFull = true;
    int m_deadlineMs = 0;
    bool m_headRequest = false; // its answer has no body
    std::string m_responseFault;
    std::string m_framingError;
    bool m_kept = false;
    std::string m_keptTo;  // scheme, host and port of the kept connection
    bool m_opened = false; // the kept connection is Open's, and no exchange has used it
};
