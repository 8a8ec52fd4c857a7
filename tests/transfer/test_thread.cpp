/*
 * Exercises TThread, mostly through a probe that writes what it saw into a log held by shared
 * pointer, so the log can still be read after the probe has deleted itself. A probe test
 * configures the probe, starts or deletes it, waits for the log to show the expected stage where a
 * worker was started, and then compares the recorded counts and thread ids. Log access goes
 * through the log's mutex. The probe's destructor takes that mutex too, so a test must not hold it
 * while a probe is being destroyed.
 */
#include "transfer/Thread.h"

#include "EventWait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// What a probe thread saw; outlives the probe, which may delete itself.
struct ProbeLog {
    // Guards the fields below, which the worker and the main thread both write.
    std::mutex mutex;
    int executeCount = 0;
    std::thread::id executeThread;
    std::thread::id synchronizedThread;
    int notifyCount = 0;
    std::thread::id notifyThread;
    TThread* notifiedObject = nullptr;
    bool notifyReturned = false;
    bool destroyed = false;
    std::thread::id destroyThread;
    // Copied from notifyReturned by the destructor; it stays false if the probe is destroyed
    // before its notification was recorded.
    bool destroyedAfterNotify = false;
};

// Records its run and its destruction in the shared log. It keeps its own reference to the log, so
// the destructor can write there whichever thread runs it and however late.
class ProbeThread final : public TThread {
public:
    enum class Body { Plain, Throw, SynchronizeOnce };

    ProbeThread(std::shared_ptr<ProbeLog> log, Body body) : m_log(std::move(log)), m_body(body) {}
    ~ProbeThread() override {
        std::lock_guard lock(m_log->mutex);
        m_log->destroyed = true;
        m_log->destroyThread = std::this_thread::get_id();
        m_log->destroyedAfterNotify = m_log->notifyReturned;
    }

protected:
    void Execute() override {
        {
            // The lock covers only this block. The closure passed to Synchronize below locks the
            // same mutex on another thread while the worker waits for it, so holding the lock
            // across that call would deadlock.
            std::lock_guard lock(m_log->mutex);
            ++m_log->executeCount;
            m_log->executeThread = std::this_thread::get_id();
        }
        if (m_body == Body::Throw)
            throw std::runtime_error("failure inside the body");
        if (m_body == Body::SynchronizeOnce)
            Synchronize([this] {
                std::lock_guard lock(m_log->mutex);
                m_log->synchronizedThread = std::this_thread::get_id();
            });
    }

private:
    std::shared_ptr<ProbeLog> m_log;
    Body m_body;
};

// The OnTerminate handler of the tests. The flag is written under the same lock as the rest, so a
// destructor that sees it set knows the whole notification was recorded.
void recordNotification(ProbeLog& log, TThread* sender) {
    std::lock_guard lock(log.mutex);
    ++log.notifyCount;
    log.notifyThread = std::this_thread::get_id();
    log.notifiedObject = sender;
    log.notifyReturned = true;
}

// One way through a thread's life: how it is set up before Start and how often the body is then
// expected to run.
struct LifecycleCase {
    const char* name;
    ProbeThread::Body body;
    bool terminateBeforeStart;
    bool freeOnTerminate;
    int expectedExecuteCount;
};

// The terminated row expects no run of the body, yet the test still demands one notification for
// it. The two throwing rows expect a count of 1 because the probe counts before it throws.
const LifecycleCase LifecycleCases[] = {
    {"RunsOnceThenFreesItself", ProbeThread::Body::Plain, false, true, 1},
    {"TerminateBeforeStartSkipsExecute", ProbeThread::Body::Plain, true, true, 0},
    {"FailureInExecuteIsDropped", ProbeThread::Body::Throw, false, true, 1},
    {"OwnerDestroysWithoutFreeOnTerminate", ProbeThread::Body::Plain, false, false, 1},
    {"FailureWithoutFreeOnTerminate", ProbeThread::Body::Throw, false, false, 1},
};

class ThreadLifecycleTest : public ::testing::TestWithParam<LifecycleCase> {};

