/*
 * Checks the window's geometry, captions, fonts, accessible names, list rows and Tab order through
 * a WindowHarness that the fixture owns. Controls are looked up by object name, and their live
 * geometry is compared with tables of expected rectangles after each resize. Children of the
 * window are compared with fixed rectangles, children of a tab page with rectangles computed from
 * the page size measured at run time. A page must be made current before its children are
 * measured, and a resize must have arrived before anything is read.
 */
#include "WindowHarness.h"
#include "ui/NameList.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>
#include <gtest/gtest.h>

namespace {

// The rectangles are x, y, width and height within the window, and the differences between the
// columns show how a control is anchored. An x that grows by 100 in widened follows the right
// edge, a width that grows by 100 is held at both sides, and a y that grows by 80 in heightened
// follows the bottom.
struct DirectPlace {
    const char* name;
    QRect designed;   // at 611 x 503
    // btnLoad goes from x 496 to 596 and stays 97 wide, while PageControl1 stays at x 8 and grows
    // from 465 to 565.
    QRect widened;    // at 711 x 503
    // lbMessage moves from y 400 to 480 at the same height, while PageControl1 keeps y 56 and
    // grows from 337 to 417.
    QRect heightened; // at 611 x 583
};

// Every control placed directly on the window, except the label that takes the size of its text.
const DirectPlace kDirectPlaces[] = {
    {"PageControl1", {8, 56, 465, 337}, {8, 56, 565, 337}, {8, 56, 465, 417}},
    {"btnLoad", {496, 57, 97, 25}, {596, 57, 97, 25}, {496, 57, 97, 25}},
    {"btnSave", {496, 88, 97, 25}, {596, 88, 97, 25}, {496, 88, 97, 25}},
    {"btnCreateBucket", {496, 136, 97, 25}, {596, 136, 97, 25}, {496, 136, 97, 25}},
    {"btnListBuckets", {496, 168, 97, 25}, {596, 168, 97, 25}, {496, 168, 97, 25}},
    {"btnListBucket", {496, 200, 97, 25}, {596, 200, 97, 25}, {496, 200, 97, 25}},
    {"btnDeleteBucket", {496, 248, 97, 25}, {596, 248, 97, 25}, {496, 248, 97, 25}},
    {"btnDeleteBucketItem", {496, 280, 97, 25}, {596, 280, 97, 25}, {496, 280, 97, 25}},
    {"btnSaveFile", {496, 328, 97, 25}, {596, 328, 97, 25}, {496, 328, 97, 25}},
    {"btnGetFile", {496, 360, 97, 25}, {596, 360, 97, 25}, {496, 360, 97, 25}},
    {"btnCancel", {496, 392, 97, 25}, {596, 392, 97, 25}, {496, 392, 97, 25}},
    {"lbMessage", {16, 400, 457, 33}, {16, 400, 457, 33}, {16, 480, 457, 33}},
    {"Label2", {8, 448, 73, 13}, {8, 448, 73, 13}, {8, 528, 73, 13}},
    {"EbBucketName", {80, 448, 153, 21}, {80, 448, 153, 21}, {80, 528, 153, 21}},
    {"Label3", {240, 448, 73, 13}, {240, 448, 73, 13}, {240, 528, 73, 13}},
    {"ebObjectName", {312, 448, 153, 21}, {312, 448, 153, 21}, {312, 528, 153, 21}},
    {"chkUseSSL", {488, 448, 97, 17}, {488, 448, 97, 17}, {488, 528, 97, 17}},
    {"chkUsePrefix", {8, 472, 201, 17}, {8, 472, 201, 17}, {8, 552, 201, 17}},
    {"chkEncodeObjectNames", {240, 472, 329, 17}, {240, 472, 329, 17}, {240, 552, 329, 17}},
};

// One rectangle and two flags replace the three rectangles of DirectPlace, because the real page
// size depends on the style and the expected place has to be computed from it.
struct PagePlace {
    const char* page;
    const char* name;
    QRect designed; // on a page of 457 x 309
    // True when the right edge follows the page's right edge, so the control takes up the whole
    // difference in width. The top left corner stays where it is for every entry, so there is no
    // flag for moving.
    bool stretchesWide;
    bool stretchesTall;
};

// TreeView1 ends at x 220 and lstItems starts at 232; only the list stretches sideways, so the gap
// of 12 pixels stays the same at any width.
const PagePlace kPagePlaces[] = {
    {"DocumentTab", "RichEdit1", {0, 56, 449, 249}, true, true},
    {"DocumentTab", "btnBold", {8, 16, 75, 25}, false, false},
    {"DocumentTab", "btnItalic", {96, 16, 75, 25}, false, false},
    {"DocumentTab", "btnNormal", {184, 16, 75, 25}, false, false},
    {"ErrorTab", "Memo1", {8, 8, 441, 297}, true, true},
    {"XMLTab", "TreeView1", {0, 3, 220, 303}, false, true},
    {"XMLTab", "lstItems", {232, 46, 220, 260}, true, true},
};

// googletest builds a new fixture object for each test, so a size, page or focus changed by one
// test does not reach the next. The tests call harness.show() themselves, which lets a test that
// only reads properties leave the window unshown.
class LayoutTest : public ::testing::Test {
protected:
    LayoutTest() : harness("[KEYS]\nPublicKey=demokey\n") {}

