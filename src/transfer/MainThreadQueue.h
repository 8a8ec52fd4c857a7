#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

// Pieces of work that a worker hands to the main thread (the thread of
// QCoreApplication::instance()) without waiting for each to run, as
// TThread::Synchronize would: they run there in the order handed over, delivered
// by any event loop the main thread runs, so the worker can go on meanwhile. At
// most limit pieces wait at once; a worker that hands over one more waits for
// room, so that a fast worker cannot heap up what a busy window has yet to show.
// Handed over from the main thread itself (or without an application object) a
// piece runs at once. The worker and the main thread meet on a standard mutex,
// so race checkers see every hand-over.
class TMainThreadQueue {
public:
    explicit TMainThreadQueue(std::size_t limit);
    // Closes the queue; a piece still on its way to the main thread is then dropped there.
    ~TMainThreadQueue();
    TMainThreadQueue(const TMainThreadQueue&) = delete;
    TMainThreadQueue& operator=(const TMainThreadQueue&) = delete;

    // Hands piece over; false, with piece dropped, once the queue is closed or a
    // piece before it failed: the worker had better stop.
    bool put(std::function<void()> piece);
    // From any thread: the pieces not yet run are dropped, and put refuses from now on.
    void close();
    // The first exception a piece threw on the main thread (the pieces after it
    // are dropped); null when none did. Read once the worker is done.
    std::exception_ptr failure() const;

private:
    struct TState;
    std::shared_ptr<TState> m_state;
};
