#include "storage/uS3Storage.h"
#include "support/S3rver.h"
#include "support/TempDir.h"
#include "support/TestCa.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct StoredObject {
    std::string typed;    // as the user would type it
    std::string listedAs; // the key the service reports back
    std::string bytes;
    bool binary;
};

const std::vector<StoredObject> Objects = {
    {"my file (1).txt", "my file (1).txt", "hello\r\nworld\n", true},
    {"dir/sub_name~x.bin", "dir/sub_name~x.bin", std::string("\0\x01\x02\xFF\xFE binary", 12), true},
    {"  caf\xC3\xA9 & more.rtf ", "caf\xC3\xA9 &amp; more.rtf", "{\\rtf1\\ansi caf\\'e9}", false},
    {"empty upload.rtf", "empty upload.rtf", "", false},
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class RealPeer : public ::testing::Test {
protected:
    void runAllSevenOperations(S3rver& server, bool https) {
        TS3Storage storage(S3rver::DemoAccessKeyId, S3rver::DemoSecretKey, server.endpoint());
        storage.SetUseSSL(https);
        const std::string plainBucket = storage.AddKeyPrefix(storage.EncodeName(" roundtrip "));
        ASSERT_EQ(plainBucket, "demokey-roundtrip");

        ASSERT_TRUE(storage.CreateBucket(plainBucket)) << storage.ErrorText();

        TMemoryStream listing;
        ASSERT_TRUE(storage.ListBuckets(listing)) << storage.ErrorText();
        EXPECT_TRUE(contains(listing.Bytes(), "<Name>" + plainBucket + "</Name>")) << listing.Bytes();
        EXPECT_EQ(storage.RemoveKeyPrefix(plainBucket), "roundtrip");

        for (const StoredObject& object : Objects) {
            TMemoryStream source;
            source.Write(object.bytes);
            EXPECT_TRUE(storage.PutObject(plainBucket, storage.EncodeName(object.typed), source, object.binary))
                << object.typed << ": " << storage.ErrorText();
        }

        ASSERT_TRUE(storage.ListBucket(plainBucket, listing)) << storage.ErrorText();
        for (const StoredObject& object : Objects)
            EXPECT_TRUE(contains(listing.Bytes(), "<Key>" + object.listedAs + "</Key>")) << listing.Bytes();
        EXPECT_TRUE(contains(listing.Bytes(), "<Size>0</Size>")) << listing.Bytes();

        for (const StoredObject& object : Objects) {
            TMemoryStream target;
            target.Write(std::string("head:"));
            EXPECT_TRUE(storage.GetObject(plainBucket, storage.EncodeName(object.typed), target))
                << object.typed << ": " << storage.ErrorText();
            EXPECT_EQ(target.Bytes(), "head:" + object.bytes) << object.typed;
        }

        TMemoryStream missing;
        EXPECT_FALSE(storage.GetObject(plainBucket, "no-such-item", missing));
        ASSERT_FALSE(storage.ErrorLines().empty());
        EXPECT_EQ(storage.ErrorLines()[0], "Http Result: Not Found");
        EXPECT_TRUE(contains(storage.ErrorText(), "<Code>NoSuchKey</Code>")) << storage.ErrorText();
        EXPECT_TRUE(missing.Bytes().empty());

        // A bucket that still holds items cannot go.
        EXPECT_FALSE(storage.DeleteBucket(plainBucket));
        EXPECT_TRUE(contains(storage.ErrorText(), "BucketNotEmpty")) << storage.ErrorText();

        for (const StoredObject& object : Objects)
            EXPECT_TRUE(storage.DeleteObject(plainBucket, storage.EncodeName(object.typed)))
                << object.typed << ": " << storage.ErrorText();
        ASSERT_TRUE(storage.ListBucket(plainBucket, listing));
        EXPECT_FALSE(contains(listing.Bytes(), "<Key>")) << listing.Bytes();

        EXPECT_TRUE(storage.DeleteBucket(plainBucket)) << storage.ErrorText();
        ASSERT_TRUE(storage.ListBuckets(listing));
        EXPECT_FALSE(contains(listing.Bytes(), plainBucket)) << listing.Bytes();
        EXPECT_TRUE(storage.ErrorLines().empty());
    }
};

TEST_F(RealPeer, AllSevenOperationsOverHttp) {
    S3rver server;
    runAllSevenOperations(server, false);
}

TEST_F(RealPeer, AllSevenOperationsOverHttps) {
    const TempDir dir;
    const TestCa ca;
    ::setenv("SSL_CERT_FILE", ca.writeCaCert(dir.path()).c_str(), 1);
    const TestCa::ServerFiles files = ca.issueServerCert(dir.path(), {"localhost"}, {"127.0.0.1"});
    S3rver server({files.certFile, files.keyFile});
    runAllSevenOperations(server, true);
}

TEST_F(RealPeer, RefusalsComeBackAsErrorLines) {
    S3rver server;
    TS3Storage storage(S3rver::DemoAccessKeyId, S3rver::DemoSecretKey, server.endpoint());
    EXPECT_FALSE(storage.CreateBucket("Upper-Case"));
    EXPECT_EQ(storage.ErrorLines().at(0), "Http Result: Bad Request");
    EXPECT_TRUE(contains(storage.ErrorText(), "<Code>InvalidBucketName</Code>")) << storage.ErrorText();

    TS3Storage stranger("nobody", "nothing", server.endpoint());
    TMemoryStream listing;
    EXPECT_FALSE(stranger.ListBuckets(listing));
    EXPECT_EQ(stranger.ErrorLines().at(0), "Http Result: Forbidden");
    EXPECT_TRUE(contains(stranger.ErrorText(), "<Code>InvalidAccessKeyId</Code>")) << stranger.ErrorText();
    EXPECT_TRUE(listing.Bytes().empty());
}

} // namespace
