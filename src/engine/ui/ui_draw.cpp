/*
 * Turns the layout's render commands into GPU draws. The frame's clip paths and gradient paints go
 * into storage buffers first, because the walk turns their base offsets into the references each
 * quad carries. The walk then takes the commands in paint order, keeps a scissor stack, skips what
 * cannot reach the clip, and stages quads or glyphs until a change of texture, kind or clip forces
 * a flush. A batch that does not fit its buffer is dropped and leaves a growth request, which
 * ui_grow_buffers serves once the buffer is no longer in use by the current frame. Outer shadows
 * must be planned before the walk.
 */
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_text.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_backdrop.h"
#include "engine/ui/ui_pipelines.h"
#include "lib/colour.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Splits the matrix so that a point is scaled and translated per axis first and turned about the
// origin last; the translation is therefore the original one taken back through the rotation. With
// a=0, b=2, c=-2, d=0, tx=10, ty=0 both scales are 2, the rotation is (0, 1, -1, 0) and the
// translation becomes (0, -10), which the rotation carries back to (10, 0).
UIDecomposed ui_decompose_transform(const FlowTransform *t) {
    UIDecomposed r = {};
    f32 h = sqrtf(t->a * t->a + t->b * t->b);
    f32 l = sqrtf(t->c * t->c + t->d * t->d);
    // The determinant is measured against the lengths of both columns, so a uniformly tiny
    // transform still counts as usable, while a zero column or two parallel ones do not.
    r.degenerate = fabsf(t->a * t->d - t->b * t->c) <= 1e-6f * h * l;
    if (t->b != 0 || t->c != 0) {
        // Lengths are never negative, so on this path a mirroring ends up in the rotation part; on
        // the unturned path below it stays as a negative scale.
        r.scale_x = h;
        r.scale_y = l;
        f32 ra = h > 0 ? t->a / h : 1.0f, rb = h > 0 ? t->b / h : 0.0f;
        f32 rc = l > 0 ? t->c / l : 0.0f, rd = l > 0 ? t->d / l : 1.0f;
        r.rotation[0] = ra;
        r.rotation[1] = rb;
        r.rotation[2] = rc;
        r.rotation[3] = rd;
        f32 det = ra * rd - rc * rb;
        // Parallel columns cannot be inverted; the translation then stays zero.
        if (det != 0) {
            r.translate_x = (rd * t->tx - rc * t->ty) / det;
            r.translate_y = (-rb * t->tx + ra * t->ty) / det;
        }
    } else {
        r.scale_x = t->a;
        r.scale_y = t->d;
        r.translate_x = t->tx;
        r.translate_y = t->ty;
        r.rotation[0] = 1;
        r.rotation[3] = 1;
    }
    return r;
}

// The byte size is a 32-bit product, so elements times stride has to fit in a u32.
GpuBuffer ui_make_storage_buffer(u32 elements, u32 stride, const char *label) {
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_TYPE_STORAGE;
    bd.usage = GPU_BUFFER_USAGE_CPU_WRITE;
    bd.size = elements * stride;
    bd.label = label;
    return gpu_make_buffer(&bd);
}

// ---- buffer growth ----

static void ui__grow_one(GpuBuffer *buffer, u32 *capacity, UIGrowRequest *request, u64 written_frame, u32 stride,
                        const char *label, const char *name) {
    // Draws already made this frame may refer to the buffer, so it is not replaced in a frame that
    // wrote it; the request stays pending for a later call.
    if (!request->elements || written_frame == gpu_frame_index()) return;
    u32 elements = request->elements;
    // Cleared before the attempt: a failed creation is not tried again until another overflow asks
    // for it.
    request->elements = 0;
    GpuBuffer grown = ui_make_storage_buffer(elements, stride, label);
    if (handle_generation(grown.id) == 0) {
        LOG_ERROR("ui", "ui: failed to grow % buffer to % elements", name, elements);
        return;
    }
    // The old buffer goes only once its successor exists, so a failure leaves a working one. Its
    // contents are not carried over, as records are appended anew for each frame.
    gpu_destroy_buffer(*buffer);
    *buffer = grown;
    *capacity = elements;
    LOG_INFO("ui", "ui: grew % buffer to % elements", name, elements);
}

// Capacities count elements while the uploads measure bytes with sizeof, so the strides written as
// numbers here have to match UIGlyph, UIQuad and UIPaint.
void ui_grow_buffers(UISystem *ui) {
    ui__grow_one(&ui->glyph_buffer, &ui->glyph_capacity, &ui->glyph_grow, ui->glyph_written_frame, 64, "ui_text: glyphs", "glyph");
    ui__grow_one(&ui->quad_buffer, &ui->quad_capacity, &ui->quad_grow, ui->quad_written_frame, 128, "ui_quad: quads", "quad");
    ui__grow_one(&ui->clip_path_buffer, &ui->clip_path_capacity, &ui->clip_path_grow, ui->clip_path_written_frame,
                (u32)sizeof(UIClipPath),
                "ui_quad: ui_clip_paths", "clip-path");
    ui__grow_one(&ui->paint_buffer, &ui->paint_capacity, &ui->paint_grow, ui->paint_written_frame, 144,
                "ui_quad: ui_paints", "paint");
}

// Several batches may overflow before the buffer can grow; the largest wish wins.
static void ui__request_growth(UIGrowRequest *request, u32 elements) {
    if (elements > request->elements) request->elements = elements;
}

// At least doubles, and always leaves room for the overflow on top of the old capacity: 1000 with
// 300 needed gives 2000, with 1500 needed 2500.
static u32 ui__grown_size(u32 capacity, u32 needed) {
    u32 twice = capacity * 2, plus = capacity + needed;
    return twice > plus ? twice : plus;
}

// ---- uploads ----

// ---- clip paths ----

// The shaders walk a pixel's clip chain at most this deep.
constexpr u32 UI_CLIP_DEPTH_MAX = 16;
// Boxes keep this far from the polygon's edges, so a pixel on an edge is
// always left to the edge walk, which alone says on which side it falls.
constexpr f32 UI_CLIP_MARGIN = 1.0f / 16;

// A box whose far side is below its near side is empty; it is kept in that inverted form instead
// of being normalised.
struct UIClipBox {
    f32 x0, y0, x1, y1;
};

// Near sides only rise and far sides only fall, so once a box has become inverted no further
// meeting can make it hold a pixel again.
static UIClipBox ui__clip_box_meet(UIClipBox a, UIClipBox b) {
    return {fmaxf(a.x0, b.x0), fmaxf(a.y0, b.y0), fminf(a.x1, b.x1), fminf(a.y1, b.y1)};
}

// Stays inverted when the margin is taken off: x then runs from 1.0625 to -0.0625.
static const UIClipBox UI_CLIP_BOX_NONE = {1, 1, 0, 0};

// Convex with an area: every other point on one side of each edge.
static bool ui__clip_polygon_convex(const f32 (*p)[2], u32 n) {
    if (n < 3) return false;
    f32 area = 0;
    for (u32 i = 0; i < n; i++) {
        const f32 *a = p[i], *b = p[(i + 1) % n];
        // Sums to twice the signed area. The test at the end takes its absolute value, so either
        // winding passes and a polygon flattened to a line does not.
        area += a[0] * b[1] - b[0] * a[1];
        i32 side = 0;
        // Each edge is tested against all points, not only the next one, which also rejects
        // outlines that cross themselves, such as a star. Points within the tolerance of the
        // edge's line, its own ends among them, take no side.
        for (u32 k = 0; k < n; k++) {
            f32 c = (b[0] - a[0]) * (p[k][1] - a[1]) - (b[1] - a[1]) * (p[k][0] - a[0]);
            i32 s = c > 1e-4f ? 1 : c < -1e-4f ? -1 : 0;
            if (s == 0) continue;
            if (side != 0 && s != side) return false;
            side = s;
        }
    }
    return fabsf(area) > 1e-3f;
}

