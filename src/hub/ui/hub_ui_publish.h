// The Publish page: its frame and main panel with the platform and threading
// choices and what blocks a publish; the progress, success and failure
// panels; the publish settings form over the project file; and the form's
// own controls (chips, help tips, field rows, dropdowns, the icon chooser).
// Every function runs on lane 0 inside the UI frame; the work itself is the
// backend's (publish job, project-file editor), polled by its tick.
#pragma once
#include "hub/ui/hub_ui.h"
#include "hub/ui/hub_ui_kit.h"

// Why publishing is blocked now, worked out once a frame.
struct HubPublishBlocker {
    i32 code;            // hub_publish_check_target's answer
    const char *message; // null when nothing blocks
    const char *fix;     // label of the fix button, or null
    i32 can_publish;
};

// One field for its label and the line under it.
struct HubFormFieldSpec {
    const char *label;
    const char *error;
    const char *hint;
    i32 help_open;
    i32 has_help_tip;
    FlowElementId help_tip_id;
};

// ---- the page (one scrolling column in the pane) ----
HubPublishBlocker hub_ui_publish_blocker(HubState *s, u32 project, HubPublishTarget target);
void hub_ui_publish_main(HubState *s, u32 project, HubPublishTarget target, const HubPublishBlocker *blocker,
                         u32 interactive);
// Starts a publish of the project; a refusal with a message of its own shows
// it as an error toast.
void hub_ui_publish_start(HubState *s, u32 project);

// ---- the panels under the main panel ----
UIElementDecl hub_ui_publish_panel_frame(FlowElementId id, UIColor border, u32 highlighted, u16 child_gap);
void hub_ui_publish_progress(HubState *s);
void hub_ui_publish_success(HubState *s, u32 project, const HubPublishResult *result, u32 can_publish);
void hub_ui_publish_failed(HubState *s, u32 project, const HubPublishResult *result, u32 can_publish);
void hub_ui_publish_file_row(HubState *s, u32 row, const HubPublishOutput *output, const char *kind, u32 last,
                             UIColor base);
// Whether the result's output folder is one the hub may list and open: its
// last part (the product name) is a plain file name.
bool hub_ui_publish_output_folder_ok(const char *folder);

// ---- the settings form ----
void hub_ui_publish_settings(HubState *s, u32 project, HubPublishTarget target, u32 publishing);
void hub_ui_publish_form_load(HubState *s);
void hub_ui_publish_form_gather(HubState *s, HubPublishSettings *out);
u32 hub_ui_publish_settings_equal(const HubPublishSettings *a, const HubPublishSettings *b);
u32 hub_ui_publish_form_dirty(HubState *s);

// ---- the controls ----
i32 hub_ui_choice_chips(HubState *s, const char *id_name, const char *const *labels, u32 count, u32 selected,
                        u32 disabled);
u32 hub_ui_help_tip(HubState *s, FlowElementId id, f32 side, f32 font_size, u32 open, UIColor base);
void hub_ui_thread_help(HubState *s, const HubLinkRun *runs, u32 run_count, f32 max_width, f32 font_size,
                        UIColor base);
u32 hub_ui_form_label(HubState *s, const HubFormFieldSpec *spec, UIColor base);
void hub_ui_form_help(HubState *s, const HubFormFieldSpec *spec, const char *help_text, UIColor base);
void hub_ui_form_text_row(HubState *s, i32 key, const char *id_name, UITextField *field, const char *placeholder,
                          u32 error, u32 read_only, UIColor base);
i32 hub_ui_dropdown(HubState *s, FlowElementId id, PopupState *popup, const char *current_label,
                    const char *const *options, u32 option_count, i32 selected, u32 read_only, UIColor base);
void hub_ui_icon_chooser(HubState *s, const char *config_folder, u32 read_only, UIColor base);
void hub_ui_publish_icon_load(HubState *s, const char *config_folder);

// Icon files above this are never read for the preview.
constexpr u64 HUB_PUBLISH_ICON_MAX_BYTES = 64ull << 20;

// ---- small helpers the publish files share ----
inline UISizing hub_ui_publish_fixed(f32 v) { return UISizing{v, v, FLOW_SIZING_FIXED}; }
inline UISizing hub_ui_publish_grow(f32 max = 0) { return UISizing{0, max, FLOW_SIZING_GROW}; }
inline UISizing hub_ui_publish_fit(f32 max = 0) { return UISizing{0, max, FLOW_SIZING_FIT}; }
inline void hub_ui_publish_radius(UIElementDecl *d, f32 r) {
    d->corner_radius[0] = d->corner_radius[1] = d->corner_radius[2] = d->corner_radius[3] = r;
}
inline void hub_ui_publish_border(UIElementDecl *d, UIColor c) {
    d->border.color = c;
    d->border.left = d->border.right = d->border.top = d->border.bottom = 1;
}
inline void hub_ui_publish_pad(UIElementDecl *d, u16 x, u16 y) {
    d->padding[0] = d->padding[1] = x;
    d->padding[2] = d->padding[3] = y;
}
// Opens an element configured by the declaration; the caller closes it.
inline void hub_ui_publish_open(const UIElementDecl *d) {
    flow_open_element();
    ui_declare_element(d);
}
// A linear gradient of two stops at `angle` degrees (0 up, 180 down), its
// angle and each stop's offset travelling as the bits of an f32, which is
// where the drawing puts the stops. With `extent`, the gradient's length in
// logical pixels, the stops also carry their positions along it.
inline void hub_ui_publish_gradient(UIGradient *g, f32 angle, UIColor from, f32 from_at, UIColor to, f32 to_at,
                                    f32 extent = 0) {
    memset(g, 0, sizeof *g);
    g->kind = 1;
    memcpy(&g->param, &angle, 4);
    g->stop_count = 2;
    g->stops[0].color = from;
    memcpy(&g->stops[0].flags, &from_at, 4);
    g->stops[1].color = to;
    memcpy(&g->stops[1].flags, &to_at, 4);
    if (extent > 0) {
        g->positions[0] = from_at * extent;
        g->positions[1] = to_at * extent;
    }
}
