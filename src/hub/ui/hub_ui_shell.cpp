// The root of the hub's UI tree, its phases and the main shell: the rail on
// the left, the page pane on the right, the navigation guard, and the native
// pick's answer routed before anything is declared.
#include "hub/ui/hub_ui.h"
#include "engine/ui/ui_system.h"
#include "os/os_shell.h"

// ---- tweens and input ----

f32 hub_tween_step(HubState *s, u32 slot, f32 speed) {
    JX_ASSERT(slot < HUB_TWEEN_SLOTS && slot != HUB_TWEEN_MODAL_KIND);
    HubTweenSlot *w = &s->tweens[slot];
    if (!w->active) {
        w->active = 1;
        w->t = 0;
    }
    w->t += s->dt * speed;
    if (w->t > 1) w->t = 1;
    return w->t;
}

void hub_tween_stop(HubState *s, u32 slot) {
    JX_ASSERT(slot < HUB_TWEEN_SLOTS);
    s->tweens[slot].active = 0;
}

b32 hub_ui_released(const HubState *s) { return s->input.keys[KEY_MOUSE_LEFT].released != 0; }

b32 hub_ui_clicked(const HubState *s, FlowElementId id) { return hub_ui_released(s) && flow_pointer_over(id); }

// ---- root ----

void hub_ui_root(HubState *s) {
    HubBackend *b = &s->backend;
    s->cursor = CURSOR_ARROW;
    UIElementDecl root = {};
    root.id = ui_id("Root");
    root.width.type = FLOW_SIZING_GROW;
    root.height.type = FLOW_SIZING_GROW;
    flow_open_element();
    ui_declare_element(&root);
    switch (b->phase) {
    case HUB_PHASE_SPLASH: hub_ui_splash(s); break;
    case HUB_PHASE_FIRST_RUN: hub_ui_install_screen(s); break;
    case HUB_PHASE_MAIN:
        hub_ui_app_shell(s);
        hub_ui_main_overlays(s);
        break;
    case HUB_PHASE_UPDATE_REQUIRED: hub_ui_update_required(s); break;
    }
    if (b->phase != HUB_PHASE_MAIN) hub_ui_toasts(s);
    flow_close_element();
    s->previous_phase = b->phase;
}

void hub_ui_app_shell(HubState *) {}
void hub_ui_navigate(HubState *s, HubScreen screen) { s->backend.screen = screen; }
