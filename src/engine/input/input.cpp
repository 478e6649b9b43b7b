/*
 * Builds input events and folds one frame of them into a lasting state of levels and one-frame
 * edges. The builders pack values into three payload words that are read back as integers or
 * floats by event type, so builder and reader must agree on the layout. An update ends the
 * previous edges, applies events in their order, then focus loss, then pads, and last lets a touch
 * act as the pointer and left mouse button. Later steps read flags set by earlier ones, so this
 * order matters. The state belongs to the caller, and the queries at the end only read it.
 */
#include "engine/input/input.h"

#include <math.h>

#include "lib/log.h"

static_assert(sizeof(InputEvent) == 24, "an input event is 24 bytes");
static_assert(sizeof(PadState) == 32, "a pad state is 32 bytes");
// Thirteen four-byte fields without padding; adding a field to TouchState means changing this
// count.
static_assert(sizeof(TouchState) == 13 * 4, "a touch is 13 words");

// ---- snapshot ----

bool input_snapshot_push(InputSnapshot *s, const InputEvent *e) {
    if (s->event_count >= INPUT_MAX_EVENTS) return false;
    s->events[s->event_count++] = *e;
    return true;
}

InputEvent input_event_key(u32 type, u32 key) {
    InputEvent e = {};
    e.type = type;
    e.a.u = key;
    return e;
}

InputEvent input_event_key_with_mods(u32 key, u32 mods) {
    InputEvent e = input_event_key(INPUT_EVENT_KEY_DOWN, key);
    // The extra bit tells a press made with no modifiers held apart from an event that carries no
    // modifier information.
    e.mods = mods | INPUT_MOD_KNOWN;
    return e;
}

InputEvent input_event_scroll(f32 horizontal, f32 vertical) {
    InputEvent e = {};
    e.type = INPUT_EVENT_SCROLL;
    e.a.f = horizontal;
    e.b.f = vertical;
    return e;
}

InputEvent input_event_character(u32 code_unit) {
    InputEvent e = {};
    e.type = INPUT_EVENT_CHARACTER;
    e.a.u = code_unit;
    return e;
}

// Payload layout for touches: a holds the id, b the x and c the y. input__touch_begin and
// input__touch_moved read it in this order.
InputEvent input_event_touch(u32 type, u32 id, f32 x, f32 y) {
    InputEvent e = {};
    e.type = type;
    e.a.u = id;
    e.b.f = x;
    e.c.f = y;
    return e;
}

// Splits the address into its low word in a and high word in b, which input__apply_text joins
// again. The bytes themselves are not copied here.
InputEvent input_event_text(const char *text, u32 value) {
    InputEvent e = {};
    u64 p = (u64)(uintptr_t)text;
    e.type = INPUT_EVENT_TEXT;
    e.a.u = (u32)p;
    e.b.u = (u32)(p >> 32);
    e.c.u = value;
    return e;
}

// ---- state ----

InputState *input_init(InputState *s) {
    memset(s, 0, sizeof *s);
    s->mode = INPUT_MODE_MOUSE;
    return s;
}

// The change flag is sticky within a frame: going from mouse to touch and back to mouse still
// leaves it at 1.
static void input__set_mode(InputState *s, u32 mode) {
    if (s->mode != mode) s->mode_changed = 1;
    s->mode = mode;
}

static void input__clear_key_edges(KeyState *k) {
    // The release takes effect on the level here, one update late, so it must be read before the
    // flag is cleared. A held key (down 1, released 0) keeps its level.
    if (k->released) k->down = 0;
    k->pressed = 0;
    k->released = 0;
}

void input_clear_edges(InputState *s) {
    for (KeyState &k : s->keys) input__clear_key_edges(&k);
    for (PadInput &p : s->pads) {
        for (KeyState &b : p.buttons) input__clear_key_edges(&b);
        p.connected_now = 0;
        p.disconnected_now = 0;
    }
    s->scroll_x = 0;
    s->scroll_y = 0;
    s->press_mods = 0;
    memset(s->press_counts, 0, sizeof s->press_counts);
    s->char_count = 0;
    s->has_text = 0;
    for (TouchState &t : s->touches) {
        if (!t.active && !t.ended) continue;
        // Without a move event this frame, the difference between current and previous position is
        // then zero.
        t.previous_x = t.x;
        t.previous_y = t.y;
        t.began = 0;
        // An ended touch keeps its slot for the whole frame in which it ended, so readers can
        // still see it; the slot becomes free here.
        if (t.ended) {
            t.active = 0;
            t.ended = 0;
        }
    }
    s->mode_changed = 0;
}

static TouchState *input__active_touch(InputState *s, u32 id) {
    for (TouchState &t : s->touches)
        if (t.active && t.id == id) return &t;
    return nullptr;
}

