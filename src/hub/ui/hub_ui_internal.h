// The screens' own vocabulary beside their entry points in hub_ui.h: how an
// element is sized, padded, bordered, rounded and opened, plus frame-temporary
// text and cutting a text on a whole UTF-8 character. Every screen source and
// the kit include it; nothing outside src/hub/ui does. Lane 0, inside the UI
// frame.
#pragma once
#include <math.h>
#include <string.h>

#include "hub/ui/hub_ui.h"
#include "hub/ui/hub_ui_kit.h"
#include "hub/ui/hub_ui_projects.h"
#include "hub/ui/hub_ui_theme.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_files.h"
#include "os/os_shell.h"

// ---- sizing ----

// Fixed at a size (a negative size, as a narrow window can compute, is 0),
// fit up to a maximum (0 = none), grow up to a maximum (0 = none), a
// fraction of the parent.
inline UISizing hub_ui_fixed(f32 size) {
    f32 s = size < 0 ? 0 : size;
    return UISizing{s, s, FLOW_SIZING_FIXED};
}
inline UISizing hub_ui_fit(f32 max = 0) { return UISizing{0, max, FLOW_SIZING_FIT}; }
inline UISizing hub_ui_grow(f32 max = 0) { return UISizing{0, max, FLOW_SIZING_GROW}; }
inline UISizing hub_ui_percent(f32 fraction) { return UISizing{fraction, 0, FLOW_SIZING_PERCENT}; }

// ---- shape ----

// The same radius on all four corners.
inline void hub_ui_radius(UIElementDecl *d, f32 r) {
    for (u32 i = 0; i < 4; i++) d->corner_radius[i] = r;
}
inline void hub_ui_pad(UIElementDecl *d, u16 left, u16 right, u16 top, u16 bottom) {
    d->padding[0] = left;
    d->padding[1] = right;
    d->padding[2] = top;
    d->padding[3] = bottom;
}
// `x` on the left and right, `y` on the top and bottom.
inline void hub_ui_pad_xy(UIElementDecl *d, u16 x, u16 y) { hub_ui_pad(d, x, x, y, y); }
// A border of `width` on all four sides, in a colour ready to draw.
inline void hub_ui_border(UIElementDecl *d, UIColor color, u16 width = 1) {
    d->border.color = color;
    d->border.left = d->border.right = d->border.top = d->border.bottom = width;
}
// A one-pixel border in a translucent theme colour composed over `base`.
inline void hub_ui_hairline(UIElementDecl *d, UIColor color, UIColor base) {
    hub_ui_border(d, hub_ui_over(color, base));
}
// Appearing things fade in and rise from 8 pixels below while t < 1.
inline void hub_ui_rise(UIElementDecl *d, f32 t) {
    if (t >= 1) return;
    d->transform.enabled = 1;
    d->transform.translate_y = (1 - t) * 8;
    d->has_opacity = 1;
    d->opacity = t;
}
// White at `alpha` over `base`.
inline UIColor hub_ui_white_wash(f32 alpha, UIColor base) { return hub_ui_over(UIColor{255, 255, 255, alpha}, base); }

// ---- open and close ----

// Opens an element configured by `d`; every open is paired with a close.
inline void hub_ui_open(const UIElementDecl *d) {
    flow_open_element();
    ui_declare_element(d);
}
inline void hub_ui_close() { flow_close_element(); }
// An anonymous element, opened.
inline void hub_ui_open_plain(UISizing width, UISizing height, u32 direction, u16 gap) {
    UIElementDecl d{};
    d.width = width;
    d.height = height;
    d.direction = direction;
    d.child_gap = gap;
    hub_ui_open(&d);
}
// A container's scroll position in the previous layout; (0, 0) when unknown.
inline FlowVector2 hub_ui_scroll_position(FlowElementId id) {
    FlowScrollInfo info = flow_scroll_container(id);
    if (!info.found || !info.scrollPosition) return FlowVector2{0, 0};
    return *info.scrollPosition;
}

// ---- text ----

// Frame-temporary text.
template <typename... T> inline const char *hub_ui_format(const char *msg, const T &...args) {
    return format_string(allocator_arena(tctx_scratch()), msg, args...).value;
}

// The byte count of `text` that fits `limit` bytes without ending inside a
// UTF-8 character (continuation bytes are 10xxxxxx).
inline u32 hub_ui_utf8_fit(const char *text, u32 len, u32 limit) {
    if (!text) return 0;
    if (len <= limit) return len;
    u32 n = limit;
    while (n > 0 && ((u8)text[n] & 0xC0) == 0x80) n--;
    return n;
}

// Copies at most size - 1 bytes of `text` (length `len`), cut on a whole
// character, and terminates.
inline void hub_ui_copy_utf8(char *dst, u32 size, const char *text, u32 len) {
    cstr_copy_n(dst, size, text, hub_ui_utf8_fit(text, len, size - 1));
}
