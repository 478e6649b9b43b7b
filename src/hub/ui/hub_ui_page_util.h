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

