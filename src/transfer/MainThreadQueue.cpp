#include "transfer/MainThreadQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace {

// Never destroyed: a wake-up may still be on its way while the program ends and tears down its statics.
std::mutex& wakeUpMutex = *new std::mutex;

} // namespace

// Shared with the wake-ups posted to the main thread, which may arrive after the queue has gone.
struct TMainThreadQueue::TState {
    explicit TState(std::size_t most) : limit(most == 0 ? 1 : most) {}

    // On the main thread: runs what waits, one piece at a time, making room after each.
    void deliver() {
        for (;;) {
            std::function<void()> piece;
            {
                std::lock_guard lock(mutex);
                if (closed || pieces.empty())
                    return;
                piece = std::move(pieces.front());
                pieces.pop_front();
            }
            room.notify_all();
            try {
                piece();
            } catch (...) {
                std::lock_guard lock(mutex);
                failure = std::current_exception();
                closed = true;
                pieces.clear();
            }
            piece = nullptr;
            room.notify_all();
        }
    }

    const std::size_t limit;
    std::mutex mutex;
    std::condition_variable room;
    std::deque<std::function<void()>> pieces;
    bool closed = false;
    std::exception_ptr failure;
};

TMainThreadQueue::TMainThreadQueue(std::size_t limit) : m_state(std::make_shared<TState>(limit)) {}

TMainThreadQueue::~TMainThreadQueue() {
    close();
}

bool TMainThreadQueue::put(std::function<void()> piece) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->closed)
                return false;
        }
        // What waits goes first, so that the order holds.
        m_state->deliver();
        try {
            piece();
        } catch (...) {
            std::lock_guard lock(m_state->mutex);
            m_state->failure = std::current_exception();
            m_state->closed = true;
            return false;
        }
        return true;
    }
    {
        std::unique_lock lock(m_state->mutex);
        m_state->room.wait(lock, [this] { return m_state->closed || m_state->pieces.size() < m_state->limit; });
        if (m_state->closed)
            return false;
        m_state->pieces.push_back(std::move(piece));
    }
    // One wake-up per piece; the wake-up finds the piece (or an earlier one has run it already).
    // Posted under wakeUpMutex, which the wake-up takes before it reads what it carries:
    // race checkers do not see through Qt's event queue, but they see the lock.
    std::lock_guard wake(wakeUpMutex);
    QMetaObject::invokeMethod(
        app,
        [state = m_state] {
            std::shared_ptr<TState> carried;
            {
                std::lock_guard lock(wakeUpMutex);
                carried = state;
            }
            carried->deliver();
        },
        Qt::QueuedConnection);
    return true;
}

void TMainThreadQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
        dropped.swap(m_state->pieces);
    }
    m_state->room.notify_all();
    // Released outside the lock: a piece may own what takes a while to free.
    dropped.clear();
}

std::exception_ptr TMainThreadQueue::failure() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->failure;
}
