#include "http/HTTPSend.h"
#include "storage/Signing.h"
#include "storage/TempDownload.h"
#include "storage/uS3Storage.h"
#include "support/ResettingRelay.h"
#include "support/Rgw.h"
#include "support/S3rver.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "ui/Dialogs.h"
#include "ui/ufrmMain.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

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

// How the window signs its requests.
enum class Signature { V2, V4 };

// What the window's settings file holds.
struct WindowSettings {
    std::string publicKey;
    std::string privateKey;
    std::string endpoint;
    Signature signature = Signature::V2;
    std::string moreServiceLines = {}; // further lines of the [SERVICE] section
};

std::string iniText(const WindowSettings& settings) {
    std::string text = "[KEYS]\nPublicKey=" + settings.publicKey + "\nPrivateKey=" + settings.privateKey +
                       "\n[SERVICE]\nEndpoint=" + settings.endpoint + "\n";
    switch (settings.signature) {
    case Signature::V2:
        break; // the default, so the file says nothing about it
    case Signature::V4:
        text += "Signature=4\n";
        break;
    }
    return text + settings.moreServiceLines;
}

const char* schemeName(Scheme scheme) {
    return scheme == Scheme::Http ? "http" : "https";
}

const char* signatureName(Signature signature) {
    switch (signature) {
    case Signature::V2:
        return "v2";
    case Signature::V4:
        return "v4";
    }
    return "";
}

// Runs the event loop until done() holds or ms passed. Unlike QTest::qWaitFor,
// which sleeps between its rounds, it hands each progress message of a transfer
// to the window as soon as it comes, so the worker, which waits for every one,
// runs at its own pace.
bool waitUntil(const std::function<bool()>& done, int ms) {
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done() || clock.elapsed() > ms)
            loop.quit();
    });
    poll.start(5);
    if (!done())
        loop.exec();
    return done();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The real window on its own settings file, driven by mouse and keyboard.
class WindowJourney : public ::testing::Test {
protected:
    void TearDown() override {
        if (m_window)
            m_window->close();
        m_window.reset();
    }

    void openWindow(const WindowSettings& settings, Scheme scheme) {
        ASSERT_TRUE(std::filesystem::is_directory(m_dir.path()));
        const std::string ini = inDir("s3app.ini").toStdString();
        std::ofstream(ini) << iniText(settings);
        m_recorder.emplace();
        m_window = std::make_unique<TfrmMain>(ini);
        m_window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
        control<QCheckBox>("chkUseSSL")->setChecked(scheme == Scheme::Https);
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
        ASSERT_TRUE(waitUntil([&] { return control<QPushButton>(button)->isEnabled(); }, 60000));
    }

    QString message() { return control<QLabel>("lbMessage")->text(); }
    QWidget* page() { return control<QTabWidget>("PageControl1")->currentWidget(); }
    QWidget* tab(const char* name) { return m_window->findChild<QWidget*>(QString::fromLatin1(name)); }
    QStringList listed() {
        QStringList names;
        auto* list = control<QListView>("lstItems");
        for (int i = 0; i < list->model()->rowCount(); ++i)
            names << list->model()->index(i, 0).data().toString();
        return names;
    }
    void select(const QString& name) {
        auto* list = control<QListView>("lstItems");
        const auto items =
            list->model()->match(list->model()->index(0, 0), Qt::DisplayRole, name, -1, Qt::MatchExactly);
        ASSERT_EQ(items.size(), 1) << name.toStdString();
        const QRect rect = list->visualRect(items.front());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    }
    QString errorText() { return control<QPlainTextEdit>("Memo1")->toPlainText(); }

    // Every command once, from an account with no bucket back to one with no bucket.
    void walkFromEmptyAccountToEmptyAccount(const QString& bucket);

    // A path in the test's own folder.
    QString inDir(const QString& name) const {
        return QString::fromStdString((m_dir.path() / name.toStdString()).string());
    }

