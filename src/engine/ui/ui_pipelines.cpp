// The UI's pipelines: built-in shader programs with the bindings their
// records and uniform blocks need.
#include <stdio.h>

#include "engine/gpu/gpu_shader_variant.h"
#include "engine/ui/ui_backdrop.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_pipelines.h"
#include "lib/log.h"

GpuPipelineDesc ui_pipeline_desc(const char *name, const char *program) {
    GpuPipelineDesc d = {};
    d.name = name;
    char path[128];
    snprintf(path, sizeof path, "cooked/shaders/%s_vulkan.jxa", program);
    const GpuBuiltinShader *s = gpu_builtin_shader(path);
    if (s) {
        const ShaderVariantBlobAsset *v = (const ShaderVariantBlobAsset *)s->data;
        d.vs_code = shader_variant_code(v, GPU_STAGE_VERTEX, &d.vs_code_len);
        d.fs_code = shader_variant_code(v, GPU_STAGE_FRAGMENT, &d.fs_code_len);
    }
    d.cull_mode = GPU_CULL_NONE;
    d.depth_test = 0;
    d.depth_write = 0;
    d.depth_compare = GPU_COMPARE_ALWAYS;
    d.uniform_block_count = 2;
    d.uniform_blocks[0] = {GPU_STAGE_VERTEX, 32, 0, 0, 0};
    d.uniform_blocks[1] = {GPU_STAGE_FRAGMENT, 32, 1, 0, 0};
    d.texture_binding_count = 1;
    d.texture_bindings[0] = {GPU_STAGE_FRAGMENT, 0, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, 0};
    d.sampler_binding_count = 1;
    d.sampler_bindings[0] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR_CLAMP, 1, 0};
    d.color_attachment_count = 1;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    return d;
}

static void ui__blend_over(GpuPipelineDesc *d, u32 src) {
    d->blend = {1, src, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE_MINUS_SRC_ALPHA,
                GPU_BLEND_OP_ADD};
}

static void ui__target_format(const UISystem *ui, GpuPipelineDesc *d) {
    if (ui->has_target) {
        d->color_attachment_count = 1;
        d->color_formats[0] = ui->color_format;
    } else {
        d->color_attachment_count = 0; // the swapchain's format
    }
}

static GpuPipelineDesc ui__quad_desc(const UISystem *ui, const char *program) {
    GpuPipelineDesc d = ui_pipeline_desc(program, program);
    ui__blend_over(&d, GPU_BLEND_SRC_ALPHA);
    ui__target_format(ui, &d);
    d.uniform_block_count = 1;
    d.uniform_blocks[0] = {GPU_STAGE_VERTEX, 16, 0, 0, 0};
    d.srv_buffer_count = 3;
    d.srv_buffers[0] = {GPU_STAGE_VERTEX, 0, 1, 128, 0};
    d.srv_buffers[1] = {GPU_STAGE_FRAGMENT, 3, 1, (u32)sizeof(UIClipPath), 0};
    d.srv_buffers[2] = {GPU_STAGE_FRAGMENT, 4, 1, 144, 0};
    d.texture_binding_count = 2;
    d.texture_bindings[0] = {GPU_STAGE_FRAGMENT, 1, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, 0};
    d.texture_bindings[1] = {GPU_STAGE_FRAGMENT, 5, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, 0};
    d.sampler_binding_count = 2;
    d.sampler_bindings[0] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR, 2, 0};
    d.sampler_bindings[1] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR_CLAMP, 6, 0};
    return d;
}

static GpuPipelineDesc ui__text_desc(const UISystem *ui, const char *name) {
    GpuPipelineDesc d = ui_pipeline_desc(name, "ui_text");
    ui__blend_over(&d, GPU_BLEND_SRC_ALPHA);
    ui__target_format(ui, &d);
    d.uniform_blocks[0] = {GPU_STAGE_VERTEX, 48, 0, 0, 0};
    d.uniform_blocks[1] = {GPU_STAGE_VERTEX_FRAGMENT, 192, 1, 0, 0};
    d.srv_buffer_count = 2;
    d.srv_buffers[0] = {GPU_STAGE_VERTEX, 0, 1, 64, 0};
    d.srv_buffers[1] = {GPU_STAGE_FRAGMENT, 3, 1, (u32)sizeof(UIClipPath), 0};
    d.texture_bindings[0] = {GPU_STAGE_FRAGMENT, 1, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, 0};
    d.sampler_bindings[0] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR, 2, 0};
    return d;
}

