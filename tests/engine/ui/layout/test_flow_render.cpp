// Placement of floating trees, transforms, clipping, culling, render command
// order and the capacity fallbacks.
#include "flow_fixture.h"

#include <cmath>
#include <map>

static FlowElementDecl floating(const char *name, f32 w, f32 h, u32 attachTo, u32 elementPoint, u32 parentPoint) {
    FlowElementDecl d = decl(name, fixed(w), fixed(h));
    d.attachTo = attachTo;
    d.elementAttachPoint = elementPoint;
    d.parentAttachPoint = parentPoint;
    return d;
}

TEST(FlowRender, FloatingElementsAttachToTheirParents) {
    struct Case {
        const char *what;
        u32 attachTo, elementPoint, parentPoint;
        FlowVector2 offset;
        FlowBoundingBox want;
    };
    // The parent "Anchor" sits at (100, 50), 200 by 100.
    const Case cases[] = {
        {"top-left on bottom-right plus offset", FLOW_ATTACH_TO_PARENT, 0, 8, {5, 6}, {305, 156, 40, 20}},
        {"centre on centre", FLOW_ATTACH_TO_PARENT, 4, 4, {0, 0}, {180, 90, 40, 20}},
        {"right-bottom on left-top", FLOW_ATTACH_TO_ELEMENT_WITH_ID, 8, 0, {0, 0}, {60, 30, 40, 20}},
        {"to the root, centre top", FLOW_ATTACH_TO_ROOT, 3, 3, {0, 10}, {380, 10, 40, 20}},
    };
    for (const Case &c : cases) {
        FlowFixture f;
        for (int frame = 0; frame < 2; frame++) { // the second frame finds the anchor by id
            flow_begin_layout();
            FlowElementDecl outer = decl(nullptr, fit(), fit());
            outer.padding = {100, 0, 50, 0};
            open(outer);
            open(decl("Anchor", fixed(200), fixed(100)));
            FlowElementDecl fl = floating("Float", 40, 20, c.attachTo, c.elementPoint, c.parentPoint);
            fl.parentId = id_of("Anchor").id;
            fl.floatingOffset = c.offset;
            leaf(fl);
            flow_close_element();
            flow_close_element();
            flow_end_layout();
        }
        FlowBoundingBox b = box_of("Float");
        EXPECT_EQ(box_text(b), box_text(c.want)) << c.what;
        EXPECT_TRUE(f.errors.empty()) << c.what;
    }
}

TEST(FlowRender, UnknownFloatingParentIsReportedAndPlacedAtItsOffset) {
    FlowFixture f;
    flow_begin_layout();
    FlowElementDecl fl = floating("Float", 40, 20, FLOW_ATTACH_TO_ELEMENT_WITH_ID, 0, 0);
    fl.parentId = 12345;
    fl.floatingOffset = {7, 8};
    leaf(fl);
    flow_end_layout();
    ASSERT_EQ(f.count_errors(FLOW_ERROR_FLOATING_CONTAINER_PARENT_NOT_FOUND), 1);
    EXPECT_EQ(f.errors[0].elementId.id, 0u); // only duplicate ids and skews name an element
    EXPECT_EQ(box_text(box_of("Float")), box_text({7, 8, 40, 20}));
}

TEST(FlowRender, KeepInsideViewportFlipsThenClamps) {
    struct Case {
        f32 anchorX, width;
        f32 wantX;
    };
    // A popup hung from the right edge of an anchor at x: flips to end at
    // the anchor when it would leave the 800 wide layout; clamps otherwise.
    const Case cases[] = {{700, 200, 500}, {100, 200, 100}, {790, 900, 0}};
    for (const Case &c : cases) {
        FlowFixture f;
        for (int frame = 0; frame < 2; frame++) {
            flow_begin_layout();
            FlowElementDecl outer = decl(nullptr, fit(), fit());
            outer.padding = {(u16)c.anchorX, 0, 0, 0};
            open(outer);
            open(decl("Anchor", fixed(0), fixed(10)));
            FlowElementDecl fl = floating("Popup", c.width, 20, FLOW_ATTACH_TO_PARENT, 0, 0);
            fl.placement = 1;
            leaf(fl);
            flow_close_element();
            flow_close_element();
            flow_end_layout();
        }
        EXPECT_FLOAT_EQ(box_of("Popup").x, c.wantX) << c.anchorX << " " << c.width;
    }
}

