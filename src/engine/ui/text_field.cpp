// The text field editing model.
#include "engine/ui/text_field.h"

#include <math.h>

#include "engine/input/input.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/utf.h"
#include "os/os_shell.h"

// Edits UTF-8 text in a growable buffer, keeping the caret, selection anchor and marked range as
// byte offsets into it. A key step and a pointer step turn one frame of input into changes of that
// state, while a table of callbacks offers the same field to a text-input system in UTF-16 offsets
// and converts at the boundary. Hit tests and caret placement read the field's line list, so the
// lines have to be wrapped from the current text before positions are asked for. The frame steps
// and the bridge's edits clamp the offsets once the text has changed.
constexpr u32 TEXT_FIELD_DEFAULT_CAPACITY = 64;
constexpr u32 TEXT_FIELD_CLIPBOARD_SIZE = 8192;
constexpr u32 TEXT_FIELD_DISPLAY_FIRST = 32;
// Horizontal distance within which a press grabs a selection handle; vertically the limit is one
// line height instead.
constexpr f32 TEXT_HANDLE_REACH = 22.0f;
// Measured against summed frame times, so it shares the unit of the pointer's `dt`.
constexpr f32 TEXT_CLICK_TIME = 0.3f;
// Compared with a squared distance, which saves the square root. It bounds both the gap between
// two clicks of a series and the movement that still counts as holding still.
constexpr f32 TEXT_CLICK_SLOP_SQ = 100.0f; // 10 pixels
constexpr f32 TEXT_LONG_PRESS = 0.5f;
// Width of the band inside each visible edge where a drag begins to scroll.
constexpr f32 TEXT_AUTOSCROLL_EDGE = 24.0f;
// Scroll speed per pixel of depth into the edge band, so the view moves faster the further the
// pointer goes.
constexpr f32 TEXT_AUTOSCROLL_SPEED = 29.166668f;

// ---- growth ----

// Doubles `*capacity` (from 8) until it holds `needed`, reallocating through
// the allocator with the contents kept. False (logged) when that fails.
static bool text__grow(Allocator a, void **memory, u32 *capacity, u64 needed, u32 item_size, const char *what) {
    if (needed <= *capacity) return true;
    // A capacity of 64 that must hold 200 goes through 128 to 256. Doubling keeps the number of
    // reallocations small while text is typed byte by byte.
    u64 c = *capacity ? *capacity : 8;
    while (c < needed) c *= 2;
    // `c` is 64 bits wide, so both the item count and the byte size can be tested before the count
    // is narrowed to 32 bits below.
    if (c > 0xFFFFFFFFull || c * item_size > 0xFFFFFFFFull) {
        LOG_WARN("ui", "text_field_grow: % of % items is too large", what, needed);
        return false;
    }
    // An existing block is reallocated and a missing one allocated. If the allocator lacks the
    // function needed, `grown` stays null and takes the failure path, where the caller's pointer
    // and capacity are still the old ones.
    void *grown = nullptr;
    if (*memory && a.realloc) grown = a.realloc(a.context, *memory, c * item_size, 1);
    else if (!*memory && a.alloc) grown = a.alloc(a.context, c * item_size, 16, 1);
    if (!grown) {
        LOG_WARN("ui", "text_field_grow: no memory for % % items", c, what);
        return false;
    }
    *memory = grown;
    *capacity = (u32)c;
    return true;
}

static bool text__reserve(UITextField *f, u64 needed) {
    return text__grow(f->allocator, (void **)&f->buffer, &f->capacity, needed, 1, "text");
}

// The anchor is the fixed end of the selection and the caret the moving end, so either may be the
// larger. An anchor of -1 means none, and an anchor equal to the caret counts as an empty
// selection.
static bool text__has_selection(const UITextField *f) { return f->anchor >= 0 && f->anchor != f->caret; }

// After an edit: the caret inside the text, and an anchor or marked range
// the edit left beyond its end dropped.
static void text__clamp(UITextField *f) {
    if (f->caret < 0) f->caret = 0;
    if (f->caret > f->length) f->caret = f->length;
    if (f->anchor > f->length) f->anchor = -1;
    // A marked range has to fit whole: with a length of 5, a range from 3 to 7 is dropped, not cut
    // down to 3 to 5.
    if (f->marked_end > f->length || f->marked_start > f->marked_end) f->marked_start = f->marked_end = -1;
}

// ---- the record and its buffer ----

void ui_text_field_init(UITextField *f, Allocator allocator, u32 capacity) {
    if (!f) return;
    *f = {};
    f->allocator = allocator;
    // The line list grows through its own allocator, so it needs one before the first wrap.
    f->lines.allocator = allocator;
    f->capacity = capacity ? capacity : TEXT_FIELD_DEFAULT_CAPACITY;
    f->buffer = allocator.alloc ? (char *)allocator.alloc(allocator.context, f->capacity, 16, 1) : nullptr;
    if (!f->buffer) {
        LOG_WARN("ui", "ui_text_field_init: no memory for % bytes", f->capacity);
        // Zero capacity with a null buffer makes the next reserve allocate afresh, so a failed
        // start can still recover on a later edit.
        f->capacity = 0;
    }
    f->anchor = -1;
    f->marked_start = f->marked_end = -1;
}

// Replaces the whole text and puts the caret at its end. On failure the old text, caret and
// selection are left as they were.
bool ui_text_field_set_text(UITextField *f, const char *text, u32 length) {
    if (!f) return false;
    if (!text__reserve(f, length)) return false;
    // The length test lets a caller pass a null pointer for empty text.
    if (length) memmove(f->buffer, text, length);
    f->length = (i32)length;
    f->caret = (i32)length;
    f->anchor = -1;
    text__clamp(f);
    return true;
}

// A null field gives a zero length and a null pointer.
FlowString ui_text_field_get_text(const UITextField *f) { return {0, f ? f->length : 0, f ? f->buffer : nullptr}; }

// Inserts one raw byte with no filter or UTF-8 check; whole characters go through
// text_edit_insert_char. A maximum of zero or less means no limit.
void text_edit_insert(UITextField *f, u8 byte, i32 max_length) {
    if (max_length > 0 && f->length >= max_length) return;
    if (!text__reserve(f, (u64)f->length + 1)) return;
    // The caret may be out of range here, so the insertion point is clamped before the tail is
    // moved.
    i32 at = f->caret < 0 ? 0 : (f->caret > f->length ? f->length : f->caret);
    memmove(f->buffer + at + 1, f->buffer + at, (size_t)(f->length - at));
    f->buffer[at] = (char)byte;
    f->length++;
    f->caret = at + 1;
}

