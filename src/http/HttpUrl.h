#pragma once

#include <cstdint>
#include <string>

// The parts of an "http://" or "https://" URL that one exchange needs.
struct THttpUrl {
    bool tls = false;       // scheme "https" (any letter case)
    std::string host;       // as written in the URL, IPv6 brackets kept: goes into the Host line
    std::string hostName;   // host without brackets: what is resolved and verified
    std::uint16_t port = 0; // as given, else 80 or 443 by scheme
    std::string target;     // from the first "/" after "://" on, byte for byte; "/" when absent
};

// Splits url at its first "://" and the first "/" after it. False for a scheme
// other than http/https, an empty host or a port that is not 1..65535.
bool splitHttpUrl(const std::string& url, THttpUrl& parts);
