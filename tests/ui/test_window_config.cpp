/*
 * Checks how the window behaves for given contents of s3app.ini: which message boxes come up at
 * the first show, how the requests are then signed and addressed, and whether uploads go in parts.
 * Table-driven tests write a settings text, open a WindowHarness on it and compare the recorded
 * boxes or the requests a scripted server received. Answers to boxes and file dialogs must be
 * queued before the step that opens them. Where requests matter, the server is started first,
 * because its port goes into the settings. The last test builds the window directly, to see which
 * settings file it picks by default.
 */
#include "TestFiles.h"
#include "WindowHarness.h"
#include "config/AppConfig.h"
#include "storage/uS3Storage.h"
#include "support/RawRequest.h"
#include "support/ScriptedServer.h"
#include "ui/Dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>

namespace {

// The start-up box names the file to edit by its full path.
QString noKeyText(const QString& iniPath) {
    // The whole sentence is compared, so a change to the window's wording has to be made here too.
    return QStringLiteral("No key is set; you must sign up to S3 and edit ") + iniPath +
           QStringLiteral(" to use this application");
}
// For windows opened through the harness, whose settings file is s3app.ini in the harness's own
// folder.
QString noKeyText(const WindowHarness& harness) {
    return noKeyText(qtPath(harness.dir(), QStringLiteral("s3app.ini")));
}

// A case title as a test name: every character but letters and digits becomes '_'.
std::string testName(std::string title) {
    // GoogleTest takes only letters, digits and underscores in these names, so "lower-case names"
    // becomes lower_case_names. Two titles that differ only in punctuation would collide. The cast
    // is needed because isalnum is undefined for negative char values.
    for (char& c : title)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return title;
}

struct IniCase {
    const char* title;
    const char* ini; // empty: no file
    // Whether the no-key box is expected. The placeholder is matched with its case: "YOUR KEY
    // HERE" warns, "your key here" passes as a key. Section and setting names are matched without
    // regard to case.
    bool warns;
};

// The reading rule itself is tested in tests/config; these cases check that the
// window applies it, with the warning and without.
const IniCase IniCases[] = {
    {"no file", "", true},
    {"key set", "[KEYS]\nPublicKey=abc\nPrivateKey=secret\n", false},
    {"placeholder", "[KEYS]\nPublicKey=YOUR KEY HERE\nPrivateKey=secret\n", true},
    {"placeholder in lower case", "[KEYS]\nPublicKey=your key here\n", false},
    {"no PrivateKey line", "[KEYS]\nPublicKey=abc\n", false},
    {"lower-case names", "[keys]\npublickey=abc\n", false},
};

class IniWarningTest : public ::testing::TestWithParam<IniCase> {};

TEST_P(IniWarningTest, WarnsOnceWhenNoKeyIsSet) {
    const IniCase& entry = GetParam();
    WindowHarness harness(entry.ini);
    // Queued for every case, including those where no box is expected.
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness.show();
    // Hiding and showing again proves that the warning belongs to the first show only: a second
    // box would make the count 2.
    harness.window().hide();
    harness.show();
    if (entry.warns) {
        ASSERT_EQ(TMessageBox::shown().size(), 1u);
        EXPECT_EQ(TMessageBox::shown()[0].kind, TMessageBox::Kind::Information);
        EXPECT_EQ(TMessageBox::shown()[0].text, noKeyText(harness));
        EXPECT_EQ(TMessageBox::shown()[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    } else {
        EXPECT_TRUE(TMessageBox::shown().empty()) << TMessageBox::shownTexts().join(QStringLiteral("|")).toStdString();
    }
    // Either way the window stays up with every command available.
    EXPECT_TRUE(harness.window().isVisible());
    // A missing key is a warning, not a lock: the commands stay usable.
    EXPECT_TRUE(harness.control<QWidget>("btnListBuckets")->isEnabled());
}

// Makes one test per table row, named after its title, so a failure names the case directly.
INSTANTIATE_TEST_SUITE_P(IniFiles, IniWarningTest, ::testing::ValuesIn(IniCases),
                         [](const auto& param) { return testName(param.param.title); });

struct KeyCase {
    const char* title;
    const char* keysSection;
    // Only the start is compared, since the signature after it changes with the request's date.
    // The colon matters: it shows that the key id ends there, so a quote kept from 'abc' would
    // fail the check.
    const char* expectedAuthorizationStart;
};

// The keys as read reach the request: the key id names the signature and forms the prefix.
const KeyCase KeyCases[] = {
    {"plain", "[KEYS]\nPublicKey=abc\nPrivateKey=secret\n", "AWS abc:"},
    {"quoted", "[KEYS]\nPublicKey='abc'\nPrivateKey=\"secret\"\n", "AWS abc:"},
    {"lower-case names", "[keys]\npublickey=abc\nprivatekey=secret\n", "AWS abc:"},
};

class KeyReadingTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyReadingTest, KeyIdSignsAndPrefixesTheRequest) {
    auto server = ScriptedServer::fixedResponse(httpResponse(200, "OK", ""));
    // The [SERVICE] header is glued straight on, so each keysSection must end with a newline.
    const std::string ini =
        std::string(GetParam().keysSection) + "[SERVICE]\nEndpoint=127.0.0.1:" + std::to_string(server->port()) + "\n";
    WindowHarness harness(ini);
    harness.show();
    ASSERT_TRUE(TMessageBox::shown().empty());
    harness.click("btnCreateBucket");
    // requests() is read only after one exchange has finished; otherwise at(0) could throw on an
    // empty list.
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    const RawRequest request = parsedRequest(server->requests().at(0));
    EXPECT_EQ(request.verb, "PUT");
    // The key id abc is put in front of the window's bucket name TestBucket, joined by a hyphen.
    EXPECT_EQ(request.target, "/abc-TestBucket");
    // rfind with position 0 can match only at the very start, so a result of 0 means "starts
    // with".
    EXPECT_EQ(request.header("Authorization").rfind(GetParam().expectedAuthorizationStart, 0), 0u)
        << request.header("Authorization");
}

INSTANTIATE_TEST_SUITE_P(IniFiles, KeyReadingTest, ::testing::ValuesIn(KeyCases),
                         [](const auto& param) { return testName(param.param.title); });

struct SignatureSettingCase {
    const char* title;
    const char* serviceLines; // below "[SERVICE]", before the endpoint
    // The scheme and key id the Authorization header must begin with; this tells version 2 ("AWS
    // abc:") from version 4.
    const char* authorizationStart;
    const char* message; // the box shown at start; empty: none
};

const SignatureSettingCase kSignatureSettings[] = {
    {"default", "", "AWS abc:", ""},
    {"version 2", "Signature=2\n", "AWS abc:", ""},
    {"version 4", "Signature=4\n", "AWS4-HMAC-SHA256 Credential=abc/", ""},
    {"version 4 in a region", "Signature=4\nRegion=eu-west-1\n", "AWS4-HMAC-SHA256 Credential=abc/", ""},
    {"unknown version", "Signature=5\nRegion=eu-west-1\n", "AWS abc:",
     "The setting Signature=5 in the [SERVICE] section of s3app.ini is not known: it must be 2 or 4. Requests are "
     "signed with Signature Version 2 until it is corrected."},
};

class SignatureSettingTest : public ::testing::TestWithParam<SignatureSettingCase> {};

TEST_P(SignatureSettingTest, ChoosesHowRequestsAreSignedAndSaysWhenItCannot) {
    const SignatureSettingCase& entry = GetParam();
    auto server = ScriptedServer::fixedResponse(httpResponse(200, "OK", ""));
    // Endpoint follows serviceLines directly, so each non-empty value there must end with a
    // newline.
    const std::string ini = std::string("[KEYS]\nPublicKey=abc\nPrivateKey=secret\n[SERVICE]\n") + entry.serviceLines +
                            "Endpoint=127.0.0.1:" + std::to_string(server->port()) + "\n";
    WindowHarness harness(ini);
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness.show();
    harness.window().hide();
    harness.show();
    // An unknown version is reported but does not block: the request below is still sent, signed
    // as version 2.
    if (*entry.message != '\0') {
        // Once, and only when the window is first shown.
        ASSERT_EQ(TMessageBox::shown().size(), 1u);
        EXPECT_EQ(TMessageBox::shown()[0].kind, TMessageBox::Kind::Information);
        EXPECT_EQ(TMessageBox::shown()[0].text, QString::fromUtf8(entry.message));
    } else {
        EXPECT_TRUE(TMessageBox::shown().empty()) << TMessageBox::shownTexts().join(QStringLiteral("|")).toStdString();
    }
    harness.click("btnCreateBucket");
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    const std::string request = server->requests().at(0);
    const std::string authorization = parsedRequest(request).header("Authorization");
    EXPECT_EQ(authorization.rfind(entry.authorizationStart, 0), 0u) << authorization;
    // Taken from the header actually sent, not from the case, so the date checks below follow the
    // scheme really used.
    const bool v4 = authorization.rfind("AWS4-", 0) == 0;
    // Version 4 names its region and sends no Date; version 2 sends one.
    EXPECT_EQ(parsedRequest(request).header("Date").empty(), v4);
    EXPECT_EQ(parsedRequest(request).header("x-amz-date").empty(), !v4);
    if (v4) {
        // Without a Region line the default us-east-1 is expected. The unknown-version case names
        // a region too, but it is signed as version 2 and never gets here.
        const std::string region =
            std::string(entry.serviceLines).find("Region=eu-west-1") != std::string::npos ? "eu-west-1" : "us-east-1";
        // The day comes before the region in the credential scope and changes, so the text is
        // searched for from the slash after it. The closing comma and space mark the end of the
        // scope.
        EXPECT_NE(authorization.find("/" + region + "/s3/aws4_request, "), std::string::npos) << authorization;
    }
}

INSTANTIATE_TEST_SUITE_P(IniFiles, SignatureSettingTest, ::testing::ValuesIn(kSignatureSettings),
                         [](const ::testing::TestParamInfo<SignatureSettingCase>& param) {
                             // The same replacement as in testName: "version 4 in a region"
                             // becomes version_4_in_a_region.
                             std::string name = param.param.title;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST(SignatureSetting, AnUnknownVersionIsSaidAfterTheMissingKey) {
    // With no [KEYS] section there is no key either, so both messages are due and their order can
    // be checked.
    WindowHarness harness("[SERVICE]\nSignature=four\n");
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness.show();
    ASSERT_EQ(TMessageBox::shown().size(), 2u);
    EXPECT_EQ(TMessageBox::shown()[0].text, noKeyText(harness));
    EXPECT_TRUE(TMessageBox::shown()[1].text.startsWith(QStringLiteral("The setting Signature=four ")))
        << TMessageBox::shown()[1].text.toStdString();
    EXPECT_TRUE(harness.control<QWidget>("btnListBuckets")->isEnabled());
}

TEST(TransferSettings, AValueOutOfRangeIsSaidOnceAtTheFirstShow) {
    // PartSize=4 is one below its minimum of 5, Connections=33 one above its maximum of 32, and
    // "big" is no number at all. The key is set, so no box about it mixes in.
    WindowHarness harness(
        "[KEYS]\nPublicKey=abc\n[SERVICE]\nSignature=5\nConnections=33\nPartSize=4\nMultipartThreshold=big\n");
    // One answer for each of the four boxes expected.
    for (int i = 0; i < 4; ++i)
        TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness.show();
    harness.window().hide();
    harness.show();
    // Counted after the second show, so four also means that none was repeated. The boxes come in
    // a fixed order, signature, threshold, part size, connections, which is not the order of the
    // lines in the settings.
    ASSERT_EQ(TMessageBox::shown().size(), 4u) << TMessageBox::shownTexts().join(QStringLiteral("|")).toStdString();
    EXPECT_TRUE(TMessageBox::shown()[0].text.startsWith(QStringLiteral("The setting Signature=5 ")));
    EXPECT_EQ(TMessageBox::shown()[1].text,
              QStringLiteral("The setting MultipartThreshold=big in the [SERVICE] section of s3app.ini is not a whole "
                             "number of MiB from 0 to 5120. 64 MiB are used until it is corrected."));
    EXPECT_EQ(TMessageBox::shown()[2].text,
              QStringLiteral("The setting PartSize=4 in the [SERVICE] section of s3app.ini is not a whole number of "
                             "MiB from 5 to 5120. 16 MiB are used until it is corrected."));
    EXPECT_EQ(TMessageBox::shown()[3].text,
              QStringLiteral("The setting Connections=33 in the [SERVICE] section of s3app.ini is not a whole number "
                             "from 1 to 32. 8 is used until it is corrected."));
    for (const auto& box : TMessageBox::shown())
        EXPECT_EQ(box.kind, TMessageBox::Kind::Information) << box.text.toStdString();
}

// The storage client's own defaults serve whatever uses it without the window's
// settings; both say the same.
TEST(TransferSettings, TheStorageClientsDefaultsAreTheSettingsDefaults) {
    // The settings count in MiB and the client in bytes: 64 MiB << 20 is 67108864. Widening to 64
    // bits before the shift keeps large values right, as the upper limit of 5120 MiB gives
    // 5368709120, too much for 32 bits.
    EXPECT_EQ(TS3Storage::DefaultMultipartThreshold, std::int64_t{TAppConfig::DefaultMultipartThresholdMiB} << 20);
    EXPECT_EQ(TS3Storage::DefaultPartSize, std::int64_t{TAppConfig::DefaultPartSizeMiB} << 20);
    EXPECT_EQ(TS3Storage::DefaultConnections, TAppConfig::DefaultConnections);
}

// The window hands the threshold to the storage client: with 0 even a small file
// goes in parts (here one), and one byte is above it. One connection, since the
// scripted answers go to the connections in the order they come.
TEST(TransferSettings, AFileAboveTheThresholdGoesInParts) {
    // The answers must stand in the order of the requests: starting the upload, its one part,
    // completing it. The id U1 given in the first has to come back in the other two.
    auto server = scriptedServer(
        {httpResponse(200, "OK",
                      "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><UploadId>U1</UploadId>"
                      "</InitiateMultipartUploadResult>"),
         "HTTP/1.0 200 OK\r\nETag: \"p1\"\r\nContent-Length: 0\r\n\r\n",
         httpResponse(200, "OK",
                      "<CompleteMultipartUploadResult><ETag>\"00000000000000000000000000000000-1\"</ETag>"
                      "</CompleteMultipartUploadResult>")});
    WindowHarness harness("[KEYS]\nPublicKey=abc\nPrivateKey=secret\n[SERVICE]\nMultipartThreshold=0\nConnections="
                          "1\nEndpoint=127.0.0.1:" +
                          std::to_string(server->port()) + "\n");
    harness.show();
    ASSERT_TRUE(TMessageBox::shown().empty()) << TMessageBox::shownTexts().join(QStringLiteral("|")).toStdString();
    const QString path = qtPath(harness.dir(), QStringLiteral("one.bin"));
    // One byte is enough: 1 is above the threshold of 0, and it fits in a single part.
    writeFile(path, QByteArray("x"));
    TFileDialogs::setNextFileName(path);
    harness.click("btnSaveFile");
    // The button is off while the transfer runs, so its return marks the end, whether the upload
    // worked or failed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return harness.control<QWidget>("btnSaveFile")->isEnabled(); }, 10000));
    // The object is named after the chosen file. The list is compared whole, so it also shows that
    // no abort request follows the failed check.
    EXPECT_EQ(requestTargets(*server), (std::vector<std::string>{"POST /abc-TestBucket/one.bin?uploads",
                                                                 "PUT /abc-TestBucket/one.bin?partNumber=1&uploadId=U1",
                                                                 "POST /abc-TestBucket/one.bin?uploadId=U1"}));
    // The ETag the completion names is no MD5 of this one part: the check fails, and says so.
    EXPECT_EQ(harness.control<QLabel>("lbMessage")->text(), QStringLiteral("Error"));
}

TEST(ConfigLocation, DefaultIsBesideTheExecutableNotTheWorkingDirectory) {
    const QString besideExecutable = QCoreApplication::applicationDirPath() + QStringLiteral("/s3app.ini");
    // A file there would be read in place of the missing one and change the outcome, so the test
    // stops before it touches the working directory.
    ASSERT_FALSE(QFile::exists(besideExecutable)) << "a stray s3app.ini beside the test executable";
    const TempDir workingDir;
    // This file does hold a key. If the window read it, no box would appear and the count below
    // would be 0.
    workingDir.write("s3app.ini", "[KEYS]\nPublicKey=abc\n");
    // The working directory is shared by the whole process, so it is remembered here and put back
    // at the end for the tests that follow.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(qtPath(workingDir)));

    // The window is made here without a WindowHarness, so the test brings its own recorder, which
    // has to be in place before the window shows its first box.
    const TDialogRecorder recorder;
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    {
        // The inner block ends the window's life before the working directory is switched back and
        // before the recorder goes.
        TfrmMain window;
        EXPECT_EQ(QString::fromStdString(window.ConfigFile()), besideExecutable);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The file in the working directory is not read: no key, so the warning shows.
        ASSERT_EQ(TMessageBox::shown().size(), 1u);
        EXPECT_EQ(TMessageBox::shown()[0].text, noKeyText(besideExecutable));
    }
    QDir::setCurrent(previous);
}

} // namespace