// Removes a single byte, whatever character it belongs to, and ignores a position outside the
// text. The caret stays where it is, so moving it is up to the caller.
void text_edit_delete(UITextField *f, i32 position) {
    if (position < 0 || position >= f->length) return;
    memmove(f->buffer + position, f->buffer + position + 1, (size_t)(f->length - position - 1));
    f->length--;
}



// Removes bytes [from, to) and puts the caret at `from`.
static void text__remove_range(UITextField *f, i32 from, i32 to) {
    from = from < 0 ? 0 : from;
    to = to > f->length ? f->length : to;
    if (to <= from) return;
    memmove(f->buffer + from, f->buffer + to, (size_t)(f->length - to));
    f->length -= to - from;
    f->caret = from;
}

// Needs a selection: with an anchor of -1 the range would run from the start of the text to the
// caret.
static void text__delete_selection(UITextField *f) {
    i32 lo = f->anchor < f->caret ? f->anchor : f->caret;
    i32 hi = f->anchor < f->caret ? f->caret : f->anchor;
    text__remove_range(f, lo, hi);
    f->caret = lo < f->length ? lo : f->length;
    f->anchor = -1;
}

// Swaps the bytes in [start, end) for `bytes` and returns the offset just after them. Replacing 2
// to 4 of "abcdef" with "XYZ" moves "ef" to offset 5, makes the length 7 and returns 5. Caret,
// anchor and marked range are left to the caller. `bytes` must not point into the field's own
// buffer, which may be reallocated and has its tail moved before the copy.
i32 text_field_replace_range(UITextField *f, i32 start, i32 end, const char *bytes, i32 count) {
    if (count < 0) count = 0;
    // The end is clamped to the text first and the start to the end afterwards, so a reversed
    // range becomes a plain insertion: start 8 and end 3 in ten bytes inserts at 3.
    end = end < f->length ? end : f->length;
    end = end < 0 ? 0 : end;
    start = start < end ? start : end;
    start = start < 0 ? 0 : start;
    i32 grown = f->length - (end - start) + count;
    // Memory is needed only when the text gets longer. If there is none, the text stays unchanged.
    if (grown > f->length && !text__reserve(f, (u64)grown)) return start;
    memmove(f->buffer + start + count, f->buffer + end, (size_t)(f->length - end));
    if (count) memcpy(f->buffer + start, bytes, (size_t)count);
    f->length = grown;
    return start + count;
}

// Single steps move by whole UTF-8 characters, so text the caller stored
// with multi-byte characters is never split by an edit.
static bool text__continuation(u8 c) { return (c & 0xC0) == 0x80; }

// Steps back one byte, then over continuation bytes to the lead byte. From offset 2 after a
// two-byte character it passes 1 and stops at 0.
static i32 text__previous_char(const UITextField *f, i32 p) {
    if (p <= 0) return 0;
    p--;
    while (p > 0 && text__continuation((u8)f->buffer[p])) p--;
    return p;
}

static i32 text__next_char(const UITextField *f, i32 p) {
    if (p >= f->length) return f->length;
    p++;
    while (p < f->length && text__continuation((u8)f->buffer[p])) p++;
    return p;
}