TEST_P(ThreadLifecycleTest, ExecutesNotifiesAndIsDestroyedAsDeclared) {
    const LifecycleCase& c = GetParam();
    const std::thread::id mainThread = std::this_thread::get_id();
    auto log = std::make_shared<ProbeLog>();
    auto* thread = new ProbeThread(log, c.body);
    // Kept for comparing addresses only: with FreeOnTerminate set, the object may already be gone
    // when the checks run.
    const TThread* const launched = thread;
    thread->SetFreeOnTerminate(c.freeOnTerminate);
    thread->SetOnTerminate([log](TThread* sender) { recordNotification(*log, sender); });
    if (c.terminateBeforeStart)
        thread->Terminate();

    thread->Start();
    ASSERT_TRUE(waitForEvents([&] {
        std::lock_guard lock(log->mutex);
        // Without FreeOnTerminate nothing destroys the probe until the delete below, so waiting
        // for destruction would never end; the notification is the last event to wait for there.
        return c.freeOnTerminate ? log->destroyed : log->notifyCount > 0;
    }));
    if (!c.freeOnTerminate)
        delete thread; // joins the worker

    // Taken only after the delete above, whose destructor locks the same mutex.
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->executeCount, c.expectedExecuteCount);
    if (c.expectedExecuteCount > 0) {
        EXPECT_NE(log->executeThread, mainThread);
    }
    EXPECT_EQ(log->notifyCount, 1);
    EXPECT_EQ(log->notifyThread, mainThread);
    EXPECT_EQ(log->notifiedObject, launched);
    ASSERT_TRUE(log->destroyed);
    EXPECT_TRUE(log->destroyedAfterNotify);
    // A self-freeing probe is destroyed on a worker thread, the one that ran the body if it ran;
    // an owned one is destroyed by the delete in this test, on the main thread.
    if (c.freeOnTerminate) {
        EXPECT_NE(log->destroyThread, mainThread);
        if (c.expectedExecuteCount > 0) {
            EXPECT_EQ(log->destroyThread, log->executeThread);
        }
    } else {
        EXPECT_EQ(log->destroyThread, mainThread);
    }
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Behaviours, ThreadLifecycleTest, ::testing::ValuesIn(LifecycleCases),
                         [](const ::testing::TestParamInfo<LifecycleCase>& testInfo) { return testInfo.param.name; });

TEST(ThreadFacility, NothingRunsUntilStart) {
    auto log = std::make_shared<ProbeLog>();
    auto* thread = new ProbeThread(log, ProbeThread::Body::Plain);
    thread->SetFreeOnTerminate(true);
    thread->SetOnTerminate([log](TThread* sender) { recordNotification(*log, sender); });
    // Give a worker every chance to run early: serve all pending events first.
    QCoreApplication::processEvents();
    {
        std::lock_guard lock(log->mutex);
        EXPECT_EQ(log->executeCount, 0);
        EXPECT_EQ(log->notifyCount, 0);
    }
    // From here on the probe may delete itself at any moment, so the rest of the test looks at the
    // log and leaves the pointer alone.
    thread->Start();
    ASSERT_TRUE(waitForEvents([&] {
        std::lock_guard lock(log->mutex);
        return log->destroyed;
    }));
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->executeCount, 1);
}

// FreeOnTerminate is set but never comes into play, as no worker ends. The delete must finish the
// job alone, without running the body or the handler.
TEST(ThreadFacility, DestroyingANeverStartedThreadReleasesIt) {
    auto log = std::make_shared<ProbeLog>();
    auto* thread = new ProbeThread(log, ProbeThread::Body::Plain);
    thread->SetFreeOnTerminate(true);
    thread->SetOnTerminate([log](TThread* sender) { recordNotification(*log, sender); });
    delete thread;
    QCoreApplication::processEvents();
    std::lock_guard lock(log->mutex);
    EXPECT_TRUE(log->destroyed);
    EXPECT_EQ(log->executeCount, 0);
    EXPECT_EQ(log->notifyCount, 0);
}

