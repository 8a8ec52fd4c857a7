// File transfers over loopback, measured the way a user meets them: a file on
// disk sent through the storage client, alone and on a transfer thread whose
// progress goes into a label of a live event loop, and the cost of one
// progress hand-off to the main thread.
//
//   bench_handoff [--mib N] [--runs N] [--dir FOLDER] [--handoffs N] [--only upload|download]
//
// A source/sink server runs in a child process, so the client's CPU time and
// memory are its own: a PUT is read and thrown away, a GET of
// /<bucket>/<bytes> is answered with that many bytes.
#include "storage/TempDownload.h"
#include "storage/uS3Storage.h"
#include "transfer/S3ThreadHost.h"
#include "transfer/Thread.h"
#include "transfer/us3thread.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <random>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// 4 MiB. The server's buffer has exactly this size and no answer piece is larger, so a send stays
// inside it. The file writers below use it as their piece size too, and makeFile divides it by 8
// to count 64-bit words.
constexpr std::size_t ServerChunk = 4 << 20;

// ---- the server, in a child process ----------------------------------------

bool sendAll(int fd, const char* data, std::size_t size) {
    // One send may take only part of the data, so the loop moves on by what was accepted.
    // MSG_NOSIGNAL turns a connection the client has closed into a failed call instead of a
    // SIGPIPE that would kill the server.
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Handles one request per connection and leaves closing it to serve(). The head may arrive in
// several pieces, so it is collected until the blank line shows up. A client that goes away early
// just ends the call.
void serveOne(int fd, std::vector<char>& buffer) {
    std::string head;
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0)
            return;
        head.append(buffer.data(), static_cast<std::size_t>(got));
        end = head.find("\r\n\r\n");
    }
    // The receive that completed the head may already hold the start of the body. Those bytes must
    // be counted, or the loop below would wait for data that has already come.
    std::string rest = head.substr(end + 4);
    head.resize(end);
    if (head.rfind("PUT ", 0) == 0) {
        long long length = 0;
        // The 16 below is the length of this search text, so the number is read right behind it.
        // Without the header the length stays 0 and the answer goes out at once.
        const std::size_t at = head.find("Content-Length: ");
        if (at != std::string::npos)
            length = std::atoll(head.c_str() + at + 16);
        // With a Content-Length of 1000 and 300 body bytes read along with the head, 700 are still
        // to come.
        long long left = length - static_cast<long long>(rest.size());
        while (left > 0) {
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                return;
            left -= got;
        }
        const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        sendAll(fd, ok.data(), ok.size());
        return;
    }
    // GET /bucket/<bytes>
    const std::size_t slash = head.find('/', head.find('/') + 1);
    // In "GET /bench/1048576 HTTP/1.1" the second slash stands before the number, and atoll stops
    // at the blank after it, which gives 1048576.
    const long long size = slash == std::string::npos ? 0 : std::atoll(head.c_str() + slash + 1);
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    if (!sendAll(fd, ok.data(), ok.size()))
        return;
    long long left = size;
    while (left > 0) {
        // An answer of 10 MiB goes out as pieces of 4, 4 and 2 MiB.
        const std::size_t piece = static_cast<std::size_t>(std::min<long long>(left, ServerChunk));
        if (!sendAll(fd, buffer.data(), piece))
            return;
        left -= static_cast<long long>(piece);
    }
}

// Runs in the child until it is killed, and the death signal ties that to the parent's end.
// Connections are served one after another; others wait in the listen queue meanwhile.
[[noreturn]] void serve(int listenFd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // One buffer both receives requests and supplies the bytes of answers, so a GET after a PUT
    // may send bytes the upload left there. The answer's length is what counts, not its content.
    std::vector<char> buffer(ServerChunk);
    for (std::size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<char>(i * 131 % 251);
    for (;;) {
        const int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        serveOne(fd, buffer);
        ::shutdown(fd, SHUT_WR);
        // Wait for the client's close so that it reads the whole answer.
        while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
        }
        ::close(fd);
    }
}

// Leaves the port at 0 so that the system picks a free one, then reads it back with getsockname.
// The socket listens before the fork, so a client may connect at once, even if the child has not
// reached accept yet. The parent closes its copy and keeps only the port number.
std::uint16_t startServer() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("server socket");
        std::exit(1);
    }
    if (::fork() == 0)
        serve(fd);
    ::close(fd);
    return ntohs(address.sin_port);
}

// ---- measuring ------------------------------------------------------------

