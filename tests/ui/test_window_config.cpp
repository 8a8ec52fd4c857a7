#include "TestFiles.h"
#include "WindowHarness.h"
#include "config/AppConfig.h"
#include "support/RawRequest.h"
#include "support/ScriptedServer.h"
#include "ui/Dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

const QString NoKeyText =
    QStringLiteral("No key is set; you must sign up to S3 and edit s3app.ini to use this application");

// A case title as a test name: every character but letters and digits becomes '_'.
std::string testName(std::string title) {
    for (char& c : title)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return title;
}

struct IniCase {
    const char* title;
    const char* ini; // empty: no file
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
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness.show();
    harness.window().hide();
    harness.show();
    if (entry.warns) {
        ASSERT_EQ(TMessageBox::shown().size(), 1u);
        EXPECT_EQ(TMessageBox::shown()[0].kind, TMessageBox::Kind::Information);
        EXPECT_EQ(TMessageBox::shown()[0].text, NoKeyText);
        EXPECT_EQ(TMessageBox::shown()[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    } else {
        EXPECT_TRUE(TMessageBox::shown().empty()) << TMessageBox::shownTexts().join(QStringLiteral("|")).toStdString();
    }
    // Either way the window stays up with every command available.
    EXPECT_TRUE(harness.window().isVisible());
    EXPECT_TRUE(harness.control<QWidget>("btnListBuckets")->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(IniFiles, IniWarningTest, ::testing::ValuesIn(IniCases),
                         [](const auto& param) { return testName(param.param.title); });

struct KeyCase {
    const char* title;
    const char* keysSection;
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
    const std::string ini =
        std::string(GetParam().keysSection) + "[SERVICE]\nEndpoint=127.0.0.1:" + std::to_string(server->port()) + "\n";
    WindowHarness harness(ini);
    harness.show();
    ASSERT_TRUE(TMessageBox::shown().empty());
    harness.click("btnCreateBucket");
    ASSERT_TRUE(server->waitForFinished(1, std::chrono::seconds(10)));
    const RawRequest request = parsedRequest(server->requests().at(0));
    EXPECT_EQ(request.verb, "PUT");
    EXPECT_EQ(request.target, "/abc-TestBucket");
    EXPECT_EQ(request.header("Authorization").rfind(GetParam().expectedAuthorizationStart, 0), 0u)
        << request.header("Authorization");
}

INSTANTIATE_TEST_SUITE_P(IniFiles, KeyReadingTest, ::testing::ValuesIn(KeyCases),
                         [](const auto& param) { return testName(param.param.title); });

TEST(ConfigLocation, DefaultIsBesideTheExecutableNotTheWorkingDirectory) {
    const QString besideExecutable = QCoreApplication::applicationDirPath() + QStringLiteral("/s3app.ini");
    ASSERT_FALSE(QFile::exists(besideExecutable)) << "a stray s3app.ini beside the test executable";
    const TempDir workingDir;
    workingDir.write("s3app.ini", "[KEYS]\nPublicKey=abc\n");
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(qtPath(workingDir)));

    TMessageBox::reset();
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    {
        TfrmMain window;
        EXPECT_EQ(QString::fromStdString(window.ConfigFile()), besideExecutable);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The file in the working directory is not read: no key, so the warning shows.
        ASSERT_EQ(TMessageBox::shown().size(), 1u);
        EXPECT_EQ(TMessageBox::shown()[0].text, NoKeyText);
    }
    QDir::setCurrent(previous);
    TMessageBox::reset();
}

} // namespace