TEST(ThreadFacility, StartTwiceIsRefused) {
    auto log = std::make_shared<ProbeLog>();
    // Lives on the stack, so FreeOnTerminate is left alone here; a probe that deleted itself would
    // be destroyed twice.
    ProbeThread thread(log, ProbeThread::Body::Plain);
    thread.SetOnTerminate([log](TThread* sender) { recordNotification(*log, sender); });
    thread.Start();
    // The refused call must not disturb the first run: the count checked at the end is still 1.
    EXPECT_THROW(thread.Start(), std::logic_error);
    // The owner may destroy it once it has finished.
    ASSERT_TRUE(waitForEvents([&] {
        std::lock_guard lock(log->mutex);
        return log->notifyCount > 0;
    }));
    // Declared after the probe, so it is released before the probe's destructor runs and locks the
    // same mutex.
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->executeCount, 1);
}

TEST(ThreadFacility, SynchronizeOnTheMainThreadRunsAtOnce) {
    std::thread::id ranOn;
    TThread::Synchronize([&] { ranOn = std::this_thread::get_id(); });
    // No event was processed in between, so it cannot have gone through the loop.
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(ThreadFacility, SynchronizeFromTheWorkerRunsOnTheMainThread) {
    const std::thread::id mainThread = std::this_thread::get_id();
    auto log = std::make_shared<ProbeLog>();
    auto* thread = new ProbeThread(log, ProbeThread::Body::SynchronizeOnce);
    thread->SetFreeOnTerminate(true);
    thread->Start();
    ASSERT_TRUE(waitForEvents([&] {
        std::lock_guard lock(log->mutex);
        return log->destroyed;
    }));
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->synchronizedThread, mainThread);
    EXPECT_NE(log->executeThread, mainThread);
}

// Uses a plain std::thread, so the static Synchronize is called from a thread that no TThread
// object stands for. The exception crosses from the closure on the main thread to the catch block
// in the worker.
TEST(ThreadFacility, SynchronizeCarriesAFailureBackToTheCaller) {
    std::atomic<bool> finished{false};
    std::string caught;
    std::thread worker([&] {
        try {
            TThread::Synchronize([] { throw std::runtime_error("thrown on the main thread"); });
        } catch (const std::runtime_error& error) {
            caught = error.what();
        }
        finished = true;
    });
    // The wait comes before the join: joining first would block the main thread, which has to run
    // the closure the worker is waiting for.
    const bool served = waitForEvents([&] { return finished.load(); });
    // Joined before the assertion, since leaving the test with a joinable std::thread ends the
    // process. The join also makes it sound to read the unguarded string afterwards.
    worker.join();
    ASSERT_TRUE(served);
    EXPECT_EQ(caught, "thrown on the main thread");
}

// A modal dialog runs a nested event loop; hand-offs must be served by it.
TEST(ThreadFacility, HandOffsRunWhileANestedLoopRuns) {
    const std::thread::id mainThread = std::this_thread::get_id();
    auto log = std::make_shared<ProbeLog>();
    QEventLoop modalLoop;
    bool loopRanDuringNotify = false;
    auto* thread = new ProbeThread(log, ProbeThread::Body::SynchronizeOnce);
    thread->SetFreeOnTerminate(true);
    thread->SetOnTerminate([&, log](TThread* sender) {
        loopRanDuringNotify = modalLoop.isRunning();
        recordNotification(*log, sender);
        modalLoop.quit();
    });
    // Only a guard against a hang; the test fails below when it fires.
    bool guardFired = false;
    // The loop is the timer's context object, so a test that ends sooner takes the pending guard
    // with it and the lambda cannot touch dead locals.
    QTimer::singleShot(20000, &modalLoop, [&] {
        guardFired = true;
        modalLoop.quit();
    });
    // Fires only once exec() is serving events. Starting the probe earlier could let the handler
    // call quit() before the loop runs, where it has no effect.
    QTimer::singleShot(0, &modalLoop, [thread] { thread->Start(); });
    modalLoop.exec();

    EXPECT_FALSE(guardFired);
    EXPECT_TRUE(loopRanDuringNotify);
    // The loop ends from inside the notification, when the probe still has to be destroyed, so
    // that needs a wait of its own.
    ASSERT_TRUE(waitForEvents([&] {
        std::lock_guard lock(log->mutex);
        return log->destroyed;
    }));
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->synchronizedThread, mainThread);
    EXPECT_EQ(log->notifyThread, mainThread);
}

} // namespace
