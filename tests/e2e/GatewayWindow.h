#pragma once

#include "GatewaySuite.h"
#include "support/Rgw.h"
#include "support/TempDir.h"
#include "ui/Dialogs.h"
#include "ui/ufrmMain.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

enum class Signature { V2, V4 };

// A GatewaySuite whose tests drive the real window, once for each signature:
// the window on an s3app.ini of the test's own, its boxes and dialogs recorded.
template <typename TSuite> class GatewayWindowSuite : public GatewaySuite<TSuite, Signature> {
protected:
    void TearDown() override {
        if (m_window)
            m_window->close();
        m_window.reset();
        m_recorder.reset();
    }

    bool v4() const { return this->GetParam() == Signature::V4; }

    // The window on account's keys against endpoint, signing as the parameter
    // says, with moreServiceLines ("Name=value\n" each) in [SERVICE].
    void openWindow(const Rgw::Account& account, const std::string& endpoint,
                    const std::string& moreServiceLines = "") {
        const std::string ini = (m_dir.path() / "s3app.ini").string();
        std::ofstream(ini) << "[KEYS]\nPublicKey=" << account.accessKeyId << "\nPrivateKey=" << account.secretKey
                           << "\n[SERVICE]\nEndpoint=" << endpoint << "\n"
                           << (v4() ? "Signature=4\n" : "") << moreServiceLines;
        m_recorder.emplace();
        m_window = std::make_unique<TfrmMain>(ini);
        m_window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    }

    template <typename T> T* control(const char* name) {
        T* found = m_window->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    void click(const char* button) { QTest::mouseClick(control<QPushButton>(button), Qt::LeftButton); }
    QString message() { return control<QLabel>("lbMessage")->text(); }
    std::string errorText() { return control<QPlainTextEdit>("Memo1")->toPlainText().toStdString(); }

    TempDir m_dir;
    std::unique_ptr<TfrmMain> m_window;
    // Records the window's boxes and dialogs; made before the window, gone after it.
    std::optional<TDialogRecorder> m_recorder;
};
