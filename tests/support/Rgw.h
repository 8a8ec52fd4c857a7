#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A Ceph RADOS Gateway (run by tools/rgw-launcher.sh), a server that checks
// every signature: one monitor, one OSD that keeps its objects in memory, and
// the gateway on 127.0.0.1 at a free port over http and, given a key and a
// certificate, at a second one over https; its data in a fresh temporary
// directory. The constructor returns once the gateway answers and throws
// std::runtime_error when it does not start (the Ceph packages missing, say).
// The destructor stops its whole process group and removes the directory.
// A start takes a second or two, so a test executable shares one gateway and
// gives each test an account of its own.
class Rgw {
public:
    struct Options {
        std::string certFile; // both set: https as well
        std::string keyFile;
        // The most one PUT may carry; 0 keeps the gateway's own (5 GiB).
        std::int64_t maxPutSize = 0;
    };

    struct Account {
        std::string accessKeyId;
        std::string secretKey;
    };

    Rgw();
    explicit Rgw(Options options);
    ~Rgw();
    Rgw(const Rgw&) = delete;
    Rgw& operator=(const Rgw&) = delete;

    std::uint16_t port() const;
    std::uint16_t sslPort() const; // 0 without https
    // "127.0.0.1:<port>", the storage client's endpoint; for https, sslEndpoint().
    std::string endpoint() const;
    std::string sslEndpoint() const;
    std::string dataDir() const;

    // The user the launcher makes at the start.
    const Account& demoAccount() const;
    // A new user whose key id is name: lower-case letters, digits, '-' and '.',
    // so that a bucket name may start with it. Throws when the gateway refuses.
    Account addAccount(const std::string& name);

    // The launcher script: $S3_TEST_SOURCE_DIR/tools/, else beside this source tree.
    static std::string launcherPath();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