TEST(FlowRender, TreesDrawInStableZOrderAndInheritZ) {
    FlowFixture f;
    flow_begin_layout();
    FlowColor red{255, 0, 0, 255};
    const struct {
        const char *name;
        i16 z;
    } trees[] = {{"Five", 5}, {"FiveAgain", 5}, {"Three", 3}};
    for (auto t : trees) {
        FlowElementDecl d = floating(t.name, 10, 10, FLOW_ATTACH_TO_ROOT, 0, 0);
        d.zIndex = t.z;
        d.backgroundColor = red;
        open(d);
        if (t.z == 3) {
            FlowElementDecl inner = floating("Inner", 5, 5, FLOW_ATTACH_TO_PARENT, 0, 0);
            inner.zIndex = 1;
            inner.backgroundColor = red;
            leaf(inner);
        }
        flow_close_element();
    }
    std::vector<FlowRenderCommand> rects = commands_of_type(flow_end_layout(), FLOW_RENDER_COMMAND_TYPE_RECTANGLE);
    std::vector<u32> order, want = {id_of("Three").id, id_of("Inner").id, id_of("Five").id, id_of("FiveAgain").id};
    for (auto &r : rects) order.push_back(r.id);
    EXPECT_EQ(order, want);
    EXPECT_EQ(rects[1].zIndex, 3); // raised to its floating ancestor's z
}

TEST(FlowRender, RectanglesAndTextCarryTheirTreeZAndTheOthersZero) {
    FlowFixture f;
    flow_begin_layout();
    FlowElementDecl d = floating("Menu", 100, 40, FLOW_ATTACH_TO_ROOT, 0, 0);
    d.zIndex = 7;
    d.backgroundColor = {1, 2, 3, 255};
    d.borderWidth = {1, 1, 1, 1, 2};
    d.borderColor = {9, 9, 9, 255};
    d.clipVertical = 1;
    open(d);
    text("ab", text_config());
    leaf(decl(nullptr, fixed(10), fixed(10)));
    flow_close_element();
    std::vector<FlowRenderCommand> cmds = commands_of(flow_end_layout());
    int rectangles = 0;
    for (const FlowRenderCommand &c : cmds) {
        bool tree_z = c.commandType == FLOW_RENDER_COMMAND_TYPE_RECTANGLE || c.commandType == FLOW_RENDER_COMMAND_TYPE_TEXT;
        rectangles += c.commandType == FLOW_RENDER_COMMAND_TYPE_RECTANGLE;
        EXPECT_EQ(c.zIndex, tree_z ? 7 : 0) << c.commandType;
    }
    EXPECT_EQ(rectangles, 2); // the background and the bar between the children
}

