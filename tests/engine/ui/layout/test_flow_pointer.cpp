// Hit testing of the last layout and the scroll containers.
#include <functional>

#include "engine/input/input.h"
#include "flow_fixture.h"

namespace {

// Lays out twice so every box is recorded, then points.
void frame(const std::function<void()> &declare) {
    flow_begin_layout();
    declare();
    flow_end_layout();
}

std::vector<std::string> hovered_names(const std::vector<const char *> &names) {
    std::vector<std::string> out;
    for (const char *n : names)
        if (flow_pointer_over(id_of(n))) out.push_back(n);
    return out;
}

// What floats over the lists: a button on the last row that takes the
// pointer (as a download button over a card), or a dialog over the window.
enum class Over { Nothing, RowButton, Dialog };

void floating_leaf(const char *name, FlowAttachTo attach) {
    FlowElementDecl d = decl(name, fixed(60), fixed(60));
    d.attachTo = attach;
    d.pointerCaptureMode = 0;
    leaf(d);
}

// Scrolling list "List" (100 high, content 300) inside "Outer" (200 high,
// content 500), both vertical scroll containers.
void nested_lists_with(Over over) {
    FlowElementDecl outer = decl("Outer", fixed(200), fixed(200));
    outer.clipVertical = 1;
    outer.layoutDirection = FLOW_TOP_TO_BOTTOM;
    flow_open_element();
    outer.childOffset = flow_open_element_scroll_position();
    flow_configure_open_element(&outer);
    {
        flow_open_element();
        FlowElementDecl list = decl("List", fixed(200), fixed(100));
        list.clipVertical = 1;
        list.layoutDirection = FLOW_TOP_TO_BOTTOM;
        list.childOffset = flow_open_element_scroll_position();
        flow_configure_open_element(&list);
        for (u32 i = 0; i < 3; i++) {
            FlowElementDecl row = decl(nullptr, fixed(200), fixed(100));
            row.id = flow_element_id_indexed(flow_string("Row"), i, 0);
            open(row);
            if (i == 2 && over == Over::RowButton) floating_leaf("RowButton", FLOW_ATTACH_TO_PARENT);
            flow_close_element();
        }
        flow_close_element();
        leaf(decl("Tail", fixed(200), fixed(400)));
    }
    flow_close_element();
    if (over == Over::Dialog) floating_leaf("Dialog", FLOW_ATTACH_TO_ROOT);
}

void nested_lists() { nested_lists_with(Over::Nothing); }

} // namespace

