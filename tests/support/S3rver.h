#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A real S3-compatible server (s3rver, run by tools/s3rver-launcher.js) for
// one test: on 127.0.0.1 at a free port, over http or, given a key and a
// certificate, https, with a fresh data directory under a temporary directory.
// The constructor returns once the server listens and throws std::runtime_error
// when it does not start. The destructor stops its whole process group and
// removes the temporary directory.
class S3rver {
public:
    // The key pair the launcher adds; s3rver refuses bucket names that start
    // with an upper-case letter, so its own built-in id cannot prefix them.
    static constexpr const char* DemoAccessKeyId = "demokey";
    static constexpr const char* DemoSecretKey = "demosecret";

    struct Options {
        std::string certFile; // both set: https
        std::string keyFile;
    };

    explicit S3rver(Options options = {});
    ~S3rver();
    S3rver(const S3rver&) = delete;
    S3rver& operator=(const S3rver&) = delete;

    std::uint16_t port() const;
    // "127.0.0.1:<port>", the storage client's endpoint.
    std::string endpoint() const;
    // Where the server keeps its buckets.
    std::string dataDir() const;

    // The launcher script: $S3_TEST_SOURCE_DIR/tools/, else beside this source tree.
    static std::string launcherPath();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
