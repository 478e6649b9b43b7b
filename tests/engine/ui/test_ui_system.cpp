// Creation defaults, the frame cycle's reports, id descriptions, text copies,
// springs and popups.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine/gpu/gpu_debug.h"
#include "engine/input/input.h"
#include "engine/ui/layout/flow_internal.h"
#include "engine/ui/ui_frame_damage.h"
#include "engine/ui/ui_pipelines.h"
#include "lib/thread_context.h"
#include "support/test_util.h"
#include "ui_test_util.h"

namespace {

// The description is built in the scratch arena declared here, so it is copied into a std::string
// that stays usable after the arena's scope ends. The copy goes by s.len, not by a terminator.
std::string describe(FlowElementId id) {
    ScratchArena scratch;
    String s = ui_describe_id(id, scratch.alloc());
    return std::string(s.value, s.len);
}

TEST(UIIds, DescriptionsNameHowTheIdWasMade) {
    FlowString row = flow_string("Row");
    // Only the number is set, with no string to name it by, so the description has to fall back to
    // the id itself in hex.
    FlowElementId anonymous = {};
    anonymous.id = 0xbeef;
    struct Case {
        FlowElementId id;
        const char *expected;
    } cases[] = {
        {ui_id("Card"), "ui_id(\"Card\")"},
        {ui_idi("Row", 3), "ui_idi(\"Row\", 3)"},
        {flow_element_id_indexed(row, 2, 1234), "\"Row\"[2] (parent-scoped)"},
        {anonymous, "<anonymous 0xbeef>"},
    };
    for (const Case &c : cases) EXPECT_EQ(describe(c.id), c.expected);
    // The index has to take part in the id, not just in its description: if rows 3 and 4 shared an
    // id, declaring both in one frame would count as a duplicate.
    EXPECT_NE(ui_idi("Row", 3).id, ui_idi("Row", 4).id);
}

// SetUp only deals with the device. The target is left to each test, which calls t.make with the
// size and descriptor it needs before it draws, or creates systems directly when it draws nothing.
class UISystemTest : public testing::Test {
protected:
    UITestTarget t;
    void SetUp() override { UI_TEST_REQUIRE_DEVICE(); }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp ended in a failure or a skip, so destroy is
        // reached only when there is a device.
        if (ui_test_device()) t.destroy();
    }
};

