#include "RequestCheck.h"
#include "ScopedTimeZone.h"
#include "storage/uS3Storage.h"
#include "support/ScriptedServer.h"
#include "support/TestCa.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace {

constexpr const char* KeyId = "demokey";
constexpr const char* Secret = "demosecret";
constexpr const char* FixedDate = "Tue, 4 Mar 2008 09:05:03 +0100";
constexpr const char* UserAgentLine = "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n";

std::time_t fixedClock() {
    return utcTime(2008, 3, 4, 8, 5, 3);
}

// One throwaway CA and server certificate for every TLS case of this program,
// trusted through SSL_CERT_FILE.
class TlsFiles {
public:
    static const TlsFiles& get() {
        static const TlsFiles files;
        return files;
    }
    ScriptedServer::Options serverOptions() const { return {false, m_server.certFile, m_server.keyFile}; }
    // Signed by the trusted CA, but for a name that is not the endpoint's.
    ScriptedServer::Options otherNameOptions() const { return {false, m_other.certFile, m_other.keyFile}; }

private:
    TlsFiles() {
        std::string pattern = (std::filesystem::temp_directory_path() / "storage-wire-XXXXXX").string();
        m_dir = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
        ::setenv("SSL_CERT_FILE", m_ca.writeCaCert(m_dir).c_str(), 1);
        m_server = m_ca.issueServerCert(m_dir, {"localhost"}, {"127.0.0.1"});
        m_other = m_ca.issueServerCert(m_dir, {"other.example"}, {"10.9.8.7"}, "other");
    }
    ~TlsFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    TestCa m_ca;
    std::string m_dir;
    TestCa::ServerFiles m_server;
    TestCa::ServerFiles m_other;
};

struct WireCase {
    const char* name;
    std::function<bool(TS3Storage&)> run;
    std::string response;
    bool succeeds;
    // The request as it must arrive: verb and target, the upload's content type
    // ("" for none) and body.
    std::string verb;
    std::string target;
    std::string contentType;
    std::string body;
};

// Test names in listings instead of a byte dump.
void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string Ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
const std::string NoContent = "HTTP/1.1 204 No Content\r\n\r\n";

bool putBytes(TS3Storage& storage, const std::string& object, const std::string& bytes, bool binary) {
    TMemoryStream source;
    source.Write(bytes);
    return storage.PutObject("demokey-b", object, source, binary);
}

const WireCase WireCases[] = {
    {"CreateBucket", [](TS3Storage& s) { return s.CreateBucket("demokey-b"); }, Ok, true, "PUT", "/demokey-b", "", ""},
    {"CreateBucketEmptyName", [](TS3Storage& s) { return s.CreateBucket(""); }, Ok, true, "PUT", "/", "", ""},
    {"DeleteBucket", [](TS3Storage& s) { return s.DeleteBucket("demokey-b"); }, NoContent, true, "DELETE", "/demokey-b",
     "", ""},
    {"DeleteObject", [](TS3Storage& s) { return s.DeleteObject("demokey-b", "a%20b"); }, NoContent, true, "DELETE",
     "/demokey-b/a%20b", "", ""},
    {"DeleteObjectEmptyName", [](TS3Storage& s) { return s.DeleteObject("demokey-b", ""); }, NoContent, true, "DELETE",
     "/demokey-b", "", ""},
    {"PutObjectBinary", [](TS3Storage& s) { return putBytes(s, "f.bin", std::string("hello\0world\r\n", 13), true); },
     Ok, true, "PUT", "/demokey-b/f.bin", "binary/octet-stream", std::string("hello\0world\r\n", 13)},
    {"PutObjectDocument", [](TS3Storage& s) { return putBytes(s, "doc", "{\\rtf1 hi}", false); }, Ok, true, "PUT",
     "/demokey-b/doc", "text/html", "{\\rtf1 hi}"},
    {"PutObjectEmpty", [](TS3Storage& s) { return putBytes(s, "empty", "", true); }, Ok, true, "PUT",
     "/demokey-b/empty", "binary/octet-stream", ""},
    {"GetObject",
     [](TS3Storage& s) {
         TMemoryStream target;
         return s.GetObject("demokey-b", "dir%2Ffile", target);
     },
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, "GET", "/demokey-b/dir%2Ffile", "", ""},
    {"ListBuckets",
     [](TS3Storage& s) {
         TMemoryStream target;
         return s.ListBuckets(target);
     },
     "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n<a/>", true, "GET", "/", "", ""},
    {"ListBucket",
     [](TS3Storage& s) {
         TMemoryStream target;
         return s.ListBucket("demokey-b", target);
     },
     "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n<b/>", true, "GET", "/demokey-b", "", ""},
    // The success test is the status code, never the reason phrase (and 204 for deletes).
    {"OkTextWithOtherCode", [](TS3Storage& s) { return s.CreateBucket("x"); }, "HTTP/1.1 409 OK\r\n\r\n", false, "PUT",
     "/x", "", ""},
    {"SuccessCodeWithoutReason", [](TS3Storage& s) { return s.CreateBucket("x"); }, "HTTP/1.1 200\r\n\r\n", true, "PUT",
     "/x", "", ""},
    {"DeleteAnsweredWith200", [](TS3Storage& s) { return s.DeleteBucket("x"); }, Ok, false, "DELETE", "/x", "", ""},
};

