// The text field editing model: key sequences, pointer gestures, line
// breaking and the input bridge, measured with a fixed advance of 10 per
// byte ("*" is 7, so a password field shows its own widths).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/input/input.h"
#include "engine/ui/text_field.h"
#include "lib/thread_context.h"
#include "os/os_shell.h"

namespace {

// Drives a text field with made-up input frames and checks its bytes, caret and anchor.
// FieldFixture owns the field and its memory: keys sends a frame to text_field_key_step, pointer
// sends one to text_field_pointer_step, and wrap builds the line list that hit tests and caret
// positions read. The helpers do not wrap again after an edit, so a test that changes the text and
// then asks for positions must call wrap itself. Clipboard tests go through the system clipboard
// and set it before they paste from it.
f32 fixed_width(const char *text, u32 length, void *) {
    f32 w = 0;
    for (u32 i = 0; i < length; i++) w += text[i] == '*' ? 7 : 10;
    return w;
}

const UITextMeasure kMeasure{fixed_width, nullptr};

// Caret and anchor are byte offsets into the text. The selection lies between them, in either
// order, and an anchor of -1 means there is none.
struct FieldFixture {
    // Backs both the field's buffer and its line list, so destroying it releases them together.
    Arena *arena = ARENA_CREATE(JX_MIB(64), 0);
    ThreadContext ctx{};
    UITextField field{};
    UITextFocus focus{};
    f32 now = 0;

    // A caret of -1 keeps the one that setting the text leaves, at its end: 11 for "hello world".
    explicit FieldFixture(const std::string &text = "", i32 caret = -1, i32 anchor = -1) {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_MIB(64), JX_KIB(64));
        tctx_set_current(&ctx);
        ui_text_field_init(&field, allocator_arena(arena), 0);
        ui_text_field_set_text(&field, text.data(), (u32)text.size());
        if (caret >= 0) field.caret = caret;
        field.anchor = anchor;
        // Pointer steps need lines to hit, so the text starts out as one unbroken line.
        wrap(0, false);
    }
    ~FieldFixture() {
        // The thread context is a member of this object, so it must stop being current before the
        // object goes.
        tctx_set_current(nullptr);
        arena_destroy(arena);
    }
    std::string text() const { return std::string(field.buffer, (size_t)field.length); }
    // A width of 0 sets no limit, and newlines decides whether '\n' ends a line. The display text
    // is what gets measured, so a password is wrapped by its stars.
    void wrap(f32 width, bool newlines) {
        field.lines.allocator = allocator_arena(arena);
        text_wrap_lines(text_field_display_text(&field), (u32)field.length, width, newlines, fixed_width, nullptr,
                        &field.lines);
    }
    // One frame with these keys going down (and any typed characters), then
    // a frame with everything up.
    b32 keys(std::vector<u32> held, const std::string &typed = "") {
        InputState s{};
        // A key acts on pressed, while a modifier such as Ctrl is read from down; setting both
        // lets one list serve for either.
        for (u32 k : held) s.keys[k].down = s.keys[k].pressed = 1;
        for (char c : typed) s.chars[s.char_count++] = (u8)c;
        // The last argument is the maximum length in bytes, and 0 means no maximum.
        b32 changed = text_field_key_step(&field, &focus, &s, nullptr, 0);
        InputState up{};
        text_field_key_step(&field, &focus, &up, nullptr, 0);
        return changed;
    }
    // A pointer frame: kind 'p' press, 'd' held down, 'r' release.
    void pointer(char kind, f32 x, f32 y, f32 dt = 1.0f / 60, bool touch = false, bool focused_by_press = false) {
        UITextPointer p{};
        p.x = x;
        p.y = y;
        // Wider than any text here, so no drag comes near the right edge of the field.
        p.visible_width = 1000;
        p.touch = touch;
        p.focused_by_press = focused_by_press;
        p.pressed = kind == 'p';
        // A press frame is also a down frame; a release frame is not.
        p.down = kind != 'r';
        p.released = kind == 'r';
        // The time since the frame before. It decides whether two presses make a double click and
        // when a hold becomes a long press.
        p.dt = dt;
        // 20 is the line height, so y 5 is on the first line and y 25 on the second. The flag
        // after it marks a field of several lines.
        text_field_pointer_step(&field, &kMeasure, 20, true, &p);
    }
    // The default gap of 0.05 s is short enough that repeated clicks in one place add up to a
    // double or triple click.
    void click(f32 x, f32 y = 5, f32 gap = 0.05f) {
        pointer('p', x, y, gap);
        pointer('r', x, y, 0.01f);
    }
};

