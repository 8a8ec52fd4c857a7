#include "ModalCloser.h"
#include "ui/Dialogs.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct BoxLook {
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    QMessageBox::StandardButton escapeButton = QMessageBox::NoButton;
    QString text;
};

BoxLook lookOf(QMessageBox* box) {
    BoxLook look;
    look.title = box->windowTitle();
    look.icon = box->icon();
    look.buttons = box->standardButtons();
    look.defaultButton = box->standardButton(box->defaultButton());
    look.escapeButton = box->standardButton(box->escapeButton());
    look.text = box->text();
    return look;
}

enum class Closing { PressOk, PressCancel, Enter, Escape, CloseButton };

struct BoxCase {
    const char* title;
    QMessageBox::StandardButtons buttons;
    Closing closing;
    QMessageBox::StandardButton expected;
};

const BoxCase kBoxCases[] = {
    {"OkCancel_Ok", QMessageBox::Ok | QMessageBox::Cancel, Closing::PressOk, QMessageBox::Ok},
    {"OkCancel_Cancel", QMessageBox::Ok | QMessageBox::Cancel, Closing::PressCancel, QMessageBox::Cancel},
    {"OkCancel_Enter", QMessageBox::Ok | QMessageBox::Cancel, Closing::Enter, QMessageBox::Ok},
    {"OkCancel_Escape", QMessageBox::Ok | QMessageBox::Cancel, Closing::Escape, QMessageBox::Cancel},
    {"OkCancel_Closed", QMessageBox::Ok | QMessageBox::Cancel, Closing::CloseButton, QMessageBox::Cancel},
    {"Ok_Enter", QMessageBox::Ok, Closing::Enter, QMessageBox::Ok},
    {"Ok_Closed", QMessageBox::Ok, Closing::CloseButton, QMessageBox::Ok},
};

class RealBoxTest : public ::testing::TestWithParam<BoxCase> {
protected:
    const TDialogRecorder recorder;
};

TEST_P(RealBoxTest, InformationBoxHasItsTitleIconAndButtons) {
    const BoxCase& entry = GetParam();
    BoxLook look;
    ModalCloser closer([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        look = lookOf(box);
        switch (entry.closing) {
        case Closing::PressOk:
            box->button(QMessageBox::Ok)->click();
            break;
        case Closing::PressCancel:
            box->button(QMessageBox::Cancel)->click();
            break;
        case Closing::Enter:
            QTest::keyClick(box, Qt::Key_Return);
            break;
        case Closing::Escape:
            QTest::keyClick(box, Qt::Key_Escape);
            break;
        case Closing::CloseButton:
            box->close();
            break;
        }
    });
    const QMessageBox::StandardButton answer =
        TMessageBox::information(nullptr, QStringLiteral("Proceed?"), entry.buttons);
    EXPECT_TRUE(closer.acted());
    EXPECT_EQ(answer, entry.expected);
    EXPECT_EQ(look.title, QStringLiteral("Information"));
    EXPECT_EQ(look.icon, QMessageBox::Information);
    EXPECT_EQ(look.buttons, entry.buttons);
    EXPECT_EQ(look.defaultButton, QMessageBox::Ok);
    EXPECT_EQ(look.text, QStringLiteral("Proceed?"));
    ASSERT_EQ(TMessageBox::shown().size(), 1u);
    EXPECT_EQ(TMessageBox::shown()[0].text, QStringLiteral("Proceed?"));
}

INSTANTIATE_TEST_SUITE_P(Closings, RealBoxTest, ::testing::ValuesIn(kBoxCases),
                         [](const ::testing::TestParamInfo<BoxCase>& param) { return std::string(param.param.title); });

TEST(MessageBoxPlacement, BoxStandsInTheMiddleOfTheScreenNotOverTheWindow) {
    const TDialogRecorder recorder;
    QWidget window;
    window.setGeometry(10, 10, 200, 100);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QPoint boxCentre;
    ModalCloser closer([&](QWidget* modal) {
        boxCentre = modal->geometry().center();
        modal->close();
    });
    TMessageBox::information(&window, QStringLiteral("Centred?"));
    ASSERT_TRUE(closer.acted());
    const QPoint screenCentre = window.screen()->availableGeometry().center();
    // Up to 2 px per axis: QRect::center() rounds odd sizes down.
    EXPECT_LE((boxCentre - screenCentre).manhattanLength(), 4) << boxCentre.x() << "," << boxCentre.y();
}

TEST(MessageBoxSeam, PresetAnswersAreUsedInOrderWithoutABox) {
    const TDialogRecorder recorder;
    TMessageBox::setNextAnswer(QMessageBox::Cancel);
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    EXPECT_EQ(TMessageBox::information(nullptr, QStringLiteral("first"), QMessageBox::Ok | QMessageBox::Cancel),
              QMessageBox::Cancel);
    EXPECT_EQ(TMessageBox::information(nullptr, QStringLiteral("second"), QMessageBox::Ok | QMessageBox::Cancel),
              QMessageBox::Ok);
    EXPECT_EQ(TMessageBox::shownTexts(), QStringList({QStringLiteral("first"), QStringLiteral("second")}));
}