    TempDir m_dir;
    // Records the window's boxes and dialogs; made before the window, gone after it.
    std::optional<TDialogRecorder> m_recorder;
    std::unique_ptr<TfrmMain> m_window;
};

void WindowJourney::walkFromEmptyAccountToEmptyAccount(const QString& bucket) {
    // An empty account lists nothing.
    click("btnListBuckets");
    EXPECT_EQ(message(), QString()) << errorText().toStdString();
    EXPECT_TRUE(listed().isEmpty());
    EXPECT_EQ(control<QLabel>("lbItemName")->text(), "Buckets");
    EXPECT_EQ(page(), tab("XMLTab"));

    // The bucket is created under the key prefix and listed without it.
    ASSERT_TRUE(control<QCheckBox>("chkUsePrefix")->isChecked());
    ASSERT_TRUE(control<QCheckBox>("chkEncodeObjectNames")->isChecked());
    control<QLineEdit>("EbBucketName")->setText(bucket);
    click("btnCreateBucket");
    ASSERT_EQ(message(), QString()) << errorText().toStdString();
    EXPECT_EQ(page(), tab("XMLTab")); // bucket commands leave the page as it was
    click("btnListBuckets");
    EXPECT_EQ(message(), QString());
    EXPECT_EQ(listed(), QStringList{bucket});
    control<QLineEdit>("EbBucketName")->clear();
    select(bucket);
    EXPECT_EQ(control<QLineEdit>("EbBucketName")->text(), bucket);

    // A few MiB of random bytes under a name with a blank and a non-ASCII
    // letter, and an empty file under a name with more of them.
    const QString fileName = QString::fromUtf8("random d\u00e9j\u00e0 vu.bin");
    const QString source = inDir(fileName);
    {
        QByteArray bytes(3 * 1024 * 1024 + 17, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        ASSERT_TRUE(writeFile(source, bytes));
    }
    const QString emptyName = QString::fromUtf8("leer \u00fcber \u00e9t\u00e9.txt");
    const QString emptySource = inDir(emptyName);
    ASSERT_TRUE(writeFile(emptySource, {}));
    for (const QString& upload : {source, emptySource}) {
        TFileDialogs::setNextFileName(upload);
        transfer("btnSaveFile");
        ASSERT_EQ(message(), "Succeeded") << upload.toStdString() << ": " << errorText().toStdString();
        EXPECT_EQ(control<QLineEdit>("ebObjectName")->text(), QFileInfo(upload).fileName());
        EXPECT_EQ(page(), tab("XMLTab"));
    }

    click("btnListBucket");
    EXPECT_EQ(message(), QString()) << errorText().toStdString();
    EXPECT_EQ(control<QLabel>("lbItemName")->text(), "Bucket items");
    const QStringList bothFiles{emptyName, fileName};
    EXPECT_EQ(listed(), bothFiles);

    for (const QString& item : bothFiles) {
        control<QLineEdit>("ebObjectName")->clear();
        select(item);
        EXPECT_EQ(control<QLineEdit>("ebObjectName")->text(), item);
        const QString copy = inDir("copy of " + item);
        TFileDialogs::setNextFileName(copy);
        transfer("btnGetFile");
        ASSERT_EQ(message(), "Succeeded") << item.toStdString() << ": " << errorText().toStdString();
        EXPECT_EQ(QFileInfo(copy).size(), QFileInfo(inDir(item)).size()) << item.toStdString();
        EXPECT_EQ(sha256(copy), sha256(inDir(item))) << item.toStdString();
        EXPECT_EQ(page(), tab("XMLTab"));
        EXPECT_EQ(listed(), bothFiles); // transfers leave the list alone
    }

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

    // Every item and then the bucket go, each after an OK.
    for (const QString& item : {QString("notes.rtf"), fileName, emptyName}) {
        control<QLineEdit>("ebObjectName")->setText(item);
        TMessageBox::setNextAnswer(QMessageBox::Ok);
        click("btnDeleteBucketItem");
        EXPECT_EQ(TMessageBox::shownTexts().back(), "This will delete the item: " + item + ". OK to continue?");
        ASSERT_EQ(message(), QString()) << errorText().toStdString();
    }
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    click("btnDeleteBucket");
    EXPECT_EQ(TMessageBox::shownTexts().back(), "This will delete the bucket: " + bucket + ". OK to continue?");
    ASSERT_EQ(message(), QString()) << errorText().toStdString();
    EXPECT_EQ(page(), tab("DocumentTab"));

    click("btnListBuckets");
    EXPECT_EQ(message(), QString());
    EXPECT_TRUE(listed().isEmpty());
    EXPECT_EQ(page(), tab("XMLTab"));
}

// Against s3rver, a fresh one for each scheme.
class Journey : public WindowJourney, public ::testing::WithParamInterface<Scheme> {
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
        openWindow({S3rver::DemoAccessKeyId, S3rver::DemoSecretKey, m_server->endpoint()}, GetParam());
    }

    void TearDown() override {
        WindowJourney::TearDown();
        m_server.reset();
    }

    std::unique_ptr<TestCa> m_ca;
    std::unique_ptr<S3rver> m_server;
};

