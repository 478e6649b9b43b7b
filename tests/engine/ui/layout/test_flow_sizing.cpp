// Sizing and placement: small trees and the rectangles they lay out to.
#include <functional>

#include "flow_fixture.h"

namespace {

// Lays out small element trees and compares the resulting rectangles with ones worked out by hand.
// In the tables, a case pairs a closure that declares a tree with the boxes it expects by name,
// and run_cases runs the closure between flow_begin_layout and flow_end_layout before looking the
// boxes up. The tests on text, clipping and repeated frames go through the same begin, declare,
// end order by hand.
struct Expect {
    const char *name;
    // In the order x, y, width, height. Positions count from the layout's corner, not the
    // parent's.
    FlowBoundingBox box;
};

struct LayoutCase {
    const char *what;
    std::function<void()> declare;
    std::vector<Expect> boxes;
};

void run_cases(const std::vector<LayoutCase> &cases, f32 width = 800, f32 height = 600) {
    for (const LayoutCase &c : cases) {
        // A new fixture for each case lets the names P, A and B be used again and starts with an
        // empty error list.
        FlowFixture f(width, height);
        flow_begin_layout();
        c.declare();
        flow_end_layout();
        for (const Expect &e : c.boxes) {
            FlowBoundingBox got = box_of(e.name);
            EXPECT_NEAR(got.x, e.box.x, 0.02) << c.what << " " << e.name << " " << box_text(got);
            EXPECT_NEAR(got.y, e.box.y, 0.02) << c.what << " " << e.name << " " << box_text(got);
            EXPECT_NEAR(got.width, e.box.width, 0.02) << c.what << " " << e.name << " " << box_text(got);
            EXPECT_NEAR(got.height, e.box.height, 0.02) << c.what << " " << e.name << " " << box_text(got);
        }
        // Boxes can come out right although the layout reported an error, so the errors are
        // checked as well.
        EXPECT_TRUE(f.errors.empty()) << c.what;
    }
}

// A row of children (name, width sizing, height sizing) in a parent.
void row(FlowElementDecl parent, std::vector<FlowElementDecl> children) {
    open(parent);
    for (const FlowElementDecl &d : children) leaf(d);
    flow_close_element();
}

} // namespace

