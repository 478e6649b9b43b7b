// A frame's damage (see ui_frame_damage.h): whether a finished frame draws
// anything new at all, and where.
#include "engine/ui/ui_frame_damage.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_declare.h"
#include "engine/ui/ui_draw.h"
#include "lib/thread_context.h"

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

// ---- damage: what a frame changes against the last drawn one ----

// With nothing changed in view, this much is redrawn all the same, so the
// frame still reaches the window as a drawn one.
static constexpr i32 UI_TOKEN_PIXELS = 16;
// More changed areas than this stand as their bounding box.
static constexpr u32 UI_AREAS_MERGED_MOST = 128;
// What drawing a rectangle in a pass of its own costs beyond its pixels,
// in pixels: two rectangles whose box adds less are drawn as that box.
static constexpr i64 UI_PART_PIXELS = 256;

static u64 ui__area(UIScissor r) { return ui_scissor_is_empty(r) ? 0 : (u64)r.width * (u64)r.height; }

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

// A border paints only its ring: its corners, each as deep as its radius
// or the widths there, and the straight strips between them as deep as
// their side's width. None for a border turned or sheared, or that reaches
// past its box (its whole reach then).
static u32 ui__border_ring(const UISystem *ui, const FlowRenderCommand *cmd, UIScissor clip, UIScissor out[UI_MARK_AREAS]) {
    const FlowTransform *m = &cmd->transform;
    i32 margin = ui_command_paint_margin(cmd, ui->render_scale);
    if (m->b != 0 || m->c != 0 || margin != UI_PAINT_EDGE) return 0;
    const FlowBorderRenderData *bd = &cmd->renderData.border;
    const FlowCornerRadius *r = &bd->cornerRadius;
    f32 sx = fabsf(m->a) * ui->render_scale, sy = fabsf(m->d) * ui->render_scale;
    // Outside the box a border reaches only as far as its quad is grown
    // for antialiasing: one unit of its own space.
    i32 outside = (i32)ceilf(fmaxf(fabsf(m->a), fabsf(m->d)));
    if (outside > margin) outside = margin;
    // From the box grown by that: the reach outside, the width, and room
    // for the inner edge's antialiasing (a pixel past the rounded-out width
    // on a straight side, the margin at a corner).
    auto depth = [&](f32 logical, f32 scale) { return (i32)ceilf(logical * scale) + outside + margin; };
    auto side = [&](f32 logical, f32 scale) { return (i32)ceilf(logical * scale) + outside + 1; };
    i32 left = side(bd->width.left, sx), right = side(bd->width.right, sx);
    i32 top = side(bd->width.top, sy), bottom = side(bd->width.bottom, sy);
    // The corners: across and down.
    i32 tl_w = depth(fmaxf(r->topLeft, bd->width.left), sx), tl_h = depth(fmaxf(r->topLeft, bd->width.top), sy);
    i32 tr_w = depth(fmaxf(r->topRight, bd->width.right), sx), tr_h = depth(fmaxf(r->topRight, bd->width.top), sy);
    i32 bl_w = depth(fmaxf(r->bottomLeft, bd->width.left), sx), bl_h = depth(fmaxf(r->bottomLeft, bd->width.bottom), sy);
    i32 br_w = depth(fmaxf(r->bottomRight, bd->width.right), sx), br_h = depth(fmaxf(r->bottomRight, bd->width.bottom), sy);
    UIScissor box = ui_scissor_grow(ui_command_pixel_bounds(cmd, ui->render_scale), outside);
    i32 x1 = box.x + box.width, y1 = box.y + box.height;
    if (tl_w + tr_w >= box.width || bl_w + br_w >= box.width || tl_h + bl_h >= box.height || tr_h + br_h >= box.height)
        return 0;
    const UIScissor pieces[UI_MARK_AREAS] = {
        {box.x, box.y, tl_w, tl_h},
        {x1 - tr_w, box.y, tr_w, tr_h},
        {box.x, y1 - bl_h, bl_w, bl_h},
        {x1 - br_w, y1 - br_h, br_w, br_h},
        {box.x + tl_w, box.y, box.width - tl_w - tr_w, top},
        {box.x + bl_w, y1 - bottom, box.width - bl_w - br_w, bottom},
        {box.x, box.y + tl_h, left, box.height - tl_h - bl_h},
        {x1 - right, box.y + tr_h, right, box.height - tr_h - br_h},
    };
    for (u32 i = 0; i < UI_MARK_AREAS; i++) out[i] = ui_scissor_intersect(pieces[i], clip);
    return UI_MARK_AREAS;
}

// Which command of the frame this is, across frames: its element, its
// type and how many of that element's commands of that type came before.
static u64 ui__mark_key(u32 id, u32 type, u32 nth) {
    u64 k = UI_DIGEST_SEED;
    k = (k ^ id) * UI_DIGEST_PRIME;
    k = (k ^ type) * UI_DIGEST_PRIME;
    k = (k ^ nth) * UI_DIGEST_PRIME;
    return k ? k : 1;
}

