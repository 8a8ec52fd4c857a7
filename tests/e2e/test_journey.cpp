#include "support/S3rver.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "ui/Dialogs.h"
#include "ui/ufrmMain.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

enum class Scheme { Http, Https };

QByteArray sha256(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

// One formatted run of the document: its text and whether it is bold / italic.
struct TextRun {
    QString text;
    bool bold;
    bool italic;
    bool operator==(const TextRun&) const = default;
};

std::vector<TextRun> runsOf(const QTextDocument& document) {
    std::vector<TextRun> runs;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            const TextRun run{fragment.text(), format.fontWeight() >= QFont::Bold, format.fontItalic()};
            if (!runs.empty() && runs.back().bold == run.bold && runs.back().italic == run.italic)
                runs.back().text += run.text;
            else
                runs.push_back(run);
        }
        if (block.next().isValid() && !runs.empty())
            runs.back().text += QLatin1Char('\n');
    }
    return runs;
}

class Journey : public ::testing::TestWithParam<Scheme> {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::is_directory(m_dir.path()));
        const std::string dir = m_dir.path().string();
        S3rver::Options options;
        if (GetParam() == Scheme::Https) {
            m_ca = std::make_unique<TestCa>();
            const auto files = m_ca->issueServerCert(dir, {"localhost"}, {"127.0.0.1"});
            options.certFile = files.certFile;
            options.keyFile = files.keyFile;
            // The client verifies the server against OpenSSL's default paths.
            ::setenv("SSL_CERT_FILE", m_ca->writeCaCert(dir).c_str(), 1);
            ::unsetenv("SSL_CERT_DIR");
        }
        m_server = std::make_unique<S3rver>(options);

        const std::string iniText = std::string("[KEYS]\nPublicKey=") + S3rver::DemoAccessKeyId +
                                    "\nPrivateKey=" + S3rver::DemoSecretKey +
                                    "\n[SERVICE]\nEndpoint=" + m_server->endpoint() + "\n";
        const std::string ini = m_dir.write("s3app.ini", iniText).string();
        TMessageBox::reset();
        TFileDialogs::reset();
        m_window = std::make_unique<TfrmMain>(ini);
        m_window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
        control<QCheckBox>("chkUseSSL")->setChecked(GetParam() == Scheme::Https);
    }

    void TearDown() override {
        if (m_window)
            m_window->close();
        m_window.reset();
        m_server.reset();
    }

    template <typename T> T* control(const char* name) {
        T* found = m_window->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    void click(const char* button) { QTest::mouseClick(control<QPushButton>(button), Qt::LeftButton); }

    // Starts a transfer and waits until the window is idle again.
    void transfer(const char* button) {
        click(button);
        ASSERT_TRUE(QTest::qWaitFor([&] { return control<QPushButton>(button)->isEnabled(); }, 60000));
    }

    QString message() { return control<QLabel>("lbMessage")->text(); }
    QWidget* page() { return control<QTabWidget>("PageControl1")->currentWidget(); }
    QWidget* tab(const char* name) { return m_window->findChild<QWidget*>(QString::fromLatin1(name)); }
    QStringList listed() {
        QStringList names;
        auto* list = control<QListWidget>("lstItems");
        for (int i = 0; i < list->count(); ++i)
            names << list->item(i)->text();
        return names;
    }
    void select(const QString& name) {
        auto* list = control<QListWidget>("lstItems");
        const auto items = list->findItems(name, Qt::MatchExactly);
        ASSERT_EQ(items.size(), 1) << name.toStdString();
        const QRect rect = list->visualItemRect(items.front());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    }
    QString errorText() { return control<QPlainTextEdit>("Memo1")->toPlainText(); }
    QString inDir(const QString& name) const {
        return QFile::decodeName(QByteArray::fromStdString(m_dir.path().string())) + QLatin1Char('/') + name;
    }

    TempDir m_dir;
    std::unique_ptr<TestCa> m_ca;
    std::unique_ptr<S3rver> m_server;
    std::unique_ptr<TfrmMain> m_window;
};

