// The user's whole path, measured: the real window (offscreen) with its event loop
// running, driven as a user drives it, a preset file dialog and a click.
//
//   bench_window put     <ini> <file> [--ssl]            "Save file to S3" with file
//   bench_window get     <ini> <object> <target> [--ssl] "Get file from S3" into target
//   bench_window list    <ini> <bucket> [--ssl]          "List bucket items", then open the top node
//   bench_window pages   <ini> <bucket> <keys> [--ssl]   "List bucket items" of a listing in pages, every
//                                                         key checked, then the window closed
//   bench_window startup <ini> <count>                   start-up to the shown window, count times
//   bench_window stop    <ini> <bucket> <after-ms>       "List bucket items" stopped by Cancel after-ms later
//   bench_window deleteprefix <ini> <bucket> <prefix>    "Delete item" of every key under prefix
//   bench_window putfolder <ini> <bucket> <prefix> <folder>  folder dropped on the window, prefix typed
//   bench_window getprefix <ini> <bucket> <prefix> <folder>  "Get file from S3" of prefix into folder
//
// Each run prints one line of key=value fields. A 10 ms timer on the main thread
// records its worst lateness while the run lasts: how long the window stopped answering.
#include "ProcessStats.h"
#include "ui/Dialogs.h"
#include "ui/ufrmMain.h"

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QWindow>
#include <libxml/parser.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using bench::Clock;
using bench::secondsBetween;

// The window with every status event it is handed counted on the way through.
class TCountingWindow final : public TfrmMain {
public:
    using TfrmMain::TfrmMain;
    void SetMessageCaption(const std::string& text) override {
        ++statusEvents;
        TfrmMain::SetMessageCaption(text);
    }
    std::atomic<long> statusEvents{0};
};

// A 10 ms timer on the main thread and the worst lateness of its ticks.
class TLoopWatch {
public:
    TLoopWatch() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(IntervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const Clock::time_point now = Clock::now();
            m_worstMs = std::max(m_worstMs, secondsBetween(m_last, now) * 1000.0 - IntervalMs);
            m_last = now;
        });
    }
    void start() {
        m_worstMs = 0;
        m_last = Clock::now();
        m_timer.start();
    }
    // The lateness of a tick still to come counts too: a pause that has not ended yet.
    double stop() {
        m_timer.stop();
        return std::max(m_worstMs, secondsBetween(m_last, Clock::now()) * 1000.0 - IntervalMs);
    }

private:
    static constexpr int IntervalMs = 10;
    QTimer m_timer;
    Clock::time_point m_last;
    double m_worstMs = 0;
};

