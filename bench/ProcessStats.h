#pragma once

// What a benchmark driver reads about its own process, and how it reports a run:
// one line of key=value fields on standard output, for bench/run.sh to collect.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// User and system time of every thread of the process so far.
inline double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
inline long statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

inline long residentKiB() {
    return statusKiB("VmRSS");
}
inline long peakResidentKiB() {
    return statusKiB("VmHWM");
}

// Makes the peak start again from what is resident now, so that the peak read
// after a run is that run's own.
inline bool resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// One run's fields, printed in the order they were added; a "message" field goes last.
class TReport {
public:
    void add(const std::string& key, const std::string& value) { m_fields.emplace_back(key, value); }
    void add(const std::string& key, double value) {
        char text[64];
        std::snprintf(text, sizeof text, "%.6f", value);
        add(key, std::string(text));
    }
    void add(const std::string& key, long value) { add(key, std::to_string(value)); }
    void print() const {
        std::string line;
        for (const auto& [key, value] : m_fields) {
            // Values stay on the line; blanks separate fields, except in a last "message" field,
            // which runs to the end of the line.
            std::string shown = value;
            for (char& ch : shown)
                if (ch == '\n' || ch == '\r' || ch == '\t' || (ch == ' ' && key != "message"))
                    ch = key == "message" ? ' ' : '_';
            line += (line.empty() ? "" : " ") + key + "=" + shown;
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

private:
    std::vector<std::pair<std::string, std::string>> m_fields;
};

} // namespace bench
