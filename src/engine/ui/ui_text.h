// Text runs: a UTF-8 string in one font at one size. Runs are measured for
// the layout engine, missing glyphs are looked for in the run style's
// fallback fonts, and a text command is drawn as one 64-byte instance per
// glyph, grouped by glyph page and drawn in layers (shadows, outline, fill).
// Shadows too wide for the distance field go through a blurred atlas.
// Lane 0 only.
#pragma once
#include "engine/ui/ui_draw.h"

struct UITextDraw {
    u32 command_index;
    f32 fill[4];           // 0..1, alpha times opacity
    f32 outline[4];
    f32 outline_width;     // target pixels
    f32 opacity;
    u32 clip_ref;
    f32 pixel_scale_x;     // transform scale x times render scale
    f32 shadow_scale[2];
    f32 half_range;        // half the distance range in target pixels
    const UITextExt *ext;  // null without effects
    f32 box[4];            // the element's box in target pixels
    u32 atlas_mode;
    f32 atlas_mapping[4];  // scale x, y, offset x, y
    f32 target_size[2];
    f32 rotation[4];       // the command's rotation part
    f32 scale_y;           // transform scale y
    b32 wide_shadows_drawn; // by an earlier flush of the same command
    // Glyphs that cannot paint inside this rectangle (target pixels) are
    // left out; only for unturned text.
    b32 cull_glyphs;
    UIScissor visible;
};

constexpr u32 UI_TEXT_SHADOW_ATLAS_WIDTH = 1024;
constexpr u32 UI_TEXT_SHADOW_ATLAS_ROWS_MAX = 4096;

struct UITextShadowJob {
    u32 command_index;
    u32 layer;
    u32 cell_x, cell_y;
    u32 cell_width, cell_height;
    f32 scale;
    f32 sigma;
    f32 quad_x, quad_y;
    f32 quad_width, quad_height;
};
static_assert(sizeof(UITextShadowJob) == 48, "256 jobs fill their arena");

// A text command's effects (outline, shadows, gradient) from its user data;
// null for plain text.
const UITextExt *ui_text_ext(const void *user_data);

// ---- measuring ----
// The layout engine's measure callback; `user` is the UISystem.
FlowDimensions *ui_measure_text_layout(FlowDimensions *out, FlowString text, const FlowTextConfig *config, void *user);
// Width of a run with fallback; above / below (optional) are raised to the
// line metrics of every fallback font the run used.
f32 ui_measure_text(UISystem *ui, const UIResolvedFont *font, const char *text, u32 length, f32 size, f32 spacing,
                    f32 *above, f32 *below);
// Width of a run in one font without fallback.
f32 ui_measure_text_single(UISystem *ui, UIFontHandle font, const char *text, u32 length, f32 size, f32 spacing);

// ---- drawing ----
// The glyphs of consecutive text commands that draw alike (same colours,
// clip path, no shadows or gradient), staged to go in one draw.
struct UITextBatch {
    UITextDraw draw; // how the staged glyphs draw
    u32 staged;
    u32 *keys;       // UI_GLYPH_STAGING: each staged glyph's font and page
};
// Draws what the batch holds; empty after.
void ui_text_batch_flush(UISystem *ui, UITextBatch *batch);
// Draws one text command of this frame; clip_ref is its clip-path reference.
// Glyphs that cannot paint inside `visible` (the walk's clip) are left out.
// With a batch, a command that draws like those staged joins them (the
// caller flushes the batch before anything else draws); otherwise the batch
// is drawn first and the command on its own.
void ui_draw_text(UISystem *ui, FlowRenderCommand *command, i32 index, u32 clip_ref, UIScissor visible,
                  UITextBatch *batch);
UITextDraw ui_text_draw_setup(UISystem *ui, const FlowRenderCommand *command, u32 index, const UIFontSlot *font,
                              f32 target_width, f32 target_height);
void ui_draw_text_ellipsis(UISystem *ui, const FlowRenderCommand *command, const UIResolvedFont *font,
                           const UITextDraw *draw);
// The command's box moved by the transform's scale and translation (logical).
void ui_command_box(const FlowRenderCommand *command, f32 out[4]);
// The same box; for a rotated or skewed command moved so that its centre is
// the rotation part times the unrotated centre.
void ui_command_box_rotated(const FlowRenderCommand *command, f32 out[4]);

// ---- shadows ----
// Half blur in target pixels and whether the layer needs the atlas.
b32 ui_text_shadow_is_wide(const UITextDraw *draw, const UITextShadow *shadow, f32 *half_blur);
void ui_plan_text_shadows(UISystem *ui);
void ui_render_text_shadows(UISystem *ui);
void ui_emit_wide_shadow(UISystem *ui, const UITextDraw *draw, const UITextShadow *shadow, u32 layer);