constexpr u32 CTRL = KEY_LEFT_CONTROL, SHIFT = KEY_LEFT_SHIFT, BS = KEY_BACKSPACE, DEL = KEY_DELETE;
constexpr u32 LEFT = KEY_LEFT, RIGHT = KEY_RIGHT, HOME = KEY_HOME, END = KEY_END;

} // namespace

TEST(TextField, KeySequencesEditAndSelect) {
    // One call of keys: these keys go down together and are released before the next step.
    struct Step {
        std::vector<u32> held;
        std::string typed;
    };
    struct Case {
        const char *what;
        std::string text;
        i32 caret, anchor;
        std::vector<Step> steps;
        std::string want;
        i32 want_caret, want_anchor;
    };
    // By byte: "foo" is 0 to 3, the dot 3, "bar_baz" 4 to 11, the space 11 and "42" 12 to 14. An
    // underscore belongs to a word and a dot does not, so Ctrl+Backspace at 11 stops at 4, while
    // Ctrl+Delete at 3 takes the dot along with the word up to 11.
    const std::string words = "foo.bar_baz 42";
    // Selecting keeps the anchor and moves the caret: Shift+Left twice from 5 gives caret 3 and
    // anchor 5. Steps go by character but positions by byte, so Right over the three-byte
    // character goes from 1 to 4, and Backspace over the two-byte one from 3 to 1.
    const Case cases[] = {
        {"Ctrl+Backspace at the end takes the digits", words, 14, -1, {{{CTRL, BS}, ""}}, "foo.bar_baz ", 12, -1},
        {"Ctrl+Backspace after bar_baz takes 7 bytes", words, 11, -1, {{{CTRL, BS}, ""}}, "foo. 42", 4, -1},
        {"Ctrl+Right from 0", words, 0, -1, {{{CTRL, RIGHT}, ""}}, words, 3, -1},
        {"Alt+Left is a word move too", words, 14, -1, {{{KEY_LEFT_ALT, LEFT}, ""}}, words, 12, -1},
        {"Ctrl+Delete to the word end", words, 3, -1, {{{CTRL, DEL}, ""}}, "foo 42", 3, -1},
        {"Shift+Left twice then Left", "hello world", 5, -1,
         {{{SHIFT, LEFT}, ""}, {{SHIFT, LEFT}, ""}}, "hello world", 3, 5},
        {"Left collapses to the smaller end", "hello world", 5, -1,
         {{{SHIFT, LEFT}, ""}, {{SHIFT, LEFT}, ""}, {{LEFT}, ""}}, "hello world", 3, -1},
        {"Right collapses to the larger end", "hello world", 5, 2, {{{RIGHT}, ""}}, "hello world", 5, -1},
        {"Shift+Home keeps an existing anchor", "hello", 3, 4, {{{SHIFT, HOME}, ""}}, "hello", 0, 4},
        {"End drops the selection", "hello", 1, 3, {{{END}, ""}}, "hello", 5, -1},
        {"Ctrl+A on empty selects nothing", "", 0, -1, {{{CTRL, KEY_A}, ""}}, "", 0, -1},
        {"typing replaces the selection", "hello", 0, -1, {{{CTRL, KEY_A}, ""}, {{}, "xy"}}, "xy", 2, -1},
        {"Backspace at the start and Delete at the end do nothing", "ab", 0, -1, {{{BS}, ""}, {{END}, ""}, {{DEL}, ""}},
         "ab", 2, -1},
        {"Delete removes the byte at the caret", "abc", 1, -1, {{{DEL}, ""}}, "ac", 1, -1},
        {"control characters are not typed", "", 0, -1, {{{}, "a\tb\n\x7f" "c"}}, "abc", 3, -1},
        {"characters typed with Ctrl held are ignored", "", 0, -1, {{{CTRL}, "a"}}, "", 0, -1},
        {"an anchor left past the end by a deletion is dropped", "hello", 5, 5, {{{BS}, ""}}, "hell", 4, -1},
        {"Backspace removes a whole two-byte character", "h\xC3\xA9llo", 3, -1, {{{BS}, ""}}, "hllo", 1, -1},
        {"Left and Right step over multi-byte characters", "a\xE2\x82\xAC" "b", 1, -1, {{{RIGHT}, ""}}, "a\xE2\x82\xAC" "b",
         4, -1},
        {"Shift+Left over a multi-byte character then Delete", "a\xE2\x82\xAC", 4, -1, {{{SHIFT, LEFT}, ""}, {{DEL}, ""}},
         "a", 1, -1},
    };
    for (const Case &c : cases) {
        FieldFixture f(c.text, c.caret, c.anchor);
        for (const Step &s : c.steps) f.keys(s.held, s.typed);
        EXPECT_EQ(f.text(), c.want) << c.what;
        EXPECT_EQ(f.field.caret, c.want_caret) << c.what;
        // An anchor equal to the caret selects nothing, so it is compared as if it were -1.
        i32 anchor = f.field.anchor == f.field.caret ? -1 : f.field.anchor;
        EXPECT_EQ(anchor, c.want_anchor) << c.what;
    }
}

