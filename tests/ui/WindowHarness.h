#pragma once

#include "support/ScriptedServer.h"
#include "support/TempDir.h"
#include "ui/Dialogs.h"
#include "ui/ufrmMain.h"

#include <QString>
#include <QTest>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Waits (running the event loop) until the condition holds or ten seconds passed,
// then checks it the GoogleTest way.
#define EXPECT_EVENTUALLY(condition)                                                                                   \
    do {                                                                                                               \
        (void)QTest::qWaitFor([&] { return static_cast<bool>(condition); }, 10000);                                    \
        EXPECT_TRUE(condition);                                                                                        \
    } while (0)
#define EXPECT_EVENTUALLY_EQ(actual, expected)                                                                         \
    do {                                                                                                               \
        (void)QTest::qWaitFor([&] { return (actual) == (expected); }, 10000);                                          \
        EXPECT_EQ(actual, expected);                                                                                   \
    } while (0)

// One test's own folder, its s3app.ini and the window that reads it. The window is
// shown (and FormShow run) by show(); boxes and dialogs are answered through the seams,
// recorded from the harness's start until it goes.
class WindowHarness {
public:
    // iniText empty: no s3app.ini at all.
    explicit WindowHarness(const std::string& iniText);
    ~WindowHarness();

    // An s3app.ini with the demo key pair and the given endpoint ("127.0.0.1:<port>").
    static std::string iniFor(const std::string& endpoint, const std::string& publicKey = "demokey",
                              const std::string& privateKey = "demosecret");

    // A shown window whose s3app.ini points at a loopback server on port.
    static std::unique_ptr<WindowHarness> shownOn(std::uint16_t port);

    TfrmMain& window() { return *m_window; }
    // Shows the window and waits until it is exposed.
    void show();

    template <typename T> T* control(const char* name) const {
        return m_window->findChild<T*>(QString::fromLatin1(name));
    }

    // Clicks the named button and lets the event loop run once.
    void click(const char* buttonName);
    // The nine command buttons on, Cancel off and no transfer running: the window
    // takes the next command.
    bool idle() const;

    // The folder that holds the window's s3app.ini.
    const TempDir& dir() const { return m_dir; }

private:
    // Before the window, so that it records until the window is gone.
    TDialogRecorder m_recorder;
    TempDir m_dir;
    std::unique_ptr<TfrmMain> m_window;
};

// A loopback server that answers connection i with responses[i] (the last one again
// once they run out) and closes.
std::unique_ptr<ScriptedServer> scriptedServer(std::vector<std::string> responses,
                                               ScriptedServer::Options options = {});
// The targets ("/bucket/key") of all requests the server has read, in order.
std::vector<std::string> requestTargets(const ScriptedServer& server);
// The same without the look for unfinished uploads ("GET /bucket?uploads") that
// follows every listing of a bucket's items.
std::vector<std::string> requestTargetsButUploadsCheck(const ScriptedServer& server);

// Readable QString values in test failure messages.
void PrintTo(const QString& text, std::ostream* out);

// A complete HTTP/1.0 response.
std::string httpResponse(int status, const std::string& reason, const std::string& body,
                         const std::string& contentType = "application/xml");
