/*
 * Gives elements a blurred copy of what was drawn behind them. ui_plan_backdrops walks the frame's
 * commands in draw order, turns each backdrop element into a job (a pixel region and a place in a
 * shared atlas), groups jobs into layers and stages the elements' paints. ui_backdrop_layer_pass
 * then runs one layer: it copies the regions out of the target, shrinks them into the atlas and
 * blurs them there. The plan has to come first, because the pass reads the jobs, layers and atlas
 * height it leaves in the UISystem. An element that cannot be served draws without the effect.
 */
#include "engine/ui/ui_backdrop.h"

#include <math.h>
#include <string.h>

#include "lib/log.h"
#include "lib/thread_context.h"

// Each reason bit is logged once for as long as it stays set, so a condition that repeats every
// frame does not flood the log.
static void ui__backdrop_reason(UISystem *ui, u32 bit, const char *text) {
    if (ui->backdrop_reasons & bit) return;
    ui->backdrop_reasons |= bit;
    LOG_WARN("ui", "ui: backdrop-filter: %", text);
}

// The index test also covers an element without a job: a negative backdrop_job converted to u32 is
// far above the count.
b32 ui_backdrop_job_captured(const UISystem *ui, u32 job) {
    return job < ui->backdrop_job_count && ui->backdrop_jobs[job].captured;
}

// Edges in target pixels, after the render scale.
struct UIRectF {
    f32 x0, y0, x1, y1;
};

// The comparisons are strict, so rectangles that only share an edge, such as 0..10 and 10..20, do
// not overlap.
static b32 ui__rects_overlap(UIRectF a, UIRectF b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; }

// Disjoint inputs collapse to zero size instead of an inverted rectangle: 0..10 with 20..30 gives
// 20..20.
static UIRectF ui__rect_intersect(UIRectF a, UIRectF b) {
    UIRectF r = {fmaxf(a.x0, b.x0), fmaxf(a.y0, b.y0), fminf(a.x1, b.x1), fminf(a.y1, b.y1)};
    if (r.x1 < r.x0) r.x1 = r.x0;
    if (r.y1 < r.y0) r.y1 = r.y0;
    return r;
}

// Transforms all four corners and takes their bounds, because a rotated box is no longer
// axis-aligned. With a quarter turn (a 0, b 1, c -1, d 0) a 10 x 4 box at the origin covers x
// -4..0 and y 0..10.
static UIRectF ui__command_rect(const FlowRenderCommand *cmd, f32 rs) {
    const FlowBoundingBox *b = &cmd->boundingBox;
    const FlowTransform *m = &cmd->transform;
    f32 xs[4] = {b->x, b->x + b->width, b->x, b->x + b->width};
    f32 ys[4] = {b->y, b->y, b->y + b->height, b->y + b->height};
    UIRectF r = {1e30f, 1e30f, -1e30f, -1e30f};
    for (u32 i = 0; i < 4; i++) {
        f32 x = (m->a * xs[i] + m->c * ys[i] + m->tx) * rs, y = (m->b * xs[i] + m->d * ys[i] + m->ty) * rs;
        r.x0 = fminf(r.x0, x);
        r.y0 = fminf(r.y0, y);
        r.x1 = fmaxf(r.x1, x);
        r.y1 = fmaxf(r.y1, y);
    }
    return r;
}

static f32 ui__transform_mean_scale(const FlowTransform *t) {
    UIDecomposed d = ui_decompose_transform(t);
    return (d.scale_x + d.scale_y) * 0.5f;
}