TEST_P(Journey, FromEmptyAccountToEmptyAccount) {
    // An empty account lists nothing.
    click("btnListBuckets");
    EXPECT_EQ(message(), QString());
    EXPECT_TRUE(listed().isEmpty());
    EXPECT_EQ(control<QLabel>("lbItemName")->text(), "Buckets");
    EXPECT_EQ(page(), tab("XMLTab"));

    // The bucket is created under the key prefix and listed without it.
    ASSERT_TRUE(control<QCheckBox>("chkUsePrefix")->isChecked());
    ASSERT_TRUE(control<QCheckBox>("chkEncodeObjectNames")->isChecked());
    control<QLineEdit>("EbBucketName")->setText("journey");
    click("btnCreateBucket");
    ASSERT_EQ(message(), QString()) << errorText().toStdString();
    EXPECT_EQ(page(), tab("XMLTab")); // bucket commands leave the page as it was
    click("btnListBuckets");
    EXPECT_EQ(message(), QString());
    EXPECT_EQ(listed(), QStringList{"journey"});
    control<QLineEdit>("EbBucketName")->clear();
    select("journey");
    EXPECT_EQ(control<QLineEdit>("EbBucketName")->text(), "journey");

    // A few MiB of random bytes under a name with a blank and a non-ASCII letter.
    const QString fileName = QString::fromUtf8("random d\u00e9j\u00e0 vu.bin");
    const QString source = inDir(fileName);
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray bytes(3 * 1024 * 1024 + 17, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    TFileDialogs::setNextFileName(source);
    transfer("btnSaveFile");
    ASSERT_EQ(message(), "Succeeded") << errorText().toStdString();
    EXPECT_EQ(control<QLineEdit>("ebObjectName")->text(), fileName);
    EXPECT_EQ(page(), tab("XMLTab"));

    click("btnListBucket");
    EXPECT_EQ(message(), QString());
    EXPECT_EQ(control<QLabel>("lbItemName")->text(), "Bucket items");
    EXPECT_EQ(listed(), QStringList{fileName});
    control<QLineEdit>("ebObjectName")->clear();
    select(fileName);
    EXPECT_EQ(control<QLineEdit>("ebObjectName")->text(), fileName);

    const QString copy = inDir("copy.bin");
    TFileDialogs::setNextFileName(copy);
    transfer("btnGetFile");
    ASSERT_EQ(message(), "Succeeded") << errorText().toStdString();
    EXPECT_EQ(sha256(copy), sha256(source));
    EXPECT_EQ(page(), tab("XMLTab"));
    EXPECT_EQ(listed(), QStringList{fileName}); // transfers leave the list alone

    // A document with bold and italic words goes up and comes back the same.
    auto* editor = control<QTextEdit>("RichEdit1");
    control<QTabWidget>("PageControl1")->setCurrentWidget(tab("DocumentTab"));
    editor->setFocus();
    QTest::keyClicks(editor, "Plain ");
    click("btnBold");
    QTest::keyClicks(editor, "bold");
    click("btnBold");
    QTest::keyClicks(editor, " and ");
    click("btnItalic");
    QTest::keyClicks(editor, "italic ");
    editor->insertPlainText(QString::fromUtf8("\u00fcml\u00e4ut \u20ac")); // keyClicks types ASCII only
    const std::vector<TextRun> typed = runsOf(*editor->document());
    ASSERT_EQ(typed.size(), 4u);
    EXPECT_TRUE(typed[1].bold);
    EXPECT_TRUE(typed[3].italic);

    control<QLineEdit>("ebObjectName")->setText("notes.rtf");
    transfer("btnSave");
    ASSERT_EQ(message(), "Succeeded") << errorText().toStdString();
    EXPECT_EQ(page(), tab("DocumentTab"));
    editor->clear();
    control<QTabWidget>("PageControl1")->setCurrentWidget(tab("XMLTab"));
    transfer("btnLoad");
    ASSERT_EQ(message(), "Succeeded") << errorText().toStdString();
    EXPECT_EQ(page(), tab("DocumentTab"));
    EXPECT_EQ(runsOf(*editor->document()), typed);

    // Both items and then the bucket go, each after an OK.
    for (const QString& item : {QString("notes.rtf"), fileName}) {
        control<QLineEdit>("ebObjectName")->setText(item);
        TMessageBox::setNextAnswer(QMessageBox::Ok);
        click("btnDeleteBucketItem");
        EXPECT_EQ(TMessageBox::shownTexts().back(), "This will delete the item: " + item + ". OK to continue?");
        ASSERT_EQ(message(), QString()) << errorText().toStdString();
    }
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    click("btnDeleteBucket");
    EXPECT_EQ(TMessageBox::shownTexts().back(), "This will delete the bucket: journey. OK to continue?");
    ASSERT_EQ(message(), QString()) << errorText().toStdString();
    EXPECT_EQ(page(), tab("DocumentTab"));

    click("btnListBuckets");
    EXPECT_EQ(message(), QString());
    EXPECT_TRUE(listed().isEmpty());
    EXPECT_EQ(page(), tab("XMLTab"));
}

INSTANTIATE_TEST_SUITE_P(Schemes, Journey, ::testing::Values(Scheme::Http, Scheme::Https),
                         [](const ::testing::TestParamInfo<Scheme>& param) {
                             return param.param == Scheme::Http ? "Http" : "Https";
                         });

} // namespace
