// Wide text shadows: planned into shelves of one R8 atlas after the layout,
// rendered as coverage and blurred in two passes before the UI's pass, then
// drawn as one quad each under the run's outline and fill.
#include <math.h>
#include <string.h>

#include "engine/ui/ui_pipelines.h"
#include "engine/ui/ui_text.h"
#include "lib/colour.h"
#include "lib/log.h"

// Keeps one job list on the UISystem that three calls share, and they must come in order:
// ui_plan_text_shadows fills it from the frame's text commands, ui_render_text_shadows turns the
// jobs into blurred cells, and ui_emit_wide_shadow finds a job again and draws its cell. A job
// refers to its text by command index, so the command list must stay as it was planned until the
// last shadow is drawn. Larger blurs are kept in smaller cells, which are stretched back to full
// size when drawn.
static const u32 UI_TEXT_SHADOW_ATLAS_MIN_HEIGHT = 256;

// The smallest power of two that brings the deviation h to 3 or less, so the blur kernel stays
// short: h = 10 gives 4, since 10 / 2 is 5 and 10 / 4 is 2.5. It stops at 16, so from h = 48 up
// the deviation in the cell grows past 3.
static u32 ui__shadow_factor(f32 h) {
    if (h <= 3) return 1;
    for (u32 f = 2; f <= 16; f *= 2)
        if (h / (f32)f <= 3) return f;
    return 16;
}

// The tag is read through userData, so a text command's userData must be null or point to memory
// that can be read as a UITextExt.
static const UITextExt *ui__command_text_ext(const FlowRenderCommand *cmd) {
    const UITextExt *ext = (const UITextExt *)cmd->userData;
    return ext && ext->tag == UI_TEXT_EXT_TAG && ext->shadow_count > 0 ? ext : nullptr;
}

// The packing cursor: x and y are where the next cell goes, height is the tallest cell on the
// current shelf.
struct UIShelf {
    u32 x, y, height;
};

// 0 when the job list is full and planning must stop.
static b32 ui__plan_shadow_layer(UISystem *ui, const UITextDraw *d, const FlowRenderCommand *cmd, const f32 box[4],
                                u32 layer, f32 h, UIShelf *shelf) {
    if (ui->text_shadow_job_count >= UI_TEXT_SHADOW_JOBS_MAX) {
        LOG_WARN("ui", "ui: more than % wide text-shadows this frame, the rest are skipped", UI_TEXT_SHADOW_JOBS_MAX);
        return 0;
    }
    u32 f = ui__shadow_factor(h);
    // The margin on each side of the box, three deviations of it for the blur's reach. With h =
    // 10, a 20 pixel font at scale 1 and no outline it is 30 + 2 + 6 = 38, so a 100 x 24 box at
    // factor 4 takes a 44 x 25 cell.
    f32 p = ceilf(3 * h) + 2 + d->outline_width + 0.3f * cmd->renderData.text.fontSize * d->pixel_scale_x;
    u32 w = (u32)ceilf((2 * p + box[2]) / (f32)f), c = (u32)ceilf((2 * p + box[3]) / (f32)f);
    // Such a cell fits on no shelf, so this is tested before the cursor moves. Returning 1 lets
    // planning go on with the next shadow.
    if (w + 1 > UI_TEXT_SHADOW_ATLAS_WIDTH) {
        LOG_WARN("ui", "ui: text-shadow atlas full, a shadow is skipped");
        return 1;
    }
    // A cell that passed the width test always fits at x = 0, so an empty shelf is never closed.
    if (shelf->x + 1 + w > UI_TEXT_SHADOW_ATLAS_WIDTH) {
        shelf->y += shelf->height + 1;
        shelf->x = 0;
        shelf->height = 0;
    }
    if (c + 1 + shelf->y > UI_TEXT_SHADOW_ATLAS_ROWS_MAX) {
        LOG_WARN("ui", "ui: text-shadow atlas full, a shadow is skipped");
        return 1;
    }
    UITextShadowJob *job = &ui->text_shadow_jobs[ui->text_shadow_job_count++];
    job->command_index = d->command_index;
    job->layer = layer;
    job->cell_x = shelf->x;
    job->cell_y = shelf->y;
    job->cell_width = w;
    job->cell_height = c;
    job->scale = 1.0f / (f32)f;
    job->sigma = h / (f32)f;
    job->quad_x = box[0] - p;
    job->quad_y = box[1] - p;
    // Taken from the rounded-up cell, not from the box, so that one texel covers exactly f pixels:
    // 177 pixels at factor 4 take 45 texels and a quad 180 wide.
    job->quad_width = (f32)(w * f);
    job->quad_height = (f32)(c * f);
    shelf->x += w + 1;
    if (c > shelf->height) shelf->height = c;
    // The high mark of used rows, from which the atlas height is chosen later.
    if (shelf->y + c + 1 > ui->text_shadow_rows) ui->text_shadow_rows = shelf->y + c + 1;
    return 1;
}