// Where the line at `at` on axis `axis` (0 x, 1 y) meets a convex polygon:
// the least and greatest coordinate on the other axis.
static void ui__clip_polygon_span(const f32 (*p)[2], u32 n, u32 axis, f32 at, f32 *lo, f32 *hi) {
    // The range starts inverted, so a line that misses the polygon leaves the low end above the
    // high end.
    u32 other = 1 - axis;
    *lo = 3.4e38f;
    *hi = -3.4e38f;
    for (u32 i = 0; i < n; i++) {
        const f32 *a = p[i], *b = p[(i + 1) % n];
        f32 lo_end = fminf(a[axis], b[axis]), hi_end = fmaxf(a[axis], b[axis]);
        if (at < lo_end || at > hi_end) continue;
        f32 v;
        // An edge lying along the line has no single crossing and would divide by nearly nothing;
        // both its ends count instead.
        if (hi_end - lo_end < 1e-6f) {
            *lo = fminf(*lo, fminf(a[other], b[other]));
            *hi = fmaxf(*hi, fmaxf(a[other], b[other]));
            continue;
        }
        // Interpolates along the edge: from (0, 0) to (10, 20), the horizontal line at y = 5 is
        // met at x = 0 + 10 * 5 / 20 = 2.5.
        v = a[other] + (b[other] - a[other]) * (at - a[axis]) / (b[axis] - a[axis]);
        *lo = fminf(*lo, v);
        *hi = fmaxf(*hi, v);
    }
}

// The largest box inside a convex polygon spanning the most along `across`
// (0 x: the wide box, 1 y: the tall one) among those between two of its
// points' coordinates on the other axis; on a convex polygon the span over
// a band is least at one of the band's ends.
static UIClipBox ui__clip_inner_box(const f32 (*p)[2], u32 n, u32 across) {
    // The band runs between two points' coordinates on this axis, and the span is measured on the
    // other.
    u32 along = 1 - across;
    UIClipBox best = UI_CLIP_BOX_NONE;
    f32 best_span = 0, best_depth = 0;
    for (u32 i = 0; i < n; i++) {
        for (u32 k = 0; k < n; k++) {
            f32 a = p[i][along], b = p[k][along];
            // Of the two orders of a pair only the rising one makes a band, and equal coordinates
            // make none.
            if (!(b > a)) continue;
            f32 lo_a, hi_a, lo_b, hi_b;
            ui__clip_polygon_span(p, n, along, a, &lo_a, &hi_a);
            ui__clip_polygon_span(p, n, along, b, &lo_b, &hi_b);
            // The box must fit at both ends of the band, so it takes the overlap of the two spans.
            // A diamond is a point at its top and bottom, which leaves each of its bands a span of
            // zero and the result empty.
            f32 lo = fmaxf(lo_a, lo_b), hi = fminf(hi_a, hi_b);
            f32 span = hi - lo, depth = b - a;
            if (span <= 0) continue;
            // Spans within a thousandth count as equal, and the deeper band then wins, so rounding
            // noise does not pick a thin box over a thick one.
            if (span > best_span + 1e-3f || (span > best_span - 1e-3f && depth > best_depth)) {
                best_span = span;
                best_depth = depth;
                best = across == 0 ? UIClipBox{lo, a, hi, b} : UIClipBox{a, lo, b, hi};
            }
        }
    }
    return best;
}

// Fills the three boxes of each record in two passes: first each path's own boxes, then their
// intersection with those of the paths enclosing it. Needs points, point_count and enclosing to be
// set, with points already in pixels.
void ui_clip_path_boxes(UIClipPath *records, u32 count) {
    ScratchArena scratch;
    // Own boxes are kept outside the records, three to each, so that a chain is always built from
    // single paths' boxes and not from results already combined.
    UIClipBox *own = (UIClipBox *)alloc_bytes(scratch.alloc(), count * 3 * sizeof(UIClipBox));
    for (u32 i = 0; i < count; i++) {
        const UIClipPath *r = &records[i];
        u32 n = r->point_count > 8 ? 8 : (u32)r->point_count;
        // Fewer than three points cut every pixel.
        UIClipBox bounds = UI_CLIP_BOX_NONE, wide = UI_CLIP_BOX_NONE, tall = UI_CLIP_BOX_NONE;
        if (n >= 3) {
            bounds = {3.4e38f, 3.4e38f, -3.4e38f, -3.4e38f};
            for (u32 k = 0; k < n; k++) {
                bounds.x0 = fminf(bounds.x0, r->points[k][0]);
                bounds.y0 = fminf(bounds.y0, r->points[k][1]);
                bounds.x1 = fmaxf(bounds.x1, r->points[k][0]);
                bounds.y1 = fmaxf(bounds.y1, r->points[k][1]);
            }
            // The outer box grows by the margin and the inner ones shrink by it, so that no box
            // side lies on a polygon edge.
            bounds = {bounds.x0 - UI_CLIP_MARGIN, bounds.y0 - UI_CLIP_MARGIN, bounds.x1 + UI_CLIP_MARGIN,
                      bounds.y1 + UI_CLIP_MARGIN};
            // A polygon that is not convex keeps both inner boxes empty, since the band search
            // relies on convexity.
            if (ui__clip_polygon_convex(r->points, n)) {
                wide = ui__clip_inner_box(r->points, n, 0);
                tall = ui__clip_inner_box(r->points, n, 1);
            }
        }
        own[3 * i] = bounds;
        own[3 * i + 1] = {wide.x0 + UI_CLIP_MARGIN, wide.y0 + UI_CLIP_MARGIN, wide.x1 - UI_CLIP_MARGIN,
                          wide.y1 - UI_CLIP_MARGIN};
        own[3 * i + 2] = {tall.x0 + UI_CLIP_MARGIN, tall.y0 + UI_CLIP_MARGIN, tall.x1 - UI_CLIP_MARGIN,
                          tall.y1 - UI_CLIP_MARGIN};
    }
    // A chain's boxes meet its paths' boxes, over the links the shaders walk.
    for (u32 i = 0; i < count; i++) {
        UIClipBox bounds = own[3 * i], wide = own[3 * i + 1], tall = own[3 * i + 2];
        i32 index = (i32)i;
        // Starts at 1 because the path itself is the first link, so at most 16 paths are combined,
        // itself included.
        for (u32 depth = 1; depth < UI_CLIP_DEPTH_MAX; depth++) {
            // The link is a whole distance backwards stored as a float; adding a half makes the
            // cast round. Record 5 with a link of 2 leads to record 3, and 0 ends the chain. As
            // links only go backwards, the walk cannot circle.
            i32 back = (i32)(records[index].enclosing + 0.5f);
            if (back <= 0 || index - back < 0) break;
            index -= back;
            bounds = ui__clip_box_meet(bounds, own[3 * index]);
            wide = ui__clip_box_meet(wide, own[3 * index + 1]);
            tall = ui__clip_box_meet(tall, own[3 * index + 2]);
        }
        UIClipPath *r = &records[i];
        const UIClipBox *boxes[3] = {&bounds, &wide, &tall};
        f32 *fields[3] = {r->bounds, r->wide, r->tall};
        for (u32 k = 0; k < 3; k++) {
            fields[k][0] = boxes[k]->x0;
            fields[k][1] = boxes[k]->y0;
            fields[k][2] = boxes[k]->x1;
            fields[k][3] = boxes[k]->y1;
        }
    }
}

