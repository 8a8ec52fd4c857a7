// How far a transfer has got, as a display reads it from another thread.
#include "storage/uS3Storage.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A stream that is no memory stream, so the storage client streams it as it does a
// file, and that notes the storage client's transfer state at every read and write.
class WatchedStream final : public TStream {
public:
    // The client is held by reference and must outlive the stream; the tests declare the storage
    // first, so the stream is destroyed before it.
    WatchedStream(const TS3Storage& storage, std::string bytes) : m_storage(storage), m_bytes(std::move(bytes)) {}
    std::int64_t Size() const override { return static_cast<std::int64_t>(m_bytes.size()); }
    std::int64_t Position() const override { return static_cast<std::int64_t>(m_position); }
    void Seek(std::int64_t position) override { m_position = static_cast<std::size_t>(position); }
    std::size_t Read(char* buffer, std::size_t count) override {
        // The state is noted before a byte is handed over, so an entry shows what earlier chunks
        // added, and the first read of a pass shows 0. The chunk of the very last read shows only
        // in TransferState() after the call.
        seen.push_back(m_storage.TransferState());
        // Near the end the count is cut to what is left; at the end n is 0 and the call still adds
        // an entry to seen.
        const std::size_t n = std::min(count, m_bytes.size() - m_position);
        std::copy_n(m_bytes.data() + m_position, n, buffer);
        m_position += n;
        return n;
    }
    void Write(const char* buffer, std::size_t count) override {
        seen.push_back(m_storage.TransferState());
        m_bytes.append(buffer, count);
    }
    const std::string& bytes() const { return m_bytes; }

    std::vector<TTransferState> seen;

private:
    const TS3Storage& m_storage;
    std::string m_bytes;
    std::size_t m_position = 0;
};

using TPhase = TTransferState::TPhase;

// Keeps the order of the calls, which the comparison of neighbouring entries in the hash pass
// relies on.
std::vector<TTransferState> inPhase(const std::vector<TTransferState>& states, TPhase phase) {
    std::vector<TTransferState> found;
    std::copy_if(states.begin(), states.end(), std::back_inserter(found),
                 [phase](const TTransferState& state) { return state.phase == phase; });
    return found;
}

// Version 4 puts the body's hash into a header, ahead of the body, so over plain HTTP the file is
// read twice: once to hash it, once to send it. The phase noted at each read tells the two passes
// apart.
TEST(TransferState, AVersionFourUploadOverHttpShowsItsHashPassThenItsBody) {
    auto server = ScriptedServer::fixedResponse("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    storage.SetSignature(TSignatureVersion::V4, "us-east-1");
    EXPECT_EQ(storage.TransferState().phase, TPhase::Idle);
    const std::int64_t size = 1 << 20;
    WatchedStream file(storage, std::string(static_cast<std::size_t>(size), 'h'));
    ASSERT_TRUE(storage.PutObject("b", "o", file, true)) << storage.ErrorText();

    const std::vector<TTransferState> hashing = inPhase(file.seen, TPhase::Preparing);
    ASSERT_GE(hashing.size(), 2u);
    for (std::size_t i = 0; i < hashing.size(); ++i) {
        EXPECT_EQ(hashing[i].total, size);
        if (i > 0) {
            EXPECT_GT(hashing[i].done, hashing[i - 1].done) << "the pass counts every chunk it read";
        }
    }
    EXPECT_EQ(hashing.front().done, 0);
    // The body goes out after the whole pass, counted from 0 again.
    const auto firstSend = std::find_if(file.seen.begin(), file.seen.end(),
                                        [](const TTransferState& state) { return state.phase == TPhase::Sending; });
    // Has to end the test on failure, because firstSend is dereferenced below.
    ASSERT_NE(firstSend, file.seen.end());
    EXPECT_TRUE(std::all_of(firstSend, file.seen.end(),
                            [](const TTransferState& state) { return state.phase == TPhase::Sending; }));
    EXPECT_EQ(firstSend->done, 0);
    EXPECT_EQ(firstSend->total, size);

    // A finished transfer keeps its phase and counts after the call, here 1048576 of 1048576
    // bytes.
    const TTransferState after = storage.TransferState();
    EXPECT_EQ(after.phase, TPhase::Sending);
    EXPECT_EQ(after.done, size);
    EXPECT_EQ(after.total, size);
}

// Without a SetSignature call the client signs with version 2, whose signature does not cover the
// body, so the only pass is the sending itself.
TEST(TransferState, AVersionTwoUploadHasNoHashPass) {
    auto server = ScriptedServer::fixedResponse("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    WatchedStream file(storage, std::string(100000, 'v'));
    ASSERT_TRUE(storage.PutObject("b", "o", file, true)) << storage.ErrorText();
    EXPECT_TRUE(inPhase(file.seen, TPhase::Preparing).empty());
    EXPECT_EQ(storage.TransferState().done, 100000);
}

TEST(TransferState, ADownloadCountsItsBodyAgainstItsContentLength) {
    const std::string body(300000, 'd');
    auto server = ScriptedServer::fixedResponse("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                                "\r\n\r\n" + body);
    TS3Storage storage("key", "secret", "127.0.0.1:" + std::to_string(server->port()));
    WatchedStream target(storage, {});
    ASSERT_TRUE(storage.GetObject("b", "o", target)) << storage.ErrorText();
    ASSERT_EQ(target.bytes(), body);
    ASSERT_FALSE(target.seen.empty());
    // The total is known from the first write on, because the Content-Length header arrives ahead
    // of the body.
    for (const TTransferState& state : target.seen) {
        EXPECT_EQ(state.phase, TPhase::Receiving);
        EXPECT_EQ(state.total, static_cast<std::int64_t>(body.size()));
    }
    EXPECT_EQ(target.seen.front().done, 0);
    const TTransferState after = storage.TransferState();
    EXPECT_EQ(after.done, static_cast<std::int64_t>(body.size()));

    // The next request starts from nothing.
    TMemoryStream listing;
    // The result is left unchecked, as only the reset matters: the 300000 bytes of the download
    // must be gone and the total back at -1.
    storage.ListBuckets(listing);
    EXPECT_EQ(storage.TransferState().phase, TPhase::Idle);
    EXPECT_EQ(storage.TransferState().total, -1);
}

} // namespace
