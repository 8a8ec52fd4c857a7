/*
 * Checks how an http or https URL is split into parts and how those parts shape the head of a
 * request. One table runs splitHttpUrl alone and compares each part. The other passes the split
 * result on to buildRequestHead and compares the whole text, so its Host line depends on both
 * functions. No connection is opened here.
 */
#include "http/HttpRequest.h"
#include "http/HttpUrl.h"

#include <gtest/gtest.h>

namespace {

struct UrlCase {
    const char* url;
    bool ok;
    bool tls;
    // Keeps the brackets of an IPv6 address, which a Host line needs, while hostName drops them:
    // "[::1]" against "::1". Letter case stays as written.
    const char* host;
    const char* hostName;
    // Follows from the scheme when the URL names no port: 80 for http, 443 for https. A port of 0,
    // 65536 or "8x" makes the whole split fail.
    int port;
    // Path and query exactly as written, with "%2F" left encoded; "/" when the URL ends after the
    // host.
    const char* target;
};

class HttpUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(HttpUrlTest, Splits) {
    const UrlCase& c = GetParam();
    THttpUrl parts;
    ASSERT_EQ(splitHttpUrl(c.url, parts), c.ok);
    // Parts are compared only after a successful split, so the other fields of a failing row are
    // mere fillers.
    if (!c.ok)
        return;
    EXPECT_EQ(parts.tls, c.tls);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.hostName, c.hostName);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.target, c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, HttpUrlTest,
    ::testing::Values(
        UrlCase{"http://s3.amazonaws.com/", true, false, "s3.amazonaws.com", "s3.amazonaws.com", 80, "/"},
        UrlCase{"https://s3.amazonaws.com/b/o", true, true, "s3.amazonaws.com", "s3.amazonaws.com", 443, "/b/o"},
        UrlCase{"HTTPS://Host.Example/x", true, true, "Host.Example", "Host.Example", 443, "/x"},
        UrlCase{"http://example.com:8080/a%20b/c%2Fd?x=1", true, false, "example.com", "example.com", 8080,
                "/a%20b/c%2Fd?x=1"},
        UrlCase{"http://10.0.0.1/b", true, false, "10.0.0.1", "10.0.0.1", 80, "/b"},
        UrlCase{"https://10.0.0.1:9443/b", true, true, "10.0.0.1", "10.0.0.1", 9443, "/b"},
        UrlCase{"http://[::1]/b", true, false, "[::1]", "::1", 80, "/b"},
        UrlCase{"https://[fe80::1]:8443/b//c", true, true, "[fe80::1]", "fe80::1", 8443, "/b//c"},
        UrlCase{"http://host", true, false, "host", "host", 80, "/"},
        // The target is everything from the first "/" after "://", even a second "://".
        UrlCase{"http://host/a://b/c", true, false, "host", "host", 80, "/a://b/c"},
        UrlCase{"ftp://host/", false, false, "", "", 0, ""}, UrlCase{"host/path", false, false, "", "", 0, ""},
        UrlCase{"http:///path", false, false, "", "", 0, ""}, UrlCase{"http://host:0/", false, false, "", "", 0, ""},
        UrlCase{"http://host:65536/", false, false, "", "", 0, ""},
        UrlCase{"http://host:8x/", false, false, "", "", 0, ""}, UrlCase{"http://[::1/", false, false, "", "", 0, ""},
        UrlCase{"http://[::1]x/", false, false, "", "", 0, ""}));

struct HostLineCase {
    const char* url;
    const char* hostLine;
};

class HostLineTest : public ::testing::TestWithParam<HostLineCase> {};

// The port shows whenever it is not 80, so the https default shows ":443".
TEST_P(HostLineTest, PortRules) {
    THttpUrl parts;
    ASSERT_TRUE(splitHttpUrl(GetParam().url, parts));
    THttpRequestHead head;
    head.verb = "GET";
    const std::string text = buildRequestHead(head, parts);
    // The request line is fixed, so a URL added to the table must have "/" as its target.
    EXPECT_EQ(text, std::string("GET / HTTP/1.0\r\n") + GetParam().hostLine +
                        "\r\nUser-Agent: Mozilla/4.0 (compatible; Synapse)\r\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostLineTest,
                         ::testing::Values(HostLineCase{"http://s3.amazonaws.com/", "Host: s3.amazonaws.com"},
                                           HostLineCase{"http://s3.amazonaws.com:80/", "Host: s3.amazonaws.com"},
                                           HostLineCase{"https://s3.amazonaws.com/", "Host: s3.amazonaws.com:443"},
                                           HostLineCase{"https://h:80/", "Host: h"},
                                           HostLineCase{"http://h:443/", "Host: h:443"},
                                           HostLineCase{"http://127.0.0.1:9000/", "Host: 127.0.0.1:9000"},
                                           HostLineCase{"http://[::1]/", "Host: [::1]"},
                                           HostLineCase{"https://[::1]/", "Host: [::1]:443"},
                                           HostLineCase{"http://[2001:db8::5]:8080/", "Host: [2001:db8::5]:8080"}));

} // namespace