TEST_P(Journey, FromEmptyAccountToEmptyAccount) {
    walkFromEmptyAccountToEmptyAccount("journey");
}

INSTANTIATE_TEST_SUITE_P(Schemes, Journey, ::testing::Values(Scheme::Http, Scheme::Https),
                         [](const ::testing::TestParamInfo<Scheme>& param) {
                             return param.param == Scheme::Http ? "Http" : "Https";
                         });

struct RgwRun {
    Scheme scheme;
    Signature signature;
};

constexpr std::int64_t MaxPutSize = std::int64_t{32} << 20;

// The multipart uploads the gateway holds in progress for bucket, as its
// ListMultipartUploads answer lists them; "?" when it could not be asked.
std::string uploadsInProgress(const Rgw::Account& account, const std::string& endpoint, Scheme scheme,
                              const std::string& bucket) {
    TS3Storage signer(account.accessKeyId, account.secretKey, endpoint);
    const std::string date = RequestDateText(std::time(nullptr));
    const std::string resource = "/" + bucket + "?uploads";
    THTTPSend http;
    http.Headers = {"Date: " + date, signer.MakeAuthorization("GET", "", "", date, resource)};
    if (!http.HTTPMethod("GET", std::string(scheme == Scheme::Https ? "https://" : "http://") + endpoint + resource) ||
        http.ResultCode != 200)
        return "?" + std::to_string(http.ResultCode) + " " + http.Document;
    std::string uploads;
    for (std::size_t at = http.Document.find("<UploadId>"); at != std::string::npos;
         at = http.Document.find("<UploadId>", at + 1))
        uploads += http.Document.substr(at, http.Document.find("</UploadId>", at) - at) + " ";
    return uploads;
}

// Against Ceph's RADOS Gateway, which checks every signature (and the Date it
// signs) and refuses upper-case bucket names: one gateway for the whole suite,
// serving http and https, and an account of its own for each test.
class RgwJourney : public WindowJourney, public ::testing::WithParamInterface<RgwRun> {
public:
    static void SetUpTestSuite() {
        try {
            s_files = std::make_unique<TempDir>();
            s_ca = std::make_unique<TestCa>();
            const std::string dir = s_files->path().string();
            const auto files = s_ca->issueServerCert(dir, {"localhost"}, {"127.0.0.1"});
            s_caFile = s_ca->writeCaCert(dir);
            // One PUT carries at most 32 MiB here, so a larger file must go in parts.
            s_gateway = std::make_unique<Rgw>(Rgw::Options{files.certFile, files.keyFile, MaxPutSize});
        } catch (const std::exception& error) {
            s_startError = error.what();
        }
    }

