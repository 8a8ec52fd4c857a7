/*
 * Builds the text sent ahead of a request body from a request description and an already split
 * URL; the body itself is never appended, only its size is announced.
 */
#include "http/HttpRequest.h"

#include "http/HttpUrl.h"

#include "base/ByteText.h"

std::string hostHeaderValue(const THttpUrl& url) {
    // Port 8080 gives "host:8080"; the scheme is not looked at, so 443 is written out too.
    return url.port != 80 ? url.host + ":" + std::to_string(url.port) : url.host;
}

std::string buildRequestHead(const THttpRequestHead& head, const THttpUrl& url) {
    // Appended piece by piece: GCC 12 reports a false -Wrestrict overlap for
    // "literal" + std::string temporaries once they are inlined.
    std::string text = upperAscii(head.verb);
    text.append(" ").append(url.target).append(head.http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
    text.append("Host: ").append(hostHeaderValue(url)).append("\r\n");
    text.append("User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n");
    if (head.bodySize > 0 || head.emptyBodyHeaders) {
        text.append("Content-Type: ").append(head.mimeType).append("\r\n");
        text.append("Content-Length: ").append(std::to_string(head.bodySize)).append("\r\n");
    }
    // Each line gets its CR LF here, so callers pass them without one.
    if (head.extraHeaders != nullptr) {
        for (const std::string& line : *head.extraHeaders)
            text.append(line).append("\r\n");
    }
    text.append("\r\n");
    return text;
}
