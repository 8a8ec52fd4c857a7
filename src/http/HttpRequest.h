#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct THttpUrl;

// What goes on the wire before the body.
struct THttpRequestHead {
    std::string verb;
    std::string mimeType;
    std::size_t bodySize = 0;
    bool emptyBodyHeaders = false; // Content-Type / Content-Length even when bodySize is 0
    bool http11 = false;           // "HTTP/1.1" in the request line instead of "HTTP/1.0"
    const std::vector<std::string>* extraHeaders = nullptr;
};

// The value of the Host line for url: the host as the URL wrote it, with ":" and
// the port unless the port is 80.
std::string hostHeaderValue(const THttpUrl& url);

// The request line and header block, each line ending CR LF, closed by the
// empty line: Host, User-Agent, Content-Type and Content-Length (with a body),
// then the caller's lines in order. Nothing else.
std::string buildRequestHead(const THttpRequestHead& head, const THttpUrl& url);