    static void TearDownTestSuite() {
        s_gateway.reset();
        s_ca.reset();
        s_files.reset();
    }

protected:
    void SetUp() override {
        // Without the gateway the run fails: a skip would pass unseen.
        ASSERT_NE(s_gateway, nullptr) << "The Ceph RADOS Gateway did not start: " << s_startError;
        ASSERT_TRUE(std::filesystem::is_directory(m_dir.path()));
        if (GetParam().scheme == Scheme::Https) {
            ::setenv("SSL_CERT_FILE", s_caFile.c_str(), 1);
            ::unsetenv("SSL_CERT_DIR");
        }
    }

    // A new account whose key id, and so every bucket name, is in lower case.
    Rgw::Account newAccount(const std::string& purpose) {
        return s_gateway->addAccount(purpose + "-" + schemeName(GetParam().scheme) + "-" +
                                     signatureName(GetParam().signature));
    }

    WindowSettings settingsFor(const Rgw::Account& account) const {
        const bool https = GetParam().scheme == Scheme::Https;
        return {account.accessKeyId, account.secretKey, https ? s_gateway->sslEndpoint() : s_gateway->endpoint(),
                GetParam().signature};
    }

    static inline std::unique_ptr<TempDir> s_files;
    static inline std::unique_ptr<TestCa> s_ca;
    static inline std::string s_caFile;
    static inline std::unique_ptr<Rgw> s_gateway;
    static inline std::string s_startError;
};

TEST_P(RgwJourney, FromEmptyAccountToEmptyAccount) {
    const Rgw::Account account = newAccount("journey");
    ASSERT_NO_FATAL_FAILURE(openWindow(settingsFor(account), GetParam().scheme));
    walkFromEmptyAccountToEmptyAccount("journey");
}

TEST_P(RgwJourney, WrongSecretKeyIsRefused) {
    const Rgw::Account account = newAccount("refused");
    WindowSettings settings = settingsFor(account);
    settings.privateKey += "x";
    ASSERT_NO_FATAL_FAILURE(openWindow(settings, GetParam().scheme));

    click("btnListBuckets");
    EXPECT_EQ(message(), "Error");
    EXPECT_EQ(page(), tab("ErrorTab"));
    EXPECT_EQ(errorText().section(QLatin1Char('\n'), 0, 0), "Http Result: Forbidden");
    EXPECT_TRUE(errorText().contains("SignatureDoesNotMatch")) << errorText().toStdString();
    EXPECT_TRUE(listed().isEmpty());

    control<QLineEdit>("EbBucketName")->setText("refused");
    click("btnCreateBucket");
    EXPECT_EQ(message(), "Error");
    EXPECT_TRUE(errorText().contains("SignatureDoesNotMatch")) << errorText().toStdString();

    // The right secret works for the same account, and finds no bucket made.
    TS3Storage storage(account.accessKeyId, account.secretKey, settingsFor(account).endpoint);
    storage.SetUseSSL(GetParam().scheme == Scheme::Https);
    TMemoryStream buckets;
    ASSERT_TRUE(storage.ListBuckets(buckets)) << storage.ErrorText();
    EXPECT_EQ(buckets.Bytes().find("<Name>"), std::string::npos) << buckets.Bytes();
}

