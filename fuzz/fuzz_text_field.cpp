// Fuzzes the text field editing model: the input is read as frames of held
// keys, typed characters, clipboard text, pointer presses, drags and
// releases (mouse and touch), line breaking and bridge edits. The caret,
// the anchor, the marked range and every line must stay inside the text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "engine/input/input.h"
#include "engine/ui/text_field.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_shell.h"

namespace {

// Feeds out the input one byte at a time. Past the end it gives 0, so a step begun on the last
// bytes still finishes with well-defined values and the outer loop stops at its next check of
// done().
struct Reader {
    const uint8_t *data;
    size_t size, at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    bool done() const { return at >= size; }
};

// Gives each byte its own width from 4 to 12, so breaking and hit tests meet uneven advances: 'a'
// is 97, 97 % 9 is 7, and the result is 11. Widths are summed by byte, so a multi-byte character
// is as wide as its bytes together.
f32 width_of(const char *text, u32 length, void *) {
    f32 w = 0;
    for (u32 i = 0; i < length; i++) w += 4 + (f32)((u8)text[i] % 9);
    return w;
}

// Run after each frame. An anchor of -1 is accepted beside the positions 0 to length, while the
// caret must always be a real position.
void check(const UITextField &f) {
    if (f.length < 0 || (u32)f.length > f.capacity) __builtin_trap();
    if (f.caret < 0 || f.caret > f.length) __builtin_trap();
    if (f.anchor < -1 || f.anchor > f.length) __builtin_trap();
    for (u32 i = 0; i < f.lines.count; i++)
        if (f.lines.items[i].start > f.lines.items[i].end || f.lines.items[i].end > (u32)f.length) __builtin_trap();
}

// A key's place in this table is its bit in the held mask of the keys step. The 13 entries fit the
// 16 bits read there; more than 16 would need a wider read.
const u32 KEYS[] = {KEY_BACKSPACE, KEY_DELETE, KEY_LEFT,        KEY_RIGHT, KEY_HOME,          KEY_END,
                    KEY_A,         KEY_A + 2,  KEY_A + 21,      KEY_A + 23, KEY_LEFT_CONTROL, KEY_LEFT_SHIFT,
                    KEY_LEFT_ALT};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The static initialisers run once per process, in this order: the OS layer first, then the
    // thread context, then the arena. Later inputs reuse all three.
    static bool started = (os_init(), true);
    static ThreadContext ctx;
    static bool context = (tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_MIB(64), JX_KIB(64)), tctx_set_current(&ctx), true);
    (void)started;
    (void)context;
    static Arena *arena = ARENA_CREATE(JX_GIB(1), 0);
    // The field of the previous input allocated from this arena, so the reset releases it and each
    // input starts with empty storage.
    arena_reset(arena);
    Reader r{data, size};
    UITextField f;
    ui_text_field_init(&f, allocator_arena(arena), r.byte() % 4 ? 0 : 8);
    f.password = r.byte() % 5 == 0;
    UITextMeasure m{width_of, nullptr};
    f.measure = m;
    f.line_height = 12;
    UITextFocus focus{};
    f.focus_id = 7;
    f.focus_claim = 1;
    bool multi = r.byte() & 1;
    InputState input{};
    // The cap of 300 frames bounds the time one input can take, however long it is.
    for (int frame = 0; frame < 300 && !r.done(); frame++) {
        u8 op = r.byte();
        // The remainder picks the step, while the top bit of the same byte decides after the step
        // whether lines are broken again at width 60.
        switch (op % 6) {
        case 0: { // keys
            u32 held = r.byte() | (u32)r.byte() << 8;
            for (u32 k = 0; k < JX_COUNT(KEYS); k++) {
                bool down = (held >> k) & 1;
                // Pressed marks only the frame in which a key goes down, so it has to be worked
                // out from the old down state before the next line overwrites it.
                input.keys[KEYS[k]].pressed = down && !input.keys[KEYS[k]].down;
                input.keys[KEYS[k]].down = down;
            }
            input.char_count = r.byte() % 4;
            for (u32 i = 0; i < input.char_count; i++) input.chars[i] = r.byte();
            text_field_key_step(&f, &focus, &input, nullptr, r.byte() % 3 ? 0 : 20);
            break;
        }
        case 1: { // clipboard
            char text[64];
            u32 n = r.byte() % sizeof text;
            for (u32 i = 0; i < n; i++) text[i] = (char)r.byte();
            os_clipboard_set(text, n);
            break;
        }
        case 2: { // pointer
            UITextPointer p{};
            // The signed cast puts some presses left of and above the text: x runs from -256 to
            // 254 and y from -128 to 127.
            p.x = (f32)(int8_t)r.byte() * 2;
            p.y = (f32)(int8_t)r.byte();
            p.visible_width = (f32)r.byte();
            p.visible_height = (f32)r.byte();
            u8 flags = r.byte();
            p.touch = flags & 1;
            p.focused_by_press = (flags >> 1) & 1;
            p.shift = (flags >> 2) & 1;
            p.pressed = (flags >> 3) & 1;
            p.down = (flags >> 4) & 1;
            p.released = (flags >> 5) & 1;
            p.dt = (f32)r.byte() / 200.0f;
            text_field_pointer_step(&f, &m, 12, multi, &p);
            break;
        }
        case 3: // lines
            text_wrap_lines(text_field_display_text(&f), (u32)f.length, (f32)(r.byte() % 120), multi, width_of, nullptr,
                            &f.lines);
            break;
        case 4: { // bridge
            UITextInputBridge b = ui_text_field_bridge(&f, nullptr, 0, multi);
            u16 units[8];
            u32 n = r.byte() % 8;
            for (u32 i = 0; i < n; i++) units[i] = (u16)(r.byte() | r.byte() << 8);
            // The two positions run from 0 to 39 in either order, so ranges may be reversed or lie
            // past the end of the text, and the bridge has to cope with both.
            u32 a = r.byte() % 40, c = r.byte() % 40;
            switch (r.byte() % 6) {
            case 0: b.replace_range(&f, a, c, units, n); break;
            // Taking the remainder by n + 1 keeps both selection ends within 0 to n, and avoids
            // dividing by zero when no units are marked.
            case 1: b.set_marked_text(&f, units, n, a % (n + 1), c % (n + 1)); break;
            case 2: b.set_selection(&f, a, c); break;
            case 3: b.text_of_range(&f, a, c, units, 8); break;
            case 4: {
                UITextRect rects[4];
                b.selection_rects(&f, a, c, rects, 4);
                b.caret_rect(&f, a);
                b.position_at_point(&f, (f32)a * 3, (f32)c);
                break;
            }
            default: b.unmark(&f); break;
            }
            break;
        }
        default: { // the caller's own text, stored as it is
            char text[48];
            u32 n = r.byte() % sizeof text;
            for (u32 i = 0; i < n; i++) text[i] = (char)r.byte();
            ui_text_field_set_text(&f, text, n);
            break;
        }
        }
        // The widget breaks lines after every change; the field's positions
        // read them.
        if (op & 0x80)
            text_wrap_lines(text_field_display_text(&f), (u32)f.length, 60, multi, width_of, nullptr, &f.lines);
        else if (f.lines.count && f.lines.items[f.lines.count - 1].end > (u32)f.length)
            text_wrap_lines(text_field_display_text(&f), (u32)f.length, 0, multi, width_of, nullptr, &f.lines);
        check(f);
    }
    return 0;
}
