#include "ui/ufrmMain.h"

#include "config/AppConfig.h"
#include "listing/Listing.h"
#include "listing/TextLines.h"
#include "rtf/RtfCodec.h"
#include "storage/S3Names.h"
#include "storage/TempDownload.h"
#include "ui/Dialogs.h"
#include "ui/MainLayout.h"
#include "ui/WaitCursor.h"
#include "ui/XmlTree.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QTabWidget>
#include <QTextCharFormat>
#include <QTextEdit>
#include <QTreeWidget>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace {

// "1 item", "2500 items".
QString itemsText(std::size_t count) {
    return count == 1 ? QStringLiteral("1 item") : QStringLiteral("%1 items").arg(count);
}

QString fromBytes(const std::string& text) {
    return QString::fromStdString(text);
}
std::string toBytes(const QString& text) {
    return text.toStdString();
}

// A file name cannot hold "/": a key with folders offers its last segment, which the
// dialog puts into its current folder. Anything else is offered as typed.
QString savePresetFor(const QString& objectName) {
    return objectName.mid(objectName.lastIndexOf(QLatin1Char('/')) + 1);
}

// What a listing's response gives the window, worked out off the main thread.
struct TListingView {
    TListingResult listing;
    // The body as a text box shows it; only for List Buckets and for a body that is not XML.
    QString shownBody;
    QStringList names;
};

// Runs work on a thread of its own. Meanwhile the window goes on painting and its
// timers run, but input waits until the work is done, as it does while a request
// runs. Returns what work returns, or throws what it throws.
template <typename TWork> std::invoke_result_t<TWork&> runOffMainThread(TWork work) {
    std::optional<std::invoke_result_t<TWork&>> result;
    std::exception_ptr failure;
    QEventLoop loop;
    std::mutex handOver;
    std::thread worker([&] {
        try {
            result.emplace(work());
        } catch (...) {
            failure = std::current_exception();
        }
        // Posted with the lock held, and the quit takes it first: the worker is done
        // with the posted call before the main thread is, which race checkers can see.
        std::lock_guard lock(handOver);
        QMetaObject::invokeMethod(
            &loop,
            [&loop, &handOver] {
                std::lock_guard mainLock(handOver);
                loop.quit();
            },
            Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

} // namespace

TfrmMain::TfrmMain(QWidget* parent) : TfrmMain(configPath(), parent) {}

TfrmMain::TfrmMain(std::string configFile, QWidget* parent) : QWidget(parent), m_configFile(std::move(configFile)) {
    TMainLayout::build(*this);
    connectHandlers();
    FormCreate();
}

TfrmMain::~TfrmMain() {
    FormDestroy();
}

void TfrmMain::connectHandlers() {
    auto bind = [this](QPushButton* button, void (TfrmMain::*handler)()) {
        connect(button, &QPushButton::clicked, this,
                [this, handler] { guarded([this, handler] { (this->*handler)(); }); });
    };
    bind(btnLoad, &TfrmMain::btnLoadClick);
    bind(btnSave, &TfrmMain::btnSaveClick);
    bind(btnCreateBucket, &TfrmMain::btnCreateBucketClick);
    bind(btnDeleteBucket, &TfrmMain::btnDeleteBucketClick);
    bind(btnListBuckets, &TfrmMain::btnListBucketsClick);
    bind(btnListBucket, &TfrmMain::btnListBucketClick);
    bind(btnDeleteBucketItem, &TfrmMain::btnDeleteBucketItemClick);
    bind(btnSaveFile, &TfrmMain::btnSaveFileClick);
    bind(btnGetFile, &TfrmMain::btnGetFileClick);
    bind(btnCancel, &TfrmMain::btnCancelClick);
    bind(btnBold, &TfrmMain::btnBoldClick);
    bind(btnItalic, &TfrmMain::btnItalicClick);
    bind(btnNormal, &TfrmMain::btnNormalClick);
    // Ctrl+B and Ctrl+I do what the Bold and Italic buttons do, as in any editor, while
    // the focus is on the document's page; elsewhere in the window they do nothing.
    auto shortcut = [this](QKeyCombination keys, void (TfrmMain::*handler)()) {
        auto* key = new QShortcut(QKeySequence(keys), DocumentTab);
        key->setContext(Qt::WidgetWithChildrenShortcut);
        connect(key, &QShortcut::activated, this,
                [this, handler] { guarded([this, handler] { (this->*handler)(); }); });
    };
    shortcut(Qt::CTRL | Qt::Key_B, &TfrmMain::btnBoldClick);
    shortcut(Qt::CTRL | Qt::Key_I, &TfrmMain::btnItalicClick);
    // Every change of the selection, by mouse or by keyboard.
    connect(lstItems, &QListWidget::itemSelectionChanged, this, [this] { guarded([this] { lstItemsClick(); }); });
    // The transfer thread reads the box from its own thread.
    connect(chkUseSSL, &QCheckBox::toggled, this, [this](bool ticked) { m_useSSL = ticked; });
    m_useSSL = chkUseSSL->isChecked();
}

void TfrmMain::guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        TMessageBox::error(this, QString::fromStdString(error.what()));
    } catch (...) {
        TMessageBox::error(this, QStringLiteral("Unknown error"));
    }
}

void TfrmMain::FormCreate() {
    const TAppConfig config = readAppConfig(m_configFile);
    S3Storage = std::make_unique<TS3Storage>(config.publicKey, config.privateKey, config.endpoint);
    S3Storage->SetSignature(config.signatureVersion == 4 ? TSignatureVersion::V4 : TSignatureVersion::V2,
                            config.region);
    S3Storage->SetMultipart(std::int64_t{config.multipartThresholdMiB} << 20, std::int64_t{config.partSizeMiB} << 20);
    if (!config.unknownSignature.empty())
        m_settingsWarnings.push_back(unknownSignatureMessage(config.unknownSignature));
    for (const std::string& problem : config.settingsProblems)
        m_settingsWarnings.push_back(problem);
    ActiveThread = nullptr;
}

void TfrmMain::FormShow() {
    if (keyIsMissing(S3Storage->PublicKey()))
        TMessageBox::information(
            this, QStringLiteral("No key is set; you must sign up to S3 and edit s3app.ini to use this application"));
    for (const std::string& warning : m_settingsWarnings)
        TMessageBox::information(this, fromBytes(warning));
}

void TfrmMain::FormDestroy() {
    if (!S3Storage)
        return;
    S3Storage->AbortRequest();
    // The close guard keeps a transfer from outliving the window; should the window go
    // away some other way, the thread is stopped and its end awaited before the storage
    // client it uses is released.
    if (ActiveThread) {
        ActiveThread->Terminate();
        while (ActiveThread) {
            S3Storage->AbortRequest();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
    }
    S3Storage.reset();
}

void TfrmMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_formShown)
        return;
    m_formShown = true;
    guarded([this] { FormShow(); });
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    bool canClose = true;
    guarded([this, &canClose] { FormCloseQuery(canClose); });
    if (canClose)
        event->accept();
    else
        event->ignore();
}

