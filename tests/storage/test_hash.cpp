#include "storage/Hash.h"
#include "storage/SigningV4.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

namespace {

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
        for (const char byte : c.message)
            pieces.addData(&byte, 1);
        pieces.addData(std::string_view());
        EXPECT_EQ(lowerHex(pieces.result()), c.hex) << c.message;
    }
}

TEST(Hash, StartsOverAfterEachResult) {
    THash hash(THashAlgorithm::Md5);
    hash.addData("abc");
    EXPECT_EQ(lowerHex(hash.result()), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(lowerHex(hash.result()), "d41d8cd98f00b204e9800998ecf8427e");
    hash.addData("abc");
    THash moved = std::move(hash);
    EXPECT_EQ(lowerHex(moved.result()), "900150983cd24fb0d6963f7d28e17f72");
}

// A FIPS system in miniature: OpenSSL's default library context is asked for
// "fips=yes", as a FIPS configuration asks it, with no FIPS provider loaded, so
// the fetch that refuses MD5 there refuses every digest here.
class RefusedDigests {
public:
    RefusedDigests() { EXPECT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1); }
    ~RefusedDigests() { EVP_set_default_properties(nullptr, ""); }
    RefusedDigests(const RefusedDigests&) = delete;
    RefusedDigests& operator=(const RefusedDigests&) = delete;
};

struct RefusalCase {
    THashAlgorithm algorithm;
    std::string text;
};

const RefusalCase RefusalCases[] = {
    {THashAlgorithm::Md5, "MD5 is not available from OpenSSL on this system (FIPS mode?)"},
    {THashAlgorithm::Sha1, "SHA1 is not available from OpenSSL on this system"},
    {THashAlgorithm::Sha256, "SHA256 is not available from OpenSSL on this system"},
};

std::string failureOfConstruction(THashAlgorithm algorithm) {
    try {
        THash hash(algorithm);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "nothing thrown";
}

TEST(Hash, SaysWhenOpenSslRefusesTheDigest) {
    for (const RefusalCase& c : RefusalCases)
        EXPECT_TRUE(THash::available(c.algorithm)) << c.text;
    {
        RefusedDigests refused;
        for (const RefusalCase& c : RefusalCases) {
            EXPECT_FALSE(THash::available(c.algorithm)) << c.text;
            EXPECT_EQ(failureOfConstruction(c.algorithm), c.text);
            EXPECT_THROW(THash::hash("abc", c.algorithm), std::runtime_error) << c.text;
            // The size is known without the digest: callers size buffers by it.
            EXPECT_GT(THash::digestSize(c.algorithm), 0u) << c.text;
            // Left behind, OpenSSL's errors would be read as the next TLS call's.
            EXPECT_EQ(ERR_peek_error(), 0u) << c.text;
        }
    }
    for (const RefusalCase& c : RefusalCases)
        EXPECT_TRUE(THash::available(c.algorithm)) << c.text;
    EXPECT_EQ(lowerHex(THash::hash("abc", THashAlgorithm::Md5)), "900150983cd24fb0d6963f7d28e17f72");
}

} // namespace
