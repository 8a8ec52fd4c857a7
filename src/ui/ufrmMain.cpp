#include "ui/ufrmMain.h"

#include "config/AppConfig.h"
#include "http/TlsTransport.h"
#include "listing/Listing.h"
#include "listing/TextLines.h"
#include "rtf/RtfCodec.h"
#include "storage/S3Names.h"
#include "storage/TempDownload.h"
#include "transfer/ProgressModel.h"
#include "ui/Dialogs.h"
#include "ui/ErrorHints.h"
#include "ui/MainLayout.h"
#include "ui/NameList.h"
#include "ui/TransferProgress.h"
#include "ui/WaitCursor.h"
#include "ui/XmlTree.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QTabBar>
#include <QTabWidget>
#include <QTextCharFormat>
#include <QTextEdit>
#include <QTreeWidget>
#include <algorithm>
#include <cstdint>
#include <deque>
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

// The name an uploaded file is stored under: its own, or, when the box holds a
// folder-like prefix (a name ending in "/", blanks around it dropped as names are
// trimmed), its own under that prefix.
QString uploadNameFor(const QString& typed, const QString& fileName) {
    const QString prefix = fromBytes(trimName(toBytes(typed)));
    return prefix.endsWith(QLatin1Char('/')) ? prefix + fileName : fileName;
}

// A file name cannot hold "/": a key with folders offers its last segment, which the
// dialog puts into its current folder. Anything else is offered as typed.
QString savePresetFor(const QString& objectName) {
    return objectName.mid(objectName.lastIndexOf(QLatin1Char('/')) + 1);
}

// Beyond this many unfinished uploads the strip gives only their count: their bytes
// take a request each (and one more per 1000 parts), which a listing should not
// turn into hundreds.
constexpr std::size_t MaxUploadsSized = 100;

// "1 unfinished upload", "3 unfinished uploads".
QString unfinishedText(std::size_t count) {
    return count == 1 ? QStringLiteral("1 unfinished upload") : QStringLiteral("%1 unfinished uploads").arg(count);
}

// What the check of a bucket's unfinished uploads found, off the window's thread.
struct TUploadsCheck {
    bool listed = false;
    std::vector<TUnfinishedUpload> uploads;
    // The bytes of their parts; negative when not asked for or not told.
    std::int64_t bytes = -1;
};

// The port an endpoint names ("host:port", "[ipv6]:port"); none when it names none.
std::optional<std::string> endpointPortText(const std::string& endpoint) {
    const std::size_t colon = endpoint.rfind(':');
    const std::size_t bracket = endpoint.rfind(']');
    if (colon == std::string::npos)
        return std::nullopt;
    const bool port = bracket != std::string::npos ? colon > bracket : endpoint.find(':') == colon;
    return port ? std::optional<std::string>(endpoint.substr(colon + 1)) : std::nullopt;
}

// Hands a piece of work to the window's thread, where the pieces run in the order handed over.
using TToWindow = std::function<void(std::function<void()>)>;

// What a worker hands to the window's thread: the pieces wait here under a lock and
// run there in order. Only the lock carries them over, so race checkers see every
// hand-over; the queued call that wakes the window's thread carries nothing.
class TWindowInbox final : public QObject {
public:
    explicit TWindowInbox(QEventLoop& loop) : m_loop(loop) {}

    // Worker side.
    void put(std::function<void()> piece) {
        {
            std::lock_guard lock(m_mutex);
            m_pieces.push_back(std::move(piece));
        }
        QMetaObject::invokeMethod(this, &TWindowInbox::deliver, Qt::QueuedConnection);
    }
    // The worker's last word: the loop ends once the pieces before it have run.
    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        QMetaObject::invokeMethod(this, &TWindowInbox::deliver, Qt::QueuedConnection);
    }

    // The first piece that failed on the window's thread; the pieces after it are dropped.
    std::exception_ptr failure;
    // Set once a piece failed, for the worker to stop early.
    std::atomic<bool> stopRequested{false};