// A held key repeats as the system repeats it: every key-down of a frame
// acts, its auto-repeats included, and holding alone does nothing more (a
// repeat of the field's own would double the system's pace).
TEST(TextField, EditingKeysActOnceForEveryPressOfTheFrame) {
    FieldFixture f(std::string(100, 'x'));
    InputState s{};
    input_init(&s);
    InputSnapshot burst{};
    // Five key-downs without a key-up between them, all in one snapshot, are what a press and its
    // repeats look like in a slow frame.
    for (int i = 0; i < 5; i++) {
        InputEvent e = input_event_key(INPUT_EVENT_KEY_DOWN, BS);
        input_snapshot_push(&burst, &e);
    }
    input_update(&s, &burst, 0);
    text_field_key_step(&f.field, &f.focus, &s, nullptr, 0);
    EXPECT_EQ(f.field.length, 95) << "a press and four repeats";
    // With no events in it, the snapshot leaves Backspace down, as no key-up was ever sent. 120
    // such frames must delete nothing.
    InputSnapshot quiet{};
    for (int frame = 0; frame < 120; frame++) {
        input_update(&s, &quiet, 0);
        ASSERT_TRUE(s.keys[BS].down);
        text_field_key_step(&f.field, &f.focus, &s, nullptr, 0);
    }
    EXPECT_EQ(f.field.length, 95) << "held without repeats";
    InputSnapshot shifted{};
    // Shift travels as a modifier on the event itself; no Shift key is pressed. Three of them
    // select from 95 back to 92.
    InputEvent left = input_event_key_with_mods(LEFT, INPUT_MOD_SHIFT);
    for (int i = 0; i < 3; i++) input_snapshot_push(&shifted, &left);
    input_update(&s, &shifted, 0);
    text_field_key_step(&f.field, &f.focus, &s, nullptr, 0);
    EXPECT_EQ(f.field.caret, 92);
    EXPECT_EQ(f.field.anchor, 95);
}

TEST(TextField, ClipboardCopyCutAndPaste) {
    // Caret 11 and anchor 6 select "world".
    FieldFixture f("hello world", 11, 6);
    f.keys({CTRL, KEY_A + 2}); // C
    char got[64] = {};
    EXPECT_EQ(os_clipboard_get(got, sizeof got), 5u);
    EXPECT_STREQ(got, "world");
    EXPECT_TRUE(f.keys({CTRL, KEY_A + 23})); // X
    EXPECT_EQ(f.text(), "hello ");
    // Moves the caret to the start, so the paste lands before "hello " and leaves the caret after
    // its five bytes.
    f.field.caret = 0;
    EXPECT_TRUE(f.keys({CTRL, KEY_A + 21})); // V
    EXPECT_EQ(f.text(), "worldhello ");
    EXPECT_EQ(f.field.caret, 5);

    // 10,000 bytes with newlines and non-ASCII: at most 8191 read; newlines
    // dropped, the accented letters kept whole, none cut in half at the end.
    std::string big;
    // The mix of one-byte and two-byte characters makes it matter where the read of 8191 bytes
    // ends.
    for (int i = 0; big.size() < 10000; i++) big += i % 7 == 0 ? "\n" : (i % 11 == 0 ? "\xC3\xA9" : "a");
    ASSERT_TRUE(os_clipboard_set(big.data(), (u32)big.size()));
    FieldFixture g;
    EXPECT_TRUE(g.keys({CTRL, KEY_A + 21}));
    std::string want;
    for (size_t i = 0; i < 8191; i++) {
        // Builds the expected text from the same 8191 bytes. A lead byte adds its whole character,
        // and only if the second byte also lies within the limit; newlines and second bytes match
        // neither branch and add nothing.
        if (big[i] == 'a') want += 'a';
        else if (big[i] == '\xC3' && i + 1 < 8191) want += "\xC3\xA9";
    }
    EXPECT_EQ(g.text(), want);

    // Replacing a selection with nothing acceptable still changes the text.
    ASSERT_TRUE(os_clipboard_set("\n", 1));
    // Everything is selected, so the paste removes "abc" and puts nothing in its place.
    FieldFixture h("abc", 3, 0);
    EXPECT_TRUE(h.keys({CTRL, KEY_A + 21}));
    EXPECT_EQ(h.text(), "");
}