void ui_plan_text_shadows(UISystem *ui) {
    ui->text_shadow_job_count = 0;
    ui->text_shadow_prepass_done = 0;
    ui->text_shadow_rows = 0;
    UIShelf shelf = {};
    f32 rs = ui->render_scale > 0 ? ui->render_scale : 1.0f;
    for (i32 i = 0; i < ui->command_count; i++) {
        const FlowRenderCommand *cmd = &ui->commands[i];
        if (cmd->commandType != FLOW_RENDER_COMMAND_TYPE_TEXT) continue;
        const UITextExt *ext = ui__command_text_ext(cmd);
        if (!ext) continue;
        UIResolvedFont font = ui_font_resolve(ui, cmd->renderData.text.fontId);
        if (!font.font || !font.font->index) continue;
        UITextDraw d = ui_text_draw_setup(ui, cmd, (u32)i, font.font, 0, 0);
        f32 box[4];
        ui_command_box(cmd, box);
        // From here on the box is in render pixels, as are the quads made from it.
        for (u32 k = 0; k < 4; k++) box[k] *= rs;
        u32 layers = ext->shadow_count > UI_SHADOWS_MAX ? UI_SHADOWS_MAX : ext->shadow_count;
        for (u32 s = 0; s < layers; s++) {
            f32 h = 0;
            if (!ui_text_shadow_is_wide(&d, &ext->shadows[s], &h)) continue;
            // One shelf cursor runs through all commands; a full job list ends planning for the
            // whole frame.
            if (!ui__plan_shadow_layer(ui, &d, cmd, box, s, h, &shelf)) return;
        }
    }
}

static GpuRenderTarget ui__make_shadow_target(const char *name, u32 height) {
    GpuRenderTargetDesc d = {};
    d.name = name;
    d.width = UI_TEXT_SHADOW_ATLAS_WIDTH;
    d.height = height;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_R8;
    return gpu_make_render_target(&d);
}

// The targets only grow, and always together, because a cell has the same coordinates in both. The
// height is read back since it may exceed the one asked for, and texture coordinates must divide
// by the real one.
static void ui__shadow_atlas_ensure(UISystem *ui, u32 height) {
    if (!ui->text_shadow_atlas.id) {
        ui->text_shadow_atlas = ui__make_shadow_target("ui: text-shadow atlas", height);
        ui->text_shadow_blur = ui__make_shadow_target("ui: text-shadow blur", height);
    } else if ((u32)gpu_render_target_size(ui->text_shadow_atlas, 0).height < height) {
        gpu_resize_render_target(ui->text_shadow_atlas, UI_TEXT_SHADOW_ATLAS_WIDTH, height);
        gpu_resize_render_target(ui->text_shadow_blur, UI_TEXT_SHADOW_ATLAS_WIDTH, height);
    }
    ui->text_shadow_atlas_width = UI_TEXT_SHADOW_ATLAS_WIDTH;
    ui->text_shadow_atlas_height = (u32)gpu_render_target_size(ui->text_shadow_atlas, 0).height;
}

static void ui__shadow_coverage_pass(UISystem *ui) {
    GpuPassDesc pass = {};
    pass.render_target = ui->text_shadow_atlas;
    gpu_begin_pass(&pass);
    f32 aw = (f32)UI_TEXT_SHADOW_ATLAS_WIDTH, ah = (f32)ui->text_shadow_atlas_height;
    static const f32 identity[4] = {1, 0, 0, 1};
    for (u32 j = 0; j < ui->text_shadow_job_count; j++) {
        const UITextShadowJob *job = &ui->text_shadow_jobs[j];
        const FlowRenderCommand *cmd = &ui->commands[job->command_index];
        UIResolvedFont font = ui_font_resolve(ui, cmd->renderData.text.fontId);
        if (!font.font || !font.font->index) continue;
        UITextDraw d = ui_text_draw_setup(ui, cmd, job->command_index, font.font, aw, ah);
        // The text is drawn upright and unclipped into its cell; rotation and clip are applied
        // once, by the final quad.
        memcpy(d.rotation, identity, sizeof identity);
        d.clip_ref = 0;
        d.atlas_mode = 1;
        d.atlas_mapping[0] = d.atlas_mapping[1] = job->scale;
        // Maps the quad's corner to the cell's corner. With scale 0.25, quad_x 62 and cell_x 45
        // the offset is 29.5, so pixel 100 lands at 25 + 29.5 = 54.5, which is 9.5 texels into the
        // cell.
        d.atlas_mapping[2] = (f32)job->cell_x - job->scale * job->quad_x;
        d.atlas_mapping[3] = (f32)job->cell_y - job->scale * job->quad_y;
        gpu_apply_scissor(job->cell_x, job->cell_y, job->cell_width, job->cell_height);
        ui_draw_text_ellipsis(ui, cmd, &font, &d);
    }
    gpu_end_pass();
}

