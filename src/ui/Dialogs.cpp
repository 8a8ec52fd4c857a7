#include "Dialogs.h"

#include <QFileDialog>
#include <QScreen>
#include <deque>
#include <optional>

namespace {

// All on the main thread: boxes and dialogs are only shown from handlers.
std::deque<QMessageBox::StandardButton> g_answers;
std::vector<MessageBox::Shown> g_shown;
std::deque<QString> g_fileNames;
QStringList g_savePresets;
int g_openCount = 0;

std::optional<QString> takeFileName() {
    if (g_fileNames.empty())
        return std::nullopt;
    QString name = g_fileNames.front();
    g_fileNames.pop_front();
    return name;
}

QString runFileDialog(QFileDialog& dialog) {
    dialog.setOption(QFileDialog::ReadOnly, false);
    dialog.setSizeGripEnabled(true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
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

QMessageBox::StandardButton MessageBox::information(QWidget* parent, const QString& text,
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

void MessageBox::error(QWidget* parent, const QString& text) {
    g_shown.push_back({Kind::Error, text, QMessageBox::Ok});
    if (!g_answers.empty()) {
        g_answers.pop_front();
        return;
    }
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, parent);
    centreOnScreen(box);
    box.exec();
}

void MessageBox::setNextAnswer(QMessageBox::StandardButton answer) {
    g_answers.push_back(answer);
}

const std::vector<MessageBox::Shown>& MessageBox::shown() {
    return g_shown;
}

QStringList MessageBox::shownTexts() {
    QStringList texts;
    for (const Shown& entry : g_shown)
        texts.append(entry.text);
    return texts;
}

void MessageBox::reset() {
    g_answers.clear();
    g_shown.clear();
}

QString FileDialogs::getOpenFileName(QWidget* parent) {
    ++g_openCount;
    if (std::optional<QString> preset = takeFileName())
        return *preset;
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    return runFileDialog(dialog);
}

QString FileDialogs::getSaveFileName(QWidget* parent, const QString& presetName) {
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

void FileDialogs::setNextFileName(const QString& path) {
    g_fileNames.push_back(path);
}

const QStringList& FileDialogs::savePresets() {
    return g_savePresets;
}

int FileDialogs::openCount() {
    return g_openCount;
}

void FileDialogs::reset() {
    g_fileNames.clear();
    g_savePresets.clear();
    g_openCount = 0;
}
