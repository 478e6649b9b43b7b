// The text field widget driven by synthetic key and pointer frames: two
// single-line fields floating at known places, in either declaration order,
// drawn with a DejaVu font built at run time.
#include <gtest/gtest.h>

#include <set>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine/input/input.h"
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_text_field.h"
#include "entrypoint/jx_engine.h"
#include "os/os_shell.h"
#include "ui_test_util.h"

namespace {

const u32 kKeyA = 101, kKeyB = 202;
const f32 kSize = 17;

struct Scene {
    UITestTarget t;
    UIFontHandle font = {};
    Arena *arena = nullptr;
    UITextField a{}, b{};
    UITextFieldResult ra{}, rb{};
    bool a_first = true;
    bool multi_line = false;
    f32 width = 150, height = 30;

    bool make() {
        if (!ui_test_device()) return false;
        std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
        std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.empty()) return false;
        UIInitDesc desc = {};
        desc.font_cache_dir = "";
        t.make(400, 200, &desc);
        font = ui_load_font_runtime(t.ui, bytes.data(), (u32)bytes.size(), nullptr, 0);
        arena = ARENA_CREATE(JX_MIB(16), JX_KIB(64));
        ui_text_field_init(&a, allocator_arena(arena), 0);
        ui_text_field_init(&b, allocator_arena(arena), 0);
        engine_text_input_end();
        return font.id != 0;
    }
    ~Scene() {
        t.destroy();
        if (arena) arena_destroy(arena);
        engine_text_input_end();
    }

    void field(const char *id, f32 y, UITextField *fld, u32 key, UITextFieldResult *r, const InputState *in) {
        UIElementDecl box = ui_test_box(width, height, {30, 30, 36, 255});
        box.id = ui_id(id);
        box.floating.attach_to = 3;
        box.floating.offset_x = 10;
        box.floating.offset_y = y;
        UITextFieldOptions o = {};
        o.font = font;
        o.font_size = kSize;
        o.multi_line = multi_line;
        ui_test_element(box, [&] { ui_text_field(r, t.ui, in, 1.0f / 60, fld, key, &o); });
    }
    void frame(const InputState *in) {
        t.frame(
            [&] {
                if (a_first) field("field a", 10, &a, kKeyA, &ra, in);
                field("field b", 60, &b, kKeyB, &rb, in);
                if (!a_first) field("field a", 10, &a, kKeyA, &ra, in);
            },
            in);
    }
    // An idle frame with the pointer at (x, y).
    void idle(f32 x = 300, f32 y = 150) {
        InputState s{};
        s.pointer_x = x;
        s.pointer_y = y;
        frame(&s);
    }
    void keys(std::vector<u32> held, const std::string &typed = "") {
        InputState s{};
        s.pointer_x = 300;
        s.pointer_y = 150;
        for (u32 k : held) s.keys[k].down = s.keys[k].pressed = 1;
        for (char c : typed) s.chars[s.char_count++] = (u8)c;
        frame(&s);
        idle();
    }
    // Typed characters, as many frames as the input record needs.
    bool type(const std::string &text) {
        bool changed = false;
        for (size_t at = 0; at < text.size(); at += INPUT_MAX_CHARS) {
            InputState s{};
            s.pointer_x = 300;
            s.pointer_y = 150;
            for (size_t i = at; i < text.size() && i < at + INPUT_MAX_CHARS; i++) s.chars[s.char_count++] = (u8)text[i];
            frame(&s);
            changed |= ra.changed || rb.changed;
        }
        return changed;
    }
    // kind 'p' press, 'd' held, 'r' release.
    void pointer(char kind, f32 x, f32 y) {
        InputState s{};
        s.pointer_x = x;
        s.pointer_y = y;
        s.keys[KEY_MOUSE_LEFT].pressed = kind == 'p';
        s.keys[KEY_MOUSE_LEFT].down = 1;
        s.keys[KEY_MOUSE_LEFT].released = kind == 'r';
        frame(&s);
    }
    void click(f32 x, f32 y) {
        idle(x, y); // the hover of the press frame comes from this layout
        pointer('p', x, y);
        pointer('r', x, y);
        idle();
    }
    std::string text(const UITextField &f) const { return std::string(f.buffer, (size_t)f.length); }
    // Window x of byte position p of field a's text.
    f32 x_of(const UITextField &f, i32 p) {
        return 10 + ui_measure_text_single(t.ui, font, f.buffer, (u32)p, kSize, 0) - f.scroll_x;
    }
    FlowElementBox box(const char *name, u32 index, u32 key) {
        return flow_element_box(flow_element_id_indexed(flow_string(name), index, key));
    }
};

