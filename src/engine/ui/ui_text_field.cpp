/*
 * Runs a text input field as an immediate-mode widget: the caller's UITextField keeps the text,
 * caret, scroll and focus between frames, and one call per frame does the rest. A call reads the
 * boxes of the last layout, picks the font, sets up measuring, wraps the lines, settles focus,
 * feeds pointer and keys to the editing code, then scrolls and declares the elements. That order
 * matters, since each step uses what earlier ones left in the shared UITFFrame. Geometry therefore
 * trails by one layout, and a first frame works with an empty row box.
 */
#include "engine/ui/ui_text_field.h"

#include <math.h>
#include <string.h>

#include "engine/input/input.h"
#include "engine/ui/ui_cpu_caret.h"
#include "engine/ui/ui_text.h"
#include "engine/engine_host.h"
#include "lib/handle_array.h"
#include "lib/thread_context.h"
#include "os/os_shell.h"

// Limit in bytes for one paste; the menu's buffer is one byte larger.
static const u32 UI_TF_PASTE_MAX = 8192;
// Also counted in the single-line scroll limits, so a change here moves the furthest scroll
// position as well as the drawn caret.
static const f32 UI_FIELD_CARET_WIDTH = 2;

// The top bit of the id marks a family reference, which is measured with fallback fonts. An id of
// 0 means the field names one font, measured alone. A missing context or an empty run has width 0.
f32 text_field_measure_callback(const char *text, u32 length, void *user) {
    const UITextFieldMeasureContext *c = (const UITextFieldMeasureContext *)user;
    if (!c || !c->ui || length == 0) return 0;
    if (c->font_id & 0x8000) {
        UIResolvedFont font = ui_font_resolve(c->ui, c->font_id);
        return ui_measure_text(c->ui, &font, text, length, c->size, c->spacing, nullptr, nullptr);
    }
    return ui_measure_text_single(c->ui, c->font, text, length, c->size, c->spacing);
}

// The key keeps the parts of different fields apart, and the index separates repeated parts of one
// field such as lines and menu buttons. The row and menu ids must stay the same from frame to
// frame, because their boxes are looked up by id on the next call.
static FlowElementId ui__field_id(const char *name, u32 index, u32 key) {
    return flow_element_id_indexed(flow_string(name), index, key);
}

// Four zero channels mean the option was not set. To ask for an invisible colour, a caller needs
// alpha 0 with some other channel above 0.
static UIColor ui__field_color(UIColor c, UIColor fallback) {
    return c.r == 0 && c.g == 0 && c.b == 0 && c.a == 0 ? fallback : c;
}

// An anchor of -1 means no selection, and an anchor equal to the caret is an empty one. The caret
// may lie on either side of the anchor, so users of the range sort the two first.
static b32 ui__field_has_selection(const UITextField *f) { return f->anchor >= 0 && f->anchor != f->caret; }

// Everything the widget works with in one frame.
struct UITFFrame {
    UISystem *ui;
    UITextField *field;
    const UITextFieldOptions *options;
    // Stored as the field's focus_id while it has focus. It has to be non-zero, since
    // ui_text_field does not recognise focus under key 0.
    u32 key;
    UIColor text_color, placeholder_color, caret_color, selection_color;
    f32 size;
    UIFontHandle font;
    // The id put into text declarations: the family reference when there is one, otherwise the
    // font's slot.
    u16 font_id;
    u16 family_id; // the family reference the text is drawn with; 0 when the field names a font
    f32 line_height;
    // The row's box from the last layout, all zeros when there was none.
    FlowElementBox row;
    FlowElementBox menu;
    b32 in_menu;
    UITextMeasure measure;
    // Where the content starts relative to the row, with the scroll already subtracted.
    f32 x_offset, y_offset;
    b32 focused;
    // Set when focus was taken during this call; the pointer step receives it as focused_by_press.
    b32 taken_now;
};

// ---- focus ----

static void ui__field_give_up_focus(UITFFrame *w, b32 tell_platform) {
    UITextField *f = w->field;
    f->focus_id = 0;
    f->focus_claim = 0;
    text_field_drop_gestures(f);
    f->menu_open = 0;
    w->focused = 0;
    // A field declared earlier in this frame may just have taken focus and
    // begun text input: that input is its own, not this field's to end.
    UISystem *ui = w->ui;
    b32 taken_by_other = ui->focused_field && ui->focused_field != f;
    // The shared pointer is cleared only if it names this field, so a field that took focus
    // earlier in the frame keeps it.
    if (ui->focused_field == f) ui->focused_field = nullptr;
    if (tell_platform && !taken_by_other) engine_text_input_end();
}

