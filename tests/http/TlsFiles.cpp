/*
 * Creates a temporary directory of server certificates from two test CAs and points OpenSSL's
 * default trust settings at the first CA alone. tlsFiles() builds the set on first use and shares
 * it until the process exits.
 */
#include "TlsFiles.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

TlsFiles::TlsFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "s3http-tls-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    const TestCa trusted;
    const TestCa stranger("Stranger CA");
    good = trusted.issueServerCert(dir, {"localhost"}, {"127.0.0.1", "::1"}, "good");
    dnsOnly = trusted.issueServerCert(dir, {"localhost"}, {}, "dnsonly");
    wrongName = trusted.issueServerCert(dir, {"other.example"}, {"10.9.9.9"}, "wrong");
    untrusted = stranger.issueServerCert(dir, {"localhost"}, {"127.0.0.1"}, "stranger");
    // An empty directory keeps the system's roots out of the picture.
    const std::string noCerts = dir + "/nocerts";
    std::filesystem::create_directory(noCerts);
    ::setenv("SSL_CERT_FILE", trusted.writeCaCert(dir).c_str(), 1);
    ::setenv("SSL_CERT_DIR", noCerts.c_str(), 1);
}

TlsFiles::~TlsFiles() {
    std::filesystem::remove_all(dir);
}

const TestCa::ServerFiles& TlsFiles::of(Cert cert) const {
    switch (cert) {
    case Cert::Good:
        return good;
    case Cert::DnsOnly:
        return dnsOnly;
    case Cert::WrongName:
        return wrongName;
    case Cert::Untrusted:
        // Leaves the switch, so that the function ends in a return.
        break;
    }
    return untrusted;
}

const TlsFiles& tlsFiles() {
    // Concurrent first calls wait for one construction.
    static const TlsFiles files;
    return files;
}
