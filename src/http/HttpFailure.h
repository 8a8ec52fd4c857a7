#pragma once

#include <string>

// Why an exchange ended without an answer: the request never went out, or not
// one line of a response came back. An exchange that got a line has none.
struct THttpFailure {
    enum class Kind {
        None,           // an answer came, or no exchange has run
        BadAddress,     // the URL could not be split into scheme, host and port
        Resolve,        // the host name was not found
        Connect,        // no connection: refused, unreachable, ...
        TimedOut,       // a wait (connect, handshake, send or the answer) took the whole time-out
        TlsUnavailable, // no TLS session could be set up on this machine
        Certificate,    // the server's certificate was refused
        Handshake,      // the TLS handshake failed for another reason
        Send,           // sending the request failed
        Receive,        // the connection failed while the answer was awaited
        Closed,         // the server closed the connection before a line of an answer
        Aborted,        // the request was cancelled
    };
    Kind kind = Kind::None;
    // The words of the system or of the TLS library, when they say more.
    std::string detail;
    // Certificate: the certificate is sound but names another host.
    bool nameMismatch = false;

    // Filled by the HTTP client for the exchange: "host:port" as the URL gave
    // them (IPv6 in brackets), the bare host name and the time-out of every wait.
    std::string hostPort;
    std::string hostName;
    int timeoutMs = 0;
    // TimedOut: the whole exchange's deadline passed (timeoutMs is then that
    // deadline), not one wait's time-out.
    bool deadline = false;
};

// One line in plain words with the host and port, e.g. "Could not connect to
// 127.0.0.1:9000: connection refused"; a certificate names the host it must
// match instead, since a certificate knows no ports. Empty for None and for
// Aborted: a cancel is the user's own doing and is reported elsewhere.
std::string describeHttpFailure(const THttpFailure& failure);
