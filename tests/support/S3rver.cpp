/*
 * Starts a node process that runs the launcher script and learns the server's port from the first
 * line it prints. The constructor does all the work in a fixed order: look for the script and its
 * npm package, build the command line, start the process, then wait for that line. Later calls
 * only read the port and data path kept in Impl.
 */
#include "support/S3rver.h"

#include "support/TempDir.h"

#include "support/LauncherProcess.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr auto StartDeadline = std::chrono::seconds(20);

} // namespace

struct S3rver::Impl {
    TempDir tempDir; // declared first: removed after the launcher has stopped
    fs::path dataDir;
    std::unique_ptr<LauncherProcess> launcher;
    std::uint16_t port = 0;
};

std::string S3rver::launcherPath() {
    if (const char* sourceDir = std::getenv("S3_TEST_SOURCE_DIR"); sourceDir != nullptr && *sourceDir != '\0')
        return (fs::path(sourceDir) / "tools" / "s3rver-launcher.js").string();
    // Three parent_path steps lead from tests/support/S3rver.cpp to the root of the source tree.
    return (fs::path(__FILE__).parent_path().parent_path().parent_path() / "tools" / "s3rver-launcher.js").string();
}

S3rver::S3rver(Options options) : m_impl(std::make_unique<Impl>()) {
    const std::string launcher = launcherPath();
    if (!fs::exists(launcher))
        throw std::runtime_error("S3rver: launcher not found: " + launcher);
    if (!fs::exists(fs::path(launcher).parent_path().parent_path() / "node_modules" / "s3rver"))
        throw std::runtime_error("S3rver: node_modules/s3rver is missing (run npm ci in the source tree)");

    m_impl->dataDir = m_impl->tempDir.path() / "data";

    // Port 0 leaves the choice of a free port to the system, so tests can run side by side; the
    // real number comes back in the PORT line.
    std::vector<std::string> args{"node", launcher, "--port", "0", "--directory", m_impl->dataDir.string()};
    if (!options.certFile.empty() || !options.keyFile.empty()) {
        args.insert(args.end(), {"--key", options.keyFile, "--cert", options.certFile});
    }
    m_impl->launcher =
        std::make_unique<LauncherProcess>("S3rver", std::move(args), m_impl->tempDir.path() / "launcher.log");

    // The launcher prints "PORT <n>" once the server listens.
    const std::string line = m_impl->launcher->readLine(StartDeadline);
    if (line.rfind("PORT ", 0) != 0)
        throw std::runtime_error(m_impl->launcher->failure("unexpected launcher output: " + line));
    // strtol gives 0 when no digits follow, so the range check also rejects "PORT abc".
    const long port = std::strtol(line.c_str() + 5, nullptr, 10);
    if (port <= 0 || port > 65535)
        throw std::runtime_error(m_impl->launcher->failure("bad port: " + line));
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
