// The hash that runs beside a transfer: the same digest as hashing in place,
// whatever pieces the bytes come in, with the hashing thread kept busy.
#include "storage/BackgroundHash.h"
#include "storage/Hash.h"
#include "storage/SigningV4.h"

#include <gtest/gtest.h>

#include <cstdint>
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

} // namespace