TEST(FlowSizing, FixedGrowFitAndPercentOnBothAxes) {
    // In the first two cases 300 splits into 100 for each child; once A stops at its maximum of
    // 50, the other 250 gives B and C 125 each.
    std::vector<LayoutCase> cases = {
        {"three grow children share a row",
         [] { row(decl("P", fixed(300), fixed(50)), {decl("A", grow(), grow()), decl("B", grow(), grow()), decl("C", grow(), grow())}); },
         {{"A", {0, 0, 100, 50}}, {"B", {100, 0, 100, 50}}, {"C", {200, 0, 100, 50}}}},
        {"a grow maximum hands the rest to the others",
         [] { row(decl("P", fixed(300), fixed(50)), {decl("A", grow(0, 50), fit()), decl("B", grow(), fit()), decl("C", grow(), fit())}); },
         {{"A", {0, 0, 50, 0}}, {"B", {50, 0, 125, 0}}, {"C", {175, 0, 125, 0}}}},
        {"fit wraps its children with padding and gap",
         [] {
             FlowElementDecl p = decl("P", fit(), fit());
             // Padding is left, right, top, bottom. P becomes 5 + 30 + 10 + 50 + 5 = 100 wide, and
             // 5 + 40 + 5 = 50 high from its tallest child.
             p.padding = {5, 5, 5, 5};
             p.childGap = 10;
             row(p, {decl("A", fixed(30), fixed(20)), decl("B", fixed(50), fixed(40))});
         },
         {{"P", {0, 0, 100, 50}}, {"A", {5, 5, 30, 20}}, {"B", {45, 5, 50, 40}}}},
        {"percent takes a share of the free space after padding and gaps",
         [] {
             FlowElementDecl p = decl("P", fixed(400), fixed(100));
             // The share is taken of 400 - 10 - 20 - 10 = 360, so half is 180, and B follows at 10
             // + 180 + 10 = 200.
             p.padding = {10, 20, 0, 0};
             p.childGap = 10;
             row(p, {decl("A", percent(0.5f), percent(0.25f)), decl("B", fixed(10), fixed(10))});
         },
         {{"A", {10, 0, 180, 25}}, {"B", {200, 0, 10, 10}}}},
        {"a column grows vertically and stretches grow widths",
         [] {
             FlowElementDecl p = decl("P", fixed(200), fixed(300));
             p.layoutDirection = FLOW_TOP_TO_BOTTOM;
             p.padding = {10, 10, 10, 10};
             // B gets the height that is left: 300 - 20 of padding - 20 of gap - 40 = 220.
             p.childGap = 20;
             row(p, {decl("A", grow(), fixed(40)), decl("B", fixed(50), grow())});
         },
         {{"A", {10, 10, 180, 40}}, {"B", {10, 70, 50, 220}}}},
        {"alignment right and bottom in a row",
         [] {
             FlowElementDecl p = decl("P", fixed(200), fixed(100));
             // Along the row the children move as a group, 200 - 80 = 120 to the right. Across it
             // each aligns alone: 100 - 20 = 80 and 100 - 40 = 60.
             p.childAlignmentX = FLOW_ALIGN_X_RIGHT;
             p.childAlignmentY = FLOW_ALIGN_Y_BOTTOM;
             row(p, {decl("A", fixed(50), fixed(20)), decl("B", fixed(30), fixed(40))});
         },
         {{"A", {120, 80, 50, 20}}, {"B", {170, 60, 30, 40}}}},
        {"centre alignment in a column",
         [] {
             FlowElementDecl p = decl("P", fixed(200), fixed(100));
             p.layoutDirection = FLOW_TOP_TO_BOTTOM;
             // In a column the group is centred vertically, (100 - 60) / 2 = 20, while each child
             // is centred horizontally by its own width: 75 and 50.
             p.childAlignmentX = FLOW_ALIGN_X_CENTER;
             p.childAlignmentY = FLOW_ALIGN_Y_CENTER;
             row(p, {decl("A", fixed(50), fixed(20)), decl("B", fixed(100), fixed(40))});
         },
         {{"A", {75, 20, 50, 20}}, {"B", {50, 40, 100, 40}}}},
        {"a stack overlaps its children",
         [] {
             FlowElementDecl p = decl("P", fit(), fit());
             // A stack fits its largest child instead of the sum. B lands at (100 - 40) / 2 = 30
             // and 60 - 20 = 40.
             p.layoutDirection = FLOW_STACK;
             p.childAlignmentX = FLOW_ALIGN_X_CENTER;
             p.childAlignmentY = FLOW_ALIGN_Y_BOTTOM;
             row(p, {decl("A", fixed(100), fixed(60)), decl("B", fixed(40), fixed(20))});
         },
         {{"P", {0, 0, 100, 60}}, {"A", {0, 0, 100, 60}}, {"B", {30, 40, 40, 20}}}},
        {"a margin keeps the layout size but shrinks the drawn box",
         [] {
             FlowElementDecl a = decl("A", fixed(100), fixed(50));
             // The margin is added around the fixed size: A takes up 108 by 54 in the row, which
             // puts B at 108, and its own box is that space less the margin.
             a.margin = {4, 4, 2, 2};
             row(decl("P", fit(), fit()), {a, decl("B", fixed(10), fixed(10))});
         },
         {{"A", {4, 2, 100, 50}}, {"B", {108, 0, 10, 10}}, {"P", {0, 0, 118, 54}}}},
        {"a margin on a fixed size without a max keeps the size",
         [] {
             // Spelled out so that the maximum stays 0, which must not clamp the size to nothing.
             // P is 4 + 100 + 4 by 40 + 3 + 2.
             FlowElementDecl a = decl("A", FlowSizingAxis{100, 0, FLOW_SIZING_FIXED}, FlowSizingAxis{3, 0, FLOW_SIZING_FIXED});
             a.margin = {4, 4, 40, 2};
             row(decl("P", fit(), fit()), {a});
         },
         {{"A", {4, 40, 100, 3}}, {"P", {0, 0, 108, 45}}}},
        {"a fixed size of 0 stays 0 under wider content",
         [] {
             row(decl("P", fit(), fit()), {decl("Z", fixed(0), fixed(10))});
             // Q starts at x 0 because P before it has no width. C overflows Q without widening
             // it, but still gives it its height of 5.
             open(decl("Q", fixed(0), fit()));
             leaf(decl("C", fixed(50), fixed(5)));
             flow_close_element();
         },
         {{"P", {0, 0, 0, 10}}, {"Q", {0, 0, 0, 5}}, {"C", {0, 0, 50, 5}}}},
        {"a border adds to the padding unless outside",
         [] {
             FlowElementDecl p = decl("P", fit(), fit());
             p.borderWidth = {2, 2, 2, 2, 0};
             p.borderColor = {255, 0, 0, 255};
             row(p, {decl("A", fixed(10), fixed(10))});
             FlowElementDecl q = decl("Q", fit(), fit());
             q.borderWidth = {2, 2, 2, 2, 0};
             // With the border outside, Q stays 10 wide where P grew to 14. Q begins at 14 since
             // top-level elements follow one another in a row.
             q.borderOutsidePadding = 1;
             row(q, {decl("B", fixed(10), fixed(10))});
         },
         {{"P", {0, 0, 14, 14}}, {"A", {2, 2, 10, 10}}, {"Q", {14, 0, 10, 10}}}},
        {"min and max clamp fit sizes",
         [] {
             // A maximum of 0 means no maximum: P still wraps A, which its minimum holds at 40
             // without content. B is empty, so it stays at 0, below its cap of 5.
             row(decl("P", fit(0, 0), fit()), {decl("A", fit(40, 0), fit(0, 0)), decl("B", fit(0, 5), fixed(8))});
             open(decl("Q", fit(0, 30), fit()));
             leaf(decl("C", fixed(50), fixed(5)));
             flow_close_element();
         },
         {{"A", {0, 0, 40, 0}}, {"B", {40, 0, 0, 8}}, {"Q", {40, 0, 30, 5}}}},
        {"aspect ratio sets the height from the width",
         [] {
             FlowElementDecl a = decl("A", fixed(160), fit());
             a.aspectRatio = 16.0f / 9.0f;
             row(decl("P", fit(), fit()), {a});
         },
         {{"A", {0, 0, 160, 90}}, {"P", {0, 0, 160, 90}}}},
        {"a wrapping row breaks children into rows",
         [] {
             FlowElementDecl p = decl("P", fixed(150), fit());
             // Two children need 60 + 10 + 60 = 130 of the 150, a third would need 200. The gap
             // also separates rows, so C is at 3 + 30 + 10 = 43 and P is 3 + 30 + 10 + 30 + 4 = 77
             // high.
             p.layoutDirection = FLOW_WRAP_ROW;
             p.childGap = 10;
             p.padding = {0, 0, 3, 4};
             row(p, {decl("A", fixed(60), fixed(30)), decl("B", fixed(60), fixed(30)), decl("C", fixed(60), fixed(30))});
         },
         {{"A", {0, 3, 60, 30}}, {"B", {70, 3, 60, 30}}, {"C", {0, 43, 60, 30}}, {"P", {0, 0, 150, 77}}}},
    };
    run_cases(cases);
}

