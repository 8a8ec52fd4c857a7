#pragma once

#include "listing/XmlDocument.h"
#include "storage/uS3Storage.h"
#include "transfer/DeleteSet.h"
#include "transfer/SetPlan.h"
#include "transfer/TransferSet.h"
#include "transfer/us3thread.h"

#include <QModelIndex>
#include <QWidget>
#include <atomic>
#include <functional>
#include <libxml/tree.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTextEdit;
class QTreeWidget;
class QTreeWidgetItem;
class TListingThread;
class TListingRun;
struct TListingPage;
class TNameListModel;
class TTempDownload;
class TTransferProgress;

// The program's one window: bucket and item commands, listings shown as a list and a
// tree, a rich-text document and file transfers that run on a worker thread.
class TfrmMain : public QWidget, public IS3ThreadHost {
    Q_OBJECT
public:
    // configFile: the s3app.ini to read the keys and the endpoint from.
    explicit TfrmMain(std::string configFile, QWidget* parent = nullptr);
    // Reads the s3app.ini beside the executable.
    explicit TfrmMain(QWidget* parent = nullptr);
    ~TfrmMain() override;

    const std::string& ConfigFile() const { return m_configFile; }

    // The names the next command sends, built from the name boxes and check boxes.
    std::string GetBucketName() const;
    std::string GetObjectName() const;

    // Transfer side: true while no transfer thread runs.
    bool NoThreadActive() const override;
    // Read by the transfer thread on its own thread.
    bool UseSSLChecked() const override;
    void SetMessageCaption(const std::string& text) override;

    // A short line beside the title about what was just done or what is selected,
    // shown while no transfer's progress takes that place; empty text hides it.
    void showStrip(const QString& text);
    QString stripText() const;

    // Enables the nine command buttons (and disables Cancel), or the reverse.
    void ButtonEnable(bool enable);
    // The end of a transfer, on the main thread: shows its result, releases its
    // stream and returns the window to idle.
    void ThreadDone(TThread* finished);

    // The end of a deletion of several keys, on the main thread: drops the deleted
    // rows from the list, shows the result and returns the window to idle.
    void DeleteSetDone(TThread* finished);
    // A right-click menu of the list, made afresh from the actions that fit what the
    // list shows and what is selected.
    std::unique_ptr<QMenu> itemsMenu();

    // Replaces the tree by the rendering of the document element of a listing's
    // response; the tree keeps the document for the items it makes when opened.
    void ShowXmlTree(std::shared_ptr<const TXmlDocument> document);
    // Appends the nodes of a child list (first node and its siblings) under parent.
    void AddXmlChildren(xmlNodePtr nodes, QTreeWidgetItem* parent);

    // The end of a set of files, on the main thread: its result word (or how far a
    // cancel let it come), the files that failed and those left out on the Error page.
    void SetDone(TThread* finished);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Files and folders dropped from a file manager go up as "Save file to S3" sends them.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Creates the controls and fills their fields.
    friend class TMainLayout;

    void connectHandlers();
    // Runs one event handler; an error escaping it is reported in an error box.
    void guarded(const std::function<void()>& handler);

    void FormCreate();
    void FormDestroy();
    void FormShow();
    void btnLoadClick();
    void btnSaveClick();
    void btnCreateBucketClick();
    void btnDeleteBucketClick();
    void btnListBucketsClick();
    void btnListBucketClick();
    void btnDeleteBucketItemClick();
    void btnSaveFileClick();
    void btnGetFileClick();
    void btnCancelClick();
    void FormCloseQuery(bool& CanClose);
    void lstItemsClick();
    // The right-click menu on a key of an item list.
    void lstItemsContextMenu(const QPoint& at);
    // The key a menu action is about, once the bucket name is known to be given and
    // the scheme set; empty when the action is to do nothing.
    QString menuActionKey();
    // "Properties": one HEAD of the selected key, its answer in the strip.
    void itemPropertiesClick();
    // "Copy share link": a pre-signed GET of the selected key onto the clipboard.
    void copyShareLinkClick();
    // A double click or Enter on a row of lstItems: a sub-prefix (or "../") is listed.
    void lstItemsActivated(const QModelIndex& index);
    void btnBoldClick();
    void btnItalicClick();
    void btnNormalClick();