// Converts the frame's clip nodes to pixel-space records and appends them in one piece. Returns 0
// when they could not be uploaded; the walk itself looks at clip_paths_uploaded.
b32 ui_upload_clip_paths(UISystem *ui) {
    // Cleared first, so that each early return leaves the walk giving its quads no clip reference.
    ui->clip_paths_uploaded = 0;
    u32 count = ui->clip_node_count > 0 ? (u32)ui->clip_node_count : 0;
    if (count == 0) {
        // The quad pipeline binds the buffer on every draw: give it this frame's memory.
        UIClipPath empty = {};
        if (gpu_append_buffer(ui->clip_path_buffer, &empty, sizeof empty) != GPU_BUFFER_APPEND_FAILED)
            ui->clip_path_written_frame = gpu_frame_index();
        return 1;
    }
    if (gpu_buffer_would_overflow(ui->clip_path_buffer, count * (u32)sizeof(UIClipPath))) {
        ui__request_growth(&ui->clip_path_grow, ui__grown_size(ui->clip_path_capacity, count));
        if (!ui->warned_clip_paths) {
            ui->warned_clip_paths = 1;
            LOG_WARN("ui", "ui: clip-path buffer full (capacity %), drawing this frame unclipped", ui->clip_path_capacity);
        }
        // One empty record still goes in, so the buffer that each quad draw binds has been
        // appended to this frame.
        UIClipPath empty = {};
        gpu_append_buffer(ui->clip_path_buffer, &empty, sizeof empty);
        return 0;
    }
    ScratchArena scratch;
    UIClipPath *records = (UIClipPath *)alloc_bytes(scratch.alloc(), count * sizeof(UIClipPath));
    f32 scale = ui->render_scale;
    for (u32 i = 0; i < count; i++) {
        const FlowClipPathNode *node = &ui->clip_nodes[i];
        const FlowTransform *t = &node->transform;
        UIClipPath *r = &records[i];
        u32 n = node->pointCount > 8 ? 8 : node->pointCount;
        for (u32 k = 0; k < n; k++) {
            f32 x = node->points[k].x, y = node->points[k].y;
            // Points go through the node's full transform here and then to pixels, so the boxes
            // computed below and the stored polygon share one space.
            r->points[k][0] = (t->a * x + t->c * y + t->tx) * scale;
            r->points[k][1] = (t->b * x + t->d * y + t->ty) * scale;
        }
        r->point_count = (f32)n;
        // The parent index counts from one, with 0 for none. Node 5 with parent 3 is enclosed by
        // record 2, so it stores a distance of 3; a distance stays right wherever in the buffer
        // the records land.
        r->enclosing = node->parent > 0 ? (f32)((i32)i - (node->parent - 1)) : 0.0f;
    }
    // Must come after all records are filled, since it follows their links.
    ui_clip_path_boxes(records, count);
    u32 offset = gpu_append_buffer(ui->clip_path_buffer, records, count * (u32)sizeof(UIClipPath));
    if (offset == GPU_BUFFER_APPEND_FAILED) return 0;
    ui->clip_path_written_frame = gpu_frame_index();
    // Turns the byte offset into a record index, to which the walk adds a command's clip path
    // index.
    ui->clip_path_base = offset / (u32)sizeof(UIClipPath);
    ui->clip_paths_uploaded = 1;
    return 1;
}

// Appends all staged paints in one piece, so a paint's staging index plus paint_base is its place
// in the buffer. As long as paints_usable is 0, ui__draw_box falls back to plain background
// colours.
static void ui__upload_paints(UISystem *ui) {
    ui->paints_usable = 0;
    if (ui->paint_count == 0) {
        UIPaint empty = {};
        if (gpu_append_buffer(ui->paint_buffer, &empty, sizeof empty) != GPU_BUFFER_APPEND_FAILED)
            ui->paint_written_frame = gpu_frame_index();
        return;
    }
    u32 bytes = ui->paint_count * (u32)sizeof(UIPaint);
    if (gpu_buffer_would_overflow(ui->paint_buffer, bytes)) {
        ui__request_growth(&ui->paint_grow, ui__grown_size(ui->paint_capacity, ui->paint_count));
        if (!ui->warned_paints) {
            ui->warned_paints = 1;
            LOG_WARN("ui", "ui: paint buffer full (capacity %), gradients, backgrounds and backdrops draw their colour this frame",
                     ui->paint_capacity);
        }
        UIPaint empty = {};
        gpu_append_buffer(ui->paint_buffer, &empty, sizeof empty);
        return;
    }
    u32 offset = gpu_append_buffer(ui->paint_buffer, ui->paints, bytes);
    if (offset == GPU_BUFFER_APPEND_FAILED) return;
    ui->paint_written_frame = gpu_frame_index();
    ui->paint_base = offset / (u32)sizeof(UIPaint);
    ui->paints_usable = 1;
}

// ---- paints ----

u32 ui_stage_paint(UISystem *ui) {
    // The staging array starts at 64 and doubles. Growing may move it, so callers get an index; a
    // pointer into ui->paints does not outlive the next call.
    if (ui->paint_count == ui->paint_staging_capacity) {
        u32 grown = ui->paint_staging_capacity ? ui->paint_staging_capacity * 2 : 64;
        ui->paints = (UIPaint *)ui->paint_allocator.realloc(ui->paint_allocator.context, ui->paints,
                                                             (u64)grown * sizeof(UIPaint), 0);
        ui->paint_staging_capacity = grown;
    }
    // Reused slots still hold an earlier paint, so each is zeroed when handed out.
    memset(&ui->paints[ui->paint_count], 0, sizeof(UIPaint));
    return ui->paint_count++;
}

// Packs a gradient for the shader. Colours are only brought to 0..1 here and not made linear,
// unlike those from ui__linear_color.
void ui_fill_gradient_paint(UIPaint *p, const UIGradient *g, f32 pixel_scale) {
    u32 stops = g->stop_count == 0 ? 1 : g->stop_count > UI_GRADIENT_STOPS_MAX ? UI_GRADIENT_STOPS_MAX : g->stop_count;
    for (u32 i = 0; i < UI_GRADIENT_STOPS_MAX; i++) {
        // Slots past the last stop repeat its colour: with two stops, slots 2 and 3 take the
        // colour of stop 1. Flags and positions are copied slot by slot regardless of the count.
        const UIGradientStop *s = &g->stops[i < stops ? i : stops - 1];
        f32 alpha = s->color.a < 0 ? 0 : s->color.a > 255 ? 255 : s->color.a;
        p->colors[i][0] = s->color.r / 255.0f;
        p->colors[i][1] = s->color.g / 255.0f;
        p->colors[i][2] = s->color.b / 255.0f;
        p->colors[i][3] = alpha / 255.0f;
        p->flags[i] = g->stops[i].flags;
        p->positions[i] = g->positions[i] * pixel_scale;
    }
    p->kind = (f32)g->kind;
    p->param = g->param;
    p->stop_count = (f32)stops;
    // Two values share one float: repeat is the ones bit and mode counts in twos, so repeat with
    // mode 2 gives 5.
    p->repeat_and_mode = (g->repeat ? 1.0f : 0.0f) + 2.0f * (f32)g->mode;
    p->center[0] = g->has_center ? g->center_x : 0.5f;
    p->center[1] = g->has_center ? g->center_y : 0.5f;
    p->flag = g->flag ? 1.0f : 0.0f;
}