// How far a command draws beyond its box: shadows, outlines and edges.
static f32 ui__command_margin(const FlowRenderCommand *cmd, f32 rs) {
    f32 s = rs * ui__transform_mean_scale(&cmd->transform);
    if (cmd->commandType == FLOW_RENDER_COMMAND_TYPE_TEXT) {
        const FlowTextRenderData *t = &cmd->renderData.text;
        // Half the font size is slack for glyphs that reach past their box. At scale 1, a 16 px
        // font with inset 1 gives o = 9 and a margin of 11; a shadow with offset 3 and blur 4
        // raises it to 3 + 6 + 9 + 2 = 20.
        f32 o = (f32)t->textInset + t->fontSize * 0.5f;
        f32 m = o * s + 2;
        UITextExt *ext = (UITextExt *)cmd->userData;
        if (ext && ext->tag == UI_TEXT_EXT_TAG) {
            for (u32 i = 0; i < ext->shadow_count; i++) {
                const UITextShadow *sh = &ext->shadows[i];
                f32 off = fmaxf(fabsf(sh->offset_x), fabsf(sh->offset_y));
                m = fmaxf(m, (off + 1.5f * sh->blur + o) * s + 2);
            }
        }
        return m;
    }
    UIElementExt *ext = ui_element_ext(cmd->userData);
    if (!ext) return 1;
    f32 largest = 0;
    b32 any = 0;
    for (u32 i = 0; i < ext->shadow_count; i++) {
        const UIShadow *sh = &ext->shadows[i];
        // An inset shadow stays inside the box and adds no reach.
        if (sh->inset) continue;
        f32 off = fmaxf(fabsf(sh->offset_x), fabsf(sh->offset_y));
        // A negative spread counts as 0, so the reach is never underestimated by it. Offset 4,
        // spread 2 and blur 8 at scale 1 reach 4 + 2 + 12 + 2 = 20 pixels.
        f32 reach = (off + (sh->spread > 0 ? sh->spread : 0) + 1.5f * sh->blur) * s + 2;
        largest = any ? fmaxf(largest, reach) : reach;
        any = 1;
    }
    return 1 + (any ? largest : 1);
}

// The state of one planning walk. clips is a stack whose first entry is the viewport. drawn lists
// the pixel bounds of what has been drawn so far, and scan_from is the first of them that came
// after the newest layer began. The pack fields are the cursor of the atlas packer.
struct UIBackdropPlan {
    UISystem *ui;
    FlowRenderCommand *commands;
    UIRectF *clips;
    u32 clip_count;
    UIRectF *drawn;
    u32 drawn_count;
    u32 scan_from;
    u32 pack_x, pack_y, row_height;
};

// Appends without a bounds check: drawn has one entry per command, so a command may add at most
// one rectangle.
static void ui__add_drawn(UIBackdropPlan *p, const FlowRenderCommand *cmd) {
    f32 rs = p->ui->render_scale;
    UIRectF r = ui__command_rect(cmd, rs);
    f32 m = ui__command_margin(cmd, rs);
    r = UIRectF{r.x0 - m, r.y0 - m, r.x1 + m, r.y1 + m};
    p->drawn[p->drawn_count++] = ui__rect_intersect(r, p->clips[p->clip_count - 1]);
}

// With rotation or skew, a and d alone no longer show the scale (both are 0 at a quarter turn), so
// the root of the area factor is used: a quarter turn at scale 2 has determinant 4 and gives 2.
static f32 ui__blur_scale(const FlowTransform *t) {
    if (t->b != 0 || t->c != 0) return sqrtf(fabsf(t->a * t->d - t->b * t->c));
    return (t->a + t->d) * 0.5f;
}