class StorageWire : public ::testing::TestWithParam<std::tuple<WireCase, bool>> {};

TEST_P(StorageWire, RequestArrivesByteForByteAndSignatureVerifies) {
    const auto& [c, https] = GetParam();
    const ScopedTimeZone zone(CentralEurope);
    auto server =
        ScriptedServer::fixedResponse(c.response, https ? TlsFiles::get().serverOptions() : ScriptedServer::Options{});
    TS3Storage storage(KeyId, Secret, server->host() + ":" + std::to_string(server->port()));
    storage.SetClock(fixedClock);
    storage.SetUseSSL(https);

    EXPECT_EQ(c.run(storage), c.succeeds) << storage.ErrorText();
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& raw = requests[0];

    ReceivedRequest received;
    ASSERT_TRUE(parseRequest(raw, received)) << raw;
    const std::string authorization = recomputedAuthorization(received, KeyId, Secret);
    EXPECT_EQ(received.header("Authorization"), authorization);

    std::string expected = c.verb + " " + c.target + " HTTP/1.0\r\n";
    expected += "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
    expected += UserAgentLine;
    if (c.verb == "PUT" && !c.contentType.empty()) {
        expected += "Content-Type: " + c.contentType + "\r\n";
        expected += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    }
    expected += std::string("Date: ") + FixedDate + "\r\n";
    expected += "Authorization: " + authorization + "\r\n\r\n";
    expected += c.body;
    EXPECT_EQ(raw, expected);

    // The signature also matches the string the request should have been signed with.
    EXPECT_EQ(authorization,
              std::string("AWS ") + KeyId + ":" +
                  referenceSignature(Secret, c.verb + "\n\n" + c.contentType + "\n" + FixedDate + "\n" + c.target));
}

INSTANTIATE_TEST_SUITE_P(Operations, StorageWire, ::testing::Combine(::testing::ValuesIn(WireCases), ::testing::Bool()),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "Https" : "Http");
                         });