TEST(FlowPointer, HitTestingFollowsTreesCaptureTransformsAndClipPaths) {
    FlowFixture f;
    static FlowClipPath triangle{3, {{0, 0}, {1, 0}, {0, 1}}, {}};
    auto declare = [] {
        leaf(decl("Button", fixed(100), fixed(100)));
        FlowElementDecl menu = decl("Menu", fixed(50), fixed(50));
        menu.attachTo = FLOW_ATTACH_TO_ROOT;
        menu.pointerCaptureMode = 0;
        leaf(menu);
        FlowElementDecl pass = decl("Pass", fixed(50), fixed(50));
        pass.attachTo = FLOW_ATTACH_TO_ROOT;
        pass.floatingOffset = {0, 200};
        pass.pointerCaptureMode = 1;
        leaf(pass);
        FlowElementDecl under = decl("Under", fixed(100), fixed(100));
        leaf(under);
        FlowElementDecl rotated = decl("Rotated", fixed(100), fixed(100));
        rotated.transformSet = 1;
        rotated.scale = {1, 1};
        rotated.matrix = {0.70710678f, 0.70710678f, -0.70710678f, 0.70710678f}; // 45 degrees
        leaf(rotated);
        FlowElementDecl scaled = decl("Scaled", fixed(100), fixed(100));
        scaled.transformSet = 1;
        scaled.scale = {1.2f, 1.2f};
        leaf(scaled);
        FlowElementDecl cut = decl("Cut", fixed(100), fixed(100));
        cut.clipPath = &triangle;
        leaf(cut);
    };
    frame(declare);
    frame(declare);
    // Button 0..100, Under 100..200, Rotated 200..300 (centre 250, 50),
    // Scaled 300..400, Cut 400..500; the floating trees sit at the top left
    // (Menu) and at y 200 (Pass, over nothing but the root).
    struct Case {
        FlowVector2 p;
        std::vector<std::string> want;
    };
    const std::vector<const char *> all = {"Button", "Menu", "Pass", "Under", "Rotated", "Scaled", "Cut"};
    const Case cases[] = {
        {{10, 10}, {"Menu"}},            // the capturing menu hides the button
        {{70, 70}, {"Button"}},          // outside the menu
        {{210, 5}, {}},                  // a corner cut away by the 45 degree turn
        {{250, 50}, {"Rotated"}},        // the centre
        {{250, -25}, {}},                // past the rotated outline's top corner
        {{330, 50}, {"Scaled"}},         // inside the layout box
        {{298, 50}, {"Rotated"}},        // drawn bigger by the scale, but not hit there
        {{410, 10}, {"Cut"}},            // inside the triangle
        {{490, 90}, {}},                 // the cut-away corner
    };
    for (const Case &c : cases) {
        flow_set_pointer_state(c.p, false);
        EXPECT_EQ(hovered_names(all), c.want) << c.p.x << "," << c.p.y;
    }
    // A pass-through tree reports its element and lets the trees below answer.
    flow_set_pointer_state({10, 210}, false);
    i32 count;
    FlowElementId *ids;
    flow_pointer_over_ids(&count, &ids);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(ids[0].id, id_of("Pass").id);
}

TEST(FlowPointer, PassThroughLetsTheButtonUnderAMenuAnswer) {
    for (u32 capture : {0u, 1u}) {
        FlowFixture f;
        auto declare = [capture] {
            leaf(decl("Button", fixed(100), fixed(100)));
            FlowElementDecl menu = decl("Menu", fixed(50), fixed(50));
            menu.attachTo = FLOW_ATTACH_TO_ROOT;
            menu.pointerCaptureMode = capture;
            leaf(menu);
        };
        frame(declare);
        flow_set_pointer_state({10, 10}, false);
        std::vector<std::string> want = {"Menu"};
        if (capture) want = {"Button", "Menu"};
        EXPECT_EQ(hovered_names({"Button", "Menu"}), want) << capture;
    }
}

TEST(FlowPointer, InteractionStateSteps) {
    FlowFixture f;
    frame([] {});
    const struct {
        bool pressed;
        u32 want;
    } steps[] = {{false, 2}, {false, 3}, {true, 0}, {true, 1}, {false, 2}, {true, 0}, {false, 2}};
    for (auto s : steps) {
        flow_set_pointer_state({0, 0}, s.pressed);
        EXPECT_EQ(flow_pointer_interaction_state(), s.want);
    }
}

TEST(FlowPointer, WheelScrollsTheInnermostHoveredContainerOnly) {
    FlowFixture f;
    frame(nested_lists);
    frame(nested_lists);
    flow_set_pointer_state({50, 50}, false);
    EXPECT_EQ(hovered_names({"Outer", "List"}), (std::vector<std::string>{"Outer", "List"}));
    flow_update_scroll_containers(false, {0, -1}, 1.0f / 60);
    FlowScrollInfo list = flow_scroll_container(id_of("List"));
    FlowScrollInfo outer = flow_scroll_container(id_of("Outer"));
    ASSERT_TRUE(list.found && outer.found);
    EXPECT_FLOAT_EQ(f.ctx->scrollData.items[1].scrollMomentum.y, -2.2f);
    EXPECT_TRUE(flow_scroll_containers_moving());
    EXPECT_FLOAT_EQ(outer.scrollPosition->y, 0);
    EXPECT_FLOAT_EQ(list.contentDimensions.height, 300);
    EXPECT_FLOAT_EQ(list.scrollContainerDimensions.height, 100);
    // The momentum moves it on the following updates and decays by 5%.
    frame(nested_lists);
    flow_set_pointer_state({500, 500}, false);
    flow_update_scroll_containers(false, {0, 0}, 1.0f / 60);
    EXPECT_FLOAT_EQ(list.scrollPosition->y, -2.2f);
    EXPECT_FLOAT_EQ(f.ctx->scrollData.items[1].scrollMomentum.y, -2.2f * 0.95f);
    // Hit testing sees the scrolled content on the next frame, placed at
    // the whole pixel nearest the list's exact offset.
    frame(nested_lists);
    FlowElementBox row = flow_element_box(flow_element_id_indexed(flow_string("Row"), 0, 0));
    EXPECT_FLOAT_EQ(row.y, -2.0f);
    EXPECT_FLOAT_EQ(list.scrollPosition->y, -2.2f);
}

