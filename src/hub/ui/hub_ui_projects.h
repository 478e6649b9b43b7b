// The routines of the project pages beyond their entry points in hub_ui.h:
// the Projects page's parts, the project card with its menus, the New
// Project form's engine column, the template gallery and the build panel's
// failure actions, plus the texts for build stages and run targets that the
// cards and the publish panels share. Lane 0, inside the UI frame.
#pragma once
#include "hub/hub_state.h"

// ---- Projects page ----
void hub_ui_projects_header(HubState *s);
void hub_ui_projects_empty(HubState *s);
void hub_ui_projects_no_results(HubState *s);

// ---- project card ----
enum : u32 { HUB_CARD_MENU_NONE = 0, HUB_CARD_MENU_TARGET = 1, HUB_CARD_MENU_MORE = 2 };
void hub_ui_project_card(HubState *s, u32 index, f32 width);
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
