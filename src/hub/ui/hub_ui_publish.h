// The Publish page: its frame and main panel with the platform and threading
// choices and what blocks a publish; the progress, success and failure
// panels; the publish settings form over the project file; and the form's
// own controls (chips, help tips, field rows, dropdowns, the icon chooser).
// Every function runs on lane 0 inside the UI frame; the work itself is the
// backend's (publish job, project-file editor), polled by its tick.
#pragma once
#include "hub/ui/hub_ui_internal.h"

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
// The chooser's line under the icon's name: where the file comes from, its
// folder as the user reads paths ("~" for the home folder). Frame memory.
const char *hub_ui_publish_icon_origin(const char *icon);

// Icon files above this are never read for the preview.
constexpr u64 HUB_PUBLISH_ICON_MAX_BYTES = 64ull << 20;
