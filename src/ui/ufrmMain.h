#pragma once

#include "listing/XmlDocument.h"
#include "storage/uS3Storage.h"
#include "transfer/us3thread.h"

#include <QWidget>
#include <atomic>
#include <functional>
#include <libxml/tree.h>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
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

    // The right-click menu of the list, built afresh for each click from the actions
    // that fit what the list shows.
    std::unique_ptr<QMenu> itemsMenu();

    // Replaces the tree by the rendering of the document element of a listing's
    // response; the tree keeps the document for the items it makes when opened.
    void ShowXmlTree(std::shared_ptr<const TXmlDocument> document);
    // Appends the nodes of a child list (first node and its siblings) under parent.
    void AddXmlChildren(xmlNodePtr nodes, QTreeWidgetItem* parent);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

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
    void runListing(bool buckets);
    // The names lstItems shows.
    TNameListModel& listedNames() const;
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
    // The nine command buttons on or off, Cancel left as it is.
    void enableCommands(bool enable);
    // The rest of a launch once its stream is ready: names, thread, start. The stream (or the download,
    // whose file is the stream) belongs to the window until ThreadDone.
    void startTransfer(const std::string& operation, std::unique_ptr<TStream> stream,
                       std::unique_ptr<TTempDownload> download, bool binary);
    // A launcher's preparation failed: back to idle, then the error goes on to its report.
    [[noreturn]] void preparationFailed();

    std::string m_configFile;
    bool m_formShown = false;
    // Said once when the window is first shown: a setting that could not be used as written.
    std::vector<std::string> m_settingsWarnings;
    std::atomic<bool> m_useSSL{false};

    std::unique_ptr<TS3Storage> S3Storage;
    TS3Thread* ActiveThread = nullptr;
    std::unique_ptr<TStream> m_transferStream;
    std::unique_ptr<TTempDownload> m_download;
    // The endpoint's port is 443, where a plain request finds a server that speaks TLS.
    bool m_httpsPort = false;
    // The endpoint's port is 80, given or by default: a plain server's.
    bool m_plainHttpPort = true;
    // Follows the running transfer; not one of the designed controls.
    TTransferProgress* m_transferProgress = nullptr;
    // Beside the title where the progress goes (showStrip); not one of the designed controls.
    QLabel* m_infoStrip = nullptr;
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
