// The immediate-mode UI runtime: one UISystem per drawing target. Each frame
// the application calls ui_begin_frame, declares its element tree, and calls
// ui_end_frame, which finishes the layout and draws it in one GPU pass.
#pragma once
#include "engine/ui/ui_font_layer.h"
#include "engine/gpu/gpu.h"
#include "engine/ui/layout/flow.h"
#include "engine/ui/ui_frame_damage.h"
#include "lib/strings.h"

struct AssetSystem;
struct InputState;
struct UIQuad;
struct UIPaint;
struct UIClipPath;

// The quad programs, each holding the code of those before it.
enum UIQuadProgram : u32 { UI_QUAD_PLAIN = 0, UI_QUAD_CLIPPED = 1, UI_QUAD_WHOLE = 2, UI_QUAD_PROGRAMS = 3 };
struct UIGlyph;
struct UITextShadowJob;
struct UIBackdropJob;

// Zero or null fields take their defaults; a null descriptor is all defaults.
struct UIInitDesc {
    GpuRenderTarget target;       // 0 = the swapchain
    const char *font_path;        // cooked default font; null = the system UI font
    u32 font_capacity;            // 0 = 32 fonts and 32 families
    u32 max_quad_instances;       // 0 = 32768
    u32 max_glyphs;               // 0 = 32768
    u32 initial_quad_instances;   // 0 = 8192
    u32 initial_glyphs;           // 0 = 1024
    u32 max_elements;             // 0 = the layout engine's default
    u32 font_page_budget;         // bytes; 0 = 24 MiB
    const char *font_cache_dir;   // null = app data "fontcache"; empty = no cache
    b32 backdrop_filters;         // allows backdrop filters on the swapchain
    b32 layout_only;              // never drawn (headless): fonts load their indexes but no glyph pages
    // The target keeps its picture between frames and nothing else draws on
    // it but a clear of ui_frame_damage_box: a frame redraws only what changed
    // (ui_frame_damage.h).
    b32 partial_redraw;
    // The pipelines build on the GPU layer's compile threads; until they are
    // in, draws are skipped (ui_pipelines_ready says when they are).
    b32 compile_async;
};

constexpr u32 UI_SPRING_SLOTS = 1024;
constexpr u32 UI_REPORT_SET_SLOTS = 256;
constexpr u32 UI_TEXT_SHADOW_JOBS_MAX = 256;
constexpr u32 UI_BACKDROP_JOBS_MAX = 64;
constexpr u32 UI_BACKDROP_LAYERS_MAX = 8;

struct UISpringSlot {
    u32 key;        // 0 = empty
    u32 last_used;  // spring-table frame
    f32 value;
    f32 velocity;
};

// Ids reported once: a fixed open-addressed set of 32-bit ids and its members.
struct UIReportSet {
    u32 slots[UI_REPORT_SET_SLOTS]; // 0 = empty (an id of 0 is stored as its own flag)
    u32 members[UI_REPORT_SET_SLOTS];
    u32 count;
    b32 has_zero;
};

// A grow request made in one GPU frame, carried out at a later frame start.
struct UIGrowRequest {
    u32 elements;   // 0 = none
    u64 gpu_frame;
};

// One run of commands whose backdrop is captured before they draw.
struct UIBackdropLayer {
    u32 first_command;
    u32 first_job;
    u32 job_count;
};

struct UISystem {
    Arena *arena;                         // "ui: system + flow"
    FlowContext *flow;
    Arena *flow_arena;                    // "ui: flow"
    u64 flow_memory_size;
    void *flow_memory;
    b32 ready;

    UIReportSet reported_duplicates;
    UIReportSet reported_skews;
    b32 reported_elements_left_out;

    // "ui_quad_plain", "ui_quad_clipped", "ui_quad": a batch is drawn by the
    // first that holds every kind of quad in it (UIQuadProgram).
    GpuPipeline quad_pipelines[UI_QUAD_PROGRAMS];
    u32 quad_programs_started;            // a bit per UIQuadProgram whose build was started
    GpuPipeline text_pipeline;            // "ui_text"
    b32 has_target;

    UIFontLayer fonts;

    AssetSystem *assets;                  // null: cooked fonts cannot load

    u32 frame;                            // UI frame number, +1 per ui_begin_frame

    UIGlyph *glyph_staging;               // "ui: glyph staging"
    u32 glyph_count;
    u32 glyph_staging_capacity;
    Arena *glyph_staging_arena;
    Allocator glyph_staging_allocator;
    UIQuad *quad_staging;                 // "ui: quad staging"
    u32 quad_count;
    u32 quad_staging_capacity;
    Arena *quad_staging_arena;
    Allocator quad_staging_allocator;

    GpuBuffer glyph_buffer;
    GpuBuffer quad_buffer;
    u32 glyph_capacity;
    u32 quad_capacity;
    u32 max_glyphs;
    u32 max_quads;
    UIGrowRequest glyph_grow;
    UIGrowRequest quad_grow;

    u64 stats_gpu_frame;
    u32 stats_frames;
    u32 glyphs_this_frame;
    u32 glyph_peak;
    u32 quads_this_frame;
    u32 quad_peak;

    GpuTexture white_texture;

    u32 layout_width;
    u32 layout_height;
    f32 render_scale;

    GpuBuffer clip_path_buffer;           // "ui_quad: ui_clip_paths"
    u32 clip_path_capacity;
    UIGrowRequest clip_path_grow;
    FlowClipPathNode *clip_nodes;         // this frame's
    i32 clip_node_count;