// Starts with the caret at the end of the text and nothing selected; when a press brought the
// focus, the pointer step later in the same call sees that press too. ui->focused_field is not
// written here: ui__field_keys stores what text_field_key_step hands back.
static void ui__field_take_focus(UITFFrame *w) {
    UITextField *f = w->field;
    const UITextFieldOptions *o = w->options;
    f->focus_id = w->key;
    f->focus_claim = 1;
    f->caret = f->length;
    f->anchor = -1;
    text_field_drop_gestures(f);
    w->focused = 1;
    w->taken_now = 1;
    u32 hints[4] = {o->keyboard_hints_a[0], o->keyboard_hints_a[1], o->keyboard_hint_c, o->keyboard_hint_d};
    UITextInputBridge bridge = ui_text_field_bridge(f, hints, o->password ? 1 : 0, o->multi_line ? 1 : 0);
    engine_text_input_begin(&bridge);
}

// ---- setting up ----

static void ui__field_font(UITFFrame *w) {
    UISystem *ui = w->ui;
    const UITextFieldOptions *o = w->options;
    b32 styled = o->weight || o->italic || o->width;
    // A named font is used directly only when no weight, italic or width is asked for. With a
    // style set, the font comes from the family instead, and family_id stays 0 on the direct path.
    if (handle_generation(o->font.id) && !styled) {
        w->font = o->font;
    } else {
        UIFamilyHandle family = o->family;
        // An unset family, or a handle that no longer finds its entry, falls back to the system
        // family.
        if (!handle_generation(family.id) || !handle_array_get(&ui->fonts.families, family.id))
            family = ui_os_system_family(ui);
        u32 weight = o->weight ? o->weight : 400, width = o->width ? o->width : 5;
        w->font = ui_family_font(ui, family, ui_style_value(weight, o->italic ? 1 : 0, width));
        u32 slot = handle_slot(family.id);
        // The reference packs weight in hundreds into bits 0-3, italic into bit 4, width into bits
        // 5-8 and the family slot from bit 9, under the marker bit 0x8000. Slot 2, weight 700,
        // italic, width 5 gives 0x8000 + 0x400 + 0xA0 + 0x10 + 7 = 0x84B7. Slots from 63 up get no
        // reference, and the field then uses the single font.
        if (handle_generation(w->font.id) && slot < 63)
            w->family_id = (u16)(0x8000 | slot << 9 | ((weight + 50) / 100 & 0xF) | (o->italic ? 1 : 0) << 4 |
                                 (width & 0xF) << 5);
    }
    // The mask keeps the top bit clear, so a plain slot cannot be taken for a family reference.
    w->font_id = handle_generation(w->font.id) ? (u16)(handle_slot(w->font.id) & 0x7FFF) : 0;
    // A field in a family shows and measures its text through the family,
    // so a character the family's font lacks comes from a fallback font (as
    // any text does) instead of taking no room in the field.
    if (w->family_id) w->font_id = w->family_id;
    UIFontSlot *record = ui_font_get(ui, w->font);
    // Font metrics are per unit of size. Without a usable record the height is 1.2 times the size,
    // so 17 gives 20.4.
    f32 lh = record && record->index ? record->index->metrics.line_height * w->size : 0;
    w->line_height = lh > 0 ? lh : 1.2f * w->size;
}

// Allocates the context once from the field's allocator and refills it on each call, so a new
// font, size or spacing takes effect. If the allocation fails the callback gets null and reports
// width 0. This must run after ui__field_font and before anything that measures.
static void ui__field_measure(UITFFrame *w) {
    UITextField *f = w->field;
    UITextFieldMeasureContext *c = (UITextFieldMeasureContext *)f->measure.user;
    // The context outlives the frame: the text-input bridge measures between frames.
    if (f->measure.measure != text_field_measure_callback || !c) c = alloc_struct<UITextFieldMeasureContext>(f->allocator);
    if (c) *c = {w->ui, w->font, w->size, w->options->letter_spacing, w->family_id};
    f->measure = {text_field_measure_callback, c};
    w->measure = f->measure;
}

