#include "WindowHarness.h"
#include "support/ScriptedServer.h"
#include "ui/Dialogs.h"
#include "ui/ErrorHints.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTabWidget>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* const InvalidNameHint =
    "What to do: bucket names may hold only lower-case letters, digits, dots and hyphens, 3 to 63 characters.";
const char* const PrefixSentence = " The ticked \"Use prefix to ensure unique name\" put your access key id, which "
                                   "holds upper-case letters, in front of the name: untick it.";
const char* const UntickSslHint = "What to do: the server at that port speaks plain HTTP, not HTTPS: untick Use SSL.";
const char* const TickSslHint = "What to do: port 443 is the HTTPS port: tick Use SSL.";

// The error lines of an answer whose body carries code.
std::vector<std::string> answerWithCode(const std::string& status, const std::string& code) {
    return {"Http Result: " + status, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
            "<Error><Code>" + code + "</Code><Message>whatever the server says</Message></Error>"};
}

struct HintCase {
    const char* title;
    std::vector<std::string> lines;
    TErrorHintContext context;
    std::string hint;
};

const TErrorHintContext Plain{};
const TErrorHintContext Tls{.useSSL = true};
const TErrorHintContext UpperCasePrefix{.upperCaseKeyPrefix = true};
const TErrorHintContext PlainOn443{.httpsPort = true};
const TErrorHintContext TlsOn443{.useSSL = true, .httpsPort = true};
const TErrorHintContext SignedV4{.signatureV4 = true};
const TErrorHintContext PlainOnOtherPort{.plainHttpPort = false};
const TErrorHintContext TlsOnOtherPort{.useSSL = true, .plainHttpPort = false};

const char* const ClosedOnOtherPortHint =
    "What to do: the server closed the connection without a word, as a server that speaks HTTPS does to a plain "
    "request: if it serves HTTPS at that port, tick Use SSL.";
const char* const UntrustedHint =
    "What to do: the certificate is signed by no CA this computer trusts: add that CA to the system's store "
    "(/etc/ssl/certs), or name its certificate file (PEM) in SSL_CERT_FILE when you start the program "
    "(SSL_CERT_FILE=$HOME/my-ca.pem ./run.sh).";
const char* const RefusedHint =
    "What to do: nothing takes connections at that address: check the host and port of Endpoint in the [SERVICE] "
    "section of s3app.ini, and that the server runs.";
const char* const PartTooLargeHint =
    "What to do: a part of the multipart upload was larger than the store takes in one request: PartSize in the "
    "[SERVICE] section of s3app.ini must be below that limit too, as MultipartThreshold must (for a store that takes "
    "at most 32 MiB: MultipartThreshold=16 and PartSize=16).";
const char* const LeftOverSentence =
    "The upload's parts stay stored on the server until it is aborted: press List bucket items for the bucket, then "
    "right-click the list and choose Abort unfinished uploads.";
const std::string AbortedOutcome = "The upload was aborted on the server: none of its parts are kept there.";
const std::string AbortFailedOutcome =
    "The server still holds upload 2~xyz of big.bin: aborting it failed: the server answered 503 Slow Down";

// The lines of a multipart upload whose part the store refused with code, ending with how the abort went.
std::vector<std::string> refusedPart(const std::string& code, const std::string& outcome) {
    std::vector<std::string> lines = answerWithCode("Bad Request", code);
    lines.push_back(outcome);
    return lines;
}

const std::string ClosedLine = "The connection to s3.example.net:443 was closed before an answer came";
const std::string WrongVersionLine = "TLS: the handshake with 127.0.0.1:9000 failed: wrong version number";