// Typed characters arrive as UTF-16 units, a few a frame; every character
// but the control ones is stored as its UTF-8 bytes.
TEST(TextField, TypedAndPastedTextOfAnyScriptIsStoredExactly) {
    // The literals are split where a letter such as c or d follows an escape, because a hex escape
    // takes in every hex digit after it.
    const std::string world = "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9";
    const std::string emoji = "\xF0\x9F\x8E\xAE"; // outside the BMP: a surrogate pair when typed
    auto type_units = [](FieldFixture &f, const std::u16string &units) {
        // Five units a frame; a surrogate pair stays in one frame, as the
        // platform delivers whole characters.
        for (size_t at = 0; at < units.size();) {
            InputState s{};
            size_t end = std::min(units.size(), at + 5);
            // If the fifth unit is the first half of a pair, the frame takes a sixth, so that its
            // second half arrives with it.
            if (end < units.size() && units[end - 1] >= 0xD800 && units[end - 1] <= 0xDBFF) end++;
            for (size_t i = at; i < end; i++) s.chars[s.char_count++] = units[i];
            text_field_key_step(&f.field, &f.focus, &s, nullptr, 0);
            at = end;
        }
    };
    FieldFixture typed;
    type_units(typed, u"Caf\u00E9 \u65E5\u672C \u00DCn\u00EFc\u00F6d\u00E9");
    EXPECT_EQ(typed.text(), world);
    // The caret counts stored bytes, not typed units.
    EXPECT_EQ(typed.field.caret, (i32)world.size());

    FieldFixture pair;
    // The unpaired 0xD800 is the fifth unit, so the rule above puts "z" into the same frame. It is
    // therefore dropped for having no partner beside it, not for a partner still to come, and "z"
    // must survive.
    type_units(pair, std::u16string(u"x\U0001F3AEy") + char16_t(0xD800) + u"z" + char16_t(0x0085));
    EXPECT_EQ(pair.text(), "x" + emoji + "yz") << "a lone surrogate and a C1 control are no characters";

    ASSERT_TRUE(os_clipboard_set(world.data(), (u32)world.size()));
    FieldFixture pasted;
    EXPECT_TRUE(pasted.keys({CTRL, KEY_A + 21}));
    EXPECT_EQ(pasted.text(), world);

    // A maximum length takes whole characters only, typed or pasted.
    const std::string cjk = "\xE6\x97\xA5\xE6\x9C\xAC";
    ASSERT_TRUE(os_clipboard_set(cjk.data(), (u32)cjk.size()));
    FieldFixture capped;
    // Built by hand because keys passes no maximum. Each of the two characters takes 3 bytes, so
    // under a maximum of 4 the first fits and the second would make 6.
    InputState paste{};
    paste.keys[CTRL].down = paste.keys[KEY_A + 21].down = paste.keys[KEY_A + 21].pressed = 1;
    text_field_key_step(&capped.field, &capped.focus, &paste, nullptr, 4);
    EXPECT_EQ(capped.text(), "\xE6\x97\xA5");
    InputState more{};
    more.chars[more.char_count++] = 0x00E9;
    text_field_key_step(&capped.field, &capped.focus, &more, nullptr, 4);
    EXPECT_EQ(capped.text(), "\xE6\x97\xA5") << "two more bytes would pass the maximum of 4";
    // The count is still 1, so replacing the unit is enough. One more byte reaches exactly 4,
    // which is allowed.
    more.chars[0] = 'a';
    text_field_key_step(&capped.field, &capped.focus, &more, nullptr, 4);
    EXPECT_EQ(capped.text(), "\xE6\x97\xA5" "a");
}