TEST(FlowPointer, SettlesBackFromPastTheStart) {
    FlowFixture f;
    frame(nested_lists);
    frame(nested_lists);
    FlowScrollInfo list = flow_scroll_container(id_of("List"));
    *list.scrollPosition = {0, 20};
    flow_scroll_commit(id_of("List"));
    EXPECT_TRUE(flow_scroll_containers_moving()); // springing back, with no momentum
    flow_set_pointer_state({500, 500}, false); // not over it: one step per update
    const f32 want[] = {16.4f, 13.448f};
    for (f32 w : want) {
        frame(nested_lists);
        flow_update_scroll_containers(false, {0, 0}, 1.0f / 60);
        EXPECT_NEAR(list.scrollPosition->y, w, 1e-4);
    }
    for (int i = 0; i < 30; i++) {
        frame(nested_lists);
        flow_update_scroll_containers(false, {0, 0}, 1.0f / 60);
    }
    EXPECT_EQ(list.scrollPosition->y, 0);
    EXPECT_FALSE(flow_scroll_containers_moving());
    // Under the pointer: two steps per update.
    *list.scrollPosition = {0, 20};
    frame(nested_lists);
    flow_set_pointer_state({50, 50}, false);
    flow_update_scroll_containers(false, {0, 0}, 1.0f / 60);
    EXPECT_NEAR(list.scrollPosition->y, 13.448f, 1e-4);
}

TEST(FlowPointer, DragScrollsAndFlickGivesMomentum) {
    FlowFixture f;
    frame(nested_lists);
    frame(nested_lists);
    FlowScrollInfo list = flow_scroll_container(id_of("List"));
    // Press at y 80, drag up 30 pixels over 0.1 s, release.
    f32 ys[] = {80, 70, 60, 50};
    for (f32 y : ys) {
        flow_set_pointer_state({50, y}, true);
        flow_update_scroll_containers(true, {0, 0}, 0.1f / 3);
        frame(nested_lists);
    }
    EXPECT_NEAR(list.scrollPosition->y, -30, 1e-3);
    flow_set_pointer_state({50, 50}, false);
    flow_update_scroll_containers(true, {0, 0}, 1.0f / 60);
    // 30 × 0.04 / 0.1 = 12 per update, applied once on this update.
    EXPECT_NEAR(list.scrollPosition->y, -42, 1e-3);
    EXPECT_NEAR(f.ctx->scrollData.items[1].scrollMomentum.y, -12 * 0.95f, 1e-3);

    // A commit stops the momentum.
    frame(nested_lists);
    flow_scroll_commit(id_of("List"));
    EXPECT_EQ(f.ctx->scrollData.items[1].scrollMomentum.y, 0);
}