void runEventLoopFor(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

template <typename T> T* control(QWidget& window, const char* name) {
    T* found = window.findChild<T*>(QString::fromLatin1(name));
    if (found == nullptr) {
        std::fprintf(stderr, "bench_window: no control %s\n", name);
        std::exit(2);
    }
    return found;
}

bool showAndSettle(QWidget& window) {
    window.show();
    const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
    while (!(window.windowHandle() != nullptr && window.windowHandle()->isExposed())) {
        if (Clock::now() > until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // The first paints and whatever the platform posts after them.
    runEventLoopFor(200);
    return true;
}

// Runs the event loop until the window is back to idle (Cancel disabled again) and
// returns when that happened.
Clock::time_point runUntilIdle(QWidget& window, int timeoutSeconds) {
    auto* cancel = control<QPushButton>(window, "btnCancel");
    Clock::time_point endedAt = Clock::now();
    if (!cancel->isEnabled())
        return endedAt;
    QEventLoop loop;
    struct TIdleFilter : QObject {
        QPushButton* cancel;
        QEventLoop* loop;
        Clock::time_point* endedAt;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (watched == cancel && event->type() == QEvent::EnabledChange && !cancel->isEnabled()) {
                *endedAt = Clock::now();
                loop->quit();
            }
            return false;
        }
    } filter;
    filter.cancel = cancel;
    filter.loop = &loop;
    filter.endedAt = &endedAt;
    cancel->installEventFilter(&filter);
    QTimer::singleShot(timeoutSeconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    cancel->removeEventFilter(&filter);
    return endedAt;
}

// What one run through the window costs from its start to its end: the time,
// the CPU, the memory above what the window held before, and the worst pause of
// the event loop (a pause at the very end shows only in the ticks after it, so
// the loop runs on for 100 ms after the end).
class TRunCost {
public:
    void start() {
        m_idleKiB = bench::residentKiB();
        m_peakReset = bench::resetPeakResident();
        m_cpuBefore = bench::cpuSeconds();
        m_watch.start();
        m_started = Clock::now();
    }
    void stop(Clock::time_point ended) {
        m_ended = ended;
        m_cpu = bench::cpuSeconds() - m_cpuBefore;
        m_peakKiB = bench::peakResidentKiB();
        runEventLoopFor(100);
        m_pauseMs = m_watch.stop();
    }
    // The report's line: ok, then the costs, the status events where counted, the message.
    void report(bool ok, const std::string& message, std::optional<long> events = std::nullopt) const {
        bench::TReport report;
        report.add("ok", ok ? 1L : 0L);
        report.add("seconds", secondsBetween(m_started, m_ended));
        report.add("cpu", m_cpu);
        report.add("rss_idle_kib", m_idleKiB);
        report.add("rss_peak_kib", m_peakKiB);
        report.add("peak_reset", m_peakReset ? 1L : 0L);
        if (events)
            report.add("events", *events);
        report.add("pause_ms", m_pauseMs);
        report.add("message", message);
        report.print();
    }

private:
    TLoopWatch m_watch;
    long m_idleKiB = 0;
    long m_peakKiB = 0;
    bool m_peakReset = false;
    double m_cpuBefore = 0;
    double m_cpu = 0;
    double m_pauseMs = 0;
    Clock::time_point m_started;
    Clock::time_point m_ended;
};

struct TTransfer {
    const char* button;
    std::string dialogAnswer;
    std::string objectName; // empty: left as the click sets it
};

int runTransfer(const std::string& ini, const TTransfer& transfer, bool ssl, const std::string& checkFile,
                long expectedSize) {
    TCountingWindow window(ini);
    if (!showAndSettle(window))
        return 2;
    control<QCheckBox>(window, "chkUseSSL")->setChecked(ssl);
    control<QLineEdit>(window, "EbBucketName")->setText(QStringLiteral("bench"));
    if (!transfer.objectName.empty())
        control<QLineEdit>(window, "ebObjectName")->setText(QString::fromStdString(transfer.objectName));
    TFileDialogs::setNextFileName(QString::fromStdString(transfer.dialogAnswer));
    // An error box would wait for a click that never comes: the first few answer themselves.
    for (int i = 0; i < 4; ++i)
        TMessageBox::setNextAnswer(QMessageBox::Ok);
    runEventLoopFor(100);

    TRunCost cost;
    window.statusEvents = 0;
    cost.start();
    control<QPushButton>(window, transfer.button)->click();
    const Clock::time_point ended = runUntilIdle(window, 3600);
    const long events = window.statusEvents;
    cost.stop(ended);

    QString message = control<QLabel>(window, "lbMessage")->text();
    bool ok = message == QStringLiteral("Succeeded") && TMessageBox::shown().empty();
    if (message.isEmpty())
        message = QStringLiteral("(ended without a result)");
    const QString errorText = control<QPlainTextEdit>(window, "Memo1")->toPlainText().section(QLatin1Char('\n'), 0, 0);
    if (!ok && !errorText.isEmpty())
        message += QStringLiteral(" [error page: ") + errorText + QStringLiteral("]");
    for (const QString& box : TMessageBox::shownTexts())
        message += QStringLiteral(" [box: ") + box + QStringLiteral("]");
    if (ok && !checkFile.empty()) {
        std::error_code error;
        ok = static_cast<long>(std::filesystem::file_size(checkFile, error)) == expectedSize && !error;
    }
    cost.report(ok, message.toStdString(), events);
    return ok ? 0 : 1;
}

// A set of objects as one operation: bucket and object name typed (names as
// typed, no key prefix, no encoding), prepare run (dialog answers, a drop), then
// button clicked unless it is null; every box answers Ok. Succeeds when the
// window ends with a result that is neither an error nor a cancel.
int runSet(const std::string& ini, const std::string& bucket, const std::string& objectName, const char* button,
           const std::function<void(TfrmMain&)>& prepare) {
    TCountingWindow window(ini);
    if (!showAndSettle(window))
        return 2;
    control<QCheckBox>(window, "chkUsePrefix")->setChecked(false);
    control<QCheckBox>(window, "chkEncodeObjectNames")->setChecked(false);
    control<QLineEdit>(window, "EbBucketName")->setText(QString::fromStdString(bucket));
    control<QLineEdit>(window, "ebObjectName")->setText(QString::fromStdString(objectName));
    for (int i = 0; i < 8; ++i)
        TMessageBox::setNextAnswer(QMessageBox::Ok);
    runEventLoopFor(100);

    TRunCost cost;
    cost.start();
    prepare(window);
    if (button != nullptr)
        control<QPushButton>(window, button)->click();
    // A drop starts its upload only once the drop has ended.
    auto* cancel = control<QPushButton>(window, "btnCancel");
    for (int i = 0; i < 1000 && !cancel->isEnabled() && control<QLabel>(window, "lbMessage")->text().isEmpty(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    cost.stop(runUntilIdle(window, 3600));

    QString message = control<QLabel>(window, "lbMessage")->text();
    const bool ok = !message.isEmpty() && !message.startsWith(QStringLiteral("Error")) &&
                    !message.startsWith(QStringLiteral("Cancelled"));
    const QString errorText = control<QPlainTextEdit>(window, "Memo1")->toPlainText().section(QLatin1Char('\n'), 0, 1);
    if (!ok && !errorText.isEmpty())
        message += QStringLiteral(" [error page: ") + errorText + QStringLiteral("]");
    cost.report(ok, message.simplified().toStdString());
    return ok ? 0 : 1;
}

// One click of "List bucket items" on bucket: how long the handler took, the
// worst pause of the event loop until the list and the tree have painted
// themselves afterwards, and the memory around it.
struct TListingClick {
    double seconds = 0;
    double pauseMs = 0;
    long idleKiB = 0;
    long peakKiB = 0;
};

TListingClick clickListBucket(QWidget& window, const std::string& bucket, bool ssl) {
    control<QCheckBox>(window, "chkUseSSL")->setChecked(ssl);
    control<QLineEdit>(window, "EbBucketName")->setText(QString::fromStdString(bucket));
    runEventLoopFor(100);

    TListingClick click;
    TLoopWatch watch;
    click.idleKiB = bench::residentKiB();
    bench::resetPeakResident();
    watch.start();
    runEventLoopFor(30);
    const Clock::time_point started = Clock::now();
    control<QPushButton>(window, "btnListBucket")->click();
    click.seconds = secondsBetween(started, Clock::now());
    runEventLoopFor(300);
    click.pauseMs = watch.stop();
    click.peakKiB = bench::peakResidentKiB();
    return click;
}

int runListing(const std::string& ini, const std::string& bucket, bool ssl) {
    TCountingWindow window(ini);
    if (!showAndSettle(window))
        return 2;
    const TListingClick click = clickListBucket(window, bucket, ssl);
    const int listed = control<QAbstractItemView>(window, "lstItems")->model()->rowCount();
    auto* tree = control<QTreeWidget>(window, "TreeView1");
    QTreeWidgetItem* top = tree->topLevelItemCount() == 1 ? tree->topLevelItem(0) : nullptr;

    // Opening the top node, as a user looking at the tree would.
    TLoopWatch watch;
    watch.start();
    runEventLoopFor(30);
    const Clock::time_point openStarted = Clock::now();
    if (top != nullptr)
        top->setExpanded(true);
    const Clock::time_point openEnded = Clock::now();
    runEventLoopFor(300);
    const double openPauseMs = watch.stop();

    bench::TReport report;
    report.add("ok", top != nullptr && control<QLabel>(window, "lbMessage")->text().isEmpty() ? 1L : 0L);
    report.add("seconds", click.seconds);
    report.add("pause_ms", click.pauseMs);
    report.add("listed", static_cast<long>(listed));
    report.add("rss_idle_kib", click.idleKiB);
    report.add("rss_peak_kib", click.peakKiB);
    report.add("open_seconds", secondsBetween(openStarted, openEnded));
    report.add("open_pause_ms", openPauseMs);
    report.add("top_children", top != nullptr ? static_cast<long>(top->childCount()) : -1L);
    report.print();
    return 0;
}

// The key the sink gives the i-th item of every listing.
QString sinkKey(long i) {
    return QString::asprintf("photos/%03ld/img-%07ld.jpg", i / 1000, i);
}

int runPagedListing(const std::string& ini, const std::string& bucket, long keys, bool ssl) {
    auto* window = new TCountingWindow(ini);
    if (!showAndSettle(*window))
        return 2;
    const TListingClick click = clickListBucket(*window, bucket, ssl);

    // Every key once, in the sink's order.
    const QAbstractItemModel* names = control<QAbstractItemView>(*window, "lstItems")->model();
    const long listed = names->rowCount();
    long wrong = listed == keys ? 0 : 1;
    for (long i = 0; i < listed && i < keys && wrong < 10; ++i)
        if (names->index(static_cast<int>(i), 0).data().toString() != sinkKey(i))
            ++wrong;
    const QString message = control<QLabel>(*window, "lbMessage")->text();

    runEventLoopFor(100);
    const Clock::time_point closeStarted = Clock::now();
    window->close();
    delete window;
    const Clock::time_point closeEnded = Clock::now();

    bench::TReport report;
    report.add("ok", wrong == 0 && message.isEmpty() ? 1L : 0L);
    report.add("seconds", click.seconds);
    report.add("pause_ms", click.pauseMs);
    report.add("listed", listed);
    report.add("out_of_order", wrong);
    report.add("rss_idle_kib", click.idleKiB);
    report.add("rss_peak_kib", click.peakKiB);
    report.add("close_seconds", secondsBetween(closeStarted, closeEnded));
    report.add("message", message.toStdString());
    report.print();
    return 0;
}

// "List bucket items" of a listing in pages, stopped by "Cancel operation" afterMs
// after the click: how long the stop took, from the Cancel click until the click
// of the listing had returned with the window idle again.
int runStoppedListing(const std::string& ini, const std::string& bucket, int afterMs) {
    TCountingWindow window(ini);
    if (!showAndSettle(window))
        return 2;
    control<QLineEdit>(window, "EbBucketName")->setText(QString::fromStdString(bucket));
    runEventLoopFor(100);
    Clock::time_point cancelledAt{};
    long listedAtCancel = -1;
    auto* names = control<QAbstractItemView>(window, "lstItems")->model();
    QTimer::singleShot(afterMs, &window, [&] {
        listedAtCancel = names->rowCount();
        cancelledAt = Clock::now();
        control<QPushButton>(window, "btnCancel")->click();
    });
    const Clock::time_point started = Clock::now();
    control<QPushButton>(window, "btnListBucket")->click();
    const Clock::time_point ended = Clock::now();
    const bool idle = control<QPushButton>(window, "btnListBucket")->isEnabled() &&
                      !control<QPushButton>(window, "btnCancel")->isEnabled();
    const QString message = control<QLabel>(window, "lbMessage")->text();
    bench::TReport report;
    // A listing over before the Cancel came stopped nothing: not a stop to time.
    const bool stopped = cancelledAt.time_since_epoch().count() != 0 && message == QStringLiteral("Cancelled");
    report.add("ok", stopped && idle ? 1L : 0L);
    report.add("listing_seconds", secondsBetween(started, ended));
    report.add("stop_ms", stopped ? secondsBetween(cancelledAt, ended) * 1000.0 : -1.0);
    report.add("listed_at_cancel", listedAtCancel);
    report.add("listed", static_cast<long>(names->rowCount()));
    report.add("message", message.toStdString());
    report.print();
    return 0;
}

// One start-up: from just before the parent spawned this process to the end of the
// window's first paint.
int runStartupChild(int argc, char** argv, const std::string& ini, long long spawnedAtNs) {
    QApplication application(argc, argv);
    TfrmMain window(ini);
    Clock::time_point shownAt{};
    struct TPaintFilter : QObject {
        Clock::time_point* shownAt;
        bool eventFilter(QObject* /*watched*/, QEvent* event) override {
            if (event->type() == QEvent::Paint && shownAt->time_since_epoch().count() == 0)
                // Queued: runs once this paint is done.
                QTimer::singleShot(0, [this] {
                    *shownAt = Clock::now();
                    QCoreApplication::quit();
                });
            return false;
        }
    } filter;
    filter.shownAt = &shownAt;
    window.installEventFilter(&filter);
    window.show();
    QTimer::singleShot(30000, &application, &QCoreApplication::quit);
    QApplication::exec();
    window.removeEventFilter(&filter);
    const double ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(shownAt.time_since_epoch()).count() -
                            spawnedAtNs) /
        1e6;
    bench::TReport report;
    report.add("ok", shownAt.time_since_epoch().count() != 0 ? 1L : 0L);
    report.add("shown_ms", ms);
    report.print();
    return 0;
}

int runStartups(const std::string& ini, int count) {
    const std::string selfPath = std::filesystem::read_symlink("/proc/self/exe").string();
    char* self = const_cast<char*>(selfPath.c_str());
    for (int i = 0; i < count; ++i) {
        const long long now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        const std::string stamp = std::to_string(now);
        std::vector<char*> args{self, const_cast<char*>("startup-child"), const_cast<char*>(ini.c_str()),
                                const_cast<char*>(stamp.c_str()), nullptr};
        pid_t child = 0;
        if (posix_spawn(&child, self, nullptr, nullptr, args.data(), environ) != 0)
            return 2;
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return 1;
    }
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: bench_window put <ini> <file> [--ssl]\n"
                         "       bench_window get <ini> <object> <target> <size> [--ssl]\n"
                         "       bench_window list <ini> <bucket> [--ssl]\n"
                         "       bench_window pages <ini> <bucket> <keys> [--ssl]\n"
                         "       bench_window startup <ini> <count>\n"
                         "       bench_window stop <ini> <bucket> <after-ms>\n"
                         "       bench_window deleteprefix <ini> <bucket> <prefix>\n"
                         "       bench_window putfolder <ini> <bucket> <prefix> <folder>\n"
                         "       bench_window getprefix <ini> <bucket> <prefix> <folder>\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return usage();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    OPENSSL_init_ssl(0, nullptr);
    xmlInitParser();
    const std::string mode = argv[1];
    const std::string ini = argv[2];
    const bool ssl = std::strcmp(argv[argc - 1], "--ssl") == 0;
    const int positional = argc - (ssl ? 1 : 0);

    if (mode == "startup" && positional == 4)
        return runStartups(ini, std::atoi(argv[3]));
    if (mode == "startup-child" && positional == 4)
        return runStartupChild(argc, argv, ini, std::atoll(argv[3]));

    QApplication application(argc, argv);
    // The runs answer the window's dialogs and boxes themselves.
    const TDialogRecorder recorder;
    if (mode == "put" && positional == 4)
        return runTransfer(ini, {"btnSaveFile", argv[3], {}}, ssl, {}, 0);
    if (mode == "get" && positional == 6)
        return runTransfer(ini, {"btnGetFile", argv[4], argv[3]}, ssl, argv[4], std::atol(argv[5]));
    if (mode == "list" && positional == 4)
        return runListing(ini, argv[3], ssl);
    if (mode == "pages" && positional == 5)
        return runPagedListing(ini, argv[3], std::atol(argv[4]), ssl);
    if (mode == "stop" && positional == 5)
        return runStoppedListing(ini, argv[3], std::atoi(argv[4]));
    if (mode == "deleteprefix" && positional == 5)
        return runSet(ini, argv[3], argv[4], "btnDeleteBucketItem", [](TfrmMain&) {});
    if (mode == "putfolder" && positional == 6) {
        const QString folder = QString::fromLocal8Bit(argv[5]);
        return runSet(ini, argv[3], argv[4], nullptr, [folder](TfrmMain& window) {
            QMimeData data;
            data.setUrls({QUrl::fromLocalFile(folder)});
            QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(&window, &enter);
            QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(&window, &drop);
        });
    }
    if (mode == "getprefix" && positional == 6) {
        TFileDialogs::setNextFileName(QString::fromLocal8Bit(argv[5]));
        return runSet(ini, argv[3], argv[4], "btnGetFile", [](TfrmMain&) {});
    }
    return usage();
}