static void ui__field_lines(UITFFrame *w, UITextFieldResult *out) {
    UITextField *f = w->field;
    const UITextFieldOptions *o = w->options;
    f->password = o->password;
    f->letter_spacing = o->letter_spacing;
    // The share of a line's free space that goes to its left: in a row 200 wide, a line of 120
    // starts at 0, 40 or 80. A line wider than the row is clamped to 0 below.
    f->alignment_factor = o->alignment == 1 ? 0.5f : o->alignment == 2 ? 1.0f : 0.0f;
    f->content_width = w->row.width;
    if (!f->lines.items) {
        f->lines.allocator = f->allocator;
        f->lines.items = alloc_array<UITextLine>(f->allocator, 8);
        // Capacity stays 0 when the allocation failed, so it does not promise room that is not
        // there.
        f->lines.capacity = f->lines.items ? 8 : 0;
    }
    // The display text is paired with the field's own length, so it must have the same byte
    // offsets as the buffer. A single-line field passes width 0 instead of the row's width.
    text_wrap_lines(text_field_display_text(f), (u32)f->length, o->multi_line ? w->row.width : 0, o->multi_line,
                    text_field_measure_callback, w->measure.user, &f->lines);
    for (u32 i = 0; i < f->lines.count; i++) {
        UITextLine *l = &f->lines.items[i];
        l->x_offset = fmaxf((w->row.width - l->width) * f->alignment_factor, 0);
    }
    out->content_height = (f32)f->lines.count * w->line_height;
    // A single line lower than its row is centred in it: a row of 40 and a line of 20.4 put the
    // text 9.8 below the row's top.
    b32 centred = !o->multi_line && w->line_height < w->row.height;
    f->content_x = w->row.x;
    f->content_y = centred ? w->row.y + (w->row.height - w->line_height) / 2 : w->row.y;
    f->line_height = w->line_height;
    f->font_size = w->size;
}

// ---- input ----

static void ui__field_pointer(UITFFrame *w, const InputState *in, b32 hovered, f32 dt) {
    UITextField *f = w->field;
    UITextPointer p = {};
    // Turns the window position into a position in the unscrolled content: pointer 130, row at 100
    // and scroll 25 give 55.
    p.x = in->pointer_x - w->row.x + f->scroll_x;
    p.y = in->pointer_y - w->row.y + f->scroll_y;
    p.visible_width = w->row.width;
    p.visible_height = w->row.height;
    for (u32 i = 0; i < INPUT_MAX_TOUCHES; i++) p.touch |= in->touches[i].active ? 1 : 0;
    p.focused_by_press = w->taken_now;
    p.shift = in->keys[KEY_LEFT_SHIFT].down || in->keys[KEY_RIGHT_SHIFT].down;
    const KeyState *left = &in->keys[KEY_MOUSE_LEFT];
    // A press counts only over the row and outside the menu, so choosing a menu item does not also
    // move the caret. Down and released are passed on wherever the pointer is, which lets a drag
    // continue beyond the row.
    p.pressed = hovered && !w->in_menu && left->pressed;
    p.down = left->down != 0;
    p.released = left->released != 0;
    p.dt = dt;
    text_field_pointer_step(f, &w->measure, w->line_height, w->options->multi_line, &p);
}

static b32 ui__field_keys(UITFFrame *w, const InputState *in, UITextFieldResult *out) {
    UITextField *f = w->field;
    UISystem *ui = w->ui;
    // Escape drops focus and ends key handling for this frame, so an Enter in the same frame
    // neither inserts nor submits.
    if (in->keys[KEY_ESCAPE].pressed) {
        ui__field_give_up_focus(w, 1);
        return 0;
    }
    // The key step works on a copy of the shared focus and may move it to another field; the two
    // assignments after it publish the result.
    UITextFocus focus = {(UITextField *)ui->focused_field, ui->focus_id};
    b32 changed = text_field_key_step(f, &focus, in, nullptr, 0);
    ui->focused_field = focus.field;
    ui->focus_id = focus.id;
    if (f->focus_id == 0) {
        w->focused = 0; // another field took focus
        return changed;
    }
    u32 enters = input_key_presses(in, KEY_ENTER);
    if (enters) {
        if (w->options->multi_line) {
            // One newline per counted press. The first replaces the selection, for example bytes 2
            // to 5 with anchor 5 and caret 2; clearing the anchor makes the following ones plain
            // insertions at the caret.
            for (; enters > 0; enters--) {
                i32 lo = f->caret, hi = f->caret;
                if (ui__field_has_selection(f)) {
                    lo = f->anchor < f->caret ? f->anchor : f->caret;
                    hi = f->anchor < f->caret ? f->caret : f->anchor;
                }
                f->caret = text_field_replace_range(f, lo, hi, "\n", 1);
                f->anchor = -1;
            }
            f->menu_open = 0;
            changed = 1;
        } else {
            // Several presses in one frame still submit once, and the field gives up focus with
            // it.
            out->submitted = 1;
            ui__field_give_up_focus(w, 1);
        }
    }
    return changed;
}

