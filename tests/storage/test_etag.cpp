/*
 * Checks the helpers that decide whether an ETag can be compared with an MD5 and what a multipart
 * object's ETag must be. Each gets literal header lines or digests, so no server is involved.
 */
#include "storage/ETag.h"
#include "storage/Hash.h"

#include <gtest/gtest.h>

namespace {

// An empty result means that the ETag says nothing about the MD5. Accepted digits come back
// without quotes and in lower case, ready for a plain string comparison.
TEST(ETag, Md5OnlyFromThirtyTwoHexDigits) {
    const struct {
        const char* etag;
        const char* md5;
    } cases[] = {
        {"\"900150983cd24fb0d6963f7d28e17f72\"", "900150983cd24fb0d6963f7d28e17f72"},
        {"900150983CD24FB0D6963F7D28E17F72", "900150983cd24fb0d6963f7d28e17f72"},
        {"\"d41d8cd98f00b204e9800998ecf8427e-2\"", ""}, // multipart
        {"W/\"900150983cd24fb0d6963f7d28e17f72\"", ""}, // weak
        {"\"900150983cd24fb0d6963f7d28e17f7\"", ""},    // 31 digits
        {"\"900150983cd24fb0d6963f7d28e17f7g\"", ""},
        {"\"", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(md5OfETag(c.etag), c.md5) << c.etag;
}

// AES256 keeps the MD5 as ETag, KMS and customer keys do not. Header names match in any case, and
// blanks around the value are ignored.
TEST(ETag, EncryptionThatHidesTheMd5) {
    EXPECT_FALSE(etagHidesMd5({"ETag: \"x\"", "x-amz-server-side-encryption: AES256"}));
    EXPECT_FALSE(etagHidesMd5({}));
    EXPECT_TRUE(etagHidesMd5({"X-Amz-Server-Side-Encryption:  aws:kms "}));
    EXPECT_TRUE(etagHidesMd5({"x-amz-server-side-encryption: aws:kms:dsse"}));
    EXPECT_TRUE(etagHidesMd5({"x-amz-server-side-encryption-customer-algorithm: AES256"}));
}

// The digests are joined as raw bytes, and the number of parts follows the dash; a single part
// still gets "-1".
TEST(ETag, MultipartIsTheMd5OfThePartsMd5s) {
    // Parts "abc" and "def": md5(md5("abc") || md5("def")), computed apart from this code.
    EXPECT_EQ(multipartETag({THash::hash("abc", THashAlgorithm::Md5), THash::hash("def", THashAlgorithm::Md5)}),
              "4c8e93283780e078db9e0c6b9b3f8043-2");
    EXPECT_EQ(multipartETag({THash::hash("abc", THashAlgorithm::Md5)}), "af5da9f45af7a300e3aded972f8ff687-1");
}

TEST(ETag, HeaderValueIgnoresCaseAndBlanks) {
    EXPECT_EQ(headerValue({"Content-Type: x", "etag:  \"abc\"  "}, "ETag"), "\"abc\"");
    EXPECT_EQ(headerValue({"Content-Type: x"}, "ETag"), "");
}

} // namespace
