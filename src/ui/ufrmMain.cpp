#include "ui/ufrmMain.h"

#include "config/AppConfig.h"
#include "listing/Listing.h"
#include "listing/TextLines.h"
#include "rtf/RtfCodec.h"
#include "storage/S3Names.h"
#include "storage/TempDownload.h"
#include "ui/Anchors.h"
#include "ui/Dialogs.h"
#include "ui/FixedHeightDelegate.h"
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
#include <QShowEvent>
#include <QTabBar>
#include <QTabWidget>
#include <QTextCharFormat>
#include <QTextEdit>
#include <QTreeWidget>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace {

constexpr QSize DesignedClientSize(611, 503);
constexpr QSize DesignedPageSize(457, 309);

// The nearest sans-serif face at the designed pixel height; faces of Arial's widths come
// closest to the designed captions' widths.
QFont sansFont(int pixelSize, bool bold = false) {
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("Arial"), QStringLiteral("DejaVu Sans"),
                      QStringLiteral("Sans Serif")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

template <typename T> T* named(T* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QPushButton* makeButton(QWidget* parent, const char* name, const char* caption) {
    auto* button = named(new QPushButton(QString::fromUtf8(caption), parent), name);
    // No button answers Enter by itself.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

QLabel* makeLabel(QWidget* parent, const char* name, const char* caption) {
    auto* label = named(new QLabel(QString::fromUtf8(caption), parent), name);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

QCheckBox* makeCheckBox(QWidget* parent, const char* name, const char* caption, bool ticked) {
    auto* box = named(new QCheckBox(QString::fromUtf8(caption), parent), name);
    box->setChecked(ticked);
    return box;
}

QString fromBytes(const std::string& text) {
    return QString::fromStdString(text);
}
std::string toBytes(const QString& text) {
    return text.toStdString();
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
    createControls();
    connectHandlers();
    FormCreate();
}

TfrmMain::~TfrmMain() {
    FormDestroy();
}

void TfrmMain::createControls() {
    setWindowTitle(QStringLiteral("Amazon S3 Example"));
    setFont(sansFont(11));
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    resize(DesignedClientSize);

    using E = TAnchors::Edge;
    const TAnchors::Edges all = E::Left | E::Top | E::Right | E::Bottom;
    const TAnchors::Edges topRight = E::Top | E::Right;
    const TAnchors::Edges leftBottom = E::Left | E::Bottom;
    auto* anchors = new TAnchors(this, DesignedClientSize);

    // Declared order of the window's fields; each created on its parent.
    PageControl1 = named(new QTabWidget(this), "PageControl1");
    DocumentTab = named(new QWidget, "DocumentTab");
    ErrorTab = named(new QWidget, "ErrorTab");
    XMLTab = named(new QWidget, "XMLTab");
    PageControl1->addTab(DocumentTab, QStringLiteral("Document"));
    PageControl1->addTab(ErrorTab, QStringLiteral("Error"));
    PageControl1->addTab(XMLTab, QStringLiteral("XML Results"));
    auto* documentAnchors = new TAnchors(DocumentTab, DesignedPageSize);
    auto* errorAnchors = new TAnchors(ErrorTab, DesignedPageSize);
    auto* xmlAnchors = new TAnchors(XMLTab, DesignedPageSize);

    RichEdit1 = named(new QTextEdit(DocumentTab), "RichEdit1");
    RichEdit1->setAcceptRichText(true);
    RichEdit1->setLineWrapMode(QTextEdit::WidgetWidth);
    RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves on to the next control, as in the other boxes of the window.
    RichEdit1->setTabChangesFocus(true);
    RichEdit1->setAccessibleName(QStringLiteral("Document text"));
    btnBold = makeButton(DocumentTab, "btnBold", "btnBold");
    btnItalic = makeButton(DocumentTab, "btnItalic", "btnItalic");
    btnNormal = makeButton(DocumentTab, "btnNormal", "btnNormal");

    Memo1 = named(new QPlainTextEdit(ErrorTab), "Memo1");
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setWordWrapMode(QTextOption::WordWrap);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setTabChangesFocus(true);
    Memo1->setAccessibleName(QStringLiteral("Error text"));

    TreeView1 = named(new QTreeWidget(XMLTab), "TreeView1");
    TreeView1->setHeaderHidden(true);
    TreeView1->setColumnCount(1);
    TreeView1->setIndentation(19);
    TreeView1->setRootIsDecorated(true);
    TreeView1->setFont(sansFont(13));
    TreeView1->setAccessibleName(QStringLiteral("Response tree"));

    btnLoad = makeButton(this, "btnLoad", "Load from S3");
    btnSave = makeButton(this, "btnSave", "Save to S3");
    btnCreateBucket = makeButton(this, "btnCreateBucket", "Create Bucket");
    btnListBuckets = makeButton(this, "btnListBuckets", "List Buckets");
    btnListBucket = makeButton(this, "btnListBucket", "List bucket items");
    btnDeleteBucket = makeButton(this, "btnDeleteBucket", "Delete bucket");
    btnDeleteBucketItem = makeButton(this, "btnDeleteBucketItem", "Delete item");
    chkUseSSL = makeCheckBox(this, "chkUseSSL", "Use SSL", false);
    chkUsePrefix = makeCheckBox(this, "chkUsePrefix", "Use prefix to ensure unique name", true);
    Label2 = makeLabel(this, "Label2", "Bucket name:");
    Label3 = makeLabel(this, "Label3", "Object name:");
    EbBucketName = named(new QLineEdit(QStringLiteral("TestBucket"), this), "EbBucketName");
    EbBucketName->setAccessibleName(QStringLiteral("Bucket name"));
    lbMessage = makeLabel(this, "lbMessage", "");
    lbMessage->setWordWrap(true);
    Label1 = makeLabel(this, "Label1", "Velmora S3 Example");
    Label1->setFont(sansFont(21));
    btnSaveFile = makeButton(this, "btnSaveFile", "Save file to S3");
    btnGetFile = makeButton(this, "btnGetFile", "Get file from S3");
    ebObjectName = named(new QLineEdit(QStringLiteral("Item"), this), "ebObjectName");
    ebObjectName->setAccessibleName(QStringLiteral("Object name"));
    chkEncodeObjectNames = makeCheckBox(this, "chkEncodeObjectNames", "Encode object names to allow spaces etc", true);

    lstItems = named(new QListWidget(XMLTab), "lstItems");
    lstItems->setSelectionMode(QAbstractItemView::SingleSelection);
    lstItems->setSortingEnabled(false);
    lstItems->setFont(sansFont(13, true));
    lstItems->setItemDelegate(new TFixedHeightDelegate(16, lstItems));
    lstItems->setUniformItemSizes(true);
    lstItems->setAccessibleName(QStringLiteral("Listed names"));
    lbItemName = makeLabel(XMLTab, "lbItemName", "Buckets:");
    btnCancel = makeButton(this, "btnCancel", "Cancel operation");
    btnCancel->setEnabled(false);
    Label4 = makeLabel(XMLTab, "Label4", "Click to select");

    // Places and anchors at the designed sizes.
    anchors->anchor(Label1, QRect(8, 8, 173, 24));
    anchors->anchor(PageControl1, QRect(8, 56, 465, 337), all);
    anchors->anchor(btnLoad, QRect(496, 57, 97, 25), topRight);
    anchors->anchor(btnSave, QRect(496, 88, 97, 25), topRight);
    anchors->anchor(btnCreateBucket, QRect(496, 136, 97, 25), topRight);
    anchors->anchor(btnListBuckets, QRect(496, 168, 97, 25), topRight);
    anchors->anchor(btnListBucket, QRect(496, 200, 97, 25), topRight);
    anchors->anchor(btnDeleteBucket, QRect(496, 248, 97, 25), topRight);
    anchors->anchor(btnDeleteBucketItem, QRect(496, 280, 97, 25), topRight);
    anchors->anchor(btnSaveFile, QRect(496, 328, 97, 25), topRight);
    anchors->anchor(btnGetFile, QRect(496, 360, 97, 25), topRight);
    anchors->anchor(btnCancel, QRect(496, 392, 97, 25), topRight);
    anchors->anchor(lbMessage, QRect(16, 400, 457, 33), leftBottom);
    anchors->anchor(Label2, QRect(8, 448, 73, 13), leftBottom);
    anchors->anchor(EbBucketName, QRect(80, 448, 153, 21), leftBottom);
    anchors->anchor(Label3, QRect(240, 448, 73, 13), leftBottom);
    anchors->anchor(ebObjectName, QRect(312, 448, 153, 21), leftBottom);
    anchors->anchor(chkUseSSL, QRect(488, 448, 97, 17), leftBottom);
    anchors->anchor(chkUsePrefix, QRect(8, 472, 201, 17), leftBottom);
    anchors->anchor(chkEncodeObjectNames, QRect(240, 472, 329, 17), leftBottom);

    documentAnchors->anchor(RichEdit1, QRect(0, 56, 449, 249), all);
    documentAnchors->anchor(btnBold, QRect(8, 16, 75, 25));
    documentAnchors->anchor(btnItalic, QRect(96, 16, 75, 25));
    documentAnchors->anchor(btnNormal, QRect(184, 16, 75, 25));
    errorAnchors->anchor(Memo1, QRect(8, 8, 441, 297), all);
    xmlAnchors->anchor(lbItemName, QRect(232, 8, 42, 13));
    xmlAnchors->anchor(Label4, QRect(231, 27, 66, 13));
    xmlAnchors->anchor(TreeView1, QRect(0, 3, 220, 303), E::Left | E::Top | E::Bottom);
    xmlAnchors->anchor(lstItems, QRect(232, 46, 220, 260), all);
    // The labels that follow their text keep their designed place and take the size
    // of their caption.
    for (QLabel* label : {Label1, lbItemName, Label4})
        label->resize(label->sizeHint());

    PageControl1->setCurrentWidget(XMLTab);

    // Keyboard order: within each parent by its designed place, pages entered from the
    // page control. The page control takes the focus on its tab bar; naming the bar
    // itself keeps the pages' controls right behind it.
    QWidget* const order[] = {PageControl1->tabBar(),
                              RichEdit1,
                              btnBold,
                              btnItalic,
                              btnNormal,
                              Memo1,
                              TreeView1,
                              lstItems,
                              btnLoad,
                              btnSave,
                              btnCreateBucket,
                              btnListBuckets,
                              btnListBucket,
                              btnDeleteBucket,
                              btnDeleteBucketItem,
                              chkUseSSL,
                              chkUsePrefix,
                              EbBucketName,
                              btnSaveFile,
                              btnGetFile,
                              ebObjectName,
                              chkEncodeObjectNames,
                              btnCancel};
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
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
    const std::string endpoint = config.endpoint.empty() ? std::string(DefaultEndpoint) : config.endpoint;
    S3Storage = std::make_unique<TS3Storage>(config.publicKey, config.privateKey, endpoint);
    ActiveThread = nullptr;
}

void TfrmMain::FormShow() {
    if (keyIsMissing(S3Storage->PublicKey()))
        TMessageBox::information(
            this, QStringLiteral("No key is set; you must sign up to S3 and edit s3app.ini to use this application"));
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
    const bool ok = buckets ? S3Storage->ListBuckets(stream) : S3Storage->ListBucket(GetBucketName(), stream);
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
    PageControl1->setCurrentWidget(XMLTab);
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
    for (QPushButton* button : {btnLoad, btnSave, btnCreateBucket, btnListBuckets, btnListBucket, btnDeleteBucket,
                                btnDeleteBucketItem, btnSaveFile, btnGetFile})
        button->setEnabled(enable);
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
    const QString path = TFileDialogs::getSaveFileName(this, ebObjectName->text());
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
    thread->SetOnTerminate([this](TThread* finished) { guarded([this, finished] { ThreadDone(finished); }); });
    thread->Start();
}

void TfrmMain::btnCancelClick() {
    S3Storage->AbortRequest();
    if (ActiveThread)
        ActiveThread->Terminate();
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
    if (operation == "PUTFILE" && !succeeded)
        Memo1->setPlainText(fromBytes(S3Storage->ErrorText()));
    if (operation == "GETFILE" && !succeeded) {
        Memo1->setPlainText(fromBytes(S3Storage->ErrorText()));
        PageControl1->setCurrentWidget(ErrorTab);
    }
    // The downloaded bytes replace the chosen file only now; a cancelled download
    // counts as not done, whatever its request returned.
    if (operation == "GETFILE" && succeeded && thread->ResultText() != "Cancelled" && m_download) {
        try {
            m_download->commit();
        } catch (...) {
            // The bytes arrived but never reached the chosen file: not a success.
            lbMessage->setText(QStringLiteral("Error"));
            throw;
        }
    }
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