// Moves the scroll just far enough to show the caret, then limits it to the content. It runs after
// input, so it follows the new caret. An unfocused field keeps its scroll position.
static void ui__field_scroll(UITFFrame *w) {
    UITextField *f = w->field;
    f32 lh = w->line_height;
    if (w->options->multi_line) {
        if (w->focused) {
            // A row without height counts as one line high, so the view is not empty before the
            // first layout.
            f32 view = w->row.height > 0 ? w->row.height : lh;
            i32 line = 0;
            f32 x = 0;
            text_field_caret_position(f, &w->measure, f->caret, &line, &x);
            f32 top = (f32)line * lh;
            if (f->scroll_y > top) f->scroll_y = top;
            else if (top + lh > f->scroll_y + view) f->scroll_y = top + lh - view;
            f32 most = fmaxf((f32)f->lines.count * lh - view, 0);
            f->scroll_y = fmaxf(fminf(f->scroll_y, most), 0);
        }
        w->y_offset = -f->scroll_y;
        return;
    }
    // Without a row width, any caret position would count as beyond the edge, so scrolling waits
    // for a laid-out box.
    if (w->focused && w->row.width > 0) {
        const char *display = text_field_display_text(f);
        f32 x = text_field_measure_callback(display, (u32)f->caret, w->measure.user);
        f32 full = text_field_measure_callback(display, (u32)f->length, w->measure.user);
        // The caret is drawn from x to x + its width: the whole of it stays
        // inside the row, or at the end of a long text it would sit on the
        // clip edge and vanish.
        if (x < f->scroll_x) f->scroll_x = x;
        // In a row 200 wide a caret at 210 gives scroll 12, which places its two units at 198 to
        // 200. The limit below includes the caret's width too, so this position survives at the
        // end of the text.
        if (x + UI_FIELD_CARET_WIDTH - f->scroll_x > w->row.width) f->scroll_x = x + UI_FIELD_CARET_WIDTH - w->row.width;
        f32 most = fmaxf(full + UI_FIELD_CARET_WIDTH - w->row.width, 0);
        f->scroll_x = fmaxf(fminf(f->scroll_x, most), 0);
    }
    w->y_offset = (w->row.height - lh) / 2;
}

// The placeholder gives way as soon as the field has focus, even while it is still empty.
static b32 ui__field_placeholder_mode(const UITFFrame *w) {
    return !w->focused && w->field->length == 0 && w->options->placeholder.length > 0;
}

// Needs the final scroll_x, so it follows ui__field_scroll. The placeholder is not among the
// wrapped lines and has to be measured here. Multi-line content leaves alignment out, because each
// line gets its own pad element.
static void ui__field_x_offset(UITFFrame *w) {
    UITextField *f = w->field;
    if (ui__field_placeholder_mode(w)) {
        const FlowString *p = &w->options->placeholder;
        f32 pw = text_field_measure_callback(p->chars, (u32)p->length, w->measure.user);
        w->x_offset = fmaxf((w->row.width - pw) * f->alignment_factor, 0) - f->scroll_x;
        return;
    }
    w->x_offset = -f->scroll_x;
    if (!w->options->multi_line && f->lines.count > 0) w->x_offset += f->lines.items[0].x_offset;
}

// ---- declarations ----

static UIElementDecl ui__field_floating(FlowElementId id, f32 x, f32 y, f32 width, f32 height, UIColor color, i16 z,
                                    u32 attach_to) {
    UIElementDecl d = {};
    d.id = id;
    d.width = {width, 0, 3};
    d.height = {height, 0, 3};
    d.background = color;
    d.floating.offset_x = x;
    d.floating.offset_y = y;
    d.floating.z_index = z;
    d.floating.attach_to = attach_to;
    d.floating.pointer_capture = 1;
    // Parts attached to the row take row-relative positions and are clipped with it. The selection
    // handles pass 3 with the row's position already added, and stay unclipped so their knobs can
    // stick out above and below the text.
    d.floating.clip_to = attach_to == 1 ? 1 : 0;
    return d;
}

static void ui__field_leaf(const UIElementDecl *d) {
    flow_open_element();
    ui_declare_element(d);
    flow_close_element();
}

// Font, size and spacing match the measuring context, which keeps carets and highlights in line
// with the drawn glyphs.
static UITextDecl ui__field_text_decl(const UITFFrame *w, UIColor color) {
    UITextDecl t = {};
    t.font = w->font_id;
    t.font_size = w->size;
    t.color = color;
    t.letter_spacing = w->options->letter_spacing;
    t.line_height = w->line_height;
    t.wrap = 2;
    return t;
}