static void ui__plan_job(UIBackdropPlan *p, u32 index, UIElementExt *ext) {
    UISystem *ui = p->ui;
    const FlowRenderCommand *cmd = &p->commands[index];
    // Set before any early return, so an element that emits several commands is tried once and a
    // refused one is not tried again.
    ext->backdrop_planned = 1;
    if (cmd->opacity <= 0) return;
    if (ui->backdrop_job_count == UI_BACKDROP_JOBS_MAX) {
        ui__backdrop_reason(ui, UI_BACKDROP_TOO_MANY_JOBS, "more than UI_BACKDROP_JOBS_MAX elements a frame; the rest draw without it");
        return;
    }
    UIRectF view = {0, 0, ui->viewport_width, ui->viewport_height};
    UIRectF r = ui__rect_intersect(ui__command_rect(cmd, ui->render_scale), view);
    // Rounds outward to whole pixels: 10.3..20.2 becomes x = 10 with width 11.
    i32 x = (i32)floorf(r.x0), y = (i32)floorf(r.y0);
    i32 width = (i32)ceilf(r.x1) - x, height = (i32)ceilf(r.y1) - y;
    if (width <= 0 || height <= 0) return;
    f32 w = ext->backdrop_blur * ui->render_scale * ui__blur_scale(&cmd->transform);
    // Doubles the shrink factor until the blur is at most 3 atlas texels wide, up to a factor of
    // 32. A blur of 20 pixels gives 10, 5, then 2.5, so f = 8.
    u32 f = 1;
    if (w > 3)
        while (f < 32 && w / (f32)f > 3) f *= 2;
    // Rounds up so that a partly covered last texel is kept: 100 pixels at f = 8 give 13.
    u32 down_w = ((u32)width + f - 1) / f;
    // An entry and its one-pixel gap must fit on a single shelf, so this loop may take f past 32,
    // and past 1 even without any blur.
    while (down_w + 1 > UI_BACKDROP_ATLAS_WIDTH) {
        ui__backdrop_reason(ui, UI_BACKDROP_DOWNSAMPLED_FURTHER,
                           "a region too wide for its blur is downsampled further than it needs");
        f *= 2;
        down_w = ((u32)width + f - 1) / f;
    }
    u32 down_h = ((u32)height + f - 1) / f;
    UIRectF region = {(f32)x, (f32)y, (f32)(x + width), (f32)(y + height)};
    // A job can share the current layer's copy of the target as long as nothing drawn since that
    // layer began touches its region. Otherwise the copy would lack those pixels, and a new layer
    // has to begin at this command.
    b32 new_layer = ui->backdrop_layer_count == 0;
    for (u32 i = p->scan_from; i < p->drawn_count && !new_layer; i++)
        if (ui__rects_overlap(p->drawn[i], region)) new_layer = 1;
    if (new_layer) {
        if (ui->backdrop_layer_count == UI_BACKDROP_LAYERS_MAX) {
            ui__backdrop_reason(ui, UI_BACKDROP_TOO_MANY_LAYERS,
                               "more than UI_BACKDROP_LAYERS_MAX pass splits a frame; the rest draw without it");
            return;
        }
        // The jobs of a layer are contiguous, so a start and a count describe them. If the atlas
        // turns out full below, the layer stays, possibly with no jobs.
        UIBackdropLayer *l = &ui->backdrop_layers[ui->backdrop_layer_count++];
        l->first_command = index;
        l->first_job = ui->backdrop_job_count;
        l->job_count = 0;
        p->scan_from = p->drawn_count;
    }
    // Shelf packing, one pixel between entries.
    u32 px = p->pack_x, py = p->pack_y, row = p->row_height;
    // The entry does not fit in the rest of this shelf, so it starts a new one below the tallest
    // entry plus the gap.
    if (px + down_w + 1 > UI_BACKDROP_ATLAS_WIDTH) {
        px = 0;
        py += row + 1;
        row = 0;
    }
    // Only local copies have moved so far, so refusing this entry leaves the cursor in place and a
    // smaller one may still fit later.
    if (py + down_h + 1 > UI_BACKDROP_ATLAS_MAX_HEIGHT) {
        ui__backdrop_reason(ui, UI_BACKDROP_ATLAS_FULL, "the atlas is full; an element draws without it");
        return;
    }
    p->pack_x = px + down_w + 1;
    p->pack_y = py;
    p->row_height = row > down_h ? row : down_h;
    if (py + down_h + 1 > ui->backdrop_atlas_needed_height) ui->backdrop_atlas_needed_height = py + down_h + 1;

    f32 wf = w / (f32)f;
    f32 sigma = wf;
    // Shrinking and smooth sampling already blur a little, and variances add, so both are taken
    // off. Averaging f pixels contributes (ff - 1) / (12 ff) in atlas texels, and a one-texel tent
    // filter 1/6. For w = 20 and f = 8: 6.25 - 0.082 - 0.167 = 6.0, so sigma is about 2.45. The
    // floor of 0.04 keeps the root real and sigma at 0.2 or more.
    if (f > 1) {
        f32 ff = (f32)(f * f);
        sigma = sqrtf(fmaxf(0.04f, wf * wf - (ff - 1) / (12 * ff) - 1.0f / 6.0f));
    }
    u32 job_index = ui->backdrop_job_count++;
    UIBackdropJob *job = &ui->backdrop_jobs[job_index];
    *job = UIBackdropJob{index, ui->backdrop_layer_count - 1, (u32)x, (u32)y, (u32)width, (u32)height, px, py,
                         down_w, down_h, f, sigma, 0};
    ui->backdrop_layers[ui->backdrop_layer_count - 1].job_count++;
    // Reached only on success; the early returns leave backdrop_job as it was, and the paint stage
    // tests it for >= 0.
    ext->backdrop_job = (i32)job_index;
}

