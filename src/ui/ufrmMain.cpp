#include "ui/ufrmMain.h"

#include "base/ByteText.h"
#include "config/AppConfig.h"
#include "http/TlsTransport.h"
#include "listing/Listing.h"
#include "listing/ObjectFacts.h"
#include "listing/TextLines.h"
#include "rtf/RtfCodec.h"
#include "storage/ListingRun.h"
#include "storage/S3Names.h"
#include "storage/TempDownload.h"
#include "transfer/ListingThread.h"
#include "transfer/ProgressModel.h"
#include "ui/Dialogs.h"
#include "ui/ErrorHints.h"
#include "ui/MainLayout.h"
#include "ui/NameList.h"
#include "ui/ObjectFactsText.h"
#include "ui/TransferProgress.h"
#include "ui/WaitCursor.h"
#include "ui/XmlTree.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QTabBar>
#include <QTabWidget>
#include <QTextCharFormat>
#include <QTextEdit>
#include <QTreeWidget>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <type_traits>
#include <unordered_set>

namespace {

// "1 item", "2,500 items".
QString itemsText(std::size_t count) {
    return QString::fromStdString(itemCountText(count));
}

// The row that lists the prefix one level up.
const QString UpRow = QStringLiteral("../");

// The prefix one level above prefix ("a/b/" gives "a/", "a/" gives "").
std::string parentPrefix(const std::string& prefix) {
    const std::string inside = prefix.substr(0, prefix.empty() ? 0 : prefix.size() - 1);
    const std::size_t slash = inside.rfind('/');
    return slash == std::string::npos ? std::string() : inside.substr(0, slash + 1);
}

QString fromBytes(const std::string& text) {
    return QString::fromStdString(text);
}
std::string toBytes(const QString& text) {
    return text.toStdString();
}

// The prefix the files of a set go under: the name box when it names a folder-like
// prefix (blanks around it dropped, as typed names are trimmed), else none.
std::string uploadPrefixOf(const QString& typed) {
    std::string prefix = trimName(toBytes(typed));
    return !prefix.empty() && prefix.back() == '/' ? prefix : std::string();
}

// The name an uploaded file is stored under: its own, or, when the box holds a
// folder-like prefix (a name ending in "/", blanks around it dropped as names are
// trimmed), its own under that prefix.
QString uploadNameFor(const QString& typed, const QString& fileName) {
    return fromBytes(uploadPrefixOf(typed)) + fileName;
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

// The body as a text box shows it: the lines one below the other, with no empty line after the last.
QString bodyForTextBox(const std::vector<std::string>& lines) {
    const QString body = fromBytes(lines.empty() ? std::string() : joinLines(lines, "\n"));
    return body.endsWith(QLatin1Char('\n')) ? body.chopped(1) : body;
}

// Runs work on a thread of its own while the window goes on painting (input waits,
// as it does while a request runs); returns what work returns or throws what it throws.
template <typename TWork> std::invoke_result_t<TWork&> offMainThread(TWork work) {
    std::future<std::invoke_result_t<TWork&>> result = std::async(std::launch::async, [&work] {
        // The work may make TLS requests: what OpenSSL keeps for its thread goes with it.
        const TThreadTlsRelease release;
        return work();
    });
    while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    return result.get();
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
    // A double click or Enter on a folder lists it.
    connect(lstItems, &QAbstractItemView::activated, this,
            [this](const QModelIndex& index) { guarded([this, index] { lstItemsActivated(index); }); });
    // Every change of the selection, by mouse or by keyboard.
    connect(lstItems->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { guarded([this] { lstItemsClick(); }); });
    // Opening the Error page shows the new error: its tab looks like the others again.
    connect(PageControl1, &QTabWidget::currentChanged, this, [this](int index) {
        if (PageControl1->widget(index) == ErrorTab)
            showErrorSeen();
    });
    // Right-click on the list: what a key is and a link to it, and the bucket's leftovers.
    m_itemMenu = new QMenu(this);
    m_propertiesAction = new QAction(QStringLiteral("Properties"), this);
    m_propertiesAction->setObjectName(QStringLiteral("actProperties"));
    m_shareLinkAction = new QAction(QStringLiteral("Copy share link"), this);
    m_shareLinkAction->setObjectName(QStringLiteral("actCopyShareLink"));
    connect(m_propertiesAction, &QAction::triggered, this, [this] { guarded([this] { itemPropertiesClick(); }); });
    connect(m_shareLinkAction, &QAction::triggered, this, [this] { guarded([this] { copyShareLinkClick(); }); });
    m_abortUploadsAction = new QAction(QStringLiteral("Abort unfinished uploads"), this);
    m_abortUploadsAction->setObjectName(QStringLiteral("actAbortUnfinishedUploads"));
    m_abortUploadsAction->setEnabled(false);
    connect(m_abortUploadsAction, &QAction::triggered, this, [this] { guarded([this] { abortUnfinishedUploads(); }); });
    lstItems->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(lstItems, &QListView::customContextMenuRequested, this,
            [this](const QPoint& at) { guarded([this, at] { lstItemsContextMenu(at); }); });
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
    m_linkExpiryHours = config.linkExpiryHours;
    m_httpsPort = config.endpoint.size() > 4 && config.endpoint.compare(config.endpoint.size() - 4, 4, ":443") == 0;
    m_plainHttpPort = endpointPortText(config.endpoint).value_or("80") == "80";
    if (!config.unknownSignature.empty())
        m_settingsWarnings.push_back(unknownSignatureMessage(config.unknownSignature));
    for (const std::string& problem : config.settingsProblems)
        m_settingsWarnings.push_back(problem);
    chkUseSSL->setChecked(config.useSSL);
    ActiveThread = nullptr;
    setAcceptDrops(true);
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
    if (m_deleteSet)
        m_deleteSet->Terminate();
    if (ActiveThread || m_deleteSet) {
        if (ActiveThread)
            ActiveThread->Terminate();
        while (ActiveThread || m_deleteSet) {
            S3Storage->AbortRequest();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
    }
    while (m_activeSet) {
        m_activeSet->Cancel();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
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
    // A listing ends with the window: stopped now, it is over within a moment.
    if (m_listing != nullptr)
        m_listing->Cancel();
    if (NoThreadActive())
        return;
    // Decided before the box: a transfer that ends while it is open still refuses this close.
    CanClose = false;
    TMessageBox::information(this, QStringLiteral("Thread is still active"));
}

std::string TfrmMain::GetObjectName() const {
    return objectNameOf(ebObjectName->text());
}

std::string TfrmMain::objectNameOf(const QString& typed) const {
    const std::string text = toBytes(typed);
    return chkEncodeObjectNames->isChecked() ? S3Storage->EncodeName(text) : trimName(text);
}

std::string TfrmMain::GetBucketName() const {
    const std::string name = objectNameOf(EbBucketName->text());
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
    // Several selected keys go as one set; one key alone, as it always went.
    if (std::vector<std::string> selected = selectedKeys(); selected.size() > 1) {
        if (!bucketNameGiven())
            return;
        ButtonEnable(false);
        std::optional<std::vector<std::string>> keys;
        std::vector<std::string> folders;
        try {
            keys = withKeysUnderFolders(std::move(selected), &folders);
        } catch (...) {
            preparationFailed();
        }
        ButtonEnable(true);
        if (!keys || !deletionConfirmed(keys->size()))
            return;
        m_foldersBeingDeleted = std::move(folders);
        startDeleteSet(std::move(*keys), {});
        return;
    }
    if (!objectNameGiven() || !bucketNameGiven())
        return;
    const std::string typed = trimName(toBytes(ebObjectName->text()));
    // A name ending in "/" stands for every key under it; the set asks once it knows how many.
    if (typed.back() == '/') {
        startDeleteSet({}, typed);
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
    if (!S3Storage->DeleteObject(bucket, object)) {
        showRequestError();
        return;
    }
    showStrip(QStringLiteral("Deleted %1").arg(fromBytes(typed)));
    // The list shows the bucket's items as they were: the deleted one is gone now.
    if (m_listsItems)
        listedNames().removeName(typed);
}

int TfrmMain::pickedRow() const {
    // Read from the selection's ranges, not its indexes: after Ctrl+A on a long
    // list, those would be one for every row, at every change of the selection.
    const QItemSelectionModel* model = lstItems->selectionModel();
    const QItemSelection selection = model->selection();
    if (selection.isEmpty())
        return -1;
    // Of several selected rows, the one the user last went to.
    const QModelIndex current = lstItems->currentIndex();
    return model->isSelected(current) ? current.row() : selection.constFirst().topLeft().row();
}

void TfrmMain::lstItemsClick() {
    const int index = pickedRow();
    if (index < 0)
        return;
    const QString entry = listedNames().name(index);
    if (lbItemName->text() == QStringLiteral("Buckets"))
        EbBucketName->setText(entry);
    else if (index == 0 && upRowShown())
        ebObjectName->setText(fromBytes(parentPrefix(m_listedFolder)));
    else
        ebObjectName->setText(entry);
    // What the listing said of the key, with no request.
    if (const std::optional<TObjectFacts> facts = listedNames().facts(index))
        showStrip(fromBytes(factsStripText(*facts)));
}

QString TfrmMain::selectedItemKey() const {
    if (!m_listsItems)
        return {};
    // Of several selected keys, the one right-clicked or last gone to, as lstItemsClick picks it.
    const int row = pickedRow();
    if (row < 0)
        return {};
    return listedNames().name(row);
}

void TfrmMain::lstItemsContextMenu(const QPoint& at) {
    const QModelIndex index = lstItems->indexAt(at);
    const bool onKey = index.isValid() && m_listsItems && !(upRowShown() && index.row() == 0);
    // The menu is about the key clicked, which becomes the one selected.
    if (onKey)
        lstItems->setCurrentIndex(index);
    m_itemMenu->clear();
    fillItemsMenu(*m_itemMenu, onKey);
    if (!m_itemMenu->isEmpty())
        m_itemMenu->popup(lstItems->viewport()->mapToGlobal(at));
}

std::unique_ptr<QMenu> TfrmMain::itemsMenu() {
    auto menu = std::make_unique<QMenu>(lstItems);
    fillItemsMenu(*menu, !selectedItemKey().isEmpty());
    return menu;
}

void TfrmMain::fillItemsMenu(QMenu& menu, bool onKey) {
    if (onKey)
        menu.addActions({m_propertiesAction, m_shareLinkAction});
    addUnfinishedUploadsActions(menu);
}

QString TfrmMain::menuActionKey() {
    const QString key = selectedItemKey();
    if (key.isEmpty())
        return {};
    lbMessage->clear();
    if (!bucketNameGiven())
        return {};
    S3Storage->SetUseSSL(chkUseSSL->isChecked());
    return key;
}

void TfrmMain::itemPropertiesClick() {
    const QString key = menuActionKey();
    if (key.isEmpty())
        return;
    const std::string bucket = GetBucketName();
    TObjectProperties properties;
    bool found = false;
    {
        TWaitCursor wait;
        found = S3Storage->HeadObject(bucket, objectNameOf(key), properties);
    }
    if (!found) {
        showRequestError();
        return;
    }
    showStrip(fromBytes(propertiesStripText(toBytes(key), properties)));
}

void TfrmMain::copyShareLinkClick() {
    const QString key = menuActionKey();
    if (key.isEmpty())
        return;
    const TS3Storage::TShareLink link =
        S3Storage->PresignedGetUrl(GetBucketName(), objectNameOf(key), m_linkExpiryHours * 3600);
    if (link.url.empty()) {
        showRequestError();
        return;
    }
    QGuiApplication::clipboard()->setText(fromBytes(link.url));
    showStrip(fromBytes(shareLinkStripText(toBytes(key), link.expires)));
}

void TfrmMain::lstItemsActivated(const QModelIndex& index) {
    // One listing at a time; a bucket or a key opens nothing.
    if (m_listing != nullptr || !index.isValid() || lbItemName->text() == QStringLiteral("Buckets"))
        return;
    std::string folder;
    if (index.row() == 0 && upRowShown()) {
        folder = parentPrefix(m_listedFolder);
    } else {
        folder = toBytes(listedNames().name(index.row()));
        if (folder.empty() || folder.back() != '/')
            return;
    }
    ebObjectName->setText(fromBytes(folder));
    lbMessage->clear();
    if (!bucketNameGiven())
        return;
    runListing(false, folder);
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
    // A name that ends in "/" is a folder, listed one level deep; any other lists
    // the whole bucket, as it always did.
    const std::string typed = trimName(toBytes(ebObjectName->text()));
    if (!typed.empty() && typed.back() == '/')
        runListing(false, typed);
    else
        runListing(false);
}

void TfrmMain::runListing(bool buckets, std::optional<std::string> folder) {
    lbMessage->clear();
    listedNames().clear();
    m_listedFolder.clear();
    m_listsItems = false;
    S3Storage->SetUseSSL(chkUseSSL->isChecked());
    // The window stays in use while the pages come: Cancel stops them.
    TWaitCursor wait(Qt::BusyCursor);
    const std::string bucket = buckets ? std::string() : GetBucketName();
    const bool removePrefix = buckets && chkUsePrefix->isChecked();
    const bool upRow = folder && !folder->empty();
    const QString caption = buckets  ? QStringLiteral("Buckets")
                            : folder ? fromBytes(trimName(toBytes(EbBucketName->text())) + "/" + *folder)
                                     : QStringLiteral("Bucket items");
    TS3Storage& storage = *S3Storage;

    // Nothing may start while the pages come; whatever happens, the buttons come back.
    struct TIdleAgain {
        TfrmMain& window;
        ~TIdleAgain() {
            window.m_listing = nullptr;
            window.ButtonEnable(true);
        }
    } idleAgain{*this};
    ButtonEnable(false);

    bool shown = false;
    // The sub-prefixes shown so far, which stand after the "../" row and before the keys.
    std::size_t prefixRows = 0;
    const auto showNames = [this, &prefixRows, upRow](const std::vector<std::string>& prefixes,
                                                      const std::vector<std::string>& names,
                                                      const std::vector<TObjectFacts>& facts) {
        listedNames().insert(static_cast<int>(prefixRows + (upRow ? 1 : 0)), prefixes);
        prefixRows += prefixes.size();
        listedNames().append(names, facts);
    };
    // Every count is painted at once, however quickly the pages come.
    const auto showCount = [this](std::size_t count) {
        lbMessage->setText(QStringLiteral("%1 listed so far").arg(itemsText(count)));
        lbMessage->repaint();
    };
    // On the window's thread: the first page as the tree, the list and the caption show it.
    const auto showFirstPage = [&, this](std::shared_ptr<const TXmlDocument> document,
                                         const std::vector<std::string>& prefixes,
                                         const std::vector<std::string>& names, const std::vector<TObjectFacts>& facts,
                                         const QString& shownBody, bool more, std::size_t count) {
        if (buckets) {
            // The answer takes the place of any error not yet seen: there is none to look for.
            Memo1->setPlainText(shownBody);
            showErrorSeen();
        }
        ShowXmlTree(std::move(document));
        lbItemName->setText(caption);
        lbItemName->resize(lbItemName->sizeHint());
        m_listedFolder = folder.value_or(std::string());
        m_listsItems = !buckets;
        if (upRow)
            listedNames().append({toBytes(UpRow)});
        showNames(prefixes, names, facts);
        shown = true;
        if (more)
            showCount(count);
    };
    // On the window's thread: a later page after those shown.
    const auto showLaterPage = [&, this](TStoredPage page, const std::vector<std::string>& prefixes,
                                         const std::vector<std::string>& names, const std::vector<TObjectFacts>& facts,
                                         bool more, std::size_t count) {
        appendStoredPage(TreeView1, std::move(page));
        showNames(prefixes, names, facts);
        if (more)
            showCount(count);
    };
    // On the listing's thread: each page made ready to be shown, the heavy part there.
    const auto prepare = [&](TListingPage& page) -> std::function<void()> {
        TListingResult& result = page.result;
        if (removePrefix)
            for (std::string& name : result.names)
                name = storage.RemoveKeyPrefix(name);
        if (page.first) {
            const QString shownBody = buckets ? bodyForTextBox(splitLines(page.text)) : QString();
            std::vector<TObjectFacts> facts = buckets ? std::vector<TObjectFacts>() : objectFactsOf(result.doc);
            return [&showFirstPage, document = std::make_shared<const TXmlDocument>(std::move(result.doc)),
                    prefixes = std::move(result.prefixes), names = std::move(result.names), facts = std::move(facts),
                    shownBody, more = page.more, count = page.itemCount] {
                showFirstPage(document, prefixes, names, facts, shownBody, more, count);
            };
        }
        std::vector<TObjectFacts> facts = objectFactsOf(result.doc);
        return [&showLaterPage, stored = storePage(page.text, result.doc), prefixes = std::move(result.prefixes),
                names = std::move(result.names), facts = std::move(facts), more = page.more,
                count = page.itemCount] { showLaterPage(stored, prefixes, names, facts, more, count); };
    };

    const std::unique_ptr<TListingRun> run =
        buckets ? std::make_unique<TListingRun>(storage)
                : std::make_unique<TListingRun>(
                      storage, bucket, folder ? TListingQuery{.prefix = *folder, .delimiter = "/"} : TListingQuery{});
    runListingThread(*run, prepare);

    const TListingEnd& end = run->end();
    const std::size_t rows = static_cast<std::size_t>(listedNames().rowCount()) - (upRowShown() ? 1 : 0);
    const QString stopped = QStringLiteral("stopped after ") + itemsText(rows);
    switch (end.kind) {
    case TListingEnd::TKind::RequestFailed:
        // The storage client still holds the failed request's lines, so a hint can follow them.
        showError(errorPageText());
        if (buckets)
            lbMessage->setText(QStringLiteral("Error"));
        PageControl1->setCurrentWidget(ErrorTab);
        showStrip({});
        return;
    case TListingEnd::TKind::NotXml:
        // Nothing to show as a tree or a list: the page shows why, and the body as it came.
        showError(QStringLiteral("The response is not a valid XML document: ") + fromBytes(end.parseError).trimmed() +
                  QStringLiteral("\n") + bodyForTextBox(splitLines(end.body)));
        lbMessage->setText(QStringLiteral("Error"));
        PageControl1->setCurrentWidget(ErrorTab);
        showStrip({});
        return;
    case TListingEnd::TKind::Stopped:
        showError(QStringLiteral("The listing is incomplete: it stopped after %1.\n").arg(itemsText(end.count)) +
                  (end.pageRequestFailed ? errorPageText() : fromBytes(end.why)));
        lbMessage->setText(QStringLiteral("Error"));
        PageControl1->setCurrentWidget(ErrorTab);
        showStrip(stopped);
        return;
    case TListingEnd::TKind::Cancelled:
        // What was listed stays shown, as far as it came.
        lbMessage->setText(QStringLiteral("Cancelled"));
        if (shown)
            PageControl1->setCurrentWidget(XMLTab);
        showStrip(stopped);
        return;
    case TListingEnd::TKind::Done:
        break;
    }
    lbMessage->clear();
    PageControl1->setCurrentWidget(XMLTab);
    showStrip(itemsText(rows));
    if (!buckets)
        checkUnfinishedUploads(bucket);
}

void TfrmMain::runListingThread(TListingRun& run, const std::function<std::function<void()>(TListingPage&)>& prepare) {
    std::exception_ptr failure;
    {
        TListingThread thread(run, prepare);
        bool ended = false;
        thread.SetOnTerminate([&ended, &failure](TThread* finished) {
            failure = static_cast<TListingThread*>(finished)->Failure();
            ended = true;
        });
        m_listing = &thread;
        thread.Start();
        // Painting, timers and input go on meanwhile, so that Cancel (or closing the
        // window) can stop the listing; the commands that would start another are off.
        while (!ended)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        m_listing = nullptr;
    }
    if (failure)
        std::rethrow_exception(failure);
}

TNameListModel& TfrmMain::listedNames() const {
    return *static_cast<TNameListModel*>(lstItems->model());
}

void TfrmMain::enableCommands(bool enable) {
    for (QPushButton* button : {btnLoad, btnSave, btnCreateBucket, btnListBuckets, btnListBucket, btnDeleteBucket,
                                btnDeleteBucketItem, btnSaveFile, btnGetFile})
        button->setEnabled(enable);
    // The key's menu sends requests too.
    for (QAction* action : {m_propertiesAction, m_shareLinkAction})
        action->setEnabled(enable);
}

void TfrmMain::ShowXmlTree(std::shared_ptr<const TXmlDocument> document) {
    showXmlTree(TreeView1, std::move(document));
}

void TfrmMain::AddXmlChildren(xmlNodePtr nodes, QTreeWidgetItem* parent) {
    addXmlChildren(nodes, parent);
}

bool TfrmMain::NoThreadActive() const {
    return ActiveThread == nullptr && m_deleteSet == nullptr && m_activeSet == nullptr;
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
    const QStringList paths = TFileDialogs::getOpenFileNames(this);
    if (paths.isEmpty()) {
        ButtonEnable(true);
        return;
    }
    if (paths.size() > 1)
        uploadSet(paths);
    else
        uploadOneFile(paths.constFirst());
}

void TfrmMain::uploadOneFile(const QString& path) {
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
    std::vector<std::string> selected = selectedKeys();
    if (selected.size() > 1) {
        if (!bucketNameGiven())
            return;
        ButtonEnable(false);
        downloadSet({}, std::move(selected));
        return;
    }
    if (!bucketNameGiven() || !objectNameGiven())
        return;
    ButtonEnable(false);
    lbMessage->clear();
    if (const std::string typed = trimName(toBytes(ebObjectName->text())); typed.back() == '/') {
        downloadSet(typed, {});
        return;
    }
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
    if (m_listing != nullptr)
        m_listing->Cancel();
    if (m_activeSet) {
        m_activeSet->Cancel();
        return;
    }
    // The terminate request goes first: the abort wakes the worker at once, and a
    // worker that looked before the request was set would report "Error" for a cancel.
    if (ActiveThread)
        ActiveThread->Terminate();
    if (m_deleteSet)
        m_deleteSet->Terminate();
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

std::vector<std::string> TfrmMain::selectedKeys() const {
    if (!m_listsItems)
        return {};
    std::vector<int> rows;
    for (const QModelIndex& index : lstItems->selectionModel()->selectedIndexes())
        if (!(upRowShown() && index.row() == 0))
            rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> keys;
    keys.reserve(rows.size());
    for (const int row : rows)
        keys.push_back(listedNames().bytes(row));
    return keys;
}

bool TfrmMain::deletionConfirmed(std::size_t count) {
    const QString question = QStringLiteral("Delete %1 from bucket?").arg(fromBytes(itemCountText(count)));
    return TMessageBox::information(this, question, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

void TfrmMain::startDeleteSet(std::vector<std::string> keys, const std::string& prefix) {
    auto* set = new TDeleteSet(GetBucketName(), std::move(keys), S3Storage.get(), *this);
    if (!prefix.empty())
        set->SetPrefix(prefix, [this](std::size_t count) { return deletionConfirmed(count); });
    set->SetOnTerminate([this](TThread* finished) { guarded([this, finished] { DeleteSetDone(finished); }); });
    m_deleteSet = set;
    ButtonEnable(false);
    set->Start();
}

void TfrmMain::DeleteSetDone(TThread* finished) {
    auto* set = static_cast<TDeleteSet*>(finished);
    struct Finish {
        TfrmMain& window;
        ~Finish() {
            window.m_deleteSet = nullptr;
            window.m_foldersBeingDeleted.clear();
            window.ButtonEnable(true);
        }
    } finish{*this};

    if (m_listsItems) {
        std::unordered_set<std::string_view> gone(set->DeletedKeys().begin(), set->DeletedKeys().end());
        // A folder's row goes once everything under it has.
        if (set->Outcome() == TDeleteSet::TOutcome::Done)
            for (const std::string& folder : m_foldersBeingDeleted)
                if (std::none_of(set->Failures().begin(), set->Failures().end(),
                                 [&folder](const TDeleteFailure& f) { return f.key.rfind(folder, 0) == 0; }))
                    gone.insert(folder);
        if (!gone.empty())
            listedNames().removeIf([&gone](std::string_view name) { return gone.count(name) != 0; });
    }
    lbMessage->setText(fromBytes(set->ResultText()));
    std::vector<std::string> lines = deleteFailureLines(set->Failures());
    if (!set->ProblemText().empty())
        lines.push_back(set->ProblemText());
    if (lines.empty() && !set->RequestFailed())
        return;
    QString text = bodyForTextBox(lines);
    if (set->RequestFailed())
        text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + errorPageText();
    showError(text);
    PageControl1->setCurrentWidget(ErrorTab);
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

namespace {

// A heading, then one line per entry: "name: why".
QString entriesText(const QString& heading, const std::vector<TSkipped>& entries) {
    QString text = heading;
    for (const TSkipped& entry : entries)
        text += QStringLiteral("\n") + fromBytes(entry.name) + QStringLiteral(": ") + fromBytes(entry.why);
    return text;
}

QString countText(std::size_t count) {
    return fromBytes(groupedDigits(static_cast<long long>(count)));
}

QString filesText(std::size_t count) {
    return count == 1 ? QStringLiteral("1 file") : countText(count) + QStringLiteral(" files");
}

} // namespace

void TfrmMain::dragEnterEvent(QDragEnterEvent* event) {
    const QList<QUrl> urls = event->mimeData()->hasUrls() ? event->mimeData()->urls() : QList<QUrl>();
    if (NoThreadActive() && btnSaveFile->isEnabled() &&
        std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); }))
        event->acceptProposedAction();
}

void TfrmMain::dropEvent(QDropEvent* event) {
    QStringList paths;
    if (event->mimeData()->hasUrls())
        for (const QUrl& url : event->mimeData()->urls())
            if (url.isLocalFile())
                paths.append(url.toLocalFile());
    if (paths.isEmpty() || !NoThreadActive() || !btnSaveFile->isEnabled()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // The boxes of the upload come after the drop has ended: the file manager waits for it.
    QMetaObject::invokeMethod(
        this,
        [this, paths] {
            guarded([this, &paths] {
                lbMessage->clear();
                if (!NoThreadActive() || !bucketNameGiven())
                    return;
                ButtonEnable(false);
                lbMessage->clear();
                if (paths.size() == 1 && QFileInfo(paths.constFirst()).isFile())
                    uploadOneFile(paths.constFirst());
                else
                    uploadSet(paths);
            });
        },
        Qt::QueuedConnection);
}

void TfrmMain::uploadSet(const QStringList& paths) {
    const std::string prefix = uploadPrefixOf(ebObjectName->text());
    std::vector<std::filesystem::path> sources;
    for (const QString& path : paths)
        sources.emplace_back(QFile::encodeName(path).toStdString());
    TUploadPlan plan;
    try {
        TWaitCursor wait;
        // A folder of many files takes a while to walk; the window goes on painting.
        plan = offMainThread([&sources, &prefix] {
            TUploadPlan walked;
            addToUploadPlan(walked, sources, prefix);
            return walked;
        });
    } catch (...) {
        preparationFailed();
    }
    if (plan.items.empty()) {
        ButtonEnable(true);
        showError(entriesText(QStringLiteral("Nothing to upload."), plan.skipped));
        lbMessage->setText(QStringLiteral("Error"));
        PageControl1->setCurrentWidget(ErrorTab);
        return;
    }
    if (plan.items.size() > 1) {
        const QString question =
            QStringLiteral("Upload %1 (%2) to %3?")
                .arg(filesText(plan.items.size()), fromBytes(TProgressModel::bytesText(plan.totalBytes())),
                     fromBytes(GetBucketName() + (prefix.empty() ? "" : "/" + prefix)));
        if (TMessageBox::information(this, question, QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok) {
            ButtonEnable(true);
            return;
        }
    }
    startSet(TTransferSet::TDirection::Upload, std::move(plan.items), {}, std::move(plan.skipped));
}

std::optional<std::vector<TListedKey>> TfrmMain::listKeysUnder(const std::string& prefix) {
    S3Storage->SetUseSSL(chkUseSSL->isChecked());
    TWaitCursor wait(Qt::BusyCursor);
    TListingRun run(*S3Storage, GetBucketName(), TListingQuery{.prefix = prefix});
    // Filled on the listing's worker alone, read here once it has ended.
    std::vector<TListedKey> keys;
    const auto prepare = [&keys](TListingPage& page) -> std::function<void()> {
        for (TListedKey& key : listedKeys(page.result.doc))
            keys.push_back(std::move(key));
        return [] {};
    };
    runListingThread(run, prepare);
    const TListingEnd& end = run.end();
    switch (end.kind) {
    case TListingEnd::TKind::Done:
        return keys;
    case TListingEnd::TKind::Cancelled:
        lbMessage->setText(QStringLiteral("Cancelled"));
        return std::nullopt;
    case TListingEnd::TKind::RequestFailed:
        showError(errorPageText());
        break;
    case TListingEnd::TKind::NotXml:
        showError(QStringLiteral("The listing of %1 stopped: the response is not a valid XML document: ")
                      .arg(fromBytes(prefix)) +
                  fromBytes(end.parseError).trimmed());
        break;
    case TListingEnd::TKind::Stopped:
        showError(QStringLiteral("The listing of %1 stopped after %2.\n").arg(fromBytes(prefix), itemsText(end.count)) +
                  (end.pageRequestFailed ? errorPageText() : fromBytes(end.why)));
        break;
    }
    lbMessage->setText(QStringLiteral("Error"));
    PageControl1->setCurrentWidget(ErrorTab);
    return std::nullopt;
}

std::optional<std::vector<std::string>> TfrmMain::withKeysUnderFolders(std::vector<std::string> selected,
                                                                       std::vector<std::string>* folders) {
    std::vector<std::string> keys;
    for (std::string& name : selected) {
        if (name.empty() || name.back() != '/') {
            keys.push_back(std::move(name));
            continue;
        }
        std::optional<std::vector<TListedKey>> listed = listKeysUnder(name);
        if (!listed)
            return std::nullopt;
        for (TListedKey& key : *listed)
            keys.push_back(std::move(key.key));
        if (folders != nullptr)
            folders->push_back(std::move(name));
    }
    // A key may be selected beside a folder that holds it.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

void TfrmMain::downloadSet(const std::string& prefix, std::vector<std::string> selected) {
    const QString folder = TFileDialogs::getExistingDirectory(this);
    if (folder.isEmpty()) {
        ButtonEnable(true);
        return;
    }
    const std::filesystem::path root(QFile::encodeName(folder).toStdString());
    std::vector<TListedKey> keys;
    bool listed = false;
    try {
        if (!prefix.empty()) {
            if (std::optional<std::vector<TListedKey>> under = listKeysUnder(prefix)) {
                keys = std::move(*under);
                listed = true;
            }
        } else if (std::optional<std::vector<std::string>> named = withKeysUnderFolders(std::move(selected))) {
            for (std::string& key : *named)
                keys.push_back({std::move(key), -1});
            listed = true;
        }
    } catch (...) {
        preparationFailed();
    }
    if (!listed) {
        ButtonEnable(true);
        return;
    }
    TDownloadPlan plan = planDownload(keys, prefix, root);
    if (plan.items.empty() && plan.folders.empty()) {
        ButtonEnable(true);
        showError(entriesText(keys.empty() && !prefix.empty()
                                  ? QStringLiteral("No item is stored under %1.").arg(fromBytes(prefix))
                                  : QStringLiteral("Nothing to download."),
                              plan.skipped));
        lbMessage->setText(QStringLiteral("Error"));
        PageControl1->setCurrentWidget(ErrorTab);
        return;
    }
    if (const std::size_t existing = existingFiles(plan); existing > 0) {
        const QString question = existing == 1 ? QStringLiteral("Replace 1 existing file?")
                                               : QStringLiteral("Replace %1 existing files?").arg(countText(existing));
        if (TMessageBox::information(this, question, QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok) {
            ButtonEnable(true);
            return;
        }
    }
    for (const std::string& made : plan.folders) {
        if (std::string why = unsafeTarget(root, made, true); !why.empty()) {
            plan.skipped.push_back({prefix + made + "/", std::move(why)});
            continue;
        }
        std::error_code error;
        std::filesystem::create_directories(root / std::filesystem::path(made), error);
        if (error)
            plan.skipped.push_back({prefix + made + "/", "the folder cannot be made: " + error.message()});
    }
    if (plan.items.empty()) {
        ButtonEnable(true);
        lbMessage->setText(QStringLiteral("Succeeded"));
        if (!plan.skipped.empty())
            showError(entriesText(QStringLiteral("Not written:"), plan.skipped));
        return;
    }
    startSet(TTransferSet::TDirection::Download, std::move(plan.items), root.string(), std::move(plan.skipped));
}

void TfrmMain::startSet(TTransferSet::TDirection direction, std::vector<TSetItem> items, const std::string& root,
                        std::vector<TSkipped> skipped) {
    TTransferSet* set = nullptr;
    try {
        set = new TTransferSet(direction, GetBucketName(), std::move(items), root, *S3Storage, *this);
    } catch (...) {
        preparationFailed();
    }
    m_activeSet = set;
    m_setSkipped = std::move(skipped);
    set->SetOnTerminate([this](TThread* finished) { guarded([this, finished] { SetDone(finished); }); });
    set->Start();
    m_infoStrip->hide();
    m_transferProgress->follow([set] { return set->State(); },
                               [set] {
                                   return TTransferProgress::TFileCount{set->FilesDone(), set->FilesTotal()};
                               });
}

void TfrmMain::SetDone(TThread* finished) {
    auto* set = static_cast<TTransferSet*>(finished);
    struct Finish {
        TfrmMain& window;
        ~Finish() {
            window.m_transferProgress->stop();
            window.showStrip(window.stripText());
            window.m_activeSet = nullptr;
            window.m_setSkipped.clear();
            window.ButtonEnable(true);
        }
    } finish{*this};

    lbMessage->setText(fromBytes(set->ResultText()));
    const bool upload = set->Direction() == TTransferSet::TDirection::Upload;
    QStringList sections;
    if (!set->Failures().empty())
        sections.append(entriesText(
            QStringLiteral("%1 of %2 failed:").arg(countText(set->Failures().size()), filesText(set->FilesTotal())),
            set->Failures()));
    std::vector<TSkipped> left = m_setSkipped;
    left.insert(left.end(), set->Refused().begin(), set->Refused().end());
    if (!left.empty())
        sections.append(entriesText(upload ? QStringLiteral("Not sent:") : QStringLiteral("Not written:"), left));
    if (sections.isEmpty())
        return;
    showError(sections.join(QStringLiteral("\n\n")));
    if (!set->Failures().empty())
        PageControl1->setCurrentWidget(ErrorTab);
}

void TfrmMain::addUnfinishedUploadsActions(QMenu& menu) {
    if (m_abortUploadsAction->isEnabled())
        menu.addAction(m_abortUploadsAction);
}

void TfrmMain::checkUnfinishedUploads(const std::string& bucket) {
    m_unfinishedUploads.clear();
    m_abortUploadsAction->setEnabled(false);
    TS3Storage& storage = *S3Storage;
    TUploadsCheck check = offMainThread([&] {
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
    const std::vector<TOutcome> outcomes = offMainThread([&] {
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
