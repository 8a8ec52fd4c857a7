#pragma once

#include <memory>
#include <string>
#include <vector>

// A throwaway certificate authority for TLS tests, made in memory with fresh
// keys. Two instances are two unrelated CAs, so one serves as "untrusted".
// Throws std::runtime_error when OpenSSL fails.
class TestCa {
public:
    struct ServerFiles {
        std::string certFile; // PEM: the server certificate
        std::string keyFile;  // PEM: its private key
    };

    explicit TestCa(const std::string& commonName = "S3 Test CA");
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // Writes the CA certificate as PEM to dir/fileName and returns the path
    // (what a client trusts, e.g. through SSL_CERT_FILE).
    std::string writeCaCert(const std::string& dir, const std::string& fileName = "ca.pem") const;

    // Issues a server certificate for the given DNS names and IP addresses
    // (subject alternative names; IPv4 or IPv6 text), signed by this CA, and
    // writes it and its new key as dir/<stem>.crt.pem and dir/<stem>.key.pem.
    // expired: valid until yesterday only.
    ServerFiles issueServerCert(const std::string& dir, const std::vector<std::string>& dnsNames,
                                const std::vector<std::string>& ipAddresses, const std::string& stem = "server",
                                bool expired = false) const;

    // The CA's own certificate and key as dir/<stem>.crt.pem and dir/<stem>.key.pem:
    // a server that presents them shows a self-signed certificate.
    ServerFiles writeSelfSigned(const std::string& dir, const std::string& stem = "self-signed") const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