// ---- batches ----

// The smallest program that draws every quad of the batch as the whole one
// would: shadows and paints need the whole program, clip paths the clipped.
static UIQuadProgram ui__quad_program(const UIQuad *quads, u32 count) {
    UIQuadProgram program = UI_QUAD_PLAIN;
    for (u32 i = 0; i < count; i++) {
        const UIQuad *q = &quads[i];
        // Undoes the packing of ui__quad_base, four times the clip reference plus the kind: 46
        // gives floor(11.5 + 0.01) = 11 and a kind of 2. The small addition keeps a quotient that
        // falls just short from landing on the reference below.
        f32 clip = floorf(q->kind_and_clip / 4.0f + 0.01f);
        f32 kind = q->kind_and_clip - clip * 4.0f;
        // Nothing outranks the whole program, so the search can stop here; a clip only raises the
        // choice from plain to clipped, and later quads may still raise it further.
        if (kind > 0.5f || q->paint_mode > 0.5f) return UI_QUAD_WHOLE;
        if (clip > 0.5f) program = UI_QUAD_CLIPPED;
    }
    return program;
}

// Uploads and draws a run of staged quads as one instanced draw with a single texture. If there is
// no room the whole run is dropped, never split.
void ui_quad_flush(UISystem *ui, f32 viewport_w, f32 viewport_h, u32 first, GpuTexture texture, u32 count, u32 vertices) {
    if (count == 0) return;
    ui->quads_this_frame += count;
    u32 bytes = count * (u32)sizeof(UIQuad);
    if (gpu_buffer_would_overflow(ui->quad_buffer, bytes)) {
        // Drops add up, so the size asked for covers the batches lost so far and not only this
        // one.
        ui->quads_dropped += count;
        if (ui->quad_capacity < ui->max_quads) {
            u32 want = ui__grown_size(ui->quad_capacity, ui->quads_dropped);
            // The ceiling limits the wish: with a capacity of 4096, 6000 dropped and a ceiling of
            // 8192, the wish of 10096 becomes 8192.
            ui__request_growth(&ui->quad_grow, want < ui->max_quads ? want : ui->max_quads);
        }
        if (!ui->warned_quads) {
            ui->warned_quads = 1;
            LOG_WARN("ui", "ui: quad buffer full (capacity=% cap=%), dropping a batch — raise UIInitDesc.max_quad_instances",
                     ui->quad_capacity, ui->max_quads);
        }
        ui->batches_dropped++;
        return;
    }
    ui->quad_written_frame = gpu_frame_index();
    u32 offset = gpu_append_buffer(ui->quad_buffer, ui->quad_staging + first, bytes);
    if (offset == GPU_BUFFER_APPEND_FAILED) return;
    gpu_apply_pipeline(ui_quad_pipeline(ui, ui__quad_program(ui->quad_staging + first, count)));
    struct {
        f32 viewport[2];
        u32 first_instance;
        u32 zero;
    } uniforms = {{viewport_w, viewport_h}, offset / (u32)sizeof(UIQuad), 0};
    // The draw counts its instances from zero, so the shader has to be told where in the quad
    // buffer this batch begins.
    gpu_apply_uniform_data(0, &uniforms, sizeof uniforms);
    GpuBindings b = {};
    b.storage_buffer_count = 3;
    b.storage_buffers[0] = ui->quad_buffer;
    b.storage_buffers[1] = ui->clip_path_buffer;
    b.storage_buffers[2] = ui->paint_buffer;
    b.texture_count = 2;
    b.textures[0] = texture;
    // Without an atlas the white texture fills the second slot, since the texture count is fixed
    // at two.
    GpuTexture atlas = ui->backdrop_atlas.id ? gpu_render_target_texture(ui->backdrop_atlas, 0) : GpuTexture{};
    b.textures[1] = atlas.id ? atlas : ui->white_texture;
    if (!gpu_apply_bindings(&b)) return;
    gpu_draw(vertices, count);
    ui->quad_draws++;
}

// Returns 1 when the bytes do not fit and the caller must drop its batch, 0 when it may go ahead.
// It appends nothing itself, but marks the buffer as written this frame so that it is not replaced
// under the coming draw.
b32 ui_glyph_buffer_reserve(UISystem *ui, u32 bytes) {
    u32 glyphs = bytes / (u32)sizeof(UIGlyph);
    ui->glyphs_this_frame += glyphs;
    if (!gpu_buffer_would_overflow(ui->glyph_buffer, bytes)) {
        ui->glyph_written_frame = gpu_frame_index();
        return 0;
    }
    ui->glyphs_dropped += glyphs;
    if (ui->glyph_capacity < ui->max_glyphs) {
        u32 want = ui__grown_size(ui->glyph_capacity, ui->glyphs_dropped);
        ui__request_growth(&ui->glyph_grow, want < ui->max_glyphs ? want : ui->max_glyphs);
    }
    if (!ui->warned_glyphs) {
        ui->warned_glyphs = 1;
        LOG_WARN("ui",
                 "ui: glyph buffer full at % elements (ceiling %), dropping a batch — this frame renders short. raise "
                 "UIInitDesc.initial_glyphs; max_glyphs is only the ceiling",
                 ui->glyph_capacity, ui->max_glyphs);
    }
    ui->batches_dropped++;
    return 1;
}

// ---- the command walk ----

struct UIWalk {
    UISystem *ui;
    f32 vw, vh;
    // Shared by all staged quads; a quad with another texture forces a flush first.
    GpuTexture batch_texture;
    // Set as soon as one staged quad is an outer shadow; it decides the vertex count for the whole
    // batch.
    b32 batch_has_outer_shadow;
    UIScissorStack *scissors;
    // The command cannot paint inside the clip (the frame's damage among
    // them): it is walked for its bookkeeping, but stages nothing.
    b32 culled;
    // Glyphs staged by text commands; while any are, no quad is.
    UITextBatch text;
};

static void ui__walk_flush_quads(UIWalk *w) {
    UISystem *ui = w->ui;
    // The vertex count holds for each instance of a draw, so a single outer shadow moves all quads
    // of its batch from 6 vertices to 24.
    ui_quad_flush(ui, w->vw, w->vh, 0, w->batch_texture, ui->quad_count, w->batch_has_outer_shadow ? 24 : 6);
    ui->quad_count = 0;
    w->batch_has_outer_shadow = 0;
}

// Draws whatever is waiting. Quads and glyphs are never staged together, so the order of the two
// calls does not disturb the paint order. Needed before any change of scissor or pipeline, which
// would otherwise affect earlier commands.
static void ui__walk_flush(UIWalk *w) {
    ui__walk_flush_quads(w);
    ui_text_batch_flush(w->ui, &w->text);
}

