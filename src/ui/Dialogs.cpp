/*
 * Shows message boxes and file dialogs, or answers for them from queues while a TDialogRecorder is
 * installed. Each call that would open a window first notes itself in the recorder, then takes the
 * next queued answer, and runs the Qt dialog only if there is none. The recorder is reached
 * through one global pointer, set by its constructor and put back by its destructor. Queueing
 * answers and reading the notes need a recorder; showing a dialog does not.
 */
#include "ui/Dialogs.h"

#include <QFileDialog>
#include <QScreen>
#include <optional>
#include <stdexcept>

namespace {

// Main thread only: boxes and dialogs are only shown from handlers.
TDialogRecorder* g_recorder = nullptr;

// For the functions that make no sense without a recorder: they throw instead of losing an answer
// or reporting an empty record.
TDialogRecorder& installedRecorder() {
    if (g_recorder == nullptr)
        throw std::logic_error("no TDialogRecorder is installed");
    return *g_recorder;
}

// No value means that nothing is queued and the real dialog should run. An empty list is a queued
// answer too: the user cancelled.
std::optional<QStringList> takeFileNames() {
    if (g_recorder == nullptr || g_recorder->fileNames.empty())
        return std::nullopt;
    // Copied before pop_front, which destroys the element that front() refers to.
    QStringList names = g_recorder->fileNames.front();
    g_recorder->fileNames.pop_front();
    return names;
}

// Uses up a whole queue entry even when it holds several names: from {"a", "b"} it returns "a",
// and "b" is gone.
std::optional<QString> takeFileName() {
    std::optional<QStringList> names = takeFileNames();
    if (!names)
        return std::nullopt;
    return names->isEmpty() ? QString() : names->constFirst();
}

QStringList runFileDialogForAll(QFileDialog& dialog) {
    dialog.setOption(QFileDialog::ReadOnly, false);
    dialog.setSizeGripEnabled(true);
    // A cancelled dialog gives an empty list, the same result as a queued cancel, so callers treat
    // both alike.
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles();
}

// Boxes have a queue of their own, apart from the file names; answers leave it in the order they
// were queued.
std::optional<QMessageBox::StandardButton> takeAnswer() {
    if (g_recorder == nullptr || g_recorder->answers.empty())
        return std::nullopt;
    const QMessageBox::StandardButton answer = g_recorder->answers.front();
    g_recorder->answers.pop_front();
    return answer;
}

void record(const TMessageBox::Shown& box) {
    if (g_recorder != nullptr)
        g_recorder->shown.push_back(box);
}

QString runFileDialog(QFileDialog& dialog) {
    const QStringList files = runFileDialogForAll(dialog);
    return files.isEmpty() ? QString() : files.constFirst();
}

// Boxes stand in the middle of the screen the window is on, not over the window.
void centreOnScreen(QMessageBox& box) {
    // A box without a parent falls back on its own screen.
    QScreen* screen = box.parentWidget() != nullptr ? box.parentWidget()->screen() : box.screen();
    if (screen == nullptr)
        return;
    // The box is sized before it is placed, as its centre depends on its size. On an available
    // area of 1920 by 1040 at the origin, a 400 by 200 box goes to 959 - 199 = 760 and 519 - 99 =
    // 420.
    box.adjustSize();
    box.move(screen->availableGeometry().center() - box.rect().center());
}

} // namespace

QMessageBox::StandardButton TMessageBox::information(QWidget* parent, const QString& text,
                                                     QMessageBox::StandardButtons buttons) {
    // Recorded before an answer is looked for, so boxes answered from the queue and boxes really
    // shown both appear in the record.
    record({Kind::Information, text, buttons});
    // A queued answer is returned as it is, without a check that it is among the buttons offered.
    if (const std::optional<QMessageBox::StandardButton> answer = takeAnswer())
        return *answer;
    QMessageBox box(QMessageBox::Information, QStringLiteral("Information"), text, buttons, parent);
    box.setDefaultButton(QMessageBox::Ok);
    // Closing a box that offers Cancel counts as Cancel; otherwise it counts as Ok.
    box.setEscapeButton(buttons.testFlag(QMessageBox::Cancel) ? QMessageBox::Cancel : QMessageBox::Ok);
    centreOnScreen(box);
    const int result = box.exec();
    // exec() gives the pressed standard button; closing the box gives the escape button.
    return static_cast<QMessageBox::StandardButton>(result);
}

