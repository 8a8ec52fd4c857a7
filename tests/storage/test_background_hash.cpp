// The hash that runs beside a transfer: the same digest as hashing in place,
// whatever pieces the bytes come in, with the hashing thread kept busy.
#include "storage/BackgroundHash.h"
#include "storage/Hash.h"
#include "storage/SigningV4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    return bytes;
}

constexpr std::size_t Block = TBackgroundHash::BlockSize;
constexpr std::size_t Ring = TBackgroundHash::BlockSize * TBackgroundHash::Blocks;

struct FeedCase {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> pieces; // repeated until the bytes run out
};

const FeedCase feedCases[] = {
    {"Nothing", 0, {1}},
    {"OneByte", 1, {1}},
    {"ExactlyOneBlock", Block, {Block}},
    {"OneBlockAndAByte", Block + 1, {Block + 1}},
    // More than the blocks hold, so adding has to wait for the thread to hand blocks back.
    {"ThreeRingsInOnePiece", 3 * Ring + 5, {3 * Ring + 5}},
    {"ThreeRingsInOddPieces", 3 * Ring + 5, {1, 16383, 65536, Block - 1, 7, 2 * Block + 3}},
};

class BackgroundHashThread : public ::testing::TestWithParam<FeedCase> {};

TEST_P(BackgroundHashThread, GivesTheDigestOfTheBytesWhateverTheirPieces) {
    const FeedCase& c = GetParam();
    const std::string bytes = patterned(c.size);
    for (const THashAlgorithm algorithm : {THashAlgorithm::Md5, THashAlgorithm::Sha256}) {
        TBackgroundHash hash(algorithm);
        std::size_t at = 0;
        for (std::size_t i = 0; at < bytes.size(); ++i) {
            const std::size_t piece = std::min(c.pieces[i % c.pieces.size()], bytes.size() - at);
            hash.addData(bytes.data() + at, piece);
            at += piece;
        }
        EXPECT_EQ(hash.result(), THash::hash(bytes, algorithm));
    }
}

INSTANTIATE_TEST_SUITE_P(Feeds, BackgroundHashThread, ::testing::ValuesIn(feedCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(BackgroundHashThreadReuse, EachResultStartsTheNextMessage) {
    const std::string first = patterned(Block + 10);
    const std::string second = "abc";
    TBackgroundHash hash(THashAlgorithm::Md5);
    hash.addData(first);
    EXPECT_EQ(hash.result(), THash::hash(first, THashAlgorithm::Md5));
    hash.addData(second);
    EXPECT_EQ(lowerHex(hash.result()), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hash.result(), THash::hash({}, THashAlgorithm::Md5));
}

TEST(BackgroundHashThreadReuse, GoesAwayWithBytesStillWaiting) {
    // A download that fails mid-way drops its hash with blocks still queued: the
    // thread stops without a digest, and the next hash is not disturbed by it.
    const std::string bytes = patterned(Ring + Block / 2);
    for (int round = 0; round < 20; ++round) {
        TBackgroundHash hash(THashAlgorithm::Md5);
        hash.addData(bytes);
        if (round % 4 == 3) {
            EXPECT_EQ(hash.result(), THash::hash(bytes, THashAlgorithm::Md5)) << round;
        }
    }
}

// As in test_hash.cpp: the default library context asked for "fips=yes" with no
// FIPS provider loaded refuses every digest, as a FIPS system refuses MD5.
class RefusedDigests {
public:
    RefusedDigests() { EXPECT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1); }
    ~RefusedDigests() { EVP_set_default_properties(nullptr, ""); }
    RefusedDigests(const RefusedDigests&) = delete;
    RefusedDigests& operator=(const RefusedDigests&) = delete;
};

std::string failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "nothing thrown";
}

struct RefusedFeedCase {
    THashAlgorithm algorithm;
    std::size_t piece;
    std::string text;
};

const RefusedFeedCase refusedFeedCases[] = {
    {THashAlgorithm::Md5, Ring + 1,
     "MD5 is not available from OpenSSL on this system (FIPS mode?): the transfer cannot be checked"},
    {THashAlgorithm::Md5, 65536,
     "MD5 is not available from OpenSSL on this system (FIPS mode?): the transfer cannot be checked"},
    {THashAlgorithm::Sha256, Block - 1,
     "SHA256 is not available from OpenSSL on this system: the transfer cannot be checked"},
};

// The thread meets the refusal, not the caller: it has to reach the caller as an
// exception of the transfer rather than end the program.
TEST(BackgroundHashThreadRefused, AddDataThrowsOnceTheBlocksAreUsedUp) {
    const std::string bytes = patterned(Ring + 1);
    RefusedDigests refused;
    for (const RefusedFeedCase& c : refusedFeedCases) {
        TBackgroundHash hash(c.algorithm);
        // More than the blocks hold: at the latest, the block after them has to
        // come back from the thread that failed, and that is when adding gives up.
        std::size_t at = 0;
        const std::string failure = failureOf([&] {
            while (at < bytes.size()) {
                const std::size_t piece = std::min(c.piece, bytes.size() - at);
                hash.addData(bytes.data() + at, piece);
                at += piece;
            }
        });
        EXPECT_EQ(failure, c.text) << c.piece;
        // Once failed, always failed: no digest of part of the bytes comes later.
        EXPECT_EQ(failureOf([&] { hash.result(); }), c.text) << c.piece;
        EXPECT_EQ(failureOf([&] { hash.addData(bytes); }), c.text) << c.piece;
        EXPECT_EQ(failureOf([&] { hash.result(); }), c.text) << c.piece;
    }
}

TEST(BackgroundHashThreadRefused, ThrowsForAFewBytesOrNone) {
    RefusedDigests refused;
    for (const std::string& bytes : {std::string(), std::string("abc")}) {
        TBackgroundHash hash(THashAlgorithm::Md5);
        // Adding a block throws once the thread has met the refusal, which it
        // may already have; nothing at all is added without a block, so with no
        // bytes it is the result that has to throw.
        EXPECT_EQ(failureOf([&] {
                      hash.addData(bytes);
                      hash.result();
                  }),
                  "MD5 is not available from OpenSSL on this system (FIPS mode?): the transfer cannot be checked")
            << bytes;
    }
}

} // namespace
