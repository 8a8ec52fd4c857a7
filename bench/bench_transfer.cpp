// One file transfer through the storage client alone: no window, no transfer
// thread, file streams at both ends.
//
//   bench_transfer put <endpoint> <file> [--threshold MiB] [--ssl]
//   bench_transfer get <endpoint> <object> <target> <size> [--ssl]
//
// --threshold sets the multipart threshold: a file larger than that many MiB
// goes in parts (64 MiB each); without it only a file above 5 GiB does.
// A download ends with the target flushed to the disk, as the window's does.
// Prints one line of key=value fields.
#include "ProcessStats.h"
#include "storage/uS3Storage.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

using bench::Clock;

int usage() {
    std::fprintf(stderr, "usage: bench_transfer put <endpoint> <file> [--threshold MiB] [--ssl]\n"
                         "       bench_transfer get <endpoint> <object> <target> <size> [--ssl]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool ssl = false;
    std::int64_t thresholdMiB = -1;
    for (std::size_t i = 0; i < args.size();) {
        if (args[i] == "--ssl") {
            ssl = true;
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (args[i] == "--threshold" && i + 1 < args.size()) {
            thresholdMiB = std::atoll(args[i + 1].c_str());
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        } else {
            ++i;
        }
    }
    if (args.empty())
        return usage();
    const std::string mode = args[0];
    if (!(mode == "put" && args.size() == 3) && !(mode == "get" && args.size() == 5))
        return usage();

    TS3Storage storage("benchkey", "benchsecret", args[1]);
    storage.SetUseSSL(ssl);
    if (thresholdMiB >= 0)
        storage.SetMultipart(thresholdMiB << 20, TS3Storage::DefaultPartSize);
    std::atomic<long> events{0};
    storage.SetOnStatus([&events](void*, THookSocketReason, const std::string&) { ++events; });

    const long idleKiB = bench::residentKiB();
    const bool peakReset = bench::resetPeakResident();
    const double cpuBefore = bench::cpuSeconds();
    const Clock::time_point started = Clock::now();
    bool ok = false;
    std::string failure;
    try {
        if (mode == "put") {
            TFileStream source(args[2], TFileStream::Mode::OpenRead);
            ok = storage.PutObject("bench", args[2].substr(args[2].rfind('/') + 1), source, true);
        } else {
            TFileStream target(args[3], TFileStream::Mode::CreateNew);
            ok = storage.GetObject("bench", args[2], target);
            target.Sync();
            ok = ok && target.Size() == std::stoll(args[4]);
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    const Clock::time_point ended = Clock::now();
    const double cpu = bench::cpuSeconds() - cpuBefore;

    bench::TReport report;
    report.add("ok", ok ? 1L : 0L);
    report.add("seconds", bench::secondsBetween(started, ended));
    report.add("cpu", cpu);
    report.add("rss_idle_kib", idleKiB);
    report.add("rss_peak_kib", bench::peakResidentKiB());
    report.add("peak_reset", peakReset ? 1L : 0L);
    report.add("events", events.load());
    report.add("message", !failure.empty() ? failure : ok ? std::string("Succeeded") : storage.ErrorText());
    report.print();
    return ok ? 0 : 1;
}