void TfrmMain::FormCloseQuery(bool& CanClose) {
    if (!ActiveThread)
        return;
    // Decided before the box: a transfer that ends while it is open still refuses this close.
    CanClose = false;
    TMessageBox::information(this, QStringLiteral("Thread is still active"));
}

std::string TfrmMain::GetObjectName() const {
    const std::string text = toBytes(ebObjectName->text());
    return chkEncodeObjectNames->isChecked() ? S3Storage->EncodeName(text) : trimName(text);
}

std::string TfrmMain::GetBucketName() const {
    const std::string text = toBytes(EbBucketName->text());
    const std::string name = chkEncodeObjectNames->isChecked() ? S3Storage->EncodeName(text) : trimName(text);
    return chkUsePrefix->isChecked() ? S3Storage->AddKeyPrefix(name) : name;
}

void TfrmMain::showRequestError() {
    Memo1->setPlainText(fromBytes(S3Storage->ErrorText()));
    lbMessage->setText(QStringLiteral("Error"));
}

void TfrmMain::btnCreateBucketClick() {
    lbMessage->clear();
    S3Storage->SetUseSSL(chkUseSSL->isChecked());
    const std::string bucket = GetBucketName();
    TWaitCursor wait;
    if (!S3Storage->CreateBucket(bucket))
        showRequestError();
}