#define SCENE(s)                 \
    Scene s;                     \
    UI_TEST_REQUIRE_DEVICE();    \
    if (!s.make()) GTEST_SKIP() << "the DejaVu fonts are not installed";

} // namespace

TEST(UITextFieldWidget, TypingSelectingWordMovesAndClipboard) {
    SCENE(s);
    s.click(40, 25);
    ASSERT_EQ(s.a.focus_id, kKeyA);
    EXPECT_TRUE(engine_text_input_active());

    EXPECT_TRUE(s.type("hello brave world"));
    s.idle();
    EXPECT_EQ(s.text(s.a), "hello brave world");
    EXPECT_FALSE(s.ra.changed);

    // Word moves, then a selection by keys, copied and pasted at the end.
    s.keys({KEY_LEFT_CONTROL, KEY_LEFT});
    EXPECT_EQ(s.a.caret, 12);
    s.keys({KEY_LEFT_CONTROL, KEY_LEFT});
    EXPECT_EQ(s.a.caret, 6);
    for (int i = 0; i < 5; i++) s.keys({KEY_LEFT_SHIFT, KEY_RIGHT});
    EXPECT_EQ(s.a.anchor, 6);
    EXPECT_EQ(s.a.caret, 11);
    // The highlight covers the selected bytes.
    FlowElementBox sel = s.box("wui_tf_sel", 0, kKeyA);
    ASSERT_TRUE(sel.found);
    EXPECT_NEAR(sel.x, s.x_of(s.a, 6), 0.5f);
    EXPECT_NEAR(sel.x + sel.width, s.x_of(s.a, 11), 0.5f);
    s.keys({KEY_LEFT_CONTROL, KEY_A + 2});
    char clip[64] = {};
    ASSERT_EQ(os_clipboard_get(clip, sizeof clip), 5u);
    EXPECT_STREQ(clip, "brave");
    s.keys({KEY_END});
    s.keys({KEY_LEFT_CONTROL, KEY_A + 21});
    EXPECT_EQ(s.text(s.a), "hello brave worldbrave");

    // A drag from the start over "hello" selects it; a cut takes it away.
    s.keys({KEY_HOME});
    f32 y = 25;
    s.idle(s.x_of(s.a, 0) + 1, y);
    s.pointer('p', s.x_of(s.a, 0) + 1, y);
    s.pointer('d', s.x_of(s.a, 3), y);
    s.pointer('d', s.x_of(s.a, 5) + 1, y);
    s.pointer('r', s.x_of(s.a, 5) + 1, y);
    s.idle();
    EXPECT_EQ(s.a.anchor, 0);
    EXPECT_EQ(s.a.caret, 5);
    s.keys({KEY_LEFT_CONTROL, KEY_A + 23});
    EXPECT_EQ(s.text(s.a), " brave worldbrave");

    // Enter submits a single-line field and gives up focus; the text stays.
    InputState enter{};
    enter.keys[KEY_ENTER].down = enter.keys[KEY_ENTER].pressed = 1;
    s.frame(&enter);
    EXPECT_TRUE(s.ra.submitted);
    EXPECT_EQ(s.a.focus_id, 0u);
    EXPECT_FALSE(engine_text_input_active());
    EXPECT_EQ(s.text(s.a), " brave worldbrave");
}

