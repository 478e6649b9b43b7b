// Small pieces the project pages share beside the theme's: hairline
// borders, opening a plain element, frame-temporary text, and cutting a text
// to a byte limit without splitting a UTF-8 character.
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
