// A bucket emptied through the window against Ceph's RADOS Gateway: every key
// under a prefix deleted as one set of Multi-Object Deletes, then the bucket.
#include "GatewayWindow.h"
#include "storage/uS3Storage.h"
#include "support/ResettingRelay.h"
#include "support/Rgw.h"
#include "ui/Dialogs.h"
#include "ui/ufrmMain.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// The window is opened in the test body and not in SetUp, because its endpoint is that of a relay
// the test makes first.
class RgwDeleteJourney : public GatewayWindowSuite<RgwDeleteJourney> {
protected:
    void SetUp() override { ASSERT_TRUE(gatewayStarted()); }
    bool idle() { return control<QPushButton>("btnDeleteBucketItem")->isEnabled(); }
};

TEST_P(RgwDeleteJourney, EveryKeyUnderAPrefixGoesInTwoRequestsAndTheBucketCanGo) {
    const bool v4 = GetParam() == Signature::V4;
    const Rgw::Account account = s_gateway->addAccount(std::string("sets-") + (v4 ? "v4" : "v2"));
    const std::string bucket = account.accessKeyId + "-set";

    // 1,500 keys, put there directly: the journey is about their deletion.
    TS3Storage seeder(account.accessKeyId, account.secretKey, s_gateway->endpoint());
    ASSERT_TRUE(seeder.CreateBucket(bucket)) << seeder.ErrorText();
    // The keys run from "set/k0000" to "set/k1499". S3 takes at most 1,000 keys in one
    // Multi-Object Delete, so 1,500 need two requests, of 1,000 and 500.
    for (int i = 0; i < 1500; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "set/k%04d", i);
        TMemoryStream bytes;
        bytes.Write(std::string(key));
        ASSERT_TRUE(seeder.PutObject(bucket, key, bytes, true)) << seeder.ErrorText();
    }

    // The relay counts the requests the window sends.
    ResettingRelay relay(s_gateway->port(), {});
    // The seeder keeps to the gateway's own endpoint, so its 1,500 uploads do not pass the relay.
    ASSERT_NO_FATAL_FAILURE(openWindow(account, relay.endpoint()));
    control<QCheckBox>("chkUsePrefix")->setChecked(false);
    control<QLineEdit>("EbBucketName")->setText(QString::fromStdString(bucket));
    control<QLineEdit>("ebObjectName")->setText(QStringLiteral("set/"));

    // The answer is set before the click, so that it is there when the question comes up.
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    QTest::mouseClick(control<QPushButton>("btnDeleteBucketItem"), Qt::LeftButton);
    // idle() looks at the button alone, so this wait relies on the click having disabled it before
    // it returns. Two minutes is only the upper bound.
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 120000));
    ASSERT_FALSE(TMessageBox::shown().empty());
    EXPECT_EQ(TMessageBox::shown().back().text, QStringLiteral("Delete 1,500 items from bucket?"));
    EXPECT_EQ(control<QLabel>("lbMessage")->text(), QStringLiteral("Deleted 1,500 items"))
        << control<QPlainTextEdit>("Memo1")->toPlainText().toStdString();
    // The text up to " HTTP" pins the whole request target, so a POST with any further query would
    // not count.
    EXPECT_EQ(relay.headsWith("POST /" + bucket + "?delete HTTP"), 2);

    TMessageBox::setNextAnswer(QMessageBox::Ok);
    QTest::mouseClick(control<QPushButton>("btnDeleteBucket"), Qt::LeftButton);
    // S3 refuses to delete a bucket that still holds objects, so an empty message here also shows
    // that no key was left.
    EXPECT_EQ(control<QLabel>("lbMessage")->text(), QString())
        << control<QPlainTextEdit>("Memo1")->toPlainText().toStdString();
    TMemoryStream buckets;
    ASSERT_TRUE(seeder.ListBuckets(buckets)) << seeder.ErrorText();
    // With both tags in the search, a longer bucket name that merely contains this one does not
    // match.
    EXPECT_EQ(buckets.Bytes().find("<Name>" + bucket + "</Name>"), std::string::npos) << buckets.Bytes();
}

INSTANTIATE_TEST_SUITE_P(Signatures, RgwDeleteJourney, ::testing::Values(Signature::V2, Signature::V4),
                         [](const auto& p) { return p.param == Signature::V4 ? "V4" : "V2"; });

} // namespace