TEST(FlowPointer, AnEmptiedScrollContainerHoldsOnlyItsPadding) {
    FlowFixture f;
    auto declare = [](u32 rows) {
        return [rows] {
            FlowElementDecl list = decl("List", fixed(100), fixed(50));
            list.clipVertical = 1;
            list.layoutDirection = FLOW_TOP_TO_BOTTOM;
            list.padding = {1, 2, 3, 4};
            open(list);
            for (u32 i = 0; i < rows; i++) leaf(decl(nullptr, fixed(90), fixed(40)));
            flow_close_element();
        };
    };
    frame(declare(3));
    FlowScrollInfo full = flow_scroll_container(id_of("List"));
    ASSERT_TRUE(full.found);
    EXPECT_FLOAT_EQ(full.contentDimensions.height, 3 + 4 + 120);
    frame(declare(0));
    FlowScrollInfo empty = flow_scroll_container(id_of("List"));
    ASSERT_TRUE(empty.found);
    EXPECT_FLOAT_EQ(empty.contentDimensions.width, 1 + 2);
    EXPECT_FLOAT_EQ(empty.contentDimensions.height, 3 + 4);
    // Nothing is left to scroll, so a wheel over it stays put.
    flow_set_pointer_state({10, 10}, false);
    flow_update_scroll_containers(false, {0, -5}, 1.0f / 60);
    frame(declare(0));
    flow_update_scroll_containers(false, {0, 0}, 1.0f / 60);
    EXPECT_EQ(empty.scrollPosition->y, 0);
}

TEST(FlowPointer, ClipOnlyContainersNeverScrollAndUndeclaredOnesAreDropped) {
    FlowFixture f;
    auto declare = [] {
        FlowElementDecl p = decl("ClipOnly", fixed(100), fixed(50));
        p.clipVertical = 1;
        p.noScrollY = 1;
        p.layoutDirection = FLOW_TOP_TO_BOTTOM;
        open(p);
        leaf(decl(nullptr, fixed(100), fixed(200)));
        flow_close_element();
    };
    frame(declare);
    frame(declare);
    flow_set_pointer_state({10, 10}, true);
    flow_update_scroll_containers(true, {0, -5}, 0.1f);
    frame(declare);
    flow_set_pointer_state({10, 0}, true);
    flow_update_scroll_containers(true, {0, -5}, 0.1f);
    FlowScrollInfo info = flow_scroll_container(id_of("ClipOnly"));
    ASSERT_TRUE(info.found);
    EXPECT_EQ(info.scrollPosition->y, 0);
    frame([] {});
    flow_update_scroll_containers(false, {0, 0}, 0.1f);
    EXPECT_FALSE(flow_scroll_container(id_of("ClipOnly")).found);
    EXPECT_FALSE(flow_element_box(id_of("Never")).found);
    EXPECT_FALSE(flow_pointer_over(id_of("Never")));
}

TEST(FlowPointer, HoverQueriesAnswerFromTheLastPointerUpdate) {
    FlowFixture f;
    bool hovered = false;
    auto declare = [&hovered] {
        flow_open_element();
        hovered = flow_open_element_hovered(); // gives it a number id first
        FlowElementDecl d = decl("Late", fixed(100), fixed(100));
        flow_configure_open_element(&d);
        flow_close_element();
    };
    frame(declare);
    flow_set_pointer_state({10, 10}, false);
    frame(declare);
    EXPECT_TRUE(hovered);
    EXPECT_TRUE(flow_pointer_over(id_of("Late")));
    i32 count;
    FlowElementId *ids;
    flow_pointer_over_ids(&count, &ids);
    EXPECT_EQ(count, 2); // the declared id and the number id it was first given
}

namespace {

// Over "Outer" below its inner list: Outer (200 high) scrolls 300 pixels.
constexpr FlowVector2 OVER_OUTER = {50, 150};

struct Glide {
    f32 seconds; // until nothing moves any more
    f32 position;
};

// Frames of `dt` after a frame that brings `notches` of wheel, until the
// containers stop; the first frame comes `dt` after the last still one.
Glide glide(f32 fps, f32 notches, f32 start = 0) {
    FlowFixture f;
    frame(nested_lists);
    frame(nested_lists);
    if (start != 0) {
        *flow_scroll_container(id_of("Outer")).scrollPosition = {0, start};
        flow_scroll_commit(id_of("Outer"));
    }
    f32 dt = 1 / fps, seconds = 0;
    flow_set_pointer_state(OVER_OUTER, false);
    flow_update_scroll_containers(false, {0, notches}, dt);
    for (u32 i = 0; i < 100000 && flow_scroll_containers_moving(); i++) {
        frame(nested_lists);
        flow_set_pointer_state(OVER_OUTER, false);
        flow_update_scroll_containers(false, {0, 0}, dt);
        seconds += dt;
    }
    return {seconds, flow_scroll_container(id_of("Outer")).scrollPosition->y};
}

} // namespace

