#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <vector>

class QWidget;

// The window's modal boxes. Each call records what it showed; a test may preset the
// answer of the next box, which then answers without a box being shown.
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

    // Test hooks: queued answers are used one per box, oldest first.
    static void setNextAnswer(QMessageBox::StandardButton answer);
    static const std::vector<Shown>& shown();
    static QStringList shownTexts();
    static void reset();
};

// The open and save dialogs of the file transfers. An empty result means dismissed.
// A test may preset the next result (empty = dismissed); the dialog is then not shown.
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

    // The next dialog's result; a dialog of several files takes it as one file.
    static void setNextFileName(const QString& path);
    // The next dialog's result as several files (one dialog only: the first is taken
    // by a dialog of one).
    static void setNextFileNames(const QStringList& paths);
    // The preset names given to the save dialogs shown (or answered) so far.
    static const QStringList& savePresets();
    static int openCount();
    static int directoryCount();
    static void reset();
};