static void ui__walk_stage(UIWalk *w, const UIQuad *q, GpuTexture texture, b32 outer_shadow) {
    // Comes before the text flush, so a culled quad does not break up a run of text.
    if (w->culled) return;
    UISystem *ui = w->ui;
    ui_text_batch_flush(ui, &w->text); // text staged before the quad draws under it
    if (ui->quad_count == UI_QUAD_STAGING) {
        LOG_WARN("ui", "ui quad staging overflow, flushing batch");
        ui__walk_flush(w);
    }
    // Has to precede the two assignments below: the flush draws with the old texture and clears
    // the shadow flag.
    if (ui->quad_count > 0 && w->batch_texture != texture) ui__walk_flush(w);
    w->batch_texture = texture;
    if (outer_shadow) w->batch_has_outer_shadow = 1;
    ui->quad_staging[ui->quad_count++] = *q;
}

// The casts are to unsigned, so x and y must not be negative.
static void ui__apply_scissor(const UIScissor *s) {
    gpu_apply_scissor((u32)s->x, (u32)s->y, (u32)s->width, (u32)s->height);
}

// Shrinks all four radii by one common factor when two corners on a side would overlap, which
// keeps their proportions. Radii of 30 in a 100 by 40 box at scale 1 give a factor of 40 / 60, and
// at render scale 2 each becomes 40 pixels, half the 80-pixel height.
static void ui__fit_radii(f32 out[4], const f32 in[4], f32 w, f32 h, f32 s, f32 render_scale) {
    f32 factor = 1.0f;
    f32 pairs[4][2] = {{w, in[0] + in[1]}, {w, in[2] + in[3]}, {h, in[0] + in[2]}, {h, in[1] + in[3]}};
    for (u32 i = 0; i < 4; i++) {
        f32 denom = s * pairs[i][1];
        if (denom > 0 && pairs[i][0] / denom < factor) factor = pairs[i][0] / denom;
    }
    // A negative width or height would turn the radii negative.
    if (factor < 0) factor = 0;
    for (u32 i = 0; i < 4; i++) out[i] = in[i] * s * factor * render_scale;
}

// The command's box in pixels with the transform's scale and translation.
static void ui__quad_base(UIQuad *q, const FlowRenderCommand *cmd, const UIDecomposed *t, f32 rs, f32 clip_ref) {
    // Everything starts at zero, so callers set only what differs: kind 0, no borders, no paints.
    // The rectangle is left unturned, with the rotation stored beside it.
    memset(q, 0, sizeof *q);
    const FlowBoundingBox *b = &cmd->boundingBox;
    q->rect[0] = (b->x * t->scale_x + t->translate_x) * rs;
    q->rect[1] = (b->y * t->scale_y + t->translate_y) * rs;
    q->rect[2] = b->width * t->scale_x * rs;
    q->rect[3] = b->height * t->scale_y * rs;
    // The clip reference goes in steps of four, leaving room for the kind that ui__emit_shadows
    // adds.
    q->kind_and_clip = 4.0f * clip_ref;
    memcpy(q->rotation, t->rotation, sizeof q->rotation);
}

// Opacity goes into alpha alone; the colour channels are not multiplied by it.
static void ui__linear_color(f32 out[4], FlowColor c, f32 opacity) {
    out[0] = colour_srgb255_to_linear(c.r);
    out[1] = colour_srgb255_to_linear(c.g);
    out[2] = colour_srgb255_to_linear(c.b);
    out[3] = c.a / 255.0f * opacity;
}

// Radii take one scale for both axes: 2 and 1 give 1.5.
static f32 ui__mean_scale(const UIDecomposed *t) {
    return t->scale_x == t->scale_y ? t->scale_x : (t->scale_x + t->scale_y) * 0.5f;
}

static void ui__emit_shadows(UIWalk *w, const FlowRenderCommand *cmd, const UIDecomposed *t, const UIElementExt *ext,
                            f32 clip_ref, b32 inset) {
    UISystem *ui = w->ui;
    f32 rs = ui->render_scale;
    // Runs backwards, so the first declared shadow is drawn last and lies on top.
    for (i32 i = (i32)ext->shadow_count - 1; i >= 0; i--) {
        const UIShadow *s = &ext->shadows[i];
        // Called once for the outer and once for the inset shadows, since the box is drawn between
        // them; each call skips the other sort.
        if ((s->inset != 0) != (inset != 0)) continue;
        UIQuad q;
        ui__quad_base(&q, cmd, t, rs, clip_ref);
        // Kind 1 is an outer shadow, 2 an inset one.
        q.kind_and_clip += inset ? 2.0f : 1.0f;
        FlowColor c = {s->color.r, s->color.g, s->color.b, s->color.a};
        ui__linear_color(q.color, c, cmd->opacity);
        // Radii come from the element's record, not from the command, because a clip start can be
        // the command that draws the shadows.
        ui__fit_radii(q.radii, ext->corner_radius, cmd->boundingBox.width, cmd->boundingBox.height, ui__mean_scale(t), rs);
        q.borders[0] = ext->border_widths[0] * t->scale_x * rs;
        q.borders[1] = ext->border_widths[1] * t->scale_x * rs;
        q.borders[2] = ext->border_widths[2] * t->scale_y * rs;
        q.borders[3] = ext->border_widths[3] * t->scale_y * rs;
        q.shadow_offset[0] = s->offset_x * t->scale_x * rs;
        q.shadow_offset[1] = s->offset_y * t->scale_y * rs;
        // Dividing by four passes half the blur at the mean scale: 8 at scale 1 and render scale 2
        // gives 8, where a spread of 8 gives its full 16 pixels.
        q.shadow_blur = s->blur * rs * (t->scale_x + t->scale_y) / 4.0f;
        q.shadow_spread = s->spread * rs * (t->scale_x + t->scale_y) / 2.0f;
        q.shape_param = ext->shape_param;
        ui__walk_stage(w, &q, ui->white_texture, !inset);
    }
}

// Draws outside the quad batches, so staged work is flushed first to stay beneath. Nothing needs
// restoring for quads, as ui_quad_flush applies its own pipeline each time.
static void ui__draw_custom(UIWalk *w, const FlowRenderCommand *cmd, const UIDecomposed *t, const UIElementExt *ext) {
    UISystem *ui = w->ui;
    ui__walk_flush(w);
    f32 rs = ui->render_scale;
    const FlowBoundingBox *b = &cmd->boundingBox;
    f32 width = b->width * t->scale_x * rs, height = b->height * t->scale_y * rs;
    // The box keeps its size; its centre goes where the transform puts it.
    f32 cx = b->x + b->width * 0.5f, cy = b->y + b->height * 0.5f;
    const FlowTransform *m = &cmd->transform;
    f32 wx = (m->a * cx + m->c * cy + m->tx) * rs, wy = (m->b * cx + m->d * cy + m->ty) * rs;
    // The viewport, two unused floats, then the unturned rectangle as place and size in pixels.
    f32 uniforms[8] = {w->vw, w->vh, 0, 0, wx - width * 0.5f, wy - height * 0.5f, width, height};
    gpu_apply_pipeline(ext->custom.pipeline);
    gpu_apply_uniform_data(0, uniforms, sizeof uniforms);
    if (ext->custom.uniform_size) gpu_apply_uniform_data(1, ext->custom.uniform_data, ext->custom.uniform_size);
    if (gpu_apply_bindings(&ext->custom.bindings)) gpu_draw(6, 1);
}