// Both 0 and values above 3 end up as code 3.
static u32 ui__layer_repeat_code(u32 repeat) {
    switch (repeat) {
    case 1: return 0;
    case 2: return 1;
    case 3: return 2;
    default: return 3;
    }
}

static b32 ui__gradient_used(const UIGradient *g) { return g->kind != 0 && g->stop_count != 0; }

// Stages the paints of an element's rectangle as one run from first_paint. The backdrop paint has
// to be the first, since ui__fill_backdrop_mappings looks for it there. The mode bits are 4 for a
// backdrop, 1 for a single gradient and 2 for background layers; paint_count counts the background
// layers alone.
static void ui__stage_element_paints(UISystem *ui, const FlowRenderCommand *cmd, u32 index, UIElementExt *ext) {
    UIDecomposed t = ui_decompose_transform(&cmd->transform);
    f32 rs = ui->render_scale;
    f32 pixel_scale = rs * (t.scale_x + t.scale_y) * 0.5f;
    ext->painted_command = (i32)index;
    ext->first_paint = (i32)ui->paint_count;
    ext->paint_count = 0;
    u32 mode = 0;
    if (ext->backdrop_job >= 0) {
        UIPaint *p = &ui->paints[ui_stage_paint(ui)];
        p->kind = 3.0f;
        // Copies the bytes of the saturation unchanged, without a numeric conversion.
        memcpy(&p->param, &ext->backdrop_saturation, 4);
        mode |= 4;
    }
    // The element's own gradient wins; its background layers are then not staged.
    if (ui__gradient_used(&ext->gradient)) {
        ui_fill_gradient_paint(&ui->paints[ui_stage_paint(ui)], &ext->gradient, pixel_scale);
        mode |= 1;
    } else if (ext->backgrounds) {
        const FlowBoundingBox *b = &cmd->boundingBox;
        f32 sx = t.scale_x * rs, sy = t.scale_y * rs;
        f32 bl = ext->border_widths[0], br = ext->border_widths[1], bt = ext->border_widths[2], bb = ext->border_widths[3];
        // The area inside the borders, in pixels; borders wider than the box give 0 rather than a
        // negative size.
        f32 inner_w = fmaxf((b->width - bl - br) * sx, 0), inner_h = fmaxf((b->height - bt - bb) * sy, 0);
        for (u32 i = 0; i < ext->backgrounds->count; i++) {
            const UIBackgroundLayer *layer = &ext->backgrounds->layers[i];
            if (!ui__gradient_used(&layer->gradient)) continue;
            UIPaint *p = &ui->paints[ui_stage_paint(ui)];
            ui_fill_gradient_paint(p, &layer->gradient, pixel_scale);
            // A layer size of 0 or less means the whole inner area.
            f32 w = layer->width > 0 ? layer->width * sx : inner_w;
            f32 h = layer->height > 0 ? layer->height * sy : inner_h;
            p->layer_repeat = (f32)ui__layer_repeat_code(layer->repeat);
            // Alignment shares out the free space, and the result is measured from the outer edge
            // of the box. With an inner width of 200, a layer of 50, align 0.5, border 2 and
            // offset 3 at scale 1, x is 75 + 5 = 80. A layer larger than the inner area gets a
            // negative share.
            p->placement[0] = (inner_w - w) * layer->align_x + (bl + layer->offset_x) * sx;
            p->placement[1] = (inner_h - h) * layer->align_y + (bt + layer->offset_y) * sy;
            p->placement[2] = w;
            p->placement[3] = h;
            ext->paint_count++;
        }
        if (ext->paint_count > 0) mode |= 2;
    }
    ext->paint_mode = mode;
}

