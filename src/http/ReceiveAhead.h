#pragma once

#include "http/UniqueFd.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <thread>

// Receives a connected socket's bytes ahead of the one who reads them, on a
// thread of its own, into a ring of fixed size. A long TLS body keeps one core
// busy decrypting; the kernel's receive and its copy then run beside that
// instead of in turn with it. The bytes come out in the order they arrived,
// and the end of the stream or the socket's error after the last of them.
class TReceiveAhead {
public:
    // nullptr when there is no memory or no thread for it; the socket is then
    // as it was. fd stays owned by the caller and must outlive this. A reader
    // waiting on readyFd is woken once wakeBytes have arrived, or soon after the
    // stream pauses with fewer.
    static std::unique_ptr<TReceiveAhead> start(int fd, std::size_t capacity, std::size_t wakeBytes);
    // Stops the thread; what it received and nobody took is dropped.
    ~TReceiveAhead();
    TReceiveAhead(const TReceiveAhead&) = delete;
    TReceiveAhead& operator=(const TReceiveAhead&) = delete;

    // As recv() on a nonblocking socket: the bytes taken, 0 at the end of the
    // stream, or -1 with error set (EAGAIN while nothing has arrived yet).
    ssize_t take(char* data, std::size_t size, int& error);
    // Polls readable while take has bytes, the end or an error to give.
    int readyFd() const { return m_ready.get(); }

private:
    TReceiveAhead(int fd, std::size_t capacity, std::size_t wakeBytes, TUniqueFd ready, TUniqueFd stop);
    void run();
    // Under m_mutex: makes readyFd readable, or drains it.
    void signalReady(bool ready);
    // Under m_mutex: how much longer the bytes not yet signalled may wait for
    // more, -1 when there are none. Their wait starts at the first call.
    int holdLeftMs();
    // The stream ended, in order (0) or with an error.
    void end(int error);

    int m_fd;
    TUniqueFd m_ready; // eventfd: readable while there is something to take
    TUniqueFd m_stop;  // eventfd: wakes the thread's poll to stop
    std::unique_ptr<char[]> m_ring;
    std::size_t m_capacity;
    std::size_t m_wakeBytes;

    std::mutex m_mutex;
    std::condition_variable m_room; // the ring had no room and now has
    std::size_t m_head = 0;         // where the next byte to take is
    std::size_t m_count = 0;        // how many bytes wait to be taken
    bool m_ended = false;           // the stream's end or an error follows the bytes
    int m_error = 0;                // the error, 0 for an orderly end
    bool m_stopping = false;
    bool m_signalled = false;                                         // whether m_ready is readable
    std::optional<std::chrono::steady_clock::time_point> m_heldSince; // the oldest bytes not signalled

    std::thread m_thread;
};
