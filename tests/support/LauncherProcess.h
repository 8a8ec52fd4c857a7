#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// The launcher script of a test server, run as a child in a process group of
// its own so that stopping it reaches every daemon it started. Its stdin and
// stdout are pipes to this process (closing stdin tells a launcher to stop);
// its stderr goes to a log file that the error messages quote.
// Failures throw std::runtime_error with `what` in front of the message.
class LauncherProcess {
public:
    LauncherProcess(std::string what, std::vector<std::string> argv, std::filesystem::path logFile);
    ~LauncherProcess();
    LauncherProcess(const LauncherProcess&) = delete;
    LauncherProcess& operator=(const LauncherProcess&) = delete;

    // The next line the launcher prints, without its line end. Throws when the
    // launcher ends first or prints no whole line within the time.
    std::string readLine(std::chrono::milliseconds within);
    void writeLine(const std::string& line);

    // SIGTERM to the launcher and its stdin closed; SIGKILL to the group when
    // the launcher has not ended after a while, and to whatever it left.
    void stop();

    // Builds the message of a failure: what, the text and the log.
    std::string failure(const std::string& text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