// Writes how target pixels map to atlas coordinates into each backdrop paint. It has to run after
// the atlas height is settled, because the vertical values are divided by it.
static void ui__fill_backdrop_mappings(UISystem *ui) {
    f32 aw = (f32)UI_BACKDROP_ATLAS_WIDTH, ah = (f32)ui->backdrop_atlas_height;
    for (u32 j = 0; j < ui->backdrop_job_count; j++) {
        const UIBackdropJob *job = &ui->backdrop_jobs[j];
        UIElementExt *ext = ui_element_ext(ui->commands[job->command].userData);
        // A job whose element staged no backdrop paint has nowhere to keep a mapping.
        if (!ext || ext->first_paint < 0 || !(ext->paint_mode & 4)) continue;
        UIPaint *p = &ui->paints[ext->first_paint];
        f32 f = (f32)job->factor, ax = (f32)job->atlas_x, ay = (f32)job->atlas_y;
        // The first four values are a scale and an offset. For a region at x = 100 with f = 4 and
        // atlas x = 20, pixel 140 lands on 35 + (20 - 25) = 30 texels. The last four are limits
        // half a texel inside the entry, so that filtered reads do not pick up a neighbour.
        f32 m[8] = {1.0f / (aw * f),
                    1.0f / (ah * f),
                    (ax - (f32)job->x / f) / aw,
                    (ay - (f32)job->y / f) / ah,
                    ax / aw + 1.0f / (2 * aw),
                    (ay + 0.5f) / ah,
                    (ax + (f32)job->down_width - 0.5f) / aw,
                    (ay + (f32)job->down_height - 0.5f) / ah};
        memcpy(p->colors, m, sizeof m);
    }
}

// Created on the first frame that has a job and kept from then on.
static void ui__backdrop_make_pipelines(UISystem *ui) {
    if (!ui->backdrop_down_pipeline.id) {
        GpuPipelineDesc d = ui_pipeline_desc("ui_backdrop_down", "ui_backdrop_down");
        ui->backdrop_down_pipeline = gpu_make_pipeline(&d);
    }
    if (!ui->backdrop_blur_pipeline.id) {
        GpuPipelineDesc d = ui_pipeline_desc("ui_backdrop_blur", "ui_backdrop_blur");
        ui->backdrop_blur_pipeline = gpu_make_pipeline(&d);
    }
}

