// A frame's damage (see ui_frame_damage.h): whether a finished frame draws
// anything new at all, and where; and the scroll move.
#include "engine/ui/ui_frame_damage.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_declare.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_text.h"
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

// The numbers that decide a scroll move.
// A clip narrower or lower than this is redrawn, not moved: copying it
// twice costs more than drawing it.
static constexpr i32 UI_MOVE_CLIP_MIN_PIXELS = 16;
// A clip's move is the one most of its first commands that look as they
// did (their placeless hashes equal) moved by; this many of them vote.
static constexpr u32 UI_MOVE_VOTES = 16;
// A move pays only when what the frame still draws is at most this share
// of the moved rectangle, in percent.
static constexpr u64 UI_MOVE_MOST_DRAWN_PERCENT = 50;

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
// draws the same hashes the same wherever the frame's arenas put it. The
// placeless hash leaves out where the command is (its box's corner, its
// transform's move, its visible part): two commands with equal ones draw
// the same pixels moved by the difference of their places.
struct UICommandHashes {
    u64 content, placeless;
};
// Whether the command's pixels depend only on where it lies against them,
// so that moved by whole pixels they are its pixels moved: upright, cut by
// no clip polygon, not showing what lies behind it and drawn by none of a
// caller's shaders; text only plain and at scale 1.
static b32 ui__command_movable(const FlowRenderCommand *cmd, f32 render_scale) {
    const FlowTransform *t = &cmd->transform;
    if (cmd->clipPathIndex != 0 || t->b != 0 || t->c != 0) return 0;
    if (cmd->commandType == FLOW_RENDER_COMMAND_TYPE_TEXT)
        return render_scale == 1.0f && t->a == 1.0f && t->d == 1.0f && !ui_text_ext(cmd->userData);
    const UIElementExt *ext = ui_element_ext(cmd->userData);
    return !ext || (!ext->backdrop_on && ext->custom.pipeline.id == 0);
}