TEST(UITextFieldWidget, TheCaretIsKeptInView) {
    SCENE(s);
    s.click(40, 25);
    ASSERT_EQ(s.a.focus_id, kKeyA);
    const std::string text = "the quick brown fox jumps over the lazy dog";
    s.type(text);
    s.idle();
    s.idle();
    f32 full = ui_measure_text_single(s.t.ui, s.font, text.data(), (u32)text.size(), kSize, 0);
    ASSERT_GT(full, s.width);
    // Scrolled so the whole caret sits against the right edge, inside it.
    const f32 caret_width = 2;
    EXPECT_NEAR(s.a.scroll_x, full + caret_width - s.width, 0.5f);
    FlowElementBox caret = s.box("wui_tf_caret", 0, kKeyA);
    ASSERT_TRUE(caret.found);
    EXPECT_NEAR(caret.x + caret.width, 10 + s.width, 0.5f);
    // Home scrolls back to the start.
    s.keys({KEY_HOME});
    s.idle();
    EXPECT_EQ(s.a.scroll_x, 0);
    caret = s.box("wui_tf_caret", 0, kKeyA);
    ASSERT_TRUE(caret.found);
    EXPECT_NEAR(caret.x, 10, 0.5f);
    // End in the long text: the caret is drawn, in its blue, inside the field.
    s.keys({KEY_END});
    s.idle();
    caret = s.box("wui_tf_caret", 0, kKeyA);
    ASSERT_TRUE(caret.found);
    EXPECT_LE(caret.x + caret.width, 10 + s.width + 0.01f);
    UITestImage shot = s.t.read();
    u32 cx = (u32)(caret.x + caret.width / 2), cy = (u32)(caret.y + caret.height / 2);
    const u8 *px = shot.at(cx, cy);
    EXPECT_GT(px[2], 150) << "the caret's blue at " << cx << "," << cy;
    EXPECT_LT(px[0], 60) << "the caret's blue at " << cx << "," << cy;
}

TEST(UITextFieldWidget, FocusMovesBetweenTwoFieldsInEitherDeclarationOrder) {
    for (bool a_first : {true, false}) {
        SCENE(s);
        s.a_first = a_first;
        const char *order = a_first ? "a declared first" : "b declared first";
        s.click(40, 25);
        ASSERT_EQ(s.a.focus_id, kKeyA) << order;
        s.click(40, 75);
        EXPECT_EQ(s.a.focus_id, 0u) << order;
        EXPECT_EQ(s.b.focus_id, kKeyB) << order;
        EXPECT_TRUE(engine_text_input_active()) << order << ": the text input b began is still on";
        s.type("x");
        EXPECT_EQ(s.text(s.b), "x") << order;
        EXPECT_EQ(s.text(s.a), "") << order;
        s.click(40, 25);
        EXPECT_EQ(s.a.focus_id, kKeyA) << order;
        EXPECT_EQ(s.b.focus_id, 0u) << order;
        EXPECT_TRUE(engine_text_input_active()) << order << ": the text input a began is still on";
        // A press outside both ends the input.
        s.click(300, 150);
        EXPECT_EQ(s.a.focus_id, 0u) << order;
        EXPECT_FALSE(engine_text_input_active()) << order;
    }
}

TEST(UITextFieldWidget, TheMenuOfADoubleClickPastesBytesUnchanged) {
    SCENE(s);
    s.click(40, 25);
    s.type("alpha beta");
    s.idle();
    // A double click on "beta" selects it and opens the menu.
    f32 x = s.x_of(s.a, 7), y = 25;
    s.idle(x, y);
    s.pointer('p', x, y);
    s.pointer('r', x, y);
    s.pointer('p', x, y);
    s.pointer('r', x, y);
    s.idle();
    s.idle();
    EXPECT_EQ(s.a.anchor, 6);
    EXPECT_EQ(s.a.caret, 10);
    ASSERT_TRUE(s.a.menu_open);
    const char *labels[] = {"Cut", "Copy", "Paste", "Select All"};
    for (u32 i = 0; i < 4; i++) EXPECT_TRUE(s.box("wui_tf_mbtn", i, kKeyA).found) << labels[i];
    EXPECT_FALSE(s.box("wui_tf_mbtn", 4, kKeyA).found);

    // "Paste" replaces the selection with the clipboard's bytes as they are.
    const char pasted[] = "\tx\ny\xC3\xA9";
    ASSERT_TRUE(os_clipboard_set(pasted, sizeof pasted - 1));
    FlowElementBox paste = s.box("wui_tf_mbtn", 2, kKeyA);
    ASSERT_TRUE(paste.found);
    f32 px = paste.x + paste.width / 2, py = paste.y + paste.height / 2;
    s.idle(px, py);
    s.pointer('p', px, py);
    EXPECT_TRUE(s.ra.changed);
    s.pointer('r', px, py);
    s.idle();
    EXPECT_EQ(s.text(s.a), std::string("alpha ") + pasted);
    EXPECT_EQ(s.a.focus_id, kKeyA);
    EXPECT_FALSE(s.a.menu_open);
}