TEST(ErrorHints, OneLineForEachErrorPeopleMeetFirst) {
    const HintCase cases[] = {
        {"bucket name", answerWithCode("Bad Request", "InvalidBucketName"), Plain, InvalidNameHint},
        {"bucket name with an upper-case key prefix", answerWithCode("Bad Request", "InvalidBucketName"),
         UpperCasePrefix, std::string(InvalidNameHint) + PrefixSentence},
        {"not empty", answerWithCode("Conflict", "BucketNotEmpty"), Plain,
         "What to do: the bucket still holds items; delete them first: List bucket items, select them all (Ctrl+A) or "
         "type the prefix they share, ending in \"/\", as the object name, and click Delete item; then delete the "
         "bucket."},
        {"taken", answerWithCode("Conflict", "BucketAlreadyExists"), Plain,
         "What to do: the name is taken by another account (bucket names are shared by every account of the "
         "service); choose another name."},
        {"no bucket", answerWithCode("Not Found", "NoSuchBucket"), Plain,
         "What to do: there is no bucket of that name; check the bucket name (and whether \"Use prefix to ensure "
         "unique name\" should be ticked); List Buckets shows the ones you have."},
        {"no item", answerWithCode("Not Found", "NoSuchKey"), Plain,
         "What to do: the bucket holds no item of that name; check the object name, List bucket items shows the "
         "ones it holds."},
        {"denied", answerWithCode("Forbidden", "AccessDenied"), Plain,
         "What to do: the key pair in s3app.ini may not do this with that bucket or item; check the names, or ask "
         "the bucket's owner for the permission."},
        {"unknown key id", answerWithCode("Forbidden", "InvalidAccessKeyId"), Plain,
         "What to do: the service does not know the PublicKey in s3app.ini; check it, and that Endpoint names the "
         "service the key belongs to."},
        {"signature", answerWithCode("Forbidden", "SignatureDoesNotMatch"), Plain,
         "What to do: check PrivateKey in s3app.ini, the secret key that belongs to PublicKey. A store that takes "
         "only Signature Version 4 answers this way too: put Signature=4 into the [SERVICE] section."},
        {"signature, version 4 already", answerWithCode("Forbidden", "SignatureDoesNotMatch"), SignedV4,
         "What to do: check PrivateKey in s3app.ini, the secret key that belongs to PublicKey."},
        {"clock", answerWithCode("Forbidden", "RequestTimeTooSkewed"), Plain,
         "What to do: this computer's clock is more than 15 minutes off the service's; set its date, time and time "
         "zone right."},
        {"too large", answerWithCode("Bad Request", "EntityTooLarge"), Plain,
         "What to do: one PUT carries at most 5 GiB, and many stores take less; a larger file must go up in parts: "
         "lower MultipartThreshold in the [SERVICE] section of s3app.ini."},
        {"TLS to a plain port", {"Http Result: ", WrongVersionLine}, Tls, UntickSslHint},
        {"plain to the HTTPS port", {"Http Result: ", ClosedLine, ""}, PlainOn443, TickSslHint},
        {"plain to the HTTPS port, reset",
         {"Http Result: ", "The connection to h:443 failed before an answer came: connection reset by peer", ""},
         PlainOn443,
         TickSslHint},

        // Where no hint fits, or the context rules one out.
        {"the prefix sentence only for that code", answerWithCode("Not Found", "NoSuchKey"), UpperCasePrefix,
         "What to do: the bucket holds no item of that name; check the object name, List bucket items shows the "
         "ones it holds."},
        {"a code without a hint", answerWithCode("Internal Server Error", "InternalError"), Plain, ""},
        {"a code only spoken of in the message",
         {"Http Result: Forbidden", "<Error><Code>Other</Code><Message>not NoSuchKey</Message></Error>"},
         Plain,
         ""},
        {"no body", {"Http Result: Forbidden"}, Plain, ""},
        {"nothing at all", {}, Plain, ""},
        {"closed on another port", {"Http Result: ", ClosedLine}, PlainOnOtherPort, ClosedOnOtherPortHint},
        {"untrusted certificate",
         {"Http Result: ", "TLS: the server's certificate is not trusted (self-signed certificate) for host h"},
         Tls,
         UntrustedHint},
        {"refused", {"Http Result: ", "Could not connect to 127.0.0.1:9000: connection refused"}, Plain, RefusedHint},
        {"a refused connection on 443",
         {"Http Result: ", "Could not connect to h:443: connection refused"},
         PlainOn443,
         RefusedHint},
        {"a part too large, aborted", refusedPart("EntityTooLarge", AbortedOutcome), Plain, PartTooLargeHint},
        {"a part too large, the abort failed", refusedPart("EntityTooLarge", AbortFailedOutcome), Plain,
         std::string(PartTooLargeHint) + " " + LeftOverSentence},
        {"a part refused otherwise, the abort failed", refusedPart("InternalError", AbortFailedOutcome), Plain,
         std::string("What to do: ") + LeftOverSentence},
        {"the abort failed after a lost connection",
         {"Http Result: ", "The connection to h:9000 failed before an answer came: connection reset by peer",
          AbortFailedOutcome},
         Plain,
         std::string("What to do: ") + LeftOverSentence},
        {"closed on port 80", {"Http Result: ", ClosedLine}, Plain, ""},
        {"closed on another port with Use SSL already ticked", {"Http Result: ", ClosedLine}, TlsOnOtherPort, ""},
        {"reset on another port",
         {"Http Result: ", "The connection to h:9000 failed before an answer came: "
                           "connection reset by peer"},
         PlainOnOtherPort,
         ""},
        {"closed on 443 with Use SSL already ticked", {"Http Result: ", ClosedLine}, TlsOn443, ""},
        {"refused, in an answer's body",
         {"Http Result: Bad Gateway", "Could not connect to x: connection refused"},
         Plain,
         ""},
        {"a certificate that names another host",
         {"Http Result: ", "TLS: the server's certificate does not match host h (hostname mismatch)"},
         Tls,
         ""},
        {"other handshake failures",
         {"Http Result: ", "TLS: the handshake with h:443 failed: handshake failure"},
         Tls,
         ""},
        {"an answer that quotes the words", {"Http Result: Bad Request", "failed: wrong version number"}, Tls, ""},
    };
    for (const HintCase& c : cases)
        EXPECT_EQ(errorHint(c.lines, c.context), c.hint) << c.title;
}