long statusKib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The colon makes the whole field name match, not just its beginning. atol then skips the
    // blanks before the number and stops at the unit behind it.
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    return -1;
}

// Resets the peak resident size to the current one.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// User plus system time of all threads of this process. The server child is not part of
// RUSAGE_SELF, so its work stays out of the figures.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The figures of one run. The event count and the worst pause are filled in only by threadTransfer
// and stay 0 for the cases that use the storage client alone.
struct Sample {
    double seconds = 0;
    double cpu = 0;
    double peakMib = 0;
    long events = 0;
    double worstPauseMs = 0;
    bool ok = false;
    // Set by a run whose end comes before it returns (the event loop goes on a little).
    std::optional<Clock::time_point> ended;
};

// Takes a copy, so the caller's order is kept. An even count gives the upper of the two middle
// values: 1, 2, 3, 4 gives 3. An empty list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// ---- the window's stand-in ------------------------------------------------

class LabelHost final : public IS3ThreadHost {
public:
    explicit LabelHost(QLabel& label) : m_label(label) {}
    bool NoThreadActive() const override { return m_idle; }
    bool UseSSLChecked() const override { return false; }
    // Touches a widget, so it has to run on the main thread. The count is of captions that reached
    // the label, which is what the table shows as events.
    void SetMessageCaption(const std::string& text) override {
        m_label.setText(QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())));
        ++events;
    }
    bool m_idle = true;
    long events = 0;

private:
    QLabel& m_label;
};

// Worst lateness of a 10 ms timer on the main thread while it runs.
class PauseMeter {
public:
    // Qt's default coarse timer may be off by some percent of its interval, which would show up as
    // a pause, hence the precise type.
    PauseMeter() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // The clock restarts at each tick, so this is the time since the previous one. A gap
            // of 35 ms counts as a pause of 25 ms.
            const double gap = static_cast<double>(m_clock.nsecsElapsed()) / 1e6;
            m_clock.restart();
            m_worst = std::max(m_worst, gap - 10.0);
        });
    }
    void start() {
        m_worst = 0;
        m_clock.start();
        m_timer.start();
    }
    // A pause is noticed only by the tick that follows it, so the event loop must still run for a
    // moment after the work whose pauses are wanted.
    double stop() {
        m_timer.stop();
        return m_worst;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    double m_worst = 0;
};

struct Setup {
    std::string endpoint;
    std::string folder;
    std::string file;
    // In bytes. Downloads also use it as the object name, because the server reads the answer's
    // length from the path.
    std::int64_t size = 0;
};

std::string downloadTarget(const Setup& setup) {
    return setup.folder + "/download.bin";
}

// Wraps one run with readings taken before and after. The peak is reset before the resident size
// is read, so the growth counts from the same level, and the clock starts last to keep the other
// readings out of the time.
Sample measure(const std::function<bool(Sample&)>& run) {
    resetPeak();
    const long rssBefore = statusKib("VmRSS");
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    Sample sample;
    sample.ok = run(sample);
    // A threaded run records its own end, because its event loop goes on for another 100 ms that
    // must not count as transfer time.
    sample.seconds = std::chrono::duration<double>(sample.ended.value_or(Clock::now()) - start).count();
    sample.cpu = cpuSeconds() - cpuBefore;
    // VmHWM keeps the highest value even after the run has freed its memory. A rise from 102400 to
    // 153600 KiB is reported as 50 MiB.
    sample.peakMib = static_cast<double>(statusKib("VmHWM") - rssBefore) / 1024.0;
    return sample;
}

bool storageUpload(const Setup& setup, Sample&) {
    TS3Storage storage("key", "secret", setup.endpoint);
    TFileStream source(setup.file, TFileStream::Mode::OpenRead);
    return storage.PutObject("bench", "upload.bin", source, true);
}

bool storageDownload(const Setup& setup, Sample&) {
    TS3Storage storage("key", "secret", setup.endpoint);
    // A failed transfer returns before the commit. The commit lies inside the measured time, so
    // the download figure includes putting the file in place.
    TTempDownload download(downloadTarget(setup));
    if (!storage.GetObject("bench", std::to_string(setup.size), download.stream()))
        return false;
    download.commit();
    return true;
}