// Momentum and the elastic ends run on elapsed time: a slow machine shows
// fewer frames of the same movement, not a longer one.
TEST(FlowPointer, AFlingEndsAtTheSameTimeAndPlaceAtAnyFrameRate) {
    const struct {
        const char *what;
        f32 notches, start;
    } cases[] = {
        {"a fling that stops inside the content", -3, 0},
        {"a fling into the end, springing back", -20, 0},
        {"pulled past the start, springing back", 0, 60},
    };
    for (const auto &c : cases) {
        Glide reference = glide(60, c.notches, c.start);
        ASSERT_GT(reference.seconds, 0.1f) << c.what;
        ASSERT_LT(reference.seconds, 5.0f) << c.what;
        for (f32 fps : {30.0f, 10.0f, 2.0f}) {
            Glide g = glide(fps, c.notches, c.start);
            EXPECT_NEAR(g.seconds, reference.seconds, 1 / fps + 1.0f / 60) << c.what << " at " << fps << " fps";
            EXPECT_NEAR(g.position, reference.position, 1.0f) << c.what << " at " << fps << " fps";
        }
    }
    EXPECT_FLOAT_EQ(glide(2, -20).position, -300); // the end, settled exactly
}

// Every notch of a fast spin counts, however many share a frame.
TEST(FlowPointer, NotchesInOneFrameScrollAsFarAsNotchesInManyFrames) {
    auto scrolled = [](u32 notches, u32 per_frame) {
        FlowFixture f;
        InputState in;
        input_init(&in);
        frame(nested_lists);
        frame(nested_lists);
        for (u32 frames = 0; frames < 600; frames++) {
            InputSnapshot snap = {};
            snap.pointer_x = OVER_OUTER.x;
            snap.pointer_y = OVER_OUTER.y;
            for (u32 k = 0; k < per_frame && notches > 0; k++, notches--) {
                InputEvent e = input_event_scroll(0, -1);
                input_snapshot_push(&snap, &e);
            }
            input_update(&in, &snap, 0);
            flow_set_pointer_state({in.pointer_x, in.pointer_y}, false);
            flow_update_scroll_containers(false, {in.scroll_x, in.scroll_y}, 1.0f / 60);
            frame(nested_lists);
        }
        return flow_scroll_container(id_of("Outer")).scrollPosition->y;
    };
    for (u32 n : {2u, 4u, 6u}) {
        f32 spread = scrolled(n, 1);
        EXPECT_LT(spread, -2.2f * n * 15) << n << " notches, one a frame";
        EXPECT_NEAR(scrolled(n, n), spread, 1.0f) << n << " notches in one frame";
    }
}

namespace {

// "A" and "B" stacked, 100 high each; without A, B takes its place.
void stacked(bool with_a) {
    FlowElementDecl column = decl("Column", fixed(100), fixed(300));
    column.layoutDirection = FLOW_TOP_TO_BOTTOM;
    open(column);
    if (with_a) leaf(decl("A", fixed(100), fixed(100)));
    leaf(decl("B", fixed(100), fixed(100)));
    flow_close_element();
}

// One pointer update of a frame.
void point(FlowVector2 at, bool pressed, bool moved = false) {
    flow_set_pointer_motion(moved);
    flow_set_pointer_state(at, pressed);
}

// "C" over the column, as a dialog that opened.
void stacked_under_a_dialog() {
    stacked(false);
    FlowElementDecl dialog = decl("C", fixed(80), fixed(80));
    dialog.attachTo = FLOW_ATTACH_TO_ROOT;
    dialog.pointerCaptureMode = 0;
    leaf(dialog);
}

} // namespace

