/*
 * Runs the window against a local scripted server that answers in one particular way per case, and
 * checks what the user then sees and what becomes of the chosen file. Each table row supplies the
 * answer, the TLS setup and the expected outcome. The fixture turns a row into a server and a
 * window shown on its port, and the two parameterized tests press the download and the list
 * button. The trust setting must be in the environment and the port known before the window is
 * created. Outcomes are read from widgets found by object name.
 */
#include "TestFiles.h"
#include "WindowHarness.h"
#include "support/ScriptedServer.h"
#include "support/TestCa.h"
#include "ui/Dialogs.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

using Connection = ScriptedServer::Connection;

// The only bucket is demokey-listed, yet the list test expects a row reading listed, so the prefix
// must be gone from what is shown. The download test expects the saved file to hold exactly these
// bytes.
const std::string kListing = "<?xml version=\"1.0\"?>\n<ListAllMyBucketsResult xmlns=\"urn:s3\"><Buckets><Bucket>"
                             "<Name>demokey-listed</Name></Bucket></Buckets></ListAllMyBucketsResult>";

// Counts the length from the body, so "abc" gets Content-Length: 3 and the answer is consistent in
// itself. The status line is passed without its line end.
std::string sized(const std::string& statusLine, const std::string& body) {
    return statusLine + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The handler keeps its own copy of the bytes and only reads it, so it can serve one connection
// after another; the list test clicks twice and needs that. Closing after the send lets the client
// see the end of the stream right behind the last byte.
ScriptedServer::Handler answer(std::string bytes) {
    return [bytes = std::move(bytes)](Connection& connection) {
        connection.readRequest();
        connection.send(bytes);
        connection.close();
    };
}

enum class Tls {
    None,      // plain HTTP, "Use SSL" clear
    Good,      // a certificate the client trusts, for 127.0.0.1
    WrongHost, // trusted, but for another host only
    Untrusted, // issued by a CA the client does not know
    Expired,   // trusted and for 127.0.0.1, but no longer valid
    PlainPort, // "Use SSL" ticked against a plain HTTP server
};

enum class Peer {
    Serves, // the handler answers
    Absent, // nothing listens: every connection is refused
};

struct FaultCase {
    const char* title;
    ScriptedServer::Handler handler;
    Tls tls;
    Peer peer;
    bool succeeds;         // a whole, 2xx answer with the listing
    // Compared with the whole first line, not as a prefix, so the trailing space counts where no
    // reason phrase is expected.
    const char* errorLine; // failures: the first line of the error page
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FaultCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.title;
}

// An expected line ending in OK does not mean success: ClosedMidBody promises 100 bytes and sends
// 5, so it fails although its status line was fine. kListing has to be defined above this table,
// because both are built at start-up in order of definition.
const FaultCase kFaults[] = {
    {"Refused", answer(""), Tls::None, Peer::Absent, false, "Http Result: "},
    {"ClosedAfterTheRequest", answer(""), Tls::None, Peer::Serves, false, "Http Result: "},
    {"ClosedMidHeader", answer("HTTP/1.1 200 OK\r\nContent-Le"), Tls::None, Peer::Serves, false, "Http Result: OK"},
    {"ClosedMidBody", answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<?xml"), Tls::None, Peer::Serves, false,
     "Http Result: OK"},
    {"Trickle",
     [](Connection& connection) {
         connection.readRequest();
         // Small pieces split the header lines and the body at arbitrary points, and the outcome
         // must be the same as for an answer sent at once.
         connection.sendInPieces(sized("HTTP/1.1 200 OK", kListing), 3, std::chrono::milliseconds(1));
         connection.close();
     },
     Tls::None, Peer::Serves, true, ""},
    {"GarbageStatusLine", answer("XYZZY 200 OK\r\n\r\n" + kListing), Tls::None, Peer::Serves, false, "Http Result: "},
    {"NonNumericStatusCode", answer(sized("HTTP/1.1 2oo OK", kListing)), Tls::None, Peer::Serves, false,
     "Http Result: OK"},
    {"BadChunkSize", answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1g\r\n" + kListing), Tls::None,
     Peer::Serves, false, "Http Result: OK"},
    {"ReasonOkWithServerError", answer(sized("HTTP/1.1 500 OK", kListing)), Tls::None, Peer::Serves, false,
     "Http Result: OK"},
    {"SuccessWithoutReason", answer(sized("HTTP/1.1 200", kListing)), Tls::None, Peer::Serves, true, ""},
    {"TwoDifferentLengths",
     answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: " + std::to_string(kListing.size()) + "\r\n\r\n" +
            kListing),
     Tls::None, Peer::Serves, false, "Http Result: OK"},
    {"NegativeLength", answer("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n" + kListing), Tls::None, Peer::Serves,
     false, "Http Result: OK"},
    {"OverflowingLength", answer("HTTP/1.1 200 OK\r\nContent-Length: 184467440737095516160\r\n\r\n" + kListing),
     Tls::None, Peer::Serves, false, "Http Result: OK"},
    {"ContinueThenTheAnswer", answer("HTTP/1.1 100 Continue\r\n\r\n" + sized("HTTP/1.1 200 OK", kListing)), Tls::None,
     Peer::Serves, true, ""},
    {"ContinueAndNothingElse", answer("HTTP/1.1 100 Continue\r\n\r\n"), Tls::None, Peer::Serves, false,
     "Http Result: Continue"},
    {"TlsGood", answer(sized("HTTP/1.1 200 OK", kListing)), Tls::Good, Peer::Serves, true, ""},
    {"TlsWrongHost", answer(sized("HTTP/1.1 200 OK", kListing)), Tls::WrongHost, Peer::Serves, false, "Http Result: "},
    {"TlsUntrustedIssuer", answer(sized("HTTP/1.1 200 OK", kListing)), Tls::Untrusted, Peer::Serves, false,
     "Http Result: "},
    {"TlsExpired", answer(sized("HTTP/1.1 200 OK", kListing)), Tls::Expired, Peer::Serves, false, "Http Result: "},
    // The plain server answers at once: it would wait in vain for a request that a
    // client still in its handshake never sends.
    {"TlsOnAPlainPort",
     [](Connection& connection) {
         connection.send(sized("HTTP/1.1 200 OK", kListing));
         connection.close();
     },
     Tls::PlainPort, Peer::Serves, false, "Http Result: "},
};