// A child of preferred width `w` that may shrink down to `min`: it clips
// its content horizontally, so the content does not hold it open.
static void shrinkable(const char *name, f32 w, f32 min) {
    FlowElementDecl d = decl(name, fit(min, 0), fixed(10));
    d.clipHorizontal = 1;
    open(d);
    leaf(decl(nullptr, fixed(w), fixed(10)));
    flow_close_element();
}

TEST(FlowSizing, ShrinkTakesFromTheLargestFirstAndStopsAtMinimums) {
    std::vector<LayoutCase> cases = {
        {"200, 150 and 100 level down to 100 each",
         [] {
             // 450 has to lose 150: A drops by 50 to B's 150, then both drop by 50 to C's 100, and
             // C gives nothing.
             open(decl("P", fixed(300), fit()));
             shrinkable("A", 200, 0);
             shrinkable("B", 150, 0);
             shrinkable("C", 100, 0);
             flow_close_element();
         },
         {{"A", {0, 0, 100, 10}}, {"B", {100, 0, 100, 10}}, {"C", {200, 0, 100, 10}}}},
        {"a minimum stops a child and the others absorb the rest",
         [] {
             // 500 has to lose 200: A and B fall together to 120, where A stops. B goes on alone
             // to 100, and the last 20 comes equally from B and C, leaving 90 each.
             open(decl("P", fixed(300), fit()));
             shrinkable("A", 200, 120);
             shrinkable("B", 200, 0);
             shrinkable("C", 100, 0);
             flow_close_element();
         },
         {{"A", {0, 0, 120, 10}}, {"B", {120, 0, 90, 10}}, {"C", {210, 0, 90, 10}}}},
    };
    run_cases(cases);
}