TEST(TextField, FocusGoesToTheLastFieldThatTookIt) {
    FieldFixture a("a"), b("b");
    // One focus record shared by both fields, in place of each fixture's own.
    UITextFocus focus{};
    a.field.focus_id = 11;
    // An id together with a claim stands for a field that has just taken the focus; its next key
    // step records it in the shared focus.
    a.field.focus_claim = 1;
    InputState none{};
    text_field_key_step(&a.field, &focus, &none, nullptr, 0);
    EXPECT_EQ(focus.field, &a.field);
    EXPECT_EQ(focus.id, 11u);
    b.field.focus_id = 12;
    b.field.focus_claim = 1;
    text_field_key_step(&b.field, &focus, &none, nullptr, 0);
    InputState typing{};
    typing.chars[typing.char_count++] = 'z';
    // The older field learns of its loss in its own step: it ignores the typed character, reports
    // no change and clears its id.
    EXPECT_FALSE(text_field_key_step(&a.field, &focus, &typing, nullptr, 0));
    EXPECT_EQ(a.field.focus_id, 0u);
    EXPECT_EQ(a.text(), "a");
    EXPECT_EQ(focus.field, &b.field);
}

TEST(TextField, ClicksSelectCharactersWordsAndLines) {
    {
        FieldFixture f("hello world");
        f.click(70);
        f.pointer('p', 70, 5, 0.1f); // second press at offset 7 within 0.3 s
        EXPECT_EQ(f.field.anchor, 6);
        EXPECT_EQ(f.field.caret, 11);
        f.pointer('d', 12, 5); // drag left into "hello": extends word by word
        // The anchor moves to the far end of the first word, so "world" stays selected while the
        // caret goes left to the start of "hello".
        EXPECT_EQ(f.field.anchor, 11);
        EXPECT_EQ(f.field.caret, 0);
        f.pointer('r', 12, 5);
        EXPECT_TRUE(f.field.menu_open); // made by a double click
    }
    {
        // Clear of the word's handles (22 pixels around each end).
        FieldFixture f("one\nlonger words\nthree");
        // The constructor wrapped the text as a single line; the second line at y 25 exists only
        // after this.
        f.wrap(0, true);
        f.click(25, 25);
        f.click(25, 25);
        // The third press takes the line, bytes 4 to 16, without the newlines around it.
        f.pointer('p', 25, 25, 0.05f);
        EXPECT_EQ(f.field.anchor, 4);
        EXPECT_EQ(f.field.caret, 16);
        UITextField &field = f.field;
        // A single-line field takes the whole text.
        UITextPointer p{};
        p.x = 25;
        p.y = 25;
        p.pressed = p.down = 1;
        p.dt = 0.05f;
        // Pretends that two clicks have just been made, so the press below counts as the third
        // without repeating them.
        field.click_count = 2;
        field.time_since_click = 0;
        field.anchor = -1;
        text_field_pointer_step(&field, &kMeasure, 20, false, &p);
        EXPECT_EQ(field.anchor, 0);
        EXPECT_EQ(field.caret, 22);
    }
    {
        // 0.31 s apart or 11 pixels apart: two single clicks.
        FieldFixture f("hello world");
        f.click(20);
        f.pointer('p', 20, 5, 0.31f);
        EXPECT_EQ(f.field.click_count, 1);
        f.pointer('r', 20, 5);
        f.pointer('p', 31, 5, 0.05f);
        EXPECT_EQ(f.field.click_count, 1);
    }
    {
        // Mouse drag selects characters; Shift+click extends.
        FieldFixture f("hello world");
        f.pointer('p', 10, 5);
        f.pointer('d', 44, 5);
        f.pointer('r', 44, 5);
        // x 10 is offset 1 and x 44 rounds to 4. A selection dragged with the mouse after a single
        // press opens no menu.
        EXPECT_EQ(f.field.anchor, 1);
        EXPECT_EQ(f.field.caret, 4);
        EXPECT_FALSE(f.field.menu_open);
        UITextPointer p{};
        p.x = 90;
        p.y = 5;
        p.pressed = p.down = 1;
        p.shift = 1;
        // A full second since the last frame keeps this press from counting as a double click.
        p.dt = 1;
        text_field_pointer_step(&f.field, &kMeasure, 20, false, &p);
        EXPECT_EQ(f.field.anchor, 1);
        EXPECT_EQ(f.field.caret, 9);
    }
}

