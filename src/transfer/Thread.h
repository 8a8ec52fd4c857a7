#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

// A worker thread with the life cycle the transfers rely on:
// - it is created suspended: nothing runs until Start;
// - Start runs Execute once on a new thread, unless a terminate request was
//   already set, in which case Execute is skipped;
// - an exception escaping Execute is caught and dropped;
// - afterwards the end-of-thread notification runs on the main thread (the
//   thread of QCoreApplication::instance()) while the worker waits for it;
// - with FreeOnTerminate the object then deletes itself on the worker thread.
// Hand-offs to the main thread travel through its Qt event loop, so they are
// delivered by any loop it runs, nested modal loops included.
//
// Without FreeOnTerminate the owner destroys the object once it has finished
// (after the notification has run): the destructor only joins the worker, and a
// derived part destroyed while Execute still runs would be used after its end.
// It must not be destroyed from within the notification.
// Destroying a thread that was never started just releases it.
class TThread {
public:
    using TNotifyEvent = std::function<void(TThread*)>;

    TThread();
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts the worker; throws std::logic_error when called a second time.
    void Start();
    // Sets the terminate request; Execute decides when to look at it.
    void Terminate();
    bool Terminated() const;
    bool FreeOnTerminate() const;
    // Set before Start.
    void SetFreeOnTerminate(bool value);
    // Set before Start; runs on the main thread after Execute, given this object.
    void SetOnTerminate(TNotifyEvent handler);

    // Runs method on the main thread and waits until it has returned; an
    // exception it throws is rethrown here. On the main thread itself (or when
    // there is no application object, hence no main loop) it runs at once.
    static void Synchronize(const std::function<void()>& method);

protected:
    // The thread body, run once on the worker.
    virtual void Execute() = 0;

private:
    void Run();

    std::atomic<bool> m_terminated{false};
    std::atomic<bool> m_freeOnTerminate{false};
    TNotifyEvent m_onTerminate;
    // Guards m_thread and m_started between Start, the worker and the destructor.
    std::mutex m_mutex;
    std::thread m_thread;
    bool m_started = false;
};