static void ui__draw_box(UIWalk *w, FlowRenderCommand *cmd, i32 index, const UIDecomposed *t, UIElementExt *ext,
                        f32 clip_ref) {
    UISystem *ui = w->ui;
    f32 rs = ui->render_scale;
    GpuTexture texture = ui->white_texture;
    FlowColor color = cmd->renderData.rectangle.backgroundColor;
    // Read as four floats in a row from here, so the struct has to keep them in the order
    // ui__fit_radii expects: top-left, top-right, bottom-left, bottom-right.
    const f32 *radii = &cmd->renderData.rectangle.cornerRadius.topLeft;
    if (cmd->commandType == FLOW_RENDER_COMMAND_TYPE_IMAGE) {
        GpuTexture image = {(u64)(uintptr_t)cmd->renderData.image.imageData};
        // An image that cannot be drawn yet leaves out its shadows too. ui_plan_outer_shadows
        // applies the same test, so the outer ones can fall to a later command of the element.
        if (handle_generation(image.id) == 0 || !gpu_texture_ready(image)) return;
        texture = image;
        color = cmd->renderData.image.backgroundColor;
        radii = &cmd->renderData.image.cornerRadius.topLeft;
    }
    if (ext && ext->shadow_count > 0 && ext->shadow_command == index) ui__emit_shadows(w, cmd, t, ext, clip_ref, 0);
    UIQuad q;
    ui__quad_base(&q, cmd, t, rs, clip_ref);
    // Paints belong to one command of the element; its other boxes keep the colour the layout gave
    // them.
    b32 painted = ext && ext->painted_command == index;
    if (painted) color = FlowColor{ext->background.r, ext->background.g, ext->background.b, ext->background.a};
    ui__linear_color(q.color, color, cmd->opacity);
    if (ext && ext->no_fill && !painted) q.color[3] = 0;
    ui__fit_radii(q.radii, radii, cmd->boundingBox.width, cmd->boundingBox.height, ui__mean_scale(t), rs);
    if (ext) q.shape_param = ext->shape_param;
    if (painted) {
        i32 first = ext->first_paint;
        u32 mode = ext->paint_mode;
        // Asked here and not in advance, because backdrop layers are captured during the walk.
        b32 captured = ext->backdrop_job >= 0 && ui_backdrop_job_captured(ui, (u32)ext->backdrop_job);
        // Bit 4 asks for the backdrop, whose record is the first. If it was not captured, that
        // record is skipped and the rest is kept: first 10 with mode 6 becomes 11 with mode 2.
        if ((mode & 4) && !captured) {
            first += 1;
            mode -= 4;
        }
        if (mode != 0 && ui->paints_usable) {
            q.first_paint = (f32)(ui->paint_base + (u32)first);
            q.paint_count = (f32)ext->paint_count;
            q.paint_mode = (f32)mode;
            // With paints the opacity travels in its own field, so the alpha computed above, which
            // already includes it, is replaced by the plain one.
            q.color[3] = ext->background.a / 255.0f;
            q.opacity = cmd->opacity;
        }
    }
    ui__walk_stage(w, &q, texture, 0);
    if (ext && ext->shadow_count > 0) ui__emit_shadows(w, cmd, t, ext, clip_ref, 1);
}

// Builds the quad of a rectangle that needs nothing but a colour and radii, and returns 0 for any
// other command. The steps match those of ui__draw_box, so a change to one has to be made in the
// other.
b32 ui_plain_box_quad(const UISystem *ui, const FlowRenderCommand *cmd, i32 index, UIQuad *out) {
    if (cmd->commandType != FLOW_RENDER_COMMAND_TYPE_RECTANGLE || cmd->clipPathIndex != 0) return 0;
    const FlowTransform *m = &cmd->transform;
    // Only unturned, unmirrored boxes qualify. Written as negated comparisons, the tests also
    // refuse NaN.
    if (m->b != 0 || m->c != 0 || !(m->a > 0) || !(m->d > 0)) return 0;
    const UIElementExt *ext = ui_element_ext(cmd->userData);
    // Shadows, paints, a missing fill, backdrops and custom pipelines each need the full walk.
    if (ext && (ext->shadow_count > 0 || ext->painted_command == index || ext->no_fill || ext->backdrop_on ||
                handle_generation(ext->custom.pipeline.id) != 0))
        return 0;
    UIDecomposed t = ui_decompose_transform(m);
    if (t.degenerate) return 0;
    f32 rs = ui->render_scale;
    ui__quad_base(out, cmd, &t, rs, 0);
    ui__linear_color(out->color, cmd->renderData.rectangle.backgroundColor, cmd->opacity);
    ui__fit_radii(out->radii, &cmd->renderData.rectangle.cornerRadius.topLeft, cmd->boundingBox.width,
                  cmd->boundingBox.height, ui__mean_scale(&t), rs);
    if (ext) out->shape_param = ext->shape_param;
    return 1;
}

static void ui__draw_border(UIWalk *w, const FlowRenderCommand *cmd, const UIDecomposed *t, f32 clip_ref) {
    UISystem *ui = w->ui;
    f32 rs = ui->render_scale;
    const FlowBorderRenderData *bd = &cmd->renderData.border;
    UIQuad q;
    ui__quad_base(&q, cmd, t, rs, clip_ref);
    ui__linear_color(q.color, bd->color, cmd->opacity);
    ui__fit_radii(q.radii, &bd->cornerRadius.topLeft, cmd->boundingBox.width, cmd->boundingBox.height, ui__mean_scale(t), rs);
    // The kind is the same as a box's; the widths are what set a border quad apart. Left and right
    // scale with x, top and bottom with y.
    q.borders[0] = bd->width.left * t->scale_x * rs;
    q.borders[1] = bd->width.right * t->scale_x * rs;
    q.borders[2] = bd->width.top * t->scale_y * rs;
    q.borders[3] = bd->width.bottom * t->scale_y * rs;
    UIElementExt *ext = ui_element_ext(cmd->userData);
    if (ext) q.shape_param = ext->shape_param;
    ui__walk_stage(w, &q, ui->white_texture, 0);
}

// The smallest whole-pixel rectangle around the transformed box. All four corners are needed,
// since under a rotation any of them can be the outermost.
UIScissor ui_command_pixel_bounds(const FlowRenderCommand *cmd, f32 render_scale) {
    const FlowBoundingBox *b = &cmd->boundingBox;
    const FlowTransform *m = &cmd->transform;
    f32 xs[4] = {b->x, b->x + b->width, b->x, b->x + b->width};
    f32 ys[4] = {b->y, b->y, b->y + b->height, b->y + b->height};
    f32 x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
    for (u32 i = 0; i < 4; i++) {
        f32 x = (m->a * xs[i] + m->c * ys[i] + m->tx) * render_scale;
        f32 y = (m->b * xs[i] + m->d * ys[i] + m->ty) * render_scale;
        x0 = fminf(x0, x);
        y0 = fminf(y0, y);
        x1 = fmaxf(x1, x);
        y1 = fmaxf(y1, y);
    }
    UIScissor s = {(i32)floorf(x0), (i32)floorf(y0), 0, 0};
    // Rounded out to whole pixels, but a box with no area stays empty: an
    // empty clip at a fractional place would otherwise show a pixel row.
    if (!(x1 > x0) || !(y1 > y0)) return s;
    // Measured from the rounded edges, not from the rounded size: 10.3 to 20.2 covers pixels 10 to
    // 21, so 11 wide, where rounding up 9.9 would lose the last column.
    s.width = (i32)ceilf(x1) - s.x;
    s.height = (i32)ceilf(y1) - s.y;
    return s;
}

// ---- how far a command paints ----