static void ui__reserve_marks(UISystem *ui, u32 count) {
    if (count <= ui->mark_capacity) return;
    // Grows only: a frame with more commands once keeps the room.
    u32 capacity = ui->mark_capacity ? ui->mark_capacity : 256;
    while (capacity < count) capacity *= 2;
    Allocator a = allocator_arena(ui->arena);
    UICommandMarks *lists[2] = {&ui->shown_marks, &ui->frame_marks};
    for (UICommandMarks *l : lists) {
        UICommandMark *marks = alloc_array<UICommandMark>(a, capacity);
        UIScissor *areas = alloc_array<UIScissor>(a, capacity * UI_MARK_AREAS);
        if (l->count) {
            memcpy(marks, l->marks, l->count * sizeof *marks);
            memcpy(areas, l->areas, l->area_count * sizeof *areas);
        }
        l->marks = marks;
        l->areas = areas;
    }
    ui->mark_capacity = capacity;
}

// What each command of this frame is and where it paints.
static void ui__mark_commands(UISystem *ui) {
    ui__reserve_marks(ui, ui->command_count > 0 ? (u32)ui->command_count : 0);
    UICommandMarks *l = &ui->frame_marks;
    l->count = 0;
    l->area_count = 0;
    ScratchArena scratch;
    // Commands of one element and type so far, by a small open table.
    u32 slots = 64;
    while (slots < 2 * (u32)(ui->command_count > 0 ? ui->command_count : 0)) slots *= 2;
    u64 *seen_keys = alloc_array<u64>(scratch.alloc(), slots);
    u32 *seen_counts = alloc_array<u32>(scratch.alloc(), slots);
    memset(seen_keys, 0, slots * sizeof *seen_keys);
    UIScissor viewport = {0, 0, (i32)ui->viewport_width, (i32)ui->viewport_height};
    UIScissorStack clips;
    ui_scissor_stack_init(&clips, viewport);
    f32 rs = ui->render_scale;
    for (i32 i = 0; i < ui->command_count; i++) {
        const FlowRenderCommand *cmd = &ui->commands[i];
        if (ui_command_paints(cmd)) {
            u64 base = ui__mark_key(cmd->id, cmd->commandType, 0);
            u32 at = (u32)(base & (slots - 1));
            while (seen_keys[at] && seen_keys[at] != base) at = (at + 1) & (slots - 1);
            u32 nth = seen_keys[at] ? seen_counts[at] : 0;
            seen_keys[at] = base;
            seen_counts[at] = nth + 1;
            UIScissor clip = ui_scissor_top(&clips);
            UIScissor visible = ui_scissor_intersect(ui_command_reach(cmd, rs), clip);
            UICommandMark *m = &l->marks[l->count++];
            m->key = ui__mark_key(cmd->id, cmd->commandType, nth);
            m->content = ui__command_key(ui, cmd, i, visible);
            m->first_area = l->area_count;
            u32 n = cmd->commandType == FLOW_RENDER_COMMAND_TYPE_BORDER ? ui__border_ring(ui, cmd, clip, &l->areas[l->area_count]) : 0;
            if (n == 0) l->areas[l->area_count] = visible;
            m->area_count = n ? n : 1;
            l->area_count += m->area_count;
        }
        if (cmd->commandType == FLOW_RENDER_COMMAND_TYPE_SCISSOR_START) ui_scissor_push(&clips, cmd, rs);
        else if (cmd->commandType == FLOW_RENDER_COMMAND_TYPE_SCISSOR_END) ui_scissor_pop(&clips);
    }
}

struct UIAreaList {
    UIScissor *items;
    u32 count, capacity;
    b32 overflow; // more than it holds: the box of all stands
    UIScissor box;
};

static void ui__add_area(UIAreaList *list, UIScissor r) {
    if (ui_scissor_is_empty(r)) return;
    list->box = ui_scissor_union(list->box, r);
    if (list->count == list->capacity) {
        list->overflow = 1;
        return;
    }
    list->items[list->count++] = r;
}

static void ui__add_mark_areas(UIAreaList *list, const UICommandMarks *l, const UICommandMark *m) {
    for (u32 k = 0; k < m->area_count; k++) ui__add_area(list, l->areas[m->first_area + k]);
}