// Takes the first inactive slot. A touch that ended earlier in the same frame still occupies its
// slot, so it cannot be reused until the next update. When all slots are taken the touch is
// dropped, and its later move and end events find no match.
static void input__touch_begin(InputState *s, const InputEvent *e, f32 time) {
    TouchState *slot = nullptr;
    for (TouchState &t : s->touches) {
        if (!t.active) {
            slot = &t;
            break;
        }
    }
    if (!slot) {
        LOG_INFO("engine", "too many concurrent touches, max %. skipping touch id %", (u32)INPUT_MAX_TOUCHES, e->a.u);
        return;
    }
    *slot = {};
    slot->id = e->a.u;
    slot->active = 1;
    slot->began = 1;
    slot->start_time = slot->time = time;
    slot->start_x = slot->x = slot->previous_x = e->b.f;
    slot->start_y = slot->y = slot->previous_y = e->c.f;
}

static void input__touch_moved(TouchState *t, const InputEvent *e, f32 time) {
    t->previous_x = t->x;
    t->previous_y = t->y;
    t->time = time;
    t->x = e->b.f;
    t->y = e->c.f;
}

static void input__apply_text(InputState *s, const InputEvent *e) {
    const char *text = (const char *)(uintptr_t)((u64)e->a.u | ((u64)e->b.u << 32));
    u32 len = 0;
    // Copies at most INPUT_TEXT_SIZE - 1 = 1023 bytes, which leaves room for the terminator. A
    // null pointer gives an empty string but still sets has_text, and a second text event in the
    // frame replaces the first.
    if (text)
        while (len < INPUT_TEXT_SIZE - 1 && text[len]) len++;
    if (len) memcpy(s->text, text, len);
    s->text[len] = 0;
    s->text_value = e->c.u;
    s->has_text = 1;
}

static void input__apply_event(InputState *s, const InputEvent *e, f32 time) {
    switch (e->type) {
    case INPUT_EVENT_KEY_DOWN:
        if (e->a.u < KEY_COUNT) {
            KeyState &k = s->keys[e->a.u];
            // Auto-repeats of a held key do not set the edge again; they only raise press_counts
            // below.
            if (!k.down) k.pressed = 1;
            k.down = 1;
            // Down again after a release earlier in this frame: it stays down.
            k.released = 0;
            s->press_counts[e->a.u]++;
            if (e->mods & INPUT_MOD_KNOWN) s->press_mods = e->mods;
            input__set_mode(s, INPUT_MODE_MOUSE);
        }
        break;
    case INPUT_EVENT_KEY_UP:
        if (e->a.u < KEY_COUNT) {
            KeyState &k = s->keys[e->a.u];
            // An up event for a key that is not down makes no edge. A key that goes down and up
            // within one frame ends with down, pressed and released all at 1.
            k.released = k.down;
            input__set_mode(s, INPUT_MODE_MOUSE);
        }
        break;
    case INPUT_EVENT_SCROLL:
        // A fast spin brings several notches in one frame: each one counts.
        s->scroll_x += e->a.f;
        s->scroll_y += e->b.f;
        input__set_mode(s, INPUT_MODE_MOUSE);
        break;
    case INPUT_EVENT_CHARACTER:
        if (s->char_count >= INPUT_MAX_CHARS) {
            LOG_WARN("engine", "Character buffer overflow, max %. Skipping char with codepoint %", (u32)INPUT_MAX_CHARS,
                     e->a.u);
        } else {
            s->chars[s->char_count++] = e->a.u;
        }
        break;
    case INPUT_EVENT_TEXT:
        input__apply_text(s, e);
        break;
    case INPUT_EVENT_TOUCH_BEGIN:
        input__touch_begin(s, e, time);
        input__set_mode(s, INPUT_MODE_TOUCH);
        break;
    case INPUT_EVENT_TOUCH_END:
        // `began` is left as it is: a touch that began earlier in this same
        // frame must still press mouse-left, or a quick tap is lost.
        if (TouchState *t = input__active_touch(s, e->a.u)) {
            t->ended = 1;
            input__touch_moved(t, e, time);
        }
        input__set_mode(s, INPUT_MODE_TOUCH);
        break;
    case INPUT_EVENT_TOUCH_MOVE:
        if (TouchState *t = input__active_touch(s, e->a.u)) input__touch_moved(t, e, time);
        input__set_mode(s, INPUT_MODE_TOUCH);
        break;
    default:
        break;
    }
}

// Runs after the events, so keys pressed in this very frame are released too. The levels drop at
// the next update, as with a normal key up.
static void input__lose_focus(InputState *s) {
    for (KeyState &k : s->keys)
        if (k.down) k.released = 1;
    for (TouchState &t : s->touches) {
        if (!t.active) continue;
        t.ended = 1;
        // Otherwise input__touch_pointer would press mouse-left for a touch that has just been cut
        // off.
        t.began = 0;
    }
}

static f32 input__stick_length(f32 x, f32 y) { return sqrtf(x * x + y * y); }