TEST(FlowRender, ScaleAndRotationTransforms) {
    FlowFixture f;
    flow_begin_layout();
    FlowElementDecl s = decl("Scaled", fixed(100), fixed(50));
    s.transformSet = 1;
    s.scale = {2, 2};
    s.backgroundColor = {1, 1, 1, 255};
    leaf(s);
    FlowElementDecl r = decl("Rotated", fixed(100), fixed(100));
    r.transformSet = 1;
    r.scale = {1, 1};
    r.matrix = {0, 1, -1, 0}; // 90 degrees
    r.clipVertical = 1;
    r.backgroundColor = {1, 1, 1, 255};
    open(r);
    FlowElementDecl child = decl("Child", fixed(10), fixed(10));
    child.backgroundColor = {1, 1, 1, 255};
    leaf(child);
    flow_close_element();
    std::vector<FlowRenderCommand> rects = commands_of_type(flow_end_layout(), FLOW_RENDER_COMMAND_TYPE_RECTANGLE);
    ASSERT_EQ(rects.size(), 3u);
    FlowTransform w = rects[0].transform;
    EXPECT_EQ(std::vector<f32>({w.a, w.b, w.c, w.d, w.tx, w.ty}), std::vector<f32>({2, 0, 0, 2, -50, -25}));
    // The rotating clipper's own rectangle is unclipped; its child is clipped
    // by a four-point polygon of its box.
    EXPECT_EQ(rects[1].clipPathIndex, 0);
    EXPECT_EQ(rects[2].clipPathIndex, 1);
    i32 count;
    FlowClipPathNode *nodes;
    flow_clip_path_nodes(&count, &nodes);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(nodes[0].pointCount, 4u);
    EXPECT_TRUE(nodes[0].transformed);
    // Scaling never moves the hit area; the rotation does.
    FlowHashMapItem *scaled = flow_id_map_find(id_of("Scaled").id);
    EXPECT_FALSE(scaled->hasHitTestMatrix);
    EXPECT_TRUE(flow_id_map_find(id_of("Rotated").id)->hasHitTestMatrix);
}

// A clip's content is placed at its child offset rounded to whole device
// pixels (layout units times the pixel scale), each axis on its own; the
// between-children bars go with it.
TEST(FlowRender, ClippedContentIsPlacedAtWholeDevicePixels) {
    struct Case {
        f32 scale;
        FlowVector2 offset;
        FlowVector2 want; // the first row's corner, in layout units
    };
    const Case cases[] = {
        {1, {0, -2.2f}, {0, -2}},        {1, {0, -2.5f}, {0, -3}},      {1, {-0.49f, -7.51f}, {0, -8}},
        {1, {0, 3.7f}, {0, 4}},          {2, {0, -2.2f}, {0, -2}},      {2, {0, -2.3f}, {0, -2.5f}},
        {1.5f, {0, -0.9f}, {0, -2.0f / 3.0f}}, {0, {0, -2.2f}, {0, -2}}, // no scale given: 1
    };
    for (const Case &c : cases) {
        FlowFixture f;
        flow_set_pixel_scale(c.scale);
        flow_begin_layout();
        FlowElementDecl list = decl("List", fixed(200), fixed(100));
        list.clipVertical = 1;
        list.clipHorizontal = 1;
        list.layoutDirection = FLOW_TOP_TO_BOTTOM;
        list.childOffset = c.offset;
        list.borderWidth = {0, 0, 0, 0, 2};
        list.borderColor = {0, 0, 0, 255};
        open(list);
        leaf(decl("First", fixed(200), fixed(40)));
        leaf(decl("Second", fixed(200), fixed(40)));
        flow_close_element();
        std::vector<FlowRenderCommand> cmds = commands_of(flow_end_layout());
        std::string what = "scale " + std::to_string(c.scale) + " offset " + std::to_string(c.offset.x) + ", " +
                           std::to_string(c.offset.y);
        FlowBoundingBox first = box_of("First");
        EXPECT_FLOAT_EQ(first.x, c.want.x) << what;
        EXPECT_FLOAT_EQ(first.y, c.want.y) << what;
        EXPECT_FLOAT_EQ(box_of("Second").y, c.want.y + 40) << what;
        bool bar = false;
        for (const FlowRenderCommand &cmd : cmds)
            if (cmd.commandType == FLOW_RENDER_COMMAND_TYPE_RECTANGLE && cmd.boundingBox.height == 2) {
                bar = true;
                EXPECT_FLOAT_EQ(cmd.boundingBox.y, c.want.y + 40) << what << ": the bar between the rows";
            }
        EXPECT_TRUE(bar) << what;
    }
}