private:
    void deliver() {
        std::deque<std::function<void()>> pieces;
        bool closed = false;
        {
            std::lock_guard lock(m_mutex);
            pieces.swap(m_pieces);
            closed = m_closed;
        }
        for (std::function<void()>& piece : pieces) {
            if (failure)
                break;
            try {
                piece();
            } catch (...) {
                failure = std::current_exception();
                stopRequested = true;
            }
        }
        pieces.clear();
        if (closed)
            m_loop.quit();
    }

    QEventLoop& m_loop;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_pieces;
    bool m_closed = false;
};

// Runs work on a thread of its own. Meanwhile the window goes on painting and its
// timers run, but input waits until the work is done, as it does while a request
// runs. What work hands over with the TToWindow it is given runs on the window's
// thread, in order, before this returns; should a piece fail there, the rest is
// dropped, work is told to stop (its flag turns true) and the failure thrown here.
// Returns what work returns, or throws what it throws.
template <typename TWork>
std::invoke_result_t<TWork&, const TToWindow&, const std::atomic<bool>&> runOffMainThread(TWork work) {
    std::optional<std::invoke_result_t<TWork&, const TToWindow&, const std::atomic<bool>&>> result;
    std::exception_ptr failure;
    QEventLoop loop;
    TWindowInbox inbox(loop);
    const TToWindow toWindow = [&inbox](std::function<void()> piece) { inbox.put(std::move(piece)); };
    std::thread worker([&] {
        try {
            result.emplace(work(toWindow, inbox.stopRequested));
        } catch (...) {
            failure = std::current_exception();
        }
        // The worker may have made TLS requests: what OpenSSL keeps for it goes now.
        releaseThreadTlsState();
        inbox.close();
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    if (inbox.failure)
        std::rethrow_exception(inbox.failure);
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

// How a listing ended, worked out off the main thread.
struct TListingEnd {
    enum class TKind {
        Done,          // every page shown
        RequestFailed, // the first request failed: its lines stay in the storage client
        NotXml,        // the first page is not XML: parseError, and shownBody
        Stopped,       // a later page could not be had or would repeat: why, after count items
    };
    TKind kind = TKind::Done;
    std::string parseError;
    QString shownBody;
    std::string why;
    // The stop was a failed request, whose lines the storage client still holds.
    bool pageRequestFailed = false;
    std::size_t count = 0;
};

// The body as a text box shows it: the lines one below the other, with no empty line after the last.
QString bodyForTextBox(const std::vector<std::string>& lines) {
    const QString body = fromBytes(lines.empty() ? std::string() : joinLines(lines, "\n"));
    return body.endsWith(QLatin1Char('\n')) ? body.chopped(1) : body;
}

} // namespace

TfrmMain::TfrmMain(QWidget* parent) : TfrmMain(configPath(), parent) {}

TfrmMain::TfrmMain(std::string configFile, QWidget* parent) : QWidget(parent), m_configFile(std::move(configFile)) {
    TMainLayout::build(*this);
    TMainLayout::addTransferProgress(*this);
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
    connect(lstItems->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { guarded([this] { lstItemsClick(); }); });
    // Opening the Error page shows the new error: its tab looks like the others again.
    connect(PageControl1, &QTabWidget::currentChanged, this, [this](int index) {
        if (PageControl1->widget(index) == ErrorTab)
            showErrorSeen();
    });
    // The list's right-click menu, built for each click.
    lstItems->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(lstItems, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        guarded([this, at] {
            const std::unique_ptr<QMenu> menu = itemsMenu();
            if (!menu->isEmpty())
                menu->exec(lstItems->viewport()->mapToGlobal(at));
        });
    });
    m_abortUploadsAction = new QAction(QStringLiteral("Abort unfinished uploads"), this);
    m_abortUploadsAction->setObjectName(QStringLiteral("actAbortUnfinishedUploads"));
    m_abortUploadsAction->setEnabled(false);
    connect(m_abortUploadsAction, &QAction::triggered, this, [this] { guarded([this] { abortUnfinishedUploads(); }); });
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
    S3Storage->SetConnections(config.connections);
    m_httpsPort = config.endpoint.size() > 4 && config.endpoint.compare(config.endpoint.size() - 4, 4, ":443") == 0;
    m_plainHttpPort = endpointPortText(config.endpoint).value_or("80") == "80";
    if (!config.unknownSignature.empty())
        m_settingsWarnings.push_back(unknownSignatureMessage(config.unknownSignature));
    for (const std::string& problem : config.settingsProblems)
        m_settingsWarnings.push_back(problem);
    chkUseSSL->setChecked(config.useSSL);
    ActiveThread = nullptr;
}

void TfrmMain::FormShow() {
    // The full path: the file lives beside the executable, which is seldom where
    // people look for it. Started by run.sh, the file read is a copy of the one in
    // the project folder, which is the one to edit.
    if (keyIsMissing(S3Storage->PublicKey())) {
        const std::string edited = settingsFileToEdit(m_configFile);
        const QString file = edited.empty() ? QStringLiteral("s3app.ini")
                                            : QFileInfo(QFile::decodeName(edited.c_str())).absoluteFilePath();
        TMessageBox::information(
            this,
            QStringLiteral("No key is set; you must sign up to S3 and edit %1 to use this application").arg(file));
    }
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
    showError(errorPageText());
    lbMessage->setText(QStringLiteral("Error"));
}

QString TfrmMain::errorPageText() const {
    TErrorHintContext context;
    context.useSSL = S3Storage->UrlScheme() == "https://";
    const std::string& key = S3Storage->PublicKey();
    context.upperCaseKeyPrefix =
        chkUsePrefix->isChecked() && std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    context.httpsPort = m_httpsPort;
    context.plainHttpPort = m_plainHttpPort;
    context.signatureV4 = S3Storage->Signature() == TSignatureVersion::V4;
    QString text = fromBytes(S3Storage->ErrorText());
    if (const std::string hint = errorHint(S3Storage->ErrorLines(), context); !hint.empty())
        text += QStringLiteral("\n") + fromBytes(hint);
    return text;
}

void TfrmMain::showError(const QString& text) {
    Memo1->setPlainText(text);
    if (PageControl1->currentWidget() != ErrorTab)
        PageControl1->tabBar()->setTabTextColor(PageControl1->indexOf(ErrorTab), QColor(200, 0, 0));
}

void TfrmMain::showErrorSeen() {
    PageControl1->tabBar()->setTabTextColor(PageControl1->indexOf(ErrorTab), QColor());
}

bool TfrmMain::nameGiven(const QLineEdit* box, const char* refusal) {
    if (!trimName(toBytes(box->text())).empty())
        return true;
    TMessageBox::information(this, QString::fromLatin1(refusal), QMessageBox::Ok | QMessageBox::Cancel);
    return false;
}

bool TfrmMain::bucketNameGiven() {
    return nameGiven(EbBucketName, "No bucket specified.");
}

bool TfrmMain::objectNameGiven() {
    return nameGiven(ebObjectName, "No item specified.");
}

void TfrmMain::btnCreateBucketClick() {
    lbMessage->clear();
    if (!bucketNameGiven())
        return;
    S3Storage->SetUseSSL(chkUseSSL->isChecked());
    const std::string bucket = GetBucketName();
    TWaitCursor wait;
    if (!S3Storage->CreateBucket(bucket))
        showRequestError();
    else
        showStrip(QStringLiteral("Bucket %1 created").arg(fromBytes(trimName(toBytes(EbBucketName->text())))));
}

void TfrmMain::btnDeleteBucketClick() {
    lbMessage->clear();
    if (!bucketNameGiven())
        return;
    const std::string typed = trimName(toBytes(EbBucketName->text()));
    const QString question =
        QStringLiteral("This will delete the bucket: ") + fromBytes(typed) + QStringLiteral(". OK to continue?");
    if (TMessageBox::information(this, question, QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
        return;
    S3Storage->SetUseSSL(chkUseSSL->isChecked());
    const std::string bucket = GetBucketName();
    TWaitCursor wait;
    if (!S3Storage->DeleteBucket(bucket))
        showRequestError();
    else
        showStrip(QStringLiteral("Bucket %1 deleted").arg(fromBytes(typed)));
}

void TfrmMain::btnDeleteBucketItemClick() {
    lbMessage->clear();
    if (!objectNameGiven() || !bucketNameGiven())
        return;
    const std::string typed = trimName(toBytes(ebObjectName->text()));
    const QString question =
        QStringLiteral("This will delete the item: ") + fromBytes(typed) + QStringLiteral(". OK to continue?");
    if (TMessageBox::information(this, question, QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
        return;
    S3Storage->SetUseSSL(chkUseSSL->isChecked());
    const std::string object = GetObjectName();
    const std::string bucket = GetBucketName();
    TWaitCursor wait;
    if (!S3Storage->DeleteObject(bucket, object)) {
        showRequestError();
        return;
    }
    showStrip(QStringLiteral("Deleted %1").arg(fromBytes(typed)));
    // The list shows the bucket's items as they were: the deleted one is gone now.
    if (lbItemName->text() == QStringLiteral("Bucket items"))
        listedNames().removeName(typed);
}

void TfrmMain::lstItemsClick() {
    const QModelIndexList selected = lstItems->selectionModel()->selectedIndexes();
    const int index = selected.isEmpty() ? -1 : selected.constFirst().row();
    if (index < 0)
        return;
    const QString entry = listedNames().name(index);
    if (lbItemName->text() == QStringLiteral("Buckets"))
        EbBucketName->setText(entry);
    else
        ebObjectName->setText(entry);
}

void TfrmMain::btnListBucketsClick() {
    runListing(true);
}

void TfrmMain::btnListBucketClick() {
    lbMessage->clear();
    if (!bucketNameGiven())
        return;
    m_unfinishedUploads.clear();
    m_abortUploadsAction->setEnabled(false);
    runListing(false);
}

void TfrmMain::runListing(bool buckets) {
    lbMessage->clear();
    listedNames().clear();
    S3Storage->SetUseSSL(chkUseSSL->isChecked());
    TWaitCursor wait;
    const std::string bucket = buckets ? std::string() : GetBucketName();
    const bool removePrefix = buckets && chkUsePrefix->isChecked();
    TS3Storage& storage = *S3Storage;

    // Nothing may start between the pages; whatever happens, the buttons come back.
    struct TEnableAgain {
        TfrmMain& window;
        bool disabled = false;
        ~TEnableAgain() {
            if (disabled)
                window.enableCommands(true);
        }
    } enableAgain{*this};

    // Every count is painted at once, however quickly the pages come.
    const auto showCount = [this](std::size_t count) {
        lbMessage->setText(QStringLiteral("%1 listed so far").arg(itemsText(count)));
        lbMessage->repaint();
    };
    // On the window's thread: the first page as the tree, the list and the caption show it.
    const auto showFirstPage = [this, buckets, &enableAgain, &showCount](
                                   std::shared_ptr<const TXmlDocument> document, const std::vector<std::string>& names,
                                   const QString& shownBody, bool more, std::size_t count) {
        if (buckets) {
            // The answer takes the place of any error not yet seen: there is none to look for.
            Memo1->setPlainText(shownBody);
            showErrorSeen();
        }
        ShowXmlTree(std::move(document));
        lbItemName->setText(buckets ? QStringLiteral("Buckets") : QStringLiteral("Bucket items"));
        lbItemName->resize(lbItemName->sizeHint());
        listedNames().append(names);
        if (more) {
            enableCommands(false);
            enableAgain.disabled = true;
            showCount(count);
        }
    };
    // On the window's thread: a later page after those shown.
    const auto showLaterPage = [this, &showCount](TStoredPage page, const std::vector<std::string>& names, bool more,
                                                  std::size_t count) {
        appendStoredPage(TreeView1, std::move(page));
        listedNames().append(names);
        if (more)
            showCount(count);
    };

    const TListingEnd end = runOffMainThread([&](const TToWindow& toWindow, const std::atomic<bool>& stop) {
        TListingEnd ended;
        TMemoryStream stream;
        const bool ok = buckets ? storage.ListBuckets(stream) : storage.ListBucket(bucket, stream);
        if (!ok) {
            ended.kind = TListingEnd::TKind::RequestFailed;
            return ended;
        }
        const std::vector<std::string> lines = splitLines(stream.Bytes());
        TListingResult first =
            parseListing(joinLines(lines, "\r\n"), buckets ? TListingKind::Buckets : TListingKind::Items);
        const QString shownBody = buckets || !first.ok ? bodyForTextBox(lines) : QString();
        if (!first.ok) {
            ended.kind = TListingEnd::TKind::NotXml;
            ended.parseError = first.error;
            ended.shownBody = shownBody;
            return ended;
        }
        if (removePrefix)
            for (std::string& name : first.names)
                name = storage.RemoveKeyPrefix(name);
        TListingPages pages;
        TListingPages::TStep step = buckets ? TListingPages::TStep::Done : pages.afterPage(first);
        toWindow([&showFirstPage, document = std::make_shared<const TXmlDocument>(std::move(first.doc)),
                  names = std::move(first.names), shownBody, more = step == TListingPages::TStep::Next,
                  count = pages.itemCount()] { showFirstPage(document, names, shownBody, more, count); });
        if (step == TListingPages::TStep::Done)
            return ended;

        // The later pages share one connection, closed again however the listing ends.
        storage.KeepListingConnection(true);
        struct TCloseKept {
            TS3Storage& storage;
            ~TCloseKept() { storage.KeepListingConnection(false); }
        } closeKept{storage};
        const auto stopped = [&ended, &pages](std::string why) {
            ended.kind = TListingEnd::TKind::Stopped;
            ended.why = std::move(why);
            ended.count = pages.itemCount();
            return ended;
        };
        while (step == TListingPages::TStep::Next && !stop) {
            TMemoryStream pageStream;
            if (!storage.ListBucket(bucket, pages.nextMarker(), pageStream)) {
                ended.pageRequestFailed = true;
                return stopped(storage.ErrorText());
            }
            const std::string text = bodyAsCrLfText(pageStream.Bytes());
            TListingResult page = parseListing(text, TListingKind::Items);
            if (!page.ok)
                return stopped("The response is not a valid XML document: " + page.error);
            TStoredPage stored = storePage(text, page.doc);
            step = pages.afterPage(page);
            toWindow([&showLaterPage, stored = std::move(stored), names = std::move(page.names),
                      more = step == TListingPages::TStep::Next,
                      count = pages.itemCount()] { showLaterPage(stored, names, more, count); });
        }
        if (step == TListingPages::TStep::Stuck)
            return stopped(pages.error());
        return ended;
    });

    switch (end.kind) {
    case TListingEnd::TKind::RequestFailed:
        // The storage client still holds the failed request's lines, so a hint can follow them.
        showError(errorPageText());
        if (buckets)
            lbMessage->setText(QStringLiteral("Error"));
        PageControl1->setCurrentWidget(ErrorTab);
        return;
    case TListingEnd::TKind::NotXml:
        // Nothing to show as a tree or a list: the page shows why, and the body as it came.
        showError(QStringLiteral("The response is not a valid XML document: ") + fromBytes(end.parseError).trimmed() +
                  QStringLiteral("\n") + end.shownBody);
        lbMessage->setText(QStringLiteral("Error"));
        PageControl1->setCurrentWidget(ErrorTab);
        return;
    case TListingEnd::TKind::Stopped:
        showError(QStringLiteral("The listing is incomplete: it stopped after %1.\n").arg(itemsText(end.count)) +
                  (end.pageRequestFailed ? errorPageText() : fromBytes(end.why)));
        lbMessage->setText(QStringLiteral("Error"));
        PageControl1->setCurrentWidget(ErrorTab);
        return;
    case TListingEnd::TKind::Done:
        break;
    }
    if (enableAgain.disabled)
        lbMessage->clear();
    PageControl1->setCurrentWidget(XMLTab);
    if (!buckets)
        checkUnfinishedUploads(bucket);
}

TNameListModel& TfrmMain::listedNames() const {
    return *static_cast<TNameListModel*>(lstItems->model());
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
    lbMessage->clear();
    if (!bucketNameGiven() || !objectNameGiven())
        return;
    ButtonEnable(false);
    lbMessage->clear();
    startTransfer("GET", std::make_unique<TMemoryStream>(), nullptr, false);
}

void TfrmMain::btnSaveClick() {
    lbMessage->clear();
    if (!bucketNameGiven() || !objectNameGiven())
        return;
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
    // The object name comes from the chosen file, never empty; the bucket is the user's.
    lbMessage->clear();
    if (!bucketNameGiven())
        return;
    ButtonEnable(false);
    lbMessage->clear();
    const QString path = TFileDialogs::getOpenFileName(this);
    if (path.isEmpty()) {
        ButtonEnable(true);
        return;
    }
    std::unique_ptr<TStream> stream;
    try {
        ebObjectName->setText(uploadNameFor(ebObjectName->text(), QFileInfo(path).fileName()));
        stream = std::make_unique<TFileStream>(QFile::encodeName(path).toStdString(), TFileStream::Mode::OpenRead);
    } catch (...) {
        preparationFailed();
    }
    startTransfer("PUTFILE", std::move(stream), nullptr, true);
}

void TfrmMain::btnGetFileClick() {
    lbMessage->clear();
    if (!bucketNameGiven() || !objectNameGiven())
        return;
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
    const QString typed = fromBytes(trimName(toBytes(ebObjectName->text())));
    m_transferDoneText = operation == "GET"       ? QStringLiteral("Document loaded from %1").arg(typed)
                         : operation == "PUT"     ? QStringLiteral("Document saved as %1").arg(typed)
                         : operation == "PUTFILE" ? QStringLiteral("Uploaded %1").arg(typed)
                                                  : QStringLiteral("Downloaded %1").arg(typed);
    TStream* transferStream = download ? &download->stream() : stream.get();
    auto* thread = new TS3Thread(operation, bucket, object, transferStream, S3Storage.get(), binary, *this);
    ActiveThread = thread;
    m_transferStream = std::move(stream);
    m_download = std::move(download);
    // The downloaded bytes replace the chosen file on the worker, once the request has
    // succeeded and was not cancelled: the flush to the disk may take a while.
    // A download that fails or is cancelled gives its file up on the worker too, without
    // writing what is still queued for it.
    if (TTempDownload* target = m_download.get()) {
        thread->SetCommit([target] { target->commit(); });
        thread->SetDiscard([target] { target->discard(); });
    }
    thread->SetOnTerminate([this](TThread* finished) { guarded([this, finished] { ThreadDone(finished); }); });
    // The counts of the transfer before stay until the worker's request starts, which
    // the display's first look may well come before.
    S3Storage->ResetTransferState();
    thread->Start();
    // A document arrives whole into memory, uncounted; the status line's byte count is all there is for it.
    if (operation != "GET") {
        m_infoStrip->hide();
        m_transferProgress->follow([storage = S3Storage.get()] { return storage->TransferState(); });
    }
}

void TfrmMain::showStrip(const QString& text) {
    m_infoStrip->setText(text);
    m_infoStrip->setVisible(!text.isEmpty() && m_transferProgress->isHidden());
}

QString TfrmMain::stripText() const {
    return m_infoStrip->text();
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
            window.m_transferProgress->stop();
            window.showStrip(window.stripText());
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
        showError(QString::fromStdString(thread->FailureText()));
        PageControl1->setCurrentWidget(ErrorTab);
        return;
    }
    if (operation == "GET" && succeeded) {
        loadRichTextOrPlain(*RichEdit1->document(), m_transferStream->ReadAll());
        PageControl1->setCurrentWidget(DocumentTab);
    }
    if (operation == "GET" && !succeeded) {
        showError(errorPageText());
        PageControl1->setCurrentWidget(ErrorTab);
    }
    if (operation == "PUT" && !succeeded)
        showError(errorPageText());
    if (operation == "PUTFILE" && !succeeded) {
        showError(errorPageText());
        PageControl1->setCurrentWidget(ErrorTab);
    }
    if (operation == "GETFILE" && !succeeded) {
        showError(errorPageText());
        PageControl1->setCurrentWidget(ErrorTab);
    }
    // A download that arrived whole but could not be checked says so on the
    // Error page, which stays where it is: nothing failed.
    if (operation == "GETFILE" && succeeded && !S3Storage->TransferNotes().empty()) {
        std::string notes;
        for (const std::string& line : S3Storage->TransferNotes())
            notes += (notes.empty() ? "" : "\n") + line;
        showError(fromBytes(notes));
    }
    // The bytes arrived but never reached the chosen file: the thread reads "Error",
    // and the reason goes to the error report.
    if (thread->CommitFailure())
        std::rethrow_exception(thread->CommitFailure());
    if (succeeded)
        showStrip(m_transferDoneText);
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

std::unique_ptr<QMenu> TfrmMain::itemsMenu() {
    auto menu = std::make_unique<QMenu>(lstItems);
    addUnfinishedUploadsActions(*menu);
    return menu;
}

void TfrmMain::addUnfinishedUploadsActions(QMenu& menu) {
    if (m_abortUploadsAction->isEnabled())
        menu.addAction(m_abortUploadsAction);
}

void TfrmMain::checkUnfinishedUploads(const std::string& bucket) {
    m_unfinishedUploads.clear();
    m_abortUploadsAction->setEnabled(false);
    TS3Storage& storage = *S3Storage;
    TUploadsCheck check = runOffMainThread([&](const TToWindow&, const std::atomic<bool>&) {
        TUploadsCheck found;
        found.listed = storage.ListMultipartUploads(bucket, found.uploads);
        if (!found.listed || found.uploads.empty() || found.uploads.size() > MaxUploadsSized)
            return found;
        std::int64_t total = 0;
        for (const TUnfinishedUpload& upload : found.uploads) {
            std::int64_t bytes = 0;
            if (!storage.UploadedBytes(bucket, keyPath(upload.key), upload.uploadId, bytes))
                return found;
            total += bytes;
        }
        found.bytes = total;
        return found;
    });
    // A store that can't list them (or answers with something else) has none to tell of.
    if (!check.listed || check.uploads.empty())
        return;
    const std::size_t count = check.uploads.size();
    m_unfinishedUploads = std::move(check.uploads);
    m_unfinishedUploadsBucket = bucket;
    m_abortUploadsAction->setEnabled(true);
    const QString held = check.bytes < 0 ? QString()
                                         : (count == 1 ? QStringLiteral(" holds %1") : QStringLiteral(" hold %1"))
                                               .arg(fromBytes(TProgressModel::bytesText(check.bytes)));
    showStrip(QStringLiteral("%1%2: right-click the list to abort them").arg(unfinishedText(count), held));
}

void TfrmMain::abortUnfinishedUploads() {
    if (m_unfinishedUploads.empty())
        return;
    const std::size_t count = m_unfinishedUploads.size();
    const std::string bucket = m_unfinishedUploadsBucket;
    const QString question =
        QStringLiteral("This will abort %1 in the bucket %2, deleting the parts stored for them. OK to continue?")
            .arg(unfinishedText(count), fromBytes(percentDecode(bucket)));
    if (TMessageBox::information(this, question, QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
        return;
    S3Storage->SetUseSSL(chkUseSSL->isChecked());
    TWaitCursor wait;
    TS3Storage& storage = *S3Storage;
    const std::vector<TUnfinishedUpload> uploads = m_unfinishedUploads;
    struct TOutcome {
        bool aborted = false;
        std::string line;
    };
    const std::vector<TOutcome> outcomes = runOffMainThread([&](const TToWindow&, const std::atomic<bool>&) {
        std::vector<TOutcome> done;
        for (const TUnfinishedUpload& upload : uploads) {
            TOutcome outcome;
            outcome.aborted = storage.AbortMultipartUpload(bucket, keyPath(upload.key), upload.uploadId, outcome.line);
            done.push_back(std::move(outcome));
        }
        return done;
    });
    std::vector<TUnfinishedUpload> left;
    QStringList lines;
    std::size_t aborted = 0;
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        const TOutcome& outcome = outcomes[i];
        lines.append(QStringLiteral("%1 (upload %2): %3")
                         .arg(fromBytes(uploads[i].key), fromBytes(uploads[i].uploadId), fromBytes(outcome.line)));
        if (outcome.aborted)
            ++aborted;
        else
            left.push_back(uploads[i]);
    }
    m_unfinishedUploads = std::move(left);
    m_abortUploadsAction->setEnabled(!m_unfinishedUploads.empty());
    const QString summary = aborted == count
                                ? QStringLiteral("Aborted %1").arg(unfinishedText(count))
                                : QStringLiteral("Aborted %1 of %2").arg(aborted).arg(unfinishedText(count));
    showStrip(summary);
    TMessageBox::information(this, summary + QStringLiteral(":\n") + lines.join(QLatin1Char('\n')));
}