// Only ASCII letters, digits and the underscore count, so the bytes of other characters act as
// separators between words.
static bool text__word_byte(u8 c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Skips separators to the left first and then the word before them: in "one two", offset 4 goes
// over the space to 3 and on to 0.
i32 text_word_start(const UITextField *f, i32 p) {
    if (p <= 0) return 0;
    if (p > f->length) p = f->length;
    while (p > 0 && !text__word_byte((u8)f->buffer[p - 1])) p--;
    while (p > 0 && text__word_byte((u8)f->buffer[p - 1])) p--;
    return p;
}

// The mirror of text_word_start: in "one two", offset 3 skips the space to 4 and ends at 7.
i32 text_word_end(const UITextField *f, i32 p) {
    if (p < 0) p = 0;
    while (p < f->length && !text__word_byte((u8)f->buffer[p])) p++;
    while (p < f->length && text__word_byte((u8)f->buffer[p])) p++;
    return p;
}

// Returns the text to measure and draw. For a password this is one star per byte, not per
// character, so a byte offset into the text is also valid in the stars. Neither buffer is
// terminated, so the length has to come from the field.
const char *text_field_display_text(UITextField *f) {
    if (!f->password) return f->buffer;
    u32 needed = (u32)f->length;
    if (!f->display_capacity && needed < TEXT_FIELD_DISPLAY_FIRST) needed = TEXT_FIELD_DISPLAY_FIRST;
    if (!text__grow(f->allocator, (void **)&f->display, &f->display_capacity, needed, 1, "display")) {
        // Never fall back to the typed text: stars from a fixed store instead.
        static char stars[65536];
        // The store is filled on first use, and a first byte that is still zero shows that this
        // has not happened yet.
        if (!stars[0]) memset(stars, '*', sizeof stars);
        return (u32)f->length <= sizeof stars ? stars : "";
    }
    // `display_length` counts the stars already written, and growth keeps them, so only the added
    // ones are filled in. When the text gets shorter the count drops with it.
    for (u32 i = f->display_length; i < (u32)f->length; i++) f->display[i] = '*';
    f->display_length = (u32)f->length;
    return f->display;
}

// ---- keyboard ----

// Everything a user can mean as text: control characters (C0, DEL and C1)
// are the only ones kept out, so no script is silently dropped.
static bool text__printable(u32 c) { return c >= 32 && c != 127 && !(c >= 0x80 && c <= 0x9F); }

// A filter replaces the default rule instead of adding to it. Without one a line break, code 10,
// is refused, so a field that takes several lines needs a filter that lets it through.
static bool text__accepts(UITextFilter filter, u32 c) { return filter ? filter(c) != 0 : text__printable(c); }

// Inserts one character's bytes at the caret when they all fit under a
// non-zero maximum, so the text never ends in half a character.
static bool text__insert_bytes(UITextField *f, const char *bytes, u32 n, i32 max_length) {
    // The sum is taken in 64 bits so it cannot wrap. With a maximum of 5 and a length of 4, a
    // two-byte character is refused whole.
    if (max_length > 0 && (i64)f->length + n > max_length) return false;
    i32 at = f->caret < 0 ? 0 : (f->caret > f->length ? f->length : f->caret);
    i32 before = f->length;
    f->caret = text_field_replace_range(f, at, at, bytes, (i32)n);
    // A failed reserve leaves the length alone, so comparing lengths tells the caller whether
    // anything went in.
    return f->length != before;
}

// An encoded length of zero means the code point has no UTF-8 form, and nothing is inserted.
bool text_edit_insert_char(UITextField *f, u32 codepoint, i32 max_length) {
    char bytes[4];
    u32 n = utf8_encode_codepoint(codepoint, bytes);
    return n && text__insert_bytes(f, bytes, n, max_length);
}

// The typed UTF-16 units as code points: a high surrogate followed by a low
// one is one character; a surrogate without its partner is no character.
static u32 text__typed_codepoints(const u32 *units, u32 count, u32 *out) {
    u32 n = 0;
    for (u32 i = 0; i < count; i++) {
        u32 u = units[i];
        bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
        if (high && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200, which is 0x1F600.
            out[n++] = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            i++;
        } else if (!high && !low) {
            out[n++] = u;
        }
    }
    return n;
}

// Forgets a press, click series or composition in progress and scrolls back to the left edge. The
// text, caret and selection are kept.
void text_field_drop_gestures(UITextField *f) {
    f->pointer_down = 0;
    f->scroll_x = 0;
    f->long_press = 0;
    f->drag_mode = UI_TEXT_DRAG_NONE;
    f->click_count = 0;
    f->caret_dragged = 0;
    f->marked_start = f->marked_end = -1;
}

static void text__give_up_focus(UITextField *f) {
    f->focus_id = 0;
    f->focus_claim = 0;
    text_field_drop_gestures(f);
}

static bool text__copy_selection(UITextField *f) {
    if (!text__has_selection(f)) return false;
    i32 lo = f->anchor < f->caret ? f->anchor : f->caret;
    i32 hi = f->anchor < f->caret ? f->caret : f->anchor;
    ScratchArena scratch;
    Arena *arena = allocator_as_arena(&scratch.allocator);
    // The extra byte is for the terminator written after the copied text.
    if (!arena || arena_remaining(arena) < (u64)(hi - lo) + 1) return false;
    char *text = (char *)arena_alloc(arena, (u64)(hi - lo) + 1, 1, 0);
    memcpy(text, f->buffer + lo, (size_t)(hi - lo));
    text[hi - lo] = 0;
    if (!os_clipboard_set(text, (u32)(hi - lo))) LOG_WARN("ui", "text_field_key_step: the clipboard refused the copy");
    return true;
}

// Pastes over the selection and returns whether the text changed. An empty clipboard or a lack of
// scratch room returns before the selection is touched.
static bool text__paste(UITextField *f, UITextFilter filter, i32 max_length) {
    ScratchArena scratch;
    Arena *arena = allocator_as_arena(&scratch.allocator);
    if (!arena || arena_remaining(arena) < TEXT_FIELD_CLIPBOARD_SIZE) return false;
    char *text = (char *)arena_alloc(arena, TEXT_FIELD_CLIPBOARD_SIZE, 1, 0);
    u32 n = os_clipboard_get(text, TEXT_FIELD_CLIPBOARD_SIZE);
    if (n == 0) return false;
    // Replacing a selection changes the text even when no pasted byte passes.
    bool changed = text__has_selection(f);
    if (changed) text__delete_selection(f);
    // Whole characters only: an invalid byte is no character, and the
    // first character that would pass the maximum ends the paste.
    for (u32 i = 0; i < n;) {
        u32 cp;
        u32 size = utf8_decode(text, n, i, &cp);
        bool valid = cp != 0xFFFFFFFFu;
        if (valid && text__accepts(filter, cp)) {
            // Stopping here, not skipping, keeps a shorter character further on from slipping in
            // after one that did not fit.
            if (max_length > 0 && (i64)f->length + size > max_length) break;
            changed |= text__insert_bytes(f, text + i, size, max_length);
        }
        i += size;
    }
    return changed;
}

// Applies one press of an editing key. The result tells whether the text changed, so pure caret
// moves return false.
static bool text__act(UITextField *f, u32 key, bool word_mode, bool shift) {
    bool selection = text__has_selection(f);
    switch (key) {
    case KEY_BACKSPACE: {
        if (selection) {
            text__delete_selection(f);
            return true;
        }
        i32 from = word_mode ? text_word_start(f, f->caret) : text__previous_char(f, f->caret);
        // Also covers a caret at the start of the text, where there is nothing to delete.
        if (from < 0 || from >= f->caret) return false;
        text__remove_range(f, from, f->caret);
        return true;
    }
    case KEY_DELETE: {
        if (selection) {
            text__delete_selection(f);
            return true;
        }
        i32 to = word_mode ? text_word_end(f, f->caret) : text__next_char(f, f->caret);
        if (to > f->length || to <= f->caret) return false;
        i32 caret = f->caret;
        text__remove_range(f, caret, to);
        f->caret = caret;
        return true;
    }
    case KEY_LEFT:
    case KEY_RIGHT: {
        bool left = key == KEY_LEFT;
        // Without shift an arrow collapses the selection to its left or right edge and does not
        // step further. With anchor 2 and caret 6, left goes to 2 and right stays at 6; with the
        // two swapped the edges come out the same.
        if (!shift && selection) {
            f->caret = (left == (f->anchor < f->caret)) ? f->anchor : f->caret;
            f->anchor = -1;
            return false;
        }
        // The first shifted move plants the anchor at the old caret. Later ones leave it there, so
        // the selection grows or shrinks from that point.
        if (shift && !selection) f->anchor = f->caret;
        if (!shift) f->anchor = -1;
        if (left) f->caret = word_mode ? text_word_start(f, f->caret) : text__previous_char(f, f->caret);
        else f->caret = word_mode ? text_word_end(f, f->caret) : text__next_char(f, f->caret);
        return false;
    }
    case KEY_HOME:
    case KEY_END:
        if (shift && !selection) f->anchor = f->caret;
        if (!shift) f->anchor = -1;
        f->caret = key == KEY_HOME ? 0 : f->length;
        return false;
    default:
        return false;
    }
}

// Different keys pressed in the same frame are applied in this order, not in the order they were
// struck.
static const u32 TEXT_EDIT_KEYS[] = {KEY_BACKSPACE, KEY_DELETE, KEY_LEFT, KEY_RIGHT, KEY_HOME, KEY_END};

// An editing key acts once for every time it went down this frame, the
// system's auto-repeats included: the repeat keeps the pace the user set,
// and a burst that one slow frame gathers is not cut to a single step.
static bool text__edit_keys(UITextField *f, const InputState *input, bool word_mode, bool shift) {
    bool changed = false;
    for (u32 k : TEXT_EDIT_KEYS)
        for (u32 n = input_key_presses(input, k); n > 0; n--) changed |= text__act(f, k, word_mode, shift);
    return changed;
}

// Handles one frame of keyboard input and returns whether the text changed; moving the caret or
// selecting returns false. Typed characters are applied before the editing keys, so a letter and a
// backspace in the same frame remove that letter.
b32 text_field_key_step(UITextField *f, UITextFocus *focus, const InputState *input, UITextFilter filter,
                        i32 max_length) {
    if (!f || !input) return 0;
    if (focus && f->focus_id != 0) {
        // A claim is used up once: it makes this field the owner in the shared focus record. A
        // field without a claim that finds another owner there gives up its focus and handles no
        // keys this frame.
        if (f->focus_claim) {
            focus->field = f;
            f->focus_claim = 0;
        } else if (focus->field && focus->field != f) {
            text__give_up_focus(f);
            return 0;
        }
        focus->id = f->focus_id;
    }
    const KeyState *k = input->keys;
    u32 mods = input_modifiers(input);
    bool control = (mods & INPUT_MOD_CONTROL) != 0;
    bool shift = (mods & INPUT_MOD_SHIFT) != 0;
    bool alt = (mods & INPUT_MOD_ALT) != 0;
    bool word_mode = control || alt;
    bool changed = false;
    if (control) {
        if (k[KEY_A].pressed && f->length > 0) {
            f->anchor = 0;
            f->caret = f->length;
        }
        // Letter keys are addressed by their distance from A, which relies on their codes being
        // consecutive.
        if (k[KEY_A + 2].pressed) text__copy_selection(f); // C
        if (k[KEY_A + 23].pressed && text__copy_selection(f)) { // X
            text__delete_selection(f);
            changed = true;
        }
        // Paste runs once per press, auto-repeats included, while copy, cut and select-all test
        // only the pressed flag.
        for (u32 n = input_key_presses(input, KEY_A + 21); n > 0; n--) changed |= text__paste(f, filter, max_length); // V
    } else {
        // The count is limited to the size of the arrays before any unit is read.
        u32 units = input->char_count < (u32)INPUT_MAX_CHARS ? input->char_count : (u32)INPUT_MAX_CHARS;
        u32 typed[INPUT_MAX_CHARS];
        u32 count = text__typed_codepoints(input->chars, units, typed);
        for (u32 i = 0; i < count; i++) {
            if (!text__accepts(filter, typed[i])) continue;
            // The selection goes only once a character has been accepted, so a refused key does
            // not erase it.
            if (text__has_selection(f)) {
                text__delete_selection(f);
                changed = true;
            }
            changed |= text_edit_insert_char(f, typed[i], max_length);
        }
    }
    changed |= text__edit_keys(f, input, word_mode, shift);
    text__clamp(f);
    return changed;
}

// ---- positions ----

static f32 text__width(const UITextMeasure *m, const char *text, u32 length) {
    if (!length || !m || !m->measure) return 0;
    return m->measure(text, length, m->user);
}

// Turns a point in content coordinates, scrolling already included, into the nearest byte offset.
// Rows above the first or below the last use the nearest line, and a point left or right of the
// text gives that line's start or end.
i32 text_field_hit_position(UITextField *f, const UITextMeasure *m, f32 x, f32 y, f32 line_height) {
    if (!f || f->lines.count == 0) return 0;
    i32 line = line_height > 0 ? (i32)(y / line_height) : 0;
    if (line < 0) line = 0;
    if (line > (i32)f->lines.count - 1) line = (i32)f->lines.count - 1;
    UITextLine l = f->lines.items[line];
    // The line list may be older than the text, so its offsets are cut to the current length
    // before the buffer is read.
    u32 end = l.end < (u32)f->length ? l.end : (u32)f->length;
    u32 start = l.start < end ? l.start : end;
    f32 d = x - l.x_offset;
    if (d <= 0) return (i32)start;
    const char *text = text_field_display_text(f) + start;
    u32 n = end - start;
    if (n == 0 || l.width <= d) return (i32)end;
    u32 lo = 0, hi = n;
    while (lo < hi) {
        // Searches for the longest prefix no wider than `d`, which relies on the width not
        // shrinking as the prefix grows. Rounding `mid` up lets `lo = mid` advance even when only
        // two candidates are left.
        u32 mid = (lo + hi + 1) / 2;
        if (text__width(m, text, mid) <= d) lo = mid;
        else hi = mid - 1;
    }
    if (lo >= n) return (i32)end;
    // The search works in bytes, so both candidates are moved to character boundaries before their
    // widths are compared.
    hi = lo + 1;
    while (hi < n && text__continuation((u8)text[hi])) hi++;
    while (lo > 0 && text__continuation((u8)text[lo])) lo--;
    f32 wlo = text__width(m, text, lo), whi = text__width(m, text, hi);
    // The closer side wins: with edges at 10 and 18, a point at 13 goes to the left one, and the
    // midpoint 14 goes right.
    return (i32)(start + (d - wlo < whi - d ? lo : hi));
}

// The inverse of the hit test: finds the line and x of a byte offset. Both outputs are zero for a
// null field or an empty line list.
void text_field_caret_position(UITextField *f, const UITextMeasure *m, i32 position, i32 *line, f32 *x) {
    *line = 0;
    *x = 0;
    if (!f || f->lines.count == 0) return;
    u32 index = f->lines.count - 1;
    for (u32 i = 0; i < f->lines.count; i++) {
        // The first line whose end reaches the position wins, so an offset shared by the end of
        // one line and the start of the next belongs to the earlier line. A position past every
        // line falls to the last.
        if ((i32)f->lines.items[i].end >= position) {
            index = i;
            break;
        }
    }
    UITextLine l = f->lines.items[index];
    i32 start = (i32)l.start, end = (i32)l.end < f->length ? (i32)l.end : f->length;
    // A space or line break dropped at a wrap lies between two lines, so a position there is
    // pulled to the nearest edge of the chosen line.
    i32 to = position < start ? start : (position > end ? end : position);
    *line = (i32)index;
    *x = l.x_offset + (to > start ? text__width(m, text_field_display_text(f) + start, (u32)(to - start)) : 0);
}

// Splits text into lines, at spaces where possible. "aaa bbb ccc" with room for five equal
// characters gives [0, 3), [4, 7) and [8, 11), the spaces belonging to no line. A width of zero or
// less turns wrapping off. Empty text still yields one empty line, as does the end of text after a
// final line break. False means the list could not grow and holds only the lines made so far.
bool text_wrap_lines(const char *text, u32 length, f32 max_width, b32 break_at_newlines, UITextMeasureFn measure,
                     void *user, UITextLineList *lines) {
    UITextMeasure m{measure, user};
    lines->count = 0;
    u32 a = 0;
    for (;;) {
        u32 b = a, end = length;
        i64 next = -1, last_space = -1;
        for (;; b++) {
            if (b >= length) {
                end = length;
                break;
            }
            if (break_at_newlines && text[b] == '\n') {
                end = b;
                next = b + 1;
                break;
            }
            // Requiring `b > a` gives each line at least one byte, so the loop moves on even when
            // a single character is wider than the limit.
            if (max_width > 0 && b > a && text__width(&m, text + a, b - a + 1) > max_width) {
                // With no space on the line the break falls before the byte that overflowed, and
                // the next line starts with that byte.
                end = last_space >= 0 ? (u32)last_space : b;
                next = last_space >= 0 ? last_space + 1 : b;
                break;
            }
            if (text[b] == ' ') last_space = b;
        }
        if (!text__grow(lines->allocator, (void **)&lines->items, &lines->capacity, (u64)lines->count + 1,
                        sizeof(UITextLine), "lines"))
            return false;
        lines->items[lines->count++] = {a, end, text__width(&m, text + a, end - a), 0};
        if (next < 0) return true;
        a = (u32)next;
    }
}

// ---- pointer ----

static i32 text__line_start(const UITextField *f, i32 p, bool multi_line) {
    // A single-line field is one line whatever bytes it holds, so a triple click there takes the
    // whole text.
    if (!multi_line) return 0;
    while (p > 0 && f->buffer[p - 1] != '\n') p--;
    return p;
}

static i32 text__line_end(const UITextField *f, i32 p, bool multi_line) {
    if (!multi_line) return f->length;
    while (p < f->length && f->buffer[p] != '\n') p++;
    return p;
}

// A tap puts the caret at the nearer end of the word it touches.
static i32 text__snap_to_word(const UITextField *f, i32 p) {
    if (p <= 0) return 0;
    if (p >= f->length) return f->length;
    // With no word byte before it, the position is already at a word's start or between words and
    // stays put.
    if (!text__word_byte((u8)f->buffer[p - 1])) return p;
    i32 start = p, end = p;
    while (start > 0 && text__word_byte((u8)f->buffer[start - 1])) start--;
    while (end < f->length && text__word_byte((u8)f->buffer[end])) end++;
    // In "hello", offset 3 is two from the end and three from the start, so it goes to 5. A tie
    // goes to the start.
    return end - p < p - start ? end : start;
}

// Starts dragging one end of the selection if the press is near it. Returns false with the field
// untouched otherwise, so the caller can go on with a normal press.
static bool text__press_on_handle(UITextField *f, const UITextMeasure *m, f32 lh, const UITextPointer *p) {
    if (!text__has_selection(f)) return false;
    i32 ends[2] = {f->anchor < f->caret ? f->anchor : f->caret, f->anchor < f->caret ? f->caret : f->anchor};
    f32 hx[2], hy[2];
    bool hit[2];
    f32 dist[2];
    for (int i = 0; i < 2; i++) {
        i32 line;
        text_field_caret_position(f, m, ends[i], &line, &hx[i]);
        hy[i] = ((f32)line + 0.5f) * lh;
        f32 dx = p->x - hx[i], dy = p->y - hy[i];
        hit[i] = fabsf(dx) < TEXT_HANDLE_REACH && fabsf(dy) < lh;
        dist[i] = dx * dx + dy * dy;
    }
    if (!hit[0] && !hit[1]) return false;
    // When both handles are in reach, as in a short selection, the nearer one is taken, and the
    // start on a tie.
    int which = hit[0] && (!hit[1] || dist[1] >= dist[0]) ? 0 : 1;
    f->pointer_down = 1;
    f->press_time = 0;
    f->moved = 0;
    f->long_press = 0;
    f->caret_dragged = 0;
    f->click_count = 0;
    f->pending_tap = 0;
    f->menu_open = 0;
    f->press_x = p->x;
    f->press_y = p->y;
    f->drag_mode = which == 0 ? UI_TEXT_DRAG_START_HANDLE : UI_TEXT_DRAG_END_HANDLE;
    // The end that was not grabbed becomes the anchor, so the rest of the drag moves only the
    // caret.
    f->anchor = ends[1 - which];
    f->caret = ends[which];
    // Keeping the offset between pointer and handle stops the caret from jumping when the drag
    // begins.
    f->grab_offset_x = p->x - hx[which];
    f->grab_line_y = hy[which];
    return true;
}

static void text__select_word(UITextField *f, i32 p) {
    f->anchor = text_word_start(f, p);
    f->caret = text_word_end(f, p);
    f->drag_start = f->anchor;
    f->drag_end = f->caret;
    f->drag_mode = UI_TEXT_DRAG_WORDS;
}

// Starts a press. One click places the caret, two select a word, and three or more select a line.
// Handles are tested first, since a press on one must not disturb the selection.
static void text__press(UITextField *f, const UITextMeasure *m, f32 lh, bool multi_line, const UITextPointer *p) {
    if (text__press_on_handle(f, m, lh, p)) return;
    i32 at = text_field_hit_position(f, m, p->x, p->y, lh);
    f32 dx = p->x - f->last_click_x, dy = p->y - f->last_click_y;
    // A late or distant press starts a new series. A handle press sets the count to zero, so the
    // press after it also counts as the first.
    if (f->click_count < 1 || f->time_since_click > TEXT_CLICK_TIME || dx * dx + dy * dy > TEXT_CLICK_SLOP_SQ)
        f->click_count = 1;
    else f->click_count++;
    f->time_since_click = 0;
    f->press_time = 0;
    f->moved = 0;
    f->long_press = 0;
    f->pending_tap = 0;
    f->caret_dragged = 0;
    f->pointer_down = 1;
    f->last_click_x = f->press_x = p->x;
    f->last_click_y = f->press_y = p->y;
    f->focused_by_press = p->focused_by_press ? 1 : 0;
    if (f->click_count == 1) {
        f->drag_mode = UI_TEXT_DRAG_CHARACTERS;
        if (p->touch) {
            // A touch may still become a tap, a long press or a drag, so caret and menu wait for
            // that to be decided. The menu state is saved so that a tap on the selection can
            // toggle it.
            f->saved_menu = f->menu_open;
            f->pending_tap = 1;
        } else {
            f->menu_open = 0;
            if (p->shift) {
                if (!text__has_selection(f)) f->anchor = f->caret;
                f->caret = at;
            } else {
                // Both ends start at the same offset, so a mouse drag selects by moving only the
                // caret. The release drops the anchor if they are still equal.
                f->caret = f->anchor = at;
            }
        }
    } else if (f->click_count == 2) {
        text__select_word(f, at);
        f->menu_open = 0;
    } else {
        f->anchor = text__line_start(f, at, multi_line);
        f->caret = text__line_end(f, at, multi_line);
        f->drag_start = f->anchor;
        f->drag_end = f->caret;
        f->drag_mode = UI_TEXT_DRAG_LINES;
        f->menu_open = 0;
    }
}

// Scrolls while a drag is near or past a visible edge, then returns the pointer in content
// coordinates under the new scroll. A pointer 4 pixels from the left is 20 deep in the band and
// scrolls about 9.7 pixels in a sixtieth of a second.
static void text__autoscroll(UITextField *f, bool multi_line, const UITextPointer *p, f32 *x, f32 *y) {
    f32 vx = p->x - f->scroll_x, vy = p->y - f->scroll_y;
    if (p->visible_width > 0) {
        if (vx < TEXT_AUTOSCROLL_EDGE) f->scroll_x -= (TEXT_AUTOSCROLL_EDGE - vx) * p->dt * TEXT_AUTOSCROLL_SPEED;
        else if (vx > p->visible_width - TEXT_AUTOSCROLL_EDGE)
            f->scroll_x += (vx - (p->visible_width - TEXT_AUTOSCROLL_EDGE)) * p->dt * TEXT_AUTOSCROLL_SPEED;
    }
    if (multi_line && p->visible_height > 0) {
        if (vy < TEXT_AUTOSCROLL_EDGE) f->scroll_y -= (TEXT_AUTOSCROLL_EDGE - vy) * p->dt * TEXT_AUTOSCROLL_SPEED;
        else if (vy > p->visible_height - TEXT_AUTOSCROLL_EDGE)
            f->scroll_y += (vy - (p->visible_height - TEXT_AUTOSCROLL_EDGE)) * p->dt * TEXT_AUTOSCROLL_SPEED;
    }
    if (f->scroll_x < 0) f->scroll_x = 0;
    if (f->scroll_y < 0) f->scroll_y = 0;
    *x = vx + f->scroll_x;
    *y = vy + f->scroll_y;
}

// Continues a press while the pointer is held. The drag mode chosen at the press decides which end
// of the selection follows the pointer.
static void text__drag(UITextField *f, const UITextMeasure *m, f32 lh, bool multi_line, const UITextPointer *p) {
    f->press_time += p->dt;
    f32 mx = p->x - f->press_x, my = p->y - f->press_y;
    if (mx * mx + my * my > TEXT_CLICK_SLOP_SQ) f->moved = 1;
    f32 x = p->x, y = p->y;
    u32 mode = f->drag_mode;
    // The range test relies on the word, line and handle modes being numbered in sequence. A touch
    // that is not yet a long press does not scroll here.
    if ((mode >= UI_TEXT_DRAG_WORDS && mode <= UI_TEXT_DRAG_END_HANDLE) || f->long_press ||
        (!p->touch && mode == UI_TEXT_DRAG_CHARACTERS))
        text__autoscroll(f, multi_line, p, &x, &y);
    i32 at = text_field_hit_position(f, m, x, y, lh);
    if (mode == UI_TEXT_DRAG_CHARACTERS) {
        if (!p->touch) {
            f->caret = at;
        } else if (f->long_press) {
            f->anchor = -1;
            f->caret = at;
        } else {
            // Once the finger has moved too far, the release no longer acts as a tap and a long
            // press can no longer begin.
            if (f->moved) f->pending_tap = 0;
            if (!f->moved && f->press_time >= TEXT_LONG_PRESS) {
                f->long_press = 1;
                f->pending_tap = 0;
                f->menu_open = 0;
                // If this press also gave the field its focus, holding selects the word under it;
                // in a field that already had focus it moves the caret.
                if (f->focused_by_press) {
                    text__select_word(f, at);
                } else {
                    f->anchor = -1;
                    f->caret = at;
                }
            }
        }
    } else if (mode == UI_TEXT_DRAG_WORDS || mode == UI_TEXT_DRAG_LINES) {
        bool words = mode == UI_TEXT_DRAG_WORDS;
        // The word or line first selected always stays covered. In "one two three" with "two" at 4
        // to 7, a pointer at 10 gives anchor 4 and caret 13, and a pointer at 2 turns the anchor
        // to 7 with the caret at 0.
        if (at >= f->drag_end) {
            f->anchor = f->drag_start;
            f->caret = words ? text_word_end(f, at) : text__line_end(f, at, multi_line);
        } else if (at > f->drag_start) {
            f->anchor = f->drag_start;
            f->caret = f->drag_end;
        } else {
            f->anchor = f->drag_end;
            f->caret = words ? text_word_start(f, at) : text__line_start(f, at, multi_line);
        }
    } else if (mode == UI_TEXT_DRAG_START_HANDLE || mode == UI_TEXT_DRAG_END_HANDLE) {
        f32 rows = lh > 0 ? truncf(fabsf(y - f->press_y) / lh) : 0;
        if (y < f->press_y) rows = -rows;
        i32 caret = text_field_hit_position(f, m, x - f->grab_offset_x, f->grab_line_y + rows * lh, lh);
        // The caret may pass the anchor but never land on it, so a handle drag cannot empty the
        // selection.
        if (caret != f->anchor) f->caret = caret;
    }
    bool dragging_caret = f->long_press || f->drag_mode == UI_TEXT_DRAG_START_HANDLE ||
                          f->drag_mode == UI_TEXT_DRAG_END_HANDLE;
    f->caret_dragged = dragging_caret ? 1 : 0;
    if (dragging_caret) {
        i32 line;
        // Stores where the dragged caret now sits, as a line and an x in content coordinates.
        text_field_caret_position(f, m, f->caret, &line, &f->drag_x);
        f->drag_line = (u32)line;
    }
}

static void text__release(UITextField *f, const UITextMeasure *m, f32 lh, const UITextPointer *p) {
    // Mode and long press are copied before the reset because the menu decision at the end still
    // needs them.
    u32 mode = f->drag_mode;
    bool long_press = f->long_press != 0;
    f->pointer_down = 0;
    f->long_press = 0;
    f->drag_mode = UI_TEXT_DRAG_NONE;
    f->caret_dragged = 0;
    if (f->pending_tap) {
        f->pending_tap = 0;
        i32 at = text_field_hit_position(f, m, p->x, p->y, lh);
        if (text__has_selection(f)) {
            i32 lo = f->anchor < f->caret ? f->anchor : f->caret;
            i32 hi = f->anchor < f->caret ? f->caret : f->anchor;
            // A tap on the selection, edges included, keeps it and toggles the menu from its state
            // before the press.
            if (at >= lo && at <= hi) {
                f->menu_open = f->saved_menu ? 0 : 1;
                return;
            }
        }
        f->caret = text__snap_to_word(f, at);
        f->anchor = -1;
        f->menu_open = 0;
        return;
    }
    if (f->anchor == f->caret) f->anchor = -1;
    bool selection = text__has_selection(f);
    bool made_by_gesture = mode >= UI_TEXT_DRAG_WORDS || long_press;
    // The menu opens after a selection made by word, line or handle, or after any long press.
    // Dragging out characters with a mouse leaves it closed.
    f->menu_open = (selection && made_by_gesture) || (long_press && !selection) ? 1 : 0;
}

// Runs one frame of pointer input in the order press, drag, release, so a press and a release in
// the same frame form a complete click.
void text_field_pointer_step(UITextField *f, const UITextMeasure *m, f32 line_height, b32 multi_line,
                             const UITextPointer *p) {
    if (!f || !m || !p) return;
    // Time is added before the press is handled, so the click interval includes the current frame.
    f->time_since_click += p->dt;
    if (p->pressed) text__press(f, m, line_height, multi_line, p);
    if (p->down && !p->released && f->pointer_down) text__drag(f, m, line_height, multi_line, p);
    if (p->released) text__release(f, m, line_height, p);
    text__clamp(f);
}

// ---- the text-input bridge ----

static u32 text__utf16_of(UITextField *f, i32 byte) {
    return utf16_index_of_utf8_offset(f->buffer, (u32)f->length, (u32)(byte < 0 ? 0 : byte));
}
static i32 text__byte_of(UITextField *f, u32 unit) {
    return (i32)utf8_offset_of_utf16_index(f->buffer, (u32)f->length, unit);
}
// The text-input side may give a range in either direction. It is sorted in UTF-16 units first and
// converted to bytes afterwards.
static void text__sorted_bytes(UITextField *f, u32 a, u32 b, i32 *lo, i32 *hi) {
    if (a > b) {
        u32 t = a;
        a = b;
        b = t;
    }
    *lo = text__byte_of(f, a);
    *hi = text__byte_of(f, b);
}

static u32 text__bridge_length(UITextField *f) { return text__utf16_of(f, f->length); }

static u32 text__bridge_text_of_range(UITextField *f, u32 a, u32 b, u16 *out, u32 capacity) {
    i32 lo, hi;
    text__sorted_bytes(f, a, b, &lo, &hi);
    u32 needed = utf8_to_utf16(f->buffer + lo, (u32)(hi - lo), out, capacity);
    // The conversion may report more units than fit, so the result is limited to the capacity
    // given.
    return needed < capacity ? needed : capacity;
}

// UTF-16 in, UTF-8 in scratch memory out (4 bytes per unit + 1); -1 without room.
static i32 text__utf8_in_scratch(Arena *arena, const u16 *text, u32 count, char **out) {
    // Four bytes per unit is ample: a single unit takes at most three bytes in UTF-8, and a
    // surrogate pair takes four for its two units.
    u64 size = (u64)count * 4 + 1;
    if (!arena || arena_remaining(arena) < size) return -1;
    *out = (char *)arena_alloc(arena, size, 1, 0);
    u32 n = utf16_to_utf8(text, count, *out, (u32)size);
    return (i32)(n < size ? n : size - 1);
}

static void text__bridge_replace_range(UITextField *f, u32 a, u32 b, const u16 *text, u32 count) {
    i32 lo, hi;
    text__sorted_bytes(f, a, b, &lo, &hi);
    ScratchArena scratch;
    char *bytes = nullptr;
    i32 n = text__utf8_in_scratch(allocator_as_arena(&scratch.allocator), text, count, &bytes);
    if (n < 0) return;
    f->caret = text_field_replace_range(f, lo, hi, bytes, n);
    f->anchor = -1;
    f->marked_start = f->marked_end = -1;
    text__clamp(f);
}

static void text__bridge_get_selection(UITextField *f, u32 *start, u32 *end) {
    i32 lo = f->caret, hi = f->caret;
    if (f->anchor >= 0) {
        lo = f->anchor < f->caret ? f->anchor : f->caret;
        hi = f->anchor < f->caret ? f->caret : f->anchor;
    }
    *start = text__utf16_of(f, lo);
    *end = text__utf16_of(f, hi);
}

// The first offset becomes the anchor and the second the caret, so the direction of the selection
// is kept. Equal offsets only place the caret.
static void text__bridge_set_selection(UITextField *f, u32 a, u32 b) {
    i32 ba = text__byte_of(f, a), bb = text__byte_of(f, b);
    f->caret = bb;
    f->anchor = ba == bb ? -1 : ba;
    text__clamp(f);
}

// Shows text that is still being composed. It replaces the previous marked range if that is valid,
// otherwise the selection, otherwise it is inserted at the caret. Each update thus takes the place
// of the one before it.
static void text__bridge_set_marked_text(UITextField *f, const u16 *text, u32 count, u32 a, u32 b) {
    i32 lo, hi;
    if (f->marked_start >= 0 && f->marked_start <= f->marked_end && f->marked_end <= f->length) {
        lo = f->marked_start;
        hi = f->marked_end;
    } else if (f->anchor >= 0) {
        lo = f->anchor < f->caret ? f->anchor : f->caret;
        hi = f->anchor < f->caret ? f->caret : f->anchor;
    } else {
        lo = hi = f->caret;
    }
    ScratchArena scratch;
    char *bytes = nullptr;
    i32 n = text__utf8_in_scratch(allocator_as_arena(&scratch.allocator), text, count, &bytes);
    if (n < 0) return;
    i32 end = text_field_replace_range(f, lo, hi, bytes, n);
    lo = end - n;
    // Empty text ends the composition, leaving no marked range behind.
    f->marked_start = count ? lo : -1;
    f->marked_end = count ? end : -1;
    // The requested selection is counted in UTF-16 units within the new text, so it is converted
    // against those bytes and then shifted to where they were placed.
    i32 ca = (i32)utf8_offset_of_utf16_index(bytes, (u32)n, a);
    i32 cb = (i32)utf8_offset_of_utf16_index(bytes, (u32)n, b);
    f->caret = lo + cb;
    f->anchor = a == b ? -1 : lo + ca;
    text__clamp(f);
}

static b32 text__bridge_get_marked_range(UITextField *f, u32 *start, u32 *end) {
    if (f->marked_start < 0 || f->marked_start >= f->marked_end) return 0;
    *start = text__utf16_of(f, f->marked_start);
    *end = text__utf16_of(f, f->marked_end);
    return 1;
}

// Clearing the start is enough, because the bridge's readers of the marked range test it first.
// The composed text stays as ordinary text.
static void text__bridge_unmark(UITextField *f) { f->marked_start = -1; }

// Without a measure function no position can be worked out, so the rectangle is empty. Otherwise
// scrolling is subtracted to go from content to view coordinates.
static UITextRect text__bridge_caret_rect(UITextField *f, u32 position) {
    if (!f->measure.measure) return {};
    i32 line;
    f32 x;
    text_field_caret_position(f, &f->measure, text__byte_of(f, position), &line, &x);
    return {f->content_x + x - f->scroll_x, f->content_y + (f32)line * f->line_height - f->scroll_y, 2,
            f->line_height};
}

// Fills one rectangle per line the range covers, up to `capacity`, and returns how many were
// written.
static u32 text__bridge_selection_rects(UITextField *f, u32 a, u32 b, UITextRect *out, u32 capacity) {
    if (!f->measure.measure || f->lines.count == 0) return 0;
    i32 lo, hi, line_a, line_b;
    f32 xa, xb;
    text__sorted_bytes(f, a, b, &lo, &hi);
    text_field_caret_position(f, &f->measure, lo, &line_a, &xa);
    text_field_caret_position(f, &f->measure, hi, &line_b, &xb);
    u32 n = 0;
    for (i32 line = line_a; line <= line_b && n < capacity; line++) {
        const UITextLine &l = f->lines.items[line];
        // Only the first and last lines are cut at the range's ends; those between are covered
        // over their full width.
        f32 x0 = line == line_a ? xa : l.x_offset;
        f32 x1 = line == line_b ? xb : l.x_offset + l.width;
        // Blank lines and ranges without width produce no rectangle, so the count can be lower
        // than the number of lines.
        if (x1 <= x0) continue;
        out[n++] = {f->content_x + x0 - f->scroll_x, f->content_y + (f32)line * f->line_height - f->scroll_y, x1 - x0,
                    f->line_height};
    }
    return n;
}

// The rectangle stays all zero when the range covers nothing visible.
static UITextRect text__bridge_first_rect(UITextField *f, u32 a, u32 b) {
    UITextRect r{};
    text__bridge_selection_rects(f, a, b, &r, 1);
    return r;
}

// Adds the scroll back and removes the content origin, the reverse of the step in
// text__bridge_caret_rect, before the hit test.
static u32 text__bridge_position_at_point(UITextField *f, f32 x, f32 y) {
    if (!f->measure.measure) return 0;
    i32 at = text_field_hit_position(f, &f->measure, x - f->content_x + f->scroll_x, y - f->content_y + f->scroll_y,
                                     f->line_height);
    return text__utf16_of(f, at);
}

// Builds the callback table for one field. It stores the field's pointer, so the field must
// outlive the table and stay at the same address. Null hints become zeros.
UITextInputBridge ui_text_field_bridge(UITextField *field, const u32 keyboard_hints[4], u32 password, u32 multi_line) {
    UITextInputBridge b{};
    b.field = field;
    b.length = text__bridge_length;
    b.text_of_range = text__bridge_text_of_range;
    b.replace_range = text__bridge_replace_range;
    b.get_selection = text__bridge_get_selection;
    b.set_selection = text__bridge_set_selection;
    b.set_marked_text = text__bridge_set_marked_text;
    b.get_marked_range = text__bridge_get_marked_range;
    b.unmark = text__bridge_unmark;
    b.caret_rect = text__bridge_caret_rect;
    b.first_rect = text__bridge_first_rect;
    b.selection_rects = text__bridge_selection_rects;
    b.position_at_point = text__bridge_position_at_point;
    for (int i = 0; i < 4; i++) b.keyboard_hints[i] = keyboard_hints ? keyboard_hints[i] : 0;
    b.password = password;
    b.multi_line = multi_line;
    return b;
}