void ui_plan_backdrops(UISystem *ui) {
    // The paints of the last frame live in this arena, so pointers to them end here.
    arena_reset(ui->paint_arena);
    ui->paints = (UIPaint *)alloc_bytes(ui->paint_allocator, 64 * sizeof(UIPaint), 16, 0);
    ui->paint_staging_capacity = 64;
    ui->paint_count = 0;
    ui->backdrop_job_count = 0;
    ui->backdrop_layer_count = 0;
    ui->backdrop_layers_captured = 0;
    ui->backdrop_atlas_needed_height = 0;
    // The counters above are already reset, so an empty frame leaves no old jobs or layers behind.
    if (ui->command_count <= 0) return;
    b32 any_backdrop = 0;
    for (i32 i = 0; i < ui->command_count && !any_backdrop; i++) {
        UIElementExt *ext = ui_element_ext(ui->commands[i].userData);
        any_backdrop = ext && ext->backdrop_on;
    }
    ScratchArena scratch;
    UIBackdropPlan p = {};
    p.ui = ui;
    p.commands = ui->commands;
    p.clips = (UIRectF *)alloc_bytes(scratch.alloc(), 32 * sizeof(UIRectF));
    p.clips[0] = UIRectF{0, 0, ui->viewport_width, ui->viewport_height};
    p.clip_count = 1;
    p.drawn = (UIRectF *)alloc_bytes(scratch.alloc(), (u64)ui->command_count * sizeof(UIRectF), 16, 0);
    u32 depth = 0;
    for (i32 i = 0; i < ui->command_count; i++) {
        FlowRenderCommand *cmd = &ui->commands[i];
        UIElementExt *ext = ui_element_ext(cmd->userData);
        u32 type = cmd->commandType;
        b32 box_like = type == FLOW_RENDER_COMMAND_TYPE_RECTANGLE || type == FLOW_RENDER_COMMAND_TYPE_BORDER ||
                       type == FLOW_RENDER_COMMAND_TYPE_IMAGE || type == FLOW_RENDER_COMMAND_TYPE_SCISSOR_START;
        // The order within a command matters: the job comes before the paints, which read
        // backdrop_job, and before the command's own rectangle is recorded, so that an element
        // does not count as its own background.
        if (ext && box_like && ext->backdrop_on && !ext->backdrop_planned) ui__plan_job(&p, (u32)i, ext);
        if (ext && type == FLOW_RENDER_COMMAND_TYPE_RECTANGLE && ext->painted_command < 0 &&
            handle_generation(ext->custom.pipeline.id) == 0 &&
            (ext->backdrop_on || ext->backgrounds || ui__gradient_used(&ext->gradient)))
            ui__stage_element_paints(ui, cmd, (u32)i, ext);
        // What was drawn only matters to the layers of backdrop jobs.
        if (!any_backdrop) continue;
        switch (type) {
        case FLOW_RENDER_COMMAND_TYPE_RECTANGLE:
        case FLOW_RENDER_COMMAND_TYPE_BORDER:
        case FLOW_RENDER_COMMAND_TYPE_TEXT:
        case FLOW_RENDER_COMMAND_TYPE_IMAGE:
            ui__add_drawn(&p, cmd);
            break;
        case FLOW_RENDER_COMMAND_TYPE_SCISSOR_START: {
            // The shadow lies outside the clip this command opens, so it is recorded before that
            // clip is pushed.
            if (ext && ext->shadow_count > 0) ui__add_drawn(&p, cmd);
            // depth counts the real nesting while the clip stack stops at 32 entries, the viewport
            // and 31 scissors. Deeper scissors keep using the last clip stored, which can only
            // make the recorded rectangles larger.
            depth++;
            if (p.clip_count < 32) {
                UIRectF clip = ui__rect_intersect(ui__command_rect(cmd, ui->render_scale), p.clips[p.clip_count - 1]);
                p.clips[p.clip_count++] = clip;
            }
            break;
        }
        case FLOW_RENDER_COMMAND_TYPE_SCISSOR_END:
            // An end without a start is ignored.
            if (depth == 0) break;
            // Pops only for levels that were pushed: at depth 32 nothing was stored, so only the
            // depth goes down.
            if (depth <= 31 && p.clip_count > 1) p.clip_count--;
            depth--;
            break;
        default:
            break;
        }
    }
    if (ui->backdrop_job_count == 0) return;
    ui__backdrop_make_pipelines(ui);
    // Starts from the height of earlier frames, or 256, and doubles until the entries fit: a need
    // of 300 gives 512. It never shrinks, which avoids resizing back and forth.
    u32 height = ui->backdrop_atlas_height ? ui->backdrop_atlas_height : 256;
    while (height < ui->backdrop_atlas_needed_height) height *= 2;
    ui->backdrop_atlas_height = height;
    ui->backdrop_atlas_width = UI_BACKDROP_ATLAS_WIDTH;
    ui__fill_backdrop_mappings(ui);
}

// ---- the passes ----

static void ui__backdrop_ensure_capture(UISystem *ui, u32 width, u32 height) {
    // Reuses the copy while the target keeps its size; if making it failed, the id is 0 and the
    // next call tries again.
    if (ui->backdrop_capture.id && ui->backdrop_capture_width == width && ui->backdrop_capture_height == height) return;
    // The layer releases a texture only once no frame in flight uses it.
    if (ui->backdrop_capture.id) gpu_destroy_texture(ui->backdrop_capture);
    ui->backdrop_capture = gpu_make_target_copy_texture(ui->target, width, height);
    ui->backdrop_capture_width = width;
    ui->backdrop_capture_height = height;
}