namespace {

// The corner of every painting command that shows in the page, by its id,
// with the page scrolled to `offset`: rows of fractional height, cards
// centred in them at fractional places, a clip inside each card with a
// fractional offset of its own, text lines centred on a fractional line
// height and bars between the rows.
std::map<u32, FlowVector2> deep_page_corners(f32 offset) {
    FlowFixture f(1200, 5000);
    flow_begin_layout();
    FlowElementDecl page = decl("Page", fixed(1000), fixed(5000));
    page.clipVertical = 1;
    page.layoutDirection = FLOW_TOP_TO_BOTTOM;
    page.childOffset = {0, offset};
    page.padding = {3, 3, 5, 5};
    page.childGap = 7;
    page.borderWidth = {0, 0, 0, 0, 1};
    page.borderColor = {0, 0, 0, 255};
    open(page);
    for (int row = 0; row < 120; row++) {
        FlowElementDecl line = decl(nullptr, grow(), fixed(37.3f + (f32)(row % 5) * 0.17f));
        line.childAlignmentX = FLOW_ALIGN_X_CENTER;
        line.childAlignmentY = FLOW_ALIGN_Y_CENTER;
        open(line);
        FlowElementDecl card = decl(nullptr, fixed(301.7f), fixed(29.9f));
        card.id = flow_element_id_indexed(flow_string("Card"), (u32)row, 0);
        card.backgroundColor = {20, 20, 20, 255};
        card.clipVertical = 1;
        card.childOffset = {0, -1.3f};
        card.layoutDirection = FLOW_TOP_TO_BOTTOM;
        card.childAlignmentX = FLOW_ALIGN_X_CENTER;
        open(card);
        FlowElementDecl dot = decl(nullptr, fixed(9.35f), fixed(6.1f));
        dot.id = flow_element_id_indexed(flow_string("Dot"), (u32)row, 0);
        dot.backgroundColor = {200, 0, 0, 255};
        leaf(dot);
        text("name", text_config(0, 17.3f));
        flow_close_element();
        flow_close_element();
    }
    flow_close_element();
    std::map<u32, FlowVector2> out;
    for (const FlowRenderCommand &c : commands_of(flow_end_layout()))
        if (c.commandType != FLOW_RENDER_COMMAND_TYPE_SCISSOR_START &&
            c.commandType != FLOW_RENDER_COMMAND_TYPE_SCISSOR_END &&
            c.boundingBox.height != 5000 && // the page's own border stays
            c.boundingBox.y + c.boundingBox.height > 0)
            out[c.id] = {c.boundingBox.x, c.boundingBox.y};
    return out;
}

} // namespace

// A scroll by whole pixels moves everything that shows in the page by
// exactly that, however deep it lies and whichever powers of two its place
// crosses, so the scroll move can carry its pixels; nothing moves sideways.
TEST(FlowRender, AWholePixelScrollStepMovesEveryCommandByExactlyTheStep) {
    struct Case {
        f32 from, to;
    };
    const Case cases[] = {{0, -1},         {-2, 0},           {-707, -706},     {-706, -707},
                          {-511, -512},    {-1023, -1025},    {-2047, -2049},   {-3000.4f, -3001.4f},
                          {-4093, -4104}, {-255.6f, -254.6f}};
    for (const Case &c : cases) {
        std::map<u32, FlowVector2> before = deep_page_corners(c.from), after = deep_page_corners(c.to);
        f32 step = roundf(c.to) - roundf(c.from);
        int compared = 0;
        for (const auto &[id, was] : before) {
            auto now = after.find(id);
            if (now == after.end()) continue; // came into or went out of view
            compared++;
            EXPECT_EQ(now->second.x, was.x) << "from " << c.from << " to " << c.to << ", command " << id;
            EXPECT_EQ((f64)now->second.y - (f64)was.y, (f64)step)
                << "from " << c.from << " to " << c.to << ", command " << id << " at y " << was.y;
        }
        EXPECT_GT(compared, 20) << "from " << c.from << " to " << c.to;
    }
}