class ErrorPageTest : public ::testing::Test {
protected:
    void open(std::unique_ptr<ScriptedServer> started, const std::string& publicKey = "demokey") {
        server = std::move(started);
        harness = std::make_unique<WindowHarness>(
            WindowHarness::iniFor("127.0.0.1:" + std::to_string(server->port()), publicKey));
        harness->show();
    }
    QStringList memoLines() const {
        return harness->control<QPlainTextEdit>("Memo1")->toPlainText().split(QLatin1Char('\n'));
    }
    QTabWidget* pages() const { return harness->control<QTabWidget>("PageControl1"); }
    QColor captionColour(const char* page) const {
        return pages()->tabBar()->tabTextColor(pages()->indexOf(harness->control<QWidget>(page)));
    }
    // Drawn as the other captions are.
    bool errorCaptionPlain() const { return captionColour("ErrorTab") == captionColour("XMLTab"); }

    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<WindowHarness> harness;
};

TEST_F(ErrorPageTest, AnUpperCaseKeyPrefixIsNamedAsTheCauseOfAnInvalidBucketName) {
    const std::string body = "<?xml version=\"1.0\"?>\n<Error><Code>InvalidBucketName</Code></Error>";
    open(scriptedServer({httpResponse(400, "Bad Request", body)}), "AKIAIOSFODNN7EXAMPLE");
    harness->click("btnCreateBucket");
    EXPECT_EQ(harness->control<QLabel>("lbMessage")->text(), QStringLiteral("Error"));
    const QStringList ticked = memoLines();
    ASSERT_EQ(ticked.size(), 4) << ticked.join('\n').toStdString();
    EXPECT_EQ(ticked[0], QStringLiteral("Http Result: Bad Request"));
    EXPECT_EQ(ticked[3], QString::fromLatin1(InvalidNameHint) + QString::fromLatin1(PrefixSentence));

    harness->control<QCheckBox>("chkUsePrefix")->setChecked(false);
    harness->control<QLineEdit>("EbBucketName")->setText(QStringLiteral("Test Bucket"));
    harness->click("btnCreateBucket");
    const QStringList unticked = memoLines();
    ASSERT_EQ(unticked.size(), 4);
    EXPECT_EQ(unticked[3], QString::fromLatin1(InvalidNameHint));
    EXPECT_EQ(requestTargets(*server),
              (std::vector<std::string>{"PUT /AKIAIOSFODNN7EXAMPLE-TestBucket", "PUT /Test%20Bucket"}));
}

TEST_F(ErrorPageTest, UseSslAgainstAPlainPortSaysToUntickIt) {
    // Answers at once in plain HTTP, as a plain server answers the bytes of a TLS greeting.
    open(std::make_unique<ScriptedServer>([](ScriptedServer::Connection& connection) {
        connection.send(httpResponse(400, "Bad Request", "plain HTTP here", "text/plain"));
        connection.close();
    }));
    harness->control<QCheckBox>("chkUseSSL")->setChecked(true);
    harness->click("btnListBuckets");
    const QStringList lines = memoLines();
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("Http Result: "));
    EXPECT_EQ(lines[1],
              QStringLiteral("TLS: the handshake with 127.0.0.1:%1 failed: wrong version number").arg(server->port()));
    EXPECT_EQ(lines[2], QString::fromLatin1(UntickSslHint));
}

