/*
 * Starts a launcher as a child process, talks to it in lines over pipes, and ends it together with
 * its process group. The constructor sends the child's stderr to a log file, which failure quotes
 * in error messages. readLine and writeLine use the parent's pipe ends, and stop shuts everything
 * down, at the latest from the destructor.
 */
#include "support/LauncherProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Longer than a launcher gives its own daemons before it kills them.
constexpr auto StopDeadline = std::chrono::seconds(20);

// Sole owner of a descriptor, with -1 for none. A move leaves -1 behind, so no descriptor is
// closed twice.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // Without this check, a self-move would close the descriptor and lose it.
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe makePipe(const std::string& what) {
    int fds[2];
    // O_CLOEXEC keeps the child from inheriting the parent's ends. If it held the write end of its
    // own stdin, it would never see end of file there.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(what + ": pipe: " + std::strerror(errno));
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnFileActions {
public:
    SpawnFileActions() { posix_spawn_file_actions_init(&m_actions); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&m_actions); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&m_attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&m_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};

std::string readFileText(const fs::path& path) {
    // A file that can't be opened gives an empty string, so an error message can still be built
    // without a log.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

struct LauncherProcess::Impl {
    std::string what;
    fs::path logFile;
    pid_t pid = -1;
    UniqueFd stdinWrite;
    UniqueFd stdoutRead;
    std::string received; // printed but not yet taken as a line

    // Waits until the launcher has ended; with keep, it is left a zombie, which holds
    // its pid and so the id of its process group.
    bool ended(Clock::duration within, bool keep) {
        const auto deadline = Clock::now() + within;
        for (;;) {
            siginfo_t info{};
            // With WNOHANG, a child still running gives 0 and leaves si_pid as it was zeroed,
            // hence the test for the pid. An error other than EINTR, such as no child left to wait
            // for, counts as ended.
            const int done = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | (keep ? WNOWAIT : 0));
            if ((done == 0 && info.si_pid == pid) || (done < 0 && errno != EINTR))
                return true;
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

LauncherProcess::LauncherProcess(std::string what, std::vector<std::string> argv, fs::path logFile)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->what = std::move(what);
    m_impl->logFile = std::move(logFile);
    if (argv.empty())
        throw std::runtime_error(m_impl->what + ": nothing to start");
    // These pointers lead into argv's own strings, which must outlive the spawn call; the list
    // ends with a null pointer.
    std::vector<char*> args;
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);

    Pipe input = makePipe(m_impl->what);
    Pipe output = makePipe(m_impl->what);
    SpawnFileActions actions;
    // The copies made by dup2 don't carry the close-on-exec flag, so they stay open in the child
    // while the originals close.
    posix_spawn_file_actions_adddup2(actions.get(), input.read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), output.write.get(), STDOUT_FILENO);
    const std::string logPath = m_impl->logFile.string();
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    SpawnAttributes attributes;
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's pid. stop relies on this when it signals
    // the negative pid.
    posix_spawnattr_setpgroup(attributes.get(), 0);

    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args.front(), actions.get(), attributes.get(), args.data(), environ);
    // posix_spawnp returns the error number itself rather than setting errno.
    if (spawned != 0)
        throw std::runtime_error(m_impl->what + ": cannot start " + argv.front() + ": " + std::strerror(spawned));
    m_impl->pid = pid;
    // Only these two ends are kept. The child's ends close on return, so that reading stdout can
    // reach end of file once no other process holds it open.
    m_impl->stdinWrite = std::move(input.write);
    m_impl->stdoutRead = std::move(output.read);
}

LauncherProcess::~LauncherProcess() {
    stop();
}

std::string LauncherProcess::readLine(std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    for (;;) {
        // Buffered text is tried before the clock, so a line already received is returned even
        // with no time left. "8080\r\nrea" gives "8080" and keeps "rea" for the next call.
        if (const auto end = m_impl->received.find('\n'); end != std::string::npos) {
            std::string line = m_impl->received.substr(0, end);
            m_impl->received.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Also keeps a negative timeout from poll, which would wait without limit.
        if (left <= 0)
            throw std::runtime_error(failure("no answer in time"));
        pollfd waitFor{m_impl->stdoutRead.get(), POLLIN, 0};
        const int ready = ::poll(&waitFor, 1, static_cast<int>(left));
        // A timeout or an interrupted poll goes back to the top, where the deadline decides.
        if (ready <= 0)
            continue;
        char buffer[256];
        const ssize_t got = ::read(m_impl->stdoutRead.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // 0 is end of file; an unfinished last line stays in received and is not returned.
        if (got <= 0)
            throw std::runtime_error(failure("the launcher ended"));
        m_impl->received.append(buffer, static_cast<std::size_t>(got));
    }
}

void LauncherProcess::writeLine(const std::string& line) {
    if (m_impl->pid <= 0)
        throw std::runtime_error(failure("the launcher is not running"));
    // A launcher that ended would raise SIGPIPE, which ends a test process;
    // held back here, it becomes EPIPE and a pending signal that is taken away.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    // Blocking it in this thread is enough, because the SIGPIPE of a failed write goes to the
    // thread that wrote.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const std::string text = line + "\n";
    std::size_t written = 0;
    int error = 0;
    // A pipe may take only part of the text, so the rest is sent from where the last write
    // stopped.
    while (written < text.size()) {
        const ssize_t done = ::write(m_impl->stdinWrite.get(), text.data() + written, text.size() - written);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(done);
    }
    // Must come before the old mask is restored, or the pending signal would be delivered then.
    if (error == EPIPE) {
        const timespec noWait{};
        ::sigtimedwait(&pipeSignal, nullptr, &noWait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Thrown only after the mask is back, so a failed write doesn't leave SIGPIPE blocked.
    if (written < text.size())
        throw std::runtime_error(failure(std::string("cannot write to the launcher: ") + std::strerror(error)));
}

void LauncherProcess::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop.
    if (m_impl->pid <= 0)
        return;
    // The launcher alone is told, so that it can stop its daemons in order.
    ::kill(m_impl->pid, SIGTERM);
    // Closing the pipe also gives a launcher reading its stdin an end of file.
    m_impl->stdinWrite.reset();
    // keep is true so that the pid stays reserved for the group signal below. After 20 seconds
    // without an end, the whole group is killed and waited for again.
    if (!m_impl->ended(StopDeadline, true)) {
        ::kill(-m_impl->pid, SIGKILL);
        m_impl->ended(StopDeadline, true);
    }
    // Whatever the launcher left behind in its group goes too, while the launcher,
    // not yet reaped, keeps the group's id from going to another process.
    ::kill(-m_impl->pid, SIGKILL);
    // This wait, without keep, reaps the launcher. From here on the pid may be reused, so it is
    // forgotten at once.
    m_impl->ended(StopDeadline, false);
    m_impl->pid = -1;
    m_impl->stdoutRead.reset();
}

std::string LauncherProcess::failure(const std::string& text) const {
    // The log is read at the moment of the failure, so the message holds what the launcher had
    // written to stderr by then.
    return m_impl->what + ": " + text + "; log: " + readFileText(m_impl->logFile);
}
