#include "ui/MainLayout.h"

#include "ui/Anchors.h"
#include "ui/FixedHeightDelegate.h"
#include "ui/NameList.h"
#include "ui/TransferProgress.h"
#include "ui/ufrmMain.h"

#include <QCheckBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRect>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QTreeWidget>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

constexpr QSize DesignedClientSize(611, 503);
constexpr QSize DesignedPageSize(457, 309);

enum class Kind { PageControl, Page, RichEdit, Memo, TreeView, ListBox, Button, CheckBox, Label, Edit };
using enum Kind;

enum Option : unsigned {
    Ticked = 1,      // a check box that starts ticked
    Disabled = 2,    // a control that starts disabled
    WordWrap = 4,    // a label whose text wraps
    FitsCaption = 8, // a label that keeps its designed place and takes the size of its caption
    BoldFont = 16,
    ShownFirst = 32, // the page its page control shows at start
};

// The parent of the controls placed directly on the window.
constexpr const char* Window = nullptr;

constexpr TAnchors::Edges Unanchored;
constexpr TAnchors::Edges LeftTop = TAnchors::Left | TAnchors::Top;
constexpr TAnchors::Edges TopRight = TAnchors::Top | TAnchors::Right;
constexpr TAnchors::Edges LeftBottom = TAnchors::Left | TAnchors::Bottom;
constexpr TAnchors::Edges LeftTopBottom = TAnchors::Left | TAnchors::Top | TAnchors::Bottom;
constexpr TAnchors::Edges All = TAnchors::Left | TAnchors::Top | TAnchors::Right | TAnchors::Bottom;

// The type of control a window field points to.
template <typename> struct FieldOf;
template <typename Control> struct FieldOf<Control * TfrmMain::*> { using Type = Control; };

template <typename Control> consteval Kind kindOf() {
    if constexpr (std::is_same_v<Control, QTabWidget>)
        return PageControl;
    else if constexpr (std::is_same_v<Control, QTextEdit>)
        return RichEdit;
    else if constexpr (std::is_same_v<Control, QPlainTextEdit>)
        return Memo;
    else if constexpr (std::is_same_v<Control, QTreeWidget>)
        return TreeView;
    else if constexpr (std::is_same_v<Control, QListView>)
        return ListBox;
    else if constexpr (std::is_same_v<Control, QPushButton>)
        return Button;
    else if constexpr (std::is_same_v<Control, QCheckBox>)
        return CheckBox;
    else if constexpr (std::is_same_v<Control, QLabel>)
        return Label;
    else if constexpr (std::is_same_v<Control, QLineEdit>)
        return Edit;
    else {
        static_assert(std::is_same_v<Control, QWidget>, "no kind of control has this type");
        return Page;
    }
}

// The control was made for its row's kind, which the row checked against the field's type.
template <auto Field> void storeControl(TfrmMain& window, QWidget* control) {
    window.*Field = static_cast<typename FieldOf<decltype(Field)>::Type*>(control);
}

} // namespace

struct TMainLayout::Row {
    Kind kind;
    const char* name;
    const char* parent;      // the name of an earlier row, or Window
    QRect designed;          // on the parent at its designed size; a page has none
    TAnchors::Edges anchors; // the parent's edges whose distances the control keeps
    const char* caption;     // a page's tab text, a box's first text
    int keyboardOrder;       // place among the focus stops; 0: none
    int fontPixels;          // 0: the window's font
    unsigned options;
    const char* accessibleName;
    void (*store)(TfrmMain& window, QWidget* control);
};

namespace {

// A row for the window's field Field; a kind that the field's type cannot hold does not compile.
template <auto Field>
consteval TMainLayout::Row row(Kind kind, const char* name, const char* parent, QRect designed, TAnchors::Edges anchors,
                               const char* caption, int keyboardOrder, int fontPixels = 0, unsigned options = 0,
                               const char* accessibleName = nullptr) {
    if (kind != kindOf<typename FieldOf<decltype(Field)>::Type>())
        throw "the field's type does not hold this kind of control";
    return TMainLayout::Row{kind,
                            name,
                            parent,
                            designed,
                            anchors,
                            caption,
                            keyboardOrder,
                            fontPixels,
                            options,
                            accessibleName,
                            &storeControl<Field>};
}

} // namespace

