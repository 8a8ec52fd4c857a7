#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct addrinfo;

struct TAddrInfoFree {
    void operator()(addrinfo* info) const;
};
using TAddrInfoPtr = std::unique_ptr<addrinfo, TAddrInfoFree>;

// Resolves host and port into stream socket addresses. An address literal is
// converted at once; a name is looked up on a thread of its own, so the wait
// ends as soon as wakeFd becomes readable (an abort) even while the system's
// resolver is still busy; that lookup then finishes on its own and is dropped.
// Returns nullptr with error set on failure or wake-up.
TAddrInfoPtr resolveHost(const std::string& host, std::uint16_t port, int wakeFd, std::string& error);

bool isIpLiteral(const std::string& host);