    // Puts the storage client's error lines into Memo1 and "Error" into lbMessage.
    void showRequestError();
    // The storage client's error lines and, when one fits, a line that says what to do.
    QString errorPageText() const;
    // Puts an error's text into Memo1; shown while another page is, the Error tab
    // is drawn in a warning colour until it is opened.
    void showError(const QString& text);
    // The Error tab drawn as the others again: nothing new waits on it.
    void showErrorSeen();
    // False, after the box named refusal, when box holds no name (blanks only):
    // a command that needs the name then sends nothing.
    bool nameGiven(const QLineEdit* box, const char* refusal);
    bool bucketNameGiven();
    bool objectNameGiven();
    // One listing: the requests, then the list, the tree and the page for its outcome.
    // A folder (a prefix ending in "/", or "" for the top) lists that level alone:
    // "../" (below the top), its sub-prefixes, then its keys. Returns once the
    // listing has ended; meanwhile the window goes on, and Cancel or closing it
    // stops the listing.
    void runListing(bool buckets, std::optional<std::string> folder = std::nullopt);
    // Runs run on a listing thread, each page made ready by prepare there and shown
    // here, until it has ended (Cancel and closing the window stop it); throws what
    // failed on either side.
    void runListingThread(TListingRun& run, const std::function<std::function<void()>(TListingPage&)>& prepare);
    // The names lstItems shows.
    TNameListModel& listedNames() const;
    // The key selected in an item list; empty when none is, or the list holds buckets.
    QString selectedItemKey() const;
    // The list's row the window acts on: of several selected, the current one
    // when it is selected, else the first; -1 when none is.
    int pickedRow() const;
    // A typed object name as the requests send it (see GetObjectName).
    std::string objectNameOf(const QString& typed) const;
    // After a bucket's items were listed: asks for the bucket's unfinished multipart
    // uploads (and the bytes their parts hold) off the window's thread, keeps them for
    // the list's menu and says in the strip how many there are; a store that can't
    // tell says nothing.
    void checkUnfinishedUploads(const std::string& bucket);
    // The list's menu action: after one confirmation, one abort for each upload kept
    // by the check, the outcomes listed in a box and summed up in the strip.
    void abortUnfinishedUploads();
    // The menu's actions for the unfinished uploads, when the check found any.
    void addUnfinishedUploadsActions(QMenu& menu);
    // Puts into menu the actions that fit: those of a key when onKey, those of the
    // bucket's unfinished uploads when the check found any.
    void fillItemsMenu(QMenu& menu, bool onKey);
    // The nine command buttons on or off, Cancel left as it is.
    void enableCommands(bool enable);
    // The rest of a launch once its stream is ready: names, thread, start. The stream (or the download,
    // whose file is the stream) belongs to the window until ThreadDone.
    void startTransfer(const std::string& operation, std::unique_ptr<TStream> stream,
                       std::unique_ptr<TTempDownload> download, bool binary);
    // The keys of the rows selected in lstItems, in row order, when it holds bucket items; none otherwise.
    std::vector<std::string> selectedKeys() const;
    // "Delete N items from bucket?" answered with OK.
    bool deletionConfirmed(std::size_t count);
    // Deletes keys, or every key under prefix when it is not empty, as one operation on a worker.
    void startDeleteSet(std::vector<std::string> keys, const std::string& prefix);
    // A launcher's preparation failed: back to idle, then the error goes on to its report.
    [[noreturn]] void preparationFailed();
    // One file up, as "Save file to S3" has always sent it: the name box set to its key.
    // The command buttons are off already.
    void uploadOneFile(const QString& path);
    // Several files or folders up, after one question (the command buttons are off already;
    // they come back when nothing goes).
    void uploadSet(const QStringList& paths);
    // Every key under prefix, or each of the selected names when prefix is empty (a
    // folder among them standing for every key under it), down into a folder the user
    // chooses (the command buttons are off already).
    void downloadSet(const std::string& prefix, std::vector<std::string> selected);
    // The selected names with each folder among them (a name ending in "/") replaced
    // by every key under it, listed as "List bucket items" lists, each key once;
    // nullopt after showing why a listing stopped. folders, when given, receives
    // the folders so replaced.
    std::optional<std::vector<std::string>> withKeysUnderFolders(std::vector<std::string> selected,
                                                                 std::vector<std::string>* folders = nullptr);
    // The keys under prefix, page by page, as a listing that Cancel (or closing the
    // window) stops; nullopt after showing why it stopped.
    std::optional<std::vector<TListedKey>> listKeysUnder(const std::string& prefix);
    void startSet(TTransferSet::TDirection direction, std::vector<TSetItem> items, const std::string& root,
                  std::vector<TSkipped> skipped);

