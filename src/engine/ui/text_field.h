// The editing model of a text field: one editable byte string with a caret
// and a selection (byte offsets), the lines it was broken into, and the
// keyboard and pointer steps that edit and select it (editing keys with
// repeat, word moves, clipboard, clicks, double and triple clicks, drag
// selection, touch taps, long presses and selection handles). Pure CPU: the
// field's font is reached only through a measuring callback, which the UI
// system sets every frame. The caller owns the record and keeps it across
// frames; the widget that draws it lives with the UI system. Lane 0 only.
#pragma once
#include "engine/ui/layout/flow.h"
#include "lib/memory.h"

struct InputState;

// Width in logical pixels of `length` bytes in the field's font, size and
// letter spacing (one font, no fallback). An empty piece measures 0.
typedef f32 (*UITextMeasureFn)(const char *text, u32 length, void *user);

struct UITextMeasure {
    UITextMeasureFn measure;
    void *user;
};

// One line of the field's last layout: 16 bytes.
struct UITextLine {
    u32 start; // byte offset
    u32 end;   // byte offset, exclusive
    f32 width;
    f32 x_offset; // max((content width - width) x alignment factor, 0); 0 from the line breaker
};
static_assert(sizeof(UITextLine) == 16, "line records are 16 bytes");

// A growable list of lines in its own allocator.
struct UITextLineList {
    UITextLine *items;
    u32 count;
    u32 capacity;
    Allocator allocator;
};

struct UITextField {
    u32 focus_id;    // the widget key while focused; 0 = not focused
    u32 focus_claim; // set when focus is taken, until the key step registers it
    u32 capacity;
    i32 length;
    char *buffer; // not terminated
    Allocator allocator;
    b32 password; // shown as one "*" per byte
    u32 display_capacity;
    u32 display_length;
    char *display; // the "*" text of a password field, made on first need
    f32 letter_spacing;
    f32 alignment_factor; // 0 left, 0.5 centre, 1 right
    f32 content_width;
    UITextLineList lines;
    i32 caret;
    i32 anchor; // -1 = none; a selection exists when anchor >= 0 and anchor != caret
    u32 pointer_down;
    f32 scroll_x, scroll_y;
    i32 marked_start, marked_end; // -1 none
    f32 blink_time;
    i32 blink_caret;
    i32 click_count;
    f32 time_since_click;
    f32 last_click_x, last_click_y;
    f32 press_time;
    f32 press_x, press_y;
    u32 moved;
    u32 long_press;
    u32 drag_mode; // UITextDragMode
    i32 drag_start, drag_end;
    u32 pending_tap;
    u32 saved_menu;
    u32 focused_by_press;
    f32 grab_offset_x, grab_line_y;
    u32 caret_dragged;
    u32 drag_line;
    f32 drag_x;
    u32 menu_open;
    // Set by the widget every frame so the text-input bridge works between
    // frames: the measuring of the field's font and where the text sits.
    UITextMeasure measure;
    f32 content_x, content_y;
    f32 line_height, font_size;
};

enum UITextDragMode : u32 {
    UI_TEXT_DRAG_NONE = 0,
    UI_TEXT_DRAG_CHARACTERS = 1,
    UI_TEXT_DRAG_WORDS = 2,
    UI_TEXT_DRAG_LINES = 3,
    UI_TEXT_DRAG_START_HANDLE = 4,
    UI_TEXT_DRAG_END_HANDLE = 5,
};

// The UI system's side of focus: the focused field, and the id focused in
// this frame. Only the last field to take focus keeps it.
struct UITextFocus {
    UITextField *field;
    u32 id;
};

// One frame of pointer input, positions relative to the content (scroll
// included).
struct UITextPointer {
    f32 x, y;
    f32 visible_width, visible_height;
    b32 touch;            // a touch point is active
    b32 focused_by_press; // this press gave the field focus
    b32 shift;
    b32 pressed; // the left button or a touch went down on the field this frame
    b32 down;
    b32 released;
    f32 dt;
};

// Which typed or pasted characters (code points) are accepted; null accepts
// every character but the control characters (below 32, 127 and 0x80-0x9F).
typedef b32 (*UITextFilter)(u32 character);

// ---- the record and its buffer ----