static GpuPipelineDesc ui__text_shadow_desc(const UISystem *ui) {
    GpuPipelineDesc d = ui_pipeline_desc("ui_text_shadow", "ui_text_shadow");
    ui__blend_over(&d, GPU_BLEND_SRC_ALPHA);
    ui__target_format(ui, &d);
    d.uniform_blocks[0] = {GPU_STAGE_VERTEX, 64, 0, 0, 0};
    d.uniform_blocks[1] = {GPU_STAGE_VERTEX_FRAGMENT, 32, 1, 0, 0};
    d.srv_buffer_count = 1;
    d.srv_buffers[0] = {GPU_STAGE_FRAGMENT, 2, 1, (u32)sizeof(UIClipPath), 0};
    return d;
}

static GpuPipeline ui__make_pipeline_logged(GpuPipelineDesc *d, b32 compile_async) {
    if (!d->vs_code || !d->fs_code) {
        LOG_ERROR("ui", "ui_create: the built-in shader of '%' is missing", d->name);
        return {};
    }
    d->compile_async = compile_async;
    return gpu_make_pipeline(d);
}

static void ui__make_quad_program(UISystem *ui, UIQuadProgram program) {
    const char *const names[UI_QUAD_PROGRAMS] = {"ui_quad_plain", "ui_quad_clipped", "ui_quad"};
    if (ui->quad_programs_started & (1u << program)) return;
    ui->quad_programs_started |= 1u << program;
    GpuPipelineDesc quad = ui__quad_desc(ui, names[program]);
    ui->quad_pipelines[program] = ui__make_pipeline_logged(&quad, ui->compile_async);
}

// A software rasteriser keeps megabytes of compiled program for each
// pipeline for the life of the process, and most screens draw no clip
// polygon: the clipped program waits for the first batch that has one.
void ui_make_pipelines(UISystem *ui) {
    ui__make_quad_program(ui, UI_QUAD_WHOLE);
    ui__make_quad_program(ui, UI_QUAD_PLAIN);
    GpuPipelineDesc text = ui__text_desc(ui, "ui_text");
    ui->text_pipeline = ui__make_pipeline_logged(&text, ui->compile_async);
}

// Every program draws the pixels of the whole one, which therefore stands
// in for one still building.
GpuPipeline ui_quad_pipeline(UISystem *ui, UIQuadProgram program) {
    ui__make_quad_program(ui, program);
    GpuPipeline p = ui->quad_pipelines[program];
    if (program == UI_QUAD_WHOLE || (p.id && gpu_pipeline_status(p) == 1)) return p;
    return ui->quad_pipelines[UI_QUAD_WHOLE];
}

// Each pipeline a software rasteriser compiles keeps megabytes of compiled
// program for the life of the process, and most screens never draw a wide
// text shadow. Built on the spot, not in the background: the frame that
// first needs them draws its shadows as every later frame will.
void ui_make_text_shadow_pipelines(UISystem *ui) {
    if (ui->text_shadow_pipeline.id) return;
    GpuPipelineDesc shadow = ui__text_shadow_desc(ui);
    ui->text_shadow_pipeline = ui__make_pipeline_logged(&shadow, 0);
    GpuPipelineDesc coverage = ui__text_desc(ui, "ui_text_coverage");
    ui__blend_over(&coverage, GPU_BLEND_ONE);
    coverage.color_attachment_count = 1;
    coverage.color_formats[0] = GPU_TEXTURE_FORMAT_R8;
    ui->text_coverage_pipeline = ui__make_pipeline_logged(&coverage, 0);
    GpuPipelineDesc blur = ui_pipeline_desc("ui_shadow_blur", "ui_shadow_blur");
    blur.color_formats[0] = GPU_TEXTURE_FORMAT_R8;
    ui->shadow_blur_pipeline = ui__make_pipeline_logged(&blur, 0);
}

b32 ui_pipelines_ready(UISystem *ui) {
    // Not the lighter quad programs: the whole one draws for them meanwhile.
    const GpuPipeline made[] = {ui->quad_pipelines[UI_QUAD_WHOLE], ui->text_pipeline, ui->text_shadow_pipeline,
                                ui->text_coverage_pipeline, ui->shadow_blur_pipeline};
    for (GpuPipeline p : made)
        if (p.id && gpu_pipeline_status(p) == 0) return 0;
    return 1;
}