TEST(FlowRender, CulledElementsKeepTheirRectangleAndNeverPopAParentClip) {
    FlowFixture f(800, 600);
    flow_begin_layout();
    FlowElementDecl list = decl("List", fixed(200), fixed(100));
    list.clipVertical = 1;
    list.layoutDirection = FLOW_TOP_TO_BOTTOM;
    list.childOffset = {0, -1000}; // scrolled far down: the first child is above the layout
    open(list);
    FlowElementDecl above = decl("Above", fixed(200), fixed(50));
    above.clipVertical = 1;
    above.backgroundColor = {10, 10, 10, 255};
    above.borderWidth = {1, 1, 1, 1, 0};
    above.borderColor = {0, 0, 0, 255};
    open(above);
    text("hidden", text_config());
    flow_close_element();
    flow_close_element();
    std::vector<FlowRenderCommand> cmds = commands_of(flow_end_layout());
    std::vector<u32> types;
    for (auto &c : cmds) types.push_back(c.commandType);
    // The list's clip start and end pair up; the culled child draws only its
    // rectangle: no clip start, no text, no border, and no stray clip end.
    std::vector<u32> want = {FLOW_RENDER_COMMAND_TYPE_SCISSOR_START, FLOW_RENDER_COMMAND_TYPE_RECTANGLE,
                             FLOW_RENDER_COMMAND_TYPE_SCISSOR_END};
    EXPECT_EQ(types, want);
}

TEST(FlowRender, CommandOrderAndGeneratedIds) {
    FlowFixture f;
    flow_begin_layout();
    int image = 0, custom = 0;
    FlowElementDecl p = decl("P", fit(), fit());
    p.backgroundColor = {1, 2, 3, 255};
    p.borderWidth = {1, 1, 1, 1, 2};
    p.borderColor = {9, 9, 9, 255};
    p.childGap = 4;
    p.clipHorizontal = 1;
    open(p);
    FlowElementDecl img = decl("Img", fixed(10), fixed(10));
    img.imageData = &image;
    img.backgroundColor = {5, 5, 5, 255};
    leaf(img);
    FlowElementDecl cus = decl("Cus", fixed(10), fixed(10));
    cus.customData = &custom;
    leaf(cus);
    flow_close_element();
    std::vector<FlowRenderCommand> cmds = commands_of(flow_end_layout());
    u32 pid = id_of("P").id;
    struct Want {
        u32 type, id;
    };
    const Want want[] = {
        {FLOW_RENDER_COMMAND_TYPE_SCISSOR_START, pid},
        {FLOW_RENDER_COMMAND_TYPE_RECTANGLE, pid},
        {FLOW_RENDER_COMMAND_TYPE_IMAGE, id_of("Img").id},
        {FLOW_RENDER_COMMAND_TYPE_CUSTOM, id_of("Cus").id},
        {FLOW_RENDER_COMMAND_TYPE_BORDER, flow__number_id(pid, 2)},
        {FLOW_RENDER_COMMAND_TYPE_RECTANGLE, flow__number_id(pid, 2 + 1 + 1)},
        {FLOW_RENDER_COMMAND_TYPE_SCISSOR_END, flow__number_id(pid, 2 + 11)},
    };
    ASSERT_EQ(cmds.size(), std::size(want));
    for (size_t i = 0; i < cmds.size(); i++) {
        EXPECT_EQ(cmds[i].commandType, want[i].type) << i;
        EXPECT_EQ(cmds[i].id, want[i].id) << i;
    }
    EXPECT_EQ(cmds[2].renderData.image.imageData, &image);
    EXPECT_EQ(cmds[3].renderData.custom.customData, &custom);
    // The bar sits in the middle of the gap after the first child.
    EXPECT_FLOAT_EQ(cmds[5].boundingBox.x, 1 + 10 + 4 - 2);
    EXPECT_FLOAT_EQ(cmds[5].boundingBox.width, 2);
}

