// The text field widget: shows and edits one UITextField inside the caller's
// open element. It decides focus, feeds the pointer and keyboard to the
// editing model, keeps the caret in view and declares the text, selection,
// composition underline, caret, selection handles and context menu. Boxes
// come from the previous frame's layout. Lane 0, between ui_begin_frame and
// ui_end_frame.
#pragma once
#include "engine/ui/text_field.h"
#include "engine/ui/ui_declare.h"
#include "engine/ui/ui_system.h"

struct UITextFieldOptions {
    FlowString placeholder;
    UIFontHandle font;     // used when valid and no weight, italic or width is set
    UIFamilyHandle family; // invalid = "os-system"
    u16 weight;            // 0 = 400
    b32 italic;
    u8 width;              // 0 = 5
    f32 font_size;         // 0 or less = 17
    UIColor text_color;        // all 0 = (235, 235, 240, 255)
    UIColor placeholder_color; // all 0 = (140, 140, 150, 255)
    UIColor caret_color;       // all 0 = (0, 122, 255, 255); also the handles
    UIColor selection_color;   // all 0 = (0, 122, 255, 90)
    u32 keyboard_hints_a[2];
    b32 password;
    b32 multi_line;
    u32 keyboard_hint_c;
    b32 autofocus;
    u32 keyboard_hint_d;
    u32 alignment; // 1 centre, 2 right, else left
    f32 letter_spacing;
};

struct UITextFieldResult {
    b32 changed;
    b32 submitted; // Enter in a single-line field
    f32 content_height;
};

// Width of a piece of the field's text in its font, size and spacing; `user`
// is the field's UITextFieldMeasureContext.
f32 text_field_measure_callback(const char *text, u32 length, void *user);

struct UITextFieldMeasureContext {
    UISystem *ui;
    UIFontHandle font;
    f32 size;
    f32 spacing;
    // A family reference (bit 15 set) measures with the family's fallback
    // fonts, as the field's text is drawn; 0 measures in `font` alone.
    u16 font_id;
};

UITextFieldResult *ui_text_field(UITextFieldResult *out, UISystem *ui, const InputState *input, f32 dt,
                                 UITextField *field, u32 key, const UITextFieldOptions *options);