static void ui__shadow_blur_pass(UISystem *ui, GpuRenderTarget dest, GpuRenderTarget source, b32 vertical) {
    GpuPassDesc pass = {};
    pass.render_target = dest;
    pass.load_color = 1;
    pass.load_depth = 1;
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(ui->shadow_blur_pipeline);
    f32 aw = (f32)UI_TEXT_SHADOW_ATLAS_WIDTH, ah = (f32)ui->text_shadow_atlas_height;
    for (u32 j = 0; j < ui->text_shadow_job_count; j++) {
        const UITextShadowJob *job = &ui->text_shadow_jobs[j];
        f32 x = (f32)job->cell_x, y = (f32)job->cell_y, w = (f32)job->cell_width, h = (f32)job->cell_height;
        gpu_apply_scissor(job->cell_x, job->cell_y, job->cell_width, job->cell_height);
        f32 vs[8] = {aw, ah, 0, 0, x, y, w, h};
        gpu_apply_uniform_data(0, vs, sizeof vs);
        // Passes the cell's first and last texel, the blur's direction, the deviation kept above
        // zero, and a radius of three deviations capped at 32: 2.5 gives 8.
        f32 fs[8] = {x, y, x + w - 1, y + h - 1, vertical ? 0.0f : 1.0f, vertical ? 1.0f : 0.0f,
                     fmaxf(job->sigma, 0.01f), fminf(ceilf(3 * job->sigma), 32)};
        gpu_apply_uniform_data(1, fs, sizeof fs);
        GpuBindings b = {};
        b.texture_count = 1;
        b.textures[0] = gpu_render_target_texture(source, 0);
        if (gpu_apply_bindings(&b)) gpu_draw(6, 1);
    }
    gpu_end_pass();
}

void ui_render_text_shadows(UISystem *ui) {
    if (ui->text_shadow_job_count == 0 || ui->text_shadow_prepass_done) return;
    ui_make_text_shadow_pipelines(ui);
    u32 height = UI_TEXT_SHADOW_ATLAS_MIN_HEIGHT;
    while (height < ui->text_shadow_rows) height *= 2;
    ui__shadow_atlas_ensure(ui, height);
    ui__shadow_coverage_pass(ui);
    // Across into the second target, then down and back, so the finished shadows end in the atlas
    // that ui_emit_wide_shadow samples.
    ui__shadow_blur_pass(ui, ui->text_shadow_blur, ui->text_shadow_atlas, 0);
    ui__shadow_blur_pass(ui, ui->text_shadow_atlas, ui->text_shadow_blur, 1);
    ui->text_shadow_prepass_done = 1;
}

// The layer must be the shadow's index used in planning. A shadow that got no job draws nothing.
void ui_emit_wide_shadow(UISystem *ui, const UITextDraw *d, const UITextShadow *shadow, u32 layer) {
    const UITextShadowJob *job = nullptr;
    for (u32 j = 0; j < ui->text_shadow_job_count && !job; j++)
        if (ui->text_shadow_jobs[j].command_index == d->command_index && ui->text_shadow_jobs[j].layer == layer)
            job = &ui->text_shadow_jobs[j];
    if (!job) return;
    if (!ui->text_shadow_prepass_done) {
        if (!ui->warned_text_shadow_prepass) {
            ui->warned_text_shadow_prepass = 1;
            LOG_WARN("ui", "ui: a wide text-shadow was drawn without its prepass (ui_render outside ui_end_frame or the "
                           "renderer feature); it is skipped");
        }
        return;
    }
    f32 aw = (f32)UI_TEXT_SHADOW_ATLAS_WIDTH, ah = (f32)ui->text_shadow_atlas_height;
    gpu_apply_pipeline(ui->text_shadow_pipeline);
    // The shadow's offset is added only here, so the cell's content does not depend on it.
    f32 vs[16] = {d->target_size[0],
                  d->target_size[1],
                  0,
                  0,
                  job->quad_x + shadow->offset_x * d->shadow_scale[0],
                  job->quad_y + shadow->offset_y * d->shadow_scale[1],
                  job->quad_width,
                  job->quad_height,
                  (f32)job->cell_x / aw,
                  (f32)job->cell_y / ah,
                  (f32)(job->cell_x + job->cell_width) / aw,
                  (f32)(job->cell_y + job->cell_height) / ah,
                  d->rotation[0],
                  d->rotation[1],
                  d->rotation[2],
                  d->rotation[3]};
    gpu_apply_uniform_data(0, vs, sizeof vs);
    // The three zeros fill the block to 32 bytes. Alpha is scaled by opacity without the sRGB
    // conversion the colour channels get.
    struct {
        f32 color[4];
        u32 clip_ref;
        u32 zero[3];
    } fs = {{colour_srgb255_to_linear(shadow->color.r), colour_srgb255_to_linear(shadow->color.g), colour_srgb255_to_linear(shadow->color.b),
             shadow->color.a / 255.0f * d->opacity},
            d->clip_ref,
            {0, 0, 0}};
    gpu_apply_uniform_data(1, &fs, sizeof fs);
    GpuBindings b = {};
    b.storage_buffer_count = 1;
    b.storage_buffers[0] = ui->clip_path_buffer;
    b.texture_count = 1;
    b.textures[0] = gpu_render_target_texture(ui->text_shadow_atlas, 0);
    if (gpu_apply_bindings(&b)) gpu_draw(6, 1);
}
