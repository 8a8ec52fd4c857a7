/*
 * Checks digests and HMACs against published vectors, then what happens when OpenSSL refuses to
 * supply a digest. The vector tests walk tables of cases and turn the raw result into lower-case
 * hex before comparing; plain digests are computed both in one call and piece by piece. The
 * refusal test switches the default library context for the whole process through a scope guard,
 * so it first shows that the digests are there, then that they are refused, and finally that they
 * are back. Tests that run later in the same process depend on that guard having been undone.
 */
#include "storage/Hash.h"
#include "storage/SigningV4.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <ostream>
#include <stdexcept>
#include <string>

namespace {

struct DigestCase {
    THashAlgorithm algorithm;
    std::string message;
    // In lower case, since it is compared as text with what lowerHex returns.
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
        // Both sizes are in raw bytes, half the number of hex digits: 16 for an MD5 that is
        // written with 32.
        EXPECT_EQ(THash::hash(c.message, c.algorithm).size(), THash::digestSize(c.algorithm));
        // Fed a byte at a time, then the empty piece a reader's end may hand over.
        THash pieces(c.algorithm);
        // For the empty message this loop does not run, so the empty piece below is all that the
        // object is given.
        for (const char byte : c.message)
            pieces.addData(&byte, 1);
        pieces.addData(std::string_view());
        EXPECT_EQ(lowerHex(pieces.result()), c.hex) << c.message;
    }
}

// result() both delivers the digest and clears the state, so one object can serve message after
// message.
TEST(Hash, StartsOverAfterEachResult) {
    THash hash(THashAlgorithm::Md5);
    hash.addData("abc");
    EXPECT_EQ(lowerHex(hash.result()), "900150983cd24fb0d6963f7d28e17f72");
    // Nothing was added since the last result, so this is the MD5 of the empty message, the first
    // entry of DigestCases. A digest of "abc" here would mean that the state had been kept.
    EXPECT_EQ(lowerHex(hash.result()), "d41d8cd98f00b204e9800998ecf8427e");
    hash.addData("abc");
    // Moved between addData and result: the bytes already added have to go along with the object.
    // The source is not used again.
    THash moved = std::move(hash);
    EXPECT_EQ(lowerHex(moved.result()), "900150983cd24fb0d6963f7d28e17f72");
}

struct HmacCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores and wants each name once.
    const char* name;
    THashAlgorithm algorithm;
    std::string key;
    std::string message;
    const char* digestHex;
};

// Test names in listings instead of a byte dump.
void PrintTo(const HmacCase& c, std::ostream* os) {
    *os << c.name;
}

// Both ends are included: 0x01 to 0x19 gives 25 bytes. The counter is wider than a byte, because
// an unsigned char could never exceed a last of 0xff and the loop would not end.
std::string bytesFrom(unsigned char first, unsigned char last) {
    std::string bytes;
    for (unsigned int byte = first; byte <= last; ++byte)
        bytes.push_back(static_cast<char>(byte));
    return bytes;
}

// RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-256): short keys, binary keys and
// messages, keys longer than the hash's block (hashed first), a message longer
// than a block; and the empty key over the empty message for each hash.
const HmacCase HmacCases[] = {
    {"Md5Rfc2202Case1", THashAlgorithm::Md5, std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
    {"Md5Rfc2202Case2", THashAlgorithm::Md5, "Jefe", "what do ya want for nothing?",
     "750c783e6ab0b503eaa86e310a5db738"},
    {"Md5Rfc2202Case6", THashAlgorithm::Md5, std::string(80, '\xaa'),
     "Test Using Larger Than Block-Size Key - Hash Key First", "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {"Md5EmptyKeyAndMessage", THashAlgorithm::Md5, "", "", "74e6f7298a9c2d168935f58c001bad88"},
    {"Sha1Rfc2202Case1", THashAlgorithm::Sha1, std::string(20, '\x0b'), "Hi There",
     "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"Sha1Rfc2202Case2", THashAlgorithm::Sha1, "Jefe", "what do ya want for nothing?",
     "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {"Sha1Rfc2202Case6", THashAlgorithm::Sha1, std::string(80, '\xaa'),
     "Test Using Larger Than Block-Size Key - Hash Key First", "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {"Sha1Rfc2202Case7", THashAlgorithm::Sha1, std::string(80, '\xaa'),
     "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    {"Sha1EmptyKeyAndMessage", THashAlgorithm::Sha1, "", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
    {"Sha256Rfc4231Case1", THashAlgorithm::Sha256, std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"Sha256Rfc4231Case2", THashAlgorithm::Sha256, "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"Sha256Rfc4231Case3", THashAlgorithm::Sha256, std::string(20, '\xaa'), std::string(50, '\xdd'),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"Sha256Rfc4231Case4", THashAlgorithm::Sha256, bytesFrom(0x01, 0x19), std::string(50, '\xcd'),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"Sha256Rfc4231Case6", THashAlgorithm::Sha256, std::string(131, '\xaa'),
     "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"Sha256Rfc4231Case7", THashAlgorithm::Sha256, std::string(131, '\xaa'),
     "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
     "hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    {"Sha256EmptyKeyAndMessage", THashAlgorithm::Sha256, "", "",
     "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
};

class HmacVectors : public ::testing::TestWithParam<HmacCase> {};

TEST_P(HmacVectors, MatchesPublishedDigest) {
    const HmacCase& c = GetParam();
    // hmac takes the key before the message; both are strings of bytes, so swapping them would
    // compile and give another digest.
    const std::string digest = hmac(c.algorithm, c.key, c.message);
    EXPECT_EQ(lowerHex(digest), c.digestHex);
    EXPECT_EQ(digest.size(), THash::digestSize(c.algorithm));
}

// The generator names each test after its case, as in
// Published/HmacVectors.MatchesPublishedDigest/Sha1Rfc2202Case1.
INSTANTIATE_TEST_SUITE_P(Published, HmacVectors, ::testing::ValuesIn(HmacCases),
                         [](const auto& p) { return std::string(p.param.name); });
// A FIPS system in miniature: OpenSSL's default library context is asked for
// "fips=yes", as a FIPS configuration asks it, with no FIPS provider loaded, so
// the fetch that refuses MD5 there refuses every digest here.
class RefusedDigests {
public:
    // The call returns 1 on success. Were it to fail, the digests would stay available and the
    // checks under the guard would fail for a reason that this line names.
    RefusedDigests() { EXPECT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1); }
    // The setting belongs to the process and not to this object, so it has to be undone on every
    // way out of the scope.
    ~RefusedDigests() { EVP_set_default_properties(nullptr, ""); }
    // Not copyable: the destructor of a copy would lift the refusal while the first guard is still
    // in scope.
    RefusedDigests(const RefusedDigests&) = delete;
    RefusedDigests& operator=(const RefusedDigests&) = delete;
};

struct RefusalCase {
    THashAlgorithm algorithm;
    // The whole text of the exception, compared for equality. The hint at FIPS mode is expected
    // for MD5 alone.
    std::string text;
};

const RefusalCase RefusalCases[] = {
    {THashAlgorithm::Md5, "MD5 is not available from OpenSSL on this system (FIPS mode?)"},
    {THashAlgorithm::Sha1, "SHA1 is not available from OpenSSL on this system"},
    {THashAlgorithm::Sha256, "SHA256 is not available from OpenSSL on this system"},
};

// Turns the outcome into text, so that a constructor that does not throw shows up as a readable
// difference. Exceptions of other types are not caught and fail the test by themselves.
std::string failureOfConstruction(THashAlgorithm algorithm) {
    try {
        THash hash(algorithm);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "nothing thrown";
}

// The checks before and after the guarded block matter as much as those inside: the first show
// that the refusal comes from the guard, the last that THash does not remember it once the digests
// can be had again.
TEST(Hash, SaysWhenOpenSslRefusesTheDigest) {
    for (const RefusalCase& c : RefusalCases)
        EXPECT_TRUE(THash::available(c.algorithm)) << c.text;
    {
        RefusedDigests refused;
        for (const RefusalCase& c : RefusalCases) {
            // available() has to answer with false rather than throw, while constructing a THash
            // and the one-call hash() both throw.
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
    // Goes beyond available(): a digest is really computed after the refusal, and it is the right
    // one.
    EXPECT_EQ(lowerHex(THash::hash("abc", THashAlgorithm::Md5)), "900150983cd24fb0d6963f7d28e17f72");
}

} // namespace