static f32 ui__transform_scale(const FlowTransform *t) {
    // The larger absolute row sum bounds how far a reach of one unit on both axes can extend on
    // either screen axis. A turn by 45 degrees gives 0.707 + 0.707 = 1.414.
    f32 sx = fabsf(t->a) + fabsf(t->c), sy = fabsf(t->b) + fabsf(t->d);
    return sx > sy ? sx : sy;
}

// Glyphs reach past their box by up to a font size (accents, descenders,
// italic overhang), outlines by their width, shadows by their offset and
// blur on top of that.
static f32 ui__text_reach(const FlowRenderCommand *cmd) {
    const FlowTextRenderData *text = &cmd->renderData.text;
    f32 reach = text->fontSize + (f32)text->textInset;
    const UITextExt *ext = ui_text_ext(cmd->userData);
    f32 most = 0;
    for (u32 i = 0; ext && i < ext->shadow_count && i < UI_SHADOWS_MAX; i++) {
        const UITextShadow *s = &ext->shadows[i];
        // Adding both offsets overestimates a diagonal one but stays valid when the text is
        // turned.
        f32 r = fabsf(s->offset_x) + fabsf(s->offset_y) + 3.0f * fabsf(s->blur);
        if (r > most) most = r;
    }
    return reach + most;
}

// How many pixels a command may paint beyond its bounds. Culling depends on it: too large costs a
// needless draw, too small makes visible parts vanish.
i32 ui_command_paint_margin(const FlowRenderCommand *cmd, f32 render_scale) {
    f32 scale = ui__transform_scale(&cmd->transform) * render_scale;
    if (cmd->commandType == FLOW_RENDER_COMMAND_TYPE_TEXT) return (i32)ceilf(ui__text_reach(cmd) * scale) + UI_PAINT_EDGE;
    const UIElementExt *ext = ui_element_ext(cmd->userData);
    f32 reach = 0;
    for (u32 i = 0; ext && i < ext->shadow_count && i < UI_SHADOWS_MAX; i++) {
        const UIShadow *s = &ext->shadows[i];
        // Inset shadows stay within the box.
        if (s->inset) continue;
        // An offset of (0, 4), spread 2 and blur 10 reach 4 + 2 + 30 = 36 units.
        f32 r = fabsf(s->offset_x) + fabsf(s->offset_y) + fabsf(s->spread) + 3.0f * fabsf(s->blur);
        if (r > reach) reach = r;
    }
    return (i32)ceilf(reach * scale) + UI_PAINT_EDGE;
}


// A custom pipeline draws its box unturned about where the transform puts
// the box's centre, which a turned box's bounds need not hold.
static UIScissor ui__custom_box(const FlowRenderCommand *cmd, f32 rs) {
    const FlowBoundingBox *b = &cmd->boundingBox;
    const FlowTransform *m = &cmd->transform;
    UIDecomposed t = ui_decompose_transform(m);
    f32 width = b->width * t.scale_x * rs, height = b->height * t.scale_y * rs;
    f32 cx = b->x + b->width * 0.5f, cy = b->y + b->height * 0.5f;
    f32 wx = (m->a * cx + m->c * cy + m->tx) * rs, wy = (m->b * cx + m->d * cy + m->ty) * rs;
    // A mirroring scale makes the size negative, so the left and top edges are whichever side is
    // smaller.
    f32 x0 = fminf(wx - width * 0.5f, wx + width * 0.5f), y0 = fminf(wy - height * 0.5f, wy + height * 0.5f);
    UIScissor s = {(i32)floorf(x0), (i32)floorf(y0), 0, 0};
    s.width = (i32)ceilf(x0 + fabsf(width)) - s.x;
    s.height = (i32)ceilf(y0 + fabsf(height)) - s.y;
    return s;
}

// A cautious outer bound of all pixels a command can touch; ui_walk_commands culls by it.
UIScissor ui_command_reach(const FlowRenderCommand *cmd, f32 render_scale) {
    UIScissor reach = ui_command_pixel_bounds(cmd, render_scale);
    if (cmd->commandType != FLOW_RENDER_COMMAND_TYPE_TEXT) {
        const UIElementExt *ext = ui_element_ext(cmd->userData);
        if (ext && handle_generation(ext->custom.pipeline.id) != 0)
            reach = ui_scissor_union(reach, ui__custom_box(cmd, render_scale));
    }
    return ui_scissor_grow(reach, ui_command_paint_margin(cmd, render_scale));
}

// Commands that paint nothing are never culled, so they do not count as skipped.
b32 ui_command_paints(const FlowRenderCommand *cmd) {
    switch (cmd->commandType) {
    case FLOW_RENDER_COMMAND_TYPE_RECTANGLE:
    case FLOW_RENDER_COMMAND_TYPE_IMAGE:
    case FLOW_RENDER_COMMAND_TYPE_BORDER:
    case FLOW_RENDER_COMMAND_TYPE_TEXT: return 1;
    case FLOW_RENDER_COMMAND_TYPE_SCISSOR_START: { // its shadows
        const UIElementExt *ext = ui_element_ext(cmd->userData);
        return ext && ext->shadow_count > 0;
    }
    default: return 0;
    }
}

b32 ui_scissor_is_empty(UIScissor s) { return s.width <= 0 || s.height <= 0; }

