#include "EventWait.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

bool waitForEvents(const std::function<bool()>& done, int timeoutMs) {
    if (done())
        return true;
    // A loop of our own serves each hand-off as soon as it is posted; the
    // condition is looked at every millisecond.
    QEventLoop loop;
    const QDeadlineTimer deadline(timeoutMs);
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired())
            loop.quit();
    });
    poll.start();
    loop.exec();
    return done();
}
