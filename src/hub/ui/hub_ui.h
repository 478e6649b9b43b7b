// The hub's screens: the root that declares one frame's UI tree from
// HubState and the backend, the main shell with its rail and page pane, the
// overlays and the modal stack, and the entry function of every page, dialog
// and card the shell calls. Everything here runs on lane 0 inside the UI
// frame (between ui_begin_frame and ui_end_frame) and keeps its state in
// HubState or the backend. A modal dialog takes (HubState, eased tween value
// 0..1) and returns 1 while the pointer is over its panel.
#pragma once
#include "engine/ui/ui_declare.h"
#include "hub/hub_state.h"
#include "hub/ui/hub_ui_theme.h"

// ---- tweens ----
// The common tween step: a stopped slot restarts from 0; then t advances by
// dt x speed up to 1. Returns the eased value.
f32 hub_tween_step(HubState *s, u32 slot, f32 speed);
// The thing is hidden: the slot stops; its t stays until the next start.
void hub_tween_stop(HubState *s, u32 slot);

// ---- root, phases and the main shell ----
void hub_ui_root(HubState *s);
void hub_ui_app_shell(HubState *s);
void hub_ui_rail(HubState *s);
struct HubRailNav {
    HubScreen screen;
    const char *glyph;
    const char *label;
};
struct HubRailSoon {
    const char *glyph;
    const char *label;
    const char *tooltip;
};
void hub_ui_rail_item(HubState *s, const HubRailNav *row, u32 index);
void hub_ui_rail_soon_item(HubState *s, const HubRailSoon *row, u32 index);
void hub_ui_rail_divider(UIColor color);
void hub_ui_screen_pane(HubState *s);
void hub_ui_pane_bloom();
// The rail's way to change the screen: asks first when the publish form
// has unsaved changes.
void hub_ui_navigate(HubState *s, HubScreen screen);
// Whether the "UPDATE" badge is on the rail this frame.
b32 hub_ui_rail_update_shown(const HubState *s);

// ---- overlays, modal stack, confirm dialog, toasts ----
void hub_ui_main_overlays(HubState *s);
u32 hub_ui_modal_stack(HubState *s);
// The modal the stack shows this frame by its fixed priority.
HubModalKind hub_ui_shown_modal(const HubState *s);
u32 hub_ui_any_modal_open(const HubState *s);
u32 hub_ui_confirm_dialog(HubState *s, f32 t);
void hub_ui_toasts(HubState *s);
// The build panel is up: a project's panel flag is set and its timer has
// passed 0.25 s.
b32 hub_ui_build_panel_showing(const HubState *s);
// A project's last build stage as the row of the build panel's track;
// 0 for a stage that names no row (a failed stage keeps its row elsewhere).
u32 hub_ui_build_stage_step(u32 stage);

// ---- splash and update-required phases ----
void hub_ui_splash(HubState *s);
void hub_ui_update_required(HubState *s);
// The splash's status line, in frame-temporary memory.
const char *hub_ui_splash_status(const HubState *s);
// Bytes as whole MiB to the nearest.
u32 hub_ui_whole_mib(u64 bytes);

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
// The publish settings form has unsaved changes (the navigation guard's test).
u32 hub_ui_publish_form_dirty(HubState *s);
// A pick of kind publish icon ended with a file.
void hub_ui_publish_icon_picked(HubState *s, const char *path);

// ---- overlays of the main phase ----
void hub_ui_build_panel(HubState *s);
void hub_ui_crash_card(HubState *s, f32 t);
// Raises, animates, declares and answers the update card (tween slot 11).
void hub_ui_update_card(HubState *s);

// ---- modal dialogs ----
u32 hub_ui_picker(HubState *s, f32 t);
u32 hub_ui_modules_dialog(HubState *s, f32 t);
u32 hub_ui_tools_dialog(HubState *s, f32 t);
u32 hub_ui_report_dialog(HubState *s, f32 t);

// ---- texture arrivals (asset completion callbacks) ----
struct AssetLoadedEvent;
void hub_ui_on_backdrop_loaded(const AssetLoadedEvent *event);
void hub_ui_on_lockup_loaded(const AssetLoadedEvent *event);
void hub_ui_on_logo_loaded(const AssetLoadedEvent *event);
// User data: a HubToolLogoRequest.
void hub_ui_on_tool_logo_loaded(const AssetLoadedEvent *event);
struct HubToolLogoRequest {
    HubState *state;
    u32 index;
    u32 spare;
};
