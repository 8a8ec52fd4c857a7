#include "TThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <exception>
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

void TThread::Synchronize(const std::function<void()>& method) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        method();
        return;
    }
    // Thrown into the event loop, an exception would end the program; carry it back.
    std::exception_ptr failure;
    QMetaObject::invokeMethod(
        app,
        [&method, &failure] {
            try {
                method();
            } catch (...) {
                failure = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (failure)
        std::rethrow_exception(failure);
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
