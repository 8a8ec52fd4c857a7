#include "storage/uS3Storage.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(StorageSettings, ANewClientHasTheDefaults) {
    const TS3Storage storage("key", "secret", "127.0.0.1:1");
    EXPECT_EQ(storage.MultipartThreshold(), std::int64_t{64} << 20);
    EXPECT_EQ(storage.PartSize(), std::int64_t{16} << 20);
    EXPECT_EQ(storage.Connections(), 8);
}

struct ConnectionsCase {
    int given;
    int kept;
};

// A value no transfer can use goes to the nearest one it can.
TEST(StorageSettings, ConnectionsAreKeptFromOneToThirtyTwo) {
    const ConnectionsCase cases[] = {{1, 1}, {5, 5}, {32, 32}, {0, 1}, {-4, 1}, {33, 32}, {1 << 30, 32}};
    for (const ConnectionsCase& c : cases) {
        TS3Storage storage("key", "secret", "127.0.0.1:1");
        storage.SetConnections(c.given);
        EXPECT_EQ(storage.Connections(), c.kept) << c.given;
    }
}

} // namespace
