// Whether a finished frame would draw what the last drawn one drew: the
// window keeps its picture between presents, so an unchanged frame need
// not be rasterized again.
#include <math.h>
#include <string.h>

#include "engine/ui/ui_declare.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_system.h"

static constexpr u64 UI_DIGEST_SEED = 0xcbf29ce484222325ull;
static constexpr u64 UI_DIGEST_PRIME = 0x100000001b3ull;

// FNV-1a over 8-byte words, the tail byte by byte.
static u64 ui__digest_bytes(u64 h, const void *data, u64 size) {
    const u8 *p = (const u8 *)data;
    for (; size >= 8; size -= 8, p += 8) {
        u64 w;
        memcpy(&w, p, 8);
        h = (h ^ w) * UI_DIGEST_PRIME;
    }
    for (; size > 0; size--, p++) h = (h ^ *p) * UI_DIGEST_PRIME;
    return h;
}

static u64 ui__digest_element_ext(u64 h, const UIElementExt *ext) {
    h = ui__digest_bytes(h, ext, sizeof *ext);
    if (ext->custom.uniform_data && ext->custom.uniform_size)
        h = ui__digest_bytes(h, ext->custom.uniform_data, ext->custom.uniform_size);
    if (ext->backgrounds) h = ui__digest_bytes(h, ext->backgrounds, sizeof *ext->backgrounds);
    return h;
}

static u64 ui__digest_command(u64 h, const FlowRenderCommand *cmd) {
    h = ui__digest_bytes(h, cmd, sizeof *cmd);
    if (cmd->commandType == FLOW_RENDER_COMMAND_TYPE_TEXT) {
        const FlowStringSlice *s = &cmd->renderData.text.stringContents;
        if (s->chars && s->length > 0) h = ui__digest_bytes(h, s->chars, (u64)s->length);
        const UITextExt *text = (const UITextExt *)cmd->userData;
        if (text && text->tag == UI_TEXT_EXT_TAG) h = ui__digest_bytes(h, text, sizeof *text);
        return h;
    }
    if (const UIElementExt *ext = ui_element_ext(cmd->userData)) h = ui__digest_element_ext(h, ext);
    return h;
}

u64 ui_frame_digest(const UISystem *ui) {
    if (!ui) return 0;
    u64 h = UI_DIGEST_SEED;
    f32 view[3] = {ui->viewport_width, ui->viewport_height, ui->render_scale};
    h = ui__digest_bytes(h, view, sizeof view);
    h = ui__digest_bytes(h, &ui->command_count, sizeof ui->command_count);
    for (i32 i = 0; i < ui->command_count; i++) h = ui__digest_command(h, &ui->commands[i]);
    if (ui->clip_nodes && ui->clip_node_count > 0)
        h = ui__digest_bytes(h, ui->clip_nodes, (u64)ui->clip_node_count * sizeof *ui->clip_nodes);
    return h;
}

void ui_discard_frame(UISystem *ui) {
    if (!ui) return;
    ui_finish_layout(ui);
    ui->command_count = 0; // ui_render then draws nothing and resets the frame
    ui_render(ui);
}

// ---- damage: which tiles a frame changes ----

static constexpr i32 UI_TILE_PIXELS = 16;