// Certificates the client must refuse: issued for another name, or by a CA it
// does not trust. Either way the request is never sent.
TEST(StorageWire, RefusedCertificatesMeanTheRequestIsNotSent) {
    TlsFiles::get(); // trust the suite's CA
    std::string pattern = (std::filesystem::temp_directory_path() / "storage-refused-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const TestCa stranger("Untrusted CA");
    const TestCa::ServerFiles untrusted = stranger.issueServerCert(pattern, {"localhost"}, {"127.0.0.1"}, "untrusted");

    struct Refusal {
        const char* name;
        ScriptedServer::Options options;
    };
    const Refusal refusals[] = {
        {"untrusted", {false, untrusted.certFile, untrusted.keyFile}},
        {"other name", TlsFiles::get().otherNameOptions()},
    };
    for (const Refusal& refusal : refusals) {
        auto server = ScriptedServer::fixedResponse(Ok, refusal.options);
        TS3Storage storage(KeyId, Secret, "127.0.0.1:" + std::to_string(server->port()));
        storage.SetUseSSL(true);
        EXPECT_FALSE(storage.CreateBucket("b")) << refusal.name;
        EXPECT_EQ(storage.ErrorLines(), (TStringList{"Http Result: "})) << refusal.name;
        server->stop();
        for (const std::string& request : server->requests())
            EXPECT_TRUE(request.empty()) << refusal.name << ": " << request;
    }
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
}

TEST(StorageWire, BracketedIpv6EndpointReachesTheHostLine) {
    auto server = ScriptedServer::fixedResponse(Ok, {true, "", ""});
    const std::string endpoint = "[::1]:" + std::to_string(server->port());
    TS3Storage storage(KeyId, Secret, endpoint);
    EXPECT_TRUE(storage.CreateBucket("b")) << storage.ErrorText();
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    ReceivedRequest received;
    ASSERT_TRUE(parseRequest(server->requests().at(0), received));
    EXPECT_EQ(received.target, "/b");
    EXPECT_EQ(received.headers.at(0), std::make_pair(std::string("Host"), endpoint));
    EXPECT_EQ(received.header("Authorization"), recomputedAuthorization(received, KeyId, Secret));
}

TEST(StorageWire, TwoOperationsUseTwoConnections) {
    auto server = ScriptedServer::fixedResponse(Ok);
    TS3Storage storage(KeyId, Secret, "127.0.0.1:" + std::to_string(server->port()));
    EXPECT_TRUE(storage.CreateBucket("one"));
    EXPECT_TRUE(storage.CreateBucket("two"));
    ASSERT_TRUE(server->waitForFinished(2, std::chrono::seconds(10)));
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("PUT /one HTTP/1.0\r\n", 0), 0u);
    EXPECT_EQ(requests[1].rfind("PUT /two HTTP/1.0\r\n", 0), 0u);
}

TEST(StorageWire, DateIsReadFromTheClockForEachRequest) {
    const ScopedTimeZone zone(CentralEurope);
    auto server = ScriptedServer::fixedResponse(Ok);
    TS3Storage storage(KeyId, Secret, "127.0.0.1:" + std::to_string(server->port()));
    std::time_t now = utcTime(2023, 3, 26, 0, 59, 59);
    storage.SetClock([&now] { return now++; });
    EXPECT_TRUE(storage.CreateBucket("b"));
    EXPECT_TRUE(storage.CreateBucket("b"));
    ASSERT_TRUE(server->waitForFinished(2, std::chrono::seconds(10)));
    ReceivedRequest first, second;
    ASSERT_TRUE(parseRequest(server->requests()[0], first));
    ASSERT_TRUE(parseRequest(server->requests()[1], second));
    // One second apart, across the switch to summer time.
    EXPECT_EQ(first.header("Date"), "Sun, 26 Mar 2023 01:59:59 +0100");
    EXPECT_EQ(second.header("Date"), "Sun, 26 Mar 2023 03:00:00 +0200");
}

TEST(StorageWire, NameWithBlankGoesOutUnchangedWhenNotEncoded) {
    auto server = ScriptedServer::fixedResponse(NoContent);
    TS3Storage storage(KeyId, Secret, "127.0.0.1:" + std::to_string(server->port()));
    EXPECT_TRUE(storage.DeleteObject("b", "my file.txt"));
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    ReceivedRequest received;
    ASSERT_TRUE(parseRequest(server->requests()[0], received));
    EXPECT_EQ(received.verb, "DELETE");
    EXPECT_EQ(received.target, "/b/my file.txt");
    EXPECT_EQ(received.header("Authorization"), recomputedAuthorization(received, KeyId, Secret));
}

} // namespace