static void ui__field_declare_content(UITFFrame *w) {
    UITextField *f = w->field;
    UIElementDecl c = {};
    c.id = ui__field_id("wui_tf_content", 0, w->key);
    c.direction = FLOW_TOP_TO_BOTTOM;
    c.floating.offset_x = w->x_offset;
    c.floating.offset_y = w->y_offset;
    c.floating.attach_to = 1;
    c.floating.clip_to = 1;
    c.floating.pointer_capture = 1;
    // On its first frame the field has no box from an earlier layout to place
    // its line by: the layout centres the line in the row's own box and
    // aligns it, as the offsets do from the next frame on.
    if (!w->row.found && !w->options->multi_line) {
        u32 column = f->alignment_factor >= 1.0f ? 2 : f->alignment_factor > 0 ? 1 : 0;
        // Start, centre and end alignment give attach points 1, 4 and 7. The same point is used on
        // both boxes, so the offsets computed from an empty row have to be zeroed.
        c.floating.parent_attach = c.floating.element_attach = column * 3 + 1;
        c.floating.offset_x = 0;
        c.floating.offset_y = 0;
    }
    flow_open_element();
    ui_declare_element(&c);
    const char *display = text_field_display_text(f);
    if (ui__field_placeholder_mode(w)) {
        UITextDecl t = ui__field_text_decl(w, w->placeholder_color);
        ui_declare_text(w->options->placeholder, &t);
    } else if (w->options->multi_line) {
        UITextDecl t = ui__field_text_decl(w, w->text_color);
        for (u32 i = 0; i < f->lines.count; i++) {
            const UITextLine *l = &f->lines.items[i];
            UIElementDecl line = {};
            line.id = ui__field_id("wui_tf_line", i, w->key);
            // The fixed height lets an empty line, which declares no text, still take up its
            // place.
            line.height = {w->line_height, 0, 3};
            flow_open_element();
            ui_declare_element(&line);
            if (l->x_offset > 0) {
                UIElementDecl pad = {};
                pad.width = {l->x_offset, 0, 3};
                ui__field_leaf(&pad);
            }
            u32 end = l->end < (u32)f->length ? l->end : (u32)f->length;
            FlowString s = {0, (i32)(end - l->start), display + l->start};
            if (s.length > 0) ui_declare_text(s, &t);
            flow_close_element();
        }
    } else if (f->length > 0) {
        UITextDecl t = ui__field_text_decl(w, w->text_color);
        ui_declare_text(FlowString{0, f->length, display}, &t);
    }
    flow_close_element();
}

static f32 ui__field_caret_opacity(UITextField *f, f32 dt) {
    // A moved caret restarts the blink, so it is fully visible while the user types or steps
    // through the text.
    if (f->caret != f->blink_caret) {
        f->blink_time = 0;
        f->blink_caret = f->caret;
    }
    f->blink_time += dt;
    if (f->blink_time >= 1) f->blink_time -= 1;
    if (f->pointer_down || f->long_press) return 1;
    // Each fade is one half-way step: every distinct opacity is a frame to
    // draw and present, so a smooth fade kept a focused field's window busy.
    f32 t = f->blink_time;
    // Within each second the caret is full until 0.4, half until 0.5, hidden until 0.9 and half
    // again to the end. ui__field_caret_step_in repeats these limits, so the two must change
    // together.
    if (t < 0.4f) return 1;
    if (t < 0.5f) return 0.5f;
    if (t < 0.9f) return 0;
    return 0.5f;
}

// Seconds until the caret's next step (the blink's period is one second).
static f32 ui__field_caret_step_in(const UITextField *f) {
    // At blink time 0.45 the next limit is 0.5, so the answer is 0.05. The time must already have
    // been advanced by ui__field_caret_opacity in this frame.
    static const f32 steps[] = {0.4f, 0.5f, 0.9f, 1.0f};
    for (f32 step : steps)
        if (f->blink_time < step) return step - f->blink_time;
    return 0;
}

// Per line of [a, b): the highlight's x range; empty ranges are skipped.
static void ui__field_range_boxes(UITFFrame *w, i32 a, i32 b, const char *name, f32 dy, f32 height, UIColor color,
                              f32 radius) {
    UITextField *f = w->field;
    i32 la = 0, lb = 0;
    f32 xa = 0, xb = 0;
    text_field_caret_position(f, &w->measure, a, &la, &xa);
    text_field_caret_position(f, &w->measure, b, &lb, &xb);
    for (i32 i = la; i <= lb && i < (i32)f->lines.count; i++) {
        const UITextLine *l = &f->lines.items[i];
        f32 x0 = i == la ? xa : l->x_offset, x1 = i == lb ? xb : l->x_offset + l->width;
        if (x1 <= x0) continue;
        // The vertical scroll is already inside y_offset, while the horizontal one is subtracted
        // from x below.
        f32 y = (f32)i * w->line_height + w->y_offset + dy;
        UIElementDecl d = ui__field_floating(ui__field_id(name, (u32)i, w->key), x0 - f->scroll_x, y, x1 - x0, height, color, 1, 1);
        for (u32 k = 0; k < 4; k++) d.corner_radius[k] = radius;
        ui__field_leaf(&d);
    }
}