// A file above the threshold goes in parts where one PUT is refused; it comes
// back the same, its ETag names its 20 parts, and neither it nor a cancelled
// upload leaves an upload in progress.
TEST_P(RgwJourney, ALargeFileGoesInPartsAndLeavesNothingBehind) {
    const Rgw::Account account = newAccount("parts");
    WindowSettings settings = settingsFor(account);
    settings.moreServiceLines = "MultipartThreshold=16\nPartSize=5\n";
    ASSERT_NO_FATAL_FAILURE(openWindow(settings, GetParam().scheme));
    const std::string bucket =
        "parts-" + std::string(schemeName(GetParam().scheme)) + "-" + signatureName(GetParam().signature) + "-big";
    control<QCheckBox>("chkUsePrefix")->setChecked(false);
    control<QLineEdit>("EbBucketName")->setText(QString::fromStdString(bucket));
    click("btnCreateBucket");
    ASSERT_EQ(message(), QString()) << errorText().toStdString();

    const QString source = inDir("big.bin");
    {
        QByteArray bytes(100 * 1024 * 1024, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        ASSERT_TRUE(writeFile(source, bytes));
    }
    // One PUT of it is refused: the gateway's limit is in force.
    TS3Storage direct(account.accessKeyId, account.secretKey, settings.endpoint);
    direct.SetUseSSL(GetParam().scheme == Scheme::Https);
    {
        TFileStream file(source.toStdString(), TFileStream::Mode::OpenRead);
        // A threshold of the file's own size: not above it, so it goes in one PUT.
        direct.SetMultipart(file.Size(), TS3Storage::DefaultPartSize);
        EXPECT_FALSE(direct.PutObject(bucket, "single.bin", file, true));
        EXPECT_NE(direct.ErrorText().find("EntityTooLarge"), std::string::npos) << direct.ErrorText();
    }

    TFileDialogs::setNextFileName(source);
    transfer("btnSaveFile");
    ASSERT_EQ(message(), "Succeeded") << errorText().toStdString();
    const QString copy = inDir("copy.bin");
    TFileDialogs::setNextFileName(copy);
    transfer("btnGetFile");
    ASSERT_EQ(message(), "Succeeded") << errorText().toStdString();
    EXPECT_EQ(sha256(copy), sha256(source));
    TMemoryStream listing;
    ASSERT_TRUE(direct.ListBucket(bucket, listing)) << direct.ErrorText();
    EXPECT_NE(listing.Bytes().find("-20&quot;</ETag>"), std::string::npos) << listing.Bytes();
    EXPECT_EQ(uploadsInProgress(account, settings.endpoint, GetParam().scheme, bucket), "");

    // Cancelled once a few parts are out: the started upload is aborted on the gateway.
    control<QLineEdit>("ebObjectName")->clear();
    TFileDialogs::setNextFileName(source);
    click("btnSaveFile");
    const auto written = [this] {
        const QString text = message();
        return text.startsWith("Bytes written: ") && text.mid(15).toLongLong() > (12 << 20);
    };
    ASSERT_TRUE(waitUntil(written, 60000)) << message().toStdString();
    click("btnCancel");
    ASSERT_TRUE(waitUntil([&] { return control<QPushButton>("btnSaveFile")->isEnabled(); }, 60000));
    EXPECT_EQ(message(), "Cancelled");
    EXPECT_TRUE(errorText().endsWith("The upload was aborted on the server: none of its parts are kept there."))
        << errorText().toStdString();
    EXPECT_EQ(uploadsInProgress(account, settings.endpoint, GetParam().scheme, bucket), "");
}

constexpr std::int64_t PartBytes = std::int64_t{5} << 20;
// Five parts, the last one short: the part size must be told from the size
// and the ETag's part count, as a download finds it.
constexpr std::int64_t FivePartBytes = 5 * PartBytes - 12345;

QByteArray randomBytes(std::int64_t size) {
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    std::mt19937 random(std::random_device{}());
    std::generate(bytes.begin(), bytes.end(), [&random] { return static_cast<char>(random()); });
    return bytes;
}

std::string runName(const RgwRun& run) {
    return std::string(schemeName(run.scheme)) + "-" + signatureName(run.signature);
}

// The storage client as the window sets it up for a large file, here with
// parts of 5 MiB from 5 MiB up, and eight connections.
std::unique_ptr<TS3Storage> partsClient(const Rgw::Account& account, const std::string& endpoint, const RgwRun& run) {
    auto storage = std::make_unique<TS3Storage>(account.accessKeyId, account.secretKey, endpoint);
    storage->SetUseSSL(run.scheme == Scheme::Https);
    storage->SetSignature(run.signature == Signature::V4 ? TSignatureVersion::V4 : TSignatureVersion::V2);
    storage->SetConnections(8);
    storage->SetMultipart(PartBytes, PartBytes);
    return storage;
}

bool upload(TS3Storage& storage, const std::string& bucket, const std::string& object, const QString& source) {
    TFileStream file(source.toStdString(), TFileStream::Mode::OpenRead);
    return storage.PutObject(bucket, object, file, true);
}

// A download as the window makes it: into a temporary file put in place on success.
bool download(TS3Storage& storage, const std::string& bucket, const std::string& object, const QString& target) {
    TTempDownload file(target.toStdString());
    if (!storage.GetObject(bucket, object, file.stream()))
        return false;
    file.commit();
    return true;
}

std::string joined(const TStringList& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// The connections a storage client opens and how many of them were open at
// once, as its socket events tell.
class ConnectionWatch {
public:
    THookSocketStatus hook() {
        return [this](void* sender, THookSocketReason reason, const std::string& value) {
            std::lock_guard lock(m_mutex);
            // A failed connect reports HR_Connect too, without the address.
            if (reason == HR_Connect && !value.empty()) {
                m_open.insert(sender);
                ++m_opened;
                m_most = std::max(m_most, static_cast<int>(m_open.size()));
            } else if (reason == HR_SocketClose) {
                m_open.erase(sender);
            }
        };
    }
    int opened() const {
        std::lock_guard lock(m_mutex);
        return m_opened;
    }
    int most() const {
        std::lock_guard lock(m_mutex);
        return m_most;
    }

private:
    mutable std::mutex m_mutex;
    std::set<void*> m_open;
    int m_opened = 0;
    int m_most = 0;
};

// A file of five parts goes up on several connections at once and comes back
// on several, each range checked against its part of the ETag.
TEST_P(RgwJourney, PartsTravelSideBySideAndComeBackCheckedPartByPart) {
    const Rgw::Account account = newAccount("parallel");
    const auto storage = partsClient(account, settingsFor(account).endpoint, GetParam());
    const std::string bucket = "parallel-" + runName(GetParam());
    ASSERT_TRUE(storage->CreateBucket(bucket)) << storage->ErrorText();
    const QString source = inDir("five parts.bin");
    ASSERT_TRUE(writeFile(source, randomBytes(FivePartBytes)));

    ConnectionWatch up;
    storage->SetOnStatus(up.hook());
    ASSERT_TRUE(upload(*storage, bucket, "five.bin", source)) << storage->ErrorText();
    // The start, five parts and the completion (and a HEAD where the completion names no ETag).
    EXPECT_GE(up.opened(), 7);
    EXPECT_GE(up.most(), 2) << "the parts went one after another";
    TMemoryStream listing;
    ASSERT_TRUE(storage->ListBucket(bucket, listing)) << storage->ErrorText();
    EXPECT_NE(listing.Bytes().find("-5&quot;</ETag>"), std::string::npos) << listing.Bytes();
    EXPECT_NE(listing.Bytes().find("<Size>" + std::to_string(FivePartBytes) + "</Size>"), std::string::npos)
        << listing.Bytes();

    ConnectionWatch down;
    storage->SetOnStatus(down.hook());
    const QString copy = inDir("five parts copy.bin");
    ASSERT_TRUE(download(*storage, bucket, "five.bin", copy)) << storage->ErrorText();
    storage->SetOnStatus({});
    EXPECT_EQ(QFileInfo(copy).size(), FivePartBytes);
    EXPECT_EQ(sha256(copy), sha256(source));
    EXPECT_TRUE(storage->TransferNotes().empty()) << joined(storage->TransferNotes());
    // The first GET and a range for each of the other four parts.
    EXPECT_GE(down.opened(), 5);
    EXPECT_GE(down.most(), 2) << "the ranges came one after another";
    EXPECT_EQ(uploadsInProgress(account, settingsFor(account).endpoint, GetParam().scheme, bucket), "");
}

// A V4 run joins each scheme here once the window can sign that way.
INSTANTIATE_TEST_SUITE_P(Runs, RgwJourney,
                         ::testing::Values(RgwRun{Scheme::Http, Signature::V2}, RgwRun{Scheme::Https, Signature::V2},
                                           RgwRun{Scheme::Http, Signature::V4}, RgwRun{Scheme::Https, Signature::V4}),
                         [](const ::testing::TestParamInfo<RgwRun>& param) {
                             return std::string(param.param.scheme == Scheme::Http ? "Http" : "Https") + "_" +
                                    signatureName(param.param.signature);
                         });

// Through a relay that drops chosen connections midway, over plain http only.
class RgwRelayJourney : public RgwJourney {
protected:
    // Direct to the gateway, past any relay.
    std::unique_ptr<TS3Storage> directClient(const Rgw::Account& account) const {
        return partsClient(account, s_gateway->endpoint(), GetParam());
    }

    std::string uploadsLeft(const Rgw::Account& account, const std::string& bucket) const {
        return uploadsInProgress(account, s_gateway->endpoint(), Scheme::Http, bucket);
    }
};

// The first bytes of the ranges the heads ask for, in the order they came.
std::vector<std::int64_t> rangeStarts(const std::vector<std::string>& heads) {
    std::vector<std::int64_t> starts;
    const std::string field = "Range: bytes=";
    for (const std::string& head : heads) {
        const std::size_t at = head.find(field);
        if (at != std::string::npos)
            starts.push_back(std::stoll(head.substr(at + field.size())));
    }
    return starts;
}

TEST_P(RgwRelayJourney, APartWhoseConnectionBreaksIsSentAgain) {
    const Rgw::Account account = newAccount("relay-part");
    const auto direct = directClient(account);
    const std::string bucket = "relay-part-" + runName(GetParam());
    ASSERT_TRUE(direct->CreateBucket(bucket)) << direct->ErrorText();
    const QString source = inDir("five parts.bin");
    ASSERT_TRUE(writeFile(source, randomBytes(FivePartBytes)));

    ResettingRelay relay(s_gateway->port(), {"partNumber=3&", 256 * 1024, 1});
    const auto viaRelay = partsClient(account, relay.endpoint(), GetParam());
    ASSERT_TRUE(upload(*viaRelay, bucket, "five.bin", source)) << viaRelay->ErrorText();
    EXPECT_EQ(relay.resets(), 1);
    EXPECT_EQ(relay.headsWith("partNumber=3&"), 2);
    EXPECT_EQ(relay.headsWith("partNumber="), 6);

    const QString copy = inDir("five parts copy.bin");
    ASSERT_TRUE(download(*direct, bucket, "five.bin", copy)) << direct->ErrorText();
    EXPECT_EQ(sha256(copy), sha256(source));
    TMemoryStream listing;
    ASSERT_TRUE(direct->ListBucket(bucket, listing)) << direct->ErrorText();
    EXPECT_NE(listing.Bytes().find("-5&quot;</ETag>"), std::string::npos) << listing.Bytes();
    EXPECT_EQ(uploadsLeft(account, bucket), "");
}

TEST_P(RgwRelayJourney, ARangeWhoseConnectionBreaksGoesOnFromTheByteItReached) {
    const Rgw::Account account = newAccount("relay-range");
    const auto direct = directClient(account);
    const std::string bucket = "relay-range-" + runName(GetParam());
    ASSERT_TRUE(direct->CreateBucket(bucket)) << direct->ErrorText();
    const QString source = inDir("five parts.bin");
    ASSERT_TRUE(writeFile(source, randomBytes(FivePartBytes)));
    ASSERT_TRUE(upload(*direct, bucket, "five.bin", source)) << direct->ErrorText();

    // The range of the third part, cut after 2 of its 5 MiB.
    const std::int64_t thirdPart = 2 * PartBytes;
    const std::string thirdRange = "Range: bytes=" + std::to_string(thirdPart) + "-";
    ResettingRelay relay(s_gateway->port(), {thirdRange, 2 << 20, 1});
    const auto viaRelay = partsClient(account, relay.endpoint(), GetParam());
    const QString copy = inDir("five parts copy.bin");
    ASSERT_TRUE(download(*viaRelay, bucket, "five.bin", copy)) << viaRelay->ErrorText();
    EXPECT_EQ(sha256(copy), sha256(source));
    EXPECT_TRUE(viaRelay->TransferNotes().empty()) << joined(viaRelay->TransferNotes());
    EXPECT_EQ(relay.resets(), 1);
    EXPECT_EQ(relay.headsWith(thirdRange), 1);

    // The range went on from where it broke, not from its start, and pinned to the same object.
    std::vector<std::int64_t> starts = rangeStarts(relay.heads());
    const auto resumed = std::find_if(starts.begin(), starts.end(), [thirdPart](std::int64_t start) {
        return start > thirdPart && start < thirdPart + PartBytes;
    });
    ASSERT_NE(resumed, starts.end()) << ::testing::PrintToString(starts);
    const std::int64_t resumedAt = *resumed;
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, (std::vector<std::int64_t>{PartBytes, thirdPart, resumedAt, 3 * PartBytes, 4 * PartBytes}));
    EXPECT_EQ(relay.headsWith("If-Match: "), 5);
}

TEST_P(RgwRelayJourney, APartThatNeverGetsThroughFailsTheUploadAndAbortsIt) {
    const Rgw::Account account = newAccount("relay-abort");
    const auto direct = directClient(account);
    const std::string bucket = "relay-abort-" + runName(GetParam());
    ASSERT_TRUE(direct->CreateBucket(bucket)) << direct->ErrorText();
    const QString source = inDir("five parts.bin");
    ASSERT_TRUE(writeFile(source, randomBytes(FivePartBytes)));

    ResettingRelay relay(s_gateway->port(), {"partNumber=", 64 * 1024, ResettingRelay::Always});
    const auto viaRelay = partsClient(account, relay.endpoint(), GetParam());
    auto uploaded = std::async(std::launch::async, [&] { return upload(*viaRelay, bucket, "five.bin", source); });
    // A bound for a hang, far above the few seconds the pauses between attempts add up to.
    if (uploaded.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        viaRelay->AbortRequest();
        uploaded.wait();
        FAIL() << "the upload did not give up: " << viaRelay->ErrorText();
    }
    ASSERT_FALSE(uploaded.get());

    const TStringList& lines = viaRelay->ErrorLines();
    const auto attempts = std::find(lines.begin(), lines.end(), "Attempts:");
    ASSERT_NE(attempts, lines.end()) << viaRelay->ErrorText();
    // One part used up every attempt; none got a sixth.
    int exhausted = 0;
    for (int part = 1; part <= 5; ++part) {
        int tries = 0;
        for (int attempt = 1; attempt <= MaxAttempts + 1; ++attempt) {
            const std::string start = "part " + std::to_string(part) + ", attempt " + std::to_string(attempt) + ": ";
            tries += static_cast<int>(std::count_if(
                attempts, lines.end(), [&start](const std::string& line) { return line.rfind(start, 0) == 0; }));
        }
        EXPECT_LE(tries, MaxAttempts) << "part " << part << "\n" << viaRelay->ErrorText();
        exhausted += tries == MaxAttempts ? 1 : 0;
    }
    EXPECT_GE(exhausted, 1) << viaRelay->ErrorText();
    EXPECT_EQ(lines.back(), "The upload was aborted on the server: none of its parts are kept there.")
        << viaRelay->ErrorText();
    EXPECT_GE(relay.resets(), MaxAttempts);
    EXPECT_EQ(uploadsLeft(account, bucket), "");
    TMemoryStream listing;
    ASSERT_TRUE(direct->ListBucket(bucket, listing)) << direct->ErrorText();
    EXPECT_EQ(listing.Bytes().find("<Key>"), std::string::npos) << listing.Bytes();
}

INSTANTIATE_TEST_SUITE_P(Runs, RgwRelayJourney,
                         ::testing::Values(RgwRun{Scheme::Http, Signature::V2}, RgwRun{Scheme::Http, Signature::V4}),
                         [](const ::testing::TestParamInfo<RgwRun>& param) {
                             return std::string("Http_") + signatureName(param.param.signature);
                         });

} // namespace
