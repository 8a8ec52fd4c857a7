#include "WindowHarness.h"

#include "Dialogs.h"

#include <QFile>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

WindowHarness::WindowHarness(const std::string& iniText) {
    MessageBox::reset();
    FileDialogs::reset();
    if (!iniText.empty()) {
        QFile file(m_dir.filePath(QStringLiteral("s3app.ini")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(iniText.data(), static_cast<qint64>(iniText.size()));
    }
    m_window = std::make_unique<TfrmMain>(QFile::encodeName(m_dir.filePath(QStringLiteral("s3app.ini"))).toStdString());
}

WindowHarness::~WindowHarness() {
    m_window.reset();
    MessageBox::reset();
    FileDialogs::reset();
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

void WindowHarness::click(const char* buttonName) {
    auto* button = control<QPushButton>(buttonName);
    ASSERT_NE(button, nullptr) << buttonName;
    QTest::mouseClick(button, Qt::LeftButton);
}

std::string httpResponse(int status, const std::string& reason, const std::string& body,
                         const std::string& contentType) {
    return "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

RequestLine requestLine(const std::string& rawRequest) {
    const std::size_t firstBlank = rawRequest.find(' ');
    const std::size_t secondBlank = rawRequest.find(' ', firstBlank + 1);
    if (firstBlank == std::string::npos || secondBlank == std::string::npos)
        return {};
    return {rawRequest.substr(0, firstBlank), rawRequest.substr(firstBlank + 1, secondBlank - firstBlank - 1)};
}

std::string headerValue(const std::string& rawRequest, const std::string& name) {
    const std::size_t end = rawRequest.find("\r\n\r\n");
    std::size_t start = rawRequest.find("\r\n");
    while (start != std::string::npos && start < end) {
        const std::size_t lineStart = start + 2;
        const std::size_t lineEnd = rawRequest.find("\r\n", lineStart);
        const std::string line = rawRequest.substr(lineStart, lineEnd - lineStart);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos &&
            QString::fromStdString(line.substr(0, colon)).compare(QString::fromStdString(name), Qt::CaseInsensitive) ==
                0) {
            std::size_t valueStart = colon + 1;
            while (valueStart < line.size() && line[valueStart] == ' ')
                ++valueStart;
            return line.substr(valueStart);
        }
        start = lineEnd;
    }
    return {};
}

std::string requestBody(const std::string& rawRequest) {
    const std::size_t end = rawRequest.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : rawRequest.substr(end + 4);
}