static void ui__field_declare_focused_parts(UITFFrame *w, f32 dt) {
    UITextField *f = w->field;
    if (ui__field_has_selection(f)) {
        i32 lo = f->anchor < f->caret ? f->anchor : f->caret, hi = f->anchor < f->caret ? f->caret : f->anchor;
        ui__field_range_boxes(w, lo, hi, "wui_tf_sel", 0, w->line_height, w->selection_color, 2);
    }
    // The marked range is shown as a bar two units high along the bottom of its lines, in the text
    // colour.
    if (f->marked_start >= 0 && f->marked_start < f->marked_end)
        ui__field_range_boxes(w, f->marked_start, f->marked_end, "wui_tf_mark", w->line_height - 2, 2, w->text_color, 0);
    f32 opacity = ui__field_caret_opacity(f, dt);
    // Noted before the early return, so the caret's id is reported even in frames where the blink
    // or a selection hides it.
    ui_note_caret(w->ui, ui__field_id("wui_tf_caret", 0, w->key));
    // The next blink step is requested only while the caret really blinks: a selection hides it,
    // and a held pointer or long press keeps it at full opacity.
    if (!ui__field_has_selection(f) && !f->pointer_down && !f->long_press)
        ui_note_step_in(w->ui, ui__field_caret_step_in(f));
    if (ui__field_has_selection(f) || opacity <= 0.01f) return;
    i32 line = 0;
    f32 x = 0;
    text_field_caret_position(f, &w->measure, f->caret, &line, &x);
    UIColor c = w->caret_color;
    // The blink sets the alpha outright, replacing the one in the caret colour: opacity 0.5
    // becomes 127 after truncation.
    c.a = (f32)(u32)(opacity * 255);
    UIElementDecl d = ui__field_floating(ui__field_id("wui_tf_caret", 0, w->key), x - f->scroll_x,
                                     (f32)line * w->line_height + w->y_offset, UI_FIELD_CARET_WIDTH, w->line_height, c,
                                     2, 1);
    for (u32 k = 0; k < 4; k++) d.corner_radius[k] = 1;
    ui__field_leaf(&d);
}

// Declared after the row is closed, in window coordinates. The caller makes sure there is a
// selection, which the sorted ends rely on.
static void ui__field_declare_handles(UITFFrame *w) {
    UITextField *f = w->field;
    i32 lo = f->anchor < f->caret ? f->anchor : f->caret, hi = f->anchor < f->caret ? f->caret : f->anchor;
    i32 ls = 0, le = 0;
    f32 xs = 0, xe = 0;
    text_field_caret_position(f, &w->measure, lo, &ls, &xs);
    text_field_caret_position(f, &w->measure, hi, &le, &xe);
    f32 base_x = w->row.x - f->scroll_x, base_y = w->row.y + w->y_offset, lh = w->line_height;
    xs += base_x;
    xe += base_x;
    f32 ts = base_y + (f32)ls * lh, te = base_y + (f32)le * lh;
    struct {
        f32 x, y, width, height, radius;
    } parts[4] = {{xs - 1, ts, 2, lh, 0}, {xs - 6, ts - 12, 12, 12, 6}, {xe - 1, te, 2, lh, 0}, {xe - 6, te + lh, 12, 12, 6}};
    for (u32 i = 0; i < 4; i++) {
        UIElementDecl d = ui__field_floating(ui__field_id("wui_tf_h", i, w->key), parts[i].x, parts[i].y, parts[i].width,
                                         parts[i].height, w->caret_color, 30, 3);
        for (u32 k = 0; k < 4; k++) d.corner_radius[k] = parts[i].radius;
        ui__field_leaf(&d);
    }
}

// ---- the context menu ----

enum UITFMenuItem : u32 { UI_TF_CUT, UI_TF_COPY, UI_TF_PASTE, UI_TF_SELECT_ALL };

// Needs a selection: with anchor -1 the lower end would lie before the buffer. The menu meets this
// by offering Cut and Copy only when something is selected.
static void ui__field_copy(UITextField *f) {
    i32 lo = f->anchor < f->caret ? f->anchor : f->caret, hi = f->anchor < f->caret ? f->caret : f->anchor;
    os_clipboard_set(f->buffer + lo, (u32)(hi - lo));
}

static void ui__field_delete_selection(UITextField *f) {
    if (!ui__field_has_selection(f)) return;
    i32 lo = f->anchor < f->caret ? f->anchor : f->caret, hi = f->anchor < f->caret ? f->caret : f->anchor;
    f->caret = text_field_replace_range(f, lo, hi, "", 0);
    // The old anchor refers to text that is gone, so it is dropped along with the selection.
    f->anchor = -1;
}

