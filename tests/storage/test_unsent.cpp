#include "storage/uS3Storage.h"
#include "support/ScriptedServer.h"
#include "support/TempDir.h"
#include "support/TestCa.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace {

using Lines = std::vector<std::string>;

// Sets an environment variable for one scope and puts the old value back, so the
// trust of this file's cases never leaks into another file's.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// One trusted CA and the certificates the cases present.
struct Certificates {
    TempDir dir;
    TestCa trusted{"Unsent Test CA"};
    TestCa stranger{"Stranger CA"};
    std::string caFile = trusted.writeCaCert(dir.path().string());
    TestCa::ServerFiles good = trusted.issueServerCert(dir.path().string(), {"localhost"}, {"127.0.0.1"}, "good");
    TestCa::ServerFiles otherName =
        trusted.issueServerCert(dir.path().string(), {"other.example"}, {"10.9.8.7"}, "other");
    TestCa::ServerFiles untrusted =
        stranger.issueServerCert(dir.path().string(), {"localhost"}, {"127.0.0.1"}, "untrusted");
    TestCa::ServerFiles selfSigned = stranger.writeSelfSigned(dir.path().string());
};

const Certificates& certificates() {
    static const Certificates files;
    return files;
}

enum class Peer {
    NoSuchHost,       // the endpoint's name cannot be resolved
    NobodyListens,    // the port is closed
    ReadsAndHolds,    // takes the request and never answers
    ReadsAndCloses,   // takes the request and closes without a byte
    SelfSigned,       // TLS with a self-signed certificate
    UntrustedIssuer,  // TLS with a certificate from a CA nobody trusts
    OtherName,        // TLS with a trusted certificate for another host
    SpeaksPlainToTls, // answers a TLS client in plain HTTP
};

struct UnsentCase {
    const char* name;
    Peer peer;
    bool https;
    // The line under "Http Result: "; {endpoint} stands for host:port.
    std::string why;
    // What follows it, as before: one empty line when the request went out.
    Lines rest;
};

// Test names in listings instead of a byte dump.
void PrintTo(const UnsentCase& c, std::ostream* os) {
    *os << c.name;
}

const UnsentCase UnsentCases[] = {
    {"NameNotResolved",
     Peer::NoSuchHost,
     false,
     "Could not resolve bad..name.invalid:80: name or service not known",
     {}},
    {"ConnectionRefused", Peer::NobodyListens, false, "Could not connect to {endpoint}: connection refused", {}},
    {"ConnectionRefusedHttps", Peer::NobodyListens, true, "Could not connect to {endpoint}: connection refused", {}},
    {"NoAnswerInTime", Peer::ReadsAndHolds, false, "No answer from {endpoint} within 0.3 s", {""}},
    {"ClosedBeforeStatusLine",
     Peer::ReadsAndCloses,
     false,
     "The connection to {endpoint} was closed before an answer came",
     {""}},
    {"SelfSignedCertificate",
     Peer::SelfSigned,
     true,
     "TLS: the server's certificate is not trusted (self-signed certificate) for host 127.0.0.1",
     {}},
    {"UntrustedIssuer",
     Peer::UntrustedIssuer,
     true,
     "TLS: the server's certificate is not trusted (unable to get local issuer certificate) for host 127.0.0.1",
     {}},
    {"CertificateForAnotherHost",
     Peer::OtherName,
     true,
     "TLS: the server's certificate does not match host 127.0.0.1 (IP address mismatch)",
     {}},
    {"HandshakeWithAPlainServer",
     Peer::SpeaksPlainToTls,
     true,
     "TLS: the handshake with {endpoint} failed: wrong version number",
     {}},
};

ScriptedServer::Options tlsWith(const TestCa::ServerFiles& files) {
    return {false, files.certFile, files.keyFile};
}

std::unique_ptr<ScriptedServer> serverFor(Peer peer) {
    const Certificates& certs = certificates();
    const auto readsAndCloses = [](ScriptedServer::Connection& connection) {
        connection.readRequest();
        connection.close();
    };
    switch (peer) {
    case Peer::NoSuchHost:
        return nullptr;
    case Peer::NobodyListens:
    case Peer::ReadsAndCloses:
        return std::make_unique<ScriptedServer>(readsAndCloses);
    case Peer::ReadsAndHolds:
        return std::make_unique<ScriptedServer>([](ScriptedServer::Connection& connection) {
            connection.readRequest();
            connection.holdUntilClientGone();
        });
    case Peer::SelfSigned:
        return std::make_unique<ScriptedServer>(readsAndCloses, tlsWith(certs.selfSigned));
    case Peer::UntrustedIssuer:
        return std::make_unique<ScriptedServer>(readsAndCloses, tlsWith(certs.untrusted));
    case Peer::OtherName:
        return std::make_unique<ScriptedServer>(readsAndCloses, tlsWith(certs.otherName));
    case Peer::SpeaksPlainToTls:
        return std::make_unique<ScriptedServer>([](ScriptedServer::Connection& connection) {
            connection.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
            connection.close();
        });
    }
    return nullptr;
}

class UnsentRequests : public ::testing::TestWithParam<UnsentCase> {};

TEST_P(UnsentRequests, SayWhyUnderTheResultLine) {
    const UnsentCase& c = GetParam();
    const ScopedEnv trust("SSL_CERT_FILE", certificates().caFile);
    std::unique_ptr<ScriptedServer> server = serverFor(c.peer);
    const std::string endpoint =
        server ? "127.0.0.1:" + std::to_string(server->port()) : std::string("bad..name.invalid");
    if (c.peer == Peer::NobodyListens)
        server.reset(); // the port is closed now: connecting is refused

    TS3Storage storage("key", "secret", endpoint);
    storage.SetReceiveTimeout(300);
    storage.SetUseSSL(c.https);
    TMemoryStream target;
    target.Write(std::string("kept"));
    EXPECT_FALSE(storage.GetObject("b", "o", target));

    std::string why = c.why;
    if (const std::size_t at = why.find("{endpoint}"); at != std::string::npos)
        why.replace(at, std::string("{endpoint}").size(), endpoint);
    Lines expected{"Http Result: ", why};
    expected.insert(expected.end(), c.rest.begin(), c.rest.end());
    EXPECT_EQ(storage.ErrorLines(), expected);
    EXPECT_EQ(target.Bytes(), "kept");
}

INSTANTIATE_TEST_SUITE_P(Causes, UnsentRequests, ::testing::ValuesIn(UnsentCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The trusted certificate is accepted under the same trust, so the refusals above
// are the certificates' doing, not a trust that fails for every server.
TEST(UnsentRequests, TheTrustedCertificateIsAccepted) {
    const ScopedEnv trust("SSL_CERT_FILE", certificates().caFile);
    auto server =
        ScriptedServer::fixedResponse("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", tlsWith(certificates().good));
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    storage.SetUseSSL(true);
    TMemoryStream target;
    EXPECT_TRUE(storage.GetObject("b", "o", target)) << storage.ErrorText();
    EXPECT_EQ(target.Bytes(), "hi");
    EXPECT_TRUE(storage.ErrorLines().empty());
}

// A request that an answer reached, however poor, gets no such line.
TEST(UnsentRequests, AnAnswerWithoutStatusLineGetsNoReason) {
    auto server = ScriptedServer::fixedResponse("not http\r\n");
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    TMemoryStream target;
    EXPECT_FALSE(storage.GetObject("b", "o", target));
    EXPECT_EQ(storage.ErrorLines(), (Lines{"Http Result: ", "not http"}));
}

} // namespace
