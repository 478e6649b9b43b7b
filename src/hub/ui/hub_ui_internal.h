// The screens' own declarations beside their entry points in hub_ui.h: the
// pages, dialogs, cards and overlays the shell declares, and the parts the
// screens share with each other (the project card and its menus, the New
// Project form's engine column, the template gallery, the build panel's
// failure actions, the publish page's panels, form and controls). Every
// screen source includes it; nothing outside src/hub/ui and its tests does.
// It sees the kit (hub_ui_kit.h, which sees the theme) and the hub's face
// (hub_ui.h); neither of them sees it. Lane 0, inside the UI frame.
#pragma once
#include <math.h>
#include <string.h>

#include "hub/ui/hub_ui.h"
#include "hub/ui/hub_ui_kit.h"
#include "os/os_files.h"
#include "os/os_shell.h"

// ---- the screens' entry points ----
// The shell declares each page, dialog and card through these. A modal
// dialog takes (HubState, eased tween value 0..1) and returns 1 while the
// pointer is over its panel.

// ---- root, phases and the main shell ----
void hub_ui_app_shell(HubState *s);
// The rail's width; the page pane starts after it and its 1-pixel edge.
constexpr f32 HUB_RAIL_WIDTH = 71;
constexpr f32 HUB_PANE_LEFT = HUB_RAIL_WIDTH + 1;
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
// The height of the smallest window the hub allows.
constexpr f32 HUB_PAGE_LEAST_HEIGHT = 560;
// The height a toast in the notice card's column takes above the card with
// the gap above it: the window leaves no readable lane beside the card (and
// the build panel), so the toast stands on the card, or over its text where
// standing on it would leave the page less than the smallest window does
// (its header and a row of cards); it never covers the card's buttons. 0
// otherwise.
f32 hub_ui_toast_room_above_card(HubState *s);
// The height at the bottom of the window a toast takes with its margins
// while no notice card shows (with one, the toast keeps to the card's
// band): the page pane ends above it. 0 while no toast shows.
f32 hub_ui_toast_room_over_page(HubState *s);
// The build panel is up: a project's panel flag is set and its timer has
// passed 0.25 s.
b32 hub_ui_build_panel_showing(const HubState *s);
// The height at the bottom of the window the shown build panel takes with
// its margin, which a scrolling page adds below its content so that what
// lies under the panel can be scrolled clear of it; 0 while it is not up.
f32 hub_ui_build_panel_room(const HubState *s);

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
// The shown notice card's height with its distance from the window's
// bottom; 0 while none shows.
f32 hub_ui_notice_card_height(HubState *s);

// ---- the report dialog's parts ----
void hub_ui_report_sent(HubState *s);
void hub_ui_report_included(HubState *s);
void hub_ui_bullet_text(HubState *s, const char *text, UIColor surface);
void hub_ui_report_project(HubState *s, u32 sending);
void hub_ui_report_text(HubState *s, u32 sending);

// ---- pages of the main phase ----
void hub_ui_projects_page(HubState *s);
void hub_ui_new_project_page(HubState *s);
// Once a project was created from the form, the form is empty for the next
// one (its name and its error line), whichever page shows; every frame.
void hub_ui_new_project_form_reset(HubState *s);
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

// ======== the project pages ========

// ---- Projects page ----
void hub_ui_projects_header(HubState *s);
void hub_ui_projects_empty(HubState *s);
void hub_ui_projects_no_results(HubState *s);

// ---- project card ----
enum : u32 { HUB_CARD_MENU_NONE = 0, HUB_CARD_MENU_TARGET = 1, HUB_CARD_MENU_MORE = 2 };
void hub_ui_project_card(HubState *s, u32 index, f32 width);
void hub_ui_card_menu_close(HubState *s);
void hub_ui_card_main_action(HubState *s, u32 index);
void hub_ui_card_quick_actions(HubState *s, u32 index);
void hub_ui_project_more_menu(HubState *s, u32 index);
// The menu under the card's target chip; `offered` holds `count` run target
// ids, `current` the one "Run" uses.
void hub_ui_target_menu(HubState *s, u32 index, const char *const *offered, u32 count, const char *current);

// ---- New Project form ----
void hub_ui_engine_picker(HubState *s, const char *engine_error, f32 width);
// "v%" of the engine folder name, "v% · default" for the default engine.
const char *hub_ui_engine_option_label(HubBackend *b, const char *folder);

// ---- template gallery ----
void hub_ui_templates(HubState *s, f32 width);
// The height the gallery's cards took in the last layout with its padding;
// 0 before it was laid out. The gallery grows no taller.
f32 hub_ui_templates_content_height();
void hub_ui_template_grid(HubState *s, f32 width, const u32 *cards, u32 count);
void hub_ui_template_card(HubState *s, u32 card, f32 width);
// The overlay of a card not yet downloaded, covering its preview box of
// width by height.
void hub_ui_template_download(HubState *s, const HubTemplateCard *card, u32 index, f32 width, f32 height);
void hub_ui_template_state(HubState *s, const char *title, const char *text, u32 spinner, f32 padding, u16 gap);
void hub_ui_templates_no_engine(HubState *s);
void hub_ui_templates_offline_note(HubState *s, const char *text);
void hub_ui_template_soon_overlay(HubState *s, UIColor base);

// ---- build panel ----
void hub_ui_build_actions(HubState *s, u32 index);
// The text of a build's current stage (frame-temporary when formatted).
const char *hub_ui_build_stage_text(const ProgressRecord *record);
// "Desktop" for this host's and the other desktop systems' targets, "iOS",
// "iPhone", "Wasm", "Wasm iOS"; any other id as it is.
const char *hub_ui_target_label(const char *target);

// ======== the Publish page ========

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

// The icon chooser's tile, the icon filling it.
constexpr f32 HUB_PUBLISH_ICON_TILE = 44;
// The icon field's second line for a picture refused by its size (the log
// names the file, its size and the limit).
constexpr const char *HUB_PUBLISH_ICON_TOO_LARGE = "Picture too large";