TEST_F(ErrorPageTest, AConnectionClosedWithoutAnAnswerOnAnotherPortSaysToTickUseSsl) {
    // Reads the request and closes without a word, as a TLS server does with a plain greeting.
    open(std::make_unique<ScriptedServer>([](ScriptedServer::Connection& connection) {
        connection.readHead();
        connection.close();
    }));
    harness->click("btnCreateBucket");
    const QStringList lines = memoLines();
    // The empty line is the answer's body, which never came.
    ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[1],
              QStringLiteral("The connection to 127.0.0.1:%1 was closed before an answer came").arg(server->port()));
    EXPECT_EQ(lines[3], QString::fromLatin1(ClosedOnOtherPortHint));
}

TEST_F(ErrorPageTest, TheErrorCaptionWarnsOfANewErrorUntilThePageIsOpened) {
    const std::string body = "<Error><Code>AccessDenied</Code></Error>";
    open(scriptedServer(
        {httpResponse(403, "Forbidden", body), httpResponse(200, "OK", ""), httpResponse(403, "Forbidden", body)}));
    ASSERT_EQ(pages()->currentWidget()->objectName(), QStringLiteral("XMLTab"));
    ASSERT_TRUE(errorCaptionPlain());

    harness->click("btnCreateBucket");
    EXPECT_EQ(pages()->currentWidget()->objectName(), QStringLiteral("XMLTab"));
    EXPECT_FALSE(errorCaptionPlain()) << "a new error waits on a page not shown";
    EXPECT_TRUE(captionColour("ErrorTab").isValid());
    EXPECT_EQ(pages()->tabText(pages()->indexOf(harness->control<QWidget>("ErrorTab"))), QStringLiteral("Error"));

    pages()->setCurrentWidget(harness->control<QWidget>("ErrorTab"));
    EXPECT_TRUE(errorCaptionPlain()) << "seen once the page is open";

    // Back elsewhere, a success brings no warning: the old error is not taken for a new one.
    pages()->setCurrentWidget(harness->control<QWidget>("DocumentTab"));
    harness->click("btnCreateBucket");
    EXPECT_EQ(harness->control<QLabel>("lbMessage")->text(), QString());
    EXPECT_TRUE(errorCaptionPlain());

    harness->click("btnCreateBucket");
    EXPECT_FALSE(errorCaptionPlain());
}

TEST_F(ErrorPageTest, AnErrorShownOnItsOwnPageNeedsNoWarning) {
    open(scriptedServer({httpResponse(404, "Not Found", "<Error><Code>NoSuchKey</Code></Error>")}));
    // A failed download brings the Error page to the front itself.
    harness->click("btnLoad");
    EXPECT_EVENTUALLY(harness->window().NoThreadActive() &&
                      harness->control<QLabel>("lbMessage")->text() == QStringLiteral("Error"));
    EXPECT_EQ(pages()->currentWidget()->objectName(), QStringLiteral("ErrorTab"));
    EXPECT_TRUE(errorCaptionPlain());
    EXPECT_EQ(memoLines().last(),
              QStringLiteral("What to do: the bucket holds no item of that name; check the object name, List bucket "
                             "items shows the ones it holds."));
}

TEST_F(ErrorPageTest, TheErrorCaptionStopsWarningOnceABucketListingReplacesTheUnseenError) {
    const std::string buckets =
        "<?xml version=\"1.0\"?>\n<ListAllMyBucketsResult><Buckets><Bucket><Name>demokey-a</Name>"
        "</Bucket></Buckets></ListAllMyBucketsResult>";
    open(scriptedServer({httpResponse(403, "Forbidden", "<Error><Code>AccessDenied</Code></Error>"),
                         httpResponse(200, "OK", buckets)}));
    harness->click("btnCreateBucket");
    ASSERT_FALSE(errorCaptionPlain());

    // The Error page now holds the listing's answer, no error to look for.
    harness->click("btnListBuckets");
    ASSERT_TRUE(memoLines().join('\n').contains(QStringLiteral("<ListAllMyBucketsResult>")))
        << memoLines().join('\n').toStdString();
    EXPECT_TRUE(errorCaptionPlain());
}

} // namespace