TEST_F(UISystemTest, NullDescriptorTakesEveryDefault) {
    UISystem *ui = ui_create(nullptr, nullptr);
    ASSERT_NE(ui, nullptr);
    EXPECT_TRUE(ui->ready);
    EXPECT_EQ(ui->max_quads, 32768u);
    EXPECT_EQ(ui->max_glyphs, 32768u);
    // A capacity is the current size and a max is the ceiling it may reach: quads start at 8192 of
    // 32768, glyphs at 1024 of 32768.
    EXPECT_EQ(ui->quad_capacity, 8192u);
    EXPECT_EQ(ui->glyph_capacity, 1024u);
    // 24u << 20 is 25165824, or 24 MiB if counted in bytes.
    EXPECT_EQ(ui->fonts.page_budget, 24u << 20);
    std::string cache = ui->fonts.cache_dir;
    // Only the last nine characters, the length of "fontcache", are compared, since the directory
    // before them is not fixed here. A path shorter than nine would wrap the subtraction and make
    // substr throw.
    EXPECT_EQ(cache.substr(cache.size() - 9), "fontcache");
    EXPECT_FALSE(ui->has_target);
    EXPECT_NE(ui->quad_pipelines[UI_QUAD_PLAIN].id, 0u);
    EXPECT_NE(ui->quad_pipelines[UI_QUAD_WHOLE].id, 0u);
    EXPECT_NE(ui->text_pipeline.id, 0u);
    // The clipped quads' program waits for a batch that cuts a polygon, the
    // wide text shadow's pipelines for a frame that draws one.
    EXPECT_EQ(ui->quad_pipelines[UI_QUAD_CLIPPED].id, 0u);
    // The call fills the slot that was 0 just above. EXPECT_EQ takes the right-hand side by
    // reference and compares after both arguments are evaluated, so it sees the stored id.
    EXPECT_EQ(ui_quad_pipeline(ui, UI_QUAD_CLIPPED).id, ui->quad_pipelines[UI_QUAD_CLIPPED].id);
    EXPECT_NE(ui->quad_pipelines[UI_QUAD_CLIPPED].id, 0u);
    EXPECT_EQ(ui->text_shadow_pipeline.id, 0u);
    EXPECT_EQ(ui->text_coverage_pipeline.id, 0u);
    EXPECT_EQ(ui->shadow_blur_pipeline.id, 0u);
    ui_make_text_shadow_pipelines(ui);
    // The handle is kept across a second call, because a repeat that built new pipelines would
    // change the id.
    GpuPipeline first = ui->text_shadow_pipeline;
    ui_make_text_shadow_pipelines(ui);
    EXPECT_EQ(ui->text_shadow_pipeline.id, first.id) << "made once";
    // Every program compiles against its descriptor.
    for (GpuPipeline p : {ui->quad_pipelines[UI_QUAD_PLAIN], ui->quad_pipelines[UI_QUAD_CLIPPED],
                          ui->quad_pipelines[UI_QUAD_WHOLE], ui->text_pipeline, ui->text_shadow_pipeline, ui->text_coverage_pipeline,
                          ui->shadow_blur_pipeline})
        EXPECT_EQ(gpu_pipeline_status(p), 1);

    UIInitDesc desc = {};
    // The starting size is deliberately above the ceiling, and the ceiling wins: 5000 asked for
    // with a maximum of 2000 gives a capacity of 2000.
    desc.initial_glyphs = 5000;
    desc.max_glyphs = 2000;
    desc.font_cache_dir = "";
    UISystem *small = ui_create(&desc, nullptr);
    EXPECT_EQ(small->glyph_capacity, 2000u);
    EXPECT_EQ(small->fonts.cache_dir[0], 0);
}

