#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <deque>
#include <vector>

class QWidget;

class TDialogRecorder;

// The window's modal boxes. While a TDialogRecorder is installed (by a test), each
// call records what it showed there, and an answer queued there answers the next
// box without a box being shown; the program installs none and records nothing.
class TMessageBox {
public:
    enum class Kind { Information, Error };
    struct Shown {
        Kind kind;
        QString text;
        QMessageBox::StandardButtons buttons;
    };

    // Centred on the screen. Title "Information", information icon, buttons Ok or Ok|Cancel; Ok is the
    // default button; Escape and the close button answer Cancel (Ok when it is the
    // only button).
    static QMessageBox::StandardButton information(QWidget* parent, const QString& text,
                                                   QMessageBox::StandardButtons buttons = QMessageBox::Ok);
    // The application's report of an error that ended a handler.
    static void error(QWidget* parent, const QString& text);

    // The installed recorder's: queued answers are used one per box, oldest first.
    // Without a recorder installed these throw std::logic_error.
    static void setNextAnswer(QMessageBox::StandardButton answer);
    static const std::vector<Shown>& shown();
    static QStringList shownTexts();
};

// The open and save dialogs of the file transfers. An empty result means dismissed.
// While a TDialogRecorder is installed, a result queued there (empty = dismissed) is
// used instead of showing the dialog, and the dialogs asked for are counted there.
class TFileDialogs {
public:
    // Any existing file; no title, filter or start folder of its own.
    static QString getOpenFileName(QWidget* parent);
    // One or several existing files, in the order the dialog gives them; empty when dismissed.
    static QStringList getOpenFileNames(QWidget* parent);
    // Asks before overwriting an existing file; presetName is the initial file name.
    static QString getSaveFileName(QWidget* parent, const QString& presetName);
    // An existing folder; empty when dismissed.
    static QString getExistingDirectory(QWidget* parent);

    // The installed recorder's; without one these throw std::logic_error.
    // The next dialog's result; a dialog of several files takes it as one file.
    static void setNextFileName(const QString& path);
    // The next dialog's result as several files (one dialog only: the first is taken
    // by a dialog of one).
    static void setNextFileNames(const QStringList& paths);
    // The preset names given to the save dialogs shown (or answered) since it was installed.
    static const QStringList& savePresets();
    static int openCount();
    static int directoryCount();
};

// What a test sees of the boxes and dialogs: from construction to destruction it is
// the installed one, and starts empty. One installed while another is takes its
// place until it goes. Main thread only, as the boxes are.
class TDialogRecorder {
public:
    TDialogRecorder();
    ~TDialogRecorder();
    TDialogRecorder(const TDialogRecorder&) = delete;
    TDialogRecorder& operator=(const TDialogRecorder&) = delete;

    // The recorder in place; nullptr in the program's own run.
    static TDialogRecorder* installed();

    std::deque<QMessageBox::StandardButton> answers;
    std::vector<TMessageBox::Shown> shown;
    std::deque<QStringList> fileNames;
    QStringList savePresets;
    int openCount = 0;
    int directoryCount = 0;

private:
    TDialogRecorder* m_previous;
};
