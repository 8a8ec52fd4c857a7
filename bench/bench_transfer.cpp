// One file transfer through the storage client alone: no window, no transfer
// thread, file streams at both ends.
//
//   bench_transfer put <endpoint> <file> [--ssl]
//   bench_transfer get <endpoint> <object> <target> <size> [--ssl]
//
// A download goes into a temporary file beside the target and is put in place
// (flushed, renamed, its folder flushed), as the window's is.
// Prints one line of key=value fields.
#include "ProcessStats.h"
#include "storage/TempDownload.h"
#include "storage/uS3Storage.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

namespace {

using bench::Clock;

int usage() {
    std::fprintf(stderr, "usage: bench_transfer put <endpoint> <file> [--ssl]\n"
                         "       bench_transfer get <endpoint> <object> <target> <size> [--ssl]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return usage();
    const std::string mode = argv[1];
    const bool ssl = std::strcmp(argv[argc - 1], "--ssl") == 0;
    const int positional = argc - (ssl ? 1 : 0);
    if (!(mode == "put" && positional == 4) && !(mode == "get" && positional == 6))
        return usage();

    TS3Storage storage("benchkey", "benchsecret", argv[2]);
    storage.SetUseSSL(ssl);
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
            TFileStream source(argv[3], TFileStream::Mode::OpenRead);
            ok = storage.PutObject("bench", argv[3] + std::string(argv[3]).rfind('/') + 1, source, true);
        } else {
            TTempDownload target(argv[4]);
            ok = storage.GetObject("bench", argv[3], target.stream());
            if (ok)
                target.commit();
            std::error_code error;
            ok = ok && static_cast<long long>(std::filesystem::file_size(argv[4], error)) == std::stoll(argv[5]) &&
                 !error;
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