static UICommandHashes ui__command_hashes(const UISystem *ui, const FlowRenderCommand *cmd, i32 index, UIScissor visible) {
    FlowRenderCommand c;
    memcpy(&c, cmd, sizeof c);
    c.userData = nullptr;
    c.id = 0;
    c.zIndex = 0;
    c.clipPathIndex = 0;
    c.boundingBox.x = 0;
    c.boundingBox.y = 0;
    c.transform.tx = 0;
    c.transform.ty = 0;
    b32 text = cmd->commandType == FLOW_RENDER_COMMAND_TYPE_TEXT;
    if (text) {
        c.renderData.text.stringContents.chars = nullptr;
        c.renderData.text.stringContents.baseChars = nullptr;
        // The element's box by where it lies from the line's.
        c.renderData.text.elementBox.x -= cmd->boundingBox.x;
        c.renderData.text.elementBox.y -= cmd->boundingBox.y;
    }
    u64 h = ui__digest_bytes(UI_DIGEST_SEED, &c, sizeof c);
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
    // The clip polygon and those it lies in, where they are: a command that
    // moves inside one that stays is never taken for the same.
    i32 node = cmd->clipPathIndex;
    for (i32 steps = 0; node > 0 && node <= ui->clip_node_count && steps < ui->clip_node_count; steps++) {
        const FlowClipPathNode *n = &ui->clip_nodes[node - 1];
        h = ui__digest_bytes(h, n->points, sizeof n->points);
        h = ui__digest_bytes(h, &n->pointCount, sizeof n->pointCount);
        h = ui__digest_bytes(h, &n->transform, sizeof n->transform);
        node = n->parent;
    }
    f32 place[4] = {cmd->boundingBox.x, cmd->boundingBox.y, cmd->transform.tx, cmd->transform.ty};
    u64 content = ui__digest_bytes(h, place, sizeof place);
    content = ui__digest_bytes(content, &visible, sizeof visible);
    return {content, h};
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

// The pixels a plain box paints whole with an opaque colour: those whose
// centres lie half a pixel or more inside its box (a hair more for
// rounding), less its corners as deep as their radius and a pixel.
static void ui__opaque_cross(const UISystem *ui, const FlowRenderCommand *cmd, i32 index, UIScissor clip,
                             UIScissor out[2]) {
    out[0] = out[1] = UIScissor{};
    UIQuad q;
    if (!ui_plain_box_quad(ui, cmd, index, &q) || !(q.color[3] >= 1.0f)) return;
    const f32 hair = 1e-3f;
    i32 x0 = (i32)ceilf(q.rect[0] + hair), y0 = (i32)ceilf(q.rect[1] + hair);
    i32 x1 = (i32)floorf(q.rect[0] + q.rect[2] - hair), y1 = (i32)floorf(q.rect[1] + q.rect[3] - hair);
    f32 radius = fmaxf(fmaxf(q.radii[0], q.radii[1]), fmaxf(q.radii[2], q.radii[3]));
    i32 corner = radius > 0 ? (i32)ceilf(radius) + 1 : 0;
    if (x1 - x0 <= 2 * corner || y1 - y0 <= 2 * corner) return;
    out[0] = ui_scissor_intersect(UIScissor{x0, y0 + corner, x1 - x0, y1 - y0 - 2 * corner}, clip);
    out[1] = ui_scissor_intersect(UIScissor{x0 + corner, y0, x1 - x0 - 2 * corner, y1 - y0}, clip);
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
    UIFrameDamage *fd = &ui->frame_damage;
    if (count <= fd->mark_capacity) return;
    // Grows only: a frame with more commands once keeps the room.
    u32 capacity = fd->mark_capacity ? fd->mark_capacity : 256;
    while (capacity < count) capacity *= 2;
    Allocator a = allocator_arena(ui->arena);
    UICommandMarks *lists[2] = {&fd->shown_marks, &fd->frame_marks};
    for (UICommandMarks *l : lists) {
        UICommandMark *marks = alloc_array<UICommandMark>(a, capacity);
        UIScissor *areas = alloc_array<UIScissor>(a, capacity * UI_MARK_AREAS);
        UIClipScope *scopes = alloc_array<UIClipScope>(a, capacity);
        if (l->count) {
            memcpy(marks, l->marks, l->count * sizeof *marks);
            memcpy(areas, l->areas, l->area_count * sizeof *areas);
        }
        if (l->scope_count) memcpy(scopes, l->scopes, l->scope_count * sizeof *scopes);
        l->marks = marks;
        l->areas = areas;
        l->scopes = scopes;
    }
    fd->mark_capacity = capacity;
}

// What each command of this frame is and where it paints.
static void ui__mark_commands(UISystem *ui) {
    ui__reserve_marks(ui, ui->command_count > 0 ? (u32)ui->command_count : 0);
    UICommandMarks *l = &ui->frame_damage.frame_marks;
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
    l->scope_count = 0;
    i32 scope_stack[UI_SCISSOR_STACK + 1] = {};
    u32 scope_depth = 0;
    f32 rs = ui->render_scale;
    auto nth_of = [&](u64 base) {
        u32 at = (u32)(base & (slots - 1));
        while (seen_keys[at] && seen_keys[at] != base) at = (at + 1) & (slots - 1);
        u32 nth = seen_keys[at] ? seen_counts[at] : 0;
        seen_keys[at] = base;
        seen_counts[at] = nth + 1;
        return nth;
    };
    for (i32 i = 0; i < ui->command_count; i++) {
        const FlowRenderCommand *cmd = &ui->commands[i];
        if (ui_command_paints(cmd)) {
            u32 nth = nth_of(ui__mark_key(cmd->id, cmd->commandType, 0));
            UIScissor clip = ui_scissor_top(&clips);
            UIScissor visible = ui_scissor_intersect(ui_command_reach(cmd, rs), clip);
            UICommandMark *m = &l->marks[l->count++];
            m->key = ui__mark_key(cmd->id, cmd->commandType, nth);
            UICommandHashes hashes = ui__command_hashes(ui, cmd, i, visible);
            m->content = hashes.content;
            m->placeless = hashes.placeless;
            const FlowTransform *t = &cmd->transform;
            const FlowBoundingBox *b = &cmd->boundingBox;
            m->x = (t->a * b->x + t->c * b->y + t->tx) * rs;
            m->y = (t->b * b->x + t->d * b->y + t->ty) * rs;
            m->scope = scope_depth ? scope_stack[scope_depth - 1] : 0;
            m->movable = ui__command_movable(cmd, rs);
            m->clip = clip;
            m->first_area = l->area_count;
            u32 n = cmd->commandType == FLOW_RENDER_COMMAND_TYPE_BORDER ? ui__border_ring(ui, cmd, clip, &l->areas[l->area_count]) : 0;
            if (n == 0) l->areas[l->area_count] = visible;
            m->area_count = n ? n : 1;
            l->area_count += m->area_count;
            ui__opaque_cross(ui, cmd, i, clip, m->opaque);
        }
        if (cmd->commandType == FLOW_RENDER_COMMAND_TYPE_SCISSOR_START) {
            UIScissor rect = ui_scissor_push(&clips, cmd, rs);
            if (l->scope_count < ui->frame_damage.mark_capacity && scope_depth < UI_SCISSOR_STACK) {
                UIClipScope *scope = &l->scopes[l->scope_count++];
                scope->key = ui__mark_key(cmd->id, cmd->commandType, nth_of(ui__mark_key(cmd->id, cmd->commandType, 0)));
                scope->id = cmd->id;
                scope->rect = rect;
                scope->own = ui_command_pixel_bounds(cmd, rs);
                scope->parent = scope_depth ? scope_stack[scope_depth - 1] : 0;
                scope_stack[scope_depth++] = (i32)l->scope_count;
            } else {
                // Deeper than kept: its commands count as the outer clip's,
                // which then never moves as a whole.
                scope_stack[scope_depth < UI_SCISSOR_STACK ? scope_depth++ : UI_SCISSOR_STACK - 1] = -1;
            }
        } else if (cmd->commandType == FLOW_RENDER_COMMAND_TYPE_SCISSOR_END) {
            ui_scissor_pop(&clips);
            if (scope_depth) scope_depth--;
        }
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

static UIScissor ui__moved(UIScissor r, i32 dx, i32 dy) { return {r.x + dx, r.y + dy, r.width, r.height}; }

static b32 ui__same_scissor(UIScissor a, UIScissor b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

static b32 ui__within(UIScissor r, UIScissor clip) {
    return ui_scissor_is_empty(r) || (r.x >= clip.x && r.y >= clip.y && r.x + r.width <= clip.x + clip.width &&
                                      r.y + r.height <= clip.y + clip.height);
}

// Whether everything a mark paints lies inside the clip.
static b32 ui__inside(const UICommandMarks *l, const UICommandMark *m, UIScissor clip) {
    for (u32 k = 0; k < m->area_count; k++)
        if (!ui__within(l->areas[m->first_area + k], clip)) return 0;
    return 1;
}

// Shown marks by key: index + 1 in an open table (0 = empty).
struct UIMarkTable {
    u32 *slots;
    u32 mask;
};

static UIMarkTable ui__mark_table(const UICommandMarks *shown, Allocator a) {
    u32 slots = 64;
    while (slots < 2 * shown->count) slots *= 2;
    UIMarkTable t = {alloc_array<u32>(a, slots), slots - 1};
    memset(t.slots, 0, slots * sizeof *t.slots);
    for (u32 i = 0; i < shown->count; i++) {
        u32 at = (u32)(shown->marks[i].key & t.mask);
        while (t.slots[at]) at = (at + 1) & t.mask;
        t.slots[at] = i + 1;
    }
    return t;
}

// The shown mark with this key not matched yet (+ 1), or 0.
static u32 ui__find_mark(const UIMarkTable *t, const UICommandMarks *shown, const b32 *matched, u64 key) {
    for (u32 at = (u32)(key & t->mask); t->slots[at]; at = (at + 1) & t->mask) {
        u32 j = t->slots[at] - 1;
        if (!matched[j] && shown->marks[j].key == key) return t->slots[at];
    }
    return 0;
}

// Whether the clips a command lies in, from its own outward, all moved with
// it up to one that stayed and holds the whole scrolled clip: then what
// they cut away lies outside the moved pixels or was cut away before the
// move too (a card's picture cut by the edge of the page it scrolls in).
static b32 ui__clips_carried(const UIScrollMove *sh, const UICommandMarks *now, i32 scope,
                             const UICommandMarks *shown, i32 old_scope) {
    for (u32 steps = 0; steps <= UI_SCISSOR_STACK; steps++) {
        if (scope <= 0 || old_scope <= 0) return 0;
        const UIClipScope *a = &now->scopes[scope - 1], *b = &shown->scopes[old_scope - 1];
        if (a->key != b->key) return 0;
        if (!ui__same_scissor(a->own, ui__moved(b->own, sh->dx, sh->dy)))
            return ui__same_scissor(a->rect, b->rect) && ui__within(sh->clip, a->rect);
        scope = a->parent;
        old_scope = b->parent;
    }
    return 0;
}

// Whether `m` is `old` moved by the shift: the same pixels, whole pixels
// apart by exactly its move, in the same clips moved alike.
static b32 ui__carried(const UIScrollMove *sh, const UICommandMarks *now, const UICommandMark *m,
                       const UICommandMarks *shown, const UICommandMark *old) {
    if (m->placeless != old->placeless) return 0;
    if (!m->movable || !old->movable) return 0;
    // Exactly: the shaders measure from the quad's corner, which then lies
    // the same fraction of a pixel from the pixels it covers.
    // Text too: its glyphs are placed from its line's origin, so the same
    // line there draws its pixels moved (see ui_text.cpp).
    if ((f64)m->x - (f64)old->x != (f64)sh->dx || (f64)m->y - (f64)old->y != (f64)sh->dy) return 0;
    // Clipped by a clip that moved with it, or by one that stayed and
    // holds the whole scrolled clip (what it cuts away lies outside that),
    // or by clips that moved with it inside one that stayed.
    if (ui__same_scissor(m->clip, ui__moved(old->clip, sh->dx, sh->dy))) return 1;
    if (ui__same_scissor(m->clip, old->clip) && ui__within(sh->clip, m->clip)) return 1;
    return ui__clips_carried(sh, now, m->scope, shown, old->scope);
}

// Which clip, if any, scrolled since the shown picture: one that stays
// where it was (same place and size) while most of what it holds moved by
// the same whole number of pixels. The largest such clip.
static UIScrollMove ui__find_scroll_move(const UISystem *ui) {
    UIScrollMove best = {};
    const UICommandMarks *now = &ui->frame_damage.frame_marks, *shown = &ui->frame_damage.shown_marks;
    if (!now->scope_count || !shown->scope_count || !shown->count) return best;
    u64 best_area = 0;
    for (u32 s = 0; s < now->scope_count; s++) {
        const UIClipScope *scope = &now->scopes[s];
        u64 area = (u64)scope->rect.width * (u64)(scope->rect.height > 0 ? scope->rect.height : 0);
        if (scope->rect.width < UI_MOVE_CLIP_MIN_PIXELS || scope->rect.height < UI_MOVE_CLIP_MIN_PIXELS ||
            area <= best_area)
            continue;
        u32 old_scope = 0;
        for (u32 o = 0; o < shown->scope_count && !old_scope; o++)
            if (shown->scopes[o].key == scope->key) old_scope = o + 1;
        if (!old_scope || !ui__same_scissor(shown->scopes[old_scope - 1].rect, scope->rect)) continue;
        // The moves of the first commands inside that look the same: the
        // one most of them share.
        f32 vx[UI_MOVE_VOTES], vy[UI_MOVE_VOTES];
        u32 votes = 0;
        for (u32 i = 0, j = 0; i < now->count && votes < UI_MOVE_VOTES; i++) {
            const UICommandMark *m = &now->marks[i];
            if (!ui__inside(now, m, scope->rect)) continue;
            // Marks keep their order mostly: look from the last match on.
            for (u32 tries = 0; tries < shown->count; tries++, j = (j + 1) % shown->count) {
                const UICommandMark *old = &shown->marks[j];
                if (old->key != m->key) continue;
                if (old->placeless == m->placeless && ui__inside(shown, old, scope->rect)) {
                    vx[votes] = m->x - old->x;
                    vy[votes] = m->y - old->y;
                    votes++;
                }
                break;
            }
        }
        u32 most = 0, pick = 0;
        for (u32 a = 0; a < votes; a++) {
            u32 n = 0;
            for (u32 b = 0; b < votes; b++) n += vx[a] == vx[b] && vy[a] == vy[b];
            if (n > most) {
                most = n;
                pick = a;
            }
        }
        if (most < 2 || (vx[pick] == 0 && vy[pick] == 0)) continue;
        f32 dx = vx[pick], dy = vy[pick];
        // Only whole pixels move exactly.
        if (dx != floorf(dx) || dy != floorf(dy) || fabsf(dx) >= (f32)scope->rect.width ||
            fabsf(dy) >= (f32)scope->rect.height)
            continue;
        UIScrollMove sh = {};
        sh.on = 1;
        sh.dx = (i32)dx;
        sh.dy = (i32)dy;
        sh.clip = scope->rect;
        sh.to = ui_scissor_intersect(scope->rect, ui__moved(scope->rect, sh.dx, sh.dy));
        if (ui_scissor_is_empty(sh.to)) continue;
        best = sh;
        best_area = area;
    }
    return best;
}

// Opaque pixels that moved with the content, where the frame shows them,
// with the place in its own frame of the command that paints them.
struct UICover {
    u32 index;
    UIScissor rect;
};
struct UICoverList {
    UICover *items;
    u32 count;
};

static UICoverList ui__carried_covers(const UICommandMarks *l, const b32 *carried, i32 dx, i32 dy, Allocator a) {
    UICoverList covers = {alloc_array<UICover>(a, 2 * l->count + 1), 0};
    for (u32 i = 0; i < l->count; i++) {
        if (!carried[i]) continue;
        for (UIScissor r : l->marks[i].opaque)
            if (!ui_scissor_is_empty(r)) covers.items[covers.count++] = {i, ui__moved(r, dx, dy)};
    }
    return covers;
}

// Cuts `cut` out of the pieces, each piece that meets it into the bands
// above and below it and the parts beside it; 0 when they would not fit.
static b32 ui__cut_pieces(UIScissor *pieces, u32 *count, u32 capacity, UIScissor cut) {
    u32 n = *count;
    for (u32 i = 0; i < n;) {
        UIScissor p = pieces[i];
        i32 x0 = p.x > cut.x ? p.x : cut.x, y0 = p.y > cut.y ? p.y : cut.y;
        i32 x1 = p.x + p.width < cut.x + cut.width ? p.x + p.width : cut.x + cut.width;
        i32 y1 = p.y + p.height < cut.y + cut.height ? p.y + p.height : cut.y + cut.height;
        if (x1 <= x0 || y1 <= y0) {
            i++;
            continue;
        }
        const UIScissor rest[4] = {
            {p.x, p.y, p.width, y0 - p.y},
            {p.x, y1, p.width, p.y + p.height - y1},
            {p.x, y0, x0 - p.x, y1 - y0},
            {x1, y0, p.x + p.width - x1, y1 - y0},
        };
        pieces[i] = pieces[--n];
        for (UIScissor r : rest) {
            if (r.width <= 0 || r.height <= 0) continue;
            if (n == capacity) return 0;
            pieces[n++] = r;
        }
        // Place i now holds a piece not looked at yet; the parts just added
        // lie outside the cut and pass.
    }
    *count = n;
    return 1;
}

// Adds `area` less what the covers of commands drawn after the `below`th
// hide: pixels under opaque moved content come out of the move as the
// frame draws them, whatever lies under that content.
static void ui__add_uncovered(UIAreaList *list, UIScissor area, const UICoverList *covers, u32 below) {
    if (ui_scissor_is_empty(area)) return;
    constexpr u32 UI_PIECES_MOST = 256;
    UIScissor pieces[UI_PIECES_MOST] = {area};
    u32 n = 1;
    for (u32 c = 0; c < covers->count && n > 0; c++) {
        if (covers->items[c].index <= below) continue;
        if (!ui__cut_pieces(pieces, &n, UI_PIECES_MOST, covers->items[c].rect)) {
            ui__add_area(list, area); // too finely cut to be worth it
            return;
        }
    }
    for (u32 i = 0; i < n; i++) ui__add_area(list, pieces[i]);
}

// The shown frame's commands against this one's: where either paints what
// the other does not, both the old and the new place. A command drawn in
// another order than before against those it was drawn with changes too.
// With a shift, the picture's pixels in its `to` are moved ones: there
// whatever was not carried along is drawn again, where it is now and
// where its old pixels were moved to, and the part of the clip that came
// into view is drawn whole.
static void ui__diff_marks(UISystem *ui, const UIScrollMove *sh, UIAreaList *out) {
    const UICommandMarks *now = &ui->frame_damage.frame_marks, *shown = &ui->frame_damage.shown_marks;
    ScratchArena scratch;
    UIMarkTable table = ui__mark_table(shown, scratch.alloc());
    b32 *matched = alloc_array<b32>(scratch.alloc(), shown->count ? shown->count : 1);
    memset(matched, 0, (shown->count ? shown->count : 1) * sizeof *matched);
    b32 *carried = alloc_array<b32>(scratch.alloc(), shown->count ? shown->count : 1);
    memset(carried, 0, (shown->count ? shown->count : 1) * sizeof *carried);
    b32 *carried_now = alloc_array<b32>(scratch.alloc(), now->count ? now->count : 1);
    memset(carried_now, 0, (now->count ? now->count : 1) * sizeof *carried_now);
    // Unchanged where they are, under pixels the move brought.
    u32 *under_move = alloc_array<u32>(scratch.alloc(), now->count ? now->count : 1);
    u32 under_count = 0;
    u32 latest = 0; // the furthest shown index matched so far, + 1
    for (u32 i = 0; i < now->count; i++) {
        const UICommandMark *m = &now->marks[i];
        u32 found = ui__find_mark(&table, shown, matched, m->key);
        if (!found) {
            ui__add_mark_areas(out, now, m);
            continue;
        }
        u32 j = found - 1;
        matched[j] = 1;
        const UICommandMark *old = &shown->marks[j];
        b32 reordered = j + 1 < latest;
        if (j + 1 > latest) latest = j + 1;
        if (sh->on && !reordered && ui__inside(now, m, sh->clip) && ui__inside(shown, old, sh->clip) &&
            ui__carried(sh, now, m, shown, old)) {
            carried[j] = 1;
            carried_now[i] = 1;
            continue;
        }
        if (!reordered && old->content == m->content) {
            // Unchanged where it is, but the move put other pixels under it.
            if (sh->on) under_move[under_count++] = i;
            continue;
        }
        ui__add_mark_areas(out, shown, old);
        ui__add_mark_areas(out, now, m);
    }
    // A command that stays while the content moves over it (a fixed
    // background under a scrolled page) needs drawing only where it shows:
    // not under opaque content drawn over it that moved with the pixels.
    UICoverList covers_now = {}, covers_shown = {};
    if (sh->on) {
        covers_now = ui__carried_covers(now, carried_now, 0, 0, scratch.alloc());
        covers_shown = ui__carried_covers(shown, carried, sh->dx, sh->dy, scratch.alloc());
    }
    for (u32 u = 0; u < under_count; u++) {
        const UICommandMark *m = &now->marks[under_move[u]];
        for (u32 k = 0; k < m->area_count; k++)
            ui__add_uncovered(out, ui_scissor_intersect(now->areas[m->first_area + k], sh->to), &covers_now, under_move[u]);
    }
    for (u32 j = 0; j < shown->count; j++) {
        const UICommandMark *old = &shown->marks[j];
        if (!matched[j]) ui__add_mark_areas(out, shown, old);
        if (!sh->on || carried[j]) continue;
        for (u32 k = 0; k < old->area_count; k++) {
            UIScissor moved = ui__moved(shown->areas[old->first_area + k], sh->dx, sh->dy);
            ui__add_uncovered(out, ui_scissor_intersect(moved, sh->to), &covers_shown, j);
        }
    }
    if (!sh->on) return;
    // What came into view: the clip outside where the move put pixels.
    UIScissor c = sh->clip, t = sh->to;
    ui__add_area(out, {c.x, c.y, c.width, t.y - c.y});
    ui__add_area(out, {c.x, t.y + t.height, c.width, c.y + c.height - t.y - t.height});
    ui__add_area(out, {c.x, t.y, t.x - c.x, t.height});
    ui__add_area(out, {t.x + t.width, t.y, c.x + c.width - t.x - t.width, t.height});
}

// At most UI_CHANGED_RECTS_MAX rectangles covering every area. The pair
// whose box adds least to what they cover is joined first, as long as that
// costs less than another pass would (pixels two of them share count as
// drawn twice) or there are too many; rings of far-apart cards stay rings.
// Overlapping ones are not joined for overlapping alone: a one-pixel strip
// across the window touching a few small areas would pull in, box by box,
// a column down its side and so the whole window.
// Drops the areas another one holds (of equal ones, all but the first): a
// scroll names most areas two or three times, before and after the move.
static void ui__drop_held_areas(UIAreaList *list) {
    UIScissor *r = list->items;
    u32 kept = 0;
    for (u32 i = 0; i < list->count; i++) {
        b32 held = 0;
        for (u32 j = 0; j < list->count && !held; j++) {
            if (j == i || !ui__within(r[i], r[j])) continue;
            held = !ui__within(r[j], r[i]) || j < i;
        }
        if (!held) r[kept++] = r[i];
    }
    list->count = kept;
}

static u32 ui__merge_areas(UIAreaList *list, UIScissor out[UI_CHANGED_RECTS_MAX]) {
    if (!list->overflow) ui__drop_held_areas(list);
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
        if (n <= UI_CHANGED_RECTS_MAX && best_cost > UI_PART_PIXELS) break;
        r[best_a] = ui_scissor_union(r[best_a], r[best_b]);
        r[best_b] = r[--n];
    }
    for (u32 i = 0; i < n; i++) out[i] = r[i];
    return n;
}

// Why this frame cannot be drawn in part, or null.
static const char *ui__full_redraw_reason(UISystem *ui) {
    const UIFrameDamage *fd = &ui->frame_damage;
    if (!fd->partial_redraw || fd->force_full_redraw) return "asked";
    if (!fd->shown_valid) return "nothing known of the picture";
    if (fd->shown_render_scale != ui->render_scale || fd->shown_width != ui->viewport_width ||
        fd->shown_height != ui->viewport_height)
        return "new size or scale";
    if (!ui->has_target && !gpu_swapchain_keeps_picture()) return "the window keeps no picture";
    if (fd->shown_generation != fd->frame_generation) return "textures or the target changed";
    // Blurred backdrops and text shadows read pixels beyond where they paint.
    if (ui->text_shadow_job_count > 0 || ui->backdrop_job_count > 0 || ui->backdrop_layer_count > 0) return "effects";
    if (!ui_fonts_idle(ui)) return "fonts loading";
    return nullptr;
}

void ui_damage_to_window(const UISystem *ui) {
    const UIFrameDamage *fd = &ui->frame_damage;
    UIScissor d = ui_frame_damage_box(ui);
    if (fd->move.on) d = ui_scissor_union(d, fd->move.to);
    gpu_set_swapchain_damage((u32)d.x, (u32)d.y, (u32)d.width, (u32)d.height);
    // The moved pixels changed too, though nothing drew them.
    b32 listed = fd->changed_rect_count > 0;
    if (fd->move.on && !listed) {
        UIScissor r = fd->box;
        gpu_add_swapchain_changed_rect((u32)r.x, (u32)r.y, (u32)r.width, (u32)r.height);
    }
    if (fd->move.on) {
        UIScissor r = fd->move.to;
        gpu_add_swapchain_changed_rect((u32)r.x, (u32)r.y, (u32)r.width, (u32)r.height);
    }
    for (u32 i = 0; i < fd->changed_rect_count; i++) {
        UIScissor r = fd->changed_rects[i];
        if (r.width > 0 && r.height > 0) gpu_add_swapchain_changed_rect((u32)r.x, (u32)r.y, (u32)r.width, (u32)r.height);
    }
}

// Copies the kept picture's pixels as the move says; 0 when they could not
// be (the GPU layer says why).
static b32 ui__copy_moved_pixels(UISystem *ui, const UIScrollMove *move) {
    UIFrameDamage *fd = &ui->frame_damage;
    u32 w = (u32)ui->viewport_width, h = (u32)ui->viewport_height;
    if (!fd->move_scratch.id || fd->move_scratch_width != w || fd->move_scratch_height != h) {
        if (fd->move_scratch.id) gpu_destroy_texture(fd->move_scratch);
        fd->move_scratch = gpu_make_target_copy_texture(ui->target, w, h);
        fd->move_scratch_width = w;
        fd->move_scratch_height = h;
        if (!fd->move_scratch.id) return 0;
    }
    UIScissor from = ui__moved(move->to, -move->dx, -move->dy);
    return gpu_shift_target_rect(ui->target, fd->move_scratch, (u32)from.x, (u32)from.y, (u32)from.width,
                                 (u32)from.height, move->dx, move->dy);
}

// The areas of the frame, with or without the move, joined into the
// frame's changed rectangles and their box; returns the pixels those
// rectangles hold (0 when nothing visible changed).
static u64 ui__plan_areas(UISystem *ui, const UIScrollMove *move, UIScissor whole) {
    UIFrameDamage *fd = &ui->frame_damage;
    ScratchArena scratch;
    UIAreaList areas = {};
    areas.capacity = UI_MARK_AREAS * UI_AREAS_MERGED_MOST;
    areas.items = alloc_array<UIScissor>(scratch.alloc(), areas.capacity);
    ui__diff_marks(ui, move, &areas);
    UIScissor merged[UI_CHANGED_RECTS_MAX];
    u32 n = ui__merge_areas(&areas, merged);
    fd->changed_rect_count = 0;
    UIScissor box = ui_scissor_intersect(areas.box, whole);
    if (ui_scissor_is_empty(box)) {
        // Nothing visible changed (what changed is clipped away).
        fd->box = ui_scissor_intersect(UIScissor{0, 0, UI_TOKEN_PIXELS, UI_TOKEN_PIXELS}, whole);
        return 0;
    }
    fd->box = box;
    u64 drawn = 0;
    for (u32 i = 0; i < n; i++) {
        UIScissor r = ui_scissor_intersect(merged[i], box);
        drawn += ui__area(r);
        if (!ui_scissor_is_empty(r)) fd->changed_rects[fd->changed_rect_count++] = r;
    }
    return drawn;
}

void ui_plan_frame_damage(UISystem *ui) {
    UIFrameDamage *fd = &ui->frame_damage;
    if (fd->planned) return;
    fd->planned = 1;
    UIScissor whole = {0, 0, (i32)ui->viewport_width, (i32)ui->viewport_height};
    fd->box = whole;
    fd->changed_rect_count = 0;
    fd->move = {};
    fd->frame_generation = gpu_content_generation();
    if (!fd->partial_redraw) return;
    ui__mark_commands(ui);
    if (ui__full_redraw_reason(ui)) return;
    UIScrollMove move = ui__find_scroll_move(ui);
    if (move.on) {
        fd->move = move;
        u64 drawn = ui__plan_areas(ui, &move, whole);
        // Worth it only when it leaves much of the clip undrawn.
        if (drawn * 100 <= ui__area(move.to) * UI_MOVE_MOST_DRAWN_PERCENT) return;
        fd->move = {};
    }
    UIScrollMove none = {};
    ui__plan_areas(ui, &none, whole);
}

void ui_move_scrolled_pixels(UISystem *ui) {
    UIFrameDamage *fd = &ui->frame_damage;
    ui_plan_frame_damage(ui);
    if (fd->moved) return;
    fd->moved = 1;
    if (!fd->move.on) return;
    UIScrollMove move = fd->move;
    if (ui__copy_moved_pixels(ui, &move)) {
        fd->move_unconfirmed = 1;
        return;
    }
    // Refused (the GPU layer said why): the clip is drawn again instead.
    fd->move = {};
    UIScrollMove none = {};
    ui__plan_areas(ui, &none, UIScissor{0, 0, (i32)ui->viewport_width, (i32)ui->viewport_height});
}

UIScissor ui_frame_damage_box(const UISystem *ui) {
    JX_ASSERT(ui->frame_damage.planned); // ui_plan_frame_damage (or the move) first
    return ui->frame_damage.box;
}

void ui_damage_pass_area(const UISystem *ui, GpuPassDesc *pass) {
    UIScissor d = ui_frame_damage_box(ui);
    if (d.x == 0 && d.y == 0 && d.width >= (i32)ui->viewport_width && d.height >= (i32)ui->viewport_height) return;
    pass->area_x = (u32)d.x;
    pass->area_y = (u32)d.y;
    pass->area_width = (u32)d.width;
    pass->area_height = (u32)d.height;
}

// Parts pay for themselves when they leave out much of the box around
// them: each is a pass of its own.
static constexpr u32 UI_PARTS_MOST_PERCENT = 60;

u32 ui_frame_parts(const UISystem *ui, UIScissor out[UI_CHANGED_RECTS_MAX]) {
    const UIFrameDamage *fd = &ui->frame_damage;
    UIScissor d = ui_frame_damage_box(ui);
    out[0] = d;
    if (!fd->clears || fd->changed_rect_count < 2) return 1;
    u64 area = 0;
    u32 n = 0;
    for (u32 i = 0; i < fd->changed_rect_count; i++) {
        UIScissor r = fd->changed_rects[i];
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
    ui->frame_damage.clears = 1;
    memcpy(ui->frame_damage.clear_color, rgba, sizeof ui->frame_damage.clear_color);
}

void ui_frame_damage_next_frame(UISystem *ui) {
    UIFrameDamage *fd = &ui->frame_damage;
    fd->box = UIScissor{0, 0, (i32)ui->viewport_width, (i32)ui->viewport_height};
    fd->planned = 0;
    fd->moved = 0;
    fd->move = {};
    // A picture moved for a frame that was then not drawn is not the shown one.
    if (fd->move_unconfirmed) fd->shown_valid = 0;
    fd->move_unconfirmed = 0;
}

void ui_note_frame_drawn(UISystem *ui, b32 complete, const UIScissor *parts, u32 part_count) {
    UIFrameDamage *fd = &ui->frame_damage;
    fd->drawn_box = fd->box;
    fd->drawn_parts = part_count;
    fd->pixels_redrawn = 0;
    for (u32 i = 0; i < part_count; i++) fd->pixels_redrawn += (u64)parts[i].width * (u64)parts[i].height;
    fd->pixels_changed = 0;
    for (u32 i = 0; i < fd->changed_rect_count; i++)
        fd->pixels_changed += (u64)fd->changed_rects[i].width * (u64)fd->changed_rects[i].height;
    if (fd->changed_rect_count == 0) fd->pixels_changed = fd->pixels_redrawn;
    fd->frames_drawn++;
    fd->move_unconfirmed = 0;
    fd->shown_valid = fd->partial_redraw && complete && fd->mark_capacity > 0 && fd->planned;
    if (!fd->shown_valid) return;
    UICommandMarks t = fd->shown_marks;
    fd->shown_marks = fd->frame_marks;
    fd->frame_marks = t;
    fd->shown_generation = fd->frame_generation;
    fd->shown_render_scale = ui->render_scale;
    fd->shown_width = ui->viewport_width;
    fd->shown_height = ui->viewport_height;
}

void ui_set_force_full_redraw(UISystem *ui, b32 on) {
    if (ui) ui->frame_damage.force_full_redraw = on;
}
