#include "storage/Stream.h"
#include "storage/uS3Storage.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;

// Answers at once but trickles the body, one byte at a time with a pause between:
// every single read is quick, the whole answer slow.
std::unique_ptr<ScriptedServer> tricklingServer(std::size_t bodyBytes) {
    return std::make_unique<ScriptedServer>([bodyBytes](ScriptedServer::Connection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n\r\n");
        connection.sendInPieces(std::string(bodyBytes, 'x'), 1, 40ms);
        connection.close();
    });
}

// The window waits for these commands: a server that trickles can hold them no
// longer than their deadline, whatever each read's time-out allows.
TEST(RequestDeadline, ATricklingAnswerEndsTheCommandAtItsDeadline) {
    auto server = tricklingServer(1000);
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    storage.SetReceiveTimeout(10000);
    storage.SetRequestDeadline(400);
    TMemoryStream listing;
    EXPECT_FALSE(storage.ListBuckets(listing));
    ASSERT_EQ(storage.ErrorLines().size(), 2u) << storage.ErrorText();
    EXPECT_EQ(storage.ErrorLines()[0], "Http Result: OK");
    EXPECT_EQ(storage.ErrorLines()[1].rfind("Response body incomplete: received ", 0), 0u) << storage.ErrorText();
    EXPECT_TRUE(listing.Bytes().empty());
}

TEST(RequestDeadline, ASilentServerIsNamedWithTheDeadline) {
    ScriptedServer server([](ScriptedServer::Connection& connection) { connection.holdUntilClientGone(); });
    const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
    TS3Storage storage("key", "secret", endpoint);
    storage.SetReceiveTimeout(10000);
    storage.SetRequestDeadline(300);
    EXPECT_FALSE(storage.CreateBucket("b"));
    EXPECT_EQ(storage.ErrorLines(),
              (TStringList{"Http Result: ", "No complete answer from " + endpoint + " within 0.3 s", ""}));
}

// A transfer can be cancelled, so a slow one is left to finish.
TEST(RequestDeadline, TransfersHaveNone) {
    auto server = tricklingServer(25);
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    storage.SetReceiveTimeout(10000);
    storage.SetRequestDeadline(300);
    TMemoryStream document;
    EXPECT_TRUE(storage.GetObject("b", "o", document)) << storage.ErrorText();
    EXPECT_EQ(document.Bytes(), std::string(25, 'x'));
}

} // namespace
