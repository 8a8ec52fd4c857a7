#include "http/ReceiveAhead.h"
#include "support/Loopback.h"
#include "support/OneConnection.h"
#include "support/SocketSend.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Only a hang waits this long.
constexpr int HangGuardMs = 10000;

std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    return bytes;
}

bool readable(int fd, int timeoutMs = HangGuardMs) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, timeoutMs) == 1;
}

// Both ends of a connected stream; the first one nonblocking, as the client's socket is.
struct SocketPair {
    int near = -1;
    int far = -1;
    SocketPair() {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        near = ends[0];
        far = ends[1];
        EXPECT_EQ(::fcntl(near, F_SETFL, ::fcntl(near, F_GETFL) | O_NONBLOCK), 0);
    }
    ~SocketPair() {
        closeFar();
        ::close(near);
    }
    void closeFar() {
        if (far >= 0)
            ::close(far);
        far = -1;
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

// Takes everything until the end or an error, in pieces of changing size, waiting
// on the ready descriptor whenever nothing is there; error says how it ended.
std::string takeAll(TReceiveAhead& ahead, int& error) {
    std::string taken;
    char piece[7000];
    for (std::size_t round = 0;; ++round) {
        const std::size_t want = 1 + (round * 977) % sizeof piece;
        const ssize_t got = ahead.take(piece, want, error);
        if (got > 0) {
            EXPECT_LE(static_cast<std::size_t>(got), want);
            taken.append(piece, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0 || error != EAGAIN)
            return taken;
        if (!readable(ahead.readyFd())) {
            ADD_FAILURE() << "nothing became ready after " << taken.size() << " bytes";
            return taken;
        }
    }
}

// A ring of an odd size, far smaller than what comes through, wraps around
// thousands of times at changing places.
TEST(ReceiveAheadThread, BytesComeOutWholeAndInOrderThroughASmallRingThenTheEnd) {
    SocketPair pair;
    auto ahead = TReceiveAhead::start(pair.near, 4099, 1000);
    ASSERT_TRUE(ahead);
    const std::string data = patterned(3 << 20);
    std::thread peer([&] {
        for (std::size_t at = 0, round = 0; at < data.size(); ++round) {
            const std::size_t piece = std::min<std::size_t>(data.size() - at, 1 + (round * 7919) % 20000);
            ASSERT_TRUE(sendAll(pair.far, data.data() + at, piece));
            at += piece;
        }
        pair.closeFar();
    });
    int error = -1;
    const std::string taken = takeAll(*ahead, error);
    peer.join();
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(taken == data) << taken.size() << " of " << data.size() << " bytes, in order or not";
    // The end stays the end.
    char more[16];
    EXPECT_EQ(ahead->take(more, sizeof more, error), 0);
    EXPECT_TRUE(readable(ahead->readyFd(), 0));
}

// Loopback TCP, so that the peer can reset the connection.
TEST(ReceiveAheadThread, AResetComesAfterTheBytesThatArrivedBeforeIt) {
    OneConnection server;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(server.port());
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const int peer = server.accept();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK), 0);

    auto ahead = TReceiveAhead::start(client, 64 << 10, 1);
    ASSERT_TRUE(ahead);
    const std::string data = patterned(10000);
    ASSERT_TRUE(sendAll(peer, data.data(), data.size()));
    ASSERT_TRUE(readable(ahead->readyFd()));
    server.reset();

    int error = 0;
    const std::string taken = takeAll(*ahead, error);
    EXPECT_EQ(error, ECONNRESET);
    EXPECT_TRUE(taken == data) << taken.size() << " bytes before the reset";
    ahead.reset();
    ::close(client);
}

// A reader that waits is woken for a good part of the ring at a time, but a
// stream that pauses (the last bytes of an answer on a connection kept open)
// must not keep its bytes from the reader.
TEST(ReceiveAheadThread, AFewBytesWakeAWaitingReaderOnceTheStreamPauses) {
    SocketPair pair;
    auto ahead = TReceiveAhead::start(pair.near, 1 << 20, 1 << 20);
    ASSERT_TRUE(ahead);
    ASSERT_TRUE(sendAll(pair.far, "tail", 4));
    ASSERT_TRUE(readable(ahead->readyFd()));
    char taken[16];
    int error = 0;
    ASSERT_EQ(ahead->take(taken, sizeof taken, error), 4);
    EXPECT_EQ(std::string(taken, 4), "tail");
    // Drained and open: nothing to wait for until more comes.
    EXPECT_EQ(ahead->take(taken, sizeof taken, error), -1);
    EXPECT_EQ(error, EAGAIN);
    EXPECT_FALSE(readable(ahead->readyFd(), 0));
}

// Bytes taken before their hold ran out leave nothing to be woken for: a ready
// descriptor with nothing behind it would have the reader wake, find nothing
// and wait again, for as long as the stream stays quiet.
TEST(ReceiveAheadThread, BytesTakenDuringTheirHoldLeaveNothingToWakeFor) {
    SocketPair pair;
    auto ahead = TReceiveAhead::start(pair.near, 1 << 20, 1 << 20);
    ASSERT_TRUE(ahead);
    ASSERT_TRUE(sendAll(pair.far, "soon", 4));
    char taken[16];
    int error = 0;
    ssize_t got = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HangGuardMs);
    while ((got = ahead->take(taken, sizeof taken, error)) < 0 && error == EAGAIN &&
           std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_EQ(got, 4);
    // Well past the hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(readable(ahead->readyFd(), 0));
    EXPECT_EQ(ahead->take(taken, sizeof taken, error), -1);
    EXPECT_EQ(error, EAGAIN);
}

// The ring is bounded: a peer with more to send than it holds leaves the thread
// waiting for room, and nobody taking it must not keep the owner from stopping
// it; the same goes for a thread that waits for bytes that never come.
TEST(ReceiveAheadThread, HoldsNoMoreThanItsRingAndStopsWhileItWaits) {
    SocketPair pair;
    constexpr std::size_t Ring = 64 << 10;
    const std::string data = patterned(4 * Ring);
    std::thread peer([&] { sendAll(pair.far, data.data(), data.size()); });
    {
        auto ahead = TReceiveAhead::start(pair.near, Ring, Ring);
        ASSERT_TRUE(ahead);
        ASSERT_TRUE(readable(ahead->readyFd()));
        std::string taken(2 * Ring, '\0');
        int error = 0;
        const ssize_t got = ahead->take(taken.data(), taken.size(), error);
        ASSERT_GT(got, 0);
        EXPECT_LE(static_cast<std::size_t>(got), Ring);
        EXPECT_EQ(taken.substr(0, static_cast<std::size_t>(got)), data.substr(0, static_cast<std::size_t>(got)));
        // Fills up again behind the take, then has to stop with the peer still sending.
        ASSERT_TRUE(readable(ahead->readyFd()));
    }
    // Lets the peer's send end, which a close from here would not.
    ::shutdown(pair.near, SHUT_RDWR);
    peer.join();

    SocketPair idle;
    auto waiting = TReceiveAhead::start(idle.near, Ring, Ring);
    ASSERT_TRUE(waiting);
    int error = 0;
    char none[1];
    EXPECT_EQ(waiting->take(none, sizeof none, error), -1);
    EXPECT_EQ(error, EAGAIN);
    waiting.reset();
}

} // namespace
