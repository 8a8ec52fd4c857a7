/*
 * Turns a host and port into a list of stream addresses with getaddrinfo, which cannot be
 * interrupted once called. Literals are converted on the calling thread, and so are names when the
 * eventfd or the thread cannot be had. Otherwise a detached thread stores its outcome in a shared
 * TLookup and writes to the eventfd, which the caller polls beside wakeFd.
 */
#include "http/Resolver.h"

#include "http/UniqueFd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// Shared by the waiting worker and the lookup thread; whichever lets go last frees it.
struct TLookup {
    std::string host;
    std::string port;
    TUniqueFd done{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    std::mutex mutex;
    addrinfo* result = nullptr;
    int status = EAI_SYSTEM;

    // Frees a list nobody collected, as when the caller left on wakeFd before the lookup ended.
    ~TLookup() {
        if (result != nullptr)
            freeaddrinfo(result);
    }
};

addrinfo hintsFor(bool numericHost) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (numericHost ? AI_NUMERICHOST : 0);
    return hints;
}

TAddrInfoPtr lookUpNow(const std::string& host, const std::string& port, bool numericHost, std::string& error) {
    const addrinfo hints = hintsFor(numericHost);
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (status != 0) {
        error = gai_strerror(status);
        return nullptr;
    }
    return TAddrInfoPtr(found);
}

} // namespace

void TAddrInfoFree::operator()(addrinfo* info) const {
    freeaddrinfo(info);
}

bool isIpLiteral(const std::string& host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

TAddrInfoPtr resolveHost(const std::string& host, std::uint16_t port, int wakeFd, std::string& error) {
    const std::string portText = std::to_string(port);
    if (isIpLiteral(host))
        return lookUpNow(host, portText, true, error);

    auto lookup = std::make_shared<TLookup>();
    lookup->host = host;
    lookup->port = portText;
    if (!lookup->done.valid())
        return lookUpNow(host, portText, false, error);
    try {
        // The lambda holds its own shared_ptr, so the strings and the eventfd outlive a caller
        // that has already returned.
        std::thread([lookup] {
            const addrinfo hints = hintsFor(false);
            addrinfo* found = nullptr;
            const int status = ::getaddrinfo(lookup->host.c_str(), lookup->port.c_str(), &hints, &found);
            {
                std::lock_guard lock(lookup->mutex);
                lookup->result = status == 0 ? found : nullptr;
                lookup->status = status;
            }
            // Written after the result is stored, so a woken caller finds it complete.
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(lookup->done.get(), &one, sizeof one);
        }).detach();
    } catch (const std::system_error&) {
        return lookUpNow(host, portText, false, error);
    }

    pollfd fds[2] = {{lookup->done.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // With a negative wakeFd the eventfd alone is polled, and the wait lasts as long as the
    // lookup.
    const nfds_t count = wakeFd >= 0 ? 2 : 1;
    for (;;) {
        const int ready = ::poll(fds, count, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        // wakeFd is checked first: when both are ready, the abort wins and the finished list is
        // dropped.
        if (ready < 0 || (count == 2 && fds[1].revents != 0)) {
            error = "aborted";
            return nullptr;
        }
        if (fds[0].revents != 0)
            break;
    }
    std::lock_guard lock(lookup->mutex);
    if (lookup->status != 0) {
        error = gai_strerror(lookup->status);
        return nullptr;
    }
    // Leaves null behind, so that ~TLookup does not free the list the caller now owns.
    return TAddrInfoPtr(std::exchange(lookup->result, nullptr));
}