TEST_F(UISystemTest, DuplicateIdsAndClampedSkewsAreReportedOncePerId) {
    t.make(32, 32);
    LogSince log;
    // Three identical frames would give three reports if each frame reported afresh. A count of 1
    // shows that the ids already reported are remembered between frames.
    for (int frame = 0; frame < 3; frame++) {
        t.frame([] {
            ui_test_element(ui_test_box(4, 4, UIColor{255, 0, 0, 255}), [] {
                UIElementDecl dup = ui_test_box(2, 2, UIColor{0, 0, 0, 0});
                dup.id = ui_id("Dup");
                ui_test_element(dup);
                ui_test_element(dup);
                UIElementDecl skewed = ui_test_box(2, 2, UIColor{0, 0, 0, 0});
                skewed.id = ui_id("Skewed");
                skewed.transform.enabled = 1;
                // The value is negative so that the limit is tested on the magnitude: 120 is past
                // 90, where the tangent a skew depends on has no finite value.
                skewed.transform.skew_y = -120;
                ui_test_element(skewed);
            });
        });
    }
    std::string text = log.text();
    // Counts matches over the whole log and gives 0 when there are none. Each search resumes one
    // character after the last hit, so the loop always advances and ends at npos.
    auto count = [&](const std::string &needle) {
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(count("declared twice in one frame"), 1) << text;
    EXPECT_EQ(count("ui_id(\"Dup\")"), 1) << text;
    EXPECT_EQ(count("ui: ui_id(\"Skewed\") declares a skew of 90 degrees or more; clamped to 89.9"), 1) << text;
}

// A frame that declares more elements than the layout holds draws what
// fitted and says so once for the whole run; the capacity given is the new
// system's alone, never that of a system made before or after it.
TEST_F(UISystemTest, AFrameBeyondTheElementCapacityDrawsWhatFitsAndWarnsOnce) {
    // One default system is made before the small one and one after it, so a capacity held in
    // shared state would show up in either neighbour as something other than 8192.
    UISystem *before = ui_create(nullptr, nullptr);
    UIInitDesc desc = {};
    desc.max_elements = 8;
    t.make(32, 32, &desc);
    UISystem *after = ui_create(nullptr, nullptr);
    EXPECT_EQ(t.ui->flow->maxElementCount, 8);
    EXPECT_EQ(before->flow->maxElementCount, 8192);
    EXPECT_EQ(after->flow->maxElementCount, 8192);

    LogSince log;
    for (int frame = 0; frame < 3; frame++) {
        b32 drew = t.frame([] {
            // The large box is declared first so that it is among the elements that fit. The pixel
            // read at 8, 16 is its centre.
            ui_test_element(ui_test_box(16, 32, UIColor{255, 0, 0, 255}));
            for (int i = 0; i < 12; i++) ui_test_element(ui_test_box(1, 1, UIColor{0, 255, 0, 255}));
        });
        EXPECT_TRUE(drew) << frame;
        // These frames declare no text, so a text command could only come from the layout drawing
        // its own error message.
        for (i32 i = 0; i < t.ui->command_count; i++)
            EXPECT_NE(t.ui->commands[i].commandType, (u32)FLOW_RENDER_COMMAND_TYPE_TEXT) << "no error text";
    }
    UITestImage image = t.read();
    EXPECT_PIXEL(image, 8, 16, 255, 0, 0, 2);
    std::string text = log.text();
    // Each frame declares 1 + 12 = 13 boxes. With 7 left out, 6 were kept, so the capacity of 8 is
    // not all available to the boxes declared here.
    const std::string warning = "ui: the layout ran out of elements (capacity 8): 7 left out of the frame, the rest drawn";
    size_t first = text.find(warning);
    ASSERT_NE(first, std::string::npos) << text;
    // The search starts after the first warning and uses a shorter phrase, so a repeat with a
    // different count would be caught too.
    EXPECT_EQ(text.find("ran out of elements", first + warning.size()), std::string::npos) << text;
    EXPECT_NE(log.line_with("ran out of elements").find("WARN"), std::string::npos) << text;
    EXPECT_EQ(text.find("flow: type="), std::string::npos) << text;
}

TEST_F(UISystemTest, TextCommandsKeepACopyOfTheirText) {
    t.make(32, 32);
    char source[16];
    strcpy(source, "hello");
    // The frame is driven by hand because the commands have to be inspected between
    // ui_finish_layout, which produces them, and ui_end_frame.
    gpu_begin_frame();
    ui_begin_frame(t.ui, nullptr, 1.0f / 60);
    UIElementDecl box = ui_test_box(32, 32, UIColor{0, 0, 0, 0});
    ui_test_element(box, [&] {
        UITextDecl text = {};
        text.font_size = 12;
        text.color = {255, 255, 255, 255};
        FlowString s = {0, 5, source};
        ui_declare_text(s, &text);
    });
    ui_finish_layout(t.ui);
    // The layout is finished, so the caller may reuse its buffer. A command still pointing into
    // source would now read "xxxxx" instead of "hello".
    memset(source, 'x', 5);
    // Without this flag the test would pass with no text command at all, as the loop would then
    // compare nothing.
    bool found = false;
    for (i32 i = 0; i < t.ui->command_count; i++) {
        FlowRenderCommand *cmd = &t.ui->commands[i];
        if (cmd->commandType != FLOW_RENDER_COMMAND_TYPE_TEXT) continue;
        found = true;
        EXPECT_EQ(std::string(cmd->renderData.text.stringContents.chars, 5), "hello");
    }
    EXPECT_TRUE(found);
    ui_end_frame(t.ui);
    gpu_end_frame();
}

// A frame's digest: equal for equal frames, different when anything drawn
// changes, including parts the command records only point at.
TEST_F(UISystemTest, FrameDigestTellsUnchangedFramesFromChangedOnes) {
    t.make(64, 32);
    struct Look {
        UIColor fill;
        const char *text;
        u8 gradient_alpha;
        f32 box_width;
    };
    // Runs one frame for a look and returns its digest. The digest is taken after
    // ui_finish_layout, when the commands exist, and the frame is then discarded instead of
    // rendered, so repeated calls compare layouts on one system without drawing them.
    auto digest_of = [&](const Look &look) {
        gpu_begin_frame();
        ui_begin_frame(t.ui, nullptr, 1.0f / 60);
        UIElementDecl box = ui_test_box(look.box_width, 32, look.fill);
        box.gradient.kind = 1;
        box.gradient.stop_count = 2;
        box.gradient.stops[1].color.a = look.gradient_alpha;
        ui_test_element(box, [&] {
            UITextDecl text = {};
            text.font_size = 12;
            text.color = {255, 255, 255, 255};
            ui_declare_text(FlowString{0, (i32)strlen(look.text), look.text}, &text);
        });
        ui_finish_layout(t.ui);
        u64 digest = ui_frame_digest(t.ui);
        ui_discard_frame(t.ui);
        gpu_end_frame();
        return digest;
    };
    const Look base = {{10, 20, 30, 255}, "same", 255, 40};
    u64 first = digest_of(base);
    // The same look is declared again in a later frame, so the digest must not pick up anything
    // that changes merely because another frame has passed.
    EXPECT_EQ(digest_of(base), first);
    // Each row differs from base in exactly one field, so a failure points to one kind of data.
    // "same" and "sane" have equal length, which means a digest that covered only the length could
    // not tell them apart by it.
    const Look changed[] = {
        {{10, 20, 31, 255}, "same", 255, 40}, // a colour in the command itself
        {{10, 20, 30, 255}, "sane", 255, 40}, // text bytes behind a pointer
        {{10, 20, 30, 255}, "same", 128, 40}, // the element's effect record
        {{10, 20, 30, 255}, "same", 255, 41}, // the layout
    };
    for (const Look &look : changed) EXPECT_NE(digest_of(look), first) << look.text;
    // A discarded frame leaves nothing behind: the next one draws normally.
    EXPECT_TRUE(t.frame([] { ui_test_element(ui_test_box(8, 8, UIColor{255, 0, 0, 255})); }));
    UITestImage image = t.read();
    EXPECT_PIXEL(image, 2, 2, 255, 0, 0, 2);
}

// ---- springs ----

struct SpringFixture : UISystemTest {
    void begin(f32 dt) {
        ui_begin_frame(t.ui, nullptr, dt);
    }
    void end() {
        ui_finish_layout(t.ui);
        ui_render(t.ui);
    }
};

TEST_F(SpringFixture, FirstStepMovesPartWayAndLongFramesIntegrateATenthOfASecond) {
    t.make(8, 8);
    begin(1.0f / 60);
    // Key 11 has not been read before, yet the result is already above 0: a new spring takes its
    // first step in the frame that first asks for it.
    f32 first = ui_anim_get(t.ui, 11, 1.0f);
    EXPECT_GT(first, 0.0f);
    EXPECT_LT(first, 1.0f);
    end();
    begin(0.5f);
    // Keys 12 and 13 are both new, so each takes one step from the same start. Equal results for
    // 0.5 and 0.1 seconds show that the longer step is cut to 0.1.
    f32 long_frame = ui_anim_get(t.ui, 12, 1.0f);
    end();
    begin(0.1f);
    f32 tenth = ui_anim_get(t.ui, 13, 1.0f);
    EXPECT_FLOAT_EQ(long_frame, tenth);
    // With no system there is nowhere to keep a spring, so the target comes back at once.
    EXPECT_EQ(ui_anim_get(nullptr, 1, 0.25f), 0.25f);
    end();
}

TEST_F(SpringFixture, SettlesOnItsTargetAndRestartsAfterThreeUnreadFrames) {
    t.make(8, 8);
    int frames = 0;
    f32 value = 0;
    // The exact comparison relies on the spring landing on its target instead of approaching it
    // forever. The limit of 200 ends the loop if it does not.
    while (frames < 200 && value != 1.0f) {
        begin(1.0f / 60);
        value = ui_anim_get(t.ui, 21, 1.0f);
        end();
        frames++;
    }
    EXPECT_EQ(value, 1.0f);
    // At 60 frames a second, 20 to 40 frames is roughly a third to two thirds of a second.
    EXPECT_GE(frames, 20);
    EXPECT_LE(frames, 40);
    // Key 21 is not read in these frames. Had its state survived them, the next read would return
    // 1 again instead of a value below 0.5.
    for (int i = 0; i < 3; i++) {
        begin(1.0f / 60);
        end();
    }
    begin(1.0f / 60);
    f32 restarted = ui_anim_get(t.ui, 21, 1.0f);
    EXPECT_LT(restarted, 0.5f);
    // Setting the value to the target asked for next leaves no distance to cover, so the read
    // returns exactly 0.75 without a step.
    ui_anim_set(t.ui, 22, 0.75f);
    EXPECT_EQ(ui_anim_get(t.ui, 22, 0.75f), 0.75f);
    end();
}

// ---- popups ----

struct PopupFrame {
    f32 x, y;
    bool release, escape;
    u32 open, opened_now, closed_now;
};

TEST_F(UISystemTest, PopupOpensAndClosesByPointerAndEscape) {
    t.make(64, 32);
    PopupState popup = {};
    // Trigger at 0..16, panel at 32..48 while open; the pointer reaches a
    // place a frame before it releases there.
    const PopupFrame frames[] = {
        {8, 8, false, false, 0, 0, 0},
        {8, 8, true, false, 1, 1, 0},    // click on the trigger opens
        {40, 8, false, false, 1, 0, 0},
        {40, 8, true, false, 1, 0, 0},   // click inside the panel keeps it
        {60, 28, false, false, 1, 0, 0},
        {60, 28, true, false, 0, 0, 1},  // click elsewhere closes
        {60, 28, false, false, 0, 0, 0}, // closed_now lasts one frame
        {8, 8, true, false, 1, 1, 0},
        {8, 8, true, false, 0, 0, 1},    // a second click on the trigger closes
        {8, 8, true, false, 1, 1, 0},
        {8, 8, false, true, 0, 0, 1},    // escape closes
    };
    int n = 0;
    for (const PopupFrame &f : frames) {
        // Input is rebuilt for each frame so that a release or key press lasts one frame only.
        // Just the popup and the UI system carry state forward.
        InputState input;
        input_init(&input);
        input.pointer_x = f.x;
        input.pointer_y = f.y;
        input.keys[KEY_MOUSE_LEFT].released = f.release;
        input.keys[KEY_ESCAPE].pressed = f.escape;
        t.frame(
            [&] {
                UIElementDecl root = ui_test_box(64, 32, UIColor{0, 0, 0, 0});
                ui_test_element(root, [&] {
                    UIElementDecl trigger = ui_test_box(16, 16, UIColor{255, 0, 0, 255});
                    trigger.id = ui_id("Trigger");
                    // The trigger is opened and closed by hand because ui_popup_toggle is given no
                    // element id and has to run while the trigger is the open element.
                    flow_open_element();
                    ui_declare_element(&trigger);
                    ui_popup_toggle(&popup, &input);
                    flow_close_element();
                    // This is tested after the toggle, so the panel appears in the same frame as
                    // the click that opens it and is absent from the frame that closes it.
                    if (popup.open) {
                        UIElementDecl panel = ui_test_box(16, 16, UIColor{0, 0, 255, 255});
                        panel.id = ui_id("Panel");
                        panel.floating.attach_to = FLOW_ATTACH_TO_PARENT;
                        // The offset from the root puts the panel at 32..48 across, so the pointer
                        // at 40, 8 is inside it and 60, 28 is outside both panel and trigger.
                        panel.floating.offset_x = 32;
                        flow_open_element();
                        ui_declare_element(&panel);
                        // Runs while the panel is the open element, and after ui_popup_toggle. The
                        // toggle can therefore only know of a hover noted in an earlier frame,
                        // which is why the script rests the pointer at 40, 8 before releasing
                        // there.
                        ui_popup_hover_inside(&popup);
                        flow_close_element();
                    }
                });
            },
            &input);
        EXPECT_EQ(popup.open, f.open) << "frame " << n;
        EXPECT_EQ(popup.opened_now, f.opened_now) << "frame " << n;
        EXPECT_EQ(popup.closed_now, f.closed_now) << "frame " << n;
        n++;
    }
}

} // namespace
