/*
 * Checks which endpoint strings are accepted and how a refused one reaches the user. A table
 * drives endpointProblem on its own, where an empty result means accepted. The tests after it go
 * through TS3Storage and expect the same wording inside the second error line, with the endpoint
 * quoted in front of it.
 */
#include "storage/Endpoint.h"
#include "storage/Stream.h"
#include "storage/uS3Storage.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The title becomes part of the test's name, so it must be unique and consist of letters, digits
// and underscores.
struct EndpointCase {
    const char* title;
    std::string endpoint;
    std::string problem; // empty: accepted
};

const EndpointCase kEndpoints[] = {
    {"host", "s3.amazonaws.com", ""},
    {"host_and_port", "minio.example.net:9000", ""},
    {"ipv4_and_port", "127.0.0.1:9000", ""},
    {"ipv6", "[::1]", ""},
    {"ipv6_and_port", "[::1]:9000", ""},
    {"port_too_large", "host:99999", "the port must be a number from 1 to 65535"},
    {"port_zero", "host:0", "the port must be a number from 1 to 65535"},
    {"port_not_a_number", "host:9k", "the port must be a number from 1 to 65535"},
    {"port_missing", "host:", "the port after \":\" is missing"},
    {"host_missing", ":80", "the host before \":\" is missing"},
    {"scheme", "http://host:9000", "it must not name a scheme; \"Use SSL\" chooses http or https"},
    {"trailing_slash", "host:9000/", "it must be a host with an optional port, without \"/\""},
    {"path", "host:9000/prefix", "it must be a host with an optional port, without \"/\""},
    {"fragment", "host#x", "it must be a host with an optional port, without \"#\""},
    {"user", "key@host", "it must be a host with an optional port, without \"@\""},
    {"nul", std::string("host\0evil", 9), "it contains a blank or a control character"},
    {"blank", "my host", "it contains a blank or a control character"},
    {"bare_ipv6", "::1:9000", "an IPv6 address must be written in brackets, as [address]:port"},
    {"unclosed_bracket", "[::1:9000", "the \"]\" that ends the IPv6 address is missing"},
    {"not_ipv6_in_brackets", "[host]:9000", "\"host\" is not an IPv6 address"},
    {"junk_after_bracket", "[::1]9000", "only \":\" and a port may follow the IPv6 address"},
    {"odd_host_byte", "ho%st", "the host name contains \"%\""},
    {"empty", "", "it is empty"},
};

class EndpointTable : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointTable, AcceptsHostAndPortOnly) {
    EXPECT_EQ(endpointProblem(GetParam().endpoint), GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(Values, EndpointTable, ::testing::ValuesIn(kEndpoints),
                         [](const ::testing::TestParamInfo<EndpointCase>& param) {
                             return std::string(param.param.title);
                         });

// However the endpoint is broken, every operation fails before a connection is
// made, and says which value was at fault.
TEST(EndpointCheck, ABadEndpointSendsNothingAndNamesTheValue) {
    // A live server behind the bad endpoint: a request that slipped through would be accepted and
    // counted.
    const auto server = ScriptedServer::fixedResponse("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    const std::string endpoint = "127.0.0.1:" + std::to_string(server->port()) + "/prefix";
    TS3Storage storage("key", "secret", endpoint);
    TMemoryStream stream;
    // A braced list is evaluated from left to right, so the error lines read below are those of
    // DeleteObject.
    const bool results[] = {storage.ListBuckets(stream), storage.CreateBucket("b"), storage.GetObject("b", "o", stream),
                            storage.PutObject("b", "o", stream, true), storage.DeleteObject("b", "o")};
    for (const bool result : results)
        EXPECT_FALSE(result);
    // Exactly two lines after five failures: each operation starts its error lines afresh.
    EXPECT_EQ(
        storage.ErrorLines(),
        (TStringList{"Http Result: ", "Request not sent: the endpoint \"" + endpoint +
                                          "\" is not valid: it must be a host with an optional port, without \"/\""}));
    EXPECT_EQ(server->acceptedCount(), 0u);
}

TEST(EndpointCheck, ControlBytesAreShownEscaped) {
    // The length 6 keeps the NUL and the line feed in the string.
    TS3Storage storage("key", "secret", std::string("host\0\n", 6));
    TMemoryStream stream;
    EXPECT_FALSE(storage.ListBuckets(stream));
    ASSERT_EQ(storage.ErrorLines().size(), 2u);
    // Each control byte appears as \x and two upper-case hex digits, so the message stays on one
    // line and nothing after the NUL is lost.
    EXPECT_EQ(
        storage.ErrorLines()[1],
        "Request not sent: the endpoint \"host\\x00\\x0A\" is not valid: it contains a blank or a control character");
}

} // namespace