TEST(TextField, TouchTapsLongPressesAndHandles) {
    {
        // A tap in a word puts the caret at its nearer end.
        FieldFixture f("hello world");
        // The 0.4 s before each press is beyond the double-click time, so the taps stay separate.
        f.pointer('p', 30, 5, 0.4f, true);
        EXPECT_EQ(f.field.caret, 11); // left alone until the release
        f.pointer('r', 30, 5, 0.01f, true);
        // "hello" spans 0 to 50, and 30 is nearer to its end. In "world", from 60 to 110, the tap
        // at 70 is nearer to the start, hence 6 below.
        EXPECT_EQ(f.field.caret, 5);
        f.pointer('p', 70, 5, 0.4f, true);
        f.pointer('r', 70, 5, 0.01f, true);
        EXPECT_EQ(f.field.caret, 6);
    }
    {
        // A tap inside the selection toggles the menu and keeps it.
        FieldFixture f("hello world", 11, 6);
        f.pointer('p', 85, 5, 0.4f, true); // clear of both handles
        f.pointer('r', 85, 5, 0.01f, true);
        EXPECT_TRUE(f.field.menu_open);
        EXPECT_EQ(f.field.anchor, 6);
        f.pointer('p', 85, 5, 0.4f, true);
        f.pointer('r', 85, 5, 0.01f, true);
        EXPECT_FALSE(f.field.menu_open);
    }
    {
        // Held 0.5 s still on a field the press focused: the word, then the menu.
        FieldFixture f("hello world");
        f.pointer('p', 72, 5, 0.01f, true, true);
        // Six frames of 0.1 s pass the 0.5 s mark while the finger stays in place. The word is
        // selected during the hold, but the menu waits for the release.
        for (int i = 0; i < 6; i++) f.pointer('d', 72, 5, 0.1f, true);
        EXPECT_TRUE(f.field.long_press);
        EXPECT_EQ(f.field.anchor, 6);
        EXPECT_EQ(f.field.caret, 11);
        f.pointer('r', 72, 5, 0.01f, true);
        EXPECT_TRUE(f.field.menu_open);
    }
    {
        // Dragging the end handle of a selection moves that end.
        FieldFixture f("hello world", 5, 0);
        f.pointer('p', 52, 8); // within 22 pixels of x 50, the end
        EXPECT_EQ(f.field.drag_mode, (u32)UI_TEXT_DRAG_END_HANDLE);
        f.pointer('d', 92, 8);
        EXPECT_EQ(f.field.anchor, 0);
        // The drag to 92 rounds to offset 9, and the other end stays at 0.
        EXPECT_EQ(f.field.caret, 9);
        EXPECT_TRUE(f.field.caret_dragged);
        f.pointer('r', 92, 8);
        EXPECT_TRUE(f.field.menu_open);
    }
}

TEST(TextField, HitAndCaretPositionsFollowTheLines) {
    FieldFixture f("abc def\nxy");
    f.wrap(0, true);
    // Stands in for a line moved right by alignment. Hits and caret positions must both take it
    // into account.
    f.field.lines.items[1].x_offset = 100;
    struct Case {
        f32 x, y;
        i32 want;
    };
    // A hit goes to the nearer edge of a character: 14 gives 1 and 16 gives 2. Left of a line
    // means its start, right of it its end, and a point below the text counts as on the last line,
    // so y 99 gives 10.
    const Case cases[] = {{-5, 5, 0}, {14, 5, 1}, {16, 5, 2}, {500, 5, 7}, {99, 25, 8}, {114, 25, 9}, {130, 99, 10}};
    for (const Case &c : cases)
        EXPECT_EQ(text_field_hit_position(&f.field, &kMeasure, c.x, c.y, 20), c.want) << c.x << "," << c.y;
    i32 line;
    f32 x;
    text_field_caret_position(&f.field, &kMeasure, 9, &line, &x);
    // Byte 9 is one character into the second line, which starts at 8: 100 + 10 = 110.
    EXPECT_EQ(line, 1);
    EXPECT_EQ(x, 110);
    // A password field measures and hits its stars.
    FieldFixture p("abc");
    p.field.password = 1;
    // Wrapped again because the constructor measured letters. Three stars of 7 make 21, and x 15
    // is nearest to the edge at 14, offset 2.
    p.wrap(0, false);
    EXPECT_EQ(std::string(text_field_display_text(&p.field), 3), "***");
    EXPECT_EQ(p.field.lines.items[0].width, 21);
    EXPECT_EQ(text_field_hit_position(&p.field, &kMeasure, 15, 5, 20), 2);
}

