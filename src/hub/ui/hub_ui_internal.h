// The screens' own vocabulary beside their entry points in hub_ui.h: how an
// element is sized, padded, bordered, rounded and opened, and frame-temporary
// text. Every screen source and the kit include it; nothing outside src/hub/ui does. Lane 0, inside the UI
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

// ---- the screens' entry points ----
// The shell declares each page, dialog and card through these. A modal
// dialog takes (HubState, eased tween value 0..1) and returns 1 while the
// pointer is over its panel.

// ---- root, phases and the main shell ----
void hub_ui_app_shell(HubState *s);
void hub_ui_rail(HubState *s);
struct HubPage {
    HubScreen screen;
    void (*draw)(HubState *s);
    const char *rail_glyph; // with rail_label: the page's rail entry
    const char *rail_label; // null: reached from another page, not the rail
    HubScreen lit_rail;     // the rail entry lit while the page shows
    b32 fills_window;       // exactly the window's height: the page lays out its own columns
};
struct HubRailSoon {
    const char *glyph;
    const char *label;
    const char *tooltip;
};
void hub_ui_rail_item(HubState *s, const HubPage *row, u32 index);
void hub_ui_rail_soon_item(HubState *s, const HubRailSoon *row, u32 index);
void hub_ui_rail_divider(UIColor color);
void hub_ui_screen_pane(HubState *s);
void hub_ui_pane_bloom();
// Whether the "UPDATE" badge is on the rail this frame.
b32 hub_ui_rail_update_shown(const HubState *s);

// ---- overlays, modal stack, confirm dialog, toasts ----
void hub_ui_main_overlays(HubState *s);
u32 hub_ui_modal_stack(HubState *s);
u32 hub_ui_confirm_dialog(HubState *s, f32 t);
void hub_ui_toasts(HubState *s);
// The build panel is up: a project's panel flag is set and its timer has
// passed 0.25 s.
b32 hub_ui_build_panel_showing(const HubState *s);

// ---- splash and update-required phases ----
void hub_ui_splash(HubState *s);
void hub_ui_update_required(HubState *s);

// ---- first-run install screen ----
void hub_ui_install_screen(HubState *s);

// ---- the Engine Versions page ----
void hub_ui_install_job_card(HubState *s);
void hub_ui_installed_row(HubState *s, u32 engine_index, u32 last);
void hub_ui_available_row(HubState *s, u32 release_row, u32 last);
// "Tolvar Engine v%" with its DEFAULT and SOURCE tags.
void hub_ui_engine_title(HubState *s, const char *version, u32 is_default, u32 source);
// A rounded box with a message; without a title it may lead with a spinner.
void hub_ui_engines_info_row(HubState *s, FlowElementId id, const char *title, const char *text, u32 spinner);
UIElementDecl *hub_ui_engines_page_style(UIElementDecl *out, FlowElementId id);
UIElementDecl *hub_ui_engine_row_style(UIElementDecl *out, FlowElementId id, u32 last);

// ---- the Modules dialog's parts ----
void hub_ui_module_row(HubState *s, u32 row, u32 busy);
void hub_ui_module_checkbox(HubState *s, u32 ticked, u32 required, UIColor base);
void hub_ui_modules_banner(HubState *s, const char *text, u32 warning);
void hub_ui_modules_soon(HubState *s, const HubModulesDialog *dialog);
// Platform 0 Linux, 1 Android.
void hub_ui_modules_soon_row(HubState *s, u32 platform);

// ---- the picker's rows ----
struct HubPickerTileSpec {
    FlowElementId id;
    const char *label;
    const char *detail; // null: none
    u32 current;        // a check mark instead of the chevron
    u32 disabled;       // no hover, no click, 40% opacity
    GpuTexture logo;    // none when its upper 32 bits are 0
};
// 1 when the tile was clicked this frame.
u32 hub_ui_picker_tile(HubState *s, const HubPickerTileSpec *spec);

// ---- the notice cards ----
struct HubNoticeCardSpec {
    FlowElementId card_id;
    FlowElementId dismiss_id;
    FlowElementId action_id;
    UIColor border;      // over the card fill
    UIColor tile_fill;   // over the card fill
    UIColor tile_border; // over the card fill
    UIColor icon_color;
    const char *glyph;
    const char *title;
    const char *detail; // null: none
    const char *action_label;
    u32 busy; // the action shows a spinner and is disabled
};
// 1 when the action was clicked this frame, 2 when "Dismiss" was (1 wins).
u32 hub_ui_notice_card(HubState *s, const HubNoticeCardSpec *spec, f32 t);
// The height at the bottom of the window a shown notice card takes with its
// margins, which the page pane keeps free; 0 while no card shows.
f32 hub_ui_notice_room(HubState *s);

// ---- the report dialog's parts ----
void hub_ui_report_sent(HubState *s);
void hub_ui_report_included(HubState *s);
void hub_ui_bullet_text(HubState *s, const char *text, UIColor surface);
void hub_ui_report_project(HubState *s, u32 sending);
void hub_ui_report_text(HubState *s, u32 sending);

// ---- pages of the main phase ----
void hub_ui_projects_page(HubState *s);
void hub_ui_new_project_page(HubState *s);
void hub_ui_engines_page(HubState *s);
void hub_ui_publish_page(HubState *s);

// ---- overlays of the main phase ----
void hub_ui_build_panel(HubState *s);
void hub_ui_crash_card(HubState *s, f32 t);
// Raises, animates, declares and answers the update card (its own tween slot).
void hub_ui_update_card(HubState *s);

// ---- modal dialogs ----
u32 hub_ui_picker(HubState *s, f32 t);
u32 hub_ui_modules_dialog(HubState *s, f32 t);
u32 hub_ui_tools_dialog(HubState *s, f32 t);
u32 hub_ui_report_dialog(HubState *s, f32 t);