// The window's fields in their declared order, each after its parent. The page control's stop is its tab bar,
// which keeps the pages' controls right behind it; within each parent the stops follow the designed places.
const TMainLayout::Row TMainLayout::Rows[] = {
    // kind, name, parent, designed place, anchors, caption, keyboard order [, font pixels, options, accessible name]
    row<&TfrmMain::PageControl1>(PageControl, "PageControl1", Window, {8, 56, 465, 337}, All, "", 1),
    row<&TfrmMain::DocumentTab>(Page, "DocumentTab", "PageControl1", {}, Unanchored, "Document", 0),
    row<&TfrmMain::ErrorTab>(Page, "ErrorTab", "PageControl1", {}, Unanchored, "Error", 0),
    row<&TfrmMain::XMLTab>(Page, "XMLTab", "PageControl1", {}, Unanchored, "XML Results", 0, 0, ShownFirst),
    row<&TfrmMain::RichEdit1>(RichEdit, "RichEdit1", "DocumentTab", {0, 56, 449, 249}, All, "", 2, 0, 0,
                              "Document text"),
    row<&TfrmMain::btnBold>(Button, "btnBold", "DocumentTab", {8, 16, 75, 25}, LeftTop, "btnBold", 3),
    row<&TfrmMain::btnItalic>(Button, "btnItalic", "DocumentTab", {96, 16, 75, 25}, LeftTop, "btnItalic", 4),
    row<&TfrmMain::btnNormal>(Button, "btnNormal", "DocumentTab", {184, 16, 75, 25}, LeftTop, "btnNormal", 5),
    row<&TfrmMain::Memo1>(Memo, "Memo1", "ErrorTab", {8, 8, 441, 297}, All, "", 6, 0, 0, "Error text"),
    row<&TfrmMain::TreeView1>(TreeView, "TreeView1", "XMLTab", {0, 3, 220, 303}, LeftTopBottom, "", 7, 13, 0,
                              "Response tree"),
    row<&TfrmMain::btnLoad>(Button, "btnLoad", Window, {496, 57, 97, 25}, TopRight, "Load from S3", 9),
    row<&TfrmMain::btnSave>(Button, "btnSave", Window, {496, 88, 97, 25}, TopRight, "Save to S3", 10),
    row<&TfrmMain::btnCreateBucket>(Button, "btnCreateBucket", Window, {496, 136, 97, 25}, TopRight, "Create Bucket",
                                    11),
    row<&TfrmMain::btnListBuckets>(Button, "btnListBuckets", Window, {496, 168, 97, 25}, TopRight, "List Buckets", 12),
    row<&TfrmMain::btnListBucket>(Button, "btnListBucket", Window, {496, 200, 97, 25}, TopRight, "List bucket items",
                                  13),
    row<&TfrmMain::btnDeleteBucket>(Button, "btnDeleteBucket", Window, {496, 248, 97, 25}, TopRight, "Delete bucket",
                                    14),
    row<&TfrmMain::btnDeleteBucketItem>(Button, "btnDeleteBucketItem", Window, {496, 280, 97, 25}, TopRight,
                                        "Delete item", 15),
    row<&TfrmMain::chkUseSSL>(CheckBox, "chkUseSSL", Window, {488, 448, 97, 17}, LeftBottom, "Use SSL", 16),
    row<&TfrmMain::chkUsePrefix>(CheckBox, "chkUsePrefix", Window, {8, 472, 201, 17}, LeftBottom,
                                 "Use prefix to ensure unique name", 17, 0, Ticked),
    row<&TfrmMain::Label2>(Label, "Label2", Window, {8, 448, 73, 13}, LeftBottom, "Bucket name:", 0),
    row<&TfrmMain::Label3>(Label, "Label3", Window, {240, 448, 73, 13}, LeftBottom, "Object name:", 0),
    row<&TfrmMain::EbBucketName>(Edit, "EbBucketName", Window, {80, 448, 153, 21}, LeftBottom, "TestBucket", 18, 0, 0,
                                 "Bucket name"),
    row<&TfrmMain::lbMessage>(Label, "lbMessage", Window, {16, 400, 457, 33}, LeftBottom, "", 0, 0, WordWrap),
    row<&TfrmMain::Label1>(Label, "Label1", Window, {8, 8, 173, 24}, LeftTop, "Velmora S3 Example", 0, 21, FitsCaption),
    row<&TfrmMain::btnSaveFile>(Button, "btnSaveFile", Window, {496, 328, 97, 25}, TopRight, "Save file to S3", 19),
    row<&TfrmMain::btnGetFile>(Button, "btnGetFile", Window, {496, 360, 97, 25}, TopRight, "Get file from S3", 20),
    row<&TfrmMain::ebObjectName>(Edit, "ebObjectName", Window, {312, 448, 153, 21}, LeftBottom, "Item", 21, 0, 0,
                                 "Object name"),
    row<&TfrmMain::chkEncodeObjectNames>(CheckBox, "chkEncodeObjectNames", Window, {240, 472, 329, 17}, LeftBottom,
                                         "Encode object names to allow spaces etc", 22, 0, Ticked),
    row<&TfrmMain::lstItems>(ListBox, "lstItems", "XMLTab", {232, 46, 220, 260}, All, "", 8, 13, BoldFont,
                             "Listed names"),
    row<&TfrmMain::lbItemName>(Label, "lbItemName", "XMLTab", {232, 8, 42, 13}, LeftTop, "Buckets:", 0, 0, FitsCaption),
    row<&TfrmMain::btnCancel>(Button, "btnCancel", Window, {496, 392, 97, 25}, TopRight, "Cancel operation", 23, 0,
                              Disabled),
    row<&TfrmMain::Label4>(Label, "Label4", "XMLTab", {231, 27, 66, 13}, LeftTop, "Click to select", 0, 0, FitsCaption),
};