class FaultTest : public ::testing::TestWithParam<FaultCase> {
protected:
    // Prepares certificates, server and window in that order, as each step uses the result of the
    // one before.
    void SetUp() override {
        const FaultCase& c = GetParam();
        const std::string dir = QFile::encodeName(qtPath(certs)).toStdString();
        ScriptedServer::Options options;
        // PlainPort needs no certificate, since its server speaks plain HTTP; it differs from None
        // only in the ticked box below.
        if (c.tls != Tls::None && c.tls != Tls::PlainPort) {
            // Each test runs in a process of its own, so the trust setting stays local to it.
            ::setenv("SSL_CERT_FILE", trusted.writeCaCert(dir).c_str(), 1);
            // Only the certificate of the trusted CA goes into SSL_CERT_FILE, so one issued by the
            // stranger leads to no CA the client knows.
            const TestCa stranger("Stranger CA");
            const TestCa& issuer = c.tls == Tls::Untrusted ? stranger : trusted;
            const TestCa::ServerFiles serverFiles =
                c.tls == Tls::WrongHost
                    ? issuer.issueServerCert(dir, {"other.example"}, {})
                    : issuer.issueServerCert(dir, {"localhost"}, {"127.0.0.1"}, "server", c.tls == Tls::Expired);
            options.certFile = serverFiles.certFile;
            options.keyFile = serverFiles.keyFile;
        }
        server = std::make_unique<ScriptedServer>(c.handler, options);
        const std::uint16_t port = server->port();
        // The server is started even for Absent, because that yields a port number; dropping it
        // then leaves nobody listening there.
        if (c.peer == Peer::Absent)
            server.reset();
        harness = WindowHarness::shownOn(port);
        harness->control<QCheckBox>("chkUseSSL")->setChecked(c.tls != Tls::None);
    }