    // Resizing a shown window is a request to the window system, and the new size may arrive
    // later. Waiting for it here keeps callers from comparing the geometry of the size before.
    void resizeTo(int width, int height) {
        harness.window().resize(width, height);
        EXPECT_EVENTUALLY_EQ(harness.window().size(), QSize(width, height));
    }

    // The geometry is relative to the parent, so the check of the parent is what makes it
    // comparable with the window coordinates in kDirectPlaces. ASSERT would not compile here,
    // because the function returns a value.
    QRect directPlace(const char* name) {
        auto* widget = harness.control<QWidget>(name);
        EXPECT_NE(widget, nullptr) << name;
        EXPECT_EQ(widget->parentWidget(), &harness.window()) << name;
        return widget ? widget->geometry() : QRect();
    }

    // A page's child relative to the page, shown so that the page has its real size.
    QRect pagePlace(const PagePlace& place, QSize& pageSize) {
        auto* tabs = harness.control<QTabWidget>("PageControl1");
        auto* page = harness.control<QWidget>(place.page);
        auto* widget = harness.control<QWidget>(place.name);
        EXPECT_TRUE(tabs && page && widget) << place.name;
        // The failure is already recorded above; the caller then gets a null rectangle, and
        // pageSize stays as it was passed in.
        if (!tabs || !page || !widget)
            return {};
        EXPECT_EQ(widget->parentWidget(), page) << place.name;
        tabs->setCurrentWidget(page);
        EXPECT_EVENTUALLY(page->isVisible());
        // Read together with the geometry after the switch, so that both describe the same layout;
        // the caller computes one from the other.
        pageSize = page->size();
        return widget->geometry();
    }