// What slides under a pointer at rest (a row moving up as the one above it
// goes) takes no press until the pointer moves, however long it rests there;
// what appears there, or is uncovered, takes it at once.
TEST(FlowPointer, AnElementThatSlidUnderAStillPointerTakesNoPressUntilThePointerMoves) {
    const struct {
        const char *what;
        u32 rest;    // pointer updates after B came under the pointer
        bool nudge;  // the pointer moves onto it
        bool counts; // the press finds B under the pointer
    } cases[] = {
        {"pressed at once", 0, false, false},
        {"pressed a moment later", 12, false, false},
        {"pressed after a long rest", 600, false, false},
        {"pressed as the pointer moves onto it", 0, true, true},
        {"pressed after a rest and a move", 600, true, true},
    };
    for (const auto &c : cases) {
        FlowFixture f;
        frame([] { stacked(true); });
        frame([] { stacked(true); });
        for (u32 i = 0; i < 60; i++) point({50, 50}, false);
        ASSERT_TRUE(flow_pointer_over(id_of("A")));
        frame([] { stacked(false); }); // A goes, B slides up under the pointer
        point({50, 50}, false);
        EXPECT_TRUE(flow_pointer_over(id_of("B"))) << c.what << ": hovering still shows";
        for (u32 i = 0; i < c.rest; i++) {
            point({50, 50}, false);
            frame([] { stacked(false); });
        }
        FlowVector2 at = c.nudge ? FlowVector2{51, 50} : FlowVector2{50, 50};
        point(at, true, c.nudge);
        EXPECT_EQ(flow_pointer_over(id_of("B")), c.counts) << c.what << ": the press";
        EXPECT_TRUE(flow_pointer_over(id_of("Column"))) << c.what << ": it was under the pointer all along";
        point(at, true);
        point(at, false);
        EXPECT_EQ(flow_pointer_over(id_of("B")), c.counts) << c.what << ": the release";
        point(at, false);
        EXPECT_TRUE(flow_pointer_over(id_of("B"))) << c.what << ": after the release";
    }
    // What a widget shows as the pointer moves onto it comes one layout
    // later, under a pointer that has only just stopped: it takes the press.
    {
        FlowFixture f;
        frame([] { stacked(false); });
        frame([] { stacked(false); });
        point({50, 250}, false);
        point({50, 50}, false, true); // onto Column, where B is not yet
        frame([] { stacked(true); }); // the hover shows A there
        point({50, 50}, true);
        EXPECT_TRUE(flow_pointer_over(id_of("A")));
    }
    // What appears under a still pointer long after it stopped (a dialog
    // that opened, a row that was not there) takes the press at once.
    FlowFixture f;
    frame([] { stacked(false); });
    point({50, 50}, false, true);
    for (u32 i = 0; i < 60; i++) {
        frame([] { stacked(false); });
        point({50, 50}, false);
    }
    frame(stacked_under_a_dialog);
    point({50, 50}, false);
    frame(stacked_under_a_dialog);
    point({50, 50}, true);
    EXPECT_TRUE(flow_pointer_over(id_of("C"))) << "the dialog that opened";
    point({50, 50}, false);
    // The dialog closes: what it uncovered did not move, and takes the press.
    frame([] { stacked(false); });
    point({50, 50}, false);
    frame([] { stacked(false); });
    point({50, 50}, true);
    EXPECT_TRUE(flow_pointer_over(id_of("B"))) << "what the dialog uncovered";
    point({50, 50}, false);
    frame([] { stacked(true); });
    point({50, 50}, false);
    frame([] { stacked(true); });
    point({50, 50}, true);
    EXPECT_TRUE(flow_pointer_over(id_of("A"))) << "the row that came back";
}

namespace {

// "Above" of height `above` over "Target" of the given size.
struct Column {
    f32 above, width, height;
};

void column(Column c) {
    FlowElementDecl outer = decl("Column", fixed(300), fixed(600));
    outer.layoutDirection = FLOW_TOP_TO_BOTTOM;
    open(outer);
    leaf(decl("Above", fixed(300), fixed(c.above)));
    leaf(decl("Target", fixed(c.width), fixed(c.height)));
    flow_close_element();
}

} // namespace