static GpuRenderTarget ui__make_atlas_target(const char *name, u32 height) {
    GpuRenderTargetDesc d = {};
    d.name = name;
    d.width = UI_BACKDROP_ATLAS_WIDTH;
    d.height = height;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    return gpu_make_render_target(&d);
}

// Both textures share one size because the blur writes each entry at the same coordinates in
// either of them. The height is fixed for the whole frame by the plan, so growth happens before
// the frame's first entries are drawn.
static void ui__backdrop_ensure_atlas(UISystem *ui) {
    u32 h = ui->backdrop_atlas_height;
    if (!ui->backdrop_atlas.id) {
        ui->backdrop_atlas = ui__make_atlas_target("ui: backdrop atlas", h);
        ui->backdrop_blur = ui__make_atlas_target("ui: backdrop blur", h);
        return;
    }
    if ((u32)gpu_render_target_size(ui->backdrop_atlas, 0).height < h) {
        gpu_resize_render_target(ui->backdrop_atlas, UI_BACKDROP_ATLAS_WIDTH, h);
        gpu_resize_render_target(ui->backdrop_blur, UI_BACKDROP_ATLAS_WIDTH, h);
    }
}

// Loads instead of clearing, so what is already in the target survives, such as atlas entries of
// other jobs.
static void ui__begin_load_pass(GpuRenderTarget target) {
    GpuPassDesc pd = {};
    pd.render_target = target;
    pd.load_color = 1;
    pd.load_depth = 1;
    gpu_begin_pass(&pd);
}

// Draws one quad per captured job of the layer. Direction -1 shrinks from the copied target, 0
// blurs along x and 1 along y.
static void ui__backdrop_draw_jobs(UISystem *ui, const UIBackdropLayer *l, GpuPipeline pipeline, GpuTexture source,
                                  i32 direction) {
    gpu_apply_pipeline(pipeline);
    f32 aw = (f32)UI_BACKDROP_ATLAS_WIDTH, ah = (f32)ui->backdrop_atlas_height;
    for (u32 j = l->first_job; j < l->first_job + l->job_count; j++) {
        const UIBackdropJob *job = &ui->backdrop_jobs[j];
        // A sigma of 0 skips only the blur; the job still needs its shrunken entry.
        if (!job->captured || (direction >= 0 && job->sigma <= 0)) continue;
        f32 ax = (f32)job->atlas_x, ay = (f32)job->atlas_y, dw = (f32)job->down_width, dh = (f32)job->down_height;
        // Keeps the drawing inside the job's own atlas entry.
        gpu_apply_scissor(job->atlas_x, job->atlas_y, job->down_width, job->down_height);
        f32 vs[8] = {aw, ah, 0, 0, ax, ay, dw, dh};
        gpu_apply_uniform_data(0, vs, sizeof vs);
        if (direction < 0) {
            f32 fs[8] = {(f32)job->x, (f32)job->y, (f32)job->width, (f32)job->height, ax, ay, (f32)job->factor, 0};
            gpu_apply_uniform_data(1, fs, sizeof fs);
        } else {
            // The kernel reaches three sigma on each side, at most 32 texels: a sigma of 2.45
            // gives ceil(7.35) = 8.
            f32 taps = fminf(ceilf(3 * job->sigma), 32);
            f32 fs[8] = {ax, ay, dw, dh, direction == 0 ? 1.0f : 0.0f, direction == 1 ? 1.0f : 0.0f, job->sigma, taps};
            gpu_apply_uniform_data(1, fs, sizeof fs);
        }
        GpuBindings b = {};
        b.texture_count = 1;
        b.textures[0] = source;
        if (gpu_apply_bindings(&b)) gpu_draw(6, 1);
    }
}

static b32 ui__layer_needs_blur(const UISystem *ui, const UIBackdropLayer *l) {
    for (u32 j = l->first_job; j < l->first_job + l->job_count; j++)
        if (ui->backdrop_jobs[j].captured && ui->backdrop_jobs[j].sigma > 0) return 1;
    return 0;
}

