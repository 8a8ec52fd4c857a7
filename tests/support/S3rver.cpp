#include "support/S3rver.h"
#include "support/TempDir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto StartDeadline = std::chrono::seconds(20);
constexpr auto StopDeadline = std::chrono::seconds(5);

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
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

Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("S3rver: pipe: ") + std::strerror(errno));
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
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

struct S3rver::Impl {
    TempDir tempDir; // removed after stop() has run
    fs::path dataDir;
    fs::path logFile;
    pid_t pid = -1;
    UniqueFd stdinWrite; // closing it also tells the launcher to stop
    std::uint16_t port = 0;

    ~Impl() { stop(); }

    bool reap(std::chrono::steady_clock::duration within) {
        const auto deadline = Clock::now() + within;
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR))
                return true;
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void stop() {
        if (pid <= 0)
            return;
        ::kill(-pid, SIGTERM);
        stdinWrite.reset();
        if (!reap(StopDeadline)) {
            ::kill(-pid, SIGKILL);
            reap(StopDeadline);
        }
        pid = -1;
    }
};

std::string S3rver::launcherPath() {
    if (const char* sourceDir = std::getenv("S3_TEST_SOURCE_DIR"); sourceDir != nullptr && *sourceDir != '\0')
        return (fs::path(sourceDir) / "tools" / "s3rver-launcher.js").string();
    return (fs::path(__FILE__).parent_path().parent_path().parent_path() / "tools" / "s3rver-launcher.js").string();
}

S3rver::S3rver(Options options) : m_impl(std::make_unique<Impl>()) {
    const std::string launcher = launcherPath();
    if (!fs::exists(launcher))
        throw std::runtime_error("S3rver: launcher not found: " + launcher);
    if (!fs::exists(fs::path(launcher).parent_path().parent_path() / "node_modules" / "s3rver"))
        throw std::runtime_error("S3rver: node_modules/s3rver is missing (run npm ci in the source tree)");

    m_impl->dataDir = m_impl->tempDir.path() / "data";
    m_impl->logFile = m_impl->tempDir.path() / "launcher.log";

    std::vector<std::string> args{"node", launcher, "--port", "0", "--directory", m_impl->dataDir.string()};
    if (!options.certFile.empty() || !options.keyFile.empty()) {
        args.insert(args.end(), {"--key", options.keyFile, "--cert", options.certFile});
    }
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    Pipe input = makePipe();
    Pipe output = makePipe();
    SpawnFileActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), input.read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), output.write.get(), STDOUT_FILENO);
    const std::string logPath = m_impl->logFile.string();
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    SpawnAttributes attributes;
    // A group of its own, so that stopping it reaches everything it started.
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(attributes.get(), 0);

    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "node", actions.get(), attributes.get(), argv.data(), environ);
    if (spawned != 0)
        throw std::runtime_error(std::string("S3rver: cannot start node: ") + std::strerror(spawned));
    m_impl->pid = pid;
    m_impl->stdinWrite = std::move(input.write);
    input.read.reset();
    output.write.reset();

    // The launcher prints "PORT <n>" once the server listens.
    std::string received;
    const auto deadline = Clock::now() + StartDeadline;
    while (received.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            throw std::runtime_error("S3rver: no port announced in time; log: " + readFileText(m_impl->logFile));
        pollfd waitFor{output.read.get(), POLLIN, 0};
        const int ready = ::poll(&waitFor, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char buffer[256];
        const ssize_t got = ::read(output.read.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw std::runtime_error("S3rver: launcher ended before listening; log: " + readFileText(m_impl->logFile));
        received.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string line = received.substr(0, received.find('\n'));
    if (line.rfind("PORT ", 0) != 0)
        throw std::runtime_error("S3rver: unexpected launcher output: " + line);
    const long port = std::strtol(line.c_str() + 5, nullptr, 10);
    if (port <= 0 || port > 65535)
        throw std::runtime_error("S3rver: bad port: " + line);
    m_impl->port = static_cast<std::uint16_t>(port);
}

S3rver::~S3rver() = default;

std::uint16_t S3rver::port() const {
    return m_impl->port;
}

std::string S3rver::endpoint() const {
    return "127.0.0.1:" + std::to_string(m_impl->port);
}

std::string S3rver::dataDir() const {
    return m_impl->dataDir.string();
}
