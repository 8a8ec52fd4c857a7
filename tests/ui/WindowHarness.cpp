/*
 * Runs the application's main window for tests against a temporary folder and a loopback server. A
 * test scripts the server's answers, has an s3app.ini written that points at its port, shows the
 * window, clicks buttons by name and then reads back which requests arrived. The settings must be
 * on disk before the window is built, as it is given their path at that moment.
 */
#include "WindowHarness.h"

#include "support/RawRequest.h"
#include "support/ScriptedServer.h"
#include "ui/Dialogs.h"

#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

WindowHarness::WindowHarness(const std::string& iniText) {
    if (!iniText.empty())
        m_dir.write("s3app.ini", iniText);
    m_window = std::make_unique<TfrmMain>((m_dir.path() / "s3app.ini").string());
}

WindowHarness::~WindowHarness() {
    // The window goes first, while its folder and the recorder still exist.
    m_window.reset();
}

std::string WindowHarness::iniFor(const std::string& endpoint, const std::string& publicKey,
                                  const std::string& privateKey) {
    return "[KEYS]\nPublicKey=" + publicKey + "\nPrivateKey=" + privateKey + "\n\n[SERVICE]\nEndpoint=" + endpoint +
           "\n";
}

void WindowHarness::show() {
    m_window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
}

bool WindowHarness::idle() const {
    // The names are the object names of the buttons. A name that is not found would give a null
    // pointer here, so renaming a button means changing this list too.
    for (const char* name : {"btnLoad", "btnSave", "btnCreateBucket", "btnListBuckets", "btnListBucket",
                             "btnDeleteBucket", "btnDeleteBucketItem", "btnSaveFile", "btnGetFile"})
        if (!control<QPushButton>(name)->isEnabled())
            return false;
    return !control<QPushButton>("btnCancel")->isEnabled() && m_window->NoThreadActive();
}

void WindowHarness::click(const char* buttonName) {
    auto* button = control<QPushButton>(buttonName);
    // Leaves only click() when the button is missing; the calling test carries on with the failure
    // recorded.
    ASSERT_NE(button, nullptr) << buttonName;
    QTest::mouseClick(button, Qt::LeftButton);
}

std::string httpResponse(int status, const std::string& reason, const std::string& body,
                         const std::string& contentType) {
    // Content-Length counts the bytes of the body, so a UTF-8 body is measured correctly.
    return "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::unique_ptr<ScriptedServer> scriptedServer(std::vector<std::string> responses, ScriptedServer::Options options) {
    // Shared with the handler, which outlives this function; atomic, so that connections handled
    // on different threads would still draw different numbers.
    auto counter = std::make_shared<std::atomic<std::size_t>>(0);
    return std::make_unique<ScriptedServer>(
        [responses = std::move(responses), counter](ScriptedServer::Connection& connection) {
            // With two responses, connections 0, 1, 2 and 3 get answers 0, 1, 1 and 1. The list
            // must hold at least one response: for an empty one, size() - 1 wraps round to a huge
            // number.
            const std::size_t index = std::min((*counter)++, responses.size() - 1);
            connection.readRequest();
            connection.send(responses[index]);
            connection.close();
        },
        std::move(options));
}

std::vector<std::string> requestTargets(const ScriptedServer& server) {
    std::vector<std::string> targets;
    for (const std::string& raw : server.requests()) {
        const RawRequest request = parsedRequest(raw);
        targets.push_back(request.verb + " " + request.target);
    }
    return targets;
}

std::vector<std::string> requestTargetsButUploadsCheck(const ScriptedServer& server) {
    std::vector<std::string> targets = requestTargets(server);
    std::erase_if(targets, [](const std::string& target) {
        // "?uploads" is 8 characters long; the length test comes first so that size() - 8 cannot
        // wrap below zero.
        return target.size() > 8 && target.rfind("GET /", 0) == 0 && target.compare(target.size() - 8, 8, "?uploads") == 0;
    });
    return targets;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in QString's own
// namespace, the global one.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

std::unique_ptr<WindowHarness> WindowHarness::shownOn(std::uint16_t port) {
    auto harness = std::make_unique<WindowHarness>(iniFor("127.0.0.1:" + std::to_string(port)));
    harness->show();
    return harness;
}