void TMessageBox::error(QWidget* parent, const QString& text) {
    record({Kind::Error, text, QMessageBox::Ok});
    // An error box also uses up one queued answer, whatever its value, so a sequence of answers
    // must include one for each error expected.
    if (takeAnswer())
        return;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, parent);
    centreOnScreen(box);
    box.exec();
}

void TMessageBox::setNextAnswer(QMessageBox::StandardButton answer) {
    installedRecorder().answers.push_back(answer);
}

// The reference points into the installed recorder: it must not outlive it, and a later box may
// move the elements.
const std::vector<TMessageBox::Shown>& TMessageBox::shown() {
    return installedRecorder().shown;
}

QStringList TMessageBox::shownTexts() {
    QStringList texts;
    for (const Shown& entry : installedRecorder().shown)
        texts.append(entry.text);
    return texts;
}

QString TFileDialogs::getOpenFileName(QWidget* parent) {
    // Counted even when the answer comes from the queue. The dialogs for one file and for several
    // share this counter.
    if (g_recorder != nullptr)
        ++g_recorder->openCount;
    if (std::optional<QString> preset = takeFileName())
        return *preset;
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    return runFileDialog(dialog);
}

QStringList TFileDialogs::getOpenFileNames(QWidget* parent) {
    if (g_recorder != nullptr)
        ++g_recorder->openCount;
    if (std::optional<QStringList> preset = takeFileNames())
        return *preset;
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    return runFileDialogForAll(dialog);
}

QString TFileDialogs::getExistingDirectory(QWidget* parent) {
    if (g_recorder != nullptr)
        ++g_recorder->directoryCount;
    // Folders come from the same queue as files to open or save, so answers must be queued in the
    // order the dialogs will appear.
    if (std::optional<QString> preset = takeFileName())
        return *preset;
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    return runFileDialog(dialog);
}

QString TFileDialogs::getSaveFileName(QWidget* parent, const QString& presetName) {
    // Keeps the suggested name, which would otherwise leave no trace when a queued answer replaces
    // the dialog.
    if (g_recorder != nullptr)
        g_recorder->savePresets.append(presetName);
    if (std::optional<QString> preset = takeFileName())
        return *preset;
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Leaves Qt's question before overwriting an existing file switched on.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    dialog.selectFile(presetName);
    return runFileDialog(dialog);
}

void TFileDialogs::setNextFileName(const QString& path) {
    // An empty path is queued as an empty list, so that it reads as a cancel and not as one file
    // with an empty name.
    installedRecorder().fileNames.push_back(path.isEmpty() ? QStringList() : QStringList{path});
}

void TFileDialogs::setNextFileNames(const QStringList& paths) {
    // A dialog for several files returns the whole list; the others take its first name.
    installedRecorder().fileNames.push_back(paths);
}

const QStringList& TFileDialogs::savePresets() {
    return installedRecorder().savePresets;
}

int TFileDialogs::openCount() {
    return installedRecorder().openCount;
}

int TFileDialogs::directoryCount() {
    return installedRecorder().directoryCount;
}

// Recorders can be nested: the new one takes over with empty queues and remembers the one before
// it.
TDialogRecorder::TDialogRecorder() : m_previous(g_recorder) {
    g_recorder = this;
}

// Nested recorders must be destroyed in reverse order, since each puts back the pointer it found
// when it was made.
TDialogRecorder::~TDialogRecorder() {
    g_recorder = m_previous;
}

// Null when no recorder is installed; unlike the other queries, this one does not throw.
TDialogRecorder* TDialogRecorder::installed() {
    return g_recorder;
}