// Zeroes the record and allocates `capacity` bytes (64 when 0). Null does nothing.
void ui_text_field_init(UITextField *field, Allocator allocator, u32 capacity);
// Replaces the whole text; caret at the end, no selection. False when the
// buffer could not grow (the text is unchanged).
bool ui_text_field_set_text(UITextField *field, const char *text, u32 length);
// The text as a non-static layout string, valid until the next edit.
FlowString ui_text_field_get_text(const UITextField *field);
// Inserts one byte at the caret and moves past it; nothing when a non-zero
// maximum is reached or the buffer cannot grow.
void text_edit_insert(UITextField *field, u8 byte, i32 max_length);
// Inserts a character as its UTF-8 bytes at the caret and moves past it;
// false (nothing inserted) for no valid code point, when its bytes would pass
// a non-zero maximum length, or when the buffer cannot grow.
bool text_edit_insert_char(UITextField *field, u32 codepoint, i32 max_length);
// Removes the byte at the position (nothing outside 0 .. length - 1).
void text_edit_delete(UITextField *field, i32 position);
// The start of the word before p and the end of the word after p; words are
// runs of 0-9, A-Z, a-z and "_".
i32 text_word_start(const UITextField *field, i32 p);
i32 text_word_end(const UITextField *field, i32 p);
// Replaces bytes [start, end) (clamped) with `count` bytes; the end of the
// inserted bytes.
i32 text_field_replace_range(UITextField *field, i32 start, i32 end, const char *bytes, i32 count);
// The buffer, or for a password field one "*" per byte.
const char *text_field_display_text(UITextField *field);
// Forgets every pointer or key gesture in flight, the scroll and any marked
// (composing) range; focus, caret, selection and text stay.
void text_field_drop_gestures(UITextField *field);

// ---- one frame of input ----

// Keyboard for a focused field: focus registration, typing, Ctrl+A/C/X/V,
// and the editing keys, each acting once for every press of the frame
// (auto-repeats included). True when the text changed.
b32 text_field_key_step(UITextField *field, UITextFocus *focus, const InputState *input, UITextFilter filter,
                        i32 max_length);
// Presses, drags and releases over the field.
void text_field_pointer_step(UITextField *field, const UITextMeasure *measure, f32 line_height, b32 multi_line,
                             const UITextPointer *pointer);

// ---- positions and lines ----

// The byte position nearest to a point relative to the content.
i32 text_field_hit_position(UITextField *field, const UITextMeasure *measure, f32 x, f32 y, f32 line_height);
// The line index and x (relative to the content) of a byte position.
void text_field_caret_position(UITextField *field, const UITextMeasure *measure, i32 position, i32 *line, f32 *x);
// Breaks text into lines at newlines (when asked) and at the last space
// before the maximum width (0 = unlimited). False when the list cannot grow.
bool text_wrap_lines(const char *text, u32 length, f32 max_width, b32 break_at_newlines, UITextMeasureFn measure,
                     void *user, UITextLineList *lines);

// ---- the text-input bridge ----

struct UITextRect {
    f32 x, y, width, height;
};

// What a platform text-input service would edit the focused field through.
// Positions are UTF-16 code units. On this platform it is never called back.
struct UITextInputBridge {
    UITextField *field;
    u32 (*length)(UITextField *field);
    u32 (*text_of_range)(UITextField *field, u32 a, u32 b, u16 *out, u32 capacity);
    void (*replace_range)(UITextField *field, u32 a, u32 b, const u16 *text, u32 count);
    void (*get_selection)(UITextField *field, u32 *start, u32 *end);
    void (*set_selection)(UITextField *field, u32 a, u32 b);
    void (*set_marked_text)(UITextField *field, const u16 *text, u32 count, u32 a, u32 b);
    b32 (*get_marked_range)(UITextField *field, u32 *start, u32 *end);
    void (*unmark)(UITextField *field);
    UITextRect (*caret_rect)(UITextField *field, u32 position);
    UITextRect (*first_rect)(UITextField *field, u32 a, u32 b);
    u32 (*selection_rects)(UITextField *field, u32 a, u32 b, UITextRect *out, u32 capacity);
    u32 (*position_at_point)(UITextField *field, f32 x, f32 y);
    u32 keyboard_hints[4];
    u32 password;
    u32 multi_line;
};

UITextInputBridge ui_text_field_bridge(UITextField *field, const u32 keyboard_hints[4], u32 password, u32 multi_line);