// As the window runs it: a transfer thread, its progress shown in a label, the
// result handled on the main thread.
bool threadTransfer(const Setup& setup, bool upload, QLabel& label, Sample& sample) {
    TS3Storage storage("key", "secret", setup.endpoint);
    LabelHost host(label);
    // Just one of the two is created, and the stream pointer only borrows from it. Both, like the
    // host and the storage, must outlive the transfer, which holds because this function stays in
    // exec() until the terminate handler has asked for the quit.
    std::unique_ptr<TFileStream> source;
    std::unique_ptr<TTempDownload> download;
    TStream* stream = nullptr;
    if (upload) {
        source = std::make_unique<TFileStream>(setup.file, TFileStream::Mode::OpenRead);
        stream = source.get();
    } else {
        download = std::make_unique<TTempDownload>(downloadTarget(setup));
        stream = &download->stream();
    }
    auto* thread =
        new TS3Thread(upload ? "PUTFILE" : "GETFILE", "bench",
                      upload ? std::string("upload.bin") : std::to_string(setup.size), stream, &storage, true, host);
    host.m_idle = false;
    bool ok = false;
    PauseMeter pauses;
    // The download is committed through the thread's hook, not after the loop, so it must be set
    // before Start().
    if (download)
        thread->SetCommit([&download] { download->commit(); });
    // The end is taken first, before any of the handler's own work. The cast holds because the
    // handler is set only on the TS3Thread created above.
    thread->SetOnTerminate([&](TThread* finished) {
        sample.ended = Clock::now();
        auto* done = static_cast<TS3Thread*>(finished);
        ok = done->Succeeded() && done->ResultText() == "Succeeded";
        host.m_idle = true;
        // The loop goes on a little, so a pause right after the end is seen too.
        QTimer::singleShot(100, [] { QCoreApplication::quit(); });
    });
    // Started before the transfer, so that pauses at its very beginning are caught as well.
    pauses.start();
    thread->Start();
    QCoreApplication::exec();
    sample.worstPauseMs = pauses.stop();
    sample.events = host.events;
    return ok;
}

// ---- hand-off cost ----------------------------------------------------------

void measureHandOffs(int count, QLabel& label) {
    struct Row {
        const char* name;
        std::vector<double> micros;
    };
    Row empty{"Synchronize, empty method", {}};
    Row status{"SocketStatus into a label", {}};
    LabelHost host(label);
    TS3Storage storage("key", "secret", "127.0.0.1:1");
    // This thread object is never started. Only its SocketStatus is called, from the worker below,
    // so nothing is transferred.
    TS3Thread progress("PUTFILE", "b", "o", nullptr, &storage, true, host);
    std::thread worker([&] {
        // Built once outside the loop, so that creating the function object is not part of the
        // timed call.
        const std::function<void()> nothing = [] {};
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            TThread::Synchronize(nothing);
            empty.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        const std::string bytes = "65536";
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            // Even rounds report HR_CanWrite and odd ones HR_WriteCount, so both kinds of status
            // are in the figures.
            progress.SocketStatus(nullptr, i % 2 == 0 ? HR_CanWrite : HR_WriteCount, bytes);
            status.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        // Queued to the main thread behind the last hand-off. Being an event, it also works if it
        // is posted before exec() has begun.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    // The loop must run before the join: Synchronize waits for the main thread, so joining first
    // would block both. After the join the vectors can be read without a lock.
    QCoreApplication::exec();
    worker.join();
    std::printf("\n| hand-off (%d calls) | median us | mean us | p99 us |\n|---|---|---|---|\n", count);
    for (Row* row : {&empty, &status}) {
        std::vector<double> sorted = row->micros;
        std::sort(sorted.begin(), sorted.end());
        double sum = 0;
        for (double v : sorted)
            sum += v;
        // With 20000 calls the median is entry 10000 of the sorted times and the p99 is entry
        // 19800.
        std::printf("| %s | %.1f | %.1f | %.1f |\n", row->name, sorted[sorted.size() / 2],
                    sum / static_cast<double>(sorted.size()), sorted[sorted.size() * 99 / 100]);
    }
}

// ---- the disk's durable write rate ---------------------------------------------

double durableWriteSeconds(const Setup& setup) {
    const std::string path = setup.folder + "/durable.bin";
    std::vector<char> buffer(ServerChunk, 'd');
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::int64_t left = setup.size; left > 0;) {
        const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(left, ServerChunk));
        if (::write(fd, buffer.data(), piece) != static_cast<ssize_t>(piece))
            break;
        left -= static_cast<std::int64_t>(piece);
    }
    ::fsync(fd);
    ::close(fd);
    // Read after fsync and close, so the time covers reaching the disk, but before the file is
    // removed.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::filesystem::remove(path);
    return seconds;
}

