// State immediate-mode code carries between frames without owning it:
// springs keyed by element id, a popup's open and closed logic (the caller
// keeps its PopupState), and setting a scroll container's position.
#pragma once
#include "engine/ui/ui_system.h"

struct PopupState {
    u32 open;
    u32 hovered_inside;  // latched by ui_popup_hover_inside, cleared by the next toggle
    u8 caller[16];       // left untouched
    u32 opened_now;
    u32 closed_now;
};

// The id's spring value moving toward `target` this frame; the target itself
// without a system, for a key of 0 or with a full table.
f32 ui_anim_get(UISystem *ui, u32 id, f32 target);
// Sets the value at once, velocity 0.
void ui_anim_set(UISystem *ui, u32 id, f32 value);
// Call while the trigger is the open element; returns the open flag.
u32 ui_popup_toggle(PopupState *popup, const InputState *input);
// Call while the panel is the open element; returns whether it is hovered.
u32 ui_popup_hover_inside(PopupState *popup);
// Nothing when the id is not a scroll container of the last layout.
void ui_set_scroll_position(FlowElementId id, f32 x, f32 y);
