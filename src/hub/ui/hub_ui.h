// The hub's screens as the rest of the hub sees them: the root that declares
// one frame's UI tree from HubState and the backend, navigation, what the
// modal stack shows, and the callbacks that bring textures in. The pages,
// dialogs and cards themselves are the screens' own business
// (hub_ui_internal.h). Everything here runs on lane 0 inside the UI frame
// (between ui_begin_frame and ui_end_frame) and keeps its state in HubState
// or the backend.
#pragma once
#include "engine/ui/ui_declare.h"
#include "hub/hub_state.h"

// ---- layout capacity ----
// The Projects page declares a card for every project the registry keeps, so
// the layout's element capacity is sized from the most one card declares
// (a card with its build line and its More menu open: 59 today; a plain one
// 35) and room for everything else one frame declares (the shell, a dialog,
// the toasts, the build panel: a few hundred).
constexpr u32 HUB_UI_CARD_ELEMENTS_MAX = 64;
constexpr u32 HUB_UI_SHELL_ELEMENTS = 4096;
constexpr u32 HUB_UI_ELEMENT_CAPACITY = HUB_MAX_PROJECTS * HUB_UI_CARD_ELEMENTS_MAX + HUB_UI_SHELL_ELEMENTS;

// ---- tweens ----
// The common tween step: a stopped slot restarts from 0; then t advances by
// dt x speed up to 1. Returns the eased value.
f32 hub_tween_step(HubState *s, u32 slot, f32 speed);
// The thing is hidden: the slot stops; its t stays until the next start.
void hub_tween_stop(HubState *s, u32 slot);

// ---- the root and navigation ----
void hub_ui_root(HubState *s);
// The rail's way to change the screen: asks first when the publish form
// has unsaved changes.
void hub_ui_navigate(HubState *s, HubScreen screen);

// ---- what the overlays show ----
// The modal the stack shows this frame by its fixed priority.
HubModalKind hub_ui_shown_modal(const HubState *s);
u32 hub_ui_any_modal_open(const HubState *s);
// A project's last build stage as the row of the build panel's track;
// 0 for a stage that names no row (a failed stage keeps its row elsewhere).
u32 hub_ui_build_stage_step(u32 stage);
// The track step a failed build stopped at: the stage its failure record
// names, else `seen`, the step the panel last showed.
u32 hub_ui_build_failed_step(const ProgressRecord *failure, u32 seen);

// ---- splash and update-required phases ----
// The splash's status line, in frame-temporary memory.
const char *hub_ui_splash_status(const HubState *s);
// Bytes as whole MiB to the nearest.
u32 hub_ui_whole_mib(u64 bytes);

// ---- the publish page ----
// The publish settings form has unsaved changes (the navigation guard's test).
u32 hub_ui_publish_form_dirty(HubState *s);
// A pick of kind publish icon ended with a file.
void hub_ui_publish_icon_picked(HubState *s, const char *path);
// A Browse for a folder of that kind (project or install location): the
// picker opens in `start` while it exists, else in the kind's default
// folder; whether `start` exists is looked at by the hub's file thread, and
// the picker opens with a later frame.
void hub_ui_browse_begin(HubState *s, HubPickKind kind, const char *start);
// Whether a Browse of that kind is choosing: its start being looked for or
// its picker open.
bool hub_ui_browse_choosing(const HubState *s, HubPickKind kind);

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