// 1 when the action changed the text.
static b32 ui__field_menu_act(UITextField *f, u32 item) {
    switch (item) {
    case UI_TF_CUT:
        // The copy has to come first, while the selected bytes are still in the buffer.
        ui__field_copy(f);
        ui__field_delete_selection(f);
        f->menu_open = 0;
        return 1;
    case UI_TF_COPY:
        ui__field_copy(f);
        f->menu_open = 0;
        return 0;
    case UI_TF_PASTE: {
        ScratchArena scratch;
        char *text = (char *)alloc_bytes(scratch.alloc(), UI_TF_PASTE_MAX + 1);
        u32 n = text ? os_clipboard_get(text, UI_TF_PASTE_MAX + 1) : 0;
        f->menu_open = 0;
        // Checked before the selection is deleted, so an empty clipboard or a failed allocation
        // leaves the text as it was.
        if (n == 0) return 0;
        ui__field_delete_selection(f);
        f->caret = text_field_replace_range(f, f->caret, f->caret, text, (i32)n);
        f->anchor = -1;
        return 1;
    }
    default:
        // Select All leaves the menu open, so the next frame can offer Cut and Copy for the new
        // selection.
        f->anchor = 0;
        f->caret = f->length;
        return 0;
    }
}

static b32 ui__field_declare_menu(UITFFrame *w, const InputState *in) {
    UITextField *f = w->field;
    UISystem *ui = w->ui;
    static const char *const labels[] = {"Cut", "Copy", "Paste", "Select All"};
    u32 items[4], count = 0;
    b32 selection = ui__field_has_selection(f);
    i32 lo = f->anchor < f->caret ? f->anchor : f->caret, hi = f->anchor < f->caret ? f->caret : f->anchor;
    if (selection) {
        items[count++] = UI_TF_CUT;
        items[count++] = UI_TF_COPY;
    }
    items[count++] = UI_TF_PASTE;
    // Left out when there is no text or the selection already covers it all.
    if (f->length > 0 && !(selection && lo == 0 && hi == f->length)) items[count++] = UI_TF_SELECT_ALL;
    f32 base_x = w->row.x - f->scroll_x, base_y = w->row.y + w->y_offset, lh = w->line_height;
    f32 ax = 0, ay = 0;
    if (!selection) {
        i32 line = 0;
        text_field_caret_position(f, &w->measure, f->caret, &line, &ax);
        ax += base_x;
        ay = base_y + (f32)line * lh;
    } else {
        i32 l0 = 0, l1 = 0;
        f32 x0 = 0, x1 = 0;
        text_field_caret_position(f, &w->measure, lo, &l0, &x0);
        text_field_caret_position(f, &w->measure, hi, &l1, &x1);
        ax = (x0 + x1) / 2 + base_x;
        ay = base_y + (f32)(l0 < l1 ? l0 : l1) * lh;
    }
    // Before the menu has been laid out once, 160 by 40 stands in for its size; later frames use
    // the real box.
    f32 mw = w->menu.found ? w->menu.width : 160, mh = w->menu.found ? w->menu.height : 40;
    f32 y = ay - 10 - mh;
    // The menu flips below the line when there is no room above. For a line at 45, 20 high, with a
    // menu of 40, y would be -5 and becomes 75.
    if (y < 10) y = ay + lh + 10;
    // Centres the menu on the anchor point but keeps 10 units from the window's sides: with width
    // 400, a menu of 160 and an anchor at 30, the centre moves to 90 and x is 10.
    f32 x = fminf((f32)ui->layout_width - 10 - mw / 2, fmaxf(mw / 2 + 10, ax)) - mw / 2;
    UIElementDecl m = {};
    m.id = ui__field_id("wui_tf_menu", 0, w->key);
    m.padding[0] = m.padding[1] = m.padding[2] = m.padding[3] = 4;
    m.child_gap = 2;
    m.align_y = FLOW_ALIGN_Y_CENTER;
    m.background = {44, 44, 52, 245};
    for (u32 k = 0; k < 4; k++) m.corner_radius[k] = 8;
    m.border.color = {90, 90, 110, 255};
    m.border.left = m.border.right = m.border.top = m.border.bottom = 1;
    m.floating.offset_x = x;
    m.floating.offset_y = y;
    m.floating.attach_to = 3;
    m.floating.z_index = 50;
    flow_open_element();
    ui_declare_element(&m);
    b32 changed = 0;
    i32 acted = -1;
    for (u32 i = 0; i < count; i++) {
        UIElementDecl b = {};
        // The index is the button's position, not its action: button 0 is Cut with a selection and
        // Paste without one.
        b.id = ui__field_id("wui_tf_mbtn", i, w->key);
        b.padding[0] = b.padding[1] = 12;
        b.padding[2] = b.padding[3] = 7;
        for (u32 k = 0; k < 4; k++) b.corner_radius[k] = 6;
        flow_open_element();
        ui_declare_element(&b);
        // The choice is only recorded here and carried out after the menu is closed, so the loop
        // works on the state its item list was built from. Without input nothing can be chosen.
        if (in && flow_open_element_hovered() && in->keys[KEY_MOUSE_LEFT].pressed) acted = (i32)items[i];
        UITextDecl t = {};
        t.font = w->font_id;
        t.font_size = 15;
        t.color = {235, 235, 240, 255};
        t.wrap = 2;
        ui_declare_text(flow_string(labels[items[i]]), &t);
        flow_close_element();
    }
    flow_close_element();
    if (acted >= 0) changed = ui__field_menu_act(f, (u32)acted);
    return changed;
}

