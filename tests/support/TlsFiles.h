#pragma once

#include "support/ScriptedServer.h"
#include "support/TempDir.h"
#include "support/TestCa.h"

enum class Cert { Good, DnsOnly, WrongName, Untrusted };

// Made once per test process: a trusted CA (the only one the client trusts,
// through SSL_CERT_FILE and an empty SSL_CERT_DIR), a stranger CA, and server
// certificates issued by them, in a temporary directory removed at exit.
struct TlsFiles {
    TempDir dir;
    TestCa::ServerFiles good, dnsOnly, wrongName, untrusted;

    TlsFiles();
    const TestCa::ServerFiles& of(Cert cert) const;
    // Options for a test server that presents the certificate (on 127.0.0.1 unless changed).
    ScriptedServer::Options serverOptions(Cert cert) const;
};

const TlsFiles& tlsFiles();
