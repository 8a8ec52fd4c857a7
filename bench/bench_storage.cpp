// Throughput of one storage request through our HTTP client over loopback,
// plain and with TLS, for downloads and uploads of a few sizes.
#include "storage/uS3Storage.h"
#include "support/ScriptedServer.h"
#include "support/TestCa.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

// Each benchmark starts a scripted server with one fixed answer, points a storage client at its
// loopback port and times whole requests against it. The first argument is the object size and the
// second switches TLS on for server and client alike. Downloads get a body of that size, uploads
// an empty one. The TLS options are made on first use and shared by later benchmarks, and they
// must exist before a client connects with TLS, because making them also sets the certificate
// variables.
std::string okResponse(std::size_t bodySize) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n" + std::string(bodySize, 'x');
}

// One throwaway CA for the whole run, trusted through OpenSSL's default paths.
const ScriptedServer::Options& tlsOptions() {
    static const ScriptedServer::Options options = [] {
        const std::string dir = (std::filesystem::temp_directory_path() / "s3app-bench-tls").string();
        std::filesystem::create_directories(dir);
        static TestCa ca;
        const TestCa::ServerFiles files = ca.issueServerCert(dir, {"localhost"}, {"127.0.0.1"});
        ::setenv("SSL_CERT_FILE", ca.writeCaCert(dir).c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
        ScriptedServer::Options tls;
        tls.certFile = files.certFile;
        tls.keyFile = files.keyFile;
        return tls;
    }();
    return options;
}

void BM_GetObject(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const bool tls = state.range(1) != 0;
    auto server = ScriptedServer::fixedResponse(okResponse(size), tls ? tlsOptions() : ScriptedServer::Options{});
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    storage.SetUseSSL(tls);
    for (auto _ : state) {
        // A new stream for each pass, so the size check sees this download alone. A short body
        // counts as a failure even if the call succeeds.
        TMemoryStream target;
        if (!storage.GetObject("bucket", "object", target) || target.Size() != static_cast<std::int64_t>(size))
            state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_PutObject(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const bool tls = state.range(1) != 0;
    auto server = ScriptedServer::fixedResponse(okResponse(0), tls ? tlsOptions() : ScriptedServer::Options{});
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    storage.SetUseSSL(tls);
    TMemoryStream source;
    source.Write(std::string(size, 'y'));
    for (auto _ : state) {
        if (!storage.PutObject("bucket", "object", source, true))
            state.SkipWithError("upload failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

} // namespace

// Three sizes, 1 KiB, 1 MiB and 16 MiB, each without and with TLS, make six runs.
BENCHMARK(BM_GetObject)->ArgsProduct({{1 << 10, 1 << 20, 16 << 20}, {0, 1}})->Unit(benchmark::kMillisecond);
// The test server keeps every byte it reads, so uploads run a bounded number of times.
BENCHMARK(BM_PutObject)->ArgsProduct({{1 << 10, 1 << 20}, {0, 1}})->Iterations(100)->Unit(benchmark::kMillisecond);
