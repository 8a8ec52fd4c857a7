/*
 * Checks the settings of a TS3Storage client and how a twin takes them over. The first two tests
 * call only setters and getters, so no server stands behind their address. The last one sends the
 * same delete from the original and then from its twin to a scripted server, and compares the
 * recorded requests.
 */
#include "storage/uS3Storage.h"

#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(StorageSettings, ANewClientHasTheDefaults) {
    const TS3Storage storage("key", "secret", "127.0.0.1:1");
    EXPECT_EQ(storage.MultipartThreshold(), std::int64_t{64} << 20);
    EXPECT_EQ(storage.PartSize(), std::int64_t{16} << 20);
    EXPECT_EQ(storage.Connections(), 8);
}

// The number passed to SetConnections and what Connections() must then return, such as 33 and 32.
struct ConnectionsCase {
    int given;
    int kept;
};

// A value no transfer can use goes to the nearest one it can.
TEST(StorageSettings, ConnectionsAreKeptFromOneToThirtyTwo) {
    const ConnectionsCase cases[] = {{1, 1}, {5, 5}, {32, 32}, {0, 1}, {-4, 1}, {33, 32}, {1 << 30, 32}};
    for (const ConnectionsCase& c : cases) {
        // A fresh client starts at 8, which no case expects, so a call that was merely ignored
        // would fail.
        TS3Storage storage("key", "secret", "127.0.0.1:1");
        storage.SetConnections(c.given);
        EXPECT_EQ(storage.Connections(), c.kept) << c.given;
    }
}

} // namespace

namespace {

// A twin is the same client for every request it signs and sends, with nothing of the
// original's running state: no hook, no error lines.
TEST(StorageSettings, ATwinSendsTheOriginalsRequestsByteForByteAndKeepsNoneOfItsState) {
    ScriptedServer server([](ScriptedServer::Connection& connection) {
        connection.readRequest();
        // The refusal makes the delete fail, which gives the original error lines the twin must
        // not inherit.
        connection.send("HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        connection.close();
    });
    TS3Storage original("key", "secret", "127.0.0.1:" + std::to_string(server.port()));
    original.SetSignature(TSignatureVersion::V4, "eu-west-9");
    // A fixed time keeps the two signed requests comparable even when the clock ticks between
    // them.
    original.SetClock([] { return std::time_t{1767225600}; });
    // These values differ from the defaults, so a twin that had only the defaults would be
    // noticed.
    original.SetMultipart(std::int64_t{80} << 20, std::int64_t{24} << 20);
    original.SetConnections(3);
    original.SetReceiveTimeout(1234);
    int events = 0;
    original.SetOnStatus([&events](void*, THookSocketReason, const std::string&) { ++events; });
    EXPECT_FALSE(original.DeleteObject("bucket", "a%20key"));
    const int originalEvents = events;
    // Without this, an unchanged count after the twin's request would prove nothing.
    ASSERT_GT(originalEvents, 0);

    const std::unique_ptr<TS3Storage> twin = original.Twin();
    // Must come before the twin's own delete, which fails too and adds lines.
    EXPECT_TRUE(twin->ErrorLines().empty());
    EXPECT_EQ(twin->Signature(), TSignatureVersion::V4);
    EXPECT_EQ(twin->Region(), "eu-west-9");
    EXPECT_EQ(twin->MultipartThreshold(), std::int64_t{80} << 20);
    EXPECT_EQ(twin->PartSize(), std::int64_t{24} << 20);
    EXPECT_EQ(twin->Connections(), 3);
    EXPECT_FALSE(twin->DeleteObject("bucket", "a%20key"));
    EXPECT_EQ(events, originalEvents);
    EXPECT_EQ(twin->ErrorLines(), original.ErrorLines());
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1], requests[0]);
}

} // namespace