TEST(FlowRender, OpacityMultipliesDownTheTree) {
    FlowFixture f;
    flow_begin_layout();
    FlowElementDecl outer = decl("Outer", fit(), fit());
    outer.opacitySet = 1;
    outer.opacity = 0.5f;
    open(outer);
    FlowElementDecl inner = decl("Inner", fixed(10), fixed(10));
    inner.opacitySet = 1;
    inner.opacity = 0.5f;
    inner.backgroundColor = {1, 1, 1, 255};
    leaf(inner);
    FlowElementDecl fl = floating("Float", 10, 10, FLOW_ATTACH_TO_PARENT, 0, 0);
    fl.backgroundColor = {1, 1, 1, 255};
    leaf(fl);
    flow_close_element();
    std::vector<FlowRenderCommand> rects = commands_of_type(flow_end_layout(), FLOW_RENDER_COMMAND_TYPE_RECTANGLE);
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_FLOAT_EQ(rects[0].opacity, 0.25f);
    EXPECT_FLOAT_EQ(rects[1].opacity, 0.5f); // floating: the product of the open elements around it
}

TEST(FlowRender, CapacitiesDegradeIntoAUsableFrame) {
    // n elements admit n - 1 per layout, the root included.
    {
        FlowFixture f(800, 600, 4);
        flow_begin_layout();
        leaf(decl("A", fixed(1), fixed(1)));
        leaf(decl("B", fixed(1), fixed(1)));
        FlowRenderCommandArray ok = flow_end_layout();
        EXPECT_TRUE(f.errors.empty());
        EXPECT_EQ(ok.length, 0);
    }
    // Past the capacity, what fitted is laid out and drawn, whatever was
    // left out inside it or after it; one report a layout, no error text in
    // the frame, and the pointer still finds what was laid out.
    {
        FlowFixture f(800, 600, 6);
        auto declare = [](bool past) {
            flow_begin_layout();
            FlowElementDecl a = decl("A", fit(), fit());
            a.backgroundColor = {1, 1, 1, 255};
            open(a);
            leaf(decl("B", fixed(10), fixed(10)));
            text("hi", text_config());
            open(decl("C", fixed(20), fixed(20)));
            if (past) {
                open(decl("D", fixed(300), fixed(300))); // the sixth element: left out with all inside it
                leaf(decl("E", fixed(300), fixed(300)));
                text("lost", text_config());
                flow_close_element();
            }
            flow_close_element();
            if (past) leaf(decl("F", fixed(300), fixed(300)));
            flow_close_element();
            return commands_of(flow_end_layout());
        };
        for (int layout = 1; layout <= 2; layout++) {
            SCOPED_TRACE(layout);
            std::vector<FlowRenderCommand> cmds = declare(true);
            EXPECT_EQ(f.count_errors(FLOW_ERROR_ELEMENTS_LEFT_OUT), layout);
            EXPECT_EQ(flow_elements_left_out(), 4);
            EXPECT_EQ(box_text(box_of("A")), box_text({0, 0, 50, 20})) << "B, the text and C; nothing of D or F";
            EXPECT_EQ(box_text(box_of("C")), box_text({30, 0, 20, 20}));
            for (const char *gone : {"D", "E", "F"}) EXPECT_FALSE(flow_element_box(id_of(gone)).found) << gone;
            std::vector<std::string> texts;
            for (const FlowRenderCommand &c : cmds)
                if (c.commandType == FLOW_RENDER_COMMAND_TYPE_TEXT) texts.push_back(slice_text(c));
            EXPECT_EQ(texts, std::vector<std::string>{"hi"});
            EXPECT_EQ(commands_of_type({0, (i32)cmds.size(), cmds.data()}, FLOW_RENDER_COMMAND_TYPE_RECTANGLE).size(), 1u);
            flow_set_pointer_state({35, 5}, false);
            EXPECT_TRUE(flow_pointer_over(id_of("C")));
        }
        // The next layout that fits is whole again and reports nothing.
        declare(false);
        EXPECT_EQ(f.count_errors(FLOW_ERROR_ELEMENTS_LEFT_OUT), 2);
        EXPECT_EQ(flow_elements_left_out(), 0);
    }
    // A full id map takes no new id, but the ids it holds keep answering
    // with their new boxes.
    {
        FlowFixture f(800, 600, 8);
        auto row = [](const std::vector<const char *> &names) {
            flow_begin_layout();
            for (const char *n : names) leaf(decl(n, fixed(10), fixed(10)));
            flow_end_layout();
        };
        row({"A", "B"});
        row({"C", "D", "E", "F"}); // the root, A to F: the map's seven items
        ASSERT_EQ(f.ctx->idMapItems.length, 7);
        row({"G", "B", "A"});
        EXPECT_FALSE(flow_element_box(id_of("G")).found);
        EXPECT_EQ(box_text(box_of("A")), box_text({20, 0, 10, 10}));
        flow_set_pointer_state({25, 5}, false);
        EXPECT_TRUE(flow_pointer_over(id_of("A")));
    }
    // Render commands: one short of the capacity, reported once, the rest dropped.
    {
        FlowFixture f(800, 600, 8);
        flow_begin_layout();
        for (int i = 0; i < 6; i++) {
            FlowElementDecl d = decl(nullptr, fixed(1), fixed(1));
            d.backgroundColor = {1, 1, 1, 255};
            d.borderWidth = {1, 0, 0, 0, 0};
            leaf(d);
        }
        EXPECT_EQ(flow_end_layout().length, 7);
        EXPECT_EQ(f.count_errors(FLOW_ERROR_ELEMENTS_CAPACITY_EXCEEDED), 1);
    }
    // Config references run out before elements do: later configs are left
    // off, and clipping and floating stay balanced.
    {
        FlowFixture f(800, 600, 64);
        flow_begin_layout();
        for (int i = 0; i < 20; i++) {
            FlowElementDecl d = decl(nullptr, fixed(10), fixed(10));
            d.backgroundColor = {1, 1, 1, 255};
            d.borderWidth = {1, 1, 1, 1, 0};
            d.clipHorizontal = 1;
            open(d);
            leaf(floating(nullptr, 5, 5, FLOW_ATTACH_TO_PARENT, 0, 0));
            flow_close_element();
        }
        leaf(decl("Last", fixed(10), fixed(10)));
        flow_end_layout();
        EXPECT_GT(f.count_errors(FLOW_ERROR_INTERNAL_ERROR), 0);
        EXPECT_EQ(box_text(box_of("Last")), box_text({200, 0, 10, 10}));
        EXPECT_EQ(f.ctx->openClipStack.length, 0);
    }
}