// A file of the right size from an earlier run is reused without looking at its content. The fixed
// seed gives the same bytes whenever it has to be written again.
void makeFile(const Setup& setup) {
    if (std::filesystem::exists(setup.file) &&
        static_cast<std::int64_t>(std::filesystem::file_size(setup.file)) == setup.size)
        return;
    std::ofstream out(setup.file, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(9);
    std::vector<std::uint64_t> block(ServerChunk / 8);
    for (std::int64_t left = setup.size; left > 0;) {
        for (auto& word : block)
            word = random();
        const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(left, ServerChunk));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(piece));
        left -= static_cast<std::int64_t>(piece);
    }
}

} // namespace

int main(int argc, char** argv) {
    long mib = 1024;
    int runs = 3;
    int handOffs = 20000;
    std::string only; // "upload" or "download": those cases only
    std::string folder = std::filesystem::temp_directory_path().string();
    // Options come in pairs of name and value. An unknown name is skipped with its value, and a
    // last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--mib")
            mib = std::atol(argv[i + 1]);
        else if (option == "--runs")
            runs = std::atoi(argv[i + 1]);
        else if (option == "--dir")
            folder = argv[i + 1];
        else if (option == "--handoffs")
            handOffs = std::atoi(argv[i + 1]);
        else if (option == "--only")
            only = argv[i + 1];
    }
    // Before any thread exists: the server is a fork of this process.
    const std::uint16_t port = startServer();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Comes after the fork and after the platform variable is set, since Qt reads that when the
    // application is constructed. The label needs the application to exist.
    QApplication app(argc, argv);
    QLabel label;
    label.resize(400, 20);
    label.show();

    Setup setup;
    setup.endpoint = "127.0.0.1:" + std::to_string(port);
    setup.folder = folder + "/s3app-bench-transfer";
    std::filesystem::create_directories(setup.folder);
    setup.file = setup.folder + "/source.bin";
    setup.size = static_cast<std::int64_t>(mib) << 20;
    makeFile(setup);

    measureHandOffs(handOffs, label);

    struct Case {
        const char* name;
        std::function<bool(Sample&)> run;
    };
    const Case cases[] = {
        {"upload, TS3Storage alone", [&](Sample& s) { return storageUpload(setup, s); }},
        {"download, TS3Storage alone", [&](Sample& s) { return storageDownload(setup, s); }},
        {"upload, TS3Thread + label", [&](Sample& s) { return threadTransfer(setup, true, label, s); }},
        {"download, TS3Thread + label", [&](Sample& s) { return threadTransfer(setup, false, label, s); }},
    };
    std::printf("\n%ld MiB file, %d runs, medians\n\n", mib, runs);
    std::printf("| case | s | MiB/s | CPU s/GiB | peak RSS growth MiB | events | worst pause ms |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    // Scales CPU time to a common size: 0.5 s for a 256 MiB file, 0.25 GiB, is shown as 2 s/GiB.
    const double gib = static_cast<double>(setup.size) / static_cast<double>(1 << 30);
    for (const Case& c : cases) {
        // The option is compared with the start of the case name, so "upload" selects both upload
        // cases.
        if (!only.empty() && std::string(c.name).rfind(only, 0) != 0)
            continue;
        std::vector<double> seconds, cpu, peak, events, pauses;
        bool ok = true;
        for (int r = 0; r < runs; ++r) {
            const Sample s = measure(c.run);
            // One failed run marks the whole row, though its figures still enter the medians.
            ok = ok && s.ok;
            seconds.push_back(s.seconds);
            cpu.push_back(s.cpu / gib);
            peak.push_back(s.peakMib);
            events.push_back(static_cast<double>(s.events));
            pauses.push_back(s.worstPauseMs);
        }
        const double t = median(seconds);
        std::printf("| %s%s | %.2f | %.0f | %.2f | %.0f | %.0f | %.1f |\n", c.name, ok ? "" : " (FAILED)", t,
                    static_cast<double>(mib) / t, median(cpu), median(peak), median(events), median(pauses));
        std::fflush(stdout);
    }
    std::vector<double> durable;
    for (int r = 0; r < runs; ++r)
        durable.push_back(durableWriteSeconds(setup));
    std::printf("\nwrite %ld MiB + fsync (the disk's durable limit): %.2f s\n", mib, median(durable));
    // The source file stays, so that the next run with the same size can skip writing it.
    std::filesystem::remove(downloadTarget(setup));
    return 0;
}
