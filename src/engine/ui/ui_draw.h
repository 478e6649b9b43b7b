// Drawing a finished frame: boxes, borders, images and box shadows become
// 128-byte quad instances drawn in batches; gradients, background layers and
// backdrop composites become 144-byte paints that quads point to; clip
// polygons become 80-byte records. Shaders read these records byte by byte.
#pragma once
#include <stddef.h>

#include "engine/ui/ui_declare.h"
#include "engine/ui/ui_system.h"

struct UIQuad {
    f32 rect[4];          // x, y, width, height in pixels
    f32 color[4];         // linear, alpha times opacity
    f32 radii[4];         // tl, tr, bl, br, fitted, pixels
    f32 borders[4];       // left, right, top, bottom; border quads only
    f32 kind_and_clip;    // kind (0 box, 1 outer shadow, 2 inset) + 4 x clip-path index (1-based)
    f32 first_paint;
    f32 paint_count;
    f32 paint_mode;       // 0 none, 1 gradient, 2 layers, +4 backdrop first
    f32 shadow_offset[2];
    f32 shadow_blur;
    f32 shadow_spread;
    f32 shape_param;
    f32 opacity;          // painted quads only
    f32 zero[2];
    f32 rotation[4];      // a, b, c, d with the scale removed
};
static_assert(sizeof(UIQuad) == 128, "UIQuad is 128 bytes");
static_assert(offsetof(UIQuad, kind_and_clip) == 64 && offsetof(UIQuad, shape_param) == 96 &&
                  offsetof(UIQuad, rotation) == 112,
              "UIQuad layout");

struct UIPaint {
    f32 colors[4][4];     // backdrop: u/px, v/px, u off, v off, u min, v min, u max, v max
    u32 flags[4];
    f32 positions[4];
    f32 kind;             // 3.0 for a backdrop
    u32 param;            // backdrop: the saturation's bits
    f32 stop_count;
    f32 repeat_and_mode;
    f32 center[2];
    f32 flag;
    f32 layer_repeat;     // 0 both, 1 x, 2 y, 3 none
    f32 placement[4];     // x, y, width, height relative to the box, pixels
};
static_assert(sizeof(UIPaint) == 144, "UIPaint is 144 bytes");
static_assert(offsetof(UIPaint, kind) == 96 && offsetof(UIPaint, placement) == 128, "UIPaint layout");

// A clip polygon in pixels, with boxes that decide most pixels without a
// walk over its edges: outside `bounds` some path of the chain (this one
// and those enclosing it) cuts the pixel; inside `wide` or `tall` none does.
// An inner box is empty (x0 > x1) where none is known.
struct UIClipPath {
    f32 points[8][2];
    f32 point_count;
    f32 enclosing;        // records back to the enclosing clip path; 0 none
    f32 zero[2];
    f32 bounds[4];        // x0, y0, x1, y1
    f32 wide[4];
    f32 tall[4];
};
static_assert(sizeof(UIClipPath) == 128, "UIClipPath is 128 bytes");

// The boxes of each record's chain, from the points and enclosing offsets
// already in `records`.
void ui_clip_path_boxes(UIClipPath *records, u32 count);

// One glyph instance of the text pipelines, read by instance number.
struct UIGlyph {
    f32 rect[4];          // left, top, width, height in target pixels
    f32 uv[4];            // left, top, right, bottom
    f32 distance_range;
    f32 atlas_width, atlas_height;
    f32 reserved;
    f32 rotation[4];
};
static_assert(sizeof(UIGlyph) == 64, "UIGlyph is 64 bytes");

constexpr u32 UI_QUAD_STAGING = 8192;
constexpr u32 UI_GLYPH_STAGING = 1024;
constexpr u32 UI_CLIP_PATHS_INITIAL = 256;
constexpr u32 UI_PAINTS_INITIAL = 256;
constexpr u32 UI_SCISSOR_STACK = 32;

// A command's world transform split into scale, translation and the
// rotation part that goes into quads and glyphs.
struct UIDecomposed {
    f32 scale_x, scale_y;
    f32 translate_x, translate_y;
    f32 rotation[4];
    b32 degenerate;
};
UIDecomposed ui_decompose_transform(const FlowTransform *t);