TEST(UITextFieldWidget, APlaceholderShowsOnlyWhileEmptyAndUnfocused) {
    SCENE(s);
    // Drawn by hand here: the scene's fields have no placeholder.
    auto draw = [&](const InputState *in) {
        s.t.frame(
            [&] {
                UIElementDecl box = ui_test_box(s.width, 30, {30, 30, 36, 255});
                box.id = ui_id("field a");
                box.floating.attach_to = 3;
                box.floating.offset_x = 10;
                box.floating.offset_y = 10;
                UITextFieldOptions o = {};
                o.font = s.font;
                o.font_size = kSize;
                o.alignment = 2;
                o.placeholder = flow_string("Search");
                ui_test_element(box, [&] { ui_text_field(&s.ra, s.t.ui, in, 1.0f / 60, &s.a, kKeyA, &o); });
            },
            in);
    };
    InputState idle{};
    idle.pointer_x = 300;
    draw(&idle);
    draw(&idle);
    FlowElementBox content = s.box("wui_tf_content", 0, kKeyA);
    ASSERT_TRUE(content.found);
    f32 pw = ui_measure_text_single(s.t.ui, s.font, "Search", 6, kSize, 0);
    EXPECT_NEAR(content.width, pw, 0.5f);
    EXPECT_NEAR(content.x, 10 + s.width - pw, 0.5f) << "aligned right";
    // Focused, the empty field shows no placeholder.
    InputState at{};
    at.pointer_x = 40;
    at.pointer_y = 25;
    draw(&at);
    at.keys[KEY_MOUSE_LEFT].pressed = at.keys[KEY_MOUSE_LEFT].down = 1;
    draw(&at);
    draw(&idle);
    draw(&idle);
    ASSERT_EQ(s.a.focus_id, kKeyA);
    content = s.box("wui_tf_content", 0, kKeyA);
    ASSERT_TRUE(content.found);
    EXPECT_NEAR(content.width, 0, 0.5f);
}

// The first frame has no box from an earlier layout: the placeholder or the
// text still sits where every later frame puts it, never above the field.
TEST(UITextFieldWidget, TheFirstFramePlacesTheLineFromTheFieldsOwnBox) {
    SCENE(s);
    struct Case {
        u32 alignment;
        const char *placeholder, *text;
    };
    const Case cases[] = {
        {0, "Search projects", ""}, {1, "Search", ""}, {2, "Search", ""}, {0, "", "Orbit"}, {1, "x", "Orbit"},
    };
    u32 key = 500;
    for (const Case &c : cases) {
        key++;
        UITextField field{};
        ui_text_field_init(&field, allocator_arena(s.arena), 0);
        ui_text_field_set_text(&field, c.text, (u32)strlen(c.text));
        auto draw = [&] {
            InputState idle{};
            idle.pointer_x = 300;
            s.t.frame(
                [&] {
                    UIElementDecl box = ui_test_box(s.width, 40, {30, 30, 36, 255});
                    box.id = ui_idi("first frame", key);
                    box.floating.attach_to = 3;
                    box.floating.offset_x = 10;
                    box.floating.offset_y = 20;
                    UITextFieldOptions o = {};
                    o.font = s.font;
                    o.font_size = kSize;
                    o.alignment = c.alignment;
                    o.placeholder = flow_string(c.placeholder);
                    ui_test_element(box, [&] { ui_text_field(&s.ra, s.t.ui, &idle, 1.0f / 60, &field, key, &o); });
                },
                &idle);
            return s.box("wui_tf_content", 0, key);
        };
        FlowElementBox first = draw();
        FlowElementBox settled = draw();
        ASSERT_TRUE(first.found && settled.found) << c.placeholder << c.text;
        EXPECT_NEAR(first.y, settled.y, 0.5f) << c.alignment << " " << c.placeholder << c.text;
        EXPECT_NEAR(first.x, settled.x, 0.5f) << c.alignment << " " << c.placeholder << c.text;
        EXPECT_GE(first.y, 20.0f) << "inside the field";
        EXPECT_LE(first.y + first.height, 60.0f) << "inside the field";
    }
}

