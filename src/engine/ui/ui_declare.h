// Element and text declarations: the records applications fill (zeroed, on
// the stack) for each box and each text run, their conversion into the layout
// engine's declarations, and the effect records that ride along with an
// element or a text run for the drawing code (valid until the next frame).
#pragma once
#include "engine/gpu/gpu.h"
#include "engine/ui/layout/flow.h"

struct UISystem;

// sRGB 0..255 per channel, alpha on the same scale.
struct UIColor {
    f32 r, g, b, a;
};

struct UISizing {
    f32 value;
    f32 max;
    u32 type; // 0 fit, 1 grow, 2 percent (value = fraction), 3 fixed
};

struct UIShadow {
    UIColor color;
    f32 offset_x, offset_y;
    f32 blur;
    f32 spread;
    b32 inset;
};

constexpr u32 UI_GRADIENT_STOPS_MAX = 4;
struct UIGradientStop {
    u32 flags; // passed unchanged to the shader
    UIColor color;
};

struct UIGradient {
    i32 kind; // 0 none
    u32 param;
    u32 stop_count; // 0 taken as 1, above 4 as 4
    UIGradientStop stops[UI_GRADIENT_STOPS_MAX];
    b32 repeat;
    u32 mode;
    b32 has_center;
    f32 center_x, center_y;
    b32 flag;
    f32 positions[UI_GRADIENT_STOPS_MAX];
};

constexpr u32 UI_BACKGROUND_LAYERS_MAX = 4;
struct UIBackgroundLayer {
    UIGradient gradient;
    f32 width, height;   // 0 = the box's inner size
    f32 align_x, align_y;
    f32 offset_x, offset_y;
    u32 repeat;          // 0 none, 1 both, 2 x, 3 y
};

struct UIBackgroundList {
    u32 count;
    UIBackgroundLayer layers[UI_BACKGROUND_LAYERS_MAX];
};

struct UIFloating {
    f32 offset_x, offset_y;
    f32 expand_width, expand_height;
    u32 parent_id;
    i16 z_index;
    u32 element_attach;
    u32 parent_attach;
    u32 pointer_capture; // 0 capture
    u32 attach_to;       // 0 not floating, 1 parent, 2 element by id, 3 root
    u32 clip_to;
    u32 placement;       // 1 flip and clamp into the viewport
};

struct UIClip {
    b32 horizontal, vertical;
    b32 no_scroll_x, no_scroll_y;
    f32 child_offset_x, child_offset_y;
};

struct UIBorder {
    UIColor color;
    u16 left, right, top, bottom, between;
    b32 overlay;
};

struct UICustom {
    GpuPipeline pipeline; // invalid = none
    const void *uniform_data;
    u32 uniform_size;
    GpuBindings bindings;
};

struct UITransform {
    b32 enabled;
    f32 scale_x, scale_y; // 0 = 1
    f32 translate_x, translate_y;
    f32 rotation;         // degrees
    f32 skew_x, skew_y;   // degrees, clamped to +-89.9
    f32 pivot_x, pivot_y; // fractions of the box; both 0 = the centre
};

constexpr u32 UI_CLIP_PATH_POINTS_MAX = 8;
struct UIClipPathPoint {
    f32 fraction_x, fraction_y;
    f32 offset_x, offset_y;
};
struct UIClipPathDecl {
    u32 point_count; // below 3 = none
    UIClipPathPoint points[UI_CLIP_PATH_POINTS_MAX];
};

constexpr u32 UI_SHADOWS_MAX = 4;
struct UIElementDecl {
    FlowElementId id;
    UISizing width, height;
    u16 padding[4]; // left, right, top, bottom
    u16 child_gap;
    u32 align_x, align_y;
    u32 direction;
    u16 margin[4];
    UIColor background;
    f32 corner_radius[4]; // top-left, top-right, bottom-left, bottom-right
    f32 aspect_ratio;
    GpuTexture image;
    UIFloating floating;
    UIClip clip;
    UIBorder border;
    u32 pointer_passthrough;
    UIGradient gradient;
    UICustom custom;
    UITransform transform;
    b32 has_opacity;
    f32 opacity;
    UIShadow shadow;
    UIShadow shadows[UI_SHADOWS_MAX];
    f32 shape_param;
    UIClipPathDecl clip_path;
    const UIBackgroundList *backgrounds;
    f32 backdrop_blur;
    b32 has_backdrop_saturation;
    f32 backdrop_saturation;
};

constexpr u32 UI_ELEMENT_EXT_TAG = 0x58454955; // "UIEX"
struct UIElementExt {
    u32 tag;
    UICustom custom; // uniform data copied into frame memory
    f32 shape_param;
    UIGradient gradient;
    UIShadow shadows[UI_SHADOWS_MAX];
    u32 shadow_count;
    u16 border_widths[5];
    f32 corner_radius[4];
    b32 no_fill;
    UIColor background; // as declared
    UIBackgroundList *backgrounds;
    f32 backdrop_blur;
    f32 backdrop_saturation;
    b32 backdrop_on;
    // Drawing state.
    b32 backdrop_planned;
    i32 painted_command; // -1 until painted
    i32 first_paint;
    u32 paint_count;
    u32 paint_mode;
    i32 backdrop_job; // -1 until a job is made
    i32 shadow_command; // the command that draws the outer shadows; -1 none
};

struct UITextShadow {
    UIColor color;
    f32 offset_x, offset_y;
    f32 blur;
};

typedef u16 UIFontId;
struct UITextDecl {
    UIFontId font;
    f32 font_size;
    UIColor color;
    f32 letter_spacing;
    f32 line_height;
    u32 wrap;
    u32 align;
    u8 family;
    b32 has_family;
    u16 weight;
    b32 italic;
    u8 width;
    UIColor outline_color;
    u16 outline;
    u8 effects[128];
    u32 effect_word;
    UITextShadow shadows[UI_SHADOWS_MAX];
};

constexpr u32 UI_TEXT_EXT_TAG = 0x58545455; // "UTTX"
struct UITextExt {
    u32 tag;
    u8 effects[128];
    u32 effect_word;
    UITextShadow shadows[UI_SHADOWS_MAX];
    u32 shadow_count;
};

FlowElementDecl *ui_element_decl_to_flow(FlowElementDecl *out, const UIElementDecl *decl);
// Configures the open element.
void ui_declare_element(const UIElementDecl *decl);
// Adds a text element under the open element.
void ui_declare_text(FlowString text, const UITextDecl *decl);
// The 16-bit font reference a text declaration asks for.
UIFontId ui_text_decl_font(const UITextDecl *decl);
// The extension record of an element's user data, or null.
UIElementExt *ui_element_ext(void *user_data);
