// Input: the platform's input of one frame (`InputSnapshot`, filled by the
// entry point and published in the engine context) and the application's
// accumulated view of it (`InputState`: levels and one-frame edges of every
// key, mouse button, touch and pad button, the pointer, scroll, characters,
// text and the input mode). The application owns its `InputState` and
// updates it once per frame on lane 0.
#pragma once
#include "lib/base.h"

// ---- the platform snapshot ----

enum { INPUT_MAX_EVENTS = 20, INPUT_MAX_PADS = 4 };

// The 83 key codes. Their numbers are part of the interface.
enum KeyCode : u32 {
    KEY_A = 0, // A .. Z are 0 .. 25
    KEY_Z = 25,
    KEY_0 = 26, // top-row 0 .. 9 are 26 .. 35
    KEY_9 = 35,
    KEY_F1 = 36, // F1 .. F12 are 36 .. 47
    KEY_F12 = 47,
    KEY_UP = 48,
    KEY_DOWN = 49,
    KEY_LEFT = 50,
    KEY_RIGHT = 51,
    KEY_SPACE = 52,
    KEY_ENTER = 53,
    KEY_ESCAPE = 54,
    KEY_TAB = 55,
    KEY_BACKSPACE = 56,
    KEY_DELETE = 57,
    KEY_INSERT = 58,
    KEY_HOME = 59,
    KEY_END = 60,
    KEY_PAGE_UP = 61,
    KEY_PAGE_DOWN = 62,
    KEY_LEFT_SHIFT = 63,
    KEY_RIGHT_SHIFT = 64,
    KEY_LEFT_CONTROL = 65,
    KEY_RIGHT_CONTROL = 66,
    KEY_LEFT_ALT = 67,
    KEY_RIGHT_ALT = 68,
    KEY_MOUSE_LEFT = 69,
    KEY_MOUSE_RIGHT = 70,
    KEY_MOUSE_MIDDLE = 71,
    KEY_LEFT_BRACKET = 72,
    KEY_RIGHT_BRACKET = 73,
    KEY_GRAVE_ACCENT = 74,
    KEY_MINUS = 75,
    KEY_EQUALS = 76,
    KEY_SEMICOLON = 77,
    KEY_APOSTROPHE = 78,
    KEY_COMMA = 79,
    KEY_PERIOD = 80,
    KEY_SLASH = 81,
    KEY_BACKSLASH = 82,
    KEY_COUNT = 83,
};

enum InputEventType : u32 {
    INPUT_EVENT_KEY_DOWN = 0,    // a = KeyCode
    INPUT_EVENT_KEY_UP = 1,      // a = KeyCode
    INPUT_EVENT_TOUCH_BEGIN = 2, // a = touch id, b = x, c = y (f32)
    INPUT_EVENT_TOUCH_END = 3,
    INPUT_EVENT_TOUCH_MOVE = 4,
    INPUT_EVENT_SCROLL = 5,      // a = horizontal, b = vertical (f32, wheel notches)
    INPUT_EVENT_CHARACTER = 6,   // a = one UTF-16 code unit
    INPUT_EVENT_TEXT = 7,        // a, b = low and high halves of a text pointer, c = its value
};

union InputValue {
    u32 u;
    i32 i;
    f32 f;
};

// The modifiers a key event was made with. A key that waits for a later
// frame must act with them, not with what is held when that frame comes.
enum InputModifier : u32 {
    INPUT_MOD_SHIFT = 1,
    INPUT_MOD_CONTROL = 2,
    INPUT_MOD_ALT = 4,
    INPUT_MOD_KNOWN = 8, // the event carries its modifiers
};

// 24 bytes; the reserved word stays 0, and so do the modifiers of every event
// but a key press that carries them.
struct InputEvent {
    u32 type;
    u32 mods; // InputModifier bits of a key down

    InputValue a, b, c;
    u32 reserved1;
};

// One game pad as the platform reads it (32 bytes). Buttons are a bit set
// (GamepadButton); sticks -1 .. 1 with up positive, triggers 0 .. 1.
struct PadState {
    u32 connected;
    u32 buttons;
    f32 left_x, left_y;
    f32 right_x, right_y;
    f32 left_trigger, right_trigger;
};

// The pad button bits, the same for every pad family.
enum GamepadButton : u32 {
    PAD_A = 0, // cross
    PAD_B = 1, // circle
    PAD_X = 2, // square
    PAD_Y = 3, // triangle
    PAD_LEFT_SHOULDER = 4,
    PAD_RIGHT_SHOULDER = 5,
    PAD_LEFT_TRIGGER = 6,  // trigger above PAD_TRIGGER_THRESHOLD
    PAD_RIGHT_TRIGGER = 7,
    PAD_BACK = 8,          // share / create
    PAD_START = 9,         // options
    PAD_LEFT_STICK = 10,
    PAD_RIGHT_STICK = 11,
    PAD_DPAD_UP = 12,
    PAD_DPAD_DOWN = 13,
    PAD_DPAD_LEFT = 14,
    PAD_DPAD_RIGHT = 15,
    PAD_GUIDE = 16,        // PS button
    PAD_BUTTON_COUNT = 17,
};

constexpr f32 PAD_TRIGGER_THRESHOLD = 0.1176f;

struct InputSnapshot {
    f32 pointer_x, pointer_y; // logical pixels of the client area
    f32 motion_dx, motion_dy; // relative motion since the last frame
    u32 focus_lost;           // 1 in the frame the window lost focus
    u32 event_count;
    InputEvent events[INPUT_MAX_EVENTS];
    PadState pads[INPUT_MAX_PADS];
};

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