    WindowHarness harness;
};

TEST_F(LayoutTest, WindowHasTheDesignedClientAreaAndCaption) {
    harness.show();
    // QWidget::size() leaves out the frame added by the window manager, so the check does not
    // depend on the decorations.
    EXPECT_EQ(harness.window().size(), QSize(611, 503));
    EXPECT_EQ(harness.window().windowTitle(), QStringLiteral("Amazon S3 Example"));
    // pixelSize() is -1 for a font set in points, so this also proves that the font is set in
    // pixels and does not grow with the screen's resolution.
    EXPECT_EQ(harness.window().font().pixelSize(), 11);
    // The role picks the palette colour, but without autoFillBackground a top-level window is
    // filled with the Window colour instead, so both have to be set.
    EXPECT_TRUE(harness.window().autoFillBackground());
    EXPECT_EQ(harness.window().backgroundRole(), QPalette::Button);
}

// Visits four sizes in a row and compares with absolute rectangles each time. The last round, back
// at the first size, catches a layout that adds up differences from one resize to the next and
// drifts.
TEST_F(LayoutTest, DirectControlsKeepTheirAnchoredDistances) {
    harness.show();
    for (const DirectPlace& place : kDirectPlaces)
        EXPECT_EQ(directPlace(place.name), place.designed) << place.name << " at the designed size";
    resizeTo(711, 503);
    for (const DirectPlace& place : kDirectPlaces)
        EXPECT_EQ(directPlace(place.name), place.widened) << place.name << " widened";
    // The width goes back to 611 in the same step, so the heightened column has no widening in it:
    // PageControl1 has to shrink from 565 to 465 wide while it grows to 417 tall.
    resizeTo(611, 583);
    for (const DirectPlace& place : kDirectPlaces)
        EXPECT_EQ(directPlace(place.name), place.heightened) << place.name << " heightened";
    resizeTo(611, 503);
    for (const DirectPlace& place : kDirectPlaces)
        EXPECT_EQ(directPlace(place.name), place.designed) << place.name << " back at the designed size";
}

// The size of these labels depends on the metrics of the font, so it is compared with the label's
// own sizeHint and only the position is a fixed number.
TEST_F(LayoutTest, LabelsSizedToTheirTextKeepTheirPlace) {
    harness.show();
    const struct {
        const char* name;
        QPoint place;
    } labels[] = {{"Label1", {8, 8}}, {"lbItemName", {232, 8}}, {"Label4", {231, 27}}};
    for (const auto& label : labels) {
        auto* widget = harness.control<QLabel>(label.name);
        // Ends the test before a null label is used, which is also why the second loop can look
        // the labels up again without a check.
        ASSERT_NE(widget, nullptr) << label.name;
        EXPECT_EQ(widget->pos(), label.place) << label.name;
        EXPECT_EQ(widget->size(), widget->sizeHint()) << label.name;
    }
    // Growing both ways at once is enough here: a label tied to the right or the bottom edge would
    // move by 100 or 80 pixels.
    resizeTo(711, 583);
    for (const auto& label : labels)
        EXPECT_EQ(harness.control<QLabel>(label.name)->pos(), label.place) << label.name;
}

// Measures each page and stretches the designed rectangle by the difference. If a style gave a
// page of 455 x 310, dw would be -2 and dh 1, so lstItems would be expected at 232, 46 with a size
// of 218 x 261, and btnBold unchanged.
TEST_F(LayoutTest, PageControlsStretchWithTheirPage) {
    harness.show();
    // Serves as the base for the stretching and, at the end, bounds the measured page to within 4
    // pixels. Without that bound a page of quite another size would pass as long as its children
    // stretched with it.
    const QSize designedPage(457, 309);
    // The designed size must stay the first row, because its round stores the page size to which
    // the later rounds add their growth.
    const struct {
        QSize window;
        QSize pageGrowth;
    } sizes[] = {{{611, 503}, {0, 0}}, {{711, 503}, {100, 0}}, {{611, 583}, {0, 80}}};
    QSize pageAtDesignedSize;
    for (const auto& size : sizes) {
        resizeTo(size.window.width(), size.window.height());
        for (const PagePlace& place : kPagePlaces) {
            QSize pageSize;
            const QRect actual = pagePlace(place, pageSize);
            // isNull() is true only for 0 x 0, so growths of {100, 0} and {0, 80} go on to the
            // comparison. isEmpty() would be true for those two as well and leave the growth
            // unchecked.
            if (size.pageGrowth.isNull())
                pageAtDesignedSize = pageSize;
            else
                EXPECT_EQ(pageSize, pageAtDesignedSize + size.pageGrowth) << place.name;
            // Distances to the anchored edges are those of the designed page.
            const int dw = pageSize.width() - designedPage.width();
            const int dh = pageSize.height() - designedPage.height();
            // Only the right and bottom edges are adjusted, so the top left corner has to stay. On
            // a page 100 wider than designed RichEdit1 goes from 449 to 549 wide, while TreeView1
            // stays 220 wide.
            const QRect expected =
                place.designed.adjusted(0, 0, place.stretchesWide ? dw : 0, place.stretchesTall ? dh : 0);
            EXPECT_EQ(actual, expected) << place.name << " in a window of " << size.window.width() << "x"
                                        << size.window.height();
        }
    }
    // The page area is the designed one up to the style's frame and tab height.
    EXPECT_NEAR(pageAtDesignedSize.height(), designedPage.height(), 4);
    EXPECT_NEAR(pageAtDesignedSize.width(), designedPage.width(), 4);
}

TEST_F(LayoutTest, CaptionsAndInitialStates) {
    harness.show();
    const struct {
        const char* name;
        const char* caption;
    } captions[] = {
        {"Label1", "Velmora S3 Example"},
        {"btnLoad", "Load from S3"},
        {"btnSave", "Save to S3"},
        {"btnCreateBucket", "Create Bucket"},
        {"btnListBuckets", "List Buckets"},
        {"btnListBucket", "List bucket items"},
        {"btnDeleteBucket", "Delete bucket"},
        {"btnDeleteBucketItem", "Delete item"},
        {"btnSaveFile", "Save file to S3"},
        {"btnGetFile", "Get file from S3"},
        {"btnCancel", "Cancel operation"},
        {"btnBold", "btnBold"},
        {"btnItalic", "btnItalic"},
        {"btnNormal", "btnNormal"},
        {"chkUseSSL", "Use SSL"},
        {"chkUsePrefix", "Use prefix to ensure unique name"},
        {"chkEncodeObjectNames", "Encode object names to allow spaces etc"},
        {"Label2", "Bucket name:"},
        {"Label3", "Object name:"},
        {"lbItemName", "Buckets:"},
        {"Label4", "Click to select"},
        {"lbMessage", ""},
    };
    for (const auto& entry : captions) {
        QWidget* widget = harness.control<QWidget>(entry.name);
        ASSERT_NE(widget, nullptr) << entry.name;
        QString text;
        // Push buttons and check boxes share QAbstractButton, so one cast covers both. For any
        // other kind of widget text stays empty, and an entry with a caption would fail.
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            text = button->text();
        else if (auto* label = qobject_cast<QLabel*>(widget))
            text = label->text();
        EXPECT_EQ(text, QString::fromUtf8(entry.caption)) << entry.name;
        // The right side is false for btnCancel alone, so that one has to be disabled and every
        // other entry enabled. The std::string makes this a comparison of text; two char pointers
        // would compare addresses.
        EXPECT_EQ(widget->isEnabled(), std::string(entry.name) != "btnCancel") << entry.name;
    }

    EXPECT_EQ(harness.control<QLineEdit>("EbBucketName")->text(), QStringLiteral("TestBucket"));
    EXPECT_EQ(harness.control<QLineEdit>("ebObjectName")->text(), QStringLiteral("Item"));
    EXPECT_FALSE(harness.control<QCheckBox>("chkUseSSL")->isChecked());
    EXPECT_TRUE(harness.control<QCheckBox>("chkUsePrefix")->isChecked());
    EXPECT_TRUE(harness.control<QCheckBox>("chkEncodeObjectNames")->isChecked());

    auto* tabs = harness.control<QTabWidget>("PageControl1");
    // Ends the test here on a wrong count, since widget(i) is null past the last tab and the loop
    // below uses it unchecked.
    ASSERT_EQ(tabs->count(), 3);
    const char* pages[][2] = {{"DocumentTab", "Document"}, {"ErrorTab", "Error"}, {"XMLTab", "XML Results"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tabs->widget(i)->objectName(), QString::fromLatin1(pages[i][0]));
        EXPECT_EQ(tabs->tabText(i), QString::fromLatin1(pages[i][1]));
    }
    // QTabWidget makes the first page added the current one, so starting on the third takes an
    // explicit choice by the window.
    EXPECT_EQ(tabs->currentWidget()->objectName(), QStringLiteral("XMLTab"));

    auto* message = harness.control<QLabel>("lbMessage");
    // The label has a fixed place of 457 x 33, so longer messages need the wrapping to use its
    // height.
    EXPECT_TRUE(message->wordWrap());
    auto* list = harness.control<QListView>("lstItems");
    EXPECT_EQ(list->model()->rowCount(), 0);
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    // The view shows the names' own model, no sorting proxy in between.
    EXPECT_NE(qobject_cast<TNameListModel*>(list->model()), nullptr);
    auto* tree = harness.control<QTreeWidget>("TreeView1");
    EXPECT_EQ(tree->topLevelItemCount(), 0);
    EXPECT_TRUE(tree->isHeaderHidden());
    EXPECT_EQ(tree->indentation(), 19);
    EXPECT_TRUE(tree->rootIsDecorated());
    auto* editor = harness.control<QTextEdit>("RichEdit1");
    EXPECT_TRUE(editor->acceptRichText());
    EXPECT_FALSE(editor->isReadOnly());
    EXPECT_EQ(editor->lineWrapMode(), QTextEdit::WidgetWidth);
    // A scroll bar that is always there keeps the width of the text area constant; with wrapping
    // at the widget's width the lines would otherwise break anew when the bar appeared.
    EXPECT_EQ(editor->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_TRUE(editor->toPlainText().isEmpty());
    auto* memo = harness.control<QPlainTextEdit>("Memo1");
    EXPECT_FALSE(memo->isReadOnly());
    EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_TRUE(memo->toPlainText().isEmpty());

    // findChildren searches the whole tree, so the buttons on the tab pages are covered too. An
    // auto-default button in a dialog reacts to Enter once it has the focus, which could start a
    // command by accident.
    for (QPushButton* button : harness.window().findChildren<QPushButton*>()) {
        EXPECT_FALSE(button->isDefault()) << button->objectName().toStdString();
        EXPECT_FALSE(button->autoDefault()) << button->objectName().toStdString();
    }
}

// Runs without showing the window, since the resolved font and the accessible name can be read
// from a widget that is still hidden.
TEST_F(LayoutTest, FontsAndAccessibleNames) {
    const struct {
        const char* name;
        int pixelSize;
        bool bold;
    } fonts[] = {{"Label1", 21, false}, {"TreeView1", 13, false}, {"lstItems", 13, true}, {"btnLoad", 11, false}};
    for (const auto& entry : fonts) {
        // font() includes what a widget inherits. The window's font is 11 pixels, the size
        // expected of btnLoad; the sizes 21 and 13 show that the other three keep their own.
        const QFont font = harness.control<QWidget>(entry.name)->font();
        EXPECT_EQ(font.pixelSize(), entry.pixelSize) << entry.name;
        EXPECT_EQ(font.bold(), entry.bold) << entry.name;
    }
    const struct {
        const char* name;
        const char* accessible;
    } names[] = {{"EbBucketName", "Bucket name"}, {"ebObjectName", "Object name"}, {"lstItems", "Listed names"},
                 {"TreeView1", "Response tree"},  {"RichEdit1", "Document text"},  {"Memo1", "Error text"}};
    for (const auto& entry : names)
        EXPECT_EQ(harness.control<QWidget>(entry.name)->accessibleName(), QString::fromLatin1(entry.accessible));
}

TEST_F(LayoutTest, ListEntriesAreSixteenPixelsHighAndKeepTheirOrder) {
    harness.show();
    auto* tabs = harness.control<QTabWidget>("PageControl1");
    // The rectangles asked for below need a view that has been laid out, so the page of the list
    // is made current here whatever page the window starts on.
    tabs->setCurrentWidget(harness.control<QWidget>("XMLTab"));
    auto* list = harness.control<QListView>("lstItems");
    auto* names = qobject_cast<TNameListModel*>(list->model());
    ASSERT_NE(names, nullptr);
    // Out of alphabetical order on purpose: a sorted view would have alpha in row 0 and zeta in
    // row 2, where zeta and mu are expected.
    names->append({"zeta", "alpha", "mu"});
    const auto row = [list](int i) { return list->model()->index(i, 0); };
    EXPECT_EQ(row(0).data().toString(), QStringLiteral("zeta"));
    EXPECT_EQ(row(2).data().toString(), QStringLiteral("mu"));
    EXPECT_EVENTUALLY_EQ(list->visualRect(row(1)).height(), 16);
    // The distance between the tops equals the row height, so there is no spacing between the
    // rows.
    EXPECT_EQ(list->visualRect(row(1)).top() - list->visualRect(row(0)).top(), 16);
}

// The control that has the focus, named as the window knows it (a page control's
// tab bar stands for the page control).
std::string focusedControl() {
    // Focus often sits on an inner widget. The tab bar of a QTabWidget has a name that starts with
    // qt_, so the walk passes it and ends at PageControl1.
    for (QWidget* widget = QApplication::focusWidget(); widget; widget = widget->parentWidget()) {
        const QString name = widget->objectName();
        if (!name.isEmpty() && !name.startsWith(QStringLiteral("qt_")))
            return name.toStdString();
    }
    // Also the answer when nothing has the focus, so a lost focus reads clearly in the list of
    // visited names.
    return "(none)";
}

// Goes once round the focus chain for each page, from the tab bar through the page's own controls
// and the window's, back to the tab bar. Controls on the hidden pages must not turn up on the way.
TEST_F(LayoutTest, TabKeyVisitsControlsInTheirOrder) {
    harness.show();
    QApplication::setActiveWindow(&harness.window());
    // QApplication::focusWidget() is null while no window of the program is active, and the key
    // clicks below would have no receiver.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&harness.window()));
    const struct {
        const char* page;
        // RichEdit1 and Memo1 are stops on the way, so Tab has to leave these editors and not be
        // typed into them as a character.
        std::vector<std::string> pageControls;
    } cases[] = {
        {"XMLTab", {"TreeView1", "lstItems"}},
        {"DocumentTab", {"RichEdit1", "btnBold", "btnItalic", "btnNormal"}},
        {"ErrorTab", {"Memo1"}},
    };
    for (const auto& entry : cases) {
        auto* tabs = harness.control<QTabWidget>("PageControl1");
        tabs->setCurrentWidget(harness.control<QWidget>(entry.page));
        tabs->tabBar()->setFocus(Qt::TabFocusReason);
        EXPECT_EVENTUALLY_EQ(focusedControl(), std::string("PageControl1"));
        std::vector<std::string> expected = entry.pageControls;
        // btnCancel is disabled at start and so takes no focus.
        for (const char* name : {"btnLoad", "btnSave", "btnCreateBucket", "btnListBuckets", "btnListBucket",
                                 "btnDeleteBucket", "btnDeleteBucketItem", "chkUseSSL", "chkUsePrefix", "EbBucketName",
                                 "btnSaveFile", "btnGetFile", "ebObjectName", "chkEncodeObjectNames", "PageControl1"})
            expected.emplace_back(name);
        std::vector<std::string> visited;
        // One press per expected name: DocumentTab has 4 of its own and 15 shared ones, so the
        // 19th press has to land on PageControl1 again.
        for (std::size_t i = 0; i < expected.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited.push_back(focusedControl());
        }
        EXPECT_EQ(visited, expected) << "with " << entry.page << " shown";
    }
}

} // namespace
