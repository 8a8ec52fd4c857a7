// One file transfer through the storage client alone: no window, no transfer
// thread, file streams at both ends.
//
//   bench_transfer put <endpoint> <file> [--ssl] [--threshold MiB]
//   bench_transfer get <endpoint> <object> <target> <size> [--ssl] [--no-sync]
//   bench_transfer md5 <MiB>
//
// A download goes into a temporary file beside the target and is put in place
// (flushed, renamed, its folder flushed), as the window's is, unless --no-sync
// leaves it in the page cache: the transfer alone, without the disk's part.
// --threshold sets the multipart threshold: a file larger than that many MiB goes
// in parts (64 MiB each); without it only a file above 5 GiB does.
// md5 hashes that many MiB held in memory on this one thread, in 1 MiB pieces:
// what one core does, the bound of a checked transfer.
// Prints one line of key=value fields.
#include "ProcessStats.h"
#include "storage/Hash.h"
#include "storage/TempDownload.h"
#include "storage/uS3Storage.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

namespace {

using bench::Clock;

int usage() {
    std::fprintf(stderr, "usage: bench_transfer put <endpoint> <file> [--ssl] [--threshold MiB]\n"
                         "       bench_transfer get <endpoint> <object> <target> <size> [--ssl] [--no-sync]\n"
                         "       bench_transfer md5 <MiB>\n");
    return 2;
}

int hashRate(long mebibytes) {
    std::string piece(std::size_t{1} << 20, '\0');
    for (std::size_t i = 0; i < piece.size(); ++i)
        piece[i] = static_cast<char>(i * 2654435761u >> 13);
    THash hash(THashAlgorithm::Md5);
    const Clock::time_point started = Clock::now();
    for (long i = 0; i < mebibytes; ++i)
        hash.addData(piece);
    const std::string digest = hash.result();
    const double seconds = bench::secondsBetween(started, Clock::now());
    bench::TReport report;
    report.add("ok", digest.size() == 16 ? 1L : 0L);
    report.add("seconds", seconds);
    report.add("mib", mebibytes);
    report.print();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // "--threshold N" anywhere after the mode: taken out before the rest is read.
    long thresholdMiB = -1;
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--threshold") == 0) {
            thresholdMiB = std::atol(argv[i + 1]);
            for (int j = i; j + 2 < argc; ++j)
                argv[j] = argv[j + 2];
            argc -= 2;
            break;
        }
    }
    if (argc == 3 && std::strcmp(argv[1], "md5") == 0)
        return hashRate(std::atol(argv[2]));
    if (argc < 4)
        return usage();
    const std::string mode = argv[1];
    bool ssl = false;
    bool sync = true;
    int positional = argc;
    for (; positional > 4; --positional) {
        if (std::strcmp(argv[positional - 1], "--ssl") == 0)
            ssl = true;
        else if (std::strcmp(argv[positional - 1], "--no-sync") == 0)
            sync = false;
        else
            break;
    }
    if (!(mode == "put" && positional == 4) && !(mode == "get" && positional == 6))
        return usage();

    TS3Storage storage("benchkey", "benchsecret", argv[2]);
    storage.SetUseSSL(ssl);
    // S3_BENCH_CONNECTIONS: the Connections setting, for trying other counts by hand.
    if (const char* connections = std::getenv("S3_BENCH_CONNECTIONS"); connections != nullptr)
        storage.SetConnections(std::atoi(connections));
    if (thresholdMiB >= 0)
        storage.SetMultipart(std::int64_t{thresholdMiB} << 20, TS3Storage::DefaultPartSize);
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
            if (sync) {
                TTempDownload target(argv[4]);
                ok = storage.GetObject("bench", argv[3], target.stream());
                if (ok)
                    target.commit();
            } else {
                TFileStream target(argv[4], TFileStream::Mode::CreateNew);
                ok = storage.GetObject("bench", argv[3], target);
            }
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
