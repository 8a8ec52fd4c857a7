#include "http/ReceiveAhead.h"

#include "base/ByteText.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How long bytes received wait for more before a waiting reader is woken for
// them anyway: a stream that trickles is not held back for longer.
constexpr std::chrono::milliseconds Hold{2};

void setEvent(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

void drainEvent(int fd) {
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t got = ::read(fd, &value, sizeof value);
}

} // namespace

std::unique_ptr<TReceiveAhead> TReceiveAhead::start(int fd, std::size_t capacity, std::size_t wakeBytes) {
    TUniqueFd ready(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    TUniqueFd stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!ready.valid() || !stop.valid() || capacity == 0)
        return nullptr;
    try {
        std::unique_ptr<TReceiveAhead> ahead(
            new TReceiveAhead(fd, capacity, std::min(wakeBytes, capacity), std::move(ready), std::move(stop)));
        ahead->m_thread = std::thread([self = ahead.get()] { self->run(); });
        return ahead;
    } catch (const std::exception&) {
        return nullptr;
    }
}

TReceiveAhead::TReceiveAhead(int fd, std::size_t capacity, std::size_t wakeBytes, TUniqueFd ready, TUniqueFd stop)
    : m_fd(fd), m_ready(std::move(ready)), m_stop(std::move(stop)), m_ring(new char[capacity]), m_capacity(capacity),
      m_wakeBytes(wakeBytes) {}

TReceiveAhead::~TReceiveAhead() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_room.notify_one();
    setEvent(m_stop.get());
    if (m_thread.joinable())
        m_thread.join();
}

void TReceiveAhead::signalReady(bool ready) {
    m_heldSince.reset();
    if (ready == m_signalled)
        return;
    m_signalled = ready;
    if (ready)
        setEvent(m_ready.get());
    else
        drainEvent(m_ready.get());
}

int TReceiveAhead::holdLeftMs() {
    if (m_signalled || m_count == 0)
        return -1;
    const auto now = std::chrono::steady_clock::now();
    if (!m_heldSince)
        m_heldSince = now;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*m_heldSince + Hold - now).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
}

void TReceiveAhead::end(int error) {
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_error = error;
    signalReady(true);
}

void TReceiveAhead::run() {
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop.get(), POLLIN, 0}};
    for (;;) {
        std::size_t tail = 0;
        std::size_t room = 0;
        {
            std::unique_lock lock(m_mutex);
            m_room.wait(lock, [this] { return m_stopping || m_count < m_capacity; });
            if (m_stopping)
                return;
            tail = (m_head + m_count) % m_capacity;
            // Only the part up to the ring's end: the next receive starts at its front.
            room = std::min(m_capacity - m_count, m_capacity - tail);
        }
        // Only this thread writes the ring's free part, so it is filled unlocked.
        const ssize_t got = ::recv(m_fd, m_ring.get() + tail, room, 0);
        if (got == 0) {
            end(0);
            return;
        }
        if (got > 0) {
            std::lock_guard lock(m_mutex);
            m_count += static_cast<std::size_t>(got);
            // A waiting reader is woken for a good part of the ring, not for every
            // few KiB: each wake-up costs it a status event or two.
            if (m_count >= m_wakeBytes || holdLeftMs() == 0)
                signalReady(true);
            continue;
        }
        const int error = errno;
        if (error != EINTR && !isRetryableErrno(error)) {
            end(error);
            return;
        }
        int holdMs = -1;
        {
            std::lock_guard lock(m_mutex);
            holdMs = holdLeftMs();
        }
        fds[0].revents = fds[1].revents = 0;
        const int ready = ::poll(fds, 2, holdMs);
        if (ready < 0 && errno != EINTR) {
            end(errno);
            return;
        }
        if (fds[1].revents != 0)
            return;
        if (ready == 0) {
            // Nothing more came: what arrived waits no longer, unless the reader
            // took it meanwhile without being told.
            std::lock_guard lock(m_mutex);
            if (m_count > 0)
                signalReady(true);
        }
    }
}

ssize_t TReceiveAhead::take(char* data, std::size_t size, int& error) {
    error = 0;
    std::size_t head = 0;
    std::size_t count = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_count == 0) {
            if (!m_ended) {
                // Nothing to be woken for until more comes.
                signalReady(false);
                error = EAGAIN;
                return -1;
            }
            error = m_error;
            return m_error == 0 ? 0 : -1;
        }
        head = m_head;
        count = m_count;
    }
    // The bytes counted stay put until they are given back below, so the copy
    // leaves the thread free to receive meanwhile.
    std::size_t taken = 0;
    while (taken < size && taken < count) {
        const std::size_t part = std::min({size - taken, count - taken, m_capacity - head});
        std::memcpy(data + taken, m_ring.get() + head, part);
        taken += part;
        head = (head + part) % m_capacity;
    }
    bool wasFull = false;
    {
        std::lock_guard lock(m_mutex);
        wasFull = m_count == m_capacity;
        m_head = head;
        m_count -= taken;
        if (m_count == 0 && !m_ended)
            signalReady(false);
    }
    if (wasFull)
        m_room.notify_one();
    return static_cast<ssize_t>(taken);
}
