// Small pieces the project pages share: the sizing axes, corner radii,
// padding and hairline borders, a text style in one line, frame-temporary
// text, and cutting a text to a byte limit without splitting a UTF-8
// character.
#pragma once
#include "hub/ui/hub_ui.h"
#include "hub/ui/hub_ui_kit.h"
#include "hub/ui/hub_ui_projects.h"
#include <math.h>
#include <string.h>

#include "lib/string_builder.h"
#include "os/os_files.h"
#include "os/os_shell.h"
#include "lib/thread_context.h"

inline UISizing hub_ui_grow() { return UISizing{0, 0, FLOW_SIZING_GROW}; }
inline UISizing hub_ui_percent(f32 fraction) { return UISizing{fraction, 0, FLOW_SIZING_PERCENT}; }

inline void hub_ui_radius(UIElementDecl *d, f32 r) {
    for (u32 i = 0; i < 4; i++) d->corner_radius[i] = r;
}
inline void hub_ui_pad(UIElementDecl *d, u16 left, u16 right, u16 top, u16 bottom) {
    d->padding[0] = left;
    d->padding[1] = right;
    d->padding[2] = top;
    d->padding[3] = bottom;
}
// A one-pixel border on all four sides in `color` composed over `base`.
inline void hub_ui_hairline(UIElementDecl *d, UIColor color, UIColor base) {
    d->border.color = hub_ui_over(color, base);
    d->border.left = d->border.right = d->border.top = d->border.bottom = 1;
}

// An anonymous element, opened.
inline void hub_ui_open_plain(UISizing width, UISizing height, u32 direction, u16 gap) {
    UIElementDecl d{};
    d.width = width;
    d.height = height;
    d.direction = direction;
    d.child_gap = gap;
    hub_ui_open(&d);
}

inline HubTextStyle hub_ui_page_style(f32 size, i16 weight, UIColor color, u32 wrap = FLOW_TEXT_WRAP_WORDS,
                                      i32 display = 0, f32 letter_spacing = 0, f32 line_height = 0) {
    HubTextStyle st{};
    st.size = size;
    st.weight = weight;
    st.color = color;
    st.display = display;
    st.letter_spacing = letter_spacing;
    st.line_height = line_height;
    st.wrap = wrap;
    return st;
}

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
