#include "http/Transport.h"

#include "base/ByteText.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace {

class TPlainTransport final : public TTransport {
public:
    explicit TPlainTransport(int fd) : m_fd(fd) {}

    // Nothing is buffered above the socket, so polling first costs no attempt.
    bool triesBeforeWaiting() const override { return false; }

    TIoStep send(const char* data, std::size_t size) override {
        const ssize_t sent = ::send(m_fd, data, size, MSG_NOSIGNAL);
        if (sent > 0)
            return {TIoStep::Kind::Done, static_cast<std::size_t>(sent), {}};
        return failure(TIoStep::Kind::WantWrite);
    }

    TIoStep receive(char* buffer, std::size_t size) override {
        const ssize_t got = ::recv(m_fd, buffer, size, 0);
        if (got > 0)
            return {TIoStep::Kind::Done, static_cast<std::size_t>(got), {}};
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