// ---- the widget ----

UITextFieldResult *ui_text_field(UITextFieldResult *out, UISystem *ui, const InputState *input, f32 dt,
                                 UITextField *field, u32 key, const UITextFieldOptions *options) {
    *out = {};
    if (!ui || !field || !options) return out;
    UITFFrame w = {};
    w.ui = ui;
    w.field = field;
    w.options = options;
    w.key = key;
    w.text_color = ui__field_color(options->text_color, UIColor{235, 235, 240, 255});
    w.placeholder_color = ui__field_color(options->placeholder_color, UIColor{140, 140, 150, 255});
    w.caret_color = ui__field_color(options->caret_color, UIColor{0, 122, 255, 255});
    w.selection_color = ui__field_color(options->selection_color, UIColor{0, 122, 255, 90});
    w.size = options->font_size > 0 ? options->font_size : 17;

    w.row = flow_element_box(ui__field_id("wui_tf_row", 0, key));
    if (!w.row.found) w.row = FlowElementBox{0, 0, 0, 0, false};
    w.menu = flow_element_box(ui__field_id("wui_tf_menu", 0, key));
    // Settled before the focus rules, because a press on the menu usually lies outside the row and
    // would otherwise take focus away and close the menu.
    w.in_menu = field->menu_open && input && w.menu.found && input->pointer_x >= w.menu.x &&
                input->pointer_x <= w.menu.x + w.menu.width && input->pointer_y >= w.menu.y &&
                input->pointer_y <= w.menu.y + w.menu.height;
    ui__field_font(&w);
    ui__field_measure(&w);
    ui__field_lines(&w, out);

    // Tests the element that is open at this point, so the caller must have opened the field's
    // surrounding element before the call.
    b32 hovered = input && flow_open_element_hovered();
    w.focused = field->focus_id == key && key != 0 && engine_text_input_active();
    // The platform's text input has already ended here, so focus is dropped without ending it
    // again.
    if (field->focus_id == key && key != 0 && !engine_text_input_active()) ui__field_give_up_focus(&w, 0);
    // Tested on each call: while the option stays set, a field that lost focus takes it back on
    // the next one.
    if (options->autofocus && !w.focused) ui__field_take_focus(&w);
    b32 pressed = input && input->keys[KEY_MOUSE_LEFT].pressed;
    if (pressed && hovered && !w.focused) ui__field_take_focus(&w);
    else if (pressed && !hovered && w.focused && !w.in_menu) ui__field_give_up_focus(&w, 1);

    b32 changed = 0;
    if (w.focused && input) {
        ui__field_pointer(&w, input, hovered, dt);
        changed = ui__field_keys(&w, input, out);
    }
    // An edit from the keyboard closes the menu, whose items and position belong to the earlier
    // text.
    if (changed) field->menu_open = 0;
    ui__field_scroll(&w);
    ui__field_x_offset(&w);

    UIElementDecl row = {};
    row.id = ui__field_id("wui_tf_row", 0, key);
    row.width = {0, 0, 1};
    row.height = {0, 0, 1};
    // Clipping hides the text scrolled out of the row.
    row.clip.horizontal = row.clip.vertical = 1;
    flow_open_element();
    ui_declare_element(&row);
    ui__field_declare_content(&w);
    if (w.focused) ui__field_declare_focused_parts(&w, dt);
    flow_close_element();
    if (w.focused && ui__field_has_selection(field)) ui__field_declare_handles(&w);
    // The content is declared by now, so a menu edit is reported in this frame's result but its
    // new text is declared on the next call.
    if (w.focused && field->menu_open && ui__field_declare_menu(&w, input)) changed = 1;
    out->changed = changed;
    // The platform's text input would be told of a moved caret or changed
    // text here; on this platform that notice is an empty operation.
    return out;
}
