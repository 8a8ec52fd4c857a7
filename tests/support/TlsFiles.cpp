/*
 * Issues the certificates that TLS test servers present and points OpenSSL's default trust
 * locations at one of two CAs through the process environment. The constructor does all this work,
 * so tlsFiles() has to be called before a client loads its trust store. After that, of() and
 * serverOptions() just look up a finished pair.
 */
#include "support/TlsFiles.h"

#include <cstdlib>
#include <filesystem>

TlsFiles::TlsFiles() {
    const std::string path = dir.path().string();
    const TestCa trusted;
    const TestCa stranger("Stranger CA");
    good = trusted.issueServerCert(path, {"localhost"}, {"127.0.0.1", "::1"}, "good");
    dnsOnly = trusted.issueServerCert(path, {"localhost"}, {}, "dnsonly");
    wrongName = trusted.issueServerCert(path, {"other.example"}, {"10.9.9.9"}, "wrong");
    untrusted = stranger.issueServerCert(path, {"localhost"}, {"127.0.0.1"}, "stranger");
    // An empty directory keeps the system's roots out of the picture.
    const std::filesystem::path noCerts = dir.path() / "nocerts";
    std::filesystem::create_directory(noCerts);
    ::setenv("SSL_CERT_FILE", trusted.writeCaCert(path).c_str(), 1);
    ::setenv("SSL_CERT_DIR", noCerts.c_str(), 1);
}

const TestCa::ServerFiles& TlsFiles::of(Cert cert) const {
    switch (cert) {
    case Cert::Good:
        return good;
    case Cert::DnsOnly:
        return dnsOnly;
    case Cert::WrongName:
        return wrongName;
    // Leaves through the return below, so the function ends in a return for any value.
    case Cert::Untrusted:
        break;
    }
    return untrusted;
}

ScriptedServer::Options TlsFiles::serverOptions(Cert cert) const {
    ScriptedServer::Options options;
    options.certFile = of(cert).certFile;
    options.keyFile = of(cert).keyFile;
    return options;
}

const TlsFiles& tlsFiles() {
    // Built by the first call, once even if several threads make it together.
    static const TlsFiles files;
    return files;
}