TEST(UITextFieldWidget, AMultiLineFieldScrollsToKeepTheCaretLineVisible) {
    SCENE(s);
    s.multi_line = true;
    s.height = 45;
    s.click(40, 20);
    ASSERT_EQ(s.a.focus_id, kKeyA);
    // Enter inserts newlines here instead of submitting.
    for (const char *line : {"one", "two", "three", "four"}) {
        s.type(line);
        s.keys({KEY_ENTER});
        EXPECT_FALSE(s.ra.submitted);
    }
    s.type("five");
    s.idle();
    EXPECT_EQ(s.text(s.a), "one\ntwo\nthree\nfour\nfive");
    ASSERT_EQ(s.a.lines.count, 5u);
    f32 lh = s.a.line_height;
    ASSERT_GT(lh, 0);
    // The caret's line (the fifth) ends at the bottom edge.
    EXPECT_NEAR(s.a.scroll_y, 5 * lh - s.height, 0.01f);
    FlowElementBox caret = s.box("wui_tf_caret", 0, kKeyA);
    ASSERT_TRUE(caret.found);
    EXPECT_NEAR(caret.y + caret.height, 10 + s.height, 0.5f);
    // Back to the first line: scrolled to the top.
    s.keys({KEY_LEFT_CONTROL, KEY_HOME});
    for (int i = 0; i < 4; i++) s.keys({KEY_UP});
    s.idle();
    EXPECT_EQ(s.a.scroll_y, 0);
}

TEST(UITextFieldWidget, TheCaretBlinksWhileIdleAndStaysWhileHeld) {
    SCENE(s);
    s.click(40, 25);
    s.type("abc");
    // The caret is 2 pixels wide in (0, 122, 255) at the caret's x.
    auto caret_drawn = [&] {
        UITestImage img = s.t.read();
        const u8 *p = img.at((u32)(s.x_of(s.a, 3) + 1), 25);
        return p[2] > 150 && p[0] < 60;
    };
    // Frames of 1/60 s from the caret's last move: shown, hidden, shown.
    auto caret_after = [&](int frames) {
        for (int i = 0; i < frames; i++) s.idle();
        return caret_drawn();
    };
    EXPECT_TRUE(caret_after(12));  // 0.2 s
    EXPECT_FALSE(caret_after(30)); // 0.7 s
    EXPECT_TRUE(caret_after(21));  // 1.05 s: faded back in
    // A second of idle frames shows few caret pictures (shown, half, hidden,
    // half): each new picture is a frame the window must draw and present.
    std::set<int> looks;
    for (int i = 0; i < 60; i++) {
        s.idle();
        UITestImage img = s.t.read();
        looks.insert(img.at((u32)(s.x_of(s.a, 3) + 1), 25)[2]);
    }
    EXPECT_LE(looks.size(), 3u);
    // Held down at the caret's end of the text, the caret does not blink.
    f32 x = s.x_of(s.a, 3) + 20;
    s.idle(x, 25);
    s.pointer('p', x, 25);
    for (int i = 0; i < 30; i++) s.pointer('d', x, 25);
    EXPECT_EQ(s.a.caret, 3);
    EXPECT_TRUE(caret_drawn());
    s.pointer('r', x, 25);
}
