/*
 * Checks that resolveHost turns address literals and names into socket addresses with the port
 * filled in, and that a wake-up descriptor can end a name lookup. An eventfd with a count above
 * zero is readable, which serves as a wake-up given before the call even starts.
 */
#include "http/Resolver.h"
#include "http/UniqueFd.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

struct ResolveCase {
    const char* host;
    int family; // of the first address; AF_UNSPEC: any
};

class ResolverTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolverTest, ResolvesWithPort) {
    std::string error;
    // -1 passes no wake-up descriptor, so nothing can interrupt this lookup.
    const TAddrInfoPtr addresses = resolveHost(GetParam().host, 8123, -1, error);
    ASSERT_TRUE(addresses) << error;
    if (GetParam().family != AF_UNSPEC) {
        EXPECT_EQ(addresses->ai_family, GetParam().family);
    }
    EXPECT_EQ(addresses->ai_socktype, SOCK_STREAM);
    const sockaddr* address = addresses->ai_addr;
    // IPv4 and IPv6 keep the port in different structures, both in network byte order.
    const std::uint16_t port = address->sa_family == AF_INET
                                   ? ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    EXPECT_EQ(port, 8123);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ResolverTest,
                         ::testing::Values(ResolveCase{"127.0.0.1", AF_INET}, ResolveCase{"::1", AF_INET6},
                                           ResolveCase{"localhost", AF_UNSPEC}));

TEST(Resolver, WakeUpEndsANameLookup) {
    TUniqueFd wake(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(wake.valid());
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(wake.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    std::string error;
    // The name would normally resolve; it fails because the wake-up is already pending.
    EXPECT_FALSE(resolveHost("localhost", 80, wake.get(), error));
    EXPECT_EQ(error, "aborted");
}

TEST(Resolver, LiteralNeedsNoLookup) {
    // Starts at 1 and so is readable at once, yet a literal must still succeed.
    TUniqueFd wake(::eventfd(1, EFD_CLOEXEC));
    std::string error;
    EXPECT_TRUE(resolveHost("127.0.0.1", 80, wake.get(), error));
}

TEST(Resolver, IpLiterals) {
    EXPECT_TRUE(isIpLiteral("10.1.2.3"));
    EXPECT_TRUE(isIpLiteral("fe80::1"));
    EXPECT_FALSE(isIpLiteral("[::1]"));
    EXPECT_FALSE(isIpLiteral("localhost"));
    // Some parsers accept three parts as shorthand; here all four are required.
    EXPECT_FALSE(isIpLiteral("10.1.2"));
}

} // namespace