    // Asks for both signs of a finished command, no active thread and the buttons back in their
    // resting state, since one may come before the other.
    bool idle() const {
        return harness->window().NoThreadActive() && !harness->control<QPushButton>("btnCancel")->isEnabled() &&
               harness->control<QPushButton>("btnGetFile")->isEnabled();
    }
    QString message() const { return harness->control<QLabel>("lbMessage")->text(); }
    QString memo() const { return harness->control<QPlainTextEdit>("Memo1")->toPlainText(); }
    QString page() const { return harness->control<QTabWidget>("PageControl1")->currentWidget()->objectName(); }
    QString firstMemoLine() const { return memo().section(QLatin1Char('\n'), 0, 0); }

    TempDir certs;
    TempDir files;
    TestCa trusted;
    // Members are destroyed in reverse order, so the window goes before the server it talks to,
    // and the temporary folders go last.
    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<WindowHarness> harness;
};

TEST_P(FaultTest, DownloadShowsTheOutcomeAndKeepsTheChosenFileOnFailure) {
    const FaultCase& c = GetParam();
    const QString target = qtPath(files, QStringLiteral("precious.bin"));
    // The target exists beforehand, so a success has to replace its content and a failure has to
    // leave it alone.
    writeFile(target, "precious");
    TFileDialogs::setNextFileName(target);
    harness->click("btnGetFile");
    (void)QTest::qWaitFor([&] { return idle(); }, 20000);
    // Repeats the check because the result of the wait is dropped, and stops here on a timeout, as
    // the widgets would not show a final outcome yet.
    ASSERT_TRUE(idle());
    if (c.succeeds) {
        EXPECT_EQ(message(), QStringLiteral("Succeeded")) << memo().toStdString();
        EXPECT_EQ(contentOf(target), QByteArray::fromStdString(kListing));
    } else {
        EXPECT_EQ(message(), QStringLiteral("Error"));
        EXPECT_EQ(page(), QStringLiteral("ErrorTab"));
        EXPECT_EQ(firstMemoLine(), QString::fromLatin1(c.errorLine)) << memo().toStdString();
        EXPECT_EQ(contentOf(target), QByteArray("precious"));
    }
    // Holds for both outcomes: no partial or temporary file may remain beside the target.
    EXPECT_EQ(folderEntries(qtPath(files)), QStringList({QStringLiteral("precious.bin")}));
    EXPECT_TRUE(TMessageBox::shown().empty()) << TMessageBox::shownTexts().join('\n').toStdString();
}

TEST_P(FaultTest, ListBucketsShowsTheOutcomeAndTheWindowGoesOn) {
    const FaultCase& c = GetParam();
    harness->click("btnListBuckets");
    // No wait here, unlike in the download test: the list command has to be finished when the
    // click returns.
    ASSERT_TRUE(idle());
    auto* list = harness->control<QListView>("lstItems");
    if (c.succeeds) {
        EXPECT_EQ(message(), QString()) << memo().toStdString();
        ASSERT_EQ(list->model()->rowCount(), 1);
        EXPECT_EQ(list->model()->index(0, 0).data().toString(), QStringLiteral("listed"));
        EXPECT_EQ(page(), QStringLiteral("XMLTab"));
    } else {
        EXPECT_EQ(message(), QStringLiteral("Error"));
        // Must be empty even where a complete listing arrived, as in ReasonOkWithServerError,
        // whose status is 500.
        EXPECT_EQ(list->model()->rowCount(), 0);
        EXPECT_EQ(page(), QStringLiteral("ErrorTab"));
        EXPECT_EQ(firstMemoLine(), QString::fromLatin1(c.errorLine)) << memo().toStdString();
    }
    // The same command again meets the same outcome: nothing was left behind.
    const QString before = memo();
    harness->click("btnListBuckets");
    EXPECT_TRUE(idle());
    EXPECT_EQ(memo(), before);
    EXPECT_TRUE(TMessageBox::shown().empty()) << TMessageBox::shownTexts().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& param) {
                             // The title becomes the last part of the test name, so titles must be
                             // unique and made of letters, digits and underscores only.
                             return std::string(param.param.title);
                         });

} // namespace
