// The platform's input of one frame as the host hands it over: the key
// codes, the events, the pads and the `InputSnapshot` the context carries.
// It sits beside engine_host.h rather than in engine/input so that every
// floor that reads the context may read its snapshot; what the application
// makes of it (`InputState`) is engine/input/input.h.
#pragma once
#include "lib/base.h"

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
