/*
 * Checks how TAnchors moves and stretches a child when its parent is resized. One parameterised
 * test takes each edge combination through the designed, a larger and a smaller size and back; a
 * separate test covers a child that changed its own size after being anchored.
 */
#include "WindowHarness.h"
#include "ui/Anchors.h"

#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

using E = TAnchors::Edge;

struct AnchorCase {
    const char* title;
    TAnchors::Edges edges;
    QRect atDesignedSize; // parent 200 x 100, child designed at 20, 10, 50 x 30
    QRect atLargerSize;   // parent 260 x 140
    QRect atSmallerSize;  // parent 100 x 50: controls may overlap or shrink to nothing
};

// The designed gaps are 200 - 20 - 50 = 130 on the right and 100 - 10 - 30 = 60 below. Anchored
// right only, x becomes 260 - 130 - 50 = 80, or 100 - 130 - 50 = -80. Anchored on both sides, the
// width becomes 260 - 20 - 130 = 110, while 100 - 20 - 130 = -50 is held at 0. Heights follow the
// same sums with 10 and 60.
const AnchorCase kAnchorCases[] = {
    {"left_top", E::Left | E::Top, {20, 10, 50, 30}, {20, 10, 50, 30}, {20, 10, 50, 30}},
    {"right_only", E::Top | E::Right, {20, 10, 50, 30}, {80, 10, 50, 30}, {-80, 10, 50, 30}},
    {"left_right", E::Left | E::Top | E::Right, {20, 10, 50, 30}, {20, 10, 110, 30}, {20, 10, 0, 30}},
    {"bottom_only", E::Left | E::Bottom, {20, 10, 50, 30}, {20, 50, 50, 30}, {20, -40, 50, 30}},
    {"top_bottom", E::Left | E::Top | E::Bottom, {20, 10, 50, 30}, {20, 10, 50, 70}, {20, 10, 50, 0}},
    {"all_four", E::Left | E::Top | E::Right | E::Bottom, {20, 10, 50, 30}, {20, 10, 110, 70}, {20, 10, 0, 0}},
};

class AnchorsTest : public ::testing::TestWithParam<AnchorCase> {};

TEST_P(AnchorsTest, KeepsAnchoredDistancesOnResize) {
    const AnchorCase& entry = GetParam();
    QWidget parent;
    parent.resize(200, 100);
    // The parent owns the child and deletes it when the test ends.
    auto* child = new QWidget(&parent);
    auto* anchors = new TAnchors(&parent, QSize(200, 100));
    anchors->anchor(child, QRect(20, 10, 50, 30), entry.edges);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    EXPECT_EQ(child->geometry(), entry.atDesignedSize);

    parent.resize(260, 140);
    EXPECT_EVENTUALLY_EQ(parent.size(), QSize(260, 140));
    EXPECT_EQ(child->geometry(), entry.atLargerSize);

    parent.resize(100, 50);
    EXPECT_EVENTUALLY_EQ(parent.size(), QSize(100, 50));
    EXPECT_EQ(child->geometry(), entry.atSmallerSize);

    // Going back after the shrink shows that positions come from the design: a child squeezed to
    // width 0 must regain its 50.
    parent.resize(200, 100);
    EXPECT_EVENTUALLY_EQ(parent.size(), QSize(200, 100));
    EXPECT_EQ(child->geometry(), entry.atDesignedSize);
}

INSTANTIATE_TEST_SUITE_P(Edges, AnchorsTest, ::testing::ValuesIn(kAnchorCases),
                         [](const ::testing::TestParamInfo<AnchorCase>& param) {
                             return std::string(param.param.title);
                         });

TEST(AnchorsSizedChild, KeepsTheChildsOwnSizeOnAnAxisAnchoredOnOneSide) {
    QWidget parent;
    parent.resize(200, 100);
    auto* child = new QWidget(&parent);
    auto* anchors = new TAnchors(&parent, QSize(200, 100));
    anchors->anchor(child, QRect(20, 10, 50, 30));
    // Resized after anchoring, so 70 x 12 differs from the designed 50 x 30. The larger parent
    // must leave that size alone and keep the corner at 20, 10.
    child->resize(70, 12); // a label that took the size of its caption
    parent.show();
    parent.resize(300, 200);
    EXPECT_EVENTUALLY_EQ(parent.size(), QSize(300, 200));
    EXPECT_EQ(child->geometry(), QRect(20, 10, 70, 12));
}

} // namespace
