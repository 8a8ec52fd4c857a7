#include "transfer/Thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

TThread::TThread() = default;

TThread::~TThread() {
    std::thread worker;
    {
        std::lock_guard lock(m_mutex);
        worker = std::move(m_thread);
    }
    if (!worker.joinable())
        return;
    // Deleted by its own worker (FreeOnTerminate): the thread ends right after.
    if (worker.get_id() == std::this_thread::get_id())
        worker.detach();
    else
        worker.join();
}

void TThread::Start() {
    std::lock_guard lock(m_mutex);
    if (m_started)
        throw std::logic_error("thread already started");
    m_thread = std::thread([this] { Run(); });
    m_started = true;
}

void TThread::Terminate() {
    m_terminated.store(true);
}

bool TThread::Terminated() const {
    return m_terminated.load();
}

bool TThread::FreeOnTerminate() const {
    return m_freeOnTerminate.load();
}

void TThread::SetFreeOnTerminate(bool value) {
    m_freeOnTerminate.store(value);
}

void TThread::SetOnTerminate(TNotifyEvent handler) {
    m_onTerminate = std::move(handler);
}

namespace {

// One call handed to the main thread, kept on the stack of the worker that
// waits for it. The worker and the main thread meet on a standard mutex and
// condition variable (rather than Qt's blocking connection) so that the
// hand-over of everything the call touches is plain to see for race checkers too.
struct THandOff {
    const std::function<void()>* method = nullptr;
    // Written under handOffMutex before done.
    bool ran = false;
    std::exception_ptr failure;
    // Set last, under handOffMutex; the worker may also watch it without the lock.
    std::atomic<bool> done{false};
};

// Never destroyed: a worker may still be on its way out of Synchronize while the
// program ends and tears down its statics.
std::mutex& handOffMutex = *new std::mutex;
std::condition_variable& handOffDone = *new std::condition_variable;

// How long a worker watches for its call to come back before it sleeps: most
// calls are back within microseconds, and a worker that has not slept needs no
// wake-up, which costs about as much again.
constexpr auto HandOffSpin = std::chrono::microseconds(50);

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Travels with the posted call. Its end, whether the call ran or the event was
// dropped with the application, releases the waiting worker.
class THandOffTicket {
public:
    explicit THandOffTicket(THandOff* handOff) : m_handOff(handOff) {}
    ~THandOffTicket() {
        {
            std::lock_guard lock(handOffMutex);
            m_handOff->done.store(true, std::memory_order_release);
        }
        // The worker may have gone on, its record with it: only the shared condition is left to touch.
        handOffDone.notify_all();
    }
    THandOffTicket(const THandOffTicket&) = delete;
    THandOffTicket& operator=(const THandOffTicket&) = delete;

    // On the main thread, with handOffMutex held by lock: runs the call without the lock.
    void run(std::unique_lock<std::mutex>& lock) {
        const std::function<void()>* method = m_handOff->method;
        lock.unlock();
        std::exception_ptr failure;
        try {
            (*method)();
        } catch (...) {
            // Thrown into the event loop, an exception would end the program; carry it back.
            failure = std::current_exception();
        }
        lock.lock();
        m_handOff->ran = true;
        m_handOff->failure = failure;
        lock.unlock();
    }

private:
    THandOff* m_handOff;
};

} // namespace

void TThread::Synchronize(const std::function<void()>& method) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        method();
        return;
    }
    THandOff handOff;
    std::unique_lock lock(handOffMutex);
    handOff.method = &method;
    {
        // Posted while the lock is held, so the main thread sees the call complete.
        auto ticket = std::make_shared<THandOffTicket>(&handOff);
        QMetaObject::invokeMethod(
            app,
            [ticket] {
                // Taken before the ticket is read: pairs with the poster's unlock.
                std::unique_lock mainLock(handOffMutex);
                ticket->run(mainLock);
            },
            Qt::QueuedConnection);
        lock.unlock();
        // Dropping our share may end the ticket (when the event was already
        // dropped), and its end takes the lock.
    }
    const auto spinEnd = std::chrono::steady_clock::now() + HandOffSpin;
    while (!handOff.done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spinEnd) {
        for (int i = 0; i < 64 && !handOff.done.load(std::memory_order_acquire); ++i)
            cpuRelax();
    }
    lock.lock();
    handOffDone.wait(lock, [&handOff] { return handOff.done.load(std::memory_order_acquire); });
    if (!handOff.ran)
        throw std::runtime_error("the main thread's event loop has gone");
    if (handOff.failure)
        std::rethrow_exception(handOff.failure);
}

void TThread::Run() {
    {
        // Start has stored m_thread once this lock is free, so the destructor
        // may look at it from this thread.
        std::lock_guard lock(m_mutex);
    }
    if (!Terminated()) {
        try {
            Execute();
        } catch (...) {
            // Failures of the body end it early and are not reported.
        }
    }
    if (m_onTerminate) {
        try {
            Synchronize([this] { m_onTerminate(this); });
        } catch (...) {
        }
    }
    if (FreeOnTerminate())
        delete this;
}