// The shown frame's commands against this one's: where either paints what
// the other does not, both the old and the new place. A command drawn in
// another order than before against those it was drawn with changes too.
static void ui__diff_marks(UISystem *ui, UIAreaList *out) {
    const UICommandMarks *now = &ui->frame_marks, *shown = &ui->shown_marks;
    ScratchArena scratch;
    u32 slots = 64;
    while (slots < 2 * shown->count) slots *= 2;
    u32 *table = alloc_array<u32>(scratch.alloc(), slots); // shown index + 1; 0 = empty
    memset(table, 0, slots * sizeof *table);
    for (u32 i = 0; i < shown->count; i++) {
        u32 at = (u32)(shown->marks[i].key & (slots - 1));
        while (table[at]) at = (at + 1) & (slots - 1);
        table[at] = i + 1;
    }
    b32 *matched = alloc_array<b32>(scratch.alloc(), shown->count ? shown->count : 1);
    memset(matched, 0, (shown->count ? shown->count : 1) * sizeof *matched);
    u32 latest = 0; // the furthest shown index matched so far, + 1
    for (u32 i = 0; i < now->count; i++) {
        const UICommandMark *m = &now->marks[i];
        u32 at = (u32)(m->key & (slots - 1)), found = 0;
        for (; table[at]; at = (at + 1) & (slots - 1)) {
            u32 j = table[at] - 1;
            if (!matched[j] && shown->marks[j].key == m->key) {
                found = table[at];
                break;
            }
        }
        if (!found) {
            ui__add_mark_areas(out, now, m);
            continue;
        }
        u32 j = found - 1;
        matched[j] = 1;
        const UICommandMark *old = &shown->marks[j];
        b32 reordered = j + 1 < latest;
        if (j + 1 > latest) latest = j + 1;
        if (!reordered && old->content == m->content) continue;
        ui__add_mark_areas(out, shown, old);
        ui__add_mark_areas(out, now, m);
    }
    for (u32 j = 0; j < shown->count; j++)
        if (!matched[j]) ui__add_mark_areas(out, shown, &shown->marks[j]);
}

// At most UI_CHANGED_RECTS_MAX rectangles covering every area. The pair
// whose box adds least to what they cover is joined first, as long as that
// costs less than another pass would, the two overlap (their pixels would
// be drawn twice) or there are too many; rings of far-apart cards stay
// rings.
static u32 ui__merge_areas(UIAreaList *list, UIScissor out[UI_CHANGED_RECTS_MAX]) {
    if (list->overflow || list->count > UI_AREAS_MERGED_MOST) {
        out[0] = list->box;
        return 1;
    }
    UIScissor *r = list->items;
    u32 n = list->count;
    while (n >= 2) {
        u32 best_a = 0, best_b = 1;
        i64 best_cost = 0;
        for (u32 a = 0; a < n; a++)
            for (u32 b = a + 1; b < n; b++) {
                i64 grown = (i64)ui__area(ui_scissor_union(r[a], r[b])) - (i64)ui__area(r[a]) - (i64)ui__area(r[b]);
                if ((a == 0 && b == 1) || grown < best_cost) {
                    best_cost = grown;
                    best_a = a;
                    best_b = b;
                }
            }
        b32 meet = !ui_scissor_is_empty(ui_scissor_intersect(r[best_a], r[best_b]));
        if (n <= UI_CHANGED_RECTS_MAX && best_cost > UI_PART_PIXELS && !meet) break;
        r[best_a] = ui_scissor_union(r[best_a], r[best_b]);
        r[best_b] = r[--n];
    }
    for (u32 i = 0; i < n; i++) out[i] = r[i];
    return n;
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
    // Blurred backdrops and text shadows read pixels beyond where they paint.
    if (ui->text_shadow_job_count > 0 || ui->backdrop_job_count > 0 || ui->backdrop_layer_count > 0) return "effects";
    if (!ui_fonts_idle(ui)) return "fonts loading";
    return nullptr;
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
    ui__mark_commands(ui);
    if (ui__full_redraw_reason(ui)) return whole;
    ScratchArena scratch;
    UIAreaList areas = {};
    areas.capacity = UI_MARK_AREAS * UI_AREAS_MERGED_MOST;
    areas.items = alloc_array<UIScissor>(scratch.alloc(), areas.capacity);
    ui__diff_marks(ui, &areas);
    UIScissor box = ui_scissor_intersect(areas.box, whole);
    if (ui_scissor_is_empty(box)) {
        // Nothing visible changed (what changed is clipped away).
        ui->damage = ui_scissor_intersect(UIScissor{0, 0, UI_TOKEN_PIXELS, UI_TOKEN_PIXELS}, whole);
        return ui->damage;
    }
    ui->damage = box;
    UIScissor merged[UI_CHANGED_RECTS_MAX];
    u32 n = ui__merge_areas(&areas, merged);
    for (u32 i = 0; i < n; i++) {
        UIScissor r = ui_scissor_intersect(merged[i], box);
        if (!ui_scissor_is_empty(r)) ui->changed_rects[ui->changed_rect_count++] = r;
    }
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
    ui->shown_valid = ui->partial_redraw && complete && ui->mark_capacity > 0 && ui->damage_planned;
    if (!ui->shown_valid) return;
    UICommandMarks t = ui->shown_marks;
    ui->shown_marks = ui->frame_marks;
    ui->frame_marks = t;
    ui->shown_generation = ui->frame_generation;
    ui->shown_render_scale = ui->render_scale;
    ui->shown_width = ui->viewport_width;
    ui->shown_height = ui->viewport_height;
}

void ui_set_force_full_redraw(UISystem *ui, b32 on) {
    if (ui) ui->force_full_redraw = on;
}
