// A caret's step drawn on the CPU (see ui_cpu_caret.h).
#include "engine/ui/ui_cpu_caret.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_frame_damage.h"
#include "lib/colour.h"

// What the shown picture holds of the caret, and the window's pixels under
// its rectangle with no caret in them.
struct UICaretSteps {
    FlowElementId noted;
    b32 noted_now;   // said in the frame being ended
    b32 shown_known; // the marks below describe the shown picture
    i32 shown_mark;  // the caret's mark in the shown picture; -1 none
    UIScissor shown_rect;
    b32 under_kept;
    UIScissor under_rect;
    u8 under[GPU_WINDOW_CPU_PIXELS_MAX * 4];
    u8 painted[GPU_WINDOW_CPU_PIXELS_MAX * 4];
};

static UICaretSteps *ui__caret_steps(UISystem *ui) {
    if (!ui->caret_steps) ui->caret_steps = alloc_array<UICaretSteps>(allocator_arena(ui->arena), 1);
    return ui->caret_steps;
}

void ui_note_caret(UISystem *ui, FlowElementId caret) {
    if (!ui || !caret.id) return;
    UICaretSteps *c = ui__caret_steps(ui);
    c->noted = caret;
    c->noted_now = 1;
}

FlowElementId ui_noted_caret(const UISystem *ui) {
    return ui && ui->caret_steps ? ui->caret_steps->noted : FlowElementId{};
}

// ---- the box shader and the blend, on the CPU ----

// As the shader's rounded_box: the signed distance to a box of these half
// sizes about the origin, each corner rounded by its radius.
static f32 ui__rounded_box(f32 px, f32 py, f32 hx, f32 hy, const f32 r[4]) {
    f32 radius = px < 0.0f ? (py < 0.0f ? r[0] : r[2]) : (py < 0.0f ? r[1] : r[3]);
    radius = fminf(radius, fminf(hx, hy));
    f32 qx = fabsf(px) - hx + radius, qy = fabsf(py) - hy + radius;
    f32 ox = fmaxf(qx, 0.0f), oy = fmaxf(qy, 0.0f);
    return fminf(fmaxf(qx, qy), 0.0f) + sqrtf(ox * ox + oy * oy) - radius;
}

static f32 ui__clamp01(f32 v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }

void ui_paint_quad_on_pixels(const UIQuad *q, UIScissor rect, u32 order, u8 *pixels) {
    f32 hx = fmaxf(q->rect[2] * 0.5f, 0.0f), hy = fmaxf(q->rect[3] * 0.5f, 0.0f);
    // Channel places of red, green and blue in a pixel.
    u32 at[3] = {order == 1 ? 2u : 0u, 1, order == 1 ? 0u : 2u};
    for (i32 y = 0; y < rect.height; y++) {
        for (i32 x = 0; x < rect.width; x++) {
            // The pixel's centre from the quad's corner, as an upright quad's fragment sees it.
            f32 px = ((f32)(rect.x + x) + 0.5f - q->rect[0]) - hx, py = ((f32)(rect.y + y) + 0.5f - q->rect[1]) - hy;
            f32 inside = ui__clamp01(0.5f - ui__rounded_box(px, py, hx, hy, q->radii));
            f32 a = q->color[3] * inside;
            if (a <= 0.0f) continue; // blends to what is there
            // The blend takes its factor at the target's precision.
            a = floorf(a * 255.0f + 0.5f) / 255.0f;
            u8 *p = pixels + ((u64)y * (u64)rect.width + (u64)x) * 4;
            for (u32 k = 0; k < 3; k++) {
                f32 under = colour_srgb8_to_linear(p[at[k]]);
                p[at[k]] = colour_linear_to_srgb8(q->color[k] * a + under * (1.0f - a));
            }
            p[3] = (u8)(ui__clamp01(a + (f32)p[3] / 255.0f * (1.0f - a)) * 255.0f + 0.5f);
        }
    }
}

// ---- which frames are a caret's step ----

// The caret's command in this frame and its mark (the painting commands
// before it); -1 when it is not declared.
static i32 ui__caret_mark(const UISystem *ui, FlowElementId caret, i32 *command) {
    i32 mark = 0;
    for (i32 i = 0; i < ui->command_count; i++) {
        const FlowRenderCommand *cmd = &ui->commands[i];
        if (cmd->id == caret.id && cmd->commandType == FLOW_RENDER_COMMAND_TYPE_RECTANGLE) {
            *command = i;
            return mark;
        }
        if (ui_command_paints(cmd)) mark++;
    }
    return -1;
}