// The text is 31 characters of 10. A parent that clips and scrolls leaves its child at the full
// 310; with noScrollX the child is squeezed towards 100 and stops at its longest word, 26
// characters.
TEST(FlowSizing, ClippingParentsKeepChildrenUnlessTheyDoNotScroll) {
    struct Case {
        u8 noScrollX;
        f32 childWidth;
    };
    for (Case k : {Case{0, 310}, Case{1, 260}}) { // 260: the widest word
        FlowFixture f;
        flow_begin_layout();
        FlowElementDecl p = decl("P", fixed(100), fixed(20));
        p.clipHorizontal = 1;
        p.noScrollX = k.noScrollX;
        open(p);
        open(decl("A", fit(), fit()));
        text("abcdefghijklmnopqrstuvwxyz abcd", text_config());
        flow_close_element();
        flow_close_element();
        flow_end_layout();
        EXPECT_EQ(box_of("A").width, k.childWidth) << (int)k.noScrollX;
    }
}

TEST(FlowSizing, OffAxisGrowInAClippingParentTakesTheContentHeight) {
    FlowFixture f;
    flow_begin_layout();
    FlowElementDecl p = decl("P", fixed(100), fixed(50));
    p.clipVertical = 1;
    open(p);
    leaf(decl("A", fixed(10), fixed(80)));
    // B stretches to the 80 of the overflowing content, not to the 50 of the clipping parent, so
    // it matches its sibling when scrolled.
    leaf(decl("B", fixed(10), grow()));
    flow_close_element();
    flow_end_layout();
    EXPECT_EQ(box_of("B").height, 80);
}

TEST(FlowSizing, BaselineAlignmentLinesUpText) {
    FlowFixture f;
    flow_begin_layout();
    FlowElementDecl p = decl("P", fit(), fit());
    p.childAlignmentY = FLOW_ALIGN_Y_BASELINE;
    open(p);
    open(decl("Small", fit(), fit()));
    text("ab", text_config(0, 20));
    flow_close_element();
    open(decl("Tall", fit(), fit()));
    // The text itself is 20 high with its baseline at 15. A line height of 40 centres it, adding
    // 10 above: hence 25.
    text("cd", text_config(0, 40));
    flow_close_element();
    flow_close_element();
    flow_end_layout();
    // Baselines 15 and 25 from the tops: the small one moves down by 10.
    EXPECT_EQ(box_of("Small").y, 10);
    EXPECT_EQ(box_of("Tall").y, 0);
    // Moved down, Small ends at 10 + 20 = 30, still inside Tall's 40, so the row does not grow.
    EXPECT_EQ(box_of("P").height, 40);
}

TEST(FlowSizing, IdsAndBoxesAreStableAcrossFrames) {
    FlowFixture f;
    auto frame = [] {
        flow_begin_layout();
        open(decl("P", fit(), fit()));
        for (u32 i = 0; i < 3; i++) {
            FlowElementDecl d = decl(nullptr, fixed(20), fixed(10));
            // The lookups below must pass the same string, index and third argument to find the
            // same element.
            d.id = flow_element_id_indexed(flow_string("Row"), i, 0x9e3779b9);
            leaf(d);
        }
        flow_close_element();
        flow_end_layout();
    };
    frame();
    FlowElementBox first = flow_element_box(flow_element_id_indexed(flow_string("Row"), 2, 0x9e3779b9));
    frame();
    FlowElementBox second = flow_element_box(flow_element_id_indexed(flow_string("Row"), 2, 0x9e3779b9));
    EXPECT_TRUE(first.found && second.found);
    // Index 2 stands after two rows of width 20. The box is read between the frames, so it belongs
    // to the first one.
    EXPECT_EQ(first.x, 40);
    EXPECT_EQ(second.x, first.x);
    EXPECT_TRUE(f.errors.empty());
}