// An element the pointer moved onto did not slide under it, whatever the
// layout then did to its box while the pointer rested: a label of another
// width in its place, a box that grew or shrank around the pointer, a row
// above that grew for a moment and pushed it away and back. Its press is
// taken at once.
TEST(FlowPointer, AnElementThePointerWasOverTakesThePressWhateverItsBoxDidSince) {
    const struct {
        const char *what;
        std::vector<Column> layouts; // after the pointer rested on Target
    } cases[] = {
        {"a wider label", {{100, 160, 40}}},
        {"a narrower label", {{100, 60, 40}}},
        {"grew around the pointer", {{90, 200, 80}}},
        {"pushed away and back", {{160, 100, 40}, {160, 100, 40}, {100, 100, 40}}},
    };
    for (const auto &c : cases) {
        FlowFixture f;
        Column start{100, 100, 40};
        frame([&] { column(start); });
        frame([&] { column(start); });
        point({50, 300}, false, true);
        point({50, 120}, false, true); // onto Target
        for (u32 i = 0; i < 30; i++) {
            frame([&] { column(start); });
            point({50, 120}, false);
        }
        for (const Column &l : c.layouts) {
            frame([&] { column(l); });
            point({50, 120}, false);
        }
        frame([&] { column(c.layouts.back()); });
        point({50, 120}, true);
        EXPECT_TRUE(flow_pointer_over(id_of("Target"))) << c.what << ": the press";
        point({50, 120}, false);
        EXPECT_TRUE(flow_pointer_over(id_of("Target"))) << c.what << ": the release";
    }
}

// The wheel over a list that cannot move further its way scrolls the page
// around it; a list that can still move takes it, and with neither able to,
// the list's end gives a little.
TEST(FlowPointer, AListAtItsEndHandsTheWheelToTheContainerAroundIt) {
    const struct {
        const char *what;
        f32 list_at, outer_at; // scroll positions before the wheel
        f32 wheel;             // notches; negative moves content up
        bool list_takes, outer_takes;
    } cases[] = {
        {"down, the list at its start", 0, 0, -1, true, false},
        {"down, the list in its middle", -100, 0, -1, true, false},
        {"down, the list at its end", -200, 0, -1, false, true},
        {"up, the list at its end", -200, -50, 1, true, false},
        {"up, the list at its start, the page scrolled", 0, -50, 1, false, true},
        {"up, the list and the page at their starts", 0, 0, 1, true, false},
    };
    for (const auto &c : cases) {
        FlowFixture f;
        frame(nested_lists);
        frame(nested_lists);
        FlowScrollInfo list = flow_scroll_container(id_of("List"));
        FlowScrollInfo outer = flow_scroll_container(id_of("Outer"));
        ASSERT_TRUE(list.found && outer.found);
        *list.scrollPosition = {0, c.list_at};
        flow_scroll_commit(id_of("List"));
        *outer.scrollPosition = {0, c.outer_at};
        flow_scroll_commit(id_of("Outer"));
        frame(nested_lists);
        flow_set_pointer_state({50, 25}, false);
        ASSERT_TRUE(flow_pointer_over(id_of("List"))) << c.what;
        flow_update_scroll_containers(false, {0, c.wheel}, 1.0f / 60);
        auto momentum = [&](const char *name) {
            for (i32 i = 0; i < f.ctx->scrollData.length; i++)
                if (f.ctx->scrollData.items[i].elementId == id_of(name).id)
                    return f.ctx->scrollData.items[i].scrollMomentum.y;
            return 0.0f;
        };
        EXPECT_EQ(momentum("List") != 0, c.list_takes) << c.what;
        EXPECT_EQ(momentum("Outer") != 0, c.outer_takes) << c.what;
    }
}

