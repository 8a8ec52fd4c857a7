/*
 * Runs the gateway's launcher script through LauncherProcess and turns its line protocol into
 * ports and key pairs. The constructor builds the command line and reads "NAME value" lines until
 * PORT; afterwards the getters just return what was stored. addAccount uses the same two pipes,
 * one command line out and one answer line back, so calls must not overlap.
 */
#include "support/Rgw.h"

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

// The launcher gives up on its own well before this; a slow machine may still
// need most of it when it retries with fresh ports.
constexpr auto StartDeadline = std::chrono::seconds(150);
constexpr auto CommandDeadline = std::chrono::seconds(60);

// Text that is no number becomes 0 in strtol and is refused like any value outside 1 to 65535. The
// launcher is passed in only for its failure message.
std::uint16_t portOf(const std::string& value, LauncherProcess& launcher) {
    const long port = std::strtol(value.c_str(), nullptr, 10);
    if (port <= 0 || port > 65535)
        throw std::runtime_error(launcher.failure("bad port: " + value));
    return static_cast<std::uint16_t>(port);
}

} // namespace

// Members are destroyed in reverse order, so the launcher stops while its data directory still
// exists.
struct Rgw::Impl {
    TempDir tempDir; // declared first: removed after the launcher has stopped
    fs::path dataDir;
    std::unique_ptr<LauncherProcess> launcher;
    std::uint16_t port = 0;
    std::uint16_t sslPort = 0;
    Account demo;
};

std::string Rgw::launcherPath() {
    // A variable that is set but empty counts as not set.
    if (const char* sourceDir = std::getenv("S3_TEST_SOURCE_DIR"); sourceDir != nullptr && *sourceDir != '\0')
        return (fs::path(sourceDir) / "tools" / "rgw-launcher.sh").string();
    // Three steps up lead from tests/support/Rgw.cpp to the directory that holds tests and tools.
    return (fs::path(__FILE__).parent_path().parent_path().parent_path() / "tools" / "rgw-launcher.sh").string();
}

Rgw::Rgw() : Rgw(Options{}) {}

Rgw::Rgw(Options options) : m_impl(std::make_unique<Impl>()) {
    const std::string launcher = launcherPath();
    // Checked here because bash itself would start even without the script, and the error would
    // only show up later as a launcher that ended.
    if (!fs::exists(launcher))
        throw std::runtime_error("Rgw: launcher not found: " + launcher);

    m_impl->dataDir = m_impl->tempDir.path() / "data";

    std::vector<std::string> args{"bash", launcher, "--directory", m_impl->dataDir.string()};
    // Either file alone asks for https; both options are then passed, an empty path included.
    const bool https = !options.certFile.empty() || !options.keyFile.empty();
    if (https)
        args.insert(args.end(), {"--cert", options.certFile, "--key", options.keyFile});
    if (options.maxPutSize > 0)
        args.insert(args.end(), {"--max-put-size", std::to_string(options.maxPutSize)});
    m_impl->launcher =
        std::make_unique<LauncherProcess>("Rgw", std::move(args), m_impl->tempDir.path() / "launcher.log");

    // Key id, secret and the https port come first; "PORT <n>" ends the list.
    for (;;) {
        // The deadline holds for each line anew, not for the whole start.
        const std::string line = m_impl->launcher->readLine(StartDeadline);
        const auto blank = line.find(' ');
        const std::string name = line.substr(0, blank);
        // A line without a blank is all name and has an empty value.
        const std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (name == "ACCESS_KEY")
            m_impl->demo.accessKeyId = value;
        else if (name == "SECRET_KEY")
            m_impl->demo.secretKey = value;
        else if (name == "SSL_PORT")
            m_impl->sslPort = portOf(value, *m_impl->launcher);
        else if (name == "PORT") {
            m_impl->port = portOf(value, *m_impl->launcher);
            // Nothing after PORT is read here; a later line would be taken for the answer to the
            // first addAccount.
            break;
        } else
            throw std::runtime_error(m_impl->launcher->failure("unexpected launcher output: " + line));
    }
    // The lines before PORT may come in any order, so what is missing can only be told after the
    // loop.
    if (m_impl->demo.accessKeyId.empty() || m_impl->demo.secretKey.empty())
        throw std::runtime_error(m_impl->launcher->failure("no key pair announced"));
    if (https && m_impl->sslPort == 0)
        throw std::runtime_error(m_impl->launcher->failure("no https port announced"));
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Rgw::~Rgw() = default;

std::uint16_t Rgw::port() const {
    return m_impl->port;
}

std::uint16_t Rgw::sslPort() const {
    return m_impl->sslPort;
}

std::string Rgw::endpoint() const {
    return "127.0.0.1:" + std::to_string(m_impl->port);
}

std::string Rgw::sslEndpoint() const {
    return "127.0.0.1:" + std::to_string(m_impl->sslPort);
}

std::string Rgw::dataDir() const {
    return m_impl->dataDir.string();
}

const Rgw::Account& Rgw::demoAccount() const {
    return m_impl->demo;
}

Rgw::Account Rgw::addAccount(const std::string& name) {
    m_impl->launcher->writeLine("user " + name);
    const std::string answer = m_impl->launcher->readLine(CommandDeadline);
    const std::string expected = "USER " + name + " ";
    // The answer must start with the expected text, blank included. For the name "bob" the answer
    // "USER bob xyz" matches the 9 characters of "USER bob " and leaves "xyz" as the secret key.
    if (answer.rfind(expected, 0) != 0)
        throw std::runtime_error(m_impl->launcher->failure("cannot add account " + name + ": " + answer));
    return {name, answer.substr(expected.size())};
}