// An empty rectangle grows into a real one: 0 by 0 grown by 2 is 4 by 4, so a shadow around a box
// without area still counts.
UIScissor ui_scissor_grow(UIScissor r, i32 by) { return UIScissor{r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

// Empty inputs are passed over, so their position does not stretch the result.
UIScissor ui_scissor_union(UIScissor a, UIScissor b) {
    if (ui_scissor_is_empty(a)) return b;
    if (ui_scissor_is_empty(b)) return a;
    i32 x0 = a.x < b.x ? a.x : b.x, y0 = a.y < b.y ? a.y : b.y;
    i32 x1 = a.x + a.width > b.x + b.width ? a.x + a.width : b.x + b.width;
    i32 y1 = a.y + a.height > b.y + b.height ? a.y + a.height : b.y + b.height;
    return UIScissor{x0, y0, x1 - x0, y1 - y0};
}

UIScissor ui_scissor_intersect(UIScissor a, UIScissor b) {
    i32 x0 = a.x > b.x ? a.x : b.x, y0 = a.y > b.y ? a.y : b.y;
    i32 x1 = a.x + a.width < b.x + b.width ? a.x + a.width : b.x + b.width;
    i32 y1 = a.y + a.height < b.y + b.height ? a.y + a.height : b.y + b.height;
    UIScissor r = {x0, y0, x1 - x0 > 0 ? x1 - x0 : 0, y1 - y0 > 0 ? y1 - y0 : 0};
    if (r.x < 0) r.x = 0;
    if (r.y < 0) r.y = 0;
    return r;
}

// The base entry is never popped. count includes it, while depth counts open clip starts, also
// those the stack had no room to store.
void ui_scissor_stack_init(UIScissorStack *s, UIScissor base) {
    s->items[0] = base;
    s->count = 1;
    s->depth = 0;
}

UIScissor ui_scissor_top(const UIScissorStack *s) { return s->items[s->count - 1]; }

UIScissor ui_scissor_push(UIScissorStack *s, const FlowRenderCommand *start, f32 render_scale) {
    // Meeting the parent's clip means a nested clip can only shrink the drawable area.
    UIScissor clip = ui_scissor_intersect(ui_command_pixel_bounds(start, render_scale), ui_scissor_top(s));
    s->depth++;
    // Beyond the stack's room the clip is still returned for use, but not stored; depth alone
    // remembers that it was opened.
    if (s->count < UI_SCISSOR_STACK) s->items[s->count++] = clip;
    return clip;
}

UIScissor ui_scissor_pop(UIScissorStack *s) {
    if (s->depth == 0) return ui_scissor_top(s); // its start never came: the parent's clip stays
    // Only a start that was pushed pops: starts past the stack's room pop nothing.
    if (s->depth <= UI_SCISSOR_STACK - 1 && s->count > 1) s->count--;
    s->depth--;
    return ui_scissor_top(s);
}

// An element's outer shadows are drawn under its box, by its first
// command that draws: its box (an image only once its texture is ready; a
// custom pipeline draws none) or its clip start. Decided once a frame, so
// a walk can run again over another part of the target.
void ui_plan_outer_shadows(UISystem *ui) {
    for (i32 i = 0; i < ui->command_count; i++) {
        const FlowRenderCommand *cmd = &ui->commands[i];
        if (cmd->commandType == FLOW_RENDER_COMMAND_TYPE_TEXT) continue;
        UIElementExt *ext = ui_element_ext(cmd->userData);
        // The first match wins, so shadow_command must be back at -1 when a frame's planning
        // begins.
        if (!ext || ext->shadow_count == 0 || ext->shadow_command >= 0) continue;
        // The walk does not draw degenerate boxes, so choosing one would lose the shadows.
        if (ui_decompose_transform(&cmd->transform).degenerate) continue;
        b32 custom = handle_generation(ext->custom.pipeline.id) != 0;
        switch (cmd->commandType) {
        case FLOW_RENDER_COMMAND_TYPE_IMAGE: {
            GpuTexture image = {(u64)(uintptr_t)cmd->renderData.image.imageData};
            if (!custom && handle_generation(image.id) != 0 && gpu_texture_ready(image)) ext->shadow_command = i;
            break;
        }
        case FLOW_RENDER_COMMAND_TYPE_RECTANGLE:
            if (!custom) ext->shadow_command = i;
            break;
        // Here a custom pipeline does not matter: the walk draws the shadows at the clip start
        // itself.
        case FLOW_RENDER_COMMAND_TYPE_SCISSOR_START: ext->shadow_command = i; break;
        default: break;
        }
    }
}

// Runs once before the frame's walks, which may then repeat over different areas with the same
// records. Failed uploads need no handling here, as the walk checks the flags they leave.
void ui_upload_frame_records(UISystem *ui) {
    ui->commands_culled = 0;
    ui_upload_clip_paths(ui);
    ui__upload_paints(ui);
}

void ui_render_commands(UISystem *ui, FlowRenderCommand *commands, i32 count) {
    ui_upload_frame_records(ui);
    ui_walk_commands(ui, commands, count, ui->frame_damage.box);
}

// Draws the commands whose reach meets the area. Command indices are compared with those stored in
// shadow_command, painted_command and the backdrop layers, so the array must start at the same
// command they were counted from.
void ui_walk_commands(UISystem *ui, FlowRenderCommand *commands, i32 count, UIScissor area) {
    ScratchArena scratch;
    UIWalk w = {};
    w.ui = ui;
    w.vw = ui->viewport_width;
    w.vh = ui->viewport_height;
    w.batch_texture = ui->white_texture;
    w.scissors = (UIScissorStack *)alloc_bytes(scratch.alloc(), sizeof(UIScissorStack));
    w.text.keys = (u32 *)alloc_bytes(scratch.alloc(), UI_GLYPH_STAGING * sizeof(u32));
    // A frame that redraws only what changed keeps every draw inside that.
    ui_scissor_stack_init(w.scissors, area);
    ui__apply_scissor(&area);
    ui->quad_count = 0;
    for (i32 i = 0; i < count; i++) {
        FlowRenderCommand *cmd = &commands[i];
        UIDecomposed t = ui_decompose_transform(&cmd->transform);
        // One more than the record's index, because clipPathIndex counts from one: base 10 and
        // index 1 give 11 for record 10. Zero stays free to mean unclipped.
        f32 clip_ref = cmd->clipPathIndex > 0 && ui->clip_paths_uploaded ? (f32)(ui->clip_path_base + (u32)cmd->clipPathIndex) : 0.0f;
        u32 layer = ui->backdrop_layers_captured;
        if (layer < ui->backdrop_layer_count && ui->backdrop_layers[layer].first_command == (u32)i) {
            // The layer goes in just before its first command, so everything staged earlier has to
            // be on the target by then.
            ui__walk_flush(&w);
            UIScissor clip = ui_scissor_top(w.scissors);
            ui_backdrop_layer_pass(ui, layer, 1, &clip);
        }
        UIElementExt *ext = cmd->commandType == FLOW_RENDER_COMMAND_TYPE_TEXT ? nullptr : ui_element_ext(cmd->userData);
        // What cannot reach the clip is not drawn.
        w.culled = ui_command_paints(cmd) &&
                   ui_scissor_is_empty(ui_scissor_intersect(ui_command_reach(cmd, ui->render_scale), ui_scissor_top(w.scissors)));
        if (w.culled) ui->commands_culled++;
        switch (cmd->commandType) {
        case FLOW_RENDER_COMMAND_TYPE_RECTANGLE:
        case FLOW_RENDER_COMMAND_TYPE_IMAGE:
            if (t.degenerate) break;
            if (ext && handle_generation(ext->custom.pipeline.id) != 0) {
                // Checked here because a custom draw does not go through ui__walk_stage, which
                // holds back the culled quads of the other boxes.
                if (!w.culled) ui__draw_custom(&w, cmd, &t, ext);
                break;
            }
            ui__draw_box(&w, cmd, i, &t, ext, clip_ref);
            break;
        case FLOW_RENDER_COMMAND_TYPE_BORDER:
            if (!t.degenerate) ui__draw_border(&w, cmd, &t, clip_ref);
            break;
        case FLOW_RENDER_COMMAND_TYPE_TEXT:
            if (w.culled || t.degenerate) break;
            // Only quads are flushed: they lie under this text, while glyphs of earlier text may
            // go on batching with it.
            ui__walk_flush_quads(&w);
            ui_draw_text(ui, cmd, i, (u32)clip_ref, ui_scissor_top(w.scissors), &w.text);
            break;
        case FLOW_RENDER_COMMAND_TYPE_SCISSOR_START: {
            // Drawn before the element's own clip is pushed, since outer shadows lie outside the
            // box and would be cut away.
            if (ext && ext->shadow_count > 0 && ext->shadow_command == i && !t.degenerate)
                ui__emit_shadows(&w, cmd, &t, ext, clip_ref, 0);
            // The scissor takes effect when a batch is drawn, so what was staged under the old
            // clip has to go out first.
            ui__walk_flush(&w);
            UIScissor s = ui_scissor_push(w.scissors, cmd, ui->render_scale);
            ui__apply_scissor(&s);
            break;
        }
        case FLOW_RENDER_COMMAND_TYPE_SCISSOR_END: {
            ui__walk_flush(&w);
            // Read before the pop lowers it. An end without a start leaves the scissor as it is.
            b32 started = w.scissors->depth > 0;
            UIScissor s = ui_scissor_pop(w.scissors);
            if (started) ui__apply_scissor(&s);
            break;
        }
        default:
            break;
        }
    }
    w.culled = 0;
    // The last batch has no later command to push it out.
    ui__walk_flush(&w);
}
