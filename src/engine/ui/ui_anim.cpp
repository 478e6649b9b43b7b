/*
 * Moves values toward targets with damped springs kept between frames in a hash table of the UI
 * system, decides when a popup opens and closes, and writes scroll positions. A new spring starts
 * at 0, so ui_anim_set has to come first for any other start. Each popup toggle uses up the hover
 * latch gathered since the toggle before it.
 */
#include "engine/ui/ui_anim.h"

#include <math.h>

#include "engine/input/input.h"

static const f32 UI_SPRING_STIFFNESS = 320.0f;
static const f32 UI_SPRING_DAMPING = 34.0f;
static const f32 UI_SPRING_MAX_STEP = 0.1f;
static const f32 UI_SPRING_SUBSTEPS_PER_SECOND = 239.99998f;
static const f32 UI_SPRING_SETTLED = 0.0001f;

// The multiplier is odd, so distinct ids keep distinct keys; the one id that gives 0, the mark of
// an empty slot, gets no spring.
static u32 ui__spring_key(u32 id) { return id * 2654435761u + 3u; }

static UISpringSlot *ui__spring_slot(UISystem *ui, u32 key) {
    for (u32 probe = 0; probe < UI_SPRING_SLOTS; probe++) {
        UISpringSlot *s = &ui->springs[(key + probe) & (UI_SPRING_SLOTS - 1)];
        if (s->key == key) return s;
        if (s->key == 0) {
            *s = UISpringSlot{key, 0, 0, 0};
            ui->spring_count++;
            return s;
        }
    }
    return nullptr;
}

f32 ui_anim_get(UISystem *ui, u32 id, f32 target) {
    u32 key = ui__spring_key(id);
    if (!ui || !ui->springs || key == 0) return target;
    UISpringSlot *s = ui__spring_slot(ui, key);
    if (!s) return target;
    s->last_used = ui->spring_frame;
    f32 h = ui->dt < UI_SPRING_MAX_STEP ? ui->dt : UI_SPRING_MAX_STEP;
    if (h > 0) {
        // Steps stay within about 1/240 s however long the frame is: 0.01 s gives floor(2.4) + 1 =
        // 3 steps.
        u32 n = (u32)floorf(h * UI_SPRING_SUBSTEPS_PER_SECOND) + 1;
        f32 step = h / (f32)n;
        for (u32 i = 0; i < n; i++) {
            f32 acceleration = (target - s->value) * UI_SPRING_STIFFNESS - s->velocity * UI_SPRING_DAMPING;
            s->velocity += acceleration * step;
            s->value += s->velocity * step;
        }
    }
    f32 gap = target - s->value;
    // The limit applies to squares, so gap and velocity must both be under 0.01 in size before the
    // value snaps to the target.
    if (gap * gap < UI_SPRING_SETTLED && s->velocity * s->velocity < UI_SPRING_SETTLED) {
        s->value = target;
        s->velocity = 0;
        return target;
    }
    return s->value;
}

void ui_anim_set(UISystem *ui, u32 id, f32 value) {
    u32 key = ui__spring_key(id);
    if (!ui || !ui->springs || key == 0) return;
    UISpringSlot *s = ui__spring_slot(ui, key);
    if (!s) return;
    s->last_used = ui->spring_frame;
    s->value = value;
    s->velocity = 0;
}

u32 ui_popup_toggle(PopupState *popup, const InputState *input) {
    u32 was_open = popup->open;
    b32 released = input && input->keys[KEY_MOUSE_LEFT].released;
    b32 escape = input && input->keys[KEY_ESCAPE].pressed;
    b32 over = flow_open_element_hovered();
    // The release that opens the popup is handled in this branch, so it cannot also close it.
    if (!popup->open || !released) {
        popup->hovered_inside = 0;
        if (!popup->open && over && released) popup->open = 1;
    } else {
        // A second click on the trigger closes; a release inside the panel keeps it.
        if (over || !popup->hovered_inside) popup->open = 0;
        popup->hovered_inside = 0;
    }
    // Escape is applied last: a release that opens together with Escape ends closed, with neither
    // change flag set.
    if (popup->open && escape) popup->open = 0;
    popup->opened_now = popup->open && !was_open;
    popup->closed_now = !popup->open && was_open;
    return popup->open;
}

u32 ui_popup_hover_inside(PopupState *popup) {
    b32 hovered = flow_open_element_hovered();
    if (hovered) popup->hovered_inside = 1;
    return hovered ? 1 : 0;
}

void ui_set_scroll_position(FlowElementId id, f32 x, f32 y) {
    FlowScrollInfo info = flow_scroll_container(id);
    if (!info.found || !info.scrollPosition) return;
    info.scrollPosition->x = x;
    info.scrollPosition->y = y;
    flow_scroll_commit(id);
}
