/*
 * Compares THash with known digests, fed at once and in pieces, and checks that one object can be
 * used for several messages. Results are raw bytes, so lowerHex turns them into text before they
 * are compared with the vectors.
 */
#include "storage/Hash.h"
#include "storage/SigningV4.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The expected digest is in lower-case hex, the form lowerHex gives.
struct DigestCase {
    THashAlgorithm algorithm;
    std::string message;
    std::string hex;
};

// Published test vectors: RFC 1321 for MD5, FIPS 180 for SHA-1 and SHA-256.
const DigestCase DigestCases[] = {
    {THashAlgorithm::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {THashAlgorithm::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {THashAlgorithm::Md5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {THashAlgorithm::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {THashAlgorithm::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {THashAlgorithm::Sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(Hash, MatchesPublishedVectorsWholeAndInPieces) {
    for (const DigestCase& c : DigestCases) {
        EXPECT_EQ(lowerHex(THash::hash(c.message, c.algorithm)), c.hex) << c.message;
        EXPECT_EQ(THash::hash(c.message, c.algorithm).size(), THash::digestSize(c.algorithm));
        // Fed a byte at a time, then the empty piece a reader's end may hand over.
        THash pieces(c.algorithm);
        // Single bytes force the hash to collect its input across calls; the 80-byte message also
        // crosses the 64-byte block that MD5 works on.
        for (const char byte : c.message)
            pieces.addData(&byte, 1);
        pieces.addData(std::string_view());
        EXPECT_EQ(lowerHex(pieces.result()), c.hex) << c.message;
    }
}

// Taking a result also resets the object.
TEST(Hash, StartsOverAfterEachResult) {
    THash hash(THashAlgorithm::Md5);
    hash.addData("abc");
    EXPECT_EQ(lowerHex(hash.result()), "900150983cd24fb0d6963f7d28e17f72");
    // The MD5 of no bytes at all: nothing of "abc" is left after the first result.
    EXPECT_EQ(lowerHex(hash.result()), "d41d8cd98f00b204e9800998ecf8427e");
    hash.addData("abc");
    // Moved with "abc" already added, so the unfinished state has to travel with the object.
    THash moved = std::move(hash);
    EXPECT_EQ(lowerHex(moved.result()), "900150983cd24fb0d6963f7d28e17f72");
}

} // namespace
