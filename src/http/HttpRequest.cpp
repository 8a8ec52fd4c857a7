#include "http/HttpRequest.h"

#include "http/HttpUrl.h"

#include "base/ByteText.h"

std::string hostHeaderValue(const THttpUrl& url) {
    return url.port != 80 ? url.host + ":" + std::to_string(url.port) : url.host;
}

std::string buildRequestHead(const THttpRequestHead& head, const THttpUrl& url) {
    std::string text = upperAscii(head.verb) + " " + url.target + " HTTP/1.0\r\n";
    text += "Host: " + hostHeaderValue(url) + "\r\n";
    text += "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n";
    if (head.bodySize > 0 || head.emptyBodyHeaders) {
        text += "Content-Type: " + head.mimeType + "\r\n";
        text += "Content-Length: " + std::to_string(head.bodySize) + "\r\n";
    }
    if (head.extraHeaders != nullptr) {
        for (const std::string& line : *head.extraHeaders)
            text += line + "\r\n";
    }
    text += "\r\n";
    return text;
}
