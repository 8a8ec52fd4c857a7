#include "http/Transport.h"

#include "base/ByteText.h"

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace {

class TPlainTransport final : public TTransport {
public:
    explicit TPlainTransport(int fd) : m_fd(fd) {}

    // A send that the socket has no room for would only fail: poll first.
    bool triesBeforeWaiting() const override { return false; }

    TIoStep send(const char* data, std::size_t size) override {
        const ssize_t sent = ::send(m_fd, data, size, MSG_NOSIGNAL);
        if (sent > 0)
            return {TIoStep::Kind::Done, static_cast<std::size_t>(sent), {}};
        return failure(TIoStep::Kind::WantWrite);
    }

    TIoStep receive(char* buffer, std::size_t size) override {
        const ssize_t got = ::recv(m_fd, buffer, size, 0);
        if (got > 0) {
            // What arrived while the first part was copied comes along in the same
            // receive, so that one status event covers it. Only bytes already
            // queued are taken: an end or an error shows on the next call.
            auto total = static_cast<std::size_t>(got);
            int queued = 0;
            while (total < size && ::ioctl(m_fd, FIONREAD, &queued) == 0 && queued > 0) {
                const ssize_t more =
                    ::recv(m_fd, buffer + total, std::min(size - total, static_cast<std::size_t>(queued)), 0);
                if (more <= 0)
                    break;
                total += static_cast<std::size_t>(more);
            }
            return {TIoStep::Kind::Done, total, {}};
        }
        if (got == 0)
            return {TIoStep::Kind::Closed, 0, {}};
        return failure(TIoStep::Kind::WantRead);
    }

private:
    static TIoStep failure(TIoStep::Kind retry) {
        const int error = errno;
        if (isRetryableErrno(error))
            return {retry, 0, {}};
        return {TIoStep::Kind::Failed, 0, std::strerror(error)};
    }

    int m_fd;
};

} // namespace

std::unique_ptr<TTransport> newPlainTransport(int fd) {
    return std::make_unique<TPlainTransport>(fd);
}