static UIScissor ui__grow(UIScissor r, i32 by) { return UIScissor{r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

// Everything of one command that decides its pixels, with what lives
// behind pointers read through them and indices into this frame's tables
// (clip paths, paints) replaced by what they point to, so a command that
// draws the same hashes the same wherever the frame's arenas put it.
static u64 ui__command_key(const UISystem *ui, const FlowRenderCommand *cmd, i32 index, UIScissor visible) {
    FlowRenderCommand c;
    memcpy(&c, cmd, sizeof c);
    c.userData = nullptr;
    c.id = 0;
    c.zIndex = 0;
    c.clipPathIndex = 0;
    b32 text = cmd->commandType == FLOW_RENDER_COMMAND_TYPE_TEXT;
    if (text) {
        c.renderData.text.stringContents.chars = nullptr;
        c.renderData.text.stringContents.baseChars = nullptr;
    }
    u64 h = ui__digest_bytes(UI_DIGEST_SEED, &c, sizeof c);
    h = ui__digest_bytes(h, &visible, sizeof visible);
    if (text) {
        const FlowStringSlice *s = &cmd->renderData.text.stringContents;
        if (s->chars && s->length > 0) h = ui__digest_bytes(h, s->chars, (u64)s->length);
        const UITextExt *ext = (const UITextExt *)cmd->userData;
        if (ext && ext->tag == UI_TEXT_EXT_TAG) h = ui__digest_bytes(h, ext, sizeof *ext);
    } else if (const UIElementExt *ext = ui_element_ext(cmd->userData)) {
        UIElementExt e;
        memcpy(&e, ext, sizeof e);
        e.custom.uniform_data = nullptr;
        e.backgrounds = nullptr;
        e.painted_command = ext->painted_command == index;
        e.first_paint = 0;
        e.backdrop_job = 0;
        e.backdrop_planned = 0;
        e.shadow_command = ext->shadow_command == index;
        h = ui__digest_bytes(h, &e, sizeof e);
        if (ext->custom.uniform_data && ext->custom.uniform_size)
            h = ui__digest_bytes(h, ext->custom.uniform_data, ext->custom.uniform_size);
        if (ext->backgrounds) h = ui__digest_bytes(h, ext->backgrounds, sizeof *ext->backgrounds);
    }
    // The clip polygon and those it lies in.
    i32 node = cmd->clipPathIndex;
    for (i32 steps = 0; node > 0 && node <= ui->clip_node_count && steps < ui->clip_node_count; steps++) {
        const FlowClipPathNode *n = &ui->clip_nodes[node - 1];
        h = ui__digest_bytes(h, n->points, sizeof n->points);
        h = ui__digest_bytes(h, &n->pointCount, sizeof n->pointCount);
        h = ui__digest_bytes(h, &n->transform, sizeof n->transform);
        node = n->parent;
    }
    return h;
}

// Folds the command into every tile its visible part touches.
static void ui__mark_tiles(UISystem *ui, UIScissor r, u64 key) {
    if (r.width <= 0 || r.height <= 0) return;
    i32 c0 = r.x / UI_TILE_PIXELS, r0 = r.y / UI_TILE_PIXELS;
    i32 c1 = (r.x + r.width - 1) / UI_TILE_PIXELS, r1 = (r.y + r.height - 1) / UI_TILE_PIXELS;
    if (c1 >= (i32)ui->tile_cols) c1 = (i32)ui->tile_cols - 1;
    if (r1 >= (i32)ui->tile_rows) r1 = (i32)ui->tile_rows - 1;
    for (i32 row = r0; row <= r1; row++) {
        u64 *line = ui->frame_tiles + (u64)row * ui->tile_cols;
        for (i32 col = c0; col <= c1; col++) line[col] = (line[col] ^ key) * UI_DIGEST_PRIME;
    }
}

// A border paints only its ring: the strips along each side as deep as its
// width or the corners' radius there, whichever is more. False (nothing
// marked) for a border turned or sheared, or that reaches past its box.
static b32 ui__mark_border_ring(UISystem *ui, const FlowRenderCommand *cmd, i32 margin, UIScissor clip, u64 key) {
    const FlowTransform *m = &cmd->transform;
    if (m->b != 0 || m->c != 0 || margin != UI_PAINT_EDGE) return 0;
    const FlowBorderRenderData *bd = &cmd->renderData.border;
    const FlowCornerRadius *r = &bd->cornerRadius;
    f32 sx = fabsf(m->a) * ui->render_scale, sy = fabsf(m->d) * ui->render_scale;
    i32 left = (i32)ceilf(fmaxf(bd->width.left, fmaxf(r->topLeft, r->bottomLeft)) * sx) + margin;
    i32 right = (i32)ceilf(fmaxf(bd->width.right, fmaxf(r->topRight, r->bottomRight)) * sx) + margin;
    i32 top = (i32)ceilf(fmaxf(bd->width.top, fmaxf(r->topLeft, r->topRight)) * sy) + margin;
    i32 bottom = (i32)ceilf(fmaxf(bd->width.bottom, fmaxf(r->bottomLeft, r->bottomRight)) * sy) + margin;
    UIScissor box = ui__grow(ui_command_pixel_bounds(cmd, ui->render_scale), margin);
    if (left + right >= box.width || top + bottom >= box.height) return 0;
    const UIScissor strips[4] = {
        {box.x, box.y, box.width, top},
        {box.x, box.y + box.height - bottom, box.width, bottom},
        {box.x, box.y + top, left, box.height - top - bottom},
        {box.x + box.width - right, box.y + top, right, box.height - top - bottom},
    };
    for (const UIScissor &strip : strips) ui__mark_tiles(ui, ui_scissor_intersect(strip, clip), key);
    return 1;
}

// This frame's tile hashes; false when the grid had to change size (the
// shown tiles then describe nothing).
static b32 ui__hash_tiles(UISystem *ui) {
    u32 cols = (u32)(((i32)ui->viewport_width + UI_TILE_PIXELS - 1) / UI_TILE_PIXELS);
    u32 rows = (u32)(((i32)ui->viewport_height + UI_TILE_PIXELS - 1) / UI_TILE_PIXELS);
    b32 same_grid = cols == ui->tile_cols && rows == ui->tile_rows;
    if ((u64)cols * rows > ui->tile_capacity) {
        // Grows only: a window made larger once keeps its room.
        u32 capacity = cols * rows;
        ui->shown_tiles = alloc_array<u64>(allocator_arena(ui->arena), capacity);
        ui->frame_tiles = alloc_array<u64>(allocator_arena(ui->arena), capacity);
        ui->tile_capacity = capacity;
        same_grid = 0;
    }
    ui->tile_cols = cols;
    ui->tile_rows = rows;
    for (u64 i = 0; i < (u64)cols * rows; i++) ui->frame_tiles[i] = UI_DIGEST_SEED;
    UIScissor viewport = {0, 0, (i32)ui->viewport_width, (i32)ui->viewport_height};
    UIScissorStack clips;
    ui_scissor_stack_init(&clips, viewport);
    f32 rs = ui->render_scale;
    for (i32 i = 0; i < ui->command_count; i++) {
        const FlowRenderCommand *cmd = &ui->commands[i];
        if (ui_command_paints(cmd)) {
            i32 margin = ui_command_paint_margin(cmd, rs);
            UIScissor reach = ui_command_reach(cmd, rs);
            UIScissor visible = ui_scissor_intersect(reach, ui_scissor_top(&clips));
            u64 key = ui__command_key(ui, cmd, i, visible);
            b32 ring = cmd->commandType == FLOW_RENDER_COMMAND_TYPE_BORDER &&
                       ui__mark_border_ring(ui, cmd, margin, ui_scissor_top(&clips), key);
            if (!ring) ui__mark_tiles(ui, visible, key);
        }
        if (cmd->commandType == FLOW_RENDER_COMMAND_TYPE_SCISSOR_START) ui_scissor_push(&clips, cmd, rs);
        else if (cmd->commandType == FLOW_RENDER_COMMAND_TYPE_SCISSOR_END) ui_scissor_pop(&clips);
    }
    return same_grid;
}

// Why this frame cannot be drawn in part, or null.
static const char *ui__full_redraw_reason(UISystem *ui) {
    if (!ui->partial_redraw || ui->force_full_redraw) return "asked";
    if (!ui->shown_valid) return "nothing known of the picture";
    if (ui->shown_render_scale != ui->render_scale || ui->shown_width != ui->viewport_width ||
        ui->shown_height != ui->viewport_height)
        return "new size or scale";
    if (!ui->has_target && !gpu_swapchain_keeps_picture()) return "the window keeps no picture";
    if (ui->shown_generation != ui->frame_generation) return "textures or the target changed";
    // Blurred backdrops and text shadows read pixels beyond their tiles.
    if (ui->text_shadow_job_count > 0 || ui->backdrop_job_count > 0 || ui->backdrop_layer_count > 0) return "effects";
    if (!ui_fonts_idle(ui)) return "fonts loading";
    return nullptr;
}

// Grows a rectangle of the previous tile row that spans exactly these
// columns down by a row, else starts one; false when there is no room (the
// damage then stands whole).
static b32 ui__add_changed_run(UISystem *ui, i32 row, i32 c0, i32 c1) {
    i32 x = c0 * UI_TILE_PIXELS, w = (c1 - c0 + 1) * UI_TILE_PIXELS;
    for (u32 i = 0; i < ui->changed_rect_count; i++) {
        UIScissor *r = &ui->changed_rects[i];
        if (r->x == x && r->width == w && r->y + r->height == row * UI_TILE_PIXELS) {
            r->height += UI_TILE_PIXELS;
            return 1;
        }
    }
    if (ui->changed_rect_count == UI_CHANGED_RECTS_MAX) return 0;
    ui->changed_rects[ui->changed_rect_count++] = {x, row * UI_TILE_PIXELS, w, UI_TILE_PIXELS};
    return 1;
}

// The changed tiles as a few rectangles inside the damage, or none.
static void ui__plan_changed_rects(UISystem *ui) {
    ui->changed_rect_count = 0;
    for (i32 row = 0; row < (i32)ui->tile_rows; row++) {
        const u64 *now = ui->frame_tiles + (u64)row * ui->tile_cols, *shown = ui->shown_tiles + (u64)row * ui->tile_cols;
        for (i32 col = 0; col < (i32)ui->tile_cols;) {
            if (now[col] == shown[col]) {
                col++;
                continue;
            }
            i32 end = col;
            while (end + 1 < (i32)ui->tile_cols && now[end + 1] != shown[end + 1]) end++;
            if (!ui__add_changed_run(ui, row, col, end)) {
                ui->changed_rect_count = 0;
                return;
            }
            col = end + 1;
        }
    }
    for (u32 i = 0; i < ui->changed_rect_count; i++)
        ui->changed_rects[i] = ui_scissor_intersect(ui->changed_rects[i], ui->damage);
}

void ui_damage_to_window(UISystem *ui) {
    UIScissor d = ui_frame_damage(ui);
    gpu_set_swapchain_damage((u32)d.x, (u32)d.y, (u32)d.width, (u32)d.height);
    for (u32 i = 0; i < ui->changed_rect_count; i++) {
        UIScissor r = ui->changed_rects[i];
        if (r.width > 0 && r.height > 0) gpu_add_swapchain_changed_rect((u32)r.x, (u32)r.y, (u32)r.width, (u32)r.height);
    }
}

UIScissor ui_frame_damage(UISystem *ui) {
    if (ui->damage_planned) return ui->damage;
    ui->damage_planned = 1;
    UIScissor whole = {0, 0, (i32)ui->viewport_width, (i32)ui->viewport_height};
    ui->damage = whole;
    ui->changed_rect_count = 0;
    ui->frame_generation = gpu_content_generation();
    if (!ui->partial_redraw) return whole;
    b32 same_grid = ui__hash_tiles(ui);
    if (!same_grid || ui__full_redraw_reason(ui)) return whole;
    i32 x0 = (i32)ui->tile_cols, y0 = (i32)ui->tile_rows, x1 = -1, y1 = -1;
    for (i32 row = 0; row < (i32)ui->tile_rows; row++) {
        const u64 *now = ui->frame_tiles + (u64)row * ui->tile_cols, *shown = ui->shown_tiles + (u64)row * ui->tile_cols;
        for (i32 col = 0; col < (i32)ui->tile_cols; col++) {
            if (now[col] == shown[col]) continue;
            if (col < x0) x0 = col;
            if (col > x1) x1 = col;
            if (row < y0) y0 = row;
            if (row > y1) y1 = row;
        }
    }
    // Nothing visible changed (what changed is clipped away): one tile is
    // redrawn, so the frame still reaches the window as a drawn one.
    b32 any_changed = x1 >= 0;
    if (!any_changed) x0 = x1 = y0 = y1 = 0;
    UIScissor tiles = {x0 * UI_TILE_PIXELS, y0 * UI_TILE_PIXELS, (x1 - x0 + 1) * UI_TILE_PIXELS, (y1 - y0 + 1) * UI_TILE_PIXELS};
    ui->damage = ui_scissor_intersect(tiles, whole);
    if (any_changed) ui__plan_changed_rects(ui);
    return ui->damage;
}

void ui_damage_pass_area(UISystem *ui, GpuPassDesc *pass) {
    UIScissor d = ui_frame_damage(ui);
    if (d.x == 0 && d.y == 0 && d.width >= (i32)ui->viewport_width && d.height >= (i32)ui->viewport_height) return;
    pass->area_x = (u32)d.x;
    pass->area_y = (u32)d.y;
    pass->area_width = (u32)d.width;
    pass->area_height = (u32)d.height;
}

// Parts pay for themselves when they leave out much of the box around
// them: each is a pass of its own.
static constexpr u32 UI_PARTS_MOST_PERCENT = 60;

u32 ui_frame_parts(UISystem *ui, UIScissor out[UI_CHANGED_RECTS_MAX]) {
    UIScissor d = ui_frame_damage(ui);
    out[0] = d;
    if (!ui->damage_clears || ui->changed_rect_count < 2) return 1;
    u64 area = 0;
    u32 n = 0;
    for (u32 i = 0; i < ui->changed_rect_count; i++) {
        UIScissor r = ui->changed_rects[i];
        if (ui_scissor_is_empty(r)) continue;
        area += (u64)r.width * (u64)r.height;
        out[n++] = r;
    }
    if (n < 2 || area * 100 > (u64)d.width * (u64)d.height * UI_PARTS_MOST_PERCENT) {
        out[0] = d;
        return 1;
    }
    return n;
}

void ui_set_damage_clear(UISystem *ui, const f32 rgba[4]) {
    if (!ui) return;
    ui->damage_clears = 1;
    memcpy(ui->damage_clear_color, rgba, sizeof ui->damage_clear_color);
}

void ui_note_frame_drawn(UISystem *ui, b32 complete, const UIScissor *parts, u32 part_count) {
    ui->drawn_damage = ui->damage;
    ui->drawn_parts = part_count;
    ui->pixels_redrawn = 0;
    for (u32 i = 0; i < part_count; i++) ui->pixels_redrawn += (u64)parts[i].width * (u64)parts[i].height;
    ui->pixels_changed = 0;
    for (u32 i = 0; i < ui->changed_rect_count; i++)
        ui->pixels_changed += (u64)ui->changed_rects[i].width * (u64)ui->changed_rects[i].height;
    if (ui->changed_rect_count == 0) ui->pixels_changed = ui->pixels_redrawn;
    ui->frames_drawn++;
    ui->shown_valid = ui->partial_redraw && complete && ui->tile_capacity > 0 && ui->damage_planned;
    if (!ui->shown_valid) return;
    u64 *t = ui->shown_tiles;
    ui->shown_tiles = ui->frame_tiles;
    ui->frame_tiles = t;
    ui->shown_generation = ui->frame_generation;
    ui->shown_render_scale = ui->render_scale;
    ui->shown_width = ui->viewport_width;
    ui->shown_height = ui->viewport_height;
}

void ui_set_force_full_redraw(UISystem *ui, b32 on) {
    if (ui) ui->force_full_redraw = on;
}