// Pads arrive as levels, so the edges come from comparing them with the stored buttons. On a
// disconnect, buttons still held get a release edge and the axes read zero.
static void input__update_pad(InputState *s, u32 index, const PadState *in) {
    PadInput &p = s->pads[index];
    u32 connected = in->connected ? 1 : 0;
    p.connected_now = connected && !p.connected;
    p.disconnected_now = !connected && p.connected;
    p.connected = connected;
    bool new_press = false;
    for (u32 b = 0; b < PAD_BUTTON_COUNT; b++) {
        KeyState &k = p.buttons[b];
        if (connected && (in->buttons >> b & 1)) {
            if (!k.down) {
                k.down = 1;
                k.pressed = 1;
                new_press = true;
            }
        } else if (k.down) {
            k.released = 1;
        }
    }
    PadState z = {};
    const PadState *src = connected ? in : &z;
    p.left_x = src->left_x;
    p.left_y = src->left_y;
    p.right_x = src->right_x;
    p.right_y = src->right_y;
    p.left_trigger = src->left_trigger;
    p.right_trigger = src->right_trigger;
    // A button that is merely held does not claim the mode, but a tilted stick does in every
    // frame. The length is taken over both axes: (0.2, 0.2) gives about 0.28 and counts. If
    // several pads qualify, the highest index becomes last_pad.
    if (new_press || input__stick_length(p.left_x, p.left_y) > 0.25f ||
        input__stick_length(p.right_x, p.right_y) > 0.25f) {
        input__set_mode(s, INPUT_MODE_PAD);
        s->last_pad = index;
    }
}

// Returns true while the tracked touch still drives the pointer, including the frame in which it
// ends.
static bool input__follow_touch(InputState *s) {
    KeyState &left = s->keys[KEY_MOUSE_LEFT];
    TouchState *t = input__active_touch(s, s->touch_pointer_id);
    if (t && !t->consumed) {
        s->pointer_x = t->x;
        s->pointer_y = t->y;
        if (t->ended && left.down) {
            left.released = 1;
            s->touch_pointer = 0;
        }
        return true;
    }
    // The touch is gone or was consumed: the button drops without a release edge, and false lets
    // the caller look for another touch.
    left.down = 0;
    left.pressed = 0;
    left.released = 0;
    s->touch_pointer = 0;
    return false;
}

static void input__touch_pointer(InputState *s) {
    if (s->touch_pointer && input__follow_touch(s)) return;
    KeyState &left = s->keys[KEY_MOUSE_LEFT];
    for (TouchState &t : s->touches) {
        if (!(t.active || t.ended) || t.consumed) continue;
        s->pointer_x = t.x;
        s->pointer_y = t.y;
        // A tap that begins and ends in one frame sets pressed, down and released together and
        // needs no tracking. Only a touch that goes on is remembered by id.
        if (t.began && !left.down) {
            left.pressed = 1;
            left.down = 1;
            if (!t.ended) {
                s->touch_pointer = 1;
                s->touch_pointer_id = t.id;
            }
        }
        if (t.ended && left.down) left.released = 1;
        return;
    }
}

void input_update(InputState *s, const InputSnapshot *snapshot, f32 time) {
    input_clear_edges(s);
    if (snapshot->motion_dx != 0 || snapshot->motion_dy != 0) input__set_mode(s, INPUT_MODE_MOUSE);
    u32 count = min_u32(snapshot->event_count, INPUT_MAX_EVENTS);
    for (u32 i = 0; i < count; i++) input__apply_event(s, &snapshot->events[i], time);
    if (snapshot->focus_lost) input__lose_focus(s);
    for (u32 i = 0; i < INPUT_MAX_PADS; i++) input__update_pad(s, i, &snapshot->pads[i]);
    // The platform's pointer is written first because a usable touch overrides it in the call
    // below.
    s->pointer_x = snapshot->pointer_x;
    s->pointer_y = snapshot->pointer_y;
    s->motion_dx = snapshot->motion_dx;
    s->motion_dy = snapshot->motion_dy;
    input__touch_pointer(s);
}

static bool input__held(const InputState *s, u32 left, u32 right) { return s->keys[left].down || s->keys[right].down; }

u32 input_key_presses(const InputState *s, u32 key) {
    JX_ASSERT(key < KEY_COUNT);
    u32 counted = s->press_counts[key];
    // The fallback also covers mouse-left pressed by a touch, which sets pressed without any
    // key-down event.
    return counted ? counted : s->keys[key].pressed ? 1 : 0;
}

u32 input_modifiers(const InputState *s) {
    if (s->press_mods & INPUT_MOD_KNOWN) return s->press_mods & ~(u32)INPUT_MOD_KNOWN;
    u32 mods = 0;
    if (input__held(s, KEY_LEFT_SHIFT, KEY_RIGHT_SHIFT)) mods |= INPUT_MOD_SHIFT;
    if (input__held(s, KEY_LEFT_CONTROL, KEY_RIGHT_CONTROL)) mods |= INPUT_MOD_CONTROL;
    if (input__held(s, KEY_LEFT_ALT, KEY_RIGHT_ALT)) mods |= INPUT_MOD_ALT;
    return mods;
}