    std::string m_configFile;
    bool m_formShown = false;
    // Said once when the window is first shown: a setting that could not be used as written.
    std::vector<std::string> m_settingsWarnings;
    std::atomic<bool> m_useSSL{false};
    // How long a copied share link works (LinkExpiry).
    int m_linkExpiryHours = 24;

    std::unique_ptr<TS3Storage> S3Storage;
    TS3Thread* ActiveThread = nullptr;
    // The deletion of several keys that runs instead of a transfer, if any.
    TDeleteSet* m_deleteSet = nullptr;
    // The set of files running instead, if any; only one of the two at a time.
    TTransferSet* m_activeSet = nullptr;
    // What the running set's plan left out, for the Error page at its end.
    std::vector<TSkipped> m_setSkipped;
    std::unique_ptr<TStream> m_transferStream;
    std::unique_ptr<TTempDownload> m_download;
    // The endpoint's port is 443, where a plain request finds a server that speaks TLS.
    bool m_httpsPort = false;
    // The endpoint's port is 80, given or by default: a plain server's.
    bool m_plainHttpPort = true;
    // Follows the running transfer; not one of the designed controls.
    TTransferProgress* m_transferProgress = nullptr;
    // The listing running, which Cancel and closing stop; null while none runs.
    TListingThread* m_listing = nullptr;
    // The folder the list shows, "" for the top; below it, the first row is "../".
    std::string m_listedFolder;
    bool upRowShown() const { return !m_listedFolder.empty(); }
    // The list holds a bucket's keys (the whole bucket's or a folder's), so that its
    // rows can be fetched, deleted or asked about.
    bool m_listsItems = false;
    // The folders the running deletion of several rows went into, whose rows go once
    // everything under them has.
    std::vector<std::string> m_foldersBeingDeleted;
    // Beside the title where the progress goes (showStrip); not one of the designed controls.
    QLabel* m_infoStrip = nullptr;
    // The right-click menu of lstItems and its actions; not designed controls either.
    QMenu* m_itemMenu = nullptr;
    QAction* m_propertiesAction = nullptr;
    QAction* m_shareLinkAction = nullptr;
    // The unfinished uploads the last check found, and the bucket (as sent) they are in.
    std::vector<TUnfinishedUpload> m_unfinishedUploads;
    std::string m_unfinishedUploadsBucket;
    QAction* m_abortUploadsAction = nullptr;
    // What the strip says once the running transfer has succeeded.
    QString m_transferDoneText;

    // Controls, named as the window's handlers know them.
    QTabWidget* PageControl1 = nullptr;
    QWidget* DocumentTab = nullptr;
    QWidget* ErrorTab = nullptr;
    QWidget* XMLTab = nullptr;
    QTextEdit* RichEdit1 = nullptr;
    QPushButton* btnBold = nullptr;
    QPushButton* btnItalic = nullptr;
    QPushButton* btnNormal = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QTreeWidget* TreeView1 = nullptr;
    QPushButton* btnLoad = nullptr;
    QPushButton* btnSave = nullptr;
    QPushButton* btnCreateBucket = nullptr;
    QPushButton* btnListBuckets = nullptr;
    QPushButton* btnListBucket = nullptr;
    QPushButton* btnDeleteBucket = nullptr;
    QPushButton* btnDeleteBucketItem = nullptr;
    QCheckBox* chkUseSSL = nullptr;
    QCheckBox* chkUsePrefix = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* EbBucketName = nullptr;
    QLabel* lbMessage = nullptr;
    QLabel* Label1 = nullptr;
    QPushButton* btnSaveFile = nullptr;
    QPushButton* btnGetFile = nullptr;
    QLineEdit* ebObjectName = nullptr;
    QCheckBox* chkEncodeObjectNames = nullptr;
    QListView* lstItems = nullptr;
    QLabel* lbItemName = nullptr;
    QPushButton* btnCancel = nullptr;
    QLabel* Label4 = nullptr;
};