TEST(FlowRender, ReportsDuplicateIdsPercentOverOneAndClampedSkew) {
    FlowFixture f;
    for (int frame = 0; frame < 2; frame++) {
        flow_begin_layout();
        leaf(decl("Same", fixed(10), fixed(10)));
        leaf(decl("Same", fixed(20), fixed(20)));
        leaf(decl("Same", fixed(30), fixed(30)));
        flow_end_layout();
    }
    EXPECT_EQ(f.count_errors(FLOW_ERROR_DUPLICATE_ID), 4); // twice per frame, never across frames
    EXPECT_EQ(box_of("Same").width, 10);                   // the first keeps the id

    f.errors.clear();
    flow_begin_layout();
    open(decl("P", fixed(100), fixed(10)));
    leaf(decl("Wide", percent(1.5f), fixed(10)));
    flow_close_element();
    FlowElementDecl skew = decl("Skew", fixed(1), fixed(1));
    skew.transformSet = 1;
    skew.scale = {1, 1};
    skew.skewClamped = 1;
    leaf(skew);
    flow_end_layout();
    EXPECT_EQ(f.count_errors(FLOW_ERROR_PERCENTAGE_OVER_1), 1);
    EXPECT_EQ(f.count_errors(FLOW_ERROR_SKEW_CLAMPED), 1);
    for (const FlowErrorData &e : f.errors) {
        u32 want = e.errorType == FLOW_ERROR_SKEW_CLAMPED ? id_of("Skew").id : 0u;
        EXPECT_EQ(e.elementId.id, want) << e.errorType;
    }
    EXPECT_FLOAT_EQ(box_of("Wide").width, 150);
}