// The clip rectangles of the command walk: a scissor start pushes its box
// cut by the clip it is in, its end pops it. Starts that were never pushed
// (past the stack's room) pop nothing, and an end without a start leaves
// the parent's clip.
struct UIScissorStack {
    UIScissor items[UI_SCISSOR_STACK];
    u32 count;
    u32 depth; // starts seen and not yet ended
};
// Starts the stack with `base` as the outermost clip.
void ui_scissor_stack_init(UIScissorStack *s, UIScissor base);
UIScissor ui_scissor_top(const UIScissorStack *s);
// Returns the clip that now holds.
UIScissor ui_scissor_push(UIScissorStack *s, const FlowRenderCommand *start, f32 render_scale);
UIScissor ui_scissor_pop(UIScissorStack *s);
// The quad a plain box command (the `index`th of its frame) draws: one
// colour, upright, cut by no clip polygon, with no shadow, paint, image or
// caller's pipeline. 0 for any other command.
b32 ui_plain_box_quad(const UISystem *ui, const FlowRenderCommand *cmd, i32 index, UIQuad *out);
// The axis-aligned pixel bounds of a command's transformed box, rounded out.
UIScissor ui_command_pixel_bounds(const FlowRenderCommand *cmd, f32 render_scale);
// Antialiased edges reach past a box by a fraction of a pixel; rounding
// the bounds out takes the rest.
constexpr i32 UI_PAINT_EDGE = 2;
// How far past its box a command may paint, in pixels: outer shadows by
// their offset, spread and blur, glyphs by up to a font size plus their
// outline and shadows; at least UI_PAINT_EDGE.
i32 ui_command_paint_margin(const FlowRenderCommand *cmd, f32 render_scale);
// Every pixel the command may paint (its bounds grown by its margin, and a
// custom pipeline's own box): what decides both which pixels it changes and
// whether a partial frame draws it.
UIScissor ui_command_reach(const FlowRenderCommand *cmd, f32 render_scale);
// Whether the command paints pixels of its own (a clip start only with
// outer shadows); the others only keep the clips.
b32 ui_command_paints(const FlowRenderCommand *cmd);
// The common part of two rectangles (empty when they do not meet).
UIScissor ui_scissor_intersect(UIScissor a, UIScissor b);
b32 ui_scissor_is_empty(UIScissor s);
// `r` grown by `by` pixels on every side.
UIScissor ui_scissor_grow(UIScissor r, i32 by);
// The smallest rectangle holding both; an empty one counts as nothing.
UIScissor ui_scissor_union(UIScissor a, UIScissor b);

// Uploads the frame's records (ui_upload_frame_records) and walks its damage.
void ui_render_commands(UISystem *ui, FlowRenderCommand *commands, i32 count);
// The frame's clip paths and paints, once before its walks.
void ui_upload_frame_records(UISystem *ui);
// Draws what reaches `area` (target pixels) into the open pass; free of
// side effects on the frame, so it may run once per part of the target.
void ui_walk_commands(UISystem *ui, FlowRenderCommand *commands, i32 count, UIScissor area);
// Which command draws each element's outer shadows; once a frame, after layout.
void ui_plan_outer_shadows(UISystem *ui);
void ui_quad_flush(UISystem *ui, f32 viewport_w, f32 viewport_h, u32 first, GpuTexture texture, u32 count, u32 vertices);
b32 ui_upload_clip_paths(UISystem *ui);
// 1 when the glyph batch must be dropped.
b32 ui_glyph_buffer_reserve(UISystem *ui, u32 bytes);
// Carries out the pending growth requests made in earlier GPU frames.
void ui_grow_buffers(UISystem *ui);
GpuBuffer ui_make_storage_buffer(u32 elements, u32 stride, const char *label);

// Gradient paint of `g` with positions scaled by `pixel_scale`.
void ui_fill_gradient_paint(UIPaint *p, const UIGradient *g, f32 pixel_scale);
// Appends a zeroed paint to the staging list and returns its index.
u32 ui_stage_paint(UISystem *ui);