// Called at the layer's first command. The early returns come before the caller's pass is ended,
// so that pass stays open and usable; after that point it is closed and reopened here.
void ui_backdrop_layer_pass(UISystem *ui, u32 layer, b32 inside_pass, const UIScissor *restore) {
    ui->backdrop_layers_captured = layer + 1; // the walk moves on whatever happens here
    if (ui->pass_state == 0) {
        ui__backdrop_reason(ui, UI_BACKDROP_OUTSIDE_PASS,
                           "ui_render inside a pass the UI does not own cannot split it (use ui_end_frame or "
                           "ui_system_attach_to_renderer); drawn without it");
        return;
    }
    u8 down = gpu_pipeline_status(ui->backdrop_down_pipeline), blur = gpu_pipeline_status(ui->backdrop_blur_pipeline);
    if (down == 2 || blur == 2) {
        ui__backdrop_reason(ui, UI_BACKDROP_FAILED, "its pipelines failed to compile; drawn without it");
        return;
    }
    // Not ready yet: this layer goes without a backdrop and no warning is logged, since a later
    // frame may find the pipelines done.
    if (down == 0 || blur == 0) return;
    // Copying from the target and drawing into the atlas both need the current pass to be over.
    if (inside_pass) gpu_end_pass();
    u32 tw, th;
    if (!ui->has_target) {
        tw = (u32)((f32)ui->layout_width * ui->render_scale);
        th = (u32)((f32)ui->layout_height * ui->render_scale);
        if (!ui->backdrop_filters)
            ui__backdrop_reason(ui, UI_BACKDROP_SWAPCHAIN_OFF,
                               "on the swapchain it needs UIInitDesc.backdrop_filters (metal draws without it)");
    } else {
        GpuSize2 size = gpu_render_target_size(ui->target, 0);
        tw = (u32)size.width;
        th = (u32)size.height;
    }
    ui__backdrop_ensure_capture(ui, tw, th);
    const UIBackdropLayer *l = &ui->backdrop_layers[layer];
    b32 any = 0;
    for (u32 j = l->first_job; j < l->first_job + l->job_count; j++) {
        UIBackdropJob *job = &ui->backdrop_jobs[j];
        // Jobs were clipped to the viewport, which need not match the target's real size, so each
        // region is checked again before the copy.
        b32 inside = job->x + job->width <= tw && job->y + job->height <= th;
        job->captured = inside && ui->backdrop_capture.id &&
                        gpu_copy_to_texture(ui->backdrop_capture, ui->target, job->x, job->y, job->width, job->height);
        if (!job->captured)
            ui__backdrop_reason(ui, UI_BACKDROP_FAILED,
                               "the target cannot be copied (multisampled, headless, or a metal swapchain without "
                               "UIInitDesc.backdrop_filters); drawn without it");
        any |= job->captured;
    }
    if (any) {
        ui__backdrop_ensure_atlas(ui);
        ui__begin_load_pass(ui->backdrop_atlas);
        ui__backdrop_draw_jobs(ui, l, ui->backdrop_down_pipeline, ui->backdrop_capture, -1);
        gpu_end_pass();
        // Two passes, as a texture cannot be read while it is drawn to: along x from the atlas
        // into the second texture, then along y back. The result is therefore in the atlas for
        // blurred and unblurred jobs alike.
        if (ui__layer_needs_blur(ui, l)) {
            ui__begin_load_pass(ui->backdrop_blur);
            ui__backdrop_draw_jobs(ui, l, ui->backdrop_blur_pipeline, gpu_render_target_texture(ui->backdrop_atlas, 0), 0);
            gpu_end_pass();
            ui__begin_load_pass(ui->backdrop_atlas);
            ui__backdrop_draw_jobs(ui, l, ui->backdrop_blur_pipeline, gpu_render_target_texture(ui->backdrop_blur, 0), 1);
            gpu_end_pass();
        }
    }
    // Reopens the caller's pass with its pixels kept, then puts back the scissor the caller had,
    // since the jobs set their own.
    if (inside_pass) {
        ui__begin_load_pass(ui->target);
        if (restore) gpu_apply_scissor((u32)restore->x, (u32)restore->y, (u32)restore->width, (u32)restore->height);
    }
}