    GpuPipeline text_shadow_pipeline;     // "ui_text_shadow"
    GpuPipeline text_coverage_pipeline;   // "ui_text_coverage"
    GpuPipeline shadow_blur_pipeline;     // "ui_shadow_blur"

    UITextShadowJob *text_shadow_jobs;    // "ui: text-shadow jobs"
    u32 text_shadow_job_count;
    Arena *text_shadow_arena;
    u32 text_shadow_atlas_width;
    u32 text_shadow_atlas_height;
    u32 text_shadow_rows;                 // rows in use this frame
    GpuRenderTarget text_shadow_atlas;    // "ui: text-shadow atlas"
    GpuRenderTarget text_shadow_blur;     // "ui: text-shadow blur"
    b32 text_shadow_prepass_done;
    b32 warned_text_shadow_prepass;

    Arena *frame_arena;                   // "ui: frame storage"
    Arena *paint_arena;                   // "ui: paint records"
    Allocator paint_allocator;
    UIPaint *paints;                      // staged this frame
    u32 paint_count;
    u32 paint_staging_capacity;

    GpuBuffer paint_buffer;               // "ui_quad: ui_paints"
    u32 paint_capacity;
    UIGrowRequest paint_grow;

    b32 backdrop_filters;

    UIBackdropJob *backdrop_jobs;         // "ui: backdrop jobs"
    u32 backdrop_job_count;
    Arena *backdrop_arena;
    UIBackdropLayer backdrop_layers[UI_BACKDROP_LAYERS_MAX];
    u32 backdrop_layer_count;
    u32 backdrop_layers_captured;
    u32 backdrop_scan_from;               // commands seen by the layer overlap scan
    u32 backdrop_reasons;                 // once-only reason bits
    GpuTexture backdrop_capture;
    u32 backdrop_capture_width, backdrop_capture_height;
    GpuRenderTarget backdrop_atlas;       // "ui: backdrop atlas"
    GpuRenderTarget backdrop_blur;        // "ui: backdrop blur"
    u32 backdrop_atlas_width, backdrop_atlas_height;
    u32 backdrop_atlas_needed_height;
    GpuPipeline backdrop_down_pipeline;   // "ui_backdrop_down"
    GpuPipeline backdrop_blur_pipeline;   // "ui_backdrop_blur"

    u32 pass_state;                       // 1 while ui_end_frame draws in its pass

    u32 focus_id;                         // text-field focus this frame
    u32 focus_id_last;
    void *focused_field;

    GpuRenderTarget target;               // 0 = the swapchain
    u32 color_format;

    FlowRenderCommand *commands;
    i32 command_count;
    b32 layout_finished;

    b32 compile_async;                    // UIInitDesc compile_async
    // Redrawing only what changed, and the scroll move (ui_frame_damage.h).
    UIFrameDamage frame_damage;

    UISpringSlot *springs;                // UI_SPRING_SLOTS
    u32 spring_count;
    u32 spring_frame;
    f32 dt;

    // Per GPU frame: dropped work and once-a-frame warnings.
    u32 quads_dropped, glyphs_dropped, batches_dropped;
    b32 warned_quads, warned_glyphs, warned_clip_paths, warned_paints;
    u64 quad_written_frame, glyph_written_frame, clip_path_written_frame, paint_written_frame;
    // This frame's drawing state.
    b32 clip_paths_uploaded;
    u32 clip_path_base;
    b32 paints_usable;
    u32 paint_base;
    f32 viewport_width, viewport_height; // pixels
    u32 quad_draws;                       // batches drawn since creation
    u32 commands_culled;                  // the last walk's commands that could not reach its clip
    // Seconds from this frame until the next change its declarations make
    // by themselves (a caret's blink step); 0 = none.
    f32 next_step_in;
    // A caret's steps drawn on the CPU (ui_cpu_caret.h); made when a field first says where its caret is.
    struct UICaretSteps *caret_steps;

    // Set from JX_LAYOUT_BOXES for tests that drive the window from outside:
    // every finished layout's element boxes are written there. Empty in a
    // normal run.
    char layout_boxes_path[256];
};

// Never null. Without an AssetSystem no default font is loaded.
UISystem *ui_create(const UIInitDesc *desc, AssetSystem *assets);
// Nothing for a null or not-ready system; input may be null.
void ui_begin_frame(UISystem *ui, const InputState *input, f32 dt);
// 1 when it drew the frame; 0 with nothing to draw or a null system.
b32 ui_end_frame(UISystem *ui);
// Ends the layout and prepares the frame's drawing data; once a frame.
void ui_finish_layout(UISystem *ui);
// Draws the finished frame into the open pass and resets the frame.
void ui_render(UISystem *ui);
// Ends a finished frame without drawing it.
void ui_discard_frame(UISystem *ui);
// After ui_finish_layout: how many glyphs of the frame's text could not be
// drawn with their own image yet (their font, glyph page or generated glyph
// is still on its way). Asks for what is missing, as drawing would, so a
// frame that is not drawn still brings its text in.
u32 ui_text_glyphs_waiting(UISystem *ui);
// The pipelines made at creation are built (or failed, logged): a frame
// drawn now draws whole. Always 1 without UIInitDesc compile_async.
b32 ui_pipelines_ready(UISystem *ui);
// Declarations that change by themselves at set times (a blinking caret)
// say when the next change is due, `seconds` from this frame; the frame
// keeps the earliest (next_step_in).
void ui_note_step_in(UISystem *ui, f32 seconds);
// A name of an element id for messages, new in `a`.
String ui_describe_id(FlowElementId id, Allocator a);

FlowElementId ui_id(const char *name);
FlowElementId ui_idi(const char *name, u32 index);
