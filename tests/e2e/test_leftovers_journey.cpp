// Multipart uploads left unfinished in a bucket: found by the window's listing,
// told of in the strip and aborted from the list's menu, on a gateway that checks
// every signature.
#include "GatewayWindow.h"
#include "http/HTTPSend.h"
#include "storage/S3Names.h"
#include "storage/Signing.h"
#include "storage/uS3Storage.h"
#include "support/Rgw.h"
#include "ui/Dialogs.h"
#include "ui/ufrmMain.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// The storage client starts and sends parts only inside a whole upload, so what a
// killed window leaves behind is made here: a V2-signed request as the client signs
// one. resource is the path and the sub-resources, as the signature names them.
struct Answer {
    int code = 0;
    std::string body;
};
Answer signedRequest(const TS3Storage& signer, const std::string& endpoint, const std::string& verb,
                     const std::string& resource, const std::string& body = {}) {
    const std::string date = RequestDateText(std::time(nullptr));
    const std::string contentType = body.empty() ? "" : "application/octet-stream";
    THTTPSend http;
    http.Headers = {"Date: " + date, signer.MakeAuthorization(verb, "", contentType, date, resource)};
    http.Document = body;
    http.MimeType = contentType;
    if (!http.HTTPMethod(verb, "http://" + endpoint + resource))
        return {0, http.FailureText()};
    return {http.ResultCode, http.Document};
}

class LeftoversJourney : public GatewayWindowSuite<LeftoversJourney> {
protected:
    void SetUp() override {
        ASSERT_TRUE(gatewayStarted());
        m_account = s_gateway->addAccount(std::string("leftovers-") + (v4() ? "v4" : "v2"));
        m_storage = std::make_unique<TS3Storage>(m_account.accessKeyId, m_account.secretKey, s_gateway->endpoint());
        if (v4())
            m_storage->SetSignature(TSignatureVersion::V4);
        openWindow(m_account, s_gateway->endpoint());
    }

    QAction* abortAction() { return m_window->findChild<QAction*>(QStringLiteral("actAbortUnfinishedUploads")); }
    bool menuOffersAbort() { return m_window->itemsMenu()->actions().contains(abortAction()); }

    // Starts a multipart upload of key and stores its first part, partBytes long, as a
    // window killed mid-upload leaves it; returns its upload id ("" after a failure).
    std::string leaveUnfinished(const std::string& bucket, const std::string& key, std::size_t partBytes) {
        const std::string path = "/" + bucket + "/" + keyPath(key);
        const Answer started = signedRequest(*m_storage, s_gateway->endpoint(), "POST", path + "?uploads");
        EXPECT_EQ(started.code, 200) << started.body;
        const std::string uploadId = uploadIdOf(started.body);
        EXPECT_NE(uploadId, "") << started.body;
        if (uploadId.empty())
            return {};
        const Answer part = signedRequest(*m_storage, s_gateway->endpoint(), "PUT",
                                          path + "?partNumber=1&uploadId=" + uploadId, std::string(partBytes, 'p'));
        EXPECT_EQ(part.code, 200) << part.body;
        return uploadId;
    }

    Rgw::Account m_account;
    std::unique_ptr<TS3Storage> m_storage;
};

TEST_P(LeftoversJourney, TwoUnfinishedUploadsAreToldOfAfterTheListingAndAbortedFromTheMenu) {
    control<QLineEdit>("EbBucketName")->setText(QStringLiteral("leftovers"));
    click("btnCreateBucket");
    ASSERT_EQ(message(), QString()) << errorText();
    const std::string bucket = m_window->GetBucketName();
    TMemoryStream kept;
    kept.Write("kept");
    ASSERT_TRUE(m_storage->PutObject(bucket, "kept.txt", kept, true)) << m_storage->ErrorText();
    // A key with a blank and a folder, so that each request for it names it as the store reads it back.
    const std::string first = leaveUnfinished(bucket, "left overs/big 1.bin", 1 << 20);
    const std::string second = leaveUnfinished(bucket, "second.bin", 2 << 20);
    ASSERT_FALSE(first.empty() || second.empty());
    std::vector<TUnfinishedUpload> before;
    ASSERT_TRUE(m_storage->ListMultipartUploads(bucket, before)) << m_storage->ErrorText();
    ASSERT_EQ(before.size(), 2u);

    control<QLineEdit>("ebObjectName")->clear();
    ASSERT_FALSE(menuOffersAbort()) << "nothing found yet";
    click("btnListBucket");
    const QString told = QStringLiteral("2 unfinished uploads hold 3.0 MiB: right-click the list to abort them");
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_window->stripText() == told; }, 30000))
        << m_window->stripText().toStdString() << "\n"
        << errorText();
    EXPECT_EQ(message(), QString()) << errorText();
    // Unfinished uploads are no items: the list holds the one key.
    const QAbstractItemModel* list = control<QListView>("lstItems")->model();
    ASSERT_EQ(list->rowCount(), 1);
    EXPECT_EQ(list->index(0, 0).data().toString(), QStringLiteral("kept.txt"));
    ASSERT_TRUE(menuOffersAbort());

    TMessageBox::setNextAnswer(QMessageBox::Ok);
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    abortAction()->trigger();
    const QStringList boxes = TMessageBox::shownTexts();
    ASSERT_EQ(boxes.size(), 2) << boxes.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(boxes[0], QStringLiteral("This will abort 2 unfinished uploads in the bucket %1, deleting the parts "
                                       "stored for them. OK to continue?")
                            .arg(QString::fromStdString(bucket)));
    const QString aborted = QStringLiteral(": The upload was aborted on the server: none of its parts are kept there.");
    EXPECT_EQ(boxes[1], QStringLiteral("Aborted 2 unfinished uploads:\n") +
                            QStringLiteral("left overs/big 1.bin (upload %1)").arg(QString::fromStdString(first)) +
                            aborted + QStringLiteral("\nsecond.bin (upload %1)").arg(QString::fromStdString(second)) +
                            aborted);
    EXPECT_EQ(m_window->stripText(), QStringLiteral("Aborted 2 unfinished uploads"));
    EXPECT_FALSE(menuOffersAbort());

    std::vector<TUnfinishedUpload> after;
    ASSERT_TRUE(m_storage->ListMultipartUploads(bucket, after)) << m_storage->ErrorText();
    EXPECT_TRUE(after.empty()) << after.size() << " left, the first " << after.front().key;
    // Listed again, the bucket tells of its one item and nothing more.
    click("btnListBucket");
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_window->stripText() == QStringLiteral("1 item"); }, 30000))
        << m_window->stripText().toStdString();
    EXPECT_FALSE(menuOffersAbort());
}

INSTANTIATE_TEST_SUITE_P(Signatures, LeftoversJourney, ::testing::Values(Signature::V2, Signature::V4),
                         [](const ::testing::TestParamInfo<Signature>& param) {
                             return std::string(param.param == Signature::V4 ? "v4" : "v2");
                         });

} // namespace