TEST(MessageBoxSeam, ErrorBoxIsModalWithTheErrorText) {
    const TDialogRecorder recorder;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    ModalCloser closer([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        text = box->text();
        icon = box->icon();
        box->close();
    });
    TMessageBox::error(nullptr, QStringLiteral("Disk on fire"));
    EXPECT_TRUE(closer.acted());
    EXPECT_EQ(text, QStringLiteral("Disk on fire"));
    EXPECT_EQ(icon, QMessageBox::Critical);
    ASSERT_EQ(TMessageBox::shown().size(), 1u);
    EXPECT_EQ(TMessageBox::shown()[0].kind, TMessageBox::Kind::Error);
}

TEST(FileDialogSeam, SaveDialogAsksBeforeOverwritingAndShowsThePresetName) {
    const TDialogRecorder recorder;
    bool confirms = false;
    QFileDialog::AcceptMode mode = QFileDialog::AcceptOpen;
    QString presetShown;
    ModalCloser closer([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        confirms = !dialog->testOption(QFileDialog::DontConfirmOverwrite);
        mode = dialog->acceptMode();
        presetShown = dialog->selectedFiles().value(0);
        dialog->reject();
    });
    const QString chosen = TFileDialogs::getSaveFileName(nullptr, QStringLiteral(" my item.txt"));
    EXPECT_TRUE(closer.acted());
    EXPECT_TRUE(chosen.isEmpty());
    EXPECT_TRUE(confirms);
    EXPECT_EQ(mode, QFileDialog::AcceptSave);
    EXPECT_TRUE(presetShown.endsWith(QStringLiteral(" my item.txt"))) << presetShown.toStdString();
    EXPECT_EQ(TFileDialogs::savePresets(), QStringList({QStringLiteral(" my item.txt")}));
}

TEST(FileDialogSeam, PresetNamesAnswerWithoutADialog) {
    const TDialogRecorder recorder;
    TFileDialogs::setNextFileName(QStringLiteral("/tmp/x/chosen.bin"));
    TFileDialogs::setNextFileName(QString());
    EXPECT_EQ(TFileDialogs::getOpenFileName(nullptr), QStringLiteral("/tmp/x/chosen.bin"));
    EXPECT_TRUE(TFileDialogs::getSaveFileName(nullptr, QStringLiteral("Item")).isEmpty());
    EXPECT_EQ(TFileDialogs::openCount(), 1);
    EXPECT_EQ(TFileDialogs::savePresets(), QStringList({QStringLiteral("Item")}));
}

TEST(DialogRecorder, WithoutOneNothingIsRecordedAndTheTestHooksRefuse) {
    ASSERT_EQ(TDialogRecorder::installed(), nullptr);
    // The box is shown and answered as in the program's own run, and leaves no trace.
    ModalCloser closer([](QWidget* modal) { modal->close(); });
    EXPECT_EQ(TMessageBox::information(nullptr, QStringLiteral("Unrecorded")), QMessageBox::Ok);
    EXPECT_TRUE(closer.acted());
    EXPECT_THROW(TMessageBox::shown(), std::logic_error);
    EXPECT_THROW(TMessageBox::setNextAnswer(QMessageBox::Ok), std::logic_error);
    EXPECT_THROW(TFileDialogs::setNextFileName(QStringLiteral("/tmp/x")), std::logic_error);
    EXPECT_THROW(TFileDialogs::savePresets(), std::logic_error);

    // A recorder installed afterwards starts empty.
    const TDialogRecorder recorder;
    EXPECT_TRUE(TMessageBox::shown().empty());
    EXPECT_EQ(TFileDialogs::openCount(), 0);
}

TEST(DialogRecorder, AnInnerRecorderTakesThePlaceOfTheOuterUntilItGoes) {
    const TDialogRecorder outer;
    TMessageBox::setNextAnswer(QMessageBox::Cancel);
    {
        const TDialogRecorder inner;
        EXPECT_EQ(TDialogRecorder::installed(), &inner);
        TMessageBox::setNextAnswer(QMessageBox::Ok);
        EXPECT_EQ(TMessageBox::information(nullptr, QStringLiteral("inner"), QMessageBox::Ok | QMessageBox::Cancel),
                  QMessageBox::Ok);
        EXPECT_EQ(TMessageBox::shownTexts(), QStringList({QStringLiteral("inner")}));
    }
    EXPECT_EQ(TDialogRecorder::installed(), &outer);
    EXPECT_TRUE(TMessageBox::shown().empty());
    EXPECT_EQ(TMessageBox::information(nullptr, QStringLiteral("outer"), QMessageBox::Ok | QMessageBox::Cancel),
              QMessageBox::Cancel);
    EXPECT_EQ(TMessageBox::shownTexts(), QStringList({QStringLiteral("outer")}));
}

} // namespace
