#include "GatewayWindow.h"
#include "storage/uS3Storage.h"
#include "support/Rgw.h"
#include "ui/Dialogs.h"
#include "ui/ufrmMain.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

namespace {

// What curl made of one GET of url: the status code and the body it saved.
struct Fetched {
    int code = 0;
    QByteArray body;
};

// curl on its own, as anyone given the link would fetch it: no keys, no proxy,
// the URL taken as it is.
Fetched fetchWithCurl(const QString& url, const QString& bodyFile) {
    QFile::remove(bodyFile);
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("--silent"), QStringLiteral("--globoff"),
                                        QStringLiteral("--noproxy"), QStringLiteral("*"), QStringLiteral("--output"),
                                        bodyFile, QStringLiteral("--write-out"), QStringLiteral("%{http_code}"), url});
    Fetched fetched;
    if (!curl.waitForFinished(60000))
        return fetched;
    fetched.code = curl.readAllStandardOutput().trimmed().toInt();
    QFile file(bodyFile);
    if (file.open(QIODevice::ReadOnly))
        fetched.body = file.readAll();
    return fetched;
}

// Share links against Ceph's RADOS Gateway, which checks every query signature
// and its expiry: one gateway for the suite, an account for each signature.
class ShareJourney : public GatewayWindowSuite<ShareJourney> {
protected:
    void SetUp() override {
        ASSERT_TRUE(gatewayStarted());
        m_account = s_gateway->addAccount(std::string("share-") + (v4() ? "v4" : "v2"));
    }
    // A storage client of the test's own, signing as the window does.
    std::unique_ptr<TS3Storage> client() const {
        auto storage = std::make_unique<TS3Storage>(m_account.accessKeyId, m_account.secretKey, s_gateway->endpoint());
        if (v4())
            storage->SetSignature(TSignatureVersion::V4, "default");
        return storage;
    }

    QString inDir(const char* name) const { return QString::fromStdString((m_dir.path() / name).string()); }

    Rgw::Account m_account;
};

TEST_P(ShareJourney, TheCopiedLinkFetchesTheObjectUntilItExpires) {
    // The bucket is made under the window's key prefix; the key holds a blank and a
    // non-ASCII letter, encoded in the link as requests encode it.
    const std::string bucket = m_account.accessKeyId + "-shared";
    const std::string key = "photo d\xC3\xA9j\xC3\xA0.bin";
    QByteArray bytes;
    for (int i = 0; i < 70000; ++i)
        bytes.append(static_cast<char>((i * 7919) % 251));
    std::unique_ptr<TS3Storage> storage = client();
    ASSERT_TRUE(storage->CreateBucket(bucket)) << storage->ErrorText();
    for (const std::string& name : {key, std::string("other.bin")}) {
        TMemoryStream source;
        source.Write(bytes.toStdString());
        ASSERT_TRUE(storage->PutObject(bucket, storage->EncodeName(name), source, true)) << storage->ErrorText();
    }

    ASSERT_NO_FATAL_FAILURE(
        openWindow(m_account, s_gateway->endpoint(), std::string(v4() ? "Region=default\n" : "") + "LinkExpiry=1\n"));
    control<QLineEdit>("EbBucketName")->setText(QStringLiteral("shared"));
    QTest::mouseClick(control<QPushButton>("btnListBucket"), Qt::LeftButton);
    auto* list = control<QListView>("lstItems");
    const auto rows = list->model()->match(list->model()->index(0, 0), Qt::DisplayRole, QString::fromStdString(key), 1,
                                           Qt::MatchExactly);
    ASSERT_EQ(rows.size(), 1) << control<QLabel>("lbMessage")->text().toStdString();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(rows.front()).center());

    QGuiApplication::clipboard()->clear();
    m_window->findChild<QAction*>(QStringLiteral("actCopyShareLink"))->trigger();
    const QString link = QGuiApplication::clipboard()->text();
    ASSERT_TRUE(link.startsWith(
        QString::fromStdString("http://" + s_gateway->endpoint() + "/" + bucket + "/photo%20d%C3%A9j%C3%A0.bin?")))
        << link.toStdString();
    EXPECT_FALSE(link.contains(QString::fromStdString(m_account.secretKey)));
    EXPECT_TRUE(m_window->stripText().startsWith(QStringLiteral("Share link to ")));

    // Anyone with the link gets the object's bytes.
    const Fetched fetched = fetchWithCurl(link, inDir("fetched"));
    EXPECT_EQ(fetched.code, 200) << fetched.body.left(300).toStdString();
    EXPECT_EQ(fetched.body, bytes);

    // The link is for that object alone: the same signature on another key is refused.
    QString otherKey = link;
    otherKey.replace(QStringLiteral("photo%20d%C3%A9j%C3%A0.bin"), QStringLiteral("other.bin"));
    EXPECT_EQ(fetchWithCurl(otherKey, inDir("other")).code, 403);

    // A link made two days ago for an hour has expired, and the gateway says so.
    std::unique_ptr<TS3Storage> past = client();
    const std::time_t madeAt = std::time(nullptr) - 2 * 24 * 3600;
    past->SetClock([madeAt] { return madeAt; });
    const TS3Storage::TShareLink old = past->PresignedGetUrl(bucket, past->EncodeName(key), 3600);
    ASSERT_FALSE(old.url.empty()) << past->ErrorText();
    EXPECT_LT(old.expires, std::time(nullptr));
    const Fetched expired = fetchWithCurl(QString::fromStdString(old.url), inDir("expired"));
    EXPECT_EQ(expired.code, 403) << expired.body.left(300).toStdString();
    EXPECT_NE(expired.body, bytes);

    // The same link made now works: what failed was its age alone.
    const TS3Storage::TShareLink fresh = client()->PresignedGetUrl(bucket, storage->EncodeName(key), 3600);
    EXPECT_EQ(fetchWithCurl(QString::fromStdString(fresh.url), inDir("fresh")).body, bytes);
}

INSTANTIATE_TEST_SUITE_P(Signatures, ShareJourney, ::testing::Values(Signature::V2, Signature::V4),
                         [](const auto& p) { return p.param == Signature::V2 ? "V2" : "V4"; });

} // namespace
