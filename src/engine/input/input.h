// Input: the platform's input of one frame (`InputSnapshot`, filled by the
// entry point and published in the engine context) and the application's
// accumulated view of it (`InputState`: levels and one-frame edges of every
// key, mouse button, touch and pad button, the pointer, scroll, characters,
// text and the input mode). The application owns its `InputState` and
// updates it once per frame on lane 0. The snapshot's records are the
// host's (engine/engine_host_input.h); this module builds and reads them.
#pragma once
#include "engine/engine_host_input.h"

// ---- the platform snapshot ----

// Appends while fewer than INPUT_MAX_EVENTS are stored; later events of the
// frame are dropped. Returns whether it was stored.
bool input_snapshot_push(InputSnapshot *s, const InputEvent *e);
InputEvent input_event_key(u32 type, u32 key);
// A key down that carries the modifiers held when it was pressed.
InputEvent input_event_key_with_mods(u32 key, u32 mods);
InputEvent input_event_scroll(f32 horizontal, f32 vertical);
InputEvent input_event_character(u32 code_unit);
InputEvent input_event_touch(u32 type, u32 id, f32 x, f32 y);
// The text must outlive the frame that reads the event.
InputEvent input_event_text(const char *text, u32 value);

// ---- the application's input state ----

enum { INPUT_MAX_CHARS = 16, INPUT_MAX_TOUCHES = 4, INPUT_TEXT_SIZE = 1024 };

enum InputMode : u32 {
    INPUT_MODE_MOUSE = 1,
    INPUT_MODE_TOUCH = 2,
    INPUT_MODE_PAD = 3,
};

struct KeyState {
    u32 down;
    u32 pressed;  // this frame
    u32 released; // this frame; down still reads 1 until the next update
};

struct TouchState {
    u32 id;
    u32 active;
    u32 began;   // this frame
    u32 ended;   // this frame
    f32 start_time;
    f32 start_x, start_y;
    f32 time;
    f32 x, y;
    f32 previous_x, previous_y;
    u32 consumed; // skipped by the pointer emulation
};

struct PadInput {
    u32 connected;
    u32 connected_now;
    u32 disconnected_now;
    KeyState buttons[PAD_BUTTON_COUNT];
    f32 left_x, left_y;
    f32 right_x, right_y;
    f32 left_trigger, right_trigger;
};

struct InputState {
    f32 pointer_x, pointer_y;
    f32 motion_dx, motion_dy;
    f32 scroll_x, scroll_y;
    KeyState keys[KEY_COUNT];
    TouchState touches[INPUT_MAX_TOUCHES];
    u32 chars[INPUT_MAX_CHARS];
    u32 char_count;
    char text[INPUT_TEXT_SIZE];
    u32 text_value;
    u32 has_text;
    u32 mode;
    u32 mode_changed;
    u32 touch_pointer;
    u32 touch_pointer_id;
    PadInput pads[INPUT_MAX_PADS];
    u32 last_pad;
    // The modifiers of this frame's last key press that carried its own
    // (INPUT_MOD_KNOWN set), else 0.
    u32 press_mods;
    // Key-down events of each key this frame, repeats included: a burst of
    // presses that one frame gathers acts as often as it was pressed.
    u32 press_counts[KEY_COUNT];
};

// Zeroes everything and starts in mouse mode; returns `s`.
InputState *input_init(InputState *s);
// One frame: clears last frame's edges, then applies the snapshot's events,
// focus loss, pads, pointer and the touch-driven pointer. `time` is the
// seconds since start.
void input_update(InputState *s, const InputSnapshot *snapshot, f32 time);
// The first step of input_update: ends last frame's edges.
void input_clear_edges(InputState *s);
// The modifiers this frame's keys act with (InputModifier bits, without
// INPUT_MOD_KNOWN): those of its key press when it carried them, else the
// modifier keys held.
u32 input_modifiers(const InputState *s);
// How many times the key went down this frame, auto-repeats included (a
// state made without events that only sets `pressed` counts once).
u32 input_key_presses(const InputState *s, u32 key);