// Every mark of this frame but the caret's is the shown picture's, and
// none after the caret's place paints over `rect`.
static b32 ui__only_the_caret_changed(const UISystem *ui, i32 now_mark, i32 shown_mark, UIScissor rect) {
    const UICommandMarks *now = &ui->frame_damage.frame_marks, *shown = &ui->frame_damage.shown_marks;
    u32 now_rest = now->count - (now_mark >= 0), shown_rest = shown->count - (shown_mark >= 0);
    if (now_rest != shown_rest) return 0;
    for (u32 i = 0, j = 0; i < now->count; i++, j++) {
        if ((i32)i == now_mark) i++;
        if ((i32)j == shown_mark) j++;
        if (i >= now->count || j >= shown->count) break;
        if (now->marks[i].key != shown->marks[j].key || now->marks[i].content != shown->marks[j].content) return 0;
    }
    u32 after = now_mark >= 0 ? (u32)now_mark + 1 : (u32)shown_mark;
    for (u32 i = after; i < now->count; i++) {
        const UICommandMark *m = &now->marks[i];
        for (u32 k = 0; k < m->area_count; k++)
            if (!ui_scissor_is_empty(ui_scissor_intersect(now->areas[m->first_area + k], rect))) return 0;
    }
    return 1;
}

static b32 ui__same_rect(UIScissor a, UIScissor b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The frame's pixels at `rect` from the kept ones, with the caret's quad
// (when it shows) over them; put into the window.
static b32 ui__paint_step(UISystem *ui, UICaretSteps *c, UIScissor rect, i32 command) {
    u64 bytes = (u64)rect.width * (u64)rect.height * 4;
    memcpy(c->painted, c->under, bytes);
    if (command >= 0) {
        UIQuad q;
        if (!ui_plain_box_quad(ui, &ui->commands[command], command, &q)) return 0;
        ui_paint_quad_on_pixels(&q, rect, gpu_window_cpu_pixel_order(), c->painted);
    }
    return gpu_window_put_pixels((u32)rect.x, (u32)rect.y, (u32)rect.width, (u32)rect.height, c->painted);
}

b32 ui_draw_caret_step_on_cpu(UISystem *ui) {
    if (!ui || !ui->caret_steps) return 0;
    UICaretSteps *c = ui->caret_steps;
    b32 noted = c->noted_now;
    c->noted_now = 0;
    b32 takes = noted && !ui->has_target && ui->frame_damage.partial_redraw && gpu_window_takes_cpu_pixels();
    if (!takes) {
        c->shown_known = 0;
        c->under_kept = 0;
        return 0;
    }
    ui_plan_frame_damage(ui);
    UIScissor damage = ui_frame_damage_box(ui);
    i32 command = -1;
    i32 now_mark = ui__caret_mark(ui, c->noted, &command);
    UIScissor rect = {};
    if (now_mark >= 0) rect = ui->frame_damage.frame_marks.areas[ui->frame_damage.frame_marks.marks[now_mark].first_area];
    else if (c->shown_known && c->shown_mark >= 0) rect = c->shown_rect;
    b32 whole = damage.width >= (i32)ui->viewport_width && damage.height >= (i32)ui->viewport_height;
    b32 step = !whole && !ui->frame_damage.move.on && c->shown_known && !ui_scissor_is_empty(rect) &&
               (c->shown_mark < 0 || ui__same_rect(c->shown_rect, rect)) &&
               (u64)rect.width * (u64)rect.height <= GPU_WINDOW_CPU_PIXELS_MAX &&
               ui__only_the_caret_changed(ui, now_mark, c->shown_mark, rect);
    // The window shows the pixels under the caret where the shown picture has none.
    if (step && c->shown_mark < 0 && !(c->under_kept && ui__same_rect(c->under_rect, rect))) {
        c->under_kept = gpu_window_read_pixels((u32)rect.x, (u32)rect.y, (u32)rect.width, (u32)rect.height, c->under);
        c->under_rect = rect;
    }
    b32 painted = step && c->under_kept && ui__same_rect(c->under_rect, rect) && ui__paint_step(ui, c, rect, command);
    // A frame drawn on the GPU that changes more than the caret may change what lies under it.
    if (!step && c->under_kept && !ui_scissor_is_empty(ui_scissor_intersect(damage, c->under_rect))) c->under_kept = 0;
    c->shown_known = 1;
    c->shown_mark = now_mark;
    c->shown_rect = rect;
    if (!painted) return 0;
    ui_note_frame_drawn(ui, 1, &rect, 1);
    ui->command_count = 0; // ui_render then draws nothing and ends the frame
    ui_render(ui);
    return 1;
}