TEST(TextField, LineBreaking) {
    struct Case {
        std::string text;
        f32 width;
        bool newlines;
        std::vector<std::string> lines;
    };
    // The space at a wrap belongs to neither line, and a word without spaces is cut where the
    // width ends. Empty text still gives one line, and so does the nothing after a final newline.
    // With newlines off, '\n' stays inside its line.
    const Case cases[] = {
        {"abc def", 50, false, {"abc", "def"}},
        {"aaaaaaa", 30, false, {"aaa", "aaa", "a"}},
        {"", 30, false, {""}},
        {"ab\n", 0, true, {"ab", ""}},
        {"ab\ncd ef", 40, true, {"ab", "cd", "ef"}},
        {"ab\ncd", 0, false, {"ab\ncd"}},
    };
    for (const Case &c : cases) {
        Arena *arena = ARENA_CREATE(JX_MIB(1), 0);
        UITextLineList lines{};
        lines.allocator = allocator_arena(arena);
        ASSERT_TRUE(text_wrap_lines(c.text.data(), (u32)c.text.size(), c.width, c.newlines, fixed_width, nullptr, &lines));
        // Lines are byte ranges with an exclusive end, so they are cut back out of the text for
        // comparison.
        std::vector<std::string> got;
        for (u32 i = 0; i < lines.count; i++)
            got.push_back(c.text.substr(lines.items[i].start, lines.items[i].end - lines.items[i].start));
        EXPECT_EQ(got, c.lines) << c.text;
        arena_destroy(arena);
    }
}

TEST(TextField, BridgeEditsInUtf16Positions) {
    FieldFixture f("h\xC3\xA9llo"); // 6 bytes, 5 units
    // The bridge functions are given only the field, so the measure and line height for caret_rect
    // and position_at_point have to be stored in it.
    f.field.measure = kMeasure;
    f.field.line_height = 20;
    const u32 hints[4] = {};
    UITextInputBridge b = ui_text_field_bridge(&f.field, hints, 0, 0);
    EXPECT_EQ(b.length(&f.field), 5u);
    // The anchor comes first and the caret second, in units. Unit 2 is byte 3, as the accented
    // letter before it takes two bytes.
    b.set_selection(&f.field, 2, 1);
    EXPECT_EQ(f.field.caret, 1);
    EXPECT_EQ(f.field.anchor, 3);
    u32 s, e;
    // The range is returned in ascending order although the caret stands before the anchor.
    b.get_selection(&f.field, &s, &e);
    EXPECT_EQ(s, 1u);
    EXPECT_EQ(e, 2u);
    const u16 x[] = {'X', 0x20AC};
    // The range may be given backwards too. It covers the accented letter, and the caret ends
    // after the new text: 1 + 1 + 3 = 5 bytes.
    b.replace_range(&f.field, 2, 1, x, 2);
    EXPECT_EQ(f.text(), "hX\xE2\x82\xAC" "llo");
    EXPECT_EQ(f.field.caret, 5);
    // Inserts one marked unit at the caret, which stands after three units, so the marked range is
    // 3 to 4.
    b.set_marked_text(&f.field, x, 1, 1, 1);
    u32 ms, me;
    EXPECT_TRUE(b.get_marked_range(&f.field, &ms, &me));
    EXPECT_EQ(ms, 3u);
    EXPECT_EQ(me, 4u);
    b.unmark(&f.field);
    EXPECT_FALSE(b.get_marked_range(&f.field, &ms, &me));
    u16 out[8];
    EXPECT_EQ(b.text_of_range(&f.field, 0, 3, out, 8), 3u);
    EXPECT_EQ(out[2], 0x20AC);
    // The edits changed the text, so the lines must be rebuilt before positions are asked for.
    f.wrap(0, false);
    UITextRect r = b.caret_rect(&f.field, 1);
    EXPECT_EQ(r.x, 10);
    EXPECT_EQ(r.height, 20);
    EXPECT_EQ(b.position_at_point(&f.field, 11, 5), 1u);
}
