#pragma once

#include <memory>
#include <string>

struct ssl_st;

struct TSslFree {
    void operator()(ssl_st* ssl) const;
};
using TSslPtr = std::unique_ptr<ssl_st, TSslFree>;

// A client TLS session over an already connected, nonblocking socket: TLS 1.2
// or newer, the peer verified against OpenSSL's default verify paths (so
// SSL_CERT_FILE / SSL_CERT_DIR apply, read anew for every session) and
// matched to hostName (DNS name with SNI, or IP address without SNI). The
// socket is written with MSG_NOSIGNAL, so a vanished peer never raises SIGPIPE.
// Returns nullptr when TLS is unavailable or the setup fails; error says why.
TSslPtr newTlsClient(int fd, const std::string& hostName, std::string& error);

// The text of the last OpenSSL error on this thread (and clears the queue).
std::string takeTlsError();