void TfrmMain::btnDeleteBucketClick() {
    lbMessage->clear();
    const std::string typed = trimName(toBytes(EbBucketName->text()));
    if (typed.empty()) {
        TMessageBox::information(this, QStringLiteral("No bucket specified."), QMessageBox::Ok | QMessageBox::Cancel);
        return;
    }
    const QString question =
        QStringLiteral("This will delete the bucket: ") + fromBytes(typed) + QStringLiteral(". OK to continue?");
    if (TMessageBox::information(this, question, QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
        return;
    S3Storage->SetUseSSL(chkUseSSL->isChecked());
    const std::string bucket = GetBucketName();
    TWaitCursor wait;
    if (!S3Storage->DeleteBucket(bucket))
        showRequestError();
}

void TfrmMain::btnDeleteBucketItemClick() {
    lbMessage->clear();
    const std::string typed = trimName(toBytes(ebObjectName->text()));
    if (typed.empty()) {
        TMessageBox::information(this, QStringLiteral("No item specified."), QMessageBox::Ok | QMessageBox::Cancel);
        return;
    }
    const QString question =
        QStringLiteral("This will delete the item: ") + fromBytes(typed) + QStringLiteral(". OK to continue?");
    if (TMessageBox::information(this, question, QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
        return;
    S3Storage->SetUseSSL(chkUseSSL->isChecked());
    const std::string object = GetObjectName();
    const std::string bucket = GetBucketName();
    TWaitCursor wait;
    if (!S3Storage->DeleteObject(bucket, object))
        showRequestError();
}

void TfrmMain::lstItemsClick() {
    const QList<QListWidgetItem*> selected = lstItems->selectedItems();
    const int index = selected.isEmpty() ? -1 : lstItems->row(selected.constFirst());
    if (index < 0)
        return;
    const QString entry = lstItems->item(index)->text();
    if (lbItemName->text() == QStringLiteral("Buckets"))
        EbBucketName->setText(entry);
    else
        ebObjectName->setText(entry);
}

void TfrmMain::btnListBucketsClick() {
    runListing(true);
}

void TfrmMain::btnListBucketClick() {
    runListing(false);
}

void TfrmMain::runListing(bool buckets) {
    lbMessage->clear();
    lstItems->clear();
    S3Storage->SetUseSSL(chkUseSSL->isChecked());
    TWaitCursor wait;
    TMemoryStream stream;
    const std::string bucket = buckets ? std::string() : GetBucketName();
    const bool ok = buckets ? S3Storage->ListBuckets(stream) : S3Storage->ListBucket(bucket, stream);
    if (!ok) {
        Memo1->setPlainText(fromBytes(S3Storage->ErrorText()));
        if (buckets)
            lbMessage->setText(QStringLiteral("Error"));
        PageControl1->setCurrentWidget(ErrorTab);
        return;
    }
    const bool removePrefix = buckets && chkUsePrefix->isChecked();
    const TS3Storage& storage = *S3Storage;
    TListingView view = runOffMainThread([&stream, buckets, removePrefix, &storage] {
        TListingView made;
        const std::vector<std::string> lines = splitLines(stream.Bytes());
        made.listing = parseListing(joinLines(lines, "\r\n"), buckets ? TListingKind::Buckets : TListingKind::Items);
        if (buckets || !made.listing.ok) {
            // A text box takes the lines one below the other, with no empty line after the last.
            const QString bodyForDisplay = fromBytes(lines.empty() ? std::string() : joinLines(lines, "\n"));
            made.shownBody = bodyForDisplay.endsWith(QLatin1Char('\n')) ? bodyForDisplay.chopped(1) : bodyForDisplay;
        }
        made.names.reserve(static_cast<qsizetype>(made.listing.names.size()));
        for (const std::string& name : made.listing.names)
            made.names.append(fromBytes(removePrefix ? storage.RemoveKeyPrefix(name) : name));
        return made;
    });
    if (buckets)
        Memo1->setPlainText(view.shownBody);
    if (!view.listing.ok) {
        // Nothing to show as a tree or a list: the page shows why, and the body as it came.
        Memo1->setPlainText(QStringLiteral("The response is not a valid XML document: ") +
                            fromBytes(view.listing.error).trimmed() + QStringLiteral("\n") + view.shownBody);
        lbMessage->setText(QStringLiteral("Error"));
        PageControl1->setCurrentWidget(ErrorTab);
        return;
    }
    ShowXmlTree(std::make_shared<const TXmlDocument>(std::move(view.listing.doc)));
    lbItemName->setText(buckets ? QStringLiteral("Buckets") : QStringLiteral("Bucket items"));
    lbItemName->resize(lbItemName->sizeHint());
    // One insertion for the whole list: a large bucket's keys would otherwise cost one each.
    lstItems->addItems(view.names);
    if (!buckets && !listFurtherPages(bucket, view.listing)) {
        PageControl1->setCurrentWidget(ErrorTab);
        return;
    }
    PageControl1->setCurrentWidget(XMLTab);
}

bool TfrmMain::listFurtherPages(const std::string& bucket, const TListingResult& firstPage) {
    TListingPages pages;
    TListingPages::TStep step = pages.afterPage(firstPage);
    if (step == TListingPages::TStep::Done)
        return true;
    // Nothing may start between the pages; whatever happens, the buttons come back.
    enableCommands(false);
    struct TEnableAgain {
        TfrmMain& window;
        ~TEnableAgain() { window.enableCommands(true); }
    } enableAgain{*this};

    const auto stopped = [this, &pages](const std::string& why) {
        Memo1->setPlainText(
            QStringLiteral("The listing is incomplete: it stopped after %1.\n").arg(itemsText(pages.itemCount())) +
            fromBytes(why));
        lbMessage->setText(QStringLiteral("Error"));
        return false;
    };
    while (step == TListingPages::TStep::Next) {
        lbMessage->setText(QStringLiteral("%1 listed so far").arg(itemsText(pages.itemCount())));
        lbMessage->repaint();
        TMemoryStream stream;
        if (!S3Storage->ListBucket(bucket, pages.nextMarker(), stream))
            return stopped(S3Storage->ErrorText());
        TListingResult page = parseListing(bodyAsCrLfText(stream.Bytes()), TListingKind::Items);
        if (!page.ok)
            return stopped("The response is not a valid XML document: " + page.error);
        appendXmlTree(TreeView1, std::make_shared<const TXmlDocument>(std::move(page.doc)));
        QStringList names;
        names.reserve(static_cast<qsizetype>(page.names.size()));
        for (const std::string& name : page.names)
            names.append(fromBytes(name));
        lstItems->addItems(names);
        step = pages.afterPage(page);
    }
    if (step == TListingPages::TStep::Stuck)
        return stopped(pages.error());
    lbMessage->clear();
    return true;
}

void TfrmMain::enableCommands(bool enable) {
    for (QPushButton* button : {btnLoad, btnSave, btnCreateBucket, btnListBuckets, btnListBucket, btnDeleteBucket,
                                btnDeleteBucketItem, btnSaveFile, btnGetFile})
        button->setEnabled(enable);
}

void TfrmMain::ShowXmlTree(std::shared_ptr<const TXmlDocument> document) {
    showXmlTree(TreeView1, std::move(document));
}

void TfrmMain::AddXmlChildren(xmlNodePtr nodes, QTreeWidgetItem* parent) {
    addXmlChildren(nodes, parent);
}

bool TfrmMain::NoThreadActive() const {
    return ActiveThread == nullptr;
}

bool TfrmMain::UseSSLChecked() const {
    return m_useSSL;
}

void TfrmMain::SetMessageCaption(const std::string& text) {
    lbMessage->setText(fromBytes(text));
}

void TfrmMain::ButtonEnable(bool enable) {
    enableCommands(enable);
    btnCancel->setEnabled(!enable);
}

void TfrmMain::preparationFailed() {
    ButtonEnable(true);
    throw;
}

void TfrmMain::btnLoadClick() {
    ButtonEnable(false);
    lbMessage->clear();
    startTransfer("GET", std::make_unique<TMemoryStream>(), nullptr, false);
}

void TfrmMain::btnSaveClick() {
    ButtonEnable(false);
    lbMessage->clear();
    auto stream = std::make_unique<TMemoryStream>();
    try {
        stream->Write(writeRtf(*RichEdit1->document()));
    } catch (...) {
        preparationFailed();
    }
    startTransfer("PUT", std::move(stream), nullptr, false);
}

void TfrmMain::btnSaveFileClick() {
    ButtonEnable(false);
    lbMessage->clear();
    const QString path = TFileDialogs::getOpenFileName(this);
    if (path.isEmpty()) {
        ButtonEnable(true);
        return;
    }
    std::unique_ptr<TStream> stream;
    try {
        ebObjectName->setText(QFileInfo(path).fileName());
        stream = std::make_unique<TFileStream>(QFile::encodeName(path).toStdString(), TFileStream::Mode::OpenRead);
    } catch (...) {
        preparationFailed();
    }
    startTransfer("PUTFILE", std::move(stream), nullptr, true);
}

void TfrmMain::btnGetFileClick() {
    ButtonEnable(false);
    lbMessage->clear();
    const QString path = TFileDialogs::getSaveFileName(this, savePresetFor(ebObjectName->text()));
    if (path.isEmpty()) {
        ButtonEnable(true);
        return;
    }
    std::unique_ptr<TTempDownload> download;
    try {
        download = std::make_unique<TTempDownload>(QFile::encodeName(path).toStdString());
    } catch (...) {
        preparationFailed();
    }
    startTransfer("GETFILE", nullptr, std::move(download), true);
}

void TfrmMain::startTransfer(const std::string& operation, std::unique_ptr<TStream> stream,
                             std::unique_ptr<TTempDownload> download, bool binary) {
    const std::string bucket = GetBucketName();
    const std::string object = GetObjectName();
    TStream* transferStream = download ? &download->stream() : stream.get();
    auto* thread = new TS3Thread(operation, bucket, object, transferStream, S3Storage.get(), binary, *this);
    ActiveThread = thread;
    m_transferStream = std::move(stream);
    m_download = std::move(download);
    // The downloaded bytes replace the chosen file on the worker, once the request has
    // succeeded and was not cancelled: the flush to the disk may take a while.
    if (TTempDownload* target = m_download.get())
        thread->SetCommit([target] { target->commit(); });
    thread->SetOnTerminate([this](TThread* finished) { guarded([this, finished] { ThreadDone(finished); }); });
    thread->Start();
}

void TfrmMain::btnCancelClick() {
    // The terminate request goes first: the abort wakes the worker at once, and a
    // worker that looked before the request was set would report "Error" for a cancel.
    if (ActiveThread)
        ActiveThread->Terminate();
    S3Storage->AbortRequest();
}

void TfrmMain::ThreadDone(TThread* finished) {
    auto* thread = static_cast<TS3Thread*>(finished);
    // Whatever happens while the result is shown, the transfer's stream is released
    // and the window goes back to idle.
    struct Finish {
        TfrmMain& window;
        ~Finish() {
            window.m_transferStream.reset();
            window.m_download.reset();
            window.ActiveThread = nullptr;
            window.ButtonEnable(true);
        }
    } finish{*this};

    lbMessage->setText(fromBytes(thread->ResultText()));
    const std::string& operation = thread->Operation();
    const bool succeeded = thread->Succeeded();
    if (!thread->FailureText().empty()) {
        // The local side failed, not the service: its reason, not the last response.
        lbMessage->setText(QStringLiteral("Error: ") + QString::fromStdString(thread->FailureText()));
        Memo1->setPlainText(QString::fromStdString(thread->FailureText()));
        PageControl1->setCurrentWidget(ErrorTab);
        return;
    }
    if (operation == "GET" && succeeded) {
        loadRichTextOrPlain(*RichEdit1->document(), m_transferStream->ReadAll());
        PageControl1->setCurrentWidget(DocumentTab);
    }
    if (operation == "GET" && !succeeded) {
        Memo1->setPlainText(fromBytes(S3Storage->ErrorText()));
        PageControl1->setCurrentWidget(ErrorTab);
    }
    if (operation == "PUT" && !succeeded)
        Memo1->setPlainText(fromBytes(S3Storage->ErrorText()));
    if (operation == "PUTFILE" && !succeeded) {
        Memo1->setPlainText(fromBytes(S3Storage->ErrorText()));
        PageControl1->setCurrentWidget(ErrorTab);
    }
    if (operation == "GETFILE" && !succeeded) {
        Memo1->setPlainText(fromBytes(S3Storage->ErrorText()));
        PageControl1->setCurrentWidget(ErrorTab);
    }
    // The bytes arrived but never reached the chosen file: the thread reads "Error",
    // and the reason goes to the error report.
    if (thread->CommitFailure())
        std::rethrow_exception(thread->CommitFailure());
}

void TfrmMain::btnBoldClick() {
    QTextCharFormat format;
    format.setFontWeight(RichEdit1->fontWeight() >= QFont::Bold ? QFont::Normal : QFont::Bold);
    RichEdit1->mergeCurrentCharFormat(format);
}

void TfrmMain::btnItalicClick() {
    QTextCharFormat format;
    format.setFontItalic(!RichEdit1->fontItalic());
    RichEdit1->mergeCurrentCharFormat(format);
}

void TfrmMain::btnNormalClick() {
    QTextCharFormat format;
    format.setFontWeight(QFont::Normal);
    format.setFontItalic(false);
    format.setFontUnderline(false);
    RichEdit1->mergeCurrentCharFormat(format);
}