// A floating tree that takes the pointer hands the wheel on to the scroll
// containers it floats in, as the element it hangs from would: the list
// under a button on one of its rows, the page once the list is at its end.
// A dialog over the window floats in none.
TEST(FlowPointer, AFloatingTreeHandsTheWheelToTheListsItFloatsIn) {
    const struct {
        const char *what;
        Over over;
        f32 list_at; // the list's scroll position before the wheel
        bool list_takes, outer_takes;
    } cases[] = {
        {"a button on a row", Over::RowButton, -150, true, false},
        {"a button on a row, the list at its end", Over::RowButton, -200, false, true},
        {"a dialog over the window", Over::Dialog, -150, false, false},
    };
    for (const auto &c : cases) {
        FlowFixture f;
        auto declare = [&c] { nested_lists_with(c.over); };
        frame(declare);
        frame(declare);
        FlowScrollInfo list = flow_scroll_container(id_of("List"));
        ASSERT_TRUE(list.found) << c.what;
        *list.scrollPosition = {0, c.list_at};
        flow_scroll_commit(id_of("List"));
        frame(declare);
        flow_set_pointer_state({20, 210 + c.list_at}, false); // on the last row's top
        ASSERT_FALSE(flow_pointer_over(id_of("List"))) << c.what << ": the floating tree takes the pointer";
        flow_update_scroll_containers(false, {0, -1}, 1.0f / 60);
        auto momentum = [&](const char *name) {
            for (i32 i = 0; i < f.ctx->scrollData.length; i++)
                if (f.ctx->scrollData.items[i].elementId == id_of(name).id)
                    return f.ctx->scrollData.items[i].scrollMomentum.y;
            return 0.0f;
        };
        EXPECT_EQ(momentum("List") != 0, c.list_takes) << c.what;
        EXPECT_EQ(momentum("Outer") != 0, c.outer_takes) << c.what;
    }
}

// Content gliding under a pointer at rest lights nothing up on its way:
// what shows as hovered stays as it was until the content rests, then
// follows the pointer; a pointer that moves is followed at once. What lies
// under the pointer for a click follows the layout all along.
TEST(FlowPointer, HoverStaysWhileContentGlidesUnderAStillPointer) {
    FlowFixture f;
    frame(nested_lists);
    frame(nested_lists);
    auto row = [](u32 i) { return flow_element_id_indexed(flow_string("Row"), i, 0); };
    const FlowVector2 at = {50, 90}; // near the first row's bottom
    auto step = [&](FlowVector2 p, f32 wheel) {
        point(p, false, p.x != at.x || p.y != at.y);
        flow_update_scroll_containers(false, {0, wheel}, 1.0f / 60);
        frame(nested_lists);
    };
    step(at, 0);
    step(at, -2); // about 86 pixels down: the second row comes under the pointer
    ASSERT_TRUE(flow_pointer_hovers(row(0)));
    bool passed_over_another = false;
    u32 steps = 0;
    for (; flow_scroll_containers_moving() && steps < 600; steps++) {
        point(at, false);
        passed_over_another = passed_over_another || !flow_pointer_over(row(0));
        EXPECT_TRUE(flow_pointer_hovers(row(0))) << "step " << steps;
        EXPECT_FALSE(flow_pointer_hovers(row(1))) << "step " << steps;
        flow_update_scroll_containers(false, {0, 0}, 1.0f / 60);
        frame(nested_lists);
    }
    ASSERT_LT(steps, 600u) << "the glide never ended";
    EXPECT_TRUE(passed_over_another) << "the glide moved nothing else under the pointer";
    // At rest: the row under the pointer.
    point(at, false);
    EXPECT_FALSE(flow_pointer_hovers(row(0)));
    EXPECT_TRUE(flow_pointer_hovers(row(1)));
    // Back up, the pointer moving all along: followed at every step.
    step(at, 2);
    FlowVector2 p = at;
    for (steps = 0; flow_scroll_containers_moving() && steps < 600; steps++) {
        p.x = p.x == at.x ? at.x + 1 : at.x;
        point(p, false, true);
        for (u32 i = 0; i < 3; i++) EXPECT_EQ(flow_pointer_hovers(row(i)), flow_pointer_over(row(i))) << "step " << steps;
        flow_update_scroll_containers(false, {0, 0}, 1.0f / 60);
        frame(nested_lists);
    }
}
