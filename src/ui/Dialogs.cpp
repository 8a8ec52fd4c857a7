#include "ui/Dialogs.h"

#include <QFileDialog>
#include <QScreen>
#include <deque>
#include <optional>

namespace {

// All on the main thread: boxes and dialogs are only shown from handlers.
std::deque<QMessageBox::StandardButton> g_answers;
std::vector<TMessageBox::Shown> g_shown;
std::deque<QStringList> g_fileNames;
QStringList g_savePresets;
int g_openCount = 0;
int g_directoryCount = 0;

std::optional<QStringList> takeFileNames() {
    if (g_fileNames.empty())
        return std::nullopt;
    QStringList names = g_fileNames.front();
    g_fileNames.pop_front();
    return names;
}

std::optional<QString> takeFileName() {
    std::optional<QStringList> names = takeFileNames();
    if (!names)
        return std::nullopt;
    return names->isEmpty() ? QString() : names->constFirst();
}

QStringList runFileDialogForAll(QFileDialog& dialog) {
    dialog.setOption(QFileDialog::ReadOnly, false);
    dialog.setSizeGripEnabled(true);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles();
}

QString runFileDialog(QFileDialog& dialog) {
    const QStringList files = runFileDialogForAll(dialog);
    return files.isEmpty() ? QString() : files.constFirst();
}

// Boxes stand in the middle of the screen the window is on, not over the window.
void centreOnScreen(QMessageBox& box) {
    QScreen* screen = box.parentWidget() != nullptr ? box.parentWidget()->screen() : box.screen();
    if (screen == nullptr)
        return;
    box.adjustSize();
    box.move(screen->availableGeometry().center() - box.rect().center());
}

} // namespace

QMessageBox::StandardButton TMessageBox::information(QWidget* parent, const QString& text,
                                                     QMessageBox::StandardButtons buttons) {
    g_shown.push_back({Kind::Information, text, buttons});
    if (!g_answers.empty()) {
        const QMessageBox::StandardButton answer = g_answers.front();
        g_answers.pop_front();
        return answer;
    }
    QMessageBox box(QMessageBox::Information, QStringLiteral("Information"), text, buttons, parent);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(buttons.testFlag(QMessageBox::Cancel) ? QMessageBox::Cancel : QMessageBox::Ok);
    centreOnScreen(box);
    const int result = box.exec();
    // exec() gives the pressed standard button; closing the box gives the escape button.
    return static_cast<QMessageBox::StandardButton>(result);
}

void TMessageBox::error(QWidget* parent, const QString& text) {
    g_shown.push_back({Kind::Error, text, QMessageBox::Ok});
    if (!g_answers.empty()) {
        g_answers.pop_front();
        return;
    }
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, parent);
    centreOnScreen(box);
    box.exec();
}

void TMessageBox::setNextAnswer(QMessageBox::StandardButton answer) {
    g_answers.push_back(answer);
}

const std::vector<TMessageBox::Shown>& TMessageBox::shown() {
    return g_shown;
}

QStringList TMessageBox::shownTexts() {
    QStringList texts;
    for (const Shown& entry : g_shown)
        texts.append(entry.text);
    return texts;
}

void TMessageBox::reset() {
    g_answers.clear();
    g_shown.clear();
}

QString TFileDialogs::getOpenFileName(QWidget* parent) {
    ++g_openCount;
    if (std::optional<QString> preset = takeFileName())
        return *preset;
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    return runFileDialog(dialog);
}

QStringList TFileDialogs::getOpenFileNames(QWidget* parent) {
    ++g_openCount;
    if (std::optional<QStringList> preset = takeFileNames())
        return *preset;
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    return runFileDialogForAll(dialog);
}

QString TFileDialogs::getExistingDirectory(QWidget* parent) {
    ++g_directoryCount;
    if (std::optional<QString> preset = takeFileName())
        return *preset;
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    return runFileDialog(dialog);
}

QString TFileDialogs::getSaveFileName(QWidget* parent, const QString& presetName) {
    g_savePresets.append(presetName);
    if (std::optional<QString> preset = takeFileName())
        return *preset;
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    dialog.selectFile(presetName);
    return runFileDialog(dialog);
}

void TFileDialogs::setNextFileName(const QString& path) {
    g_fileNames.push_back(path.isEmpty() ? QStringList() : QStringList{path});
}

void TFileDialogs::setNextFileNames(const QStringList& paths) {
    g_fileNames.push_back(paths);
}

const QStringList& TFileDialogs::savePresets() {
    return g_savePresets;
}

int TFileDialogs::openCount() {
    return g_openCount;
}

int TFileDialogs::directoryCount() {
    return g_directoryCount;
}

void TFileDialogs::reset() {
    g_fileNames.clear();
    g_savePresets.clear();
    g_openCount = 0;
    g_directoryCount = 0;
}