namespace {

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

QWidget* makePage(QWidget* pageControl, const QString& caption) {
    auto* page = new QWidget;
    static_cast<QTabWidget*>(pageControl)->addTab(page, caption);
    return page;
}

QWidget* makeRichEdit(QWidget* parent) {
    auto* edit = new QTextEdit(parent);
    edit->setAcceptRichText(true);
    edit->setLineWrapMode(QTextEdit::WidgetWidth);
    edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves on to the next control, as in the other boxes of the window.
    edit->setTabChangesFocus(true);
    return edit;
}

QWidget* makeMemo(QWidget* parent) {
    auto* memo = new QPlainTextEdit(parent);
    memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    memo->setWordWrapMode(QTextOption::WordWrap);
    memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo->setTabChangesFocus(true);
    return memo;
}

QWidget* makeTreeView(QWidget* parent) {
    auto* tree = new QTreeWidget(parent);
    tree->setHeaderHidden(true);
    tree->setColumnCount(1);
    tree->setIndentation(19);
    tree->setRootIsDecorated(true);
    return tree;
}

QWidget* makeListBox(QWidget* parent) {
    // A view over the names rather than an item per name: a bucket may hold millions.
    auto* list = new QListView(parent);
    list->setModel(new TNameListModel(list));
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setItemDelegate(new TFixedHeightDelegate(16, list));
    list->setUniformItemSizes(true);
    // The view lays its rows out anew after every insertion; in batches the window
    // keeps answering while a million rows are laid out.
    list->setLayoutMode(QListView::Batched);
    list->setBatchSize(2000);
    return list;
}

QWidget* makeButton(QWidget* parent, const QString& caption) {
    auto* button = new QPushButton(caption, parent);
    // No button answers Enter by itself.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

QWidget* makeLabel(QWidget* parent, const QString& caption, bool wordWrap) {
    auto* label = new QLabel(caption, parent);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (wordWrap)
        label->setWordWrap(true);
    return label;
}

QWidget* makeCheckBox(QWidget* parent, const QString& caption, bool ticked) {
    auto* box = new QCheckBox(caption, parent);
    box->setChecked(ticked);
    return box;
}

QWidget* makeControl(const TMainLayout::Row& row, QWidget* parent) {
    const QString caption = QString::fromUtf8(row.caption);
    switch (row.kind) {
    case PageControl:
        return new QTabWidget(parent);
    case Page:
        return makePage(parent, caption);
    case RichEdit:
        return makeRichEdit(parent);
    case Memo:
        return makeMemo(parent);
    case TreeView:
        return makeTreeView(parent);
    case ListBox:
        return makeListBox(parent);
    case Button:
        return makeButton(parent, caption);
    case Label:
        return makeLabel(parent, caption, (row.options & WordWrap) != 0);
    case CheckBox:
        return makeCheckBox(parent, caption, (row.options & Ticked) != 0);
    case Edit:
        return new QLineEdit(caption, parent);
    }
    return nullptr;
}

} // namespace

void TMainLayout::build(TfrmMain& window) {
    window.setWindowTitle(QStringLiteral("Amazon S3 Example"));
    window.setFont(sansFont(11));
    window.setBackgroundRole(QPalette::Button);
    window.setAutoFillBackground(true);
    window.resize(DesignedClientSize);

    // A parent, by name, and the anchors of its children (none for a page control, which places its pages).
    struct Parent {
        std::string_view name;
        QWidget* widget;
        TAnchors* anchors;
    };
    std::vector<Parent> parents{{std::string_view(), &window, new TAnchors(&window, DesignedClientSize)}};
    std::vector<std::pair<int, QWidget*>> stops;
    QTabWidget* pageControl = nullptr;
    QWidget* shownFirst = nullptr;

    for (const Row& row : Rows) {
        const std::string_view parentName = row.parent == Window ? std::string_view() : row.parent;
        const auto found =
            std::find_if(parents.begin(), parents.end(), [&](const Parent& p) { return p.name == parentName; });
        // Pages go on a page control and everything else on the window or a page: where the anchors are.
        if (found == parents.end() || (row.kind == Page) != (found->anchors == nullptr))
            throw std::logic_error("The window's control " + std::string(row.name) + " cannot go on " +
                                   (parentName.empty() ? std::string("the window") : std::string(parentName)));
        const Parent parent = *found;
        QWidget* control = makeControl(row, parent.widget);
        control->setObjectName(QString::fromLatin1(row.name));
        if (row.fontPixels > 0)
            control->setFont(sansFont(row.fontPixels, (row.options & BoldFont) != 0));
        if (row.accessibleName != nullptr)
            control->setAccessibleName(QString::fromUtf8(row.accessibleName));
        if ((row.options & Disabled) != 0)
            control->setEnabled(false);
        row.store(window, control);

        if (row.kind == PageControl) {
            parents.push_back({row.name, control, nullptr});
        } else if (row.kind == Page) {
            parents.push_back({row.name, control, new TAnchors(control, DesignedPageSize)});
            if ((row.options & ShownFirst) != 0) {
                pageControl = static_cast<QTabWidget*>(parent.widget);
                shownFirst = control;
            }
        }
        if (row.kind != Page) {
            parent.anchors->anchor(control, row.designed, row.anchors);
            if ((row.options & FitsCaption) != 0)
                control->resize(control->sizeHint());
        }
        if (row.keyboardOrder > 0)
            stops.emplace_back(row.keyboardOrder,
                               row.kind == PageControl ? static_cast<QTabWidget*>(control)->tabBar() : control);
    }

    if (pageControl != nullptr)
        pageControl->setCurrentWidget(shownFirst);

    std::stable_sort(stops.begin(), stops.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < stops.size(); ++i)
        QWidget::setTabOrder(stops[i - 1].second, stops[i].second);
}

void TMainLayout::addTransferProgress(TfrmMain& window) {
    window.m_transferProgress = new TTransferProgress(&window);
    auto* anchors = new TAnchors(&window, DesignedClientSize);
    anchors->anchor(window.m_transferProgress, {216, 8, 377, 40}, TAnchors::Left | TAnchors::Top | TAnchors::Right);
    // The same free place beside the title, while no transfer's progress needs it.
    window.m_infoStrip = new QLabel(&window);
    window.m_infoStrip->setObjectName(QStringLiteral("InfoStrip"));
    window.m_infoStrip->setAccessibleName(QStringLiteral("Information"));
    window.m_infoStrip->setWordWrap(true);
    window.m_infoStrip->setTextInteractionFlags(Qt::TextSelectableByMouse);
    window.m_infoStrip->hide();
    anchors->anchor(window.m_infoStrip, {216, 8, 377, 40}, TAnchors::Left | TAnchors::Top | TAnchors::Right);
}
